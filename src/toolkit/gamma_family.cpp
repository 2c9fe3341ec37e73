// Small gamma-family scalars: ln Gamma under a second name, ln n!, a two-term
// log-sum-exp and the digamma function by a truncated series. Exports loggamma, logpum,
// logsum, diGamma, derivative_gamma.
#include <cmath>

#include "tavik.h"

namespace {

constexpr double kEulerGamma = 0.5772156649;  // Euler's constant to ten decimals
constexpr double kDigammaTermCut = 3e-7;

// psi(x) = -gamma - 1/x + sum_{k>=1} (1/k - 1/(k + x)), stopped after the first term
// not above the cut. The loop runs while the term exceeds the cut, so a NaN term ends it.
double digamma_series(double x) {
  double r = -1.0 / x - kEulerGamma;
  for (double k = 1.0;; k += 1.0) {
    const double t = 1.0 / k - 1.0 / (k + x);
    r += t;
    if (!(t > kDigammaTermCut)) break;
  }
  return r;
}

}  // namespace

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
