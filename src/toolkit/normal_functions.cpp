// The standard normal distribution function and quantile, each on the linear and on the
// log scale, and a two-sided Student-t quantile. Exports gauss_cdf, gauss_cdf_ln,
// inverse_normal_cdf, inverse_normal_cdf_log, inverse_t_cdf. Phi(x) = 1/2 + sign(x)/2 *
// P(1/2, x^2/2); Acklam's rational approximation with one Halley step; Hill's Student-t
// quantile (ACM Algorithm 396).
#include <cmath>

#include "host/host.h"
#include "tavik.h"
#include "toolkit/normal_quantile.h"

namespace {

using namespace tavik::toolkit::quantile;

constexpr double kLn2 = 0.6931471805599453;
constexpr double kHalfPi = 1.5707963267948966;

// The tail approximation N(q)/D(q), q = sqrt(-2 ln p) for the lower tail.
double tail_quantile(double q) {
  double x;
  tail(q, &x);
  return x;
}

double central_quantile(double p) {
  double x;
  central(p, &x);
  return x;
}

double halley_step(double x, double p) {
  double erfc_at, exp_at, u, refined;
  halley_arguments(x, &erfc_at, &exp_at);
  halley_refined(x, p, std::erfc(erfc_at), std::exp(exp_at), &u, &refined);
  if (!std::isfinite(u)) return x;
  return refined;
}

}  // namespace

extern "C" {

double gauss_cdf(double x) {
  const double t = (x * 0.5) * x;
  if (x <= 0.0) return 0.5 - 0.5 * gammp(0.5, t);
  return 0.5 + 0.5 * gammp(0.5, t);
}

double gauss_cdf_ln(double x) {
  const double t = (x * 0.5) * x;
  int tail = 1;
  const double L = gammpln(0.5, t, &tail);
  if (tail == 1) {
    if (x > 0.0) return std::log(1.0 + std::exp(L)) - kLn2;
    return std::log(1.0 - std::exp(L)) - kLn2;
  }
  const double w = L - kLn2;  // ln Phi(-|x|)
  if (x < 0.0) return w;
  // ln Phi(x) = w + ln(e^-w - 1). Once e^-w overflows (x above about 37.6) that is
  // inf; ln(1 - e^w) is then -e^w to double precision.
  const double inverse_tail = std::exp(-w);
  if (inverse_tail == HUGE_VAL) return -std::exp(w);
  return w + std::log(inverse_tail - 1.0);
}

double inverse_normal_cdf(double p) {
  // The limits qnorm gives: the formulas would take ln 0 or ln of a negative number.
  if (p == 0.0) return -HUGE_VAL;
  if (p == 1.0) return HUGE_VAL;
  if (p < 0.0 || p > 1.0) return NAN;
  double x;
  if (p < kLowBreak) {
    x = tail_quantile(std::sqrt(-2.0 * std::log(p)));
  } else if (p <= kHighBreak) {
    x = central_quantile(p);
  } else {
    x = -tail_quantile(std::sqrt(-2.0 * std::log(1.0 - p)));
  }
  return halley_step(x, p);
}

double inverse_normal_cdf_log(double L) {
  // The limits qnorm(L, log.p = TRUE) gives: p = 0, p = 1, and no probability above 1.
  if (L == -HUGE_VAL) return -HUGE_VAL;
  if (L == 0.0) return HUGE_VAL;
  if (L > 0.0) return NAN;
  if (L < kLogLowBreak) {
    // No refinement here: p = e^L may underflow, and the approximation alone is
    // accurate to about 1e-9 relative.
    return tail_quantile(std::sqrt(-2.0 * L));
  }
  // p = e^L, formed once for the approximation and its refinement.
  const double p = std::exp(L);
  double x;
  if (L <= kLogHighBreak) {
    x = central_quantile(p);
  } else {
    // ln(1 - p) = L + ln(e^-L - 1).
    const double inverse_p_minus_1 = std::exp(-L) - 1.0;
    if (inverse_p_minus_1 == 0.0) {
      // |L| below about 1.1e-16: e^-L - 1 rounds to 0 although 1 - p = -L to double
      // precision, and p itself rounds to 1, so no refinement can use it either.
      return -tail_quantile(std::sqrt(-2.0 * (L + std::log(-L))));
    }
    x = -tail_quantile(std::sqrt(-2.0 * (L + std::log(inverse_p_minus_1))));
  }
  return halley_step(x, p);
}

double inverse_t_cdf(double P, int n) {
  if (n <= 0) {
    tavik::host::print("tquantile(%f, %d): error: second argument must be >= 1 !", P, n);
    return 0.0;
  }
  if (P > 1.0 || P <= 0.0) {
    tavik::host::print("tquantile(%f, %d): error: first argument must be in (0.0, 1.0] !", P,
                       n);
    return 0.0;
  }
  if (n == 1) return std::cos(P * kHalfPi) / std::sin(P * kHalfPi);

  const double k = n;
  const double a = 1.0 / (k - 0.5);
  const double b = (48.0 / a) * (48.0 / a);
  double c = ((20700.0 * a / b - 98.0) * a - 16.0) * a + 96.36;
  const double d = ((94.5 / (b + c) - 3.0) / b + 1.0) * std::sqrt(kHalfPi * a) * k;
  double y = std::pow(d * P, 2.0 / k);
  if (y > 0.05 + a) {
    // Far from the centre: correct the normal quantile of the same two-sided level.
    const double x = inverse_normal_cdf(0.5 * P);
    const double xx = x * x;
    c = (((0.5 * d * x - 0.5) * x - 7.0) * x - 2.0) * x + b + c;
    if (n <= 4) c += 0.3 * (k - 4.5) * (x + 0.6);
    const double w = x * (((((0.4 * xx + 6.3) * xx + 36.0) * xx + 94.5) / c - xx - 3.0) / b + 1.0);
    const double v = w * (a * w);
    y = v > 0.002 ? std::exp(v) - 1.0 : 0.5 * v * v + v;
  } else {
    y = ((1.0 / (((k + 6.0) / (k * y) - 0.089 * d - 0.822) * (k + 2.0) * 3.0) +
          0.5 / (k + 4.0)) * y - 1.0) * (k + 1.0) / (k + 2.0) + 1.0 / y;
  }
  return std::sqrt(k * y);
}

}  // extern "C"
