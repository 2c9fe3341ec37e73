// Pair scores: column centring, the covariance matrix (divisor n), and the Fisher
// transform atanh(r) sqrt(n - 3) of every correlation, in pair-list order.
#include "corz/pair_scores.h"

#include <cmath>

namespace tavik {
namespace corz {

namespace {

// Rows i..i+B-1 of the upper triangle at once: each observation row is read once per
// block instead of once per variable, and every entry still adds its products in
// observation order, so the block size never changes a bit.
constexpr int kCovarianceBlock = 4;

void covariance(int n, int p, double** data, double** cov, host::interrupt_poll& interrupt) {
  for (int i0 = 1; i0 <= p; i0 += kCovarianceBlock) {
    const int i1 = i0 + kCovarianceBlock - 1 < p ? i0 + kCovarianceBlock - 1 : p;
    for (int i = i0; i <= i1; ++i) {
      const double* d = data[1];
      double* c = cov[i];
      const double a = d[i];
      for (int j = i; j <= p; ++j) c[j] = a * d[j];
    }
    for (int r = 2; r <= n; ++r) {
      const double* d = data[r];
      for (int i = i0; i <= i1; ++i) {
        double* c = cov[i];
        const double a = d[i];
        for (int j = i; j <= p; ++j) c[j] += a * d[j];
      }
    }
    for (int i = i0; i <= i1; ++i) {
      double* c = cov[i];
      for (int j = i; j <= p; ++j) c[j] = c[j] / n;
    }
    interrupt.poll();
  }
  for (int i = 1; i <= p; ++i)
    for (int j = i + 1; j <= p; ++j) cov[j][i] = cov[i][j];
}

}  // namespace

void pair_scores(const double* values, int n, int p, double** data, double** cov,
                 double* score, host::interrupt_poll& interrupt) {
  for (int r = 1; r <= n; ++r) {
    const double* row = values + static_cast<std::int64_t>(r - 1) * p;
    for (int k = 1; k <= p; ++k) data[r][k] = row[k - 1];
  }
  for (int k = 1; k <= p; ++k) {
    double sum = 0.0;
    for (int r = 1; r <= n; ++r) sum += data[r][k];
    const double mean = sum / n;
    for (int r = 1; r <= n; ++r) data[r][k] = data[r][k] - mean;
  }
  covariance(n, p, data, cov, interrupt);

  const double root = std::sqrt(static_cast<double>(n - 3));
  int k = 0;
  for (int i = 1; i < p; ++i) {
    const double cii = cov[i][i];
    for (int j = i + 1; j <= p; ++j) {
      const double r = cov[i][j] / std::sqrt(cii * cov[j][j]);
      score[++k] = 0.5 * std::log((1.0 + r) / (1.0 - r)) * root;
    }
  }
}

}  // namespace corz
}  // namespace tavik
