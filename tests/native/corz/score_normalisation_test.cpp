// Normal scores against R's qnorm, the zero-score floor, the stratum width, and the
// stratified subsample's positions, brackets and redraws under scripted uniforms.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <limits>
#include <vector>

#include "arrays/arrays.h"
#include "corz/pair_scores.h"
#include "corz/score_normalisation.h"
#include "host/host.h"
#include "parallel/parallel.h"
#include "support/fake_host.h"
#include "tavik.h"

namespace {

using tavik::offset_vector;
using tavik::corz::normal_score;

TEST(NormalScore, AgreesWithTheQuantileOfTheTwoSidedPValue) {
  // gauss_cdf_ln carries a series tolerance of 1e-9 on ln Phi and the refined quantile
  // adds little; below ln 0.02425 the quantile is Acklam's unrefined approximation
  // (relative error about 1.15e-9 where p is a double), and at z = 40 it extrapolates
  // past the smallest double, so that row gets a relative 1e-8.
  struct Case { double z, want, tolerance; const char* source; };
  const Case cases[] = {
      {1.959963984540054, 1.6448536269514715, 1e-8, "p = 0.05: qnorm(0.975) -> qnorm(0.95)"},
      {0.6744897501960817, 0.0, 1e-8, "p = 0.5: qnorm(0.75) -> 0"},
      {0.5, -0.29780782083129809, 1e-8, "qnorm(2*pnorm(-0.5), lower.tail=FALSE)"},
      {3.0, 2.7821749668871978, 1e-8, "qnorm(2*pnorm(-3), lower.tail=FALSE)"},
      {10.0, 9.9311259580572155, 2e-8,
       "qnorm(pnorm(-10,log.p=TRUE)+log(2), log.p=TRUE, lower.tail=FALSE)"},
      {40.0, 39.982678384861565, 4e-7,
       "qnorm(pnorm(-40,log.p=TRUE)+log(2), log.p=TRUE, lower.tail=FALSE)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    EXPECT_NEAR(normal_score(c.z), c.want, c.tolerance);
    EXPECT_EQ(normal_score(-c.z), normal_score(c.z));
  }
}

TEST(NormalScore, ScoresAtZeroGetTheFiniteFloorBelowAllOthers) {
  for (double z : {0.0, -0.0, 1e-300, 1e-17, -1e-17}) {
    SCOPED_TRACE(z);
    EXPECT_EQ(normal_score(z), tavik::corz::kNormalScoreFloor);
  }
  // The smallest scores that still have a quantile lie above the floor.
  for (double z : {1e-15, 1e-12, 1e-8, 1e-4}) {
    SCOPED_TRACE(z);
    const double s = normal_score(z);
    EXPECT_TRUE(std::isfinite(s));
    EXPECT_GT(s, tavik::corz::kNormalScoreFloor);
  }
  EXPECT_TRUE(std::isnan(normal_score(std::numeric_limits<double>::quiet_NaN())));
}

TEST(StratumWidth, CeilingOfPairsOverTheLimit) {
  struct Case { long long pairs; int want; };
  const Case cases[] = {{0, 0}, {1, 1}, {3, 1}, {100000, 1}, {100001, 2},
                        {200000, 2}, {250000, 3}, {4498500, 45}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pairs);
    EXPECT_EQ(tavik::corz::stratum_width(c.pairs), c.want);
    EXPECT_EQ(tavik::corz::subsample_width(c.pairs, tavik::corz::kSubsampleLimit), c.want);
  }
}

TEST(StratumWidth, ALargerSubsampleNarrowsTheStrata) {
  // ceil(N / rows); every pair screened when they are at most `rows`. The last row:
  // p = 100,000 with the R functions' 5 p rows.
  struct Case { long long pairs; int rows, want; };
  const Case cases[] = {{204480, 150000, 2}, {204480, 204480, 1}, {204481, 204480, 2},
                        {3, 200000, 1}, {0, 200000, 0}, {4999950000LL, 500000, 10000},
                        {5000000001LL, 500000, 10001}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pairs);
    EXPECT_EQ(tavik::corz::subsample_width(c.pairs, c.rows), c.want);
  }
}

