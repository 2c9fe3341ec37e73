// Exact order statistics by counting passes: the image order, values at ranks against a
// sorted copy for awkward key sets, any block split and thread count, tallies split across
// sources, ranks beyond 2^31, and the capped minimum over ranks against a brute force.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <thread>
#include <vector>

#include "corsel/corsel.h"
#include "corz/pipeline.h"
#include "corz/rank_selection.h"
#include "support/fake_host.h"
#include "toolkit/sorting.h"

namespace {

using tavik::corz::key_image;
using tavik::corz::rank_minimum;
using tavik::corz::rank_selection;
using tavik::corz::selection_plan;
using tavik::corz::selection_tally;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
// The least budget: 65536 counters and room for 32768 collected keys, so that a few
// hundred thousand keys take every kind of pass.
constexpr std::int64_t kSmallBudget = std::int64_t{1} << 20;

std::uint64_t bits_of(double v) {
  std::uint64_t b;
  std::memcpy(&b, &v, sizeof b);
  return b;
}

// Same value: bit for bit, any NaN for NaN, either zero for a zero (a tie of -0 and +0 may
// give either).
bool same_value(double got, double want) {
  if (want != want) return got != got;
  if (want == 0) return got == 0;
  return bits_of(got) == bits_of(want);
}

// Ascending, NaN last: the order a selection's ranks refer to.
std::vector<double> sorted_copy(std::vector<double> v) {
  std::stable_partition(v.begin(), v.end(), [](double x) { return x == x; });
  const auto numbers = std::find_if(v.begin(), v.end(), [](double x) { return x != x; });
  std::sort(v.begin(), numbers);
  return v;
}

// Feeds every key once, from `threads` threads taking blocks of random lengths (1 to
// `longest`) in turn.
void feed_blocks(selection_tally& tally, const std::vector<double>& keys, int threads,
                 unsigned seed, std::int64_t longest = 5000) {
  std::mt19937_64 gen(seed);
  std::vector<std::pair<std::int64_t, std::int64_t>> blocks;
  for (std::int64_t at = 0; at < static_cast<std::int64_t>(keys.size());) {
    const std::int64_t m = std::min<std::int64_t>(
        1 + static_cast<std::int64_t>(gen() % longest), static_cast<std::int64_t>(keys.size()) - at);
    blocks.push_back({at, m});
    at += m;
  }
  std::shuffle(blocks.begin(), blocks.end(), gen);
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t b; (b = next.fetch_add(1)) < blocks.size();)
      tally.add(keys.data() + blocks[b].first, blocks[b].second);
  };
  std::vector<std::thread> pool;
  for (int t = 1; t < threads; ++t) pool.emplace_back(work);
  work();
  for (auto& t : pool) t.join();
}

struct KeySet {
  const char* name;
  std::function<double(std::mt19937_64&)> draw;
};

const KeySet kKeySets[] = {
    {"heavy ties: ten integers", [](std::mt19937_64& g) { return static_cast<double>(g() % 10); }},
    {"signed zeros among few values",
     [](std::mt19937_64& g) {
       const double v[] = {-0.0, 0.0, -0.0, 1e-300, -1e-300, 2.0};
       return v[g() % 6];
     }},
    {"one binade: [1, 2) from 20 random bits",
     [](std::mt19937_64& g) { return 1.0 + static_cast<double>(g() >> 44) / 1048576.0; }},
    {"extremes: infinities, largest, subnormals, normal noise",
     [](std::mt19937_64& g) {
       const double v[] = {-kInf, kInf, -std::numeric_limits<double>::max(),
                           std::numeric_limits<double>::max(), std::numeric_limits<double>::denorm_min(),
                           -std::numeric_limits<double>::denorm_min(), 0.0};
       const std::uint64_t k = g() % 10;
       if (k < 7) return v[k];
       return std::ldexp(static_cast<double>(g() >> 11), -53) * 8.0 - 4.0;
     }},
    {"NaN of both signs among normal scores",
     [](std::mt19937_64& g) {
       const std::uint64_t k = g() % 8;
       if (k == 0) return kNan;
       if (k == 1) return -kNan;
       std::normal_distribution<double> normal;
       return normal(g);
     }},
    {"continuous: normal scores", [](std::mt19937_64& g) {
       std::normal_distribution<double> normal;
       return normal(g);
     }}};

