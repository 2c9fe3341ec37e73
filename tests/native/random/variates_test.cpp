// Random variates: the exact uniforms and brackets of each path on scripted streams,
// the shared normal stream and its carried spare, the failure paths, and the
// distributions on seeded streams.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "arrays/arrays.h"
#include "random/variates.h"
#include "support/counting_heap.h"
#include "support/fake_host.h"
#include "support/library_state.h"
#include "tavik.h"

namespace {

// Empties both spares, then restarts the fake host on `seed`.
void empty_spares(std::uint64_t seed = 20261220) {
  library_state::empty_spares();
  fake_host::reset(seed);
}

// The polar pair of two accepted uniforms: r2*f is returned first, r1*f is held.
struct polar_pair {
  double first, held;
};
polar_pair polar(double u1, double u2) {
  const double r1 = 2.0 * u1 - 1.0, r2 = 2.0 * u2 - 1.0, s = r1 * r1 + r2 * r2;
  const double f = std::sqrt(-2.0 * std::log(s) / s);
  return {r2 * f, r1 * f};
}

// d x d one-based matrix owned by the test.
struct test_matrix {
  explicit test_matrix(int d) : d(d), m(dmatrix(1, d, 1, d)) {}
  test_matrix(int d, std::vector<double> rows) : test_matrix(d) {
    for (int i = 1; i <= d; ++i)
      for (int j = 1; j <= d; ++j) m[i][j] = rows[(i - 1) * d + (j - 1)];
  }
  ~test_matrix() { free_dmatrix(m, 1, d, 1); }
  int d;
  double** m;
};

TEST(Gasdev, TwoBracketsPerTrialThenTheHeldDeviate) {
  empty_spares();
  // (0.9, 0.95): s = 0.64 + 0.81 >= 1, discarded; (0.5, 0.5): s = 0, discarded;
  // (0.75, 0.375): r1 = 0.5, r2 = -0.25, accepted.
  // One bracket for the trials of a call; one per uniform with the draw blocks off.
  const polar_pair want = polar(0.75, 0.375);
  for (long per_call : {1L, 6L}) {
    SCOPED_TRACE(per_call == 1 ? "one bracket per call" : "one bracket per draw");
    fake_host::reset();
    fake_host::script_uniforms({0.9, 0.95, 0.5, 0.5, 0.75, 0.375});
    std::unique_ptr<fake_host::one_bracket_per_draw> per_draw;
    if (per_call == 6) per_draw.reset(new fake_host::one_bracket_per_draw);
    EXPECT_EQ(gasdev(), want.first);
    EXPECT_EQ(fake_host::draws(), 6);
    EXPECT_EQ(fake_host::brackets(), per_call);
    EXPECT_EQ(gasdev(), want.held);
    EXPECT_EQ(fake_host::draws(), 6) << "the second call draws nothing";
    EXPECT_EQ(fake_host::brackets(), per_call);
  }
}

TEST(Rgasdev, OwnSpareAndAVarianceArgument) {
  empty_spares();
  fake_host::script_uniforms({0.75, 0.375, 0.25, 0.625});
  const polar_pair mine = polar(0.75, 0.375), shared = polar(0.25, 0.625);
  EXPECT_EQ(Rgasdev(1.5, 4.0), 1.5 + 2.0 * mine.first);
  EXPECT_EQ(gasdev(), shared.first) << "gasdev does not take Rgasdev's spare";
  EXPECT_EQ(Rgasdev(-1.0, 9.0), -1.0 + 3.0 * mine.held);
  EXPECT_EQ(gasdev(), shared.held);
  EXPECT_EQ(fake_host::draws(), 4);
}

struct GammaCase {
  double a, b;
  std::vector<double> script;
  double want;
  long draws, brackets;  // brackets with one per draw; the draw block makes it 1
  const char* path;
};

// B = (a + 2.718282)/2.718282 for a = 0.5.
const double kB = (0.5 + 2.718282) / 2.718282;

const GammaCase kGammaCases[] = {
    {1.0, 2.0, {0.25, 0.999}, -std::log(0.25) / 2.0, 2, 2,
     "a = 1: -ln(u1)/b, first trial always accepted, u2 still drawn"},
    {1.0, 1.0, {0.0, 1.0, 0.25, 0.5}, -std::log(0.25), 4, 2,
     "u1 = 0 and u1 = 1 redrawn inside the first bracket"},
    {2.0, 1.0, {0.5, 0.999, 0.5, 0.1}, 2.0 * -std::log(0.5), 4, 4,
     "a > 1: first trial rejected (u2 above exp(...) < 1), second accepted"},
    {0.5, 2.0, {0.5, 0.2}, std::exp(std::log(kB * 0.5) * 2.0) / 2.0, 2, 2,
     "a < 1, P = B u1 <= 1: Y = P^(1/a), accepted while exp(-Y) > u2"},
    {0.5, 1.0, {0.9, 0.3}, -std::log((kB - kB * 0.9) / 0.5), 2, 2,
     "a < 1, P > 1: Y = -ln((B - P)/a), accepted while Y^(a-1) > u2"},
    {0.5, 1.0, {0.5, 0.9999, 0.5, 0.2}, std::exp(std::log(kB * 0.5) * 2.0), 4, 4,
     "a < 1: rejected trial redrawn in new brackets"},
};

TEST(Rgamma, ScriptedPathsDrawExactlyTheirUniforms) {
  for (const GammaCase& c : kGammaCases) {
    SCOPED_TRACE(c.path);
    for (bool blocks : {true, false}) {
      SCOPED_TRACE(blocks ? "one bracket per call" : "one bracket per draw");
      fake_host::reset();
      fake_host::script_uniforms(c.script);
      std::unique_ptr<fake_host::one_bracket_per_draw> per_draw;
      if (!blocks) per_draw.reset(new fake_host::one_bracket_per_draw);
      EXPECT_EQ(Rgamma(c.a, c.b), c.want);
      EXPECT_EQ(fake_host::draws(), c.draws);
      EXPECT_EQ(fake_host::brackets(), blocks ? 1 : c.brackets);
      EXPECT_EQ(fake_host::scripted_left(), 0u);
    }
  }
}

TEST(Rgamma, ParameterErrorPrintsAndDrawsNothing) {
  // NaN and infinite shapes would otherwise loop for ever.
  const double kParams[][2] = {{0.0, 1.0}, {1.0, 0.0}, {-1.0, 2.0}, {2.0, -0.5},
                               {NAN, 1.0}, {INFINITY, 1.0}};
  for (const auto& p : kParams) {
    SCOPED_TRACE("a = " + std::to_string(p[0]) + ", b = " + std::to_string(p[1]));
    fake_host::reset();
    EXPECT_EQ(Rgamma(p[0], p[1]), 0.0);
    EXPECT_EQ(fake_host::output(), "Gamma parameter error (<0.0)\n");
    EXPECT_EQ(fake_host::draws(), 0);
  }
}

TEST(Rbeta, OneMinusUToTheOneOverB) {
  fake_host::script_uniforms({1.0, 0.25});
  EXPECT_EQ(Rbeta(2.0), 1.0 - std::exp(std::log(0.25) * 0.5));
  EXPECT_EQ(fake_host::brackets(), 1);
  EXPECT_EQ(fake_host::draws(), 2);
}

TEST(RDirichlet, GammaComponentsOverTheirSumAndNothingForKZero) {
  double out[4] = {-1, -1, -1, -1};
  const double alpha[4] = {0, 1.0, 1.0, 0.0};
  EXPECT_EQ(RDirichlet(out, alpha, 0), 0);
  EXPECT_EQ(fake_host::draws(), 0);
  EXPECT_EQ(out[0], -1);
  EXPECT_EQ(out[1], -1);

  // a = 1 twice, then a parameter error for the third: it counts as 0.
  fake_host::script_uniforms({0.25, 0.5, 0.5, 0.5});
  EXPECT_EQ(RDirichlet(out, alpha, 3), 0);
  const double g1 = -std::log(0.25), g2 = -std::log(0.5), sum = g1 + g2;
  EXPECT_EQ(out[1], g1 / sum);
  EXPECT_EQ(out[2], g2 / sum);
  EXPECT_EQ(out[3], 0.0);
  EXPECT_EQ(out[0], -1);
  EXPECT_EQ(fake_host::output(), "Gamma parameter error (<0.0)\n");
}

// The deviates g[0], g[1], ... that successive gasdev calls return from seed 5 and an
// empty spare.
std::vector<double> gasdev_sequence(int count) {
  empty_spares(5);
  std::vector<double> g;
  for (int i = 0; i < count; ++i) g.push_back(gasdev());
  empty_spares(5);
  return g;
}

TEST(RNORM, TakesTheNextDeviatesOfTheSharedStream) {
  const std::vector<double> g = gasdev_sequence(5);
  EXPECT_EQ(gasdev(), g[0]);  // leaves g[1] held
  test_matrix sigma(2, {4, 2, 2, 3});  // L = ((2, 0), (1, sqrt 2))
  const long live = counting_heap::live_blocks();
  const double mean[3] = {0, 1.0, -2.0};
  double out[4] = {-1, -1, -1, -1};
  EXPECT_EQ(RNORM(out, mean, sigma.m, 2), 0);
  EXPECT_EQ(out[1], 1.0 + 2.0 * g[1]);
  EXPECT_EQ(out[2], (-2.0 + 1.0 * g[1]) + std::sqrt(2.0) * g[2]);
  EXPECT_EQ(out[0], -1);
  EXPECT_EQ(out[3], -1);
  EXPECT_EQ(gasdev(), g[3]);
  EXPECT_EQ(counting_heap::live_blocks(), live) << "working storage released";
}

TEST(RNORM, OneDimensionWithAFullSpareDrawsNothing) {
  const std::vector<double> g = gasdev_sequence(2);
  gasdev();
  const long draws = fake_host::draws();
  test_matrix sigma(1, {9.0});
  const double mean[2] = {0, 0.5};
  double out[2] = {0, 0};
  RNORM(out, mean, sigma.m, 1);
  EXPECT_EQ(out[1], 0.5 + 3.0 * g[1]);
  EXPECT_EQ(fake_host::draws(), draws);
}

TEST(RNORM, FailedFactorisationGivesNaNAfterTheSameDraws) {
  const std::vector<double> g = gasdev_sequence(3);
  test_matrix sigma(2, {1, 2, 2, 1});
  const double mean[3] = {0, 0, 0};
  double out[4] = {-1, -1, -1, -1};
  RNORM(out, mean, sigma.m, 2);
  EXPECT_EQ(fake_host::output(), "choldc failed");
  EXPECT_TRUE(std::isnan(out[1]));
  EXPECT_TRUE(std::isnan(out[2]));
  EXPECT_EQ(out[3], -1);
  EXPECT_EQ(gasdev(), g[2]) << "the two deviates were still taken";
}

TEST(Rwishart, NormalsColumnByColumnThenTheGammas) {
  // d = 2, sigma = I: w = B^T B with Z[1][2] the third deviate of the call.
  const std::vector<double> g = gasdev_sequence(6);
  // The chi-square deviates come from the uniforms that follow the four normals.
  for (int i = 0; i < 5; ++i) gasdev();
  const double c1 = Rgamma(2.5, 0.5), c2 = Rgamma(2.5, 0.5);
  empty_spares(5);

  EXPECT_EQ(gasdev(), g[0]);
  test_matrix sigma(2, {1, 0, 0, 1}), w(2, {-1, -1, -1, -1});
  EXPECT_EQ(Rwishart(w.m, 5.0, sigma.m, 2), 0);
  EXPECT_EQ(w.m[1][1], c1);
  EXPECT_EQ(w.m[1][2], std::sqrt(c1) * g[3]);
  EXPECT_EQ(w.m[2][1], w.m[1][2]);
  EXPECT_EQ(w.m[2][2], c2 + g[3] * g[3]);
  EXPECT_EQ(gasdev(), g[5]) << "the spare left by the fourth normal";
}

TEST(Rwishart, OneDimensionIsSigmaTimesAChiSquare) {
  fake_host::reset(9);
  const double c = Rgamma(1.5, 0.5);
  empty_spares(9);
  gasdev();  // start with a full spare: the one normal deviate draws nothing
  fake_host::reset(9);
  test_matrix sigma(1, {4.0}), w(1);
  Rwishart(w.m, 3.0, sigma.m, 1);
  EXPECT_EQ(w.m[1][1], 4.0 * c);
}

TEST(Rwishart, FailedFactorisationGivesNaNAndNoDimensionGivesNothing) {
  test_matrix sigma(2, {1, 2, 2, 1}), w(2, {0, 0, 0, 0});
  Rwishart(w.m, 4.0, sigma.m, 2);
  EXPECT_EQ(fake_host::output(), "choldc failed");
  for (int i = 1; i <= 2; ++i)
    for (int j = 1; j <= 2; ++j) EXPECT_TRUE(std::isnan(w.m[i][j]));

  fake_host::reset();
  counting_heap::reset();
  for (int d : {0, -1}) EXPECT_EQ(Rwishart(w.m, 4.0, sigma.m, d), 0);
  EXPECT_EQ(fake_host::draws(), 0);
  EXPECT_EQ(counting_heap::requests(), 0);
}

TEST(UniformDirection, NormalDeviatesScaledToNormOne) {
  const std::vector<double> g = gasdev_sequence(5);
  EXPECT_EQ(gasdev(), g[0]);
  double x[5] = {-1, -1, -1, -1, -1};
  EXPECT_EQ(uniform_direction(x, 3), 0);
  const double norm = std::sqrt(g[1] * g[1] + g[2] * g[2] + g[3] * g[3]);
  for (int i = 1; i <= 3; ++i) EXPECT_EQ(x[i], g[i] / norm) << i;
  EXPECT_EQ(x[0], -1);
  EXPECT_EQ(x[4], -1);
  EXPECT_EQ(gasdev(), g[4]);

  fake_host::reset();
  EXPECT_EQ(uniform_direction(x, 0), 0);
  EXPECT_EQ(fake_host::draws(), 0);
  EXPECT_EQ(x[1], g[1] / norm);
}

TEST(Variates, UnobtainableWorkingStorageIsReportedAndNothingDrawnOrWritten) {
  const std::string block_report =
      "Numerical Recipes run-time error...\nallocation failure 1 in dmatrix()\n"
      "...now exiting to system...\n";
  test_matrix sigma(2, {4, 2, 2, 3}), w(2, {-1, -1, -1, -1});
  const double mean[3] = {0, 0, 0};
  double out[3] = {-1, -1, -1};
  const long live = counting_heap::live_blocks();
  for (int which = 0; which < 2; ++which) {
    SCOPED_TRACE(which == 0 ? "RNORM" : "Rwishart");
    fake_host::reset();
    counting_heap::fail_request(1);
    EXPECT_EQ(which == 0 ? RNORM(out, mean, sigma.m, 2) : Rwishart(w.m, 3.0, sigma.m, 2), 0);
    EXPECT_EQ(fake_host::output(), block_report);
    EXPECT_EQ(fake_host::draws(), 0);
    EXPECT_EQ(counting_heap::live_blocks(), live);
  }
  EXPECT_EQ(out[1], -1);
  EXPECT_EQ(w.m[1][1], -1);
  counting_heap::fail_request(3);  // the second row of Rwishart's first matrix
  EXPECT_THROW(tavik::random::Rwishart(w.m, 3.0, sigma.m, 2), tavik::abandon_call);
  EXPECT_EQ(counting_heap::live_blocks(), live);
}

// ---- distributions on seeded streams ----
// Bounds are six standard errors of the estimate, so a correct generator fails with
// probability far below 1e-8 for any seed, and the seed is fixed anyway.

struct moments {
  double mean, var;
};
template <class Draw>
moments sample_moments(int n, Draw draw) {
  double sum = 0, sum2 = 0;
  std::vector<double> x(n);
  for (int i = 0; i < n; ++i) sum += x[i] = draw();
  const double mean = sum / n;
  for (double v : x) sum2 += (v - mean) * (v - mean);
  return {mean, sum2 / (n - 1)};
}

struct MomentCase {
  const char* what;
  double mean, var, kurtosis_excess;
  double (*draw)();
};

const MomentCase kMomentCases[] = {
    {"Rgamma(0.3, 2)", 0.15, 0.075, 20.0, [] { return Rgamma(0.3, 2.0); }},
    {"Rgamma(1, 0.5)", 2.0, 4.0, 6.0, [] { return Rgamma(1.0, 0.5); }},
    {"Rgamma(4.5, 3)", 1.5, 0.5, 6.0 / 4.5, [] { return Rgamma(4.5, 3.0); }},
    // Beta(1, 3): mean 1/4, variance 3/(16*5); excess kurtosis 6((a-b)^2(a+b+1) -
    // ab(a+b+2))/(ab(a+b+2)(a+b+3)) = 6(20 - 18)/126 = 2/21.
    {"Rbeta(3)", 0.25, 3.0 / 80.0, 2.0 / 21.0, [] { return Rbeta(3.0); }},
    {"Rgasdev(-1, 4)", -1.0, 4.0, 0.0, [] { return Rgasdev(-1.0, 4.0); }},
    {"gasdev()", 0.0, 1.0, 0.0, [] { return gasdev(); }},
};

TEST(Variates, MeansAndVariancesOnASeededStream) {
  const int n = 200000;
  for (const MomentCase& c : kMomentCases) {
    SCOPED_TRACE(c.what);
    fake_host::reset(31);
    const moments m = sample_moments(n, c.draw);
    EXPECT_NEAR(m.mean, c.mean, 6.0 * std::sqrt(c.var / n));
    EXPECT_NEAR(m.var, c.var, 6.0 * c.var * std::sqrt((2.0 + c.kurtosis_excess) / n));
  }
}

TEST(RDirichlet, SumsToOneWithMeansAlphaOverTheirTotal) {
  const double alpha[4] = {0, 0.5, 2.0, 3.5};
  const int n = 50000;
  double out[4], mean[4] = {0, 0, 0, 0};
  for (int t = 0; t < n; ++t) {
    RDirichlet(out, alpha, 3);
    EXPECT_NEAR(out[1] + out[2] + out[3], 1.0, 1e-15);
    for (int i = 1; i <= 3; ++i) mean[i] += out[i] / n;
  }
  for (int i = 1; i <= 3; ++i) {
    const double p = alpha[i] / 6.0, var = p * (1 - p) / 7.0;  // Var = p(1-p)/(a0 + 1)
    EXPECT_NEAR(mean[i], p, 6.0 * std::sqrt(var / n)) << i;
  }
}

TEST(RNORM, SampleCovarianceMatchesSigma) {
  const int d = 3, n = 100000;
  const std::vector<double> s = {2.0, 0.6, -0.4, 0.6, 1.0, 0.3, -0.4, 0.3, 1.5};
  const double mean[4] = {0, 1.0, -1.0, 0.5};
  double out[4];
  std::vector<double> sum(d + 1, 0.0), cross(d * d, 0.0);
  fake_host::reset(11);
  for (int t = 0; t < n; ++t) {
    test_matrix sigma(d, s);  // choldc writes sigma's lower triangle
    RNORM(out, mean, sigma.m, d);
    for (int i = 1; i <= d; ++i) {
      sum[i] += out[i] - mean[i];
      for (int j = 1; j <= d; ++j) cross[(i - 1) * d + j - 1] += (out[i] - mean[i]) * (out[j] - mean[j]);
    }
  }
  for (int i = 1; i <= d; ++i) {
    EXPECT_NEAR(sum[i] / n, 0.0, 6.0 * std::sqrt(s[(i - 1) * d + i - 1] / n)) << i;
    for (int j = 1; j <= d; ++j) {
      const double sij = s[(i - 1) * d + j - 1];
      // Var of a product of centred normals: s_ii s_jj + s_ij^2.
      const double se = std::sqrt((s[(i - 1) * d + i - 1] * s[(j - 1) * d + j - 1] + sij * sij) / n);
      EXPECT_NEAR(cross[(i - 1) * d + j - 1] / n, sij, 6.0 * se) << i << "," << j;
    }
  }
}

// Every diagonal entry of B is a chi-square with the same df (not df - k + 1 as in
// Bartlett's decomposition), so E[B^T B] = diag(df, df + 1, ..., df + d - 1) and
// E[w] = df sigma + sum_k (k - 1) L[.][k] L[.][k]^T. For d = 1 that is df sigma; for the
// 2 x 2 case below the extra term is the Schur complement s22 - s12^2/s11 = 0.875 in
// entry (2, 2).
TEST(Rwishart, MeanIsDfSigmaPlusTheUnequalDiagonalTerm) {
  const struct {
    int d;
    double df;
    std::vector<double> sigma, extra;
  } kCases[] = {
      {1, 3.0, {2.5}, {0.0}},
      {2, 5.0, {2.0, 0.5, 0.5, 1.0}, {0.0, 0.0, 0.0, 0.875}},
  };
  const int n = 40000;
  fake_host::reset(13);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.d);
    const int d = c.d;
    const std::vector<double>& s = c.sigma;
    std::vector<double> mean(d * d, 0.0);
    test_matrix w(d);
    for (int t = 0; t < n; ++t) {
      test_matrix sigma(d, s);
      Rwishart(w.m, c.df, sigma.m, d);
      // L A L^T is formed as two products, so it is symmetric only up to rounding.
      if (d == 2) {
        ASSERT_NEAR(w.m[1][2], w.m[2][1], 1e-13 * (1 + std::fabs(w.m[1][2])));
      }
      for (int i = 1; i <= d; ++i)
        for (int j = 1; j <= d; ++j) mean[(i - 1) * d + j - 1] += w.m[i][j] / n;
    }
    for (int i = 1; i <= d; ++i)
      for (int j = 1; j <= d; ++j) {
        const double sij = s[(i - 1) * d + j - 1];
        // Var W_ij = k (s_ij^2 + s_ii s_jj) for k degrees of freedom; k = df + d - 1
        // bounds every entry here.
        const double k = c.df + d - 1;
        const double se =
            std::sqrt(k * (sij * sij + s[(i - 1) * d + i - 1] * s[(j - 1) * d + j - 1]) / n);
        EXPECT_NEAR(mean[(i - 1) * d + j - 1], c.df * sij + c.extra[(i - 1) * d + j - 1], 6.0 * se)
            << i << "," << j;
      }
  }
}

TEST(UniformDirection, UnitNormAndCentredCoordinates) {
  fake_host::reset(17);
  for (int d : {1, 2, 7}) {
    SCOPED_TRACE(d);
    std::vector<double> x(d + 1), mean(d + 1, 0.0);
    const int n = 20000;
    for (int t = 0; t < n; ++t) {
      uniform_direction(x.data(), d);
      double norm2 = 0;
      for (int i = 1; i <= d; ++i) norm2 += x[i] * x[i], mean[i] += x[i] / n;
      ASSERT_NEAR(norm2, 1.0, 1e-15 * d);
    }
    // Each coordinate has mean 0 and variance 1/d.
    for (int i = 1; i <= d; ++i) EXPECT_NEAR(mean[i], 0.0, 6.0 * std::sqrt(1.0 / d / n));
  }
}

}  // namespace