// Distinct keys and NaN keys: indexx's permutation. Ties: equal keys in ascending
// position, so the sorted keys are indexx's, value for value.
TEST(AscendingOrder, IndexxOrderForDistinctKeysAndNaNTiesByPosition) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<double> distinct(2000), ties(2000), with_nan(2000);
  for (int k = 0; k < 2000; ++k) {
    distinct[k] = std::sin(k * 1.7 + 0.3) * 1e3 + k * 1e-9;
    ties[k] = std::floor(distinct[k] / 100.0);  // twenty values, each many times
    with_nan[k] = k % 97 == 5 ? nan : distinct[k];
  }
  std::vector<double> long_ties(300000);  // past the sample sort's threshold
  for (std::size_t k = 0; k < long_ties.size(); ++k)
    long_ties[k] = static_cast<double>((k * 7919) % 13);
  struct Case { const char* name; std::vector<double> keys; bool same_as_indexx; };
  const Case cases[] = {{"distinct", distinct, true},
                        {"NaN", with_nan, true},
                        {"two keys", {2.0, 1.0}, true},
                        {"ties", ties, false},
                        {"signed zeros tie", {0.0, 1.0, -0.0, -1.0}, false},
                        {"(0.5, 0.5, 0.1, 0.5, 0.5)", {0.5, 0.5, 0.1, 0.5, 0.5}, false},
                        {"thirteen values 300000 times", long_ties, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int n = static_cast<int>(c.keys.size());
    offset_vector<double> key(1, n);
    offset_vector<int> heap(1, n), got(1, n);
    for (int k = 1; k <= n; ++k) key[k] = c.keys[k - 1];
    indexx(n, key.get(), heap.get());
    tavik::corz::ascending_order(n, key.get(), got.get());
    std::vector<int> stable(n);
    for (int k = 0; k < n; ++k) stable[k] = k + 1;
    std::stable_sort(stable.begin(), stable.end(), [&](int a, int b) { return key[a] < key[b]; });
    for (int k = 1; k <= n; ++k) {
      if (c.same_as_indexx) {
        ASSERT_EQ(got[k], heap[k]) << "rank " << k;
      } else {
        ASSERT_EQ(got[k], stable[k - 1]) << "rank " << k;
        ASSERT_EQ(key[got[k]], key[heap[k]]) << "rank " << k;
      }
    }
  }
}

TEST(NormalScore, FiniteHalfSquaresPrintNothing) {
  // What lets workers convert scores: below |z| = 1e70 no report is printed (the
  // continued fraction's first report comes near 1.6e77), infinities included.
  for (double z = 1e-300; z < 1e70; z *= 1.01) normal_score(z);
  for (double z : {0.0, 1.5, 2.0, 37.5, 38.7, 9.99e69, HUGE_VAL, -HUGE_VAL}) normal_score(z);
  EXPECT_EQ(fake_host::output(), "");
  // Beyond 1e61 the score no longer goes through the continued fraction, whose report
  // starts near 1.6e77: no finite score prints.
  for (double z : {1e78, 1e200, DBL_MAX}) normal_score(z);
  EXPECT_EQ(fake_host::output(), "");
}

