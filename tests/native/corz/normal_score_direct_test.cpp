// The direct normal score (erf or erfc, Acklam's quantile and one Halley step) against
// R's quantiles and against the chain of log-probabilities: its error bound on a dense
// grid through every branch, monotonicity across its switches, the special values, and
// every lane path and thread count with the scalar bits.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "corz/score_normalisation.h"
#include "host/host.h"
#include "parallel/parallel.h"
#include "support/fake_host.h"

namespace {

using tavik::corz::kDirectScoreEnd;
using tavik::corz::kNormalScoreFloor;
using tavik::corz::normal_score;
using tavik::corz::normal_score_direct;

// The score where the form switches from Q = erf to P = erfc: R's qnorm(0.75).
constexpr double kHalfPValueScore = 0.6744897501960817;
// What the direct form promises: within 2e-14 of the exact score, relative to max(1, |s|)
// (an absolute bound where s nears 0). The chain's own error reaches about 1.2e-9
// (its incomplete-gamma expansions stop at 1e-9, and below P = 0.02425 its quantile is
// Acklam's unrefined tail).
constexpr double kDirectBound = 2e-14;
constexpr double kChainBound = 1.5e-9;

double scaled_error(double got, double want) {
  return std::fabs(got - want) / std::max(1.0, std::fabs(want));
}

TEST(NormalScoreDirect, WithinItsBoundOfRsQuantiles) {
  // R: s <- ifelse(a < qnorm(0.75), qnorm(pchisq(a^2, 1)),
  //                -qnorm(pchisq(a^2, 1, lower.tail = FALSE, log.p = TRUE), log.p = TRUE)),
  // the quantile of Q = P(|Z| < a) or of ln P, P = P(|Z| > a), each where it keeps its
  // digits. Rows through every branch: Q just above the floor's 2^-53 and on either side
  // of 0.02425 (a near 0.0304), P on either side of 1/2 and of 0.02425 (a near 2.2537),
  // up to the bound 37.5 and beyond it (the chain, at its own accuracy).
  struct Case { double a, want; };
  const Case cases[] = {
      {2e-16, -8.1658597805263931},       {1e-12, -7.0659012135903989},
      {1e-08, -5.650935558176247},        {1e-04, -3.775671926022377},
      {0.01, -2.4098878421015231},        {0.0304, -1.9729267338022389},
      {0.0305, -1.9715288779761631},      {0.1, -1.4073914365103866},
      {0.5, -0.29780782083129786},        {0.674, -0.00078034775338249682},
      {0.6744, -0.00014298496017575338},  {0.6745, 1.6328859892741935e-05},
      {0.676, 0.0024047485430529671},     {1, 0.47523284924708331},
      {1.47, 1.0733290447042996},         {1.5, 1.1094669252161458},
      {2, 1.6901433780692874},            {2.25, 1.9694809275536589},
      {2.2539, 1.9737962152697921},       {2.5, 2.2439027170340431},
      {3, 2.7821749668871978},            {5, 4.8646480931296683},
      {8, 7.9142047854601714},            {10, 9.9311259580572173},
      {20, 19.965398859456375},           {30, 29.976911816232651},
      {37, 36.981275215589456},           {37.5, 37.481524646636309},
      {38, 37.981767522691307},           {40, 39.982678384861565},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a);
    // Beyond the bound the chain, whose tail at 40 extrapolates past the smallest double.
    const double bound = c.a <= kDirectScoreEnd ? kDirectBound : 1e-8;
    EXPECT_LE(scaled_error(normal_score_direct(c.a), c.want), bound);
    EXPECT_LE(scaled_error(normal_score_direct(c.a), c.want),
              std::max(scaled_error(normal_score(c.a), c.want), kDirectBound))
        << "less accurate than the chain";
    EXPECT_EQ(normal_score_direct(-c.a), normal_score_direct(c.a));
  }
}

// The first double a in [lo, hi] where rises(a) holds (rises false at lo, true at hi, and
// monotone): a switch of the form, found by bisection over the doubles.
template <class Rises>
double switch_point(double lo, double hi, Rises&& rises) {
  while (std::nextafter(lo, hi) < hi) {
    const double mid = lo + (hi - lo) / 2;
    if (mid <= lo || mid >= hi) break;
    (rises(mid) ? hi : lo) = mid;
  }
  return hi;
}

