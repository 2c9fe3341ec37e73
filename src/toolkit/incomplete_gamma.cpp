// ln Gamma and the regularized incomplete gamma functions P(a, x), Q(a, x) = 1 - P(a, x)
// and their logarithms. Exports gammln, gser, gserln, gcf, gcfln, gammp, gammq, gammpln.
// Lanczos' six-term series for ln Gamma; the power series of P and the Legendre continued
// fraction of Q (three-term recurrence, renormalised every step), as in Numerical Recipes.
#include <cmath>

#include "tavik.h"
#include "toolkit/gamma_series.h"

namespace {

// Plain precision, used by gser, gcf, gammp and gammq.
constexpr int kPlainTermLimit = 100;
constexpr double kPlainTolerance = 3e-7;
// Log precision, used by gserln, gcfln and gammpln: the expansions return logarithms, so
// tails far below the smallest double stay usable and a tighter tolerance pays off.
constexpr int kLogTermLimit = 500;
constexpr double kLogTolerance = 1e-9;

// The series sum s with P(a, x) = s * x^a e^-x / Gamma(a), for x > 0:
// s = 1/a + x/(a(a+1)) + x^2/(a(a+1)(a+2)) + ..., stopped at the first term below
// tolerance * |s|. False when `term_limit` terms pass without that.
bool series_sum(double a, double x, int term_limit, double tolerance, double* sum) {
  double d = a;
  double term = 1.0 / a;
  double s = 1.0 / a;
  for (int n = 1; n <= term_limit; ++n) {
    d += 1.0;
    term *= x / d;
    s += term;
    if (std::fabs(term) < std::fabs(s) * tolerance) {
      *sum = s;
      return true;
    }
  }
  return false;
}

// The continued fraction g with Q(a, x) = g * x^a e^-x / Gamma(a), from the convergents
// A_n/B_n rescaled by 1/A_n at every step so that neither overflows. Stops when two
// successive convergents agree to `tolerance`. When `term_limit` steps pass without that,
// returns false with *fraction the last convergent reached (0 if none was formed).
bool fraction_value(double a, double x, int term_limit, double tolerance, double* fraction) {
  double g_prev = 0.0;
  double f = 1.0;
  double a0 = 1.0, a1 = x, b0 = 0.0, b1 = 1.0;
  for (int n = 1; n <= term_limit; ++n) {
    const double an = n;
    const double u = an - a;
    a0 = (a1 + a0 * u) * f;
    b0 = (b1 + b0 * u) * f;
    const double v = an * f;
    a1 = x * a0 + v * a1;
    b1 = x * b0 + v * b1;
    if (a1 != 0.0) {
      f = 1.0 / a1;
      const double g = b1 * f;
      if (std::fabs((g - g_prev) / g) < tolerance) {
        *fraction = g;
        return true;
      }
      g_prev = g;
    }
  }
  *fraction = g_prev;
  return false;
}

// Q(a, x) (or ln Q) by the fraction, with *lg = ln Gamma(a) written first. After a
// non-convergence report *out is written only when `use_last_convergent` asks for the
// fraction's last convergent, the best estimate it reached. At x = +inf, Q = 0 exactly;
// the recurrence would form inf*0 there, and x^a e^-x is inf - inf on the log scale.
void fraction_tail(double* out, double a, double x, double* lg, bool log_scale,
                   bool use_last_convergent) {
  *lg = gammln(a);
  if (x == HUGE_VAL) {
    *out = log_scale ? -HUGE_VAL : 0.0;
    return;
  }
  double g = 0.0;
  bool converged;
  if (log_scale) {
    converged = fraction_value(a, x, kLogTermLimit, kLogTolerance, &g);
    if (!converged) nrerror("a too large, ITMAX too small in routine GCFLN");
  } else {
    converged = fraction_value(a, x, kPlainTermLimit, kPlainTolerance, &g);
    if (!converged) nrerror("a too large, ITMAX too small in routine GCF");
  }
  if (!converged && !use_last_convergent) return;
  if (log_scale)
    *out = std::log(g) + (a * std::log(x) - x - *lg);
  else
    *out = std::exp(a * std::log(x) - x - *lg) * g;
}

}  // namespace

extern "C" {

double gammln(double xx) { return tavik::toolkit::lanczos_log_gamma(xx); }

void gser(double* out, double a, double x, double* lg) {
  *lg = gammln(a);
  if (x <= 0.0) {
    if (x < 0.0) nrerror("x less than 0 in routine GSER");
    *out = 0.0;
    return;
  }
  double s;
  if (!series_sum(a, x, kPlainTermLimit, kPlainTolerance, &s)) {
    nrerror("a too large, ITMAX too small in routine GSER");
    return;
  }
  *out = s * std::exp(a * std::log(x) - x - *lg);
}

void gserln(double* out, double a, double x, double* lg) {
  *lg = gammln(a);
  if (x <= 0.0) {
    if (x < 0.0) nrerror("x less than 0 in routine GSERLN");
    *out = -HUGE_VAL;
    return;
  }
  double s;
  if (!series_sum(a, x, kLogTermLimit, kLogTolerance, &s)) {
    nrerror("a too large, ITMAX too small in routine GSERLN");
    return;
  }
  *out = std::log(s) - x + a * std::log(x) - *lg;
}

void gcf(double* out, double a, double x, double* lg) {
  fraction_tail(out, a, x, lg, false, false);
}

void gcfln(double* out, double a, double x, double* lg) {
  fraction_tail(out, a, x, lg, true, false);
}

double gammp(double a, double x) {
  if (x < 0.0 || a <= 0.0) nrerror("Invalid arguments in routine GAMMP");
  double lg;
  if (x < a + 1.0) {
    double p = 0.0;  // stays 0 when the series reports x < 0 or runs out of terms
    gser(&p, a, x, &lg);
    return p;
  }
  double q;
  fraction_tail(&q, a, x, &lg, false, true);
  return 1.0 - q;
}

double gammq(double a, double x) {
  if (x < 0.0 || a <= 0.0) nrerror("Invalid arguments in routine GAMMQ");
  double lg;
  if (x < a + 1.0) {
    double p = 0.0;
    gser(&p, a, x, &lg);
    return 1.0 - p;
  }
  double q;
  fraction_tail(&q, a, x, &lg, false, true);
  return q;
}

double gammpln(double a, double x, int* tail) {
  if (x < 0.0 || a <= 0.0) nrerror("Invalid arguments in routine GAMMP");
  double lg;
  if (x < a + 1.0) {
    *tail = 1;
    double lp = -HUGE_VAL;  // ln 0, kept when the series reports x < 0 or runs out of terms
    gserln(&lp, a, x, &lg);
    return lp;
  }
  *tail = -1;
  double lq;
  fraction_tail(&lq, a, x, &lg, true, true);
  return lq;
}

}  // extern "C"
