// A tally that travelled as its nonzero counters (selection_tally::merge_counts, as the
// distributed driver's caller merges its workers' tallies) against the same tally merged
// from its flat form: the same plans pass after pass and the same values at the ranks.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <stdexcept>
#include <vector>

#include "corz/rank_selection.h"
#include "support/fake_host.h"

namespace {

using tavik::corz::rank_selection;
using tavik::corz::selection_tally;

// The flat form's parts (pass, counters C, C counts, NaN keys, keys added, K, K keys).
struct flat_parts {
  std::vector<std::int64_t> cell;
  std::vector<std::uint64_t> count;
  std::int64_t nan, added;
  std::vector<double> keys;
};

flat_parts parts_of(const std::vector<double>& v) {
  flat_parts out;
  const std::int64_t counters = static_cast<std::int64_t>(v[2]);
  for (std::int64_t c = 0; c < counters; ++c)
    if (v[3 + c] != 0) {
      out.cell.push_back(c);
      out.count.push_back(static_cast<std::uint64_t>(v[3 + c]));
    }
  out.nan = static_cast<std::int64_t>(v[3 + counters]);
  out.added = static_cast<std::int64_t>(v[4 + counters]);
  out.keys.assign(v.begin() + 6 + counters, v.end());
  return out;
}

TEST(TallyCounts, NonzeroCountersInPartsGiveTheFlatFormsPlansAndValues) {
  // Keys with heavy ties and a few NaNs, shared by two sources, and a budget small enough
  // that the selection counts finer cells before it collects.
  std::mt19937_64 random(29);
  std::vector<double> keys(300000);
  // Two thirds of them in one cell of the top-bits histogram ([1, 1 + 1/16)), more than
  // the budget collects at once.
  std::uniform_real_distribution<double> narrow(1.0, 1.06);
  for (std::size_t t = 0; t < keys.size(); ++t)
    keys[t] = t % 3 == 0 ? static_cast<double>(random() % 5000) / 7.0 - 300.0 : narrow(random);
  keys[17] = keys[90000] = std::numeric_limits<double>::quiet_NaN();
  const std::int64_t n = static_cast<std::int64_t>(keys.size());
  const std::int64_t ranks[] = {1, 2, 777, 150000, 299990, 299998};
  const std::int64_t budget = std::int64_t{1} << 20;
  rank_selection flat_way(n, ranks, 6, budget), count_way(n, ranks, 6, budget);
  int passes = 0;
  while (!flat_way.done()) {
    ASSERT_FALSE(count_way.done());
    ASSERT_EQ(flat_way.plan().to_vector(), count_way.plan().to_vector());
    selection_tally by_flat(flat_way.plan()), by_counts(count_way.plan());
    for (int source = 0; source < 2; ++source) {
      selection_tally t(flat_way.plan());
      const std::int64_t from = source * (n / 2), to = source == 0 ? n / 2 : n;
      t.add(keys.data() + from, to - from);
      const std::vector<double> v = t.to_vector();
      by_flat.merge_vector(v.data(), static_cast<std::int64_t>(v.size()));
      // The counters in two parts, the totals and keys with the second.
      const flat_parts p = parts_of(v);
      const std::int64_t half = static_cast<std::int64_t>(p.cell.size()) / 2;
      by_counts.merge_counts(p.cell.data(), p.count.data(), half, 0, 0, nullptr, 0);
      by_counts.merge_counts(p.cell.data() + half, p.count.data() + half,
                             static_cast<std::int64_t>(p.cell.size()) - half, p.nan, p.added,
                             p.keys.data(), static_cast<std::int64_t>(p.keys.size()));
    }
    EXPECT_EQ(by_counts.to_vector(), by_flat.to_vector());
    flat_way.absorb(by_flat);
    count_way.absorb(by_counts);
    ++passes;
  }
  EXPECT_TRUE(count_way.done());
  EXPECT_GE(passes, 3);
  for (int t = 0; t < 6; ++t) {
    SCOPED_TRACE(ranks[t]);
    const double a = flat_way.value(t), b = count_way.value(t);
    EXPECT_TRUE(a == b || (a != a && b != b));
  }
}

TEST(TallyCounts, RefusesACounterOutsideThePlanAddingNothing) {
  const std::int64_t ranks[] = {5};
  rank_selection selection(100, ranks, 1, std::int64_t{1} << 20);
  // A first pass of 100 keys collects them: the plan has no counters.
  selection_tally t(selection.plan());
  const std::int64_t cell[] = {0};
  const std::uint64_t count[] = {1};
  const double key[] = {1.0};
  EXPECT_THROW(t.merge_counts(cell, count, 1, 0, 1, key, 1), std::invalid_argument);
  EXPECT_THROW(t.merge_counts(nullptr, nullptr, 0, -1, 1, key, 1), std::invalid_argument);
  EXPECT_EQ(t.keys(), 0);
}

}  // namespace