TEST(NormalScore, FiniteAndMonotoneForEveryFiniteScore) {
  // Up to 1e61 the score is the formula's, bit for bit (at 1e5 Acklam's unrefined tail
  // gives 100002.54, 2.5e-5 above the true quantile, as specified); beyond, where the
  // formula overflows (NaN or infinity from about 1.2e62), it stays finite and goes on
  // rising. Rows: where the formula holds, at its overflow, far beyond, and at the top.
  auto formula = [](double z) {
    return -inverse_normal_cdf_log(gauss_cdf_ln(-std::fabs(z)) + 0.6931471805599453);
  };
  for (double z : {1e5, 1e30, 1e61}) {
    SCOPED_TRACE(z);
    EXPECT_EQ(normal_score(z), formula(z));
  }
  EXPECT_NEAR(normal_score(1e5), 100002.537, 1e-3);
  EXPECT_FALSE(std::isfinite(formula(1e62) * formula(1e300))) << "the formula's overflow";
  for (double z : {1e5, 1e62, 1.5e62, 1e154, 1e300, DBL_MAX, -DBL_MAX}) {
    SCOPED_TRACE(z);
    EXPECT_TRUE(std::isfinite(normal_score(z)));
    EXPECT_GT(normal_score(z), 0.99 * std::fabs(z));
  }
  EXPECT_EQ(normal_score(DBL_MAX), DBL_MAX);
  // Non-decreasing along a grid of ratio 1.01 from 1 to the largest double, and at the
  // doubles beside the bound.
  double previous = normal_score(1.0);
  for (double z = 1.0; z < DBL_MAX / 1.01; z *= 1.01) {
    const double s = normal_score(z);
    ASSERT_GE(s, previous) << z;
    previous = s;
  }
  const double bound = 1e61;
  EXPECT_LE(normal_score(std::nextafter(bound, 0.0)), normal_score(bound));
  EXPECT_LE(normal_score(bound), normal_score(std::nextafter(bound, DBL_MAX)));
  EXPECT_TRUE(std::isinf(normal_score(HUGE_VAL)));
}

TEST(NormalScores, SerialValuesAndConsoleForAnyThreadCount) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const int n = 100000;  // four chunks of 32768
  std::vector<double> z(n + 1);
  for (int k = 1; k <= n; ++k) z[k] = std::sin(0.01 * k) * 12.0;
  z[40000] = nan;  // the second chunk goes to the calling thread
  z[40001] = std::numeric_limits<double>::infinity();
  z[99999] = -1e300;  // the last chunk too
  std::vector<double> want(n + 1);
  for (int k = 1; k <= n; ++k) want[k] = normal_score(z[k]);
  const std::string console = fake_host::take_output();
  for (int threads : {1, 2, 3, 8})
    for (bool in_place : {true, false}) {
      SCOPED_TRACE(threads);
      SCOPED_TRACE(in_place ? "in place" : "from one array into another");
      tavik::parallel::set_thread_count(threads);
      std::vector<double> got = z, source = z;
      if (!in_place) std::fill(got.begin(), got.end(), -7.0);
      tavik::host::interrupt_poll poll;
      if (in_place)
        tavik::corz::normal_scores(n, got.data(), poll);
      else
        tavik::corz::normal_scores(n, source.data(), got.data(), poll);
      EXPECT_EQ(fake_host::take_output(), console);
      long wrong = 0, moved = 0;
      for (int k = 1; k <= n; ++k) {
        wrong += std::memcmp(&got[k], &want[k], sizeof(double)) != 0;
        moved += std::memcmp(&source[k], &z[k], sizeof(double)) != 0;
      }
      EXPECT_EQ(wrong, 0);
      EXPECT_EQ(moved, 0);  // the source is read only
    }
  tavik::parallel::set_thread_count(1);
}

// The chain of the exported functions, step by step: the twin every fast conversion is
// held to, bit for bit (the far rule beyond 1e61 as normal_score documents it).
double chain_normal_score(double z) {
  const double a = std::fabs(z);
  auto chain = [](double v) {
    const double log_p = gauss_cdf_ln(-std::fabs(v)) + 0.6931471805599453;
    if (log_p >= 0.0) return tavik::corz::kNormalScoreFloor;
    const double s = -inverse_normal_cdf_log(log_p);
    if (log_p > -0.02454887 && !std::isfinite(s)) return tavik::corz::kNormalScoreFloor;
    return s;
  };
  if (a > 1e61 && a <= DBL_MAX)
    return std::max(chain(1e61),
                    std::min(0.007784894002430293 / 0.007784695709041462 * a, DBL_MAX));
  return chain(z);
}

