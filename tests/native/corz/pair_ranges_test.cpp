// The range kernels against the single-process arrays, bit for bit: correlation normal
// scores and psi scores of every split of the rows into ranges, psi scores pair by pair,
// the key order across ranges, and the subsample's ranks drawn apart from the pick.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "arrays/arrays.h"
#include "corz/pair_ranges.h"
#include "corz/pair_scores.h"
#include "corz/psi_scores.h"
#include "corz/score_normalisation.h"
#include "host/host.h"
#include "parallel/parallel.h"
#include "support/fake_host.h"
#include "support/test_data.h"

namespace {

using tavik::offset_matrix;
using tavik::offset_vector;
namespace corz = tavik::corz;

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// One data set in both layouts with its single-process arrays: centred data, covariance,
// normal scores of the Fisher scores, and psi scores at a cut placed by hand.
struct single_process {
  single_process(int n_, int p_, unsigned seed, int keep_, double cut_)
      : n(n_), p(p_), keep(keep_), cut(cut_), pairs(static_cast<int>(corz::pair_count(p_))),
        by_observation(test_data::chain_data(n_, p_, seed)),
        by_variable(static_cast<std::size_t>(n_) * p_),
        data(1, n_, 1, p_), cov(1, p_, 1, p_), normal(1, pairs), psi(1, pairs) {
    for (int r = 0; r < n; ++r)
      for (int k = 0; k < p; ++k)
        by_variable[static_cast<std::size_t>(k) * n + r] = by_observation[static_cast<std::size_t>(r) * p + k];
    tavik::host::interrupt_poll interrupt;
    corz::pair_scores(by_observation.data(), n, p, data.get(), cov.get(), normal.get(), interrupt);
    corz::normal_scores(pairs, normal.get(), interrupt);
    // A three-row table whose scan gives exactly `cut`: row 3 significant, row 2 not,
    // both with the score `cut`.
    offset_matrix<double> table(1, 3, 1, 4);
    for (int r = 1; r <= 3; ++r) table[r][1] = table[r][2] = 1, table[r][3] = cut;
    table[1][4] = table[2][4] = 1.0;
    table[3][4] = 0.0;
    corz::compute_psi_scores(keep, n, p, 3, table.get(), cov.get(), 0.5, nullptr, nullptr,
                             normal.get(), psi.get(), interrupt);
  }
  int n, p, keep;
  double cut;
  int pairs;
  std::vector<double> by_observation, by_variable;
  offset_matrix<double> data, cov;
  offset_vector<double> normal, psi;
};

// The lists as they travel between processes: built from the pairs above the cut.
struct travelling_lists {
  explicit travelling_lists(const single_process& s) : sizes(1, s.p) {
    for (int v = 1; v <= s.p; ++v) sizes[v] = 0;
    corz::for_each_pair(s.p, [&](std::int64_t k, int i, int j) {
      if (s.normal[static_cast<int>(k)] > s.cut) ++sizes[i], ++sizes[j];
    });
    lists = std::make_unique<corz::neighbour_lists>(s.p, sizes.get());
    corz::for_each_pair(s.p, [&](std::int64_t k, int i, int j) {
      if (s.normal[static_cast<int>(k)] > s.cut) lists->add(i, j, s.normal[static_cast<int>(k)]);
    });
    lists->finish(s.keep);
    view.p = s.p;
    view.count = lists->count.get();
    view.node = lists->node.get();
    view.start = lists->start.get();
  }
  offset_vector<int> sizes;
  std::unique_ptr<corz::neighbour_lists> lists;
  corz::list_view view;
};

struct Case { int n, p, keep; double cut; const char* what; };
const Case kCases[] = {
    {30, 13, 3, 1.0, "short lists, cut to 3"},
    {40, 37, 10, 0.5, "many neighbours above the cut, cut to 10"},
    {25, 22, 0, 1.5, "M = 0: every set is the pair alone"},
    {60, 9, 20, 0.0, "M above p - 1: no list is cut"},
};

TEST(PairRanges, EverySplitGivesTheSingleProcessBits) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    fake_host::reset();
    single_process s(c.n, c.p, 17u + c.p, c.keep, c.cut);
    travelling_lists lists(s);
    corz::centred_data data(s.by_variable.data(), c.n, c.p);
    for (int r = 1; r <= c.n; ++r)
      for (int k = 1; k <= c.p; ++k) ASSERT_TRUE(same_bits(data.value(r, k), s.data[r][k]));
    for (int a = 1; a <= c.p; ++a)
      for (int b = 1; b <= c.p; ++b) ASSERT_TRUE(same_bits(data.entry(a, b), s.cov[a][b]));
    // Ranges of one row, of two, and the whole triangle, on one and on several threads.
    for (int threads : {1, 3}) {
      tavik::parallel::set_thread_count(threads);
      for (int width : {1, 2, c.p - 1}) {
        for (int first = 1; first <= c.p - 1; first += width) {
          corz::pair_rows rows;
          ASSERT_TRUE(corz::rows_of(c.p, first, std::min(c.p - 1, first + width - 1), &rows));
          offset_vector<double> score(1, rows.pairs()), psi(1, rows.pairs());
          tavik::host::interrupt_poll interrupt;
          corz::range_correlation_scores(data, rows, score.get(), interrupt);
          corz::range_psi_scores(data, rows, lists.view, psi.get(), interrupt);
          for (int l = 1; l <= rows.pairs(); ++l) {
            const int k = rows.first_pair + l - 1;
            ASSERT_TRUE(same_bits(score[l], s.normal[k])) << "pair " << k;
            ASSERT_TRUE(same_bits(psi[l], s.psi[k])) << "pair " << k << " (psi)";
          }
        }
      }
    }
    tavik::parallel::set_thread_count(1);
    std::vector<int> some;
    for (int k = 1; k <= s.pairs; k += 3) some.push_back(k);
    std::vector<double> one_by_one(some.size());
    tavik::host::interrupt_poll interrupt;
    corz::psi_of_pairs(data, lists.view, some.data(), static_cast<int>(some.size()),
                       one_by_one.data(), interrupt);
    for (std::size_t e = 0; e < some.size(); ++e)
      ASSERT_TRUE(same_bits(one_by_one[e], s.psi[some[e]])) << "pair " << some[e];
  }
}

