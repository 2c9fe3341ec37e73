// The generalized-normal log density, its upper tail and the Metropolis sampler.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "corsel/gnormal_mixture.h"
#include "support/fake_host.h"
#include "support/library_state.h"
#include "tavik.h"

namespace {

TEST(DlogGnormal, ValuesAndExactDifferences) {
  const double at0 = dlogGnormal(0, 0, 1, 2);
  EXPECT_EQ(at0, -0.5723649429133815);  // -gammln(0.5), ln 2 - ln 2 cancelling exactly
  EXPECT_EQ(dlogGnormal(1, 0, 1, 2), at0 - 1.0);
  const double laplace = dlogGnormal(0, 0, 1, 1);
  EXPECT_EQ(laplace, -std::log(2.0) - gammln(1.0));
  EXPECT_NE(laplace, -std::log(2.0));  // the Lanczos ln Gamma(1) is not exactly 0
  EXPECT_NEAR(laplace, -std::log(2.0), 1e-9);
  EXPECT_EQ(dlogGnormal(2, 0, 1, 1), laplace - 2.0);
  // Against the closed form at a general point: ln(b / (2 s Gamma(1/b))) - (|x-m|/s)^b.
  const double x = 1.7, m = -0.4, s = 1.3, b = 0.7;
  EXPECT_NEAR(dlogGnormal(x, m, s, b),
              std::log(b / (2 * s * std::tgamma(1 / b))) - std::pow(std::fabs(x - m) / s, b), 1e-9);
}

TEST(DlogGnormal, InlineLogGammaIsGammlnBitForBit) {
  for (double xx : {0.1, 0.5, 1.0, 2.5, 10.0}) EXPECT_EQ(tavik::corsel::lanczos_log_gamma(xx), gammln(xx)) << xx;
}

TEST(DlogGnormal, PowerTermLeftOutBelowTheCut) {
  // (1e-10)^0.1 = 0.1 is subtracted at d = 1e-10 and nothing at d = 0.99e-10.
  const double at_cut = dlogGnormal(1e-10, 0, 1, 0.1);
  const double below = dlogGnormal(0.99e-10, 0, 1, 0.1);
  EXPECT_EQ(below, dlogGnormal(0, 0, 1, 0.1));
  EXPECT_NEAR(below - at_cut, 0.1, 1e-14);
}

TEST(GnormalUpperTail, AgainstTheNormalAndLaplaceTails) {
  struct Case { double x, mu, scale, shape, want; const char* source; };
  const Case cases[] = {
      {0.3, 0, 1, 2, 0.33568662027043628, "shape 2 is N(0, 1/2): R pnorm(0.3*sqrt(2), lower=FALSE)"},
      {-0.3, 0, 1, 2, 0.66431337972956372, "R pnorm(-0.3*sqrt(2), lower=FALSE)"},
      {2.0, 1, 0.5, 1, 0.5 * std::exp(-2.0), "Laplace: exp(-(x-m)/s)/2"},
      {1.0, 1, 0.5, 1, 0.5, "exactly 1/2 at the mean"},
      {0.0, 1, 0.5, 1, 1 - 0.5 * std::exp(-2.0), "Laplace below the mean"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    // gammp's series and continued fraction stop at a relative 3e-7.
    EXPECT_NEAR(tavik::corsel::gnormal_upper_tail(c.x, c.mu, c.scale, c.shape), c.want, 3e-7);
  }
}

TEST(MCMCGnormal, ZeroLengthRunsBurnInAndWritesNothing) {
  std::vector<double> out(3, -7.0);
  EXPECT_EQ(MCMCGnormal(0, 1, 2, 0, out.data()), 0.0);
  EXPECT_GT(fake_host::draws(), 0);
  EXPECT_EQ(out, std::vector<double>(3, -7.0));
}

TEST(MCMCGnormal, InvalidScaleRecordsTheStartEverywhere) {
  // Scale <= 0 makes every log-density difference NaN: nothing is ever accepted.
  std::vector<double> out(7, -7.0);
  MCMCGnormal(3, -1, 2, 5, out.data());
  EXPECT_EQ(out, (std::vector<double>{-7, 2.5, 2.5, 2.5, 2.5, 2.5, -7}));
}

TEST(MCMCGnormal, ScriptedStepAndSpareDeviateAcrossCalls) {
  library_state::empty_spares();
  fake_host::reset();
  // Polar pair from u = 0.7, 0.6: v1 = 0.4, v2 = 0.2, s = 0.2; the call uses v2 f and
  // leaves v1 f held. Start x = 0.5 (mu + scale/2); proposal 0.5 + 0.2 f = 1.30 is worse,
  // so a uniform decides: 0.999 rejects it (exp(diff) ~ 0.23). n = -49 runs one step.
  fake_host::script_uniforms({0.7, 0.6, 0.999});
  double unused = 0;
  MCMCGnormal(0, 1, 2, -49, &unused);
  EXPECT_EQ(fake_host::draws(), 3);
  EXPECT_EQ(fake_host::brackets(), 1) << "a chain's draws share one bracket";
  // The second call's proposal 0.5 + 0.4 f = 2.10 takes the held deviate: only the
  // acceptance uniform is drawn.
  fake_host::script_uniforms({0.5});
  MCMCGnormal(0, 1, 2, -49, &unused);
  EXPECT_EQ(fake_host::draws(), 4);
  EXPECT_EQ(fake_host::scripted_left(), 0u);
}

TEST(MCMCGnormal, ImprovementAcceptedWithoutAUniform) {
  library_state::empty_spares();
  fake_host::reset();
  // u = 0.7, 0.45: v1 = 0.4, v2 = -0.1, s = 0.17, z = -0.1 f = -0.46; the proposal
  // 0.5 + z = 0.04 is nearer the mean, so it is taken without an acceptance draw.
  fake_host::script_uniforms({0.7, 0.45});
  double unused = 0;
  MCMCGnormal(0, 1, 2, -49, &unused);
  EXPECT_EQ(fake_host::draws(), 2);
}

TEST(MCMCGnormal, DrawsFollowTheComponent) {
  // Shape 2, scale 1 is N(0, 1/2); 10,000 correlated draws at a fixed seed.
  library_state::empty_spares();
  std::vector<double> out(10001);
  MCMCGnormal(0, 1, 2, 10000, out.data());
  double sum = 0, squares = 0;
  for (int i = 1; i <= 10000; ++i) sum += out[i], squares += out[i] * out[i];
  const double mean = sum / 10000, var = squares / 10000 - mean * mean;
  EXPECT_NEAR(mean, 0.0, 0.1);
  EXPECT_NEAR(var, 0.5, 0.1);
}

}  // namespace
