// Pair scores: pair-list order and index, the covariance with divisor n summed in
// observation order (against a plain triple loop), and Fisher scores from closed forms.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <random>
#include <vector>
#include <thread>
#include <chrono>

#include "arrays/arrays.h"
#include "corz/pair_scores.h"
#include "host/host.h"
#include "parallel/parallel.h"
#include "support/fake_host.h"

namespace {

using tavik::offset_matrix;
using tavik::offset_vector;

struct scored {
  scored(const std::vector<double>& values, int n, int p)
      : data(1, n, 1, p), cov(1, p, 1, p), score(1, pairs(p)) {
    tavik::host::interrupt_poll poll;
    tavik::corz::pair_scores(values.data(), n, p, data.get(), cov.get(), score.get(), poll);
  }
  static int pairs(int p) { return static_cast<int>(tavik::corz::pair_count(p)); }
  offset_matrix<double> data, cov;
  offset_vector<double> score;
};

TEST(PairScores, PairsInRowMajorUpperTriangleOrder) {
  struct Case { int p; std::vector<std::pair<int, int>> pairs; };
  const Case cases[] = {{2, {{1, 2}}},
                        {4, {{1, 2}, {1, 3}, {1, 4}, {2, 3}, {2, 4}, {3, 4}}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.p);
    ASSERT_EQ(tavik::corz::pair_count(c.p), static_cast<long>(c.pairs.size()));
    for (std::size_t k = 1; k <= c.pairs.size(); ++k) {
      const auto [i, j] = c.pairs[k - 1];
      EXPECT_EQ(tavik::corz::pair_index(i, j, c.p), static_cast<int>(k));
      int gi = 0, gj = 0;
      tavik::corz::pair_nodes(static_cast<int>(k), c.p, &gi, &gj);
      EXPECT_EQ(gi, i) << k;
      EXPECT_EQ(gj, j) << k;
    }
  }
  // Both ways round over every pair of a larger list, and the last index of p = 65536.
  for (int p : {3, 7, 100}) {
    int k = 0;
    for (int i = 1; i < p; ++i)
      for (int j = i + 1; j <= p; ++j) {
        ++k;
        int gi = 0, gj = 0;
        tavik::corz::pair_nodes(k, p, &gi, &gj);
        ASSERT_TRUE(gi == i && gj == j && tavik::corz::pair_index(i, j, p) == k) << p << ": " << k;
      }
  }
  int gi = 0, gj = 0;
  tavik::corz::pair_nodes(2147450880, 65536, &gi, &gj);
  EXPECT_EQ(gi, 65535);
  EXPECT_EQ(gj, 65536);
}

TEST(PairScores, ClosedFormOnFourObservations) {
  // x = (1, 2, 3, 4), y = (1, 3, 2, 4): centred cross products sum to 4, squares to 5,
  // so C = 5/4 on the diagonal (divisor n), r = 0.8 and the score is 0.5 ln 9 sqrt(1).
  const std::vector<double> values = {1, 1, 2, 3, 3, 2, 4, 4};
  scored s(values, 4, 2);
  EXPECT_EQ(s.cov[1][1], 1.25);
  EXPECT_EQ(s.cov[2][2], 1.25);
  EXPECT_EQ(s.cov[1][2], 1.0);
  EXPECT_EQ(s.cov[2][1], 1.0);
  EXPECT_NEAR(s.score[1], std::log(3.0), 1e-15);
  EXPECT_EQ(s.data[1][1], -1.5);  // centred in place
  EXPECT_EQ(s.data[4][2], 1.5);
}

// The plain definition: column means, then every entry its own sum in observation
// order, then the Fisher score from R[i][j].
TEST(PairScores, BitIdenticalToThePlainTripleLoop) {
  for (int p : {3, 7, 9}) {
    SCOPED_TRACE(p);
    const int n = 13;
    std::mt19937_64 gen(p);
    std::normal_distribution<double> normal(3.0, 2.0);
    std::vector<double> values(n * p);
    for (double& v : values) v = normal(gen);
    scored s(values, n, p);

    std::vector<std::vector<double>> d(n + 1, std::vector<double>(p + 1));
    for (int r = 1; r <= n; ++r)
      for (int k = 1; k <= p; ++k) d[r][k] = values[(r - 1) * p + (k - 1)];
    for (int k = 1; k <= p; ++k) {
      double sum = 0.0;
      for (int r = 1; r <= n; ++r) sum += d[r][k];
      for (int r = 1; r <= n; ++r) d[r][k] -= sum / n;
    }
    std::vector<std::vector<double>> c(p + 1, std::vector<double>(p + 1));
    for (int i = 1; i <= p; ++i)
      for (int j = i; j <= p; ++j) {
        double sum = d[1][i] * d[1][j];
        for (int r = 2; r <= n; ++r) sum += d[r][i] * d[r][j];
        c[i][j] = c[j][i] = sum / n;
      }
    int k = 0;
    for (int i = 1; i <= p; ++i)
      for (int j = 1; j <= p; ++j) {
        EXPECT_EQ(s.cov[i][j], c[i][j]) << i << "," << j;
        if (j <= i) continue;
        const double r = c[i][j] / std::sqrt(c[i][i] * c[j][j]);
        EXPECT_EQ(s.score[++k], 0.5 * std::log((1 + r) / (1 - r)) * std::sqrt(n - 3.0)) << k;
      }
  }
}

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Wide enough for several chunks of the covariance (32 columns of C each) and of the
// Fisher scores (65536 pairs each), with an odd p so that the last panel is partial:
// every dispatch path and every thread count gives the plain loop's bits.
TEST(PairScores, PlainLoopBitsOnEveryPathAndThreadCount) {
  struct Case { int n, p; };
  const Case cases[] = {{11, 151}, {5, 401}, {1, 9}};
  for (const Case& c : cases) {
    const int n = c.n, p = c.p;
    std::mt19937_64 gen(p);
    std::normal_distribution<double> normal(1.0, 3.0);
    std::vector<double> values(static_cast<std::size_t>(n) * p);
    for (double& v : values) v = normal(gen);
    values[3] = -0.0;  // a signed zero must keep its sign through the sums
    offset_matrix<double> data(1, n, 1, p), plain(1, p, 1, p);
    offset_vector<double> score(1, scored::pairs(p));
    for (int threads : {1, 2, 3, 8}) {
      SCOPED_TRACE("n = " + std::to_string(n) + ", p = " + std::to_string(p) + ", threads " +
                   std::to_string(threads));
      tavik::parallel::set_thread_count(threads);
      scored s(values, n, p);
      if (threads == 1) {
        for (int i = 1; i <= p; ++i)
          for (int j = 1; j <= p; ++j) {
            double sum = s.data[1][i] * s.data[1][j];
            for (int r = 2; r <= n; ++r) sum += s.data[r][i] * s.data[r][j];
            plain[i][j] = sum / n;
          }
        int k = 0;
        for (int i = 1; i < p; ++i)
          for (int j = i + 1; j <= p; ++j) {
            const double r = plain[i][j] / std::sqrt(plain[i][i] * plain[j][j]);
            score[++k] = 0.5 * std::log((1 + r) / (1 - r)) * std::sqrt(n - 3.0);
          }
      }
      long wrong = 0;
      for (int i = 1; i <= p; ++i)
        for (int j = 1; j <= p; ++j) wrong += !same_bits(s.cov[i][j], plain[i][j]);
      for (int k = 1; k <= scored::pairs(p); ++k) wrong += !same_bits(s.score[k], score[k]);
      EXPECT_EQ(wrong, 0);
      for (bool vector_path : {false, true}) {
        SCOPED_TRACE(vector_path ? "vector path" : "generic path");
        offset_matrix<double> cov(1, p, 1, p);
        tavik::host::interrupt_poll poll;
        tavik::corz::detail::covariance(n, p, s.data.get(), cov.get(), poll, vector_path);
        long differ = 0;
        for (int i = 1; i <= p; ++i)
          for (int j = 1; j <= p; ++j) differ += !same_bits(cov[i][j], plain[i][j]);
        EXPECT_EQ(differ, 0);
      }
    }
    tavik::parallel::set_thread_count(1);
  }
  if (!tavik::corz::detail::covariance_vector_path_available())
    std::printf("note: no 256-bit vectors here; both runs took the generic path\n");
}

// Data held variable after variable (an R matrix) give the centred data, covariance and
// scores of the same data observation after observation, bit for bit, for any thread
// count; p spans several blocks of the centring (64 columns each).
TEST(PairScores, ColumnsGiveTheBitsOfRowsForAnyThreadCount) {
  struct Case { int n, p; };
  for (const Case& c : {Case{7, 203}, Case{1, 5}, Case{30, 64}}) {
    const int n = c.n, p = c.p;
    std::mt19937_64 gen(n * 1000 + p);
    std::normal_distribution<double> normal(-2.0, 5.0);
    std::vector<double> rows(static_cast<std::size_t>(n) * p), columns(rows.size());
    for (double& v : rows) v = normal(gen);
    rows[1] = -0.0;
    for (int r = 0; r < n; ++r)
      for (int k = 0; k < p; ++k) columns[static_cast<std::size_t>(k) * n + r] = rows[r * p + k];
    const scored want(rows, n, p);
    for (int threads : {1, 2, 3, 8}) {
      SCOPED_TRACE("n = " + std::to_string(n) + ", p = " + std::to_string(p) + ", threads " +
                   std::to_string(threads));
      tavik::parallel::set_thread_count(threads);
      offset_matrix<double> data(1, n, 1, p), cov(1, p, 1, p);
      offset_vector<double> score(1, scored::pairs(p));
      tavik::host::interrupt_poll poll;
      tavik::corz::pair_scores_of_columns(columns.data(), n, p, data.get(), cov.get(),
                                          score.get(), poll);
      long wrong = 0;
      for (int r = 1; r <= n; ++r)
        for (int k = 1; k <= p; ++k) wrong += std::memcmp(&data[r][k], &want.data[r][k], 8) != 0;
      for (int i = 1; i <= p; ++i)
        for (int j = 1; j <= p; ++j) wrong += std::memcmp(&cov[i][j], &want.cov[i][j], 8) != 0;
      for (int k = 1; k <= scored::pairs(p); ++k)
        wrong += std::memcmp(&score[k], &want.score[k], 8) != 0;
      EXPECT_EQ(wrong, 0);
    }
    tavik::parallel::set_thread_count(1);
  }
}

TEST(PairScores, ShiftAndPositiveScaleOfAColumnLeaveScores) {
  const int n = 9, p = 4;
  std::vector<double> values(n * p);
  for (int k = 0; k < n * p; ++k) values[k] = std::cos(0.3 * k * k + 1.0);
  std::vector<double> moved = values;
  for (int r = 0; r < n; ++r) {
    moved[r * p + 1] += 1000.0;
    moved[r * p + 2] *= 8.0;
  }
  scored a(values, n, p), b(moved, n, p);
  for (int k = 1; k <= 6; ++k) EXPECT_NEAR(a.score[k], b.score[k], 1e-10) << k;
  EXPECT_NEAR(b.cov[3][3], 64.0 * a.cov[3][3], 1e-12);
}

TEST(PairScores, ProportionalColumnsGiveAnUnboundedScore) {
  const int n = 6, p = 3;
  std::vector<double> values(n * p);
  for (int r = 0; r < n; ++r) {
    values[r * p] = r * r + 0.5;
    values[r * p + 1] = 3.0 * values[r * p];
    values[r * p + 2] = std::sin(r + 1.0);
  }
  scored s(values, n, p);
  EXPECT_TRUE(std::isinf(s.score[1]) || s.score[1] > 15.0) << s.score[1];
}

TEST(PairScores, PollsForAnInterruptWhileFormingTheCovariance) {
  const int n = 3, p = 6;
  std::vector<double> values(n * p, 1.0);
  offset_matrix<double> data(1, n, 1, p), cov(1, p, 1, p);
  offset_vector<double> score(1, 15);
  tavik::host::interrupt_poll poll;
  std::this_thread::sleep_for(std::chrono::milliseconds(120));  // the poll is due
  fake_host::interrupt_at(1);
  EXPECT_THROW(tavik::corz::pair_scores(values.data(), n, p, data.get(), cov.get(), score.get(),
                                        poll),
               tavik::user_interrupt);
  EXPECT_EQ(fake_host::interrupt_checks(), 1);
}

}  // namespace

