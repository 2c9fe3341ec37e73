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

// Lanczos' sum s = 1 + sum_i c_i/(xx + i - 1) as one fraction: the same six terms over
// the product of their denominators, taken in pairs (c1/a1 + c2/a2 = (c1 a2 + c2 a1)/(a1
// a2)) so that no chain of products grows long. s = numerator/denominator; the caller
// takes 1/denominator from a larger product it divides anyway (the screening fit's closed
// form), so that ln Gamma needs no division of its own. The terms cancel as much as they
// do in lanczos_log_gamma's sum; the value differs from it by rounding only.
struct lanczos_fraction {
  double numerator, denominator;
};
inline lanczos_fraction lanczos_sum_fraction(double xx) {
  const double a1 = xx, a2 = xx + 1.0, a3 = xx + 2.0, a4 = xx + 3.0, a5 = xx + 4.0, a6 = xx + 5.0;
  const double d12 = a1 * a2, d34 = a3 * a4, d56 = a5 * a6;
  const double n12 = 76.18009173 * a2 + -86.50532033 * a1;
  const double n34 = 24.01409822 * a4 + -1.231739516 * a3;
  const double n56 = 0.00120858003 * a6 + -5.36382e-6 * a5;
  const double d1234 = d12 * d34;
  const double q = d1234 * d56;
  return {q + ((n12 * d34 + n34 * d12) * d56 + n56 * d1234), q};
}
// ln Gamma(xx) of Lanczos' series from its sum s: the prefactor exactly as
// lanczos_log_gamma forms it.
inline double lanczos_log_gamma_of_sum(double xx, double s) {
  const double y = xx - 1.0;
  double t = y + 5.5;
  t -= (y + 0.5) * std::log(t);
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
