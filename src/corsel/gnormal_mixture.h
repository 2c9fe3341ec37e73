// Generalized-normal (exponential-power) components, internal interface: the Lanczos
// log-gamma that the log density evaluates in place, and the component's upper tail.
#ifndef TAVIK_CORSEL_GNORMAL_MIXTURE_H
#define TAVIK_CORSEL_GNORMAL_MIXTURE_H

#include <cmath>

namespace tavik {
namespace corsel {

// ln Gamma(xx) by the six-coefficient Lanczos series, term for term the library's
// gammln: the log density carries its own copy so that the hot loop needs no call.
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

// Below this distance from the mean the density's power term is left out (taken as 0).
constexpr double kPowerCut = 1e-10;

// The part of ln f that does not depend on x: ln(shape) - ln(2 scale) - ln Gamma(1/shape).
inline double gnormal_log_normaliser(double scale, double shape) {
  return std::log(shape) - std::log(scale + scale) - lanczos_log_gamma(1.0 / shape);
}

// P(X >= x) for one component: 1/2 -+ P(1/shape, (|x - mu|/scale)^shape)/2 through
// gammp, the power taken as exp(shape ln(|x - mu|/scale)); exactly 1/2 at x = mu.
double gnormal_upper_tail(double x, double mu, double scale, double shape);

}  // namespace corsel
}  // namespace tavik

#endif