// Lists given by hand, unlike those a cut gives: empty lists, single entries, long lists
// (sets above the lanes' sizes), a neighbour named twice, neighbours far from their
// variable (columns outside a tile's window), in tie-rank order or in index order. At p =
// 4400 the rows of a chunk meet several tiles and, 64 rows together, several segments of
// columns. The ranged scores from one set of blocks, on one and three threads, against
// the pairs one by one (every entry its own sum).
struct hand_lists {
  hand_lists(int p, bool ranked) : count(p + 1, 0), start(p + 1, 0), rank(p + 1, 0) {
    std::uint64_t state = 88172645463325252ull;
    auto next = [&] {  // xorshift64
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      return state;
    };
    for (int v = 1; v <= p; ++v) rank[v] = v;
    if (ranked)
      for (int v = p; v > 1; --v) std::swap(rank[v], rank[1 + static_cast<int>(next() % v)]);
    node.push_back(0);
    for (int v = 1; v <= p; ++v) {
      int c = static_cast<int>(next() % 5);
      if (v % 97 == 0) c = 0;
      if (v % 211 == 0) c = 30;
      std::vector<int> near;
      for (int d = 1; static_cast<int>(near.size()) < c; ++d) {
        int x = next() % 6 == 0 ? 1 + static_cast<int>(next() % p) : (d % 2 ? v - (d + 1) / 2 : v + d / 2);
        if (x < 1 || x > p || x == v || std::find(near.begin(), near.end(), x) != near.end()) continue;
        near.push_back(x);
      }
      if (v % 53 == 0 && !near.empty()) near.push_back(near.front());  // named twice
      std::sort(near.begin(), near.end(), [&](int a, int b) { return rank[a] < rank[b]; });
      start[v] = static_cast<int>(node.size()) - 1;
      count[v] = static_cast<int>(near.size());
      node.insert(node.end(), near.begin(), near.end());
    }
    view.p = p;
    view.count = count.data();
    view.start = start.data();
    view.node = node.data();
    view.rank = ranked ? rank.data() : nullptr;
  }
  std::vector<int> count, start, node, rank;
  corz::list_view view;
};

TEST(PairRanges, TilesSegmentsAndUnevenListsGiveThePairByPairBits) {
  fake_host::reset();
  const int n = 40, p = 4400;
  const std::vector<double> by_observation = test_data::chain_data(n, p, 29u);
  std::vector<double> by_variable(by_observation.size());
  for (int r = 0; r < n; ++r)
    for (int k = 0; k < p; ++k)
      by_variable[static_cast<std::size_t>(k) * n + r] = by_observation[static_cast<std::size_t>(r) * p + k];
  const corz::centred_data data(by_variable.data(), n, p);
  struct Range { int first, last; bool ranked; const char* what; };
  const Range kRanges[] = {
      {1, 64, true, "64 rows: several segments of 16 tiles"},
      {1, 1, false, "the first row alone, index order"},
      {190, 420, true, "rows with long, empty and doubled lists"},
      {4300, 4399, false, "the last rows, index order"},
  };
  for (const bool ranked : {true, false}) {
    const hand_lists lists(p, ranked);
    tavik::host::interrupt_poll interrupt;
    const corz::psi_blocks blocks(data, lists.view, interrupt);
    for (const Range& range : kRanges) {
      if (range.ranked != ranked) continue;
      SCOPED_TRACE(range.what);
      corz::pair_rows rows;
      ASSERT_TRUE(corz::rows_of(p, range.first, range.last, &rows));
      std::vector<std::int64_t> index;
      for (std::int64_t k = rows.first_pair; k <= rows.last_pair; ++k) index.push_back(k);
      std::vector<double> want(index.size());
      tavik::parallel::set_thread_count(3);
      corz::psi_of_pairs(data, lists.view, index.data(), static_cast<int>(index.size()),
                         want.data(), interrupt);
      for (int threads : {1, 3}) {
        tavik::parallel::set_thread_count(threads);
        offset_vector<double> psi(1, static_cast<int>(rows.pairs()));
        corz::range_psi_scores(data, rows, blocks, psi.get(), interrupt);
        for (std::size_t t = 0; t < index.size(); ++t)
          ASSERT_TRUE(same_bits(psi[static_cast<int>(t + 1)], want[t]))
              << "pair " << index[t] << ", " << threads << " threads";
      }
    }
  }
  tavik::parallel::set_thread_count(1);
}

