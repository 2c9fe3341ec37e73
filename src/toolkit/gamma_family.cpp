// Small gamma-family scalars: ln Gamma under a second name, ln n!, a two-term
// log-sum-exp and the digamma function by a truncated series. Exports loggamma, logpum,
// logsum, diGamma, derivative_gamma.
#include <cmath>

#include "tavik.h"
#include "toolkit/gamma_series.h"

using tavik::toolkit::digamma_series;

extern "C" {

double loggamma(double x) { return gammln(x); }

double logpum(int n) {
  double s = 0.0;
  for (int i = 1; i <= n; ++i) s += std::log(static_cast<double>(i));
  return s;
}

double logsum(double a, double b) {
  // Equal infinities: e^(a-b) would be e^NaN, while ln(e^a + e^a) is a itself.
  if (a == b && std::isinf(a)) return a;
  if (a > b) return a + std::log(std::exp(b - a) + 1.0);
  return b + std::log(std::exp(a - b) + 1.0);
}

double diGamma(double x) { return digamma_series(x); }

double derivative_gamma(double x) { return digamma_series(x); }

}  // extern "C"