// The switches (the probabilities as the form takes them, erf and erfc of |z| / sqrt 2):
// where the form changes hands, the floor at Q = 2^-53, the sign at P = 1/2 and the bound,
// each side clamped so that no value below the switch exceeds one above it; and the
// quantile's break at 0.02425 on the side of Q and of P, where both sides are within a
// few ulps of the exact score.
struct switches {
  double floor_q, sign, end, break_q, break_p;
};
switches switch_points() {
  const double half = 0.7071067811865476;
  switches w;
  w.floor_q = switch_point(1e-17, 1e-15, [&](double v) { return std::erf(v * half) > 0x1p-53; });
  w.sign = kHalfPValueScore;
  w.end = std::nextafter(kDirectScoreEnd, DBL_MAX);
  w.break_q = switch_point(0.01, 0.1, [&](double v) { return std::erf(v * half) >= 0.02425; });
  w.break_p = switch_point(2.0, 2.5, [&](double v) { return std::erfc(v * half) < 0.02425; });
  return w;
}

// `count` doubles on either side of `at`: at - count ulps .. at + count - 1 ulps.
std::vector<double> doubles_around(double at, int count) {
  std::vector<double> a;
  double v = at;
  for (int k = 0; k < count; ++k) v = std::nextafter(v, 0.0);
  for (int k = 0; k < 2 * count; ++k, v = std::nextafter(v, DBL_MAX)) a.push_back(v);
  return a;
}

// |z| from 0 to 40 in steps of 2^-12, and the 64 doubles on either side of each switch.
std::vector<double> dense_grid() {
  const switches w = switch_points();
  std::vector<double> a;
  for (int k = 0; k <= 40 * 4096; ++k) a.push_back(k / 4096.0);
  for (double at : {w.floor_q, w.sign, w.end, w.break_q, w.break_p})
    for (double v : doubles_around(at, 64)) a.push_back(v);
  std::sort(a.begin(), a.end());
  return a;
}

TEST(NormalScoreDirect, MonotoneAcrossEverySwitch) {
  const switches w = switch_points();
  // Where the form changes hands: every value below the switch at most every value above.
  for (double at : {w.floor_q, w.sign, w.end}) {
    SCOPED_TRACE(at);
    const std::vector<double> a = doubles_around(at, 64);
    double below = -HUGE_VAL, above = HUGE_VAL;
    for (std::size_t k = 0; k < 64; ++k) below = std::max(below, normal_score_direct(a[k]));
    for (std::size_t k = 64; k < a.size(); ++k) above = std::min(above, normal_score_direct(a[k]));
    EXPECT_LE(below, above);
  }
  // Across the quantile's breaks, on steps of 1e-10 relative (many ulps of the score).
  for (double at : {w.break_q, w.break_p}) {
    SCOPED_TRACE(at);
    double previous = normal_score_direct(at * (1 - 128e-10));
    for (int k = -127; k <= 128; ++k) {
      const double s = normal_score_direct(at * (1 + k * 1e-10));
      ASSERT_GE(s, previous) << k;
      previous = s;
    }
  }
}

TEST(NormalScoreDirect, WithinTheChainsErrorAndMonotoneOnADenseGrid) {
  // |z| from 0 to 40 in steps of 2^-12.
  double previous = -HUGE_VAL, worst_chain = 0.0;
  for (int k = 0; k <= 40 * 4096; ++k) {
    const double v = k / 4096.0;
    const double s = normal_score_direct(v);
    ASSERT_GE(s, previous) << "not monotone at " << v;
    ASSERT_GE(s, kNormalScoreFloor);
    previous = s;
    // Below |z| of about 1e-3 the chain's P = 1 - Q has lost Q's low digits (its error
    // grows to 1e-6 near Q = 1e-12); the table above covers the direct form there.
    if (v >= 1e-3) worst_chain = std::max(worst_chain, scaled_error(s, normal_score(v)));
  }
  EXPECT_LE(worst_chain, kChainBound);
  // The sign switch: negative below, non-negative from it on.
  EXPECT_LE(normal_score_direct(std::nextafter(kHalfPValueScore, 0.0)), 0.0);
  EXPECT_GE(normal_score_direct(kHalfPValueScore), 0.0);
  // Beyond the bound the chain, never below the direct form's value at the bound.
  for (double v : {38.0, 40.0, 1e5, 1e61, 1e62, 1e300, DBL_MAX}) {
    SCOPED_TRACE(v);
    EXPECT_EQ(normal_score_direct(v), std::max(normal_score(v), normal_score_direct(kDirectScoreEnd)));
  }
}

