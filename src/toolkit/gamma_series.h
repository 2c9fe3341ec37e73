// The two series of the gamma family that several components evaluate in place, written
// once: Lanczos' six-term ln Gamma (gammln, and the generalized-normal log density of the
// screening fit) and the truncated digamma series with its two constants (diGamma, and
// the screening fit's term-by-term and closed forms).
#ifndef TAVIK_TOOLKIT_GAMMA_SERIES_H
#define TAVIK_TOOLKIT_GAMMA_SERIES_H

#include <cmath>

namespace tavik {
namespace toolkit {

constexpr double kEulerRounded = 0.5772156649;  // Euler's constant to ten decimals, as the series has it
constexpr double kSeriesCut = 3e-7;             // a term not above this ends the series

// ln Gamma(xx) by Lanczos' six-coefficient series, the coefficients added in order;
// 2.50662827465 is sqrt(2 pi) to the digits of the fit.
inline double lanczos_log_gamma(double xx) {
  double y = xx - 1.0;
  double t = y + 5.5;
  t -= (y + 0.5) * std::log(t);
  double s = 1.0;
  y += 1.0; s += 76.18009173 / y;
  y += 1.0; s += -86.50532033 / y;
  y += 1.0; s += 24.01409822 / y;
  y += 1.0; s += -1.231739516 / y;
  y += 1.0; s += 0.00120858003 / y;
  y += 1.0; s += -5.36382e-6 / y;
  return std::log(2.50662827465 * s) - t;
}

// psi(x) = -gamma - 1/x + sum_{k>=1} (1/k - 1/(k + x)), stopped after the first term not
// above the cut. The loop runs while the term exceeds the cut, so a NaN term ends it.
inline double digamma_series(double x) {
  double r = -1.0 / x - kEulerRounded;
  for (double k = 1.0;; k += 1.0) {
    const double t = 1.0 / k - 1.0 / (k + x);
    r += t;
    if (!(t > kSeriesCut)) break;
  }
  return r;
}

}  // namespace toolkit
}  // namespace tavik

#endif  // TAVIK_TOOLKIT_GAMMA_SERIES_H