namespace kernel_paths {

using tavik::corz::detail::covariance_path;

const char* name_of(covariance_path path) {
  switch (path) {
    case covariance_path::generic: return "generic";
    case covariance_path::avx: return "avx";
    case covariance_path::avx512: return "avx512";
  }
  return "?";
}

// Columns k = 1..width packed four to a panel (zeros beyond width), observation after
// observation: the layout covariance_rows reads on both sides.
std::vector<double> packed_columns(const std::vector<std::vector<double>>& column, int n) {
  const int width = static_cast<int>(column.size());
  std::vector<double> out(static_cast<std::size_t>((width + 3) / 4) * 4 * n + 1, 0.0);
  for (int k = 0; k < width; ++k)
    for (int r = 0; r < n; ++r) out[(static_cast<std::size_t>(k / 4) * n + r) * 4 + k % 4] = column[k][r];
  return out;
}

}  // namespace kernel_paths

// Every path the machine has, forced one by one, against the sum written out entry by
// entry (first product, then one product and one sum per observation, divided by n).
// The shapes reach each remainder of the tiles: rows 1..13 (a partial panel, one or two
// panels of rows to a tile), columns up to 53 (every width of a tile of four to 24
// columns, a partial last panel), n of 1 and not a multiple of 8, and a first column
// beyond the first panel (the far columns of a segment); values span magnitudes, with
// signed zeros and subnormal products. Entries before the first column's panel and
// past p stay untouched.
TEST(PairScores, CovarianceRowsGiveTheSumsOfTheScalarLoopOnEveryPath) {
  using namespace kernel_paths;
  struct Case { int n, count, p, first_column; };
  const Case cases[] = {{1, 1, 1, 1},   {7, 3, 5, 1},   {13, 8, 24, 1},  {13, 9, 53, 1},
                        {9, 13, 49, 6}, {31, 5, 29, 22}, {300, 16, 100, 41}, {2, 4, 7, 5}};
  constexpr double kUntouched = 12345.5;
  for (const Case& c : cases) {
    std::mt19937_64 gen(c.n * 7919 + c.count * 31 + c.p);
    std::normal_distribution<double> normal(0.0, 1.0);
    std::uniform_int_distribution<int> scale(-300, 300);
    auto draw = [&](int length) {
      std::vector<double> v(length);
      for (double& x : v) x = std::ldexp(normal(gen), scale(gen) / 10);
      return v;
    };
    std::vector<std::vector<double>> columns(c.p), rows(c.count);
    for (auto& v : columns) v = draw(c.n);
    for (auto& v : rows) v = draw(c.n);
    columns[0][0] = -0.0;
    rows[0][0] = -0.0;  // -0 * -0 = +0: the first product starts the sum
    if (c.n > 1) rows[c.count - 1][c.n - 1] = 1e-300;  // its products are subnormal or zero
    const std::vector<double> packed = packed_columns(columns, c.n);
    const std::vector<double> packed_rows = packed_columns(rows, c.n);
    const int start = (c.first_column - 1) / 4 * 4 + 1;
    for (covariance_path path :
         {covariance_path::generic, covariance_path::avx, covariance_path::avx512}) {
      SCOPED_TRACE(std::string(name_of(path)) + ": n = " + std::to_string(c.n) + ", rows " +
                   std::to_string(c.count) + ", p = " + std::to_string(c.p) + ", from " +
                   std::to_string(c.first_column));
      if (!tavik::corz::detail::covariance_path_available(path)) {
        std::printf("note: no %s path here\n", name_of(path));
        continue;
      }
      std::vector<std::vector<double>> out(c.count, std::vector<double>(c.p + 9, kUntouched));
      std::vector<double*> pointers(c.count);
      for (int a = 0; a < c.count; ++a) pointers[a] = out[a].data();
      tavik::corz::detail::covariance_rows_on(path, packed_rows.data(), c.count, packed.data(),
                                              c.n, c.p, c.first_column, pointers.data());
      long wrong = 0;
      for (int a = 0; a < c.count; ++a)
        for (int j = 0; j < c.p + 9; ++j) {
          double want = kUntouched;
          if (j >= start && j <= c.p) {
            double sum = rows[a][0] * columns[j - 1][0];
            for (int r = 1; r < c.n; ++r) sum = sum + rows[a][r] * columns[j - 1][r];
            want = sum / c.n;
          }
          wrong += !same_bits(out[a][j], want);
        }
      EXPECT_EQ(wrong, 0);
    }
  }
}