TEST(NormalScoreDirect, SpecialValuesAsTheChainGivesThem) {
  // z = 0, and scores whose Q is at most 2^-53, get the floor (the chain's value at 0);
  // infinities the chain's infinite score; NaN stays NaN with the chain's report.
  for (double z : {0.0, -0.0, 1e-300, 1e-17, 1e-16, -1e-16}) {
    SCOPED_TRACE(z);
    EXPECT_EQ(normal_score_direct(z), kNormalScoreFloor);
  }
  EXPECT_EQ(normal_score_direct(0.0), normal_score(0.0));
  EXPECT_GT(normal_score_direct(2e-16), kNormalScoreFloor);
  for (double z : {HUGE_VAL, -HUGE_VAL}) {
    SCOPED_TRACE(z);
    EXPECT_EQ(normal_score_direct(z), normal_score(z));
    EXPECT_TRUE(std::isinf(normal_score_direct(z)));
  }
  EXPECT_EQ(fake_host::take_output(), "");
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_TRUE(std::isnan(normal_score(nan)));
  const std::string report = fake_host::take_output();
  EXPECT_TRUE(std::isnan(normal_score_direct(nan)));
  EXPECT_EQ(fake_host::take_output(), report);
}

// Scores of every branch for the array paths: the dense grid with both signs, null and
// signal spreads, and the special values.
std::vector<double> mixed_scores() {
  std::vector<double> z;
  for (double v : dense_grid()) {
    z.push_back(v);
    z.push_back(-v);
  }
  std::mt19937_64 engine(20261221);
  std::normal_distribution<double> normal(0.0, 1.0);
  for (int k = 0; k < 20000; ++k) z.push_back(normal(engine) * (k % 10 == 0 ? 8.0 : 1.0));
  for (double v : {0.0, -0.0, 1e-300, 1e-17, 38.7, 1e61, 1e200, DBL_MAX, HUGE_VAL, -HUGE_VAL})
    z.push_back(v);
  z.push_back(1.0);  // a count that leaves the last group of lanes partly filled
  return z;
}

TEST(NormalScoreDirect, EveryLanePathGivesTheScalarBits) {
  const std::vector<double> z = mixed_scores();
  std::vector<double> want(z.size());
  for (std::size_t k = 0; k < z.size(); ++k) want[k] = normal_score_direct(z[k]);
  using tavik::corz::score_lanes;
  for (score_lanes path : {score_lanes::scalar, score_lanes::two, score_lanes::four}) {
    SCOPED_TRACE(static_cast<int>(path));
    if (!tavik::corz::score_lanes_available(path)) continue;
    std::vector<double> got(z.size(), -7.0), in_place = z;
    const auto n = static_cast<std::int64_t>(z.size());
    tavik::corz::normal_scores_direct_on(z.data(), got.data(), n, path);
    tavik::corz::normal_scores_direct_on(in_place.data(), in_place.data(), n, path);
    for (std::size_t k = 0; k < z.size(); ++k) {
      ASSERT_EQ(std::memcmp(&got[k], &want[k], sizeof(double)), 0) << "at " << z[k];
      ASSERT_EQ(std::memcmp(&in_place[k], &want[k], sizeof(double)), 0) << "in place at " << z[k];
    }
  }
  EXPECT_EQ(fake_host::take_output(), "");
}

TEST(NormalScoreDirect, ArrayConversionHasTheScalarBitsAndConsoleForAnyThreadCount) {
  // Four chunks of 32768; a NaN sends its chunk to the calling thread, as with the chain.
  const int n = 100000;
  std::vector<double> z(n + 1);
  for (int k = 1; k <= n; ++k) z[k] = std::sin(0.01 * k) * 12.0;
  z[40000] = std::numeric_limits<double>::quiet_NaN();
  z[99999] = -1e300;
  std::vector<double> want(n + 1);
  for (int k = 1; k <= n; ++k) want[k] = normal_score_direct(z[k]);
  const std::string console = fake_host::take_output();
  EXPECT_NE(console, "");
  for (int threads : {1, 2, 3, 8}) {
    SCOPED_TRACE(threads);
    tavik::parallel::set_thread_count(threads);
    std::vector<double> got(n + 1, -7.0), in_place = z;
    tavik::host::interrupt_poll poll;
    tavik::corz::normal_scores(n, z.data(), got.data(), poll, tavik::corz::normal_form::direct);
    EXPECT_EQ(fake_host::take_output(), console);
    tavik::corz::normal_scores(n, in_place.data(), poll, tavik::corz::normal_form::direct);
    EXPECT_EQ(fake_host::take_output(), console);
    for (int k = 1; k <= n; ++k) {
      ASSERT_EQ(std::memcmp(&got[k], &want[k], sizeof(double)), 0) << k;
      ASSERT_EQ(std::memcmp(&in_place[k], &want[k], sizeof(double)), 0) << k;
    }
  }
  tavik::parallel::set_thread_count(1);
}

}  // namespace
