// Empirical-null estimators of Jin and Cai (2007, JASA): the null mean and standard
// deviation from the empirical characteristic function where its modulus has fallen to
// n^(-gamma), and the share of non-null scores from a triangular-weight average of the
// standardised characteristic function over a frequency grid. Exports EstNull_fdr and
// EpsEst_fdr.
#include "corsel/empirical_null.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "arrays/arrays.h"
#include "host/entry_guard.h"
#include "host/host.h"
#include "tavik.h"

namespace tavik {
namespace corsel {
namespace {

// The grid starts at t = 0.005, not 0, because the sigma formula divides by t.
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
  // Every work vector is allocated before mu or sigma is written, so a failed allocation leaves
  // the caller's values untouched.
  offset_vector<double> a(1, kFrequencies), b(1, kFrequencies), da(1, kFrequencies),
      db(1, kFrequencies), phi(1, kFrequencies);
  // n^(-gamma) formed through logarithms: n = 1000 and gamma = 0.1 give exp(-0.691), about 0.50.
  const double threshold = std::exp(-gamma * std::log(static_cast<double>(n)));
  for (int i = 1; i <= kFrequencies; ++i) {
    const double t = i / 200.0;
    double sa = 0.0, sb = 0.0, sda = 0.0, sdb = 0.0;
    for (int k = 1; k <= n; ++k) {
      const double c = std::cos(t * x[k]);
      const double s = std::sin(t * x[k]);
      sa += c;
      sb += s;
      // sda and sdb collect the t-derivatives of the cosine and sine sums, so the slope of the
      // characteristic function is exact and needs no differencing over the grid.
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
  // For a normal law phi'/phi = i mu - sigma^2 t. With phi = A + iB, the real part (A dA + B
  // dB)/p^2 gives -sigma^2 t and the imaginary part (A dB - B dA)/p^2 gives mu.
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
  // For n = 5000, sqrt(ln n) is 2.918, so k_last = 29 and the largest frequency is 2.9. For n = 1
  // only frequency 0 remains.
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
  // Frequency 0 gives f = c = 1 and so an estimate of 0 up to rounding. A NaN estimate fails the
  // comparison below and never replaces best.
  double best = 0.0;
  for (int j = 0; j <= k_last; ++j) {
    for (int i = 0; i <= kWeightPoints; ++i) {
      const double tx = tau[j] * xi[i];
      // exp(tx^2/2) undoes the damping of a standard normal's characteristic function, so null
      // scores contribute about 1 to f * c and one minus the weighted average leaves the non-null
      // share.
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

namespace {

// The median of v[0..m-1], already in ascending order.
double sorted_median(const double* v, int m) {
  // Needs m >= 1. For m = 5 it takes v[2], for m = 4 the mean of v[1] and v[2].
  return m % 2 ? v[m / 2] : (v[m / 2 - 1] + v[m / 2]) * 0.5;
}

constexpr double kMadScale = 1.4826;
constexpr double kCentralHalfWidth = 2.0;  // in MADs
constexpr int kCentralRounds = 500;

double normal_density(double z) { return std::exp(-0.5 * z * z) / 2.5066282746310002; }
double normal_lower(double z) { return 0.5 * std::erfc(-z / 1.4142135623730951); }

}  // namespace

double median_distance(const double* sorted, int n, double median) {
  int i = 0;  // sorted[1..i] are at or below the median
  while (i < n && sorted[i + 1] <= median) ++i;
  // i walks down from the median and j walks up, each step taking the nearer score. For 1, 2, 4, 9
  // with median 3 the distances come out as 1, 1, 2, and the result is (1 + 2)/2 = 1.5.
  int j = i + 1;
  double before = 0.0, d = 0.0;
  // Positions n/2 and n/2 + 1 of the ascending distances (one-based); for odd n the
  // latter is the median.
  for (int taken = 1; taken <= n / 2 + 1; ++taken) {
    // An exhausted run reports an infinite distance, so the other run is taken and the array is
    // not read outside 1..n.
    const double left = i >= 1 ? std::fabs(sorted[i] - median) : HUGE_VAL;
    const double right = j <= n ? std::fabs(sorted[j] - median) : HUGE_VAL;
    before = d;
    if (left <= right) {
      d = left;
      --i;
    } else {
      d = right;
      ++j;
    }
  }
  return n % 2 ? d : (before + d) * 0.5;
}

bool central_null(const double* sorted, int n, double* mu, double* sigma) {
  *mu = *sigma = kNaN;
  if (n < 3) return false;
  // sorted is one-based while sorted_median counts from 0, hence the shift by one.
  const double median = sorted_median(sorted + 1, n);
  const double mad = kMadScale * median_distance(sorted, n, median);
  // Written as !(mad > 0.0) so that NaN is rejected along with 0, which arises when more than half
  // of the scores are tied.
  if (!(mad > 0.0) || !std::isfinite(mad)) return false;
  const double a = median - kCentralHalfWidth * mad, b = median + kCentralHalfWidth * mad;
  double sum = 0.0, squares = 0.0;
  int inside = 0;
  for (int r = 1; r <= n; ++r) {
    if (sorted[r] < a || sorted[r] > b) continue;
    sum += sorted[r];
    squares += sorted[r] * sorted[r];
    ++inside;
  }
  if (inside < 3) return false;
  const double mean = sum / inside;
  // Cancellation can make this difference 0 or slightly negative for nearly equal scores; the next
  // test stops before the square root.
  const double var = squares / inside - mean * mean;
  if (!(var > 0.0)) return false;
  double m = mean, s = std::sqrt(var);
  for (int round = 0; round < kCentralRounds; ++round) {
    // The window ends a and b stay fixed; only their standardised positions move as m and s
    // change.
    const double lo = (a - m) / s, hi = (b - m) / s;
    const double z = normal_lower(hi) - normal_lower(lo);
    const double d = (normal_density(lo) - normal_density(hi)) / z;
    // With d the mean of the standardised truncated normal, its variance is 1 + e - d^2, which
    // next_s scales by s^2 to compare with var.
    const double e = (lo * normal_density(lo) - hi * normal_density(hi)) / z;
    const double next_m = m + (mean - (m + s * d));
    const double next_s = s * std::sqrt(var / (s * s * (1.0 + e - d * d)));
    // The test is absolute for the mean, which may be near 0, but relative for the scale.
    const bool settled = std::fabs(next_m - m) < 1e-12 && std::fabs(next_s - s) < 1e-12 * s;
    m = next_m;
    s = next_s;
    if (!std::isfinite(m) || !std::isfinite(s) || settled) break;
  }
  // Running out of rounds is not a failure: the last finite m and s are still returned.
  if (!std::isfinite(m) || !std::isfinite(s) || !(s > 0.0)) return false;
  *mu = m;
  *sigma = s;
  return true;
}

// erfc keeps small tails that 1 minus the lower tail would round to 0: ten sigmas above mu still
// gives about 7.6e-24.
double normal_upper_tail(double x, double mu, double sigma) {
  return 0.5 * std::erfc((x - mu) / sigma / 1.4142135623730951);
}

}  // namespace corsel
}  // namespace tavik

extern "C" int EstNull_fdr(const double* x, int n, double gamma, double* mu, double* sigma) {
  // The full qualification matters: a bare EstNull_fdr here would name this exported function and
  // recurse.
  return tavik::host::run_exported([&] { return tavik::corsel::EstNull_fdr(x, n, gamma, mu, sigma); }, [&] {
    // The allocator has printed its report; mu and sigma are left as they were.
    return 0;
  });
}

extern "C" double EpsEst_fdr(const double* x, int n, double u, double s) {
  return tavik::host::run_exported([&] { return tavik::corsel::EpsEst_fdr(x, n, u, s); }, [&] {
    return std::numeric_limits<double>::quiet_NaN();
  });
}
