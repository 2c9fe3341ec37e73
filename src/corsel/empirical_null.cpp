// Empirical-null estimators of Jin and Cai (2007, JASA): the null mean and standard
// deviation from the empirical characteristic function where its modulus has fallen to
// n^(-gamma), and the share of non-null scores from a triangular-weight average of the
// standardised characteristic function over a frequency grid. Exports EstNull_fdr and
// EpsEst_fdr.
#include "corsel/empirical_null.h"

#include <cmath>
#include <limits>

#include "arrays/arrays.h"
#include "host/host.h"
#include "parallel/parallel.h"
#include "tavik.h"

namespace tavik {
namespace corsel {
namespace {

constexpr int kFrequencies = 1000;  // t_i = i/200 up to 5
constexpr int kWeightPoints = 100;  // xi_i = i/100, i = 0..100
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

}  // namespace

int EstNull_fdr(const double* x, int n, double gamma, double* mu, double* sigma) {
  if (n < 1) {
    host::print("EstNull_fdr needs at least one score (n=%d): mu and sigma set to NaN\n", n);
    *mu = kNaN;
    *sigma = kNaN;
    return 0;
  }
  offset_vector<double> a(1, kFrequencies), b(1, kFrequencies), da(1, kFrequencies),
      db(1, kFrequencies), phi(1, kFrequencies);
  const double threshold = std::exp(-gamma * std::log(static_cast<double>(n)));
  for (int i = 1; i <= kFrequencies; ++i) {
    const double t = i / 200.0;
    double sa = 0.0, sb = 0.0, sda = 0.0, sdb = 0.0;
    for (int k = 1; k <= n; ++k) {
      const double c = std::cos(t * x[k]);
      const double s = std::sin(t * x[k]);
      sa += c;
      sb += s;
      sda -= x[k] * s;
      sdb += x[k] * c;
    }
    a[i] = sa / n;
    b[i] = sb / n;
    da[i] = sda / n;
    db[i] = sdb / n;
    phi[i] = std::sqrt(a[i] * a[i] + b[i] * b[i]);
  }
  int chosen = kFrequencies;
  for (int i = 1; i <= kFrequencies; ++i)
    if (phi[i] <= threshold) {
      chosen = i;
      break;
    }
  const double t = chosen / 200.0;
  const double A = a[chosen], B = b[chosen], dA = da[chosen], dB = db[chosen], p = phi[chosen];
  *sigma = std::sqrt(-(A * dA + B * dB) / (t * p * p));
  *mu = -(B * dA - A * dB) / (p * p);
  return 0;
}

double EpsEst_fdr(const double* x, int n, double u, double s) {
  if (n < 1) {
    host::print("EpsEst_fdr needs at least one score (n=%d): the estimate is NaN\n", n);
    return kNaN;
  }
  const int k_last = static_cast<int>(std::floor(std::sqrt(std::log(static_cast<double>(n))) / 0.1));
  offset_vector<double> z(1, n);
  offset_vector<double> xi(0, kWeightPoints), w(0, kWeightPoints), f(0, kWeightPoints),
      c(0, kWeightPoints);
  offset_vector<double> tau(0, k_last);
  for (int k = 1; k <= n; ++k) z[k] = (x[k] - u) / s;
  for (int i = 0; i <= kWeightPoints; ++i) {
    xi[i] = i / 100.0;
    w[i] = 1.0 - std::fabs(xi[i]);
  }
  for (int j = 0; j <= k_last; ++j) tau[j] = 0.1 * j;
  double best = 0.0;
  for (int j = 0; j <= k_last; ++j) {
    for (int i = 0; i <= kWeightPoints; ++i) {
      const double tx = tau[j] * xi[i];
      f[i] = std::exp(tx * tx * 0.5);
      double sum = 0.0;
      for (int k = 1; k <= n; ++k) sum += std::cos(tx * z[k]);
      c[i] = sum / n;
    }
    double num = 0.0, den = 0.0;
    for (int i = 0; i <= kWeightPoints; ++i) num += f[i] * w[i] * c[i];
    for (int i = 0; i <= kWeightPoints; ++i) den += w[i];
    const double eps = 1.0 - num / den;
    if (eps > best) best = eps;
  }
  return best;
}

void estimate_null(const double* x, int n, double gamma, double* mu, double* sigma) {
  constexpr int kBlock = 16;
  double a[kBlock], b[kBlock], da[kBlock], db[kBlock], phi[kBlock];
  const double threshold = std::exp(-gamma * std::log(static_cast<double>(n)));
  host::interrupt_poll interrupt;
  int chosen = 0;
  for (int start = 1; start <= kFrequencies && chosen == 0; start += kBlock) {
    const int count = start + kBlock - 1 <= kFrequencies ? kBlock : kFrequencies - start + 1;
    parallel::for_chunks(
        count,
        [&](int c, int) {
          const double t = (start + c) / 200.0;
          double sa = 0.0, sb = 0.0, sda = 0.0, sdb = 0.0;
          for (int k = 1; k <= n; ++k) {
            const double cs = std::cos(t * x[k]);
            const double sn = std::sin(t * x[k]);
            sa += cs;
            sb += sn;
            sda -= x[k] * sn;
            sdb += x[k] * cs;
          }
          a[c] = sa / n;
          b[c] = sb / n;
          da[c] = sda / n;
          db[c] = sdb / n;
          phi[c] = std::sqrt(a[c] * a[c] + b[c] * b[c]);
        },
        [&] { interrupt.poll(); });
    for (int c = 0; c < count; ++c)
      if (phi[c] <= threshold) {
        chosen = start + c;
        break;
      }
    // No frequency qualified: EstNull_fdr takes the last one, t = 5.
    if (chosen == 0 && start + count - 1 == kFrequencies) chosen = kFrequencies;
    if (chosen != 0) {
      const int c = chosen - start;
      const double t = chosen / 200.0;
      const double A = a[c], B = b[c], dA = da[c], dB = db[c], p = phi[c];
      *sigma = std::sqrt(-(A * dA + B * dB) / (t * p * p));
      *mu = -(B * dA - A * dB) / (p * p);
    }
  }
}

double normal_upper_tail(double x, double mu, double sigma) {
  return 0.5 * std::erfc((x - mu) / sigma / 1.4142135623730951);
}

}  // namespace corsel
}  // namespace tavik

extern "C" int EstNull_fdr(const double* x, int n, double gamma, double* mu, double* sigma) {
  try {
    return tavik::corsel::EstNull_fdr(x, n, gamma, mu, sigma);
  } catch (...) {
    // The allocator has printed its report; mu and sigma are left as they were.
    return 0;
  }
}

extern "C" double EpsEst_fdr(const double* x, int n, double u, double s) {
  try {
    return tavik::corsel::EpsEst_fdr(x, n, u, s);
  } catch (...) {
    return std::numeric_limits<double>::quiet_NaN();
  }
}