TEST(KeyImage, OrdersNumbersAndPutsNanAbove) {
  const double ascending[] = {-kInf, -std::numeric_limits<double>::max(), -1.0,
                              -std::numeric_limits<double>::denorm_min(), 0.0,
                              std::numeric_limits<double>::denorm_min(), 1.0,
                              std::numeric_limits<double>::max(), kInf};
  for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
    SCOPED_TRACE(ascending[i]);
    EXPECT_LT(key_image(ascending[i]), key_image(ascending[i + 1]));
  }
  for (double v : ascending) EXPECT_EQ(bits_of(tavik::corz::image_value(key_image(v))), bits_of(v));
  EXPECT_EQ(key_image(-0.0), key_image(0.0));
  EXPECT_EQ(bits_of(tavik::corz::image_value(key_image(-0.0))), bits_of(0.0));
  EXPECT_EQ(key_image(kNan), ~std::uint64_t{0});
  EXPECT_EQ(key_image(-kNan), ~std::uint64_t{0});
  EXPECT_TRUE(std::isnan(tavik::corz::image_value(key_image(kInf) + 1)));
}

// Every rank (or a spread of them) of each key set, at sizes that collect at once and that
// take counting passes, against a sorted copy.
TEST(RankSelection, ValuesMatchASortedCopy) {
  const std::int64_t sizes[] = {1, 7, 1000, 150000};
  for (const KeySet& set : kKeySets) {
    for (std::int64_t n : sizes) {
      SCOPED_TRACE(std::string(set.name) + ", N = " + std::to_string(n));
      std::mt19937_64 gen(static_cast<unsigned>(n) * 7919u + 17u);
      std::vector<double> keys(static_cast<std::size_t>(n));
      for (double& v : keys) v = set.draw(gen);
      const std::vector<double> sorted = sorted_copy(keys);
      std::vector<std::int64_t> ranks;
      for (std::int64_t r = 1; r <= n; r += std::max<std::int64_t>(1, n / 3000)) ranks.push_back(r);
      ranks.push_back(n);
      ranks.push_back(1);  // repeats and any order
      const std::vector<double> got = tavik::corz::values_at_ranks(
          n, ranks.data(), static_cast<int>(ranks.size()),
          [&](selection_tally& t) { feed_blocks(t, keys, 1, 3); }, kSmallBudget);
      int wrong = 0;
      for (std::size_t t = 0; t < ranks.size(); ++t)
        if (!same_value(got[t], sorted[ranks[t] - 1]) && ++wrong <= 3)
          ADD_FAILURE() << "rank " << ranks[t] << ": " << got[t] << " against " << sorted[ranks[t] - 1];
      // Fed from three threads (a tally slot each) and absorbed from an rvalue, which frees
      // each slot's collected keys once they are filed: the same values.
      rank_selection moved(n, ranks.data(), static_cast<int>(ranks.size()), kSmallBudget);
      while (!moved.done()) {
        selection_tally tally(moved.plan());
        feed_blocks(tally, keys, 3, 5);
        moved.absorb(std::move(tally));
      }
      for (std::size_t t = 0; t < ranks.size(); ++t)
        if (!same_value(moved.value(static_cast<int>(t)), got[t]) && ++wrong <= 3)
          ADD_FAILURE() << "rank " << ranks[t] << " from an rvalue tally: " << moved.value(static_cast<int>(t));
    }
  }
}

// The library's own order gives the same values; the passes are 1 when the keys fit the
// budget, 3 for a continuous key set 40 times the budget's keys.
TEST(RankSelection, AgreesWithAscendingOrderInFewPasses) {
  fake_host::reset();
  const int n = 1200000;
  std::mt19937_64 gen(11);
  std::normal_distribution<double> normal;
  std::vector<double> key(n + 1);
  for (int i = 1; i <= n; ++i) key[i] = normal(gen);
  std::vector<int> order(n + 1);
  tavik::toolkit::ascending_order(n, key.data(), order.data());
  std::vector<std::int64_t> ranks;
  for (std::int64_t r = 1; r <= n; r += 997) ranks.push_back(r);
  const std::vector<double> keys(key.begin() + 1, key.end());
  for (std::int64_t budget : {kSmallBudget, std::int64_t{64} << 20}) {
    SCOPED_TRACE(budget);
    rank_selection selection(n, ranks.data(), static_cast<int>(ranks.size()), budget);
    const int passes = tavik::corz::run_passes(selection, [&](selection_tally& t) { feed_blocks(t, keys, 2, 5); });
    EXPECT_EQ(passes, budget == kSmallBudget ? 3 : 1);
    for (std::size_t t = 0; t < ranks.size(); ++t)
      ASSERT_EQ(bits_of(selection.value(static_cast<int>(t))), bits_of(key[order[ranks[t]]])) << ranks[t];
    EXPECT_EQ(selection.count_at_most(kInf), n);
    EXPECT_EQ(selection.count_at_most(-kInf), 0);
  }
}

