// ln Gamma and the incomplete gamma functions: agreement with R's lgamma and pgamma in
// both precisions, the choice of branch, the values at x = 0 and x = +inf, and every
// report with the value that follows it.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

#include "support/expected_text.h"
#include "support/fake_host.h"
#include "tavik.h"
#include "toolkit/incomplete_gamma_bounds.h"

namespace {

const double kInf = HUGE_VAL;

using gamma_bounds::kLanczosError;
using gamma_bounds::kLogTolerance;
using gamma_bounds::kPlainTolerance;
using gamma_bounds::series_tolerance;

TEST(Gammln, MatchesLgamma) {
  struct Case { double x, want; const char* source; };
  const Case cases[] = {
      {1.0, 0.0, "lgamma(1)"},
      {3.7, 1.4280723266653881, "lgamma(3.7)"},
      {10.0, 12.801827480081469, "lgamma(10) = ln 9!"},
      {100.5, 361.43554046777757, "lgamma(100.5)"},
      {1e-3, 6.9071788853838534, "lgamma(1e-3)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    EXPECT_NEAR(gammln(c.x), c.want, kLanczosError * std::fmax(1.0, std::fabs(c.want)));
  }
  // The value the normal functions rely on, to the last digit.
  EXPECT_EQ(gammln(0.5), 0.5723649429133815);
}

struct TailCase { double a, x, lower, upper; };
// R: pgamma(x, a) and pgamma(x, a, lower.tail = FALSE).
const TailCase kTails[] = {
    {0.5, 0.1, 0.34527915398142295, 0.65472084601857694},
    {0.5, 1.4, 0.90573569315878977, 0.094264306841210191},
    {0.5, 1.5, 0.91673548333644939, 0.083264516663550558},
    {0.5, 5, 0.9984345977419975, 0.0015654022580025519},
    {1, 0.5, 0.39346934028736658, 0.60653065971263342},
    {1, 3, 0.95021293163213605, 0.049787068367863944},
    {2.5, 1, 0.15085496391539036, 0.84914503608460967},
    {2.5, 3.5, 0.77935969206328926, 0.2206403079367108},
    {2.5, 8, 0.99315592607757952, 0.0068440739224204308},
    {10, 3, 0.0011024881301154794, 0.99889751186988451},
    {10, 9.5, 0.47817397776279247, 0.52182602223720753},
    {10, 11, 0.6594893575343389, 0.3405106424656611},
    {10, 25, 0.99977852336175121, 0.0002214766382487836},
    {30, 29, 0.45082911471812398, 0.54917088528187596},
    {30, 31, 0.5953478209656109, 0.40465217903438905},
    {100, 90, 0.15822098918643021, 0.84177901081356976},
    {100, 101, 0.55289629343451119, 0.44710370656548876},
    {100, 120, 0.9721362601094794, 0.027863739890520652},
    {0.1, 0.01, 0.66262125995447985, 0.33737874004552015},
    {0.1, 2, 0.99432617602018847, 0.0056738239798115424},
};

TEST(GammpGammq, AgreeWithPgammaToTheirBranchTolerance) {
  for (const TailCase& c : kTails) {
    SCOPED_TRACE(testing::Message() << "a = " << c.a << ", x = " << c.x);
    // The series computes P, the fraction Q; the other tail is 1 minus it, so both carry
    // the absolute error of the computed one.
    const bool series = c.x < c.a + 1;
    const double tolerance =
        series ? series_tolerance(kPlainTolerance, c.a, c.x) * c.lower : kPlainTolerance * c.upper;
    EXPECT_NEAR(gammp(c.a, c.x), c.lower, tolerance);
    EXPECT_NEAR(gammq(c.a, c.x), c.upper, tolerance);
  }
  EXPECT_EQ(fake_host::output(), "");
}

TEST(GammpGammq, SeriesBelowAPlusOneFractionFromThere) {
  struct Case { double a, x; bool series; };
  const Case cases[] = {{0.5, 1.4, true}, {0.5, 1.5, false}, {3, 4, false},
                        {3, std::nextafter(4.0, 0.0), true}, {10, 11, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "a = " << c.a << ", x = " << c.x);
    double p = -1, q = -1, lg = -1, lp = 1, lq = 1;
    gser(&p, c.a, c.x, &lg);
    gcf(&q, c.a, c.x, &lg);
    gserln(&lp, c.a, c.x, &lg);
    gcfln(&lq, c.a, c.x, &lg);
    int tail = 0;
    const double l = gammpln(c.a, c.x, &tail);
    if (c.series) {
      EXPECT_EQ(gammp(c.a, c.x), p);
      EXPECT_EQ(gammq(c.a, c.x), 1 - p);
      EXPECT_EQ(l, lp);
      EXPECT_EQ(tail, 1);
    } else {
      EXPECT_EQ(gammp(c.a, c.x), 1 - q);
      EXPECT_EQ(gammq(c.a, c.x), q);
      EXPECT_EQ(l, lq);
      EXPECT_EQ(tail, -1);
    }
  }
}

TEST(Gammpln, AgreesWithLogPgammaOfItsTail) {
  struct Case { double a, x; int tail; double want; };
  // R: pgamma(x, a, lower.tail = (tail == 1), log.p = TRUE).
  const Case cases[] = {
      {0.5, 1e-06, 1, -6.7869733746801808},
      {0.5, 1.4, 1, -0.099007744905767803},
      {0.5, 1.5, -1, -2.485732790986078},
      {0.5, 40, -1, -42.428936197871849},
      {0.5, 200, -1, -203.22400819053735},
      {0.5, 800, -1, -803.9152948331938},
      {3, 0.01, 1, -15.614768151150608},
      {3, 3.9, 1, -0.29185758127453404},
      {3, 4, -1, -1.4350506425384633},
      {3, 50, -1, -42.829111521487498},
      {50, 10, 1, -43.13137931408243},
      {50, 49, 1, -0.77196445325035867},
      {50, 51, -1, -0.85424326282477558},
      {50, 300, -1, -164.90284332906421},
      {1000, 999, 1, -0.71011751341301443},
      {2, 1e-10, 1, -46.744849040507525},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "a = " << c.a << ", x = " << c.x);
    int tail = 0;
    // A relative error e of the probability is an absolute error e of its logarithm.
    const double stop = c.tail == 1 ? series_tolerance(kLogTolerance, c.a, c.x) : kLogTolerance;
    EXPECT_NEAR(gammpln(c.a, c.x, &tail), c.want, stop + kLanczosError);
    EXPECT_EQ(tail, c.tail);
  }
  EXPECT_EQ(fake_host::output(), "") << "the 500-term series converges at a = 1000, x = 999";
}

TEST(IncompleteGamma, ZeroAndInfiniteArgumentsWithoutReports) {
  for (double a : {0.5, 3.0, 100.0}) {
    SCOPED_TRACE(testing::Message() << "a = " << a);
    EXPECT_EQ(gammp(a, 0), 0.0);
    EXPECT_EQ(gammq(a, 0), 1.0);
    int tail = 0;
    EXPECT_EQ(gammpln(a, 0, &tail), -kInf);
    EXPECT_EQ(tail, 1);
    // Q(a, inf) = 0 exactly; the recurrence alone would give inf*0.
    EXPECT_EQ(gammp(a, kInf), 1.0);
    EXPECT_EQ(gammq(a, kInf), 0.0);
    EXPECT_EQ(gammpln(a, kInf, &tail), -kInf);
    EXPECT_EQ(tail, -1);
  }
  // 1 - Q(1/2, 40) = 1 - 3.7e-19 is 1 in double precision, while the log tail is finite.
  EXPECT_EQ(gammp(0.5, 40), 1.0);
  int tail = 0;
  EXPECT_NEAR(gammpln(0.5, 40, &tail), -42.428936197871849, 1e-9);  // R: pgamma(40, 0.5, lower.tail = FALSE, log.p = TRUE)
  EXPECT_EQ(tail, -1);
  EXPECT_EQ(fake_host::output(), "");
}

TEST(IncompleteGamma, ExpansionsWriteLnGammaOnEveryPath) {
  const double lg3 = gammln(3);
  double out = 7, lg = 0;
  gser(&out, 3, 0, &lg);
  EXPECT_EQ(out, 0.0);
  EXPECT_EQ(lg, lg3);
  lg = 0;
  gser(&out, 3, -1, &lg);
  EXPECT_EQ(out, 0.0);
  EXPECT_EQ(lg, lg3);
  lg = 0;
  gserln(&out, 3, 0, &lg);
  EXPECT_EQ(out, -kInf);
  EXPECT_EQ(lg, lg3);
  EXPECT_EQ(fake_host::take_output(), banner("x less than 0 in routine GSER"));

  // Non-convergence leaves *out as it was but still writes *lg.
  out = 7;
  lg = 0;
  gser(&out, 1000, 999, &lg);
  EXPECT_EQ(out, 7.0);
  EXPECT_EQ(lg, gammln(1000));
  out = 7;
  gcf(&out, 10000, 10001.5, &lg);
  EXPECT_EQ(out, 7.0);
  EXPECT_EQ(lg, gammln(10000));
  EXPECT_EQ(fake_host::take_output(), banner("a too large, ITMAX too small in routine GSER") +
                                          banner("a too large, ITMAX too small in routine GCF"));
}

TEST(IncompleteGamma, ReportsThenTheStatedValues) {
  const std::string gser_limit = banner("a too large, ITMAX too small in routine GSER");
  const std::string invalid_p = banner("Invalid arguments in routine GAMMP");
  const std::string invalid_q = banner("Invalid arguments in routine GAMMQ");
  int tail = 0;
  struct Case {
    const char* call;
    std::function<double()> f;
    double want;
    std::string report;
  };
  const Case cases[] = {
      {"gammp(1000, 999)", [] { return gammp(1000, 999); }, 0.0, gser_limit},
      {"gammq(1000, 999)", [] { return gammq(1000, 999); }, 1.0, gser_limit},
      {"gammp(2, -1)", [] { return gammp(2, -1); }, 0.0,
       invalid_p + banner("x less than 0 in routine GSER")},
      {"gammq(2, -1)", [] { return gammq(2, -1); }, 1.0,
       invalid_q + banner("x less than 0 in routine GSER")},
      {"gammpln(2, -1)", [&] { return gammpln(2, -1, &tail); }, -kInf,
       invalid_p + banner("x less than 0 in routine GSERLN")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    tail = 0;
    EXPECT_EQ(c.f(), c.want);
    EXPECT_EQ(fake_host::take_output(), c.report);
  }
  EXPECT_EQ(tail, 1);
  // The 500-term log series converges where the 100-term one does not.
  // R: pgamma(1000.5, 1000, log.p = TRUE)
  EXPECT_NEAR(gammpln(1000, 1000.5, &tail), -0.67234366035720827,
              series_tolerance(kLogTolerance, 1000, 1000.5) + kLanczosError);
  EXPECT_EQ(tail, 1);
  EXPECT_EQ(fake_host::output(), "");
}

TEST(IncompleteGamma, NonPositiveShapeIsReportedAndEvaluated) {
  // The formulas run on with a <= 0. At a = 0 they give the limit of a point mass at 0,
  // P = 1 (R: pgamma(2, 0) is 1); at a = -1 ln Gamma is not a number, and so is P
  // (R: pgamma(2, -1) is NaN).
  EXPECT_EQ(gammp(0, 2), 1.0);
  EXPECT_EQ(fake_host::take_output(), banner("Invalid arguments in routine GAMMP"));
  EXPECT_EQ(gammq(0, 2), 0.0);
  EXPECT_EQ(fake_host::take_output(), banner("Invalid arguments in routine GAMMQ"));
  EXPECT_TRUE(std::isnan(gammp(-1, 2)));
  EXPECT_EQ(fake_host::take_output(), banner("Invalid arguments in routine GAMMP"));
}

TEST(IncompleteGamma, UnconvergedFractionGivesItsLastConvergent) {
  // Near a = 1e4 the fraction needs more than 100 steps just above x = a + 1. The last
  // convergent still moves by a little more than 3e-7 per step, so it lies within a few
  // 1e-6 of Q; it is what gammp and gammq return.
  const double a = 10000, x = 10001.5;
  const double want_q = 0.49268678043657282;  // R: pgamma(10001.5, 10000, lower.tail = FALSE)
  const std::string gcf_limit = banner("a too large, ITMAX too small in routine GCF");
  const double q = gammq(a, x);
  EXPECT_EQ(fake_host::take_output(), gcf_limit);
  EXPECT_NEAR(q, want_q, 1e-5 * want_q);
  EXPECT_EQ(gammp(a, x), 1 - q);
  EXPECT_EQ(fake_host::take_output(), gcf_limit);
  // The log fraction converges within its 500 steps.
  int tail = 0;
  EXPECT_NEAR(gammpln(a, x, &tail), std::log(want_q), kLogTolerance + kLanczosError);
  EXPECT_EQ(tail, -1);
  EXPECT_EQ(fake_host::take_output(), "");
}

}  // namespace
