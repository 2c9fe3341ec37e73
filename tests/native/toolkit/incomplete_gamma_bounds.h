// Error bounds of the incomplete gamma expansions, shared by the tests of the functions
// built on them.
#ifndef TAVIK_TESTS_INCOMPLETE_GAMMA_BOUNDS_H
#define TAVIK_TESTS_INCOMPLETE_GAMMA_BOUNDS_H

#include <cmath>

namespace gamma_bounds {

// The plain expansions stop once a term (or the change of the fraction) is below 3e-7
// relative; the log ones at 1e-9. The six-term Lanczos series is good to about 2e-10 in
// ln Gamma (2.0e-10 at x = 10), an absolute error of the logarithm of every result.
constexpr double kPlainTolerance = 3e-7;
constexpr double kLogTolerance = 1e-9;
constexpr double kLanczosError = 3e-10;

// Relative error bound of the series for P(a, x), x < a + 1, stopped at `tolerance`.
// It stops at the first term below tolerance * s, the n-th term being c_n / a with
// c_n = prod_{j <= n} x/(a + j), and s < min(e^x, 1/(1 - x/(a + 1))) / a; so it cannot
// stop before the first n with c_n below tolerance times that minimum. From there the
// ratio of successive terms is below rho = x/(a + n + 1), so the terms left out add up
// to less than rho/(1 - rho) times the last one kept: a relative error below
// tolerance/(1 - rho).
inline double series_tolerance(double tolerance, double a, double x) {
  const double rho0 = x / (a + 1.0);
  double bound = std::exp(x);
  if (rho0 < 1.0) bound = std::fmin(bound, 1.0 / (1.0 - rho0));
  double c = 1.0;
  int n = 0;
  while (c >= tolerance * bound) {
    ++n;
    c *= x / (a + n);
  }
  return tolerance / (1.0 - x / (a + n + 1.0));
}

}  // namespace gamma_bounds

#endif