// Plans, tallies and values do not depend on the thread count, the block split or how the
// keys are shared among tallies merged afterwards (one of them through its flat vectors, as
// from another process).
TEST(RankSelection, SameOutcomeForAnyThreadsBlocksAndSources) {
  std::mt19937_64 gen(23);
  std::vector<double> keys(400000);
  for (double& v : keys) v = kKeySets[gen() % std::size(kKeySets)].draw(gen);
  const std::int64_t n = static_cast<std::int64_t>(keys.size());
  // Few ranks under the least budget: private counters, several passes; many ranks under
  // 8 MB: shared counters, queued per part.
  const struct { std::int64_t budget; int ranks; double counters_above; } kConfigs[] = {
      {kSmallBudget, 500, 0}, {std::int64_t{8} << 20, 50000, 131072}};
  for (const auto& config : kConfigs) {
    SCOPED_TRACE(std::to_string(config.ranks) + " ranks");
    std::vector<std::int64_t> ranks;
    for (int t = 0; t < config.ranks; ++t) ranks.push_back(1 + static_cast<std::int64_t>(gen() % keys.size()));
    auto run = [&](int threads, int sources, unsigned seed, std::vector<std::vector<double>>* plans) {
      rank_selection selection(n, ranks.data(), static_cast<int>(ranks.size()), config.budget);
      while (!selection.done()) {
        plans->push_back(selection.plan().to_vector());
        const selection_plan plan = selection_plan::from_vector(plans->back().data(),
                                                                static_cast<std::int64_t>(plans->back().size()));
        EXPECT_EQ(plan.to_vector(), plans->back());
        selection_tally whole(selection.plan());
        const std::size_t share = keys.size() / sources;
        for (int s = 0; s < sources; ++s) {
          const std::size_t from = s * share, to = s + 1 == sources ? keys.size() : from + share;
          const std::vector<double> part(keys.begin() + from, keys.begin() + to);
          selection_tally tally(plan);
          feed_blocks(tally, part, threads, seed + s);
          if (s % 2 == 1) {
            const std::vector<double> flat = tally.to_vector();
            if (s == 1) whole.merge(selection_tally::from_vector(plan, flat.data(), static_cast<std::int64_t>(flat.size())));
            else whole.merge_vector(flat.data(), static_cast<std::int64_t>(flat.size()));
          } else {
            whole.merge(tally);
          }
        }
        selection.absorb(whole);
      }
      std::vector<double> values;
      for (std::size_t t = 0; t < ranks.size(); ++t) values.push_back(selection.value(static_cast<int>(t)));
      return values;
    };
    std::vector<std::vector<double>> plans_once;
    const std::vector<double> once = run(1, 1, 1, &plans_once);
    const std::vector<double> sorted = sorted_copy(keys);
    for (std::size_t t = 0; t < ranks.size(); ++t) ASSERT_TRUE(same_value(once[t], sorted[ranks[t] - 1])) << ranks[t];
    ASSERT_GE(plans_once.size(), 2u);
    double most = 0;
    for (const auto& plan : plans_once) most = std::max(most, plan[3]);
    EXPECT_GT(most, config.counters_above);
    const struct { int threads, sources; } kSplits[] = {{2, 1}, {3, 2}, {8, 3}, {1, 5}};
    for (const auto& split : kSplits) {
      SCOPED_TRACE(std::to_string(split.threads) + " threads, " + std::to_string(split.sources) + " sources");
      std::vector<std::vector<double>> plans;
      const std::vector<double> values = run(split.threads, split.sources, 40 + split.threads, &plans);
      EXPECT_EQ(plans, plans_once);
      for (std::size_t t = 0; t < ranks.size(); ++t) ASSERT_TRUE(same_value(values[t], once[t])) << ranks[t];
    }
  }
}

