// The empirical-null estimators: the frequency each chooses, closed forms on two-point
// data, a large normal sample, the floor at 0 and the n < 1 refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <cstdint>
#include <vector>

#include "corsel/empirical_null.h"
#include "parallel/parallel.h"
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

TEST(EstimateNull, EstNullFdrBitsForAnyThreadCount) {
  // A normal sample (the crossing near t = 1.4), the two-point data whose threshold
  // falls at i = 210 (gamma = 1), and equal scores, where no frequency qualifies.
  struct Case { std::vector<double> x; double gamma; const char* what; };
  const Case cases[] = {{normal_sample(3000, 0.5, 1.5), 0.1, "normal sample"},
                        {{0, -1.0, 1.0}, 1.0, "two points"},
                        {std::vector<double>(8, 0.7), 0.1, "equal scores: t = 5"}};
  const int was = tavik::parallel::thread_count();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int n = static_cast<int>(c.x.size()) - 1;
    double mu = 0, sigma = 0;
    EstNull_fdr(c.x.data(), n, c.gamma, &mu, &sigma);
    for (int threads : {1, 3}) {
      tavik::parallel::set_thread_count(threads);
      double m = 1, s = 1;
      tavik::corsel::estimate_null(c.x.data(), n, c.gamma, &m, &s);
      EXPECT_EQ(std::memcmp(&m, &mu, sizeof m), 0) << threads << ": " << m << " vs " << mu;
      EXPECT_EQ(std::memcmp(&s, &sigma, sizeof s), 0) << threads << ": " << s << " vs " << sigma;
    }
  }
  tavik::parallel::set_thread_count(was);
}
