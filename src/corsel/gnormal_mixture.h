// Generalized-normal (exponential-power) components, internal interface: the Lanczos
// log-gamma that the log density evaluates in place, and the component's upper tail.
#ifndef TAVIK_CORSEL_GNORMAL_MIXTURE_H
#define TAVIK_CORSEL_GNORMAL_MIXTURE_H

#include <cmath>

#include "toolkit/gamma_series.h"

namespace tavik {
namespace corsel {

// ln Gamma by the toolkit's Lanczos series, evaluated in place so that the hot loop of
// the log density needs no call.
using toolkit::lanczos_log_gamma;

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