// Keys known by value and count: 5e9 keys, ranks beyond 2^31 and 2^32, settled by counts
// alone where a value's multiplicity fills its cell.
TEST(RankSelection, RanksBeyondTwoToThe31) {
  const std::int64_t two31 = std::int64_t{1} << 31;
  struct Run { double value; std::int64_t count; };
  std::vector<Run> runs = {{-3.5, two31 + 5}, {0.0, 3}, {0.25, 2000000000}, {7.0, 999999000}};
  std::mt19937_64 gen(31);
  std::vector<double> distinct;  // between 0.25 and 7, once each
  for (int i = 0; i < 1000; ++i) distinct.push_back(0.5 + static_cast<double>(i) / 256.0);
  std::shuffle(distinct.begin(), distinct.end(), gen);
  std::int64_t n = static_cast<std::int64_t>(distinct.size());
  for (const Run& r : runs) n += r.count;
  // Expected: the runs and the distinct keys in value order, by cumulative counts.
  const std::int64_t after_quarter = two31 + 5 + 3 + 2000000000;
  const struct { std::int64_t rank; double want; } kCases[] = {
      {1, -3.5}, {two31, -3.5}, {two31 + 5, -3.5}, {two31 + 6, 0.0}, {two31 + 8, 0.0},
      {two31 + 9, 0.25}, {after_quarter, 0.25}, {after_quarter + 1, 0.5},
      {after_quarter + 1000, 0.5 + 999.0 / 256.0}, {after_quarter + 1001, 7.0}, {n, 7.0}};
  std::vector<std::int64_t> ranks;
  for (const auto& c : kCases) ranks.push_back(c.rank);
  for (std::int64_t budget : {kSmallBudget, tavik::corz::kDefaultSelectionBudget}) {
    SCOPED_TRACE(budget);
    const std::vector<double> got = tavik::corz::values_at_ranks(
        n, ranks.data(), static_cast<int>(ranks.size()),
        [&](selection_tally& t) {
          for (const Run& r : runs) t.add_repeated(r.value, r.count);
          t.add(distinct.data(), static_cast<std::int64_t>(distinct.size()));
        },
        budget);
    for (std::size_t t = 0; t < ranks.size(); ++t) {
      SCOPED_TRACE(ranks[t]);
      EXPECT_TRUE(same_value(got[t], kCases[t].want)) << got[t];
    }
  }
}

// The capped fdr of the in-memory minimum, literally: the first rank's value, then the
// smallest over the ranks at most `upper`, NaN values passed over.
double brute_minimum(const std::vector<double>& sorted, double upper,
                     const std::function<double(std::int64_t, double)>& g) {
  std::int64_t r0 = 0;
  while (r0 < static_cast<std::int64_t>(sorted.size()) && sorted[r0] == sorted[r0] &&
         !(sorted[r0] > upper))
    ++r0;
  if (r0 == 0) return kInf;
  auto f = [&](std::int64_t r) {
    double v = g(r, sorted[r - 1]);
    if (v > 1.0) v = 1.0;
    return v;
  };
  double q = f(1);
  if (q != q) return q;
  for (std::int64_t r = 2; r <= r0; ++r) {
    const double v = f(r);
    if (v < q) q = v;
  }
  return q;
}