TEST(NormalScores, EveryLanePathGivesTheChainsBits) {
  // Scores around every switch of the conversion (t = z^2/2 at 0.1, 0.5, 3/2 between the
  // series' bands and the fraction, 3, 8 and 32 between the fraction's; the quantile's
  // central breaks near |z| = 0.0304 and 2.2537, between its lanes and the scalar tails;
  // t underflowing to 0; the far bound 1e61), the
  // doubles beside each, spreads of null and signal scores, and the values the chain
  // treats apart (0, infinities, huge scores; NaN prints, as the chain does).
  std::vector<double> z;
  for (double t : {0.1, 0.5, 1.5, 3.0, 8.0, 32.0}) {
    const double at = std::sqrt(2.0 * t);
    double v = at;
    for (int k = 0; k < 8; ++k) v = std::nextafter(v, 0.0);
    for (int k = 0; k < 17; ++k, v = std::nextafter(v, DBL_MAX)) z.push_back(v);
  }
  for (double v : {0.0, -0.0, 1e-300, 1e-170, 1e-160, 1e-17, 1e-15, 0.03, 0.0313, 2.2414,
                   2.25, 37.5, 38.7, 1e5, 1e30, 1e61, std::nextafter(1e61, 0.0),
                   std::nextafter(1e61, DBL_MAX), 1e62, 9.99e69, 1e200, DBL_MAX, HUGE_VAL,
                   -HUGE_VAL, -3.0, -1e-3})
    z.push_back(v);
  std::mt19937_64 engine(20261221);
  std::normal_distribution<double> normal(0.0, 1.0);
  for (int k = 0; k < 20000; ++k) z.push_back(normal(engine) * (k % 10 == 0 ? 8.0 : 1.0));
  for (double v = 1e-8; v < 1e69; v *= 1.37) z.push_back(v);
  // Fine grids across the quantile's central breaks, log_p = ln 0.02425 and ln 0.97575.
  for (int k = 0; k <= 4000; ++k) z.push_back(2.252 + 1e-6 * k);
  for (int k = 0; k <= 4000; ++k) z.push_back(0.0302 + 1e-7 * k);
  z.push_back(1.0);  // a count that leaves the last group of lanes partly filled
  std::vector<double> want(z.size());
  for (std::size_t k = 0; k < z.size(); ++k) want[k] = chain_normal_score(z[k]);
  const std::string printless = fake_host::take_output();
  EXPECT_EQ(printless, "");
  for (std::size_t k = 0; k < z.size(); ++k) {
    const double s = normal_score(z[k]);
    ASSERT_EQ(std::memcmp(&s, &want[k], sizeof s), 0) << "normal_score at " << z[k];
  }
  using tavik::corz::score_lanes;
  for (score_lanes path : {score_lanes::scalar, score_lanes::two, score_lanes::four}) {
    SCOPED_TRACE(static_cast<int>(path));
    if (!tavik::corz::score_lanes_available(path)) continue;
    std::vector<double> got(z.size(), -7.0), in_place = z;
    tavik::corz::normal_scores_on(z.data(), got.data(), static_cast<std::int64_t>(z.size()), path);
    tavik::corz::normal_scores_on(in_place.data(), in_place.data(),
                                  static_cast<std::int64_t>(z.size()), path);
    for (std::size_t k = 0; k < z.size(); ++k) {
      ASSERT_EQ(std::memcmp(&got[k], &want[k], sizeof(double)), 0) << "at " << z[k];
      ASSERT_EQ(std::memcmp(&in_place[k], &want[k], sizeof(double)), 0) << "in place at " << z[k];
    }
  }
  // NaN: the chain's value and its report, once per score, on every path.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double nan_want = chain_normal_score(nan);
  const std::string report = fake_host::take_output();
  EXPECT_NE(report, "");
  for (score_lanes path : {score_lanes::scalar, score_lanes::two, score_lanes::four}) {
    if (!tavik::corz::score_lanes_available(path)) continue;
    double in[3] = {1.0, nan, 2.0}, out[3];
    tavik::corz::normal_scores_on(in, out, 3, path);
    EXPECT_EQ(std::memcmp(&out[1], &nan_want, sizeof(double)), 0);
    EXPECT_EQ(out[0], want.back());
    EXPECT_EQ(fake_host::take_output(), report);
  }
}