// The correlation scores of a range with p above one segment of columns (2048): the rows
// of a chunk against the segment that ends within the first panels and the one after it,
// ranges that start inside a chunk of rows, on one and on three threads.
TEST(PairRanges, CorrelationScoresAcrossColumnSegmentsGiveTheSingleProcessBits) {
  const int n = 6, p = 2061;
  const std::vector<double> by_observation = test_data::chain_data(n, p, 29u);
  std::vector<double> by_variable(by_observation.size());
  for (int r = 0; r < n; ++r)
    for (int k = 0; k < p; ++k)
      by_variable[static_cast<std::size_t>(k) * n + r] = by_observation[static_cast<std::size_t>(r) * p + k];
  const int pairs = static_cast<int>(corz::pair_count(p));
  offset_matrix<double> centred(1, n, 1, p), cov(1, p, 1, p);
  offset_vector<double> want(1, pairs);
  tavik::host::interrupt_poll interrupt;
  corz::pair_scores(by_observation.data(), n, p, centred.get(), cov.get(), want.get(), interrupt);
  corz::normal_scores(pairs, want.get(), interrupt);
  const corz::centred_data data(by_variable.data(), n, p);
  struct Rows { int first, last, threads; };
  for (const Rows& r : {Rows{1, 40, 3}, Rows{20, 90, 1}, Rows{2030, p - 1, 3}}) {
    SCOPED_TRACE("rows " + std::to_string(r.first) + ".." + std::to_string(r.last) + ", threads " +
                 std::to_string(r.threads));
    tavik::parallel::set_thread_count(r.threads);
    corz::pair_rows rows;
    ASSERT_TRUE(corz::rows_of(p, r.first, r.last, &rows));
    offset_vector<double> score(1, static_cast<int>(rows.pairs()));
    corz::range_correlation_scores(data, rows, score.get(), interrupt);
    long wrong = 0;
    for (int l = 1; l <= rows.pairs(); ++l)
      wrong += !same_bits(score[l], want[static_cast<int>(rows.first_pair) + l - 1]);
    EXPECT_EQ(wrong, 0);
  }
  tavik::parallel::set_thread_count(1);
}

TEST(PairRanges, RowsOutsideThePairListAreRefused) {
  corz::pair_rows rows;
  EXPECT_FALSE(corz::rows_of(5, 0, 2, &rows));
  EXPECT_FALSE(corz::rows_of(5, 3, 2, &rows));
  EXPECT_FALSE(corz::rows_of(5, 1, 5, &rows));
  ASSERT_TRUE(corz::rows_of(5, 2, 3, &rows));
  EXPECT_EQ(rows.first_pair, 5);  // (2,3)
  EXPECT_EQ(rows.last_pair, 9);   // (3,5)
}

TEST(SubsampleRanks, TheSameDrawsAndRanksAsTheSubsample) {
  const int p = 460, pairs = p * (p - 1) / 2;
  const int width = corz::stratum_width(pairs);
  ASSERT_EQ(width, 2);
  offset_vector<double> score(1, pairs);
  for (int k = 1; k <= pairs; ++k) score[k] = static_cast<double>((k * 7919LL) % 1013);
  const int rows = tavik::corz::kSubsampleLimit;
  offset_vector<int> order(1, pairs), first(1, rows), second(1, rows), rank(1, rows);
  offset_vector<double> picked(1, rows);
  fake_host::reset(5);
  const int n1 = corz::stratified_subsample(pairs, width, score.get(), p, order.get(), first.get(),
                                            second.get(), picked.get());
  const std::vector<double> drawn = fake_host::drawn();
  fake_host::reset(5);
  const int n2 = corz::subsample_ranks(pairs, width, rank.get());
  ASSERT_EQ(n1, n2);
  EXPECT_EQ(fake_host::drawn(), drawn);
  EXPECT_EQ(fake_host::brackets(), 1);
  for (int row = 1; row <= n1; ++row) {
    const int k = order[rank[row]];
    int i = 0, j = 0;
    corz::pair_nodes(k, p, &i, &j);
    ASSERT_EQ(picked[row], score[k]) << "row " << row;
    ASSERT_EQ(first[row], i);
    ASSERT_EQ(second[row], j);
  }
  fake_host::reset(5);
  EXPECT_EQ(corz::subsample_ranks(100000, 1, rank.get()), 0);
  EXPECT_EQ(fake_host::draws(), 0);
}

}  // namespace