TEST(RankMinimum, MatchesTheMinimumOverASortedCopy) {
  struct Case { const char* name; double signal_share, shift; bool ties; };
  const Case kCases[] = {{"pure null: every rank at the cap", 0.0, 0.0, false},
                         {"2 % signal", 0.02, 4.0, false},
                         {"2 % signal, scores rounded to 1/64", 0.02, 4.0, true},
                         {"20 % strong signal", 0.2, 6.0, false}};
  for (const Case& c : kCases) {
    std::mt19937_64 gen(97);
    std::normal_distribution<double> normal;
    std::uniform_real_distribution<double> unit;
    const std::int64_t n = 300000;
    std::vector<double> keys(static_cast<std::size_t>(n));
    for (double& v : keys) {
      v = normal(gen) + (unit(gen) < c.signal_share ? c.shift : 0.0);
      if (c.ties) v = std::round(v * 64.0) / 64.0;
    }
    const std::vector<double> sorted = sorted_copy(keys);
    const double N = static_cast<double>(n);
    const rank_minimum::bound g = [N](std::int64_t r, double x) {
      return N * (0.5 * std::erfc(x / std::sqrt(2.0))) / static_cast<double>(static_cast<std::int64_t>(N) - r + 1);
    };
    const double uppers[] = {sorted.front() - 1.0, sorted.front(), 2.5, 3.5, kInf};
    for (double upper : uppers) {
      for (std::int64_t budget : {kSmallBudget, tavik::corz::kDefaultSelectionBudget}) {
        SCOPED_TRACE(std::string(c.name) + ", upper " + std::to_string(upper) + ", budget " + std::to_string(budget));
        const double want = brute_minimum(sorted, upper, g);
        const double alone = tavik::corz::minimum_over_ranks(
            n, g, 1.0, upper, [&](selection_tally& t) { feed_blocks(t, keys, 3, 9); }, budget);
        EXPECT_EQ(bits_of(alone), bits_of(want)) << alone << " against " << want;
        // After a selection of every 100th rank, from its histograms.
        std::vector<std::int64_t> ranks;
        for (std::int64_t r = 1; r <= n; r += 100) ranks.push_back(r);
        rank_selection selection(n, ranks.data(), static_cast<int>(ranks.size()), budget);
        auto feed = [&](selection_tally& t) { feed_blocks(t, keys, 2, 4); };
        tavik::corz::run_passes(selection, feed);
        rank_minimum after(std::move(selection), g, 1.0, upper, budget);
        tavik::corz::run_passes(after, feed);
        EXPECT_EQ(bits_of(after.value()), bits_of(want));
        EXPECT_LE(after.passes(), 1);
        EXPECT_EQ(bits_of(selection.value(0)), bits_of(sorted[0]));
        // From the histograms and the keys above a bound they give (a pass kept them):
        // at most `most` keys, and the same minimum whether the bound lies above, across
        // or below the cells that hold it.
        for (std::int64_t most : {std::int64_t{0}, std::int64_t{700}, std::int64_t{40000}, n}) {
          SCOPED_TRACE("keys kept at most " + std::to_string(most));
          rank_selection again(n, ranks.data(), static_cast<int>(ranks.size()), budget);
          tavik::corz::run_passes(again, feed);
          const double bound = again.tail_bound(most);
          std::vector<double> above;
          for (double v : keys)
            if (v > bound) above.push_back(v);
          EXPECT_LE(static_cast<std::int64_t>(above.size()), most);
          if (most == n) EXPECT_EQ(static_cast<std::int64_t>(above.size()), n);
          rank_minimum kept(std::move(again), bound, std::move(above), g, 1.0, upper, budget);
          tavik::corz::run_passes(kept, feed);
          EXPECT_EQ(bits_of(kept.value()), bits_of(want));
          if (most == n) EXPECT_EQ(kept.passes(), 0);
        }
      }
    }
  }
}

// The pipeline's own minimum over the non-edges of a held, sorted score array, with a fitted
// null's tail: the minimum over ranks gives its bits, computed from passes over the keys.
TEST(RankMinimum, GivesTheInMemoryNonEdgeMinimum) {
  fake_host::reset();
  const int p = 600;
  tavik::corz::graph_storage s(3, p, 2);
  const int n = s.pairs;
  std::mt19937_64 gen(41);
  std::normal_distribution<double> normal;
  std::uniform_real_distribution<double> unit;
  double* x = s.score.get();
  for (int k = 1; k <= n; ++k) {
    x[k] = normal(gen) + (unit(gen) < 0.03 ? 3.5 : 0.0);
    if (k % 3 == 0) x[k] = std::round(x[k] * 256.0) / 256.0;  // ties
  }
  tavik::toolkit::ascending_order(n, x, s.order.get());
  tavik::corz::stage_result stage;
  stage.fit.k = 2;
  stage.fit.signal = 2;
  stage.fit.weight[1] = 0.97;
  stage.fit.mean[1] = 0.05;
  stage.fit.scale[1] = 1.4;
  stage.fit.shape[1] = 2.1;
  stage.fit.weight[2] = 0.03;
  stage.fit.mean[2] = 3.5;
  stage.fit.scale[2] = 1.4;
  stage.fit.shape[2] = 2.0;
  const tavik::corsel::null_tail tail(stage.fit);
  const rank_minimum::bound g = [&](std::int64_t r, double v) {
    return n * tail(v) / static_cast<double>(n - r + 1);
  };
  const std::vector<double> keys(x + 1, x + n + 1);
  for (double cut : {-10.0, -1.0, 2.0, 3.0, 4.5, 10.0}) {
    SCOPED_TRACE(cut);
    stage.cut = cut;
    const double want = tavik::corz::non_edge_fdr_minimum(s, stage);
    for (std::int64_t budget : {kSmallBudget, tavik::corz::kDefaultSelectionBudget}) {
      const double got = tavik::corz::minimum_over_ranks(
          n, g, 1.0, cut, [&](selection_tally& t) { feed_blocks(t, keys, 3, 2); }, budget);
      EXPECT_EQ(bits_of(got), bits_of(want)) << got << " against " << want;
    }
  }
}

