// The empirical-null estimators: the frequency each chooses, closed forms on two-point
// data, a large normal sample, the floor at 0 and the n < 1 refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "corsel/empirical_null.h"
#include "support/counting_heap.h"
#include "support/fake_host.h"
#include "tavik.h"

namespace {

// n normal deviates (Box-Muller over a fixed 64-bit LCG), one-based.
std::vector<double> normal_sample(int n, double mu, double sigma) {
  std::vector<double> x(n + 1);
  std::uint64_t state = 88172645463325252ull;
  auto uniform = [&] {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return ((state >> 11) + 0.5) / 9007199254740992.0;
  };
  for (int k = 1; k <= n; k += 2) {
    const double r = std::sqrt(-2 * std::log(uniform())), a = 6.283185307179586 * uniform();
    x[k] = mu + sigma * r * std::cos(a);
    if (k + 1 <= n) x[k + 1] = mu + sigma * r * std::sin(a);
  }
  return x;
}

TEST(EstNullFdr, TwoPointDataPinTheChosenFrequency) {
  // Scores -a, a: A = cos(ta), B = 0, A' = -a sin(ta), B' = 0, so sigma^2 = a tan(ta)/t and
  // mu = 0. gamma = 1 makes the threshold 2^-1 = 0.5, first met when ta >= pi/3.
  struct Case { double a, t; const char* source; };
  const Case cases[] = {{1.0, 1.05, "pi/3 = 1.0472 is passed at i = 210"},
                        {0.2, 5.0, "|cos(0.2 t)| > 0.5 up to t = 5: the last grid point"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    const std::vector<double> x = {0, -c.a, c.a};
    double mu = 9, sigma = 9;
    EXPECT_EQ(EstNull_fdr(x.data(), 2, 1.0, &mu, &sigma), 0);
    EXPECT_NEAR(sigma, std::sqrt(c.a * std::tan(c.t * c.a) / c.t), 1e-12);
    EXPECT_NEAR(mu, 0.0, 1e-15);
  }
}

TEST(EstNullFdr, EqualScoresGiveTheirValueAsMean) {
  // phi = 1 everywhere: t = 5, and mu = -(B A' - A B') = c (sin^2 + cos^2).
  const std::vector<double> x(11, 0.7);
  double mu = 9, sigma = 9;
  EstNull_fdr(x.data(), 10, 0.1, &mu, &sigma);
  EXPECT_NEAR(mu, 0.7, 1e-14);
}

TEST(EstNullFdr, RecoversALargeNormalSample) {
  const std::vector<double> x = normal_sample(5000, 1.0, 2.0);
  double mu = 0, sigma = 0;
  EstNull_fdr(x.data(), 5000, 0.1, &mu, &sigma);
  EXPECT_NEAR(mu, 1.0, 0.1);
  EXPECT_NEAR(sigma, 2.0, 0.1);
}

TEST(EpsEstFdr, TriangularAverageOverTheGrid) {
  // n = 100 gives the grid tau = 0, 0.1, ..., 2.1 (K = 21). Written out directly, on 20%
  // shifted scores, whose estimates grow with tau so that the last grid point decides.
  std::vector<double> x = normal_sample(100, 0.0, 1.0);
  for (int k = 1; k <= 20; ++k) x[k] += 4.0;
  const double u = 0.0, s = 1.0;
  double want = 0, before_last = 0;
  for (int j = 0; j <= 21; ++j) {
    if (j == 21) before_last = want;
    double num = 0, den = 0;
    for (int i = 0; i <= 100; ++i) {
      const double xi = i / 100.0, t = 0.1 * j * xi;
      double c = 0;
      for (int k = 1; k <= 100; ++k) c += std::cos(t * (x[k] - u) / s);
      num += std::exp(t * t / 2) * (1 - xi) * c / 100;
      den += 1 - xi;
    }
    want = std::max(want, 1 - num / den);
  }
  ASSERT_GT(want, before_last);  // K = 20 would give a different answer
  EXPECT_NEAR(EpsEst_fdr(x.data(), 100, u, s), want, 1e-12);
}

TEST(EpsEstFdr, NeverBelowZero) {
  struct Case { std::vector<double> x; int n; const char* source; };
  const Case cases[] = {{{0, 3.0}, 1, "n = 1: only tau = 0, whose estimate is 0"},
                        {{0, 0.5, 0.5, 0.5}, 3, "scores at the null mean: every estimate after tau = 0 is negative"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    EXPECT_EQ(EpsEst_fdr(c.x.data(), c.n, 0.5, 1.0), 0.0);
  }
}

TEST(EmpiricalNull, NoScoresGiveNaNWithOneLine) {
  double mu = 9, sigma = 9;
  EXPECT_EQ(EstNull_fdr(nullptr, 0, 0.1, &mu, &sigma), 0);
  EXPECT_TRUE(std::isnan(mu) && std::isnan(sigma));
  EXPECT_TRUE(std::isnan(EpsEst_fdr(nullptr, -1, 0, 1)));
  EXPECT_EQ(fake_host::output(),
            "EstNull_fdr needs at least one score (n=0): mu and sigma set to NaN\n"
            "EpsEst_fdr needs at least one score (n=-1): the estimate is NaN\n");
}

TEST(EmpiricalNull, FailedAllocationLeavesNothingBehind) {
  const std::vector<double> x = {0, 1, 2, 3};
  double mu = 9, sigma = 9;
  counting_heap::fail_request(2);
  EstNull_fdr(x.data(), 3, 0.1, &mu, &sigma);
  EXPECT_EQ(mu, 9);
  EXPECT_EQ(sigma, 9);
  counting_heap::fail_request(1);
  EXPECT_TRUE(std::isnan(EpsEst_fdr(x.data(), 3, 0, 1)));
  EXPECT_EQ(counting_heap::live_blocks(), 0);
  EXPECT_NE(fake_host::output().find("allocation failure in dvector()"), std::string::npos);
}

}  // namespace

// Mean and variance of N(mu, sigma^2) truncated to [a, b], from their closed forms.
void truncated_moments(double mu, double sigma, double a, double b, double* mean, double* var) {
  const double lo = (a - mu) / sigma, hi = (b - mu) / sigma;
  const double pdf_lo = std::exp(-lo * lo / 2) / std::sqrt(2 * M_PI);
  const double pdf_hi = std::exp(-hi * hi / 2) / std::sqrt(2 * M_PI);
  const double z = 0.5 * (std::erf(hi / std::sqrt(2.0)) - std::erf(lo / std::sqrt(2.0)));
  const double d = (pdf_lo - pdf_hi) / z;
  *mean = mu + sigma * d;
  *var = sigma * sigma * (1 + (lo * pdf_lo - hi * pdf_hi) / z - d * d);
}

TEST(CentralNull, MedianDistanceIsTheSortedDistancesMedianBitForBit) {
  // Against the obvious twin (sort the distances, take the middle): every n up to 60 and
  // two large ones, with heavy ties (values rounded to a grid), a far upper tail and all
  // scores equal.
  std::mt19937_64 gen(22);
  std::normal_distribution<double> normal(0.0, 1.0);
  auto twin = [](const std::vector<double>& sorted, double median) {
    std::vector<double> d;
    for (std::size_t r = 1; r < sorted.size(); ++r) d.push_back(std::fabs(sorted[r] - median));
    std::sort(d.begin(), d.end());
    const std::size_t m = d.size();
    return m % 2 ? d[m / 2] : (d[m / 2 - 1] + d[m / 2]) * 0.5;
  };
  std::vector<int> sizes;
  for (int n = 1; n <= 60; ++n) sizes.push_back(n);
  sizes.push_back(10001);
  sizes.push_back(10000);
  for (int n : sizes) {
    for (int kind = 0; kind < 4; ++kind) {
      SCOPED_TRACE(testing::Message() << "n = " << n << ", kind " << kind);
      std::vector<double> x(n + 1, 0.0);
      for (int r = 1; r <= n; ++r) {
        const double v = normal(gen);
        x[r] = kind == 0 ? v : kind == 1 ? std::round(4 * v) / 4 : kind == 2 ? (r % 7 ? v : 8 + v) : 1.5;
      }
      std::sort(x.begin() + 1, x.end());
      const double median = n % 2 ? x[n / 2 + 1] : (x[n / 2] + x[n / 2 + 1]) * 0.5;
      ASSERT_EQ(tavik::corsel::median_distance(x.data(), n, median), twin(x, median));
    }
  }
}

TEST(CentralNull, TruncatedMomentsMatchTheWindowsScores) {
  // Median 0, MAD 1.4826 x 1, window [-2.9652, 2.9652]: -3 and 9 stay outside, the seven
  // inside have mean 0 and variance 1. The fitted law truncated to the window has them.
  const std::vector<double> x = {0, -3, -1.5, -1, -0.5, 0, 0.5, 1, 1.5, 9};
  double mu = 9, sigma = 9;
  ASSERT_TRUE(tavik::corsel::central_null(x.data(), 9, &mu, &sigma));
  double mean = 0, var = 0;
  truncated_moments(mu, sigma, -2.9652, 2.9652, &mean, &var);
  EXPECT_NEAR(mu, 0.0, 1e-12);
  EXPECT_NEAR(mean, 0.0, 1e-12);
  EXPECT_NEAR(var, 1.0, 1e-10);
  EXPECT_GT(sigma, 1.0);  // truncation narrows a law: the full one is wider
  // Moving the far score leaves the median, the MAD and the window alone.
  std::vector<double> farther = x;
  farther[9] = 1e6;
  double mu2 = 0, sigma2 = 0;
  ASSERT_TRUE(tavik::corsel::central_null(farther.data(), 9, &mu2, &sigma2));
  EXPECT_EQ(mu2, mu);
  EXPECT_EQ(sigma2, sigma);
}

TEST(CentralNull, RecoversTheNullBesideFarSignals) {
  // 10 % of the scores shifted by 4: the centre still gives the null's mean and sd.
  std::vector<double> x = normal_sample(20000, 0.5, 1.5);
  std::vector<double> sorted(x.begin() + 1, x.end());
  for (int k = 0; k < 2000; ++k) sorted[k] += 6.0;
  std::sort(sorted.begin(), sorted.end());
  sorted.insert(sorted.begin(), 0.0);
  double mu = 0, sigma = 0;
  ASSERT_TRUE(tavik::corsel::central_null(sorted.data(), 20000, &mu, &sigma));
  EXPECT_NEAR(mu, 0.5, 0.08);
  EXPECT_NEAR(sigma, 1.5, 0.08);
}

TEST(CentralNull, NoWindowGivesNaN) {
  struct Case { std::vector<double> x; const char* what; };
  const Case cases[] = {{{0, 1, 2, 2, 2, 2, 3}, "most scores equal: MAD 0"},
                        {{0, 1, 2}, "fewer than 3 scores"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    double mu = 0, sigma = 0;
    EXPECT_FALSE(tavik::corsel::central_null(c.x.data(), static_cast<int>(c.x.size()) - 1, &mu, &sigma));
    EXPECT_TRUE(std::isnan(mu));
    EXPECT_TRUE(std::isnan(sigma));
  }
}