// The sample sort, on arrays long enough to use it, for every thread count: ascending,
// equal keys in ascending position, the same permutation as a stable sort.
TEST(AscendingOrder, SampleSortIsTheStableOrderForAnyThreadCount) {
  const int n = 400000;
  std::mt19937_64 gen(11);
  std::normal_distribution<double> normal;
  std::vector<double> distinct(n), tied(n), equal(n, 2.5), floor_heavy(n), extremes(n);
  for (int k = 0; k < n; ++k) {
    distinct[k] = normal(gen);
    tied[k] = std::round(distinct[k] * 3.0);  // a few dozen values
    floor_heavy[k] = k % 3 ? tavik::corz::kNormalScoreFloor : distinct[k];
    extremes[k] = k % 5 == 0 ? (k % 2 ? -0.0 : 0.0)
                 : k % 5 == 1 ? std::numeric_limits<double>::infinity()
                              : distinct[k];
  }
  struct Case { const char* name; const std::vector<double>* keys; };
  const Case cases[] = {{"distinct", &distinct}, {"tied", &tied}, {"all equal", &equal},
                        {"two thirds at the floor", &floor_heavy},
                        {"signed zeros and infinities", &extremes}};
  for (const Case& c : cases) {
    offset_vector<double> key(1, n);
    for (int k = 1; k <= n; ++k) key[k] = (*c.keys)[k - 1];
    std::vector<int> stable(n);
    for (int k = 0; k < n; ++k) stable[k] = k + 1;
    std::stable_sort(stable.begin(), stable.end(), [&](int a, int b) { return key[a] < key[b]; });
    for (int threads : {1, 2, 3, 8}) {
      SCOPED_TRACE(std::string(c.name) + ", threads " + std::to_string(threads));
      tavik::parallel::set_thread_count(threads);
      offset_vector<int> got(1, n);
      tavik::corz::ascending_order(n, key.get(), got.get());
      int first_wrong = 0;
      for (int k = 1; k <= n && !first_wrong; ++k)
        if (got[k] != stable[k - 1]) first_wrong = k;
      EXPECT_EQ(first_wrong, 0);
    }
  }
  tavik::parallel::set_thread_count(1);
}

// The first n pairs of the smallest pair list that holds them.
struct working_set {
  explicit working_set(int n_)
      : n(n_), p(2), score(1, n), order(1, n), set_first(1, n), set_second(1, n),
        set_score(1, n) {
    while (tavik::corz::pair_count(p) < n) ++p;
  }
  int run(int width) {
    return tavik::corz::stratified_subsample(n, width, score.get(), p, order.get(),
                                             set_first.get(), set_second.get(), set_score.get());
  }
  // Whether row holds pair k.
  bool holds(int row, int k) const {
    int i = 0, j = 0;
    tavik::corz::pair_nodes(k, p, &i, &j);
    return set_first[row] == i && set_second[row] == j && set_score[row] == score[k];
  }
  int n, p;
  offset_vector<double> score;
  offset_vector<int> order, set_first, set_second;
  offset_vector<double> set_score;
};

TEST(StratifiedSubsample, WidthOneCopiesEveryPairWithoutDrawing) {
  working_set w(5);  // pairs (1,2), (1,3), (1,4), (2,3), (2,4) of p = 4
  ASSERT_EQ(w.p, 4);
  for (int k = 1; k <= 5; ++k) w.score[k] = 10.0 - k;
  EXPECT_EQ(w.run(1), 5);
  const int want[][2] = {{1, 2}, {1, 3}, {1, 4}, {2, 3}, {2, 4}};
  for (int k = 1; k <= 5; ++k) {
    EXPECT_EQ(w.set_score[k], 10.0 - k);
    EXPECT_EQ(w.set_first[k], want[k - 1][0]);
    EXPECT_EQ(w.set_second[k], want[k - 1][1]);
  }
  EXPECT_EQ(fake_host::draws(), 0);
  EXPECT_EQ(fake_host::brackets(), 0);
}

