// Log densities: dloggamma, dloggauss, dlogstudent (unnormalised), DLOGGAUSS and
// Dlogwishart. The normal constants are ln of the truncated 2*pi 6.2831853, and the
// Wishart one uses a truncated ln(pi); results are defined with those constants.
#include "random/log_densities.h"

#include <cmath>
#include <limits>

#include "arrays/arrays.h"
#include "host/entry_guard.h"
#include "tavik.h"
#include "toolkit/linear_algebra.h"

namespace tavik {
namespace random {
namespace {

constexpr double kTruncatedTwoPi = 6.2831853;
constexpr double kLogTruncatedTwoPi = 1.837877065266679;  // ln 6.2831853, not ln(2*pi)
constexpr double kLog2 = 0.6931471805599453;
constexpr double kLogPiTruncated = 1.1447298847067335;  // a hair below ln(pi)
// Smallest half degrees of freedom in the multivariate gamma: keeps ln Gamma finite
// when nu - g + 1 is zero or negative.
constexpr double kHalfDfFloor = 0.00005;
constexpr double kDfFloor = 0.0001;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

}  // namespace

double DLOGGAUSS(const double* x, const double* mean, double** sigma, int d) {
  if (d == 0) return 0.0;  // the empty vector has probability one
  if (d < 0) return kNaN;
  offset_matrix<double> Q(1, d, 1, d);
  offset_vector<double> e(1, d);
  offset_vector<double> r(1, d);
  for (int i = 1; i <= d; ++i) e[i] = x[i] - mean[i];
  const double L = toolkit::matrix_inverse(sigma, Q.get(), d);
  for (int i = 1; i <= d; ++i) {
    double sum = 0.0;
    for (int j = 1; j <= d; ++j) sum += Q[i][j] * e[j];
    r[i] = sum;
  }
  double q = 0.0;
  for (int j = 1; j <= d; ++j) q += e[j] * r[j];
  return -0.5 * q + (-0.5 * L - (d * 0.5) * kLogTruncatedTwoPi);
}

double Dlogwishart(double** w, double nu, double** s, int d) {
  if (d == 0) return 0.0;  // the empty matrix has probability one
  if (d < 0) return kNaN;
  offset_matrix<double> P(1, d, 1, d);
  offset_matrix<double> Q(1, d, 1, d);
  copy_matrix(w, P.get(), d, d);
  const double log_det_w = toolkit::matrix_inverse(P.get(), Q.get(), d);
  copy_matrix(s, P.get(), d, d);
  const double log_det_s = toolkit::matrix_inverse(P.get(), Q.get(), d);
  // trace(s^-1 w)
  for (int i = 1; i <= d; ++i)
    for (int j = 1; j <= d; ++j) {
      double sum = 0.0;
      for (int e = 1; e <= d; ++e) sum += Q[i][e] * w[e][j];
      P[i][j] = sum;
    }
  double trace = 0.0;
  for (int i = 1; i <= d; ++i) trace += P[i][i];

  double R = (-0.5 * trace + ((nu - d - 1) * 0.5) * log_det_w) - 0.5 * nu * log_det_s -
             0.5 * nu * d * kLog2 - 0.25 * d * (d - 1) * kLogPiTruncated;
  // ln of the multivariate gamma function, prod over g of Gamma((nu - g + 1)/2).
  for (int g = 1; g <= d; ++g) {
    const double h = nu - g + 1 < kDfFloor ? kHalfDfFloor : (nu - g + 1) / 2;
    R = R - gammln(h);
  }
  return R;
}

}  // namespace random
}  // namespace tavik

extern "C" double dloggamma(double x, double a, double b) {
  return (a - 1) * std::log(b * x) + std::log(b) - b * x - gammln(a);
}

extern "C" double dloggauss(double x, double m, double v) {
  // The square first, then the halving and the division: (x - m)^2 overflows exactly
  // where the density's formula does.
  return -0.5 * std::log(tavik::random::kTruncatedTwoPi * v) - 0.5 * ((x - m) * (x - m)) / v;
}

extern "C" double dlogstudent(double x, int nu) {
  const int nu_plus_one = nu + 1;
  return -(nu_plus_one / 2.0) * std::log(1 + x * x / nu);
}

// After a failed allocation (already reported) the density is not a number.
extern "C" double DLOGGAUSS(const double* x, const double* mean, double** sigma, int d) {
  return tavik::host::run_exported([&] { return tavik::random::DLOGGAUSS(x, mean, sigma, d); }, [&] {
    return tavik::random::kNaN;
  });
}

extern "C" double Dlogwishart(double** w, double nu, double** s, int d) {
  return tavik::host::run_exported([&] { return tavik::random::Dlogwishart(w, nu, s, d); }, [&] {
    return tavik::random::kNaN;
  });
}
