// The order-free tie rules: tie ranks that move with the columns, the neighbourhood
// bound and rule under ties, and psi scores of permuted variables bit for bit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <numeric>
#include <random>
#include <vector>

#include "arrays/arrays.h"
#include "corz/pair_scores.h"
#include "corz/psi_scores.h"
#include "corz/tie_order.h"
#include "support/fake_host.h"

namespace {

using tavik::corz::pair_index;
using tavik::offset_matrix;
using tavik::offset_vector;

// rank of column v of x (n x p, by variable).
std::vector<int> ranks_of(const std::vector<double>& x, int n, int p) {
  std::vector<int> rank(p + 1, 0);
  tavik::corz::column_tie_ranks(x.data(), n, p, rank.data());
  return rank;
}

TEST(ColumnTieRanks, MoveWithTheColumnsAndIgnoreUnits) {
  fake_host::reset();
  const int n = 7, p = 6;
  std::mt19937 gen(5);
  std::normal_distribution<double> normal;
  std::vector<double> x(n * p);
  for (double& v : x) v = normal(gen);
  for (int r = 0; r < n; ++r) x[3 * n + r] = std::round(x[3 * n + r]);  // ties in a column
  const std::vector<int> rank = ranks_of(x, n, p);
  std::vector<int> seen(rank.begin() + 1, rank.end());
  std::sort(seen.begin(), seen.end());
  for (int t = 0; t < p; ++t) EXPECT_EQ(seen[t], t + 1);

  const int order[] = {4, 6, 1, 3, 2, 5};  // column t of y is column order[t] of x
  std::vector<double> y(n * p);
  for (int t = 0; t < p; ++t)
    for (int r = 0; r < n; ++r) y[t * n + r] = x[(order[t] - 1) * n + r] * (t + 0.5) + 3.0 * t;
  const std::vector<int> moved = ranks_of(y, n, p);
  for (int t = 0; t < p; ++t) EXPECT_EQ(moved[t + 1], rank[order[t]]) << "column " << t + 1;

  // Columns whose values come in the same order tie: their index decides; a NaN sorts
  // above every number, so it ranks as the largest value would.
  std::vector<double> z = x;
  for (int r = 0; r < n; ++r) z[5 * n + r] = 2.0 * x[r] + 1.0;
  const std::vector<int> copied = ranks_of(z, n, p);
  EXPECT_EQ(copied[6], copied[1] + 1);
  std::vector<double> w = x, w_top = x;
  w[2] = std::numeric_limits<double>::quiet_NaN();
  w_top[2] = 1e300;
  EXPECT_EQ(ranks_of(w, n, p), ranks_of(w_top, n, p));
  EXPECT_EQ(fake_host::output(), "");
}

TEST(NeighbourLists, BoundKeepsHigherScoresThenSmallerRanksInRankOrder) {
  fake_host::reset();
  // Variable 1 meets 2..5 with scores 4, 3, 3, 3; the bound of 2 keeps 2 and one of the
  // tied 3, 4, 5: the one of the smallest rank.
  const int p = 5;
  const int rank[] = {0, 3, 5, 4, 1, 2};
  int sizes[] = {0, 4, 1, 1, 1, 1};
  tavik::corz::neighbour_lists lists(p, sizes);
  lists.add(1, 2, 4.0);
  lists.add(1, 3, 3.0);
  lists.add(1, 4, 3.0);
  lists.add(1, 5, 3.0);
  lists.finish(2, rank);
  ASSERT_EQ(lists.count[1], 2);
  // Neighbour 4 has rank 1, neighbour 2 rank 5: ascending rank puts 4 first.
  EXPECT_EQ(lists.node[lists.start[1] + 1], 4);
  EXPECT_EQ(lists.node[lists.start[1] + 2], 2);
  EXPECT_EQ(fake_host::output(), "");
}

TEST(ConditioningVariable, ShorterListThenLargerRank) {
  const int count[] = {0, 2, 3, 2};
  const int rank[] = {0, 3, 1, 2};
  struct Case { int i, j; const int* rank; int want; const char* why; };
  const Case cases[] = {
      {1, 2, rank, 1, "shorter list"},
      {1, 3, rank, 1, "equal lists: the larger rank"},
      {1, 3, nullptr, 3, "equal lists without ranks: the later column"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(tavik::corz::conditioning_variable(c.i, c.j, count, c.rank), c.want);
  }
}

struct psi_case {
  explicit psi_case(int p_) : p(p_), pairs(static_cast<int>(tavik::corz::pair_count(p_))),
                               cov(1, p_, 1, p_), normal(1, pairs), psi(1, pairs), table(1, 3, 1, 4) {
    // Cut at (1 + 3)/2 = 2 for alpha = 0.05.
    const double rows[3][2] = {{0.5, 0.9}, {1.0, 0.5}, {3.0, 0.001}};
    for (int k = 1; k <= 3; ++k) {
      table[k][1] = 1;
      table[k][2] = 2;
      table[k][3] = rows[k - 1][0];
      table[k][4] = rows[k - 1][1];
    }
  }
  void run(int M, const int* rank) {
    tavik::host::interrupt_poll interrupt;
    ASSERT_EQ(tavik::corz::compute_psi_scores(M, 40, p, 3, table.get(), cov.get(), 0.05, nullptr,
                                              nullptr, normal.get(), psi.get(), interrupt, rank),
              tavik::corz::psi_outcome::filled);
  }
  int p, pairs;
  offset_matrix<double> cov;
  offset_vector<double> normal, psi;
  offset_matrix<double> table;
};

TEST(PsiScoresWithTieRanks, PermutedVariablesGiveTheSameScoresBitForBit) {
  fake_host::reset();
  const int p = 7;
  // A covariance with unequal entries; every pair above the cut with scores 3 or 4, so
  // that a bound of 2 meets ties in every list and every pair two lists of one length.
  auto covariance = [](int a, int b) {
    return std::pow(0.55, std::abs(a - b)) * (1.0 + 0.1 * a) * (1.0 + 0.1 * b) +
           (a == b ? 0.05 * a : 0.0) + 0.01 * ((a * b) % 3);
  };
  auto score = [](int a, int b) { return (a + b) % 3 == 0 ? 4.0 : 3.0; };
  const int rank[] = {0, 6, 2, 7, 1, 4, 3, 5};
  psi_case base(p);
  for (int a = 1; a <= p; ++a)
    for (int b = 1; b <= p; ++b) base.cov[a][b] = covariance(a, b);
  for (int a = 1; a < p; ++a)
    for (int b = a + 1; b <= p; ++b) base.normal[pair_index(a, b, p)] = score(a, b);
  base.run(2, rank);
  psi_case plain(p);
  for (int a = 1; a <= p; ++a)
    for (int b = 1; b <= p; ++b) plain.cov[a][b] = covariance(a, b);
  for (int a = 1; a < p; ++a)
    for (int b = a + 1; b <= p; ++b) plain.normal[pair_index(a, b, p)] = score(a, b);

  const std::vector<std::vector<int>> orders = {{7, 6, 5, 4, 3, 2, 1}, {3, 1, 6, 2, 7, 5, 4}};
  int index_order_moved = 0;
  for (const std::vector<int>& order : orders) {  // variable t of the copy is order[t - 1]
    psi_case moved(p);
    int moved_rank[8] = {0};
    for (int a = 1; a <= p; ++a) {
      moved_rank[a] = rank[order[a - 1]];
      for (int b = 1; b <= p; ++b) moved.cov[a][b] = covariance(order[a - 1], order[b - 1]);
    }
    for (int a = 1; a < p; ++a)
      for (int b = a + 1; b <= p; ++b)
        moved.normal[pair_index(a, b, p)] = score(order[a - 1], order[b - 1]);
    moved.run(2, moved_rank);
    psi_case moved_plain(p);
    for (int a = 1; a <= p; ++a)
      for (int b = 1; b <= p; ++b) moved_plain.cov[a][b] = moved.cov[a][b];
    for (int k = 1; k <= moved.pairs; ++k) moved_plain.normal[k] = moved.normal[k];
    plain.run(2, nullptr);
    moved_plain.run(2, nullptr);
    for (int a = 1; a < p; ++a)
      for (int b = a + 1; b <= p; ++b) {
        const int u = std::min(order[a - 1], order[b - 1]), v = std::max(order[a - 1], order[b - 1]);
        const double got = moved.psi[pair_index(a, b, p)], want = base.psi[pair_index(u, v, p)];
        EXPECT_EQ(std::memcmp(&got, &want, sizeof got), 0) << "pair " << a << ", " << b;
        index_order_moved += moved_plain.psi[pair_index(a, b, p)] != plain.psi[pair_index(u, v, p)];
      }
  }
  // Index order (the .C entries' rules) does move these scores: the case reaches ties.
  EXPECT_GT(index_order_moved, 0);
  EXPECT_EQ(fake_host::output(), "");
}

}  // namespace