TEST(StratifiedSubsample, OnePositionPerStratumRedrawnInsideItsBracket) {
  // Seven pairs, width 3: strata of ranks 1-3 and 4-6, then the one rank 7. Scores are
  // descending in pair order, so rank r is pair 8 - r.
  working_set w(7);
  for (int k = 1; k <= 7; ++k) w.score[k] = 100.0 - k;
  // u = 1 gives t = 4 > 3 and is redrawn; 0.5 -> t = 2; 0 -> t = 1; 0.99 with width 1 -> 1.
  fake_host::script_uniforms({1.0, 0.5, 0.0, 0.99});
  ASSERT_EQ(w.run(3), 3);
  EXPECT_EQ(fake_host::draws(), 4);
  EXPECT_EQ(fake_host::brackets(), 1) << "the subsample's draws share one bracket";
  EXPECT_TRUE(w.holds(1, 8 - 2));
  EXPECT_TRUE(w.holds(2, 8 - 4));
  EXPECT_TRUE(w.holds(3, 8 - 7));
  EXPECT_EQ(w.set_first[1], 2);  // pair 6 of p = 5 is (2, 4)
  EXPECT_EQ(w.set_second[1], 4);

  // One bracket per stratum, the redraw inside its own: the same positions.
  fake_host::reset();
  fake_host::script_uniforms({1.0, 0.5, 0.0, 0.99});
  fake_host::one_bracket_per_draw per_draw;
  working_set again(7);
  for (int k = 1; k <= 7; ++k) again.score[k] = 100.0 - k;
  ASSERT_EQ(again.run(3), 3);
  EXPECT_EQ(fake_host::draws(), 4);
  EXPECT_EQ(fake_host::brackets(), 3);
  for (int row = 1; row <= 3; ++row) EXPECT_EQ(again.set_score[row], w.set_score[row]);
}

TEST(StratifiedSubsample, SizesAndPositionsAtTheLimit) {
  struct Case { int pairs, width, rows; };
  const Case cases[] = {{100001, 2, 50001}, {100128, 2, 50064} /* p = 448 */,
                        {200000, 2, 100000}, {250000, 3, 83334}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pairs);
    fake_host::reset(7);
    ASSERT_EQ(tavik::corz::stratum_width(c.pairs), c.width);
    working_set w(c.pairs);
    // Scores a scrambled permutation, so rank r has score r.
    std::vector<int> pair_of_rank(c.pairs + 1);
    for (int k = 1; k <= c.pairs; ++k) {
      const int r = static_cast<int>((static_cast<long long>(k) * 7919) % c.pairs) + 1;
      w.score[k] = r;
      pair_of_rank[r] = k;
    }
    ASSERT_EQ(w.run(c.width), c.rows);
    EXPECT_EQ(fake_host::brackets(), 1);
    ASSERT_EQ(fake_host::draws(), c.rows);
    const std::vector<double>& u = fake_host::drawn();
    const int full = c.pairs / c.width;
    for (int row = 1; row <= c.rows; ++row) {
      const int span = row <= full ? c.width : c.pairs - full * c.width;
      const int rank = (row - 1) * c.width + static_cast<int>(std::floor(u[row - 1] * span)) + 1;
      if (!w.holds(row, pair_of_rank[rank])) {
        ADD_FAILURE() << "row " << row << " holds rank " << w.set_score[row] << ", not " << rank;
        break;
      }
    }
    if (c.rows > full) {
      EXPECT_EQ(w.set_score[c.rows], c.pairs);  // the highest rank, alone in its stratum
    }
  }
}

// Equal keys hold equal values: the subsample drawn through the fast order has, row by
// row, the scores of the one drawn through indexx's heap order, from the same uniforms.
TEST(StratifiedSubsample, ManyTiesGiveTheHeapOrdersScores) {
  const int pairs = 300000, width = 3;
  working_set fast(pairs), heap(pairs);
  for (int k = 1; k <= pairs; ++k)
    fast.score[k] = heap.score[k] = static_cast<double>((k * 7919L) % 41) * 0.25 - 3.0;
  fake_host::reset(5);
  const int rows = fast.run(width);
  const std::vector<double> uniforms = fake_host::drawn();
  ASSERT_EQ(rows, 100000);
  indexx(pairs, heap.score.get(), heap.order.get());
  long wrong = 0;
  for (int row = 1; row <= rows; ++row) {
    const int t = static_cast<int>(std::floor(uniforms[row - 1] * width)) + 1;
    wrong += heap.score[heap.order[(row - 1) * width + t]] != fast.set_score[row];
  }
  EXPECT_EQ(wrong, 0);
}

}  // namespace