// The first rank's NaN decides, as in the in-memory minimum; NaN keys never qualify.
TEST(RankMinimum, RefusesKeysThatAreNotTheTailOfItsHistograms) {
  std::mt19937_64 gen(5);
  std::normal_distribution<double> normal;
  const std::int64_t n = 200000;
  std::vector<double> keys(static_cast<std::size_t>(n));
  for (double& v : keys) v = normal(gen);
  const std::int64_t rank = n - 3000;  // fine cells at the top
  const rank_minimum::bound g = [n](std::int64_t r, double x) {
    return static_cast<double>(n) * (0.5 * std::erfc(x / std::sqrt(2.0))) / static_cast<double>(n - r + 1);
  };
  auto feed = [&](selection_tally& t) { feed_blocks(t, keys, 2, 4); };
  // A key left out, a key at the bound, a key given twice.
  for (int fault = 0; fault < 3; ++fault) {
    rank_selection selection(n, &rank, 1, kSmallBudget);
    tavik::corz::run_passes(selection, feed);
    const double bound = selection.tail_bound(5000);
    std::vector<double> above;
    for (double v : keys)
      if (v > bound) above.push_back(v);
    ASSERT_GT(above.size(), 1u);
    if (fault == 0) above.pop_back();
    if (fault == 1) above.push_back(bound);
    if (fault == 2) above.push_back(above.front());
    EXPECT_THROW(rank_minimum(std::move(selection), bound, std::move(above), g, 1.0, 2.0, kSmallBudget),
                 std::invalid_argument);
  }
}

TEST(RankMinimum, NanRulesOfTheInMemoryMinimum) {
  std::vector<double> keys = {kNan, 1.0, 2.0, -kNan, 3.0, 0.5};
  const std::int64_t n = static_cast<std::int64_t>(keys.size());
  auto feed = [&](selection_tally& t) { t.add(keys.data(), n); };
  const rank_minimum::bound nan_below_one = [](std::int64_t r, double x) {
    return x < 1.0 ? kNan : 0.1 * static_cast<double>(r) / x;
  };
  EXPECT_TRUE(std::isnan(tavik::corz::minimum_over_ranks(n, nan_below_one, 1.0, 10.0, feed)));
  const rank_minimum::bound nan_above_one = [](std::int64_t r, double x) {
    return x > 1.0 ? kNan : 0.1 * static_cast<double>(r) / x;
  };
  // Ranks 1 (0.5) and 2 (1.0): 0.2 and 0.2; ranks 3 and 4 give NaN, passed over.
  EXPECT_EQ(tavik::corz::minimum_over_ranks(n, nan_above_one, 1.0, kNan, feed), 0.2);
  EXPECT_EQ(tavik::corz::minimum_over_ranks(n, nan_above_one, 1.0, 0.25, feed), kInf);
}

TEST(SelectionPlan, RejectsWhatIsNotAPlanOrATallyOfIt) {
  const std::int64_t ranks[] = {1};
  rank_selection selection(10, ranks, 1);
  std::vector<double> flat = selection.plan().to_vector();
  flat[2] += 1;  // a region more than it holds
  EXPECT_THROW(selection_plan::from_vector(flat.data(), static_cast<std::int64_t>(flat.size())),
               std::invalid_argument);
  const std::vector<double> nine(9, 1.0);
  selection_tally short_of_one(selection.plan());
  short_of_one.add(nine.data(), 9);
  EXPECT_THROW(selection.absorb(short_of_one), std::invalid_argument);
  std::vector<double> flat_tally = short_of_one.to_vector();
  flat_tally.back() = 0.5;  // the last collected key is a key: any double passes
  flat_tally[3] = 0.5;      // a count (here of NaN keys: the plan has no counters) is not
  selection_tally whole(selection.plan());
  EXPECT_THROW(whole.merge_vector(flat_tally.data(), static_cast<std::int64_t>(flat_tally.size())),
               std::invalid_argument);
  EXPECT_EQ(whole.keys(), 0);
  const std::int64_t outside[] = {11};
  EXPECT_THROW(rank_selection(10, outside, 1), std::invalid_argument);
}

}  // namespace
