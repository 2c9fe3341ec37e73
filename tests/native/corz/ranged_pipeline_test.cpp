// Pair indices beyond 2^31 without a graph of that size: the last rows of the pair list of
// p = 70,000 variables (2.45e9 pairs) through the range kernels, the pair walk, the scan
// above a cut and the subsample's draws, each against a direct computation; and the split
// of the pair list into ranges.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "arrays/arrays.h"
#include "corz/pair_ranges.h"
#include "corz/pair_scores.h"
#include "corz/pairs_above.h"
#include "corz/psi_scores.h"
#include "corz/ranged_pipeline.h"
#include "corz/score_normalisation.h"
#include "host/host.h"
#include "parallel/parallel.h"
#include "support/fake_host.h"

namespace {

namespace corz = tavik::corz;
using tavik::offset_vector;

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

constexpr int kWide = 70000;
constexpr std::int64_t k2To31 = std::int64_t{1} << 31;

// n observations of kWide variables, variable after variable: a few columns carry a
// common signal so that some correlations are far from zero.
std::vector<double> wide_data(int n) {
  std::vector<double> x(static_cast<std::size_t>(n) * kWide);
  std::uint64_t state = 88172645463325252ULL;
  auto next = [&] {
    state ^= state << 13, state ^= state >> 7, state ^= state << 17;
    return static_cast<double>(state >> 11) / 9007199254740992.0 - 0.5;
  };
  std::vector<double> common(static_cast<std::size_t>(n));
  for (double& c : common) c = next();
  for (int k = 0; k < kWide; ++k)
    for (int r = 0; r < n; ++r)
      x[static_cast<std::size_t>(k) * n + r] = next() + (k % 3 == 0 ? 2.0 * common[r] : 0.0);
  return x;
}

TEST(WidePairIndices, WalkAndIndexAgreeAcross2To31) {
  const int p = kWide;
  const std::int64_t N = corz::pair_count(p);
  ASSERT_GT(N, k2To31);
  // The row holding pair 2^31, walked across that pair and compared with the formula.
  int i = 0, j = 0;
  corz::pair_nodes(k2To31, p, &i, &j);
  ASSERT_EQ(corz::pair_index(i, j, p), k2To31);
  std::int64_t seen = 0;
  corz::for_pair_range(p, k2To31 - 3000, k2To31 + 3000, [&](std::int64_t k, int a, int b) {
    ASSERT_LT(a, b);
    ASSERT_EQ(corz::pair_index(a, b, p), k);
    ++seen;
  });
  EXPECT_EQ(seen, 6001);
  corz::pair_nodes(N, p, &i, &j);
  EXPECT_EQ(i, p - 1);
  EXPECT_EQ(j, p);
  corz::pair_rows last;
  ASSERT_TRUE(corz::rows_of(p, p - 4, p - 1, &last));
  EXPECT_EQ(last.first_pair, N - 9);
  EXPECT_EQ(last.last_pair, N);
  EXPECT_EQ(last.pairs(), 10);
}

TEST(WidePairIndices, RangeKernelsOnTheLastRowsMatchDirectSums) {
  fake_host::reset();
  const int n = 7, p = kWide;
  const std::vector<double> x = wide_data(n);
  const corz::centred_data data(x.data(), n, p);
  tavik::host::interrupt_poll interrupt;
  // The rows around pair 2^31 and the last rows of the list.
  int row = 0, j = 0;
  corz::pair_nodes(k2To31, p, &row, &j);
  const corz::pair_rows cases[] = {
      [&] { corz::pair_rows r; corz::rows_of(p, row, row + 1, &r); return r; }(),
      [&] { corz::pair_rows r; corz::rows_of(p, p - 40, p - 1, &r); return r; }()};
  for (const corz::pair_rows& rows : cases) {
    ASSERT_GT(rows.last_pair, k2To31);
    const int m = static_cast<int>(rows.pairs());
    offset_vector<double> score(1, m), psi(1, m);
    corz::range_correlation_scores(data, rows, score.get(), interrupt);
    const double root = std::sqrt(static_cast<double>(n - 3));
    std::vector<std::int64_t> index;
    corz::for_pair_range(p, rows.first_pair, rows.last_pair, [&](std::int64_t k, int a, int b) {
      const double want = corz::normal_score(
          corz::fisher_score(data.entry(a, b), data.entry(a, a), data.entry(b, b), root));
      ASSERT_TRUE(same_bits(score[static_cast<int>(k - rows.first_pair + 1)], want)) << k;
      index.push_back(k);
    });
    // Lists of two neighbours each (the next two variables, wrapping), so that every pair
    // conditions on a set of four: the ranged psi scores against one sum per entry.
    offset_vector<int> sizes(1, p);
    for (int v = 1; v <= p; ++v) sizes[v] = 2;
    corz::neighbour_lists lists(p, sizes.get());
    for (int v = 1; v <= p; v += 1) {
      const int w = v % p + 1;
      if (v < w) lists.add(v, w, 1.0 + v % 5);
      else lists.add(w, v, 1.0 + v % 5);
    }
    lists.finish(2);
    corz::list_view view;
    view.p = p;
    view.count = lists.count.get();
    view.node = lists.node.get();
    view.start = lists.start.get();
    corz::range_psi_scores(data, rows, view, psi.get(), interrupt);
    std::vector<double> direct(index.size());
    corz::psi_of_pairs(data, view, index.data(), static_cast<int>(index.size()), direct.data(),
                       interrupt);
    for (std::size_t t = 0; t < index.size(); ++t)
      ASSERT_TRUE(same_bits(psi[static_cast<int>(t + 1)], direct[t])) << index[t];
    // The scan above a cut numbers its pairs in 64 bits.
    const double cut = 0.5;
    const corz::pairs_above found(rows.first_pair, rows.last_pair, score.get(),
                                  rows.first_pair - 1, cut);
    std::int64_t want_count = 0;
    for (int l = 1; l <= m; ++l) want_count += score[l] > cut;
    ASSERT_EQ(found.count(), want_count);
    ASSERT_GT(want_count, 0);
    found.fill([&](std::int64_t, std::int64_t k, double v) {
      ASSERT_GE(k, rows.first_pair);
      ASSERT_TRUE(same_bits(v, score[static_cast<int>(k - rows.first_pair + 1)]));
    });
  }
}

TEST(WidePairIndices, SubsampleRanksReachThePairsBeyond2To31) {
  fake_host::reset(11);
  const std::int64_t N = corz::pair_count(kWide);
  const int width = corz::stratum_width(N);
  std::vector<std::int64_t> rank;
  const int rows = corz::draw_subsample_ranks(N, width, [&](int row, std::int64_t r) {
    ASSERT_EQ(row, static_cast<int>(rank.size()) + 1);
    rank.push_back(r);
  });
  ASSERT_EQ(rows, static_cast<int>(rank.size()));
  const std::int64_t blocks = N / width;
  for (int t = 0; t < rows; ++t) {
    const std::int64_t lo = static_cast<std::int64_t>(t) * width + 1;
    const std::int64_t hi = t < blocks ? lo + width - 1 : N;
    ASSERT_GE(rank[t], lo);
    ASSERT_LE(rank[t], hi);
  }
  EXPECT_GT(rank.back(), k2To31);
}

TEST(RangeSplit, RangesCoverThePairListInOrder) {
  struct split_case {
    int p, rows_per_range;
    std::int64_t target;
  };
  const split_case cases[] = {{3, 0, 1}, {50, 7, 0}, {50, 0, 100}, {1000, 0, 1 << 24},
                              {1000, 0, 3000}, {1000, 1, 0}};
  for (const split_case& c : cases) {
    const std::vector<corz::pair_rows> ranges = corz::pair_ranges_of(c.p, c.rows_per_range, c.target);
    std::int64_t next = 1;
    int row = 1;
    for (const corz::pair_rows& r : ranges) {
      ASSERT_EQ(r.first_row, row);
      ASSERT_EQ(r.first_pair, next);
      if (c.rows_per_range > 0 && r.last_row < c.p - 1) {
        ASSERT_EQ(r.last_row - r.first_row + 1, c.rows_per_range);
      }
      if (c.rows_per_range == 0 && r.last_row > r.first_row) {
        ASSERT_LE(r.pairs(), c.target);
      }
      next = r.last_pair + 1;
      row = r.last_row + 1;
    }
    EXPECT_EQ(next, corz::pair_count(c.p) + 1) << c.p;
    EXPECT_EQ(row, c.p);
  }
}

}  // namespace
