// The q-value scan, the neighbourhoods and conditioning sets of the psi scores (against
// matrix_inverse on the ridged sub-matrix, bit for bit), the file, and the failures.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <thread>
#include <chrono>
#include <vector>

#include "arrays/arrays.h"
#include "corz/pair_scores.h"
#include "corz/psi_scores.h"
#include "parallel/parallel.h"
#include "support/counting_heap.h"
#include "support/fake_host.h"
#include "support/scratch_dir.h"
#include "support/sweep_tables.h"
#include "tavik.h"
#include "toolkit/linear_algebra.h"

namespace {

using tavik::offset_matrix;
using tavik::offset_vector;

const char kTooSmall[] = "The given q-threshold value is too small\n";
const char kTooBig[] = "The given q-threshold value is too big\n";
const double kNaN = std::numeric_limits<double>::quiet_NaN();

struct row { double score, q; };

struct screen_table {
  explicit screen_table(const std::vector<row>& rows)
      : size(static_cast<int>(rows.size())), m(1, size > 0 ? size : 1, 1, 4) {
    for (int k = 1; k <= size; ++k) {
      m[k][1] = 1;
      m[k][2] = 2;
      m[k][3] = rows[k - 1].score;
      m[k][4] = rows[k - 1].q;
    }
  }
  int size;
  offset_matrix<double> m;
};

TEST(QThresholdCut, StrictScanFromTheTop) {
  struct Case {
    const char* name;
    std::vector<row> rows;
    double alpha;
    const char* message;  // nullptr: a cut
    double cut;
  };
  const Case cases[] = {
      {"top q equal to alpha", {{-1, 0.9}, {0.5, 0.5}, {2, 0.01}}, 0.01, kTooSmall, 0},
      {"top q above alpha", {{-1, 0.9}, {0.5, 0.5}, {2, 0.2}}, 0.1, kTooSmall, 0},
      {"one row", {{2, 0.001}}, 0.5, kTooSmall, 0},
      {"cut below the top row", {{-1, 0.9}, {0.5, 0.5}, {2, 0.01}}, 0.02, nullptr, 1.25},
      {"q equal to alpha is not significant; scores taken in absolute value",
       {{-2, 0.9}, {-1, 0.05}, {1.5, 0.04}, {2, 0.01}}, 0.05, nullptr, 1.25},
      {"NaN q stops the scan", {{0, 0.9}, {1, kNaN}, {2, 0.01}, {3, 0.001}}, 0.05, nullptr, 1.5},
      {"rows 2.. all significant", {{-3, 0.9}, {1, 0.04}, {2, 0.01}}, 0.05, kTooBig, 0},
      {"whatever row 1 holds", {{-3, 0.01}, {1, 0.04}, {2, 0.01}}, 0.05, kTooBig, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    screen_table t(c.rows);
    double cut = -99.0;
    const bool found = tavik::corz::q_threshold_cut(t.m.get(), t.size, c.alpha, &cut);
    EXPECT_EQ(found, c.message == nullptr);
    EXPECT_EQ(fake_host::take_output(), c.message ? c.message : "");
    EXPECT_EQ(cut, c.message ? -99.0 : c.cut);
  }
}

TEST(QThresholdCut, NoRowsReadsNothing) {
  double cut = 0;
  EXPECT_FALSE(tavik::corz::q_threshold_cut(nullptr, 0, 0.5, &cut));
  EXPECT_EQ(fake_host::output(), kTooSmall);
}

// Runs in a scratch directory, since the psi scores go to "sim0.pcor.est.ini".
using PsiScores = scratch_dir_test;

// A fixed positive-definite covariance: an AR(1)-type band with unequal variances.
void fill_covariance(double** c, int p) {
  for (int i = 1; i <= p; ++i)
    for (int j = 1; j <= p; ++j)
      c[i][j] = std::pow(0.6, std::abs(i - j)) * (1.0 + 0.1 * i) * (1.0 + 0.1 * j) +
                (i == j ? 0.05 * i : 0.0);
}

// The psi score by its definition: the inverse of C on S plus the ridge.
double psi_reference(double** c, const std::vector<int>& set, int n) {
  const int size = static_cast<int>(set.size());
  offset_matrix<double> q(1, size, 1, size), inv(1, size, 1, size);
  for (int a = 1; a <= size; ++a)
    for (int b = 1; b <= size; ++b) q[a][b] = c[set[a - 1]][set[b - 1]];
  for (int a = 1; a <= size; ++a) q[a][a] = q[a][a] + 0.001;
  tavik::toolkit::matrix_inverse(q.get(), inv.get(), size);
  const double r = -inv[1][2] / std::sqrt(inv[1][1] * inv[2][2]);
  return 0.5 * std::log((1 + r) / (1 - r)) * std::sqrt(static_cast<double>(n - size - 1));
}

std::string psi_file_text(const std::vector<double>& psi, int p) {
  std::string text;
  char line[128];
  int k = 0;
  for (int i = 1; i < p; ++i)
    for (int j = i + 1; j <= p; ++j) {
      std::snprintf(line, sizeof line, " %d %d %g\n", i, j, psi[k++]);
      text += line;
    }
  return text;
}

struct psi_inputs {
  explicit psi_inputs(int p_)
      : p(p_), pairs(static_cast<int>(tavik::corz::pair_count(p_))), cov(1, p, 1, p),
        first(1, pairs), second(1, pairs), normal(1, pairs), psi(1, pairs),
        // Cut at (1 + 3)/2 = 2 for alpha = 0.05.
        table({{0.5, 0.9}, {1.0, 0.5}, {3.0, 0.001}}) {
    fill_covariance(cov.get(), p);
    int k = 0;
    for (int i = 1; i < p; ++i)
      for (int j = i + 1; j <= p; ++j) {
        ++k;
        first[k] = i;
        second[k] = j;
        normal[k] = 0.0;
        psi[k] = 7.0;
      }
  }
  tavik::corz::psi_outcome run(int M, int n, double alpha = 0.05) {
    tavik::host::interrupt_poll interrupt;
    return run(M, n, alpha, interrupt);
  }
  tavik::corz::psi_outcome run(int M, int n, double alpha, tavik::host::interrupt_poll& poll) {
    return tavik::corz::psi_calculation(M, n, p, table.size, table.m.get(), cov.get(), alpha,
                                        implied_nodes ? nullptr : first.get(),
                                        implied_nodes ? nullptr : second.get(), normal.get(),
                                        psi.get(), poll);
  }
  bool implied_nodes = false;  // pass no node arrays: the pair list's own order
  int p, pairs;
  offset_matrix<double> cov;
  offset_vector<int> first, second;
  offset_vector<double> normal, psi;
  screen_table table;
};

bool same(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

TEST_F(PsiScores, ConditioningSetsFromTheSmallerList) {
  // p = 5, pairs above the cut 2: (1,2) 5, (1,3) 4, (1,4) 3, (2,5) 6, (3,4) 2.5.
  // Lists: 1 {2,3,4}, 2 {1,5}, 3 {1,4}, 4 {1,3}, 5 {2}.
  using set = std::vector<int>;
  struct Case {
    const char* name;
    int M, n;
    std::vector<set> sets;  // in pair order (1,2), (1,3), ..., (4,5)
  };
  const Case cases[] = {
      {"no truncation; equal sizes take the second node's list; a list holding only the "
       "partner gives (i, j)",
       10, 30,
       {{1, 2, 5}, {1, 3, 4}, {1, 4, 3}, {1, 5, 2}, {2, 3, 1, 4}, {2, 4, 1, 3}, {2, 5},
        {3, 4, 1}, {3, 5, 2}, {4, 5, 2}}},
      {"M = 1 keeps the highest-scoring neighbour", 1, 30,
       {{1, 2, 5}, {1, 3}, {1, 4}, {1, 5, 2}, {2, 3, 1}, {2, 4, 1}, {2, 5}, {3, 4, 1},
        {3, 5, 2}, {4, 5, 2}}},
      {"M = 0 empties every list", 0, 30,
       {{1, 2}, {1, 3}, {1, 4}, {1, 5}, {2, 3}, {2, 4}, {2, 5}, {3, 4}, {3, 5}, {4, 5}}},
      {"n - |S| - 1 < 0 gives NaN, = 0 gives 0", 10, 4,
       {{1, 2, 5}, {1, 3, 4}, {1, 4, 3}, {1, 5, 2}, {2, 3, 1, 4}, {2, 4, 1, 3}, {2, 5},
        {3, 4, 1}, {3, 5, 2}, {4, 5, 2}}},
  };
  for (const Case& c : cases) {
    for (bool implied : {false, true}) {
      SCOPED_TRACE(c.name);
      SCOPED_TRACE(implied ? "nodes implied by the pair index" : "node arrays");
      fake_host::reset();
      psi_inputs in(5);
      in.implied_nodes = implied;
      const int pos12 = 1, pos13 = 2, pos14 = 3, pos25 = 7, pos34 = 8;
      in.normal[pos12] = 5;
      in.normal[pos13] = 4;
      in.normal[pos14] = 3;
      in.normal[pos25] = 6;
      in.normal[pos34] = 2.5;
      in.normal[5] = 2.0;  // (2,3) at the cut itself: not above it
      ASSERT_EQ(in.run(c.M, c.n), tavik::corz::psi_outcome::written);
      EXPECT_EQ(fake_host::output(), "");
      std::vector<double> want;
      for (int k = 1; k <= in.pairs; ++k) {
        want.push_back(psi_reference(in.cov.get(), c.sets[k - 1], c.n));
        EXPECT_TRUE(same(in.psi[k], want.back())) << "pair " << k << ": " << in.psi[k]
                                                   << " != " << want.back();
      }
      EXPECT_EQ(slurp("sim0.pcor.est.ini"), psi_file_text(want, in.p));
    }
  }
}

TEST_F(PsiScores, NodeArraysNamingAPairTwiceGiveEachNeighbourOnce) {
  // Through the exported shell, node arrays (1,3), (1,4), (1,3), (2,3), (2,3), (2,4), all
  // above the cut: lists 1 {3,4,3}, 2 {3,3,4}, 3 {1,1,2,2} cut to M = 3, 4 {1,2}. Pair
  // (1,2) has equal counts and takes list 2, so S = (1,2,3,4), not (1,2,3,3,4).
  psi_inputs in(4);
  const int nodes[][2] = {{1, 3}, {1, 4}, {1, 3}, {2, 3}, {2, 3}, {2, 4}};
  for (int k = 1; k <= 6; ++k) {
    in.first[k] = nodes[k - 1][0];
    in.second[k] = nodes[k - 1][1];
    in.normal[k] = 3.0 + k;
  }
  const int n = 30;
  EXPECT_EQ(psi_calculation(3, n, in.p, in.table.size, in.table.m.get(), in.cov.get(), 0.05,
                            in.first.get(), in.second.get(), in.normal.get(), in.psi.get()),
            0);
  EXPECT_EQ(fake_host::output(), "");
  EXPECT_EQ(in.psi[1], psi_reference(in.cov.get(), {1, 2, 3, 4}, n));
}

TEST_F(PsiScores, EmptyListGivesTheRidgedFisherScore) {
  psi_inputs in(3);  // no pair above the cut
  const int n = 20;
  ASSERT_EQ(in.run(2, n), tavik::corz::psi_outcome::written);
  std::vector<double> want;
  int k = 0;
  for (int i = 1; i < 3; ++i)
    for (int j = i + 1; j <= 3; ++j) {
      const double r =
          in.cov[i][j] / std::sqrt((in.cov[i][i] + 0.001) * (in.cov[j][j] + 0.001));
      want.push_back(0.5 * std::log((1 + r) / (1 - r)) * std::sqrt(n - 3.0));
      EXPECT_NEAR(in.psi[++k], want.back(), 1e-13);
      const double unridged = in.cov[i][j] / std::sqrt(in.cov[i][i] * in.cov[j][j]);
      EXPECT_LT(std::fabs(in.psi[k]), std::fabs(std::atanh(unridged) * std::sqrt(n - 3.0)));
    }
  // Three lines in pair order (1,2), (1,3), (2,3).
  std::vector<double> exact(in.psi.get() + 1, in.psi.get() + 4);
  EXPECT_EQ(slurp("sim0.pcor.est.ini"), psi_file_text(exact, 3));
  EXPECT_EQ(slurp("sim0.pcor.est.ini").substr(0, 5), " 1 2 ");
}

TEST_F(PsiScores, NoCutLeavesPsiAndAnyEarlierFile) {
  { std::ofstream("sim0.pcor.est.ini") << "earlier\n"; }
  psi_inputs in(4);
  EXPECT_EQ(in.run(3, 30, 0.001), tavik::corz::psi_outcome::no_cut);
  EXPECT_EQ(fake_host::output(), kTooSmall);
  for (int k = 1; k <= in.pairs; ++k) EXPECT_EQ(in.psi[k], 7.0);
  EXPECT_EQ(slurp("sim0.pcor.est.ini"), "earlier\n");
}

TEST_F(PsiScores, FileThatCannotBeOpenedIsReported) {
  ASSERT_EQ(mkdir("sim0.pcor.est.ini", 0700), 0);
  psi_inputs in(4);
  EXPECT_EQ(in.run(3, 30), tavik::corz::psi_outcome::not_written);
  EXPECT_EQ(fake_host::output(),
            "Cannot open \"sim0.pcor.est.ini\" for writing: nothing was written\n");
}

TEST_F(PsiScores, FailedAllocationReleasesEverythingAndWritesNothing) {
  // Through the exported shell: the report, then the call is abandoned.
  for (long k = 1; k <= 40; ++k) {
    SCOPED_TRACE(k);
    fake_host::reset();
    counting_heap::reset();
    psi_inputs in(5);
    in.normal[1] = 5;
    in.normal[7] = 6;
    const long before = counting_heap::live_blocks();
    counting_heap::fail_request(k);
    EXPECT_EQ(psi_calculation(3, 30, in.p, in.table.size, in.table.m.get(), in.cov.get(), 0.05,
                              in.first.get(), in.second.get(), in.normal.get(), in.psi.get()),
              0);
    EXPECT_EQ(counting_heap::live_blocks(), before);
    if (counting_heap::failures() == 0) {
      EXPECT_TRUE(exists("sim0.pcor.est.ini"));
      break;  // every request of the call has been failed once
    }
    EXPECT_NE(fake_host::output().find("allocation failure"), std::string::npos);
    EXPECT_FALSE(exists("sim0.pcor.est.ini"));
  }
}

// Several chunks of pairs, lists of every size up to M and truncated ones: the psi
// scores and the file of one thread, bit for bit and byte for byte, on 2, 3 and 8.
TEST_F(PsiScores, SameScoresAndFileForAnyThreadCount) {
  psi_inputs in(200);  // 19900 pairs: five chunks
  in.implied_nodes = true;
  for (int k = 1; k <= in.pairs; ++k) in.normal[k] = 4.0 * std::fabs(std::sin(0.7 * k * k + k));
  std::vector<double> want;
  std::string want_file;
  for (int threads : {1, 2, 3, 8}) {
    SCOPED_TRACE(threads);
    tavik::parallel::set_thread_count(threads);
    for (int k = 1; k <= in.pairs; ++k) in.psi[k] = 7.0;
    ASSERT_EQ(in.run(6, 30), tavik::corz::psi_outcome::written);
    std::vector<double> got(in.psi.get() + 1, in.psi.get() + in.pairs + 1);
    if (threads == 1) {
      want = got;
      want_file = slurp("sim0.pcor.est.ini");
      ASSERT_EQ(std::count(want_file.begin(), want_file.end(), '\n'), in.pairs);
      continue;
    }
    EXPECT_EQ(std::memcmp(got.data(), want.data(), sizeof(double) * in.pairs), 0);
    EXPECT_TRUE(slurp("sim0.pcor.est.ini") == want_file);
  }
  // A variable with NaN covariances makes ludcmp report; the reports, like the scores,
  // are those of one thread.
  std::string console;
  for (int v = 1; v <= in.p; ++v) in.cov[7][v] = in.cov[v][7] = kNaN;
  for (int threads : {1, 8}) {
    SCOPED_TRACE(threads);
    tavik::parallel::set_thread_count(threads);
    fake_host::take_output();
    ASSERT_EQ(in.run(6, 30), tavik::corz::psi_outcome::written);
    if (threads == 1) {
      console = fake_host::output();
      EXPECT_NE(console.find("Singular matrix in routine LUDCMP"), std::string::npos);
    } else {
      EXPECT_EQ(fake_host::output(), console);
    }
  }
  fill_covariance(in.cov.get(), in.p);
  tavik::parallel::set_thread_count(1);
  // The file is fprintf's, line by line.
  std::string printed;
  char line[64];
  int k = 0;
  for (int i = 1; i < in.p; ++i)
    for (int j = i + 1; j <= in.p; ++j) {
      std::snprintf(line, sizeof line, " %d %d %g\n", i, j, want[k++]);
      printed += line;
    }
  EXPECT_TRUE(printed == want_file);
}

// The psi scores of a whole graph as the definition computes them, with the exported
// toolkit only: lists appended in pair order, cut to the M highest scores by indexx,
// the set ordered by indexx_integer, the ridged matrix on row pointers, ludcmp, and
// lubksb on e_1 and e_2, symmetrised as matrix_inverse symmetrises. The console reports
// come out in pair order.
std::vector<double> psi_twin(double** cov, const double* normal, int p, int n, int M,
                             double cut) {
  std::vector<std::vector<int>> list(p + 1);
  std::vector<std::vector<double>> score(p + 1);
  int k = 0;
  for (int i = 1; i < p; ++i)
    for (int j = i + 1; j <= p; ++j)
      if (normal[++k] > cut) {
        list[i].push_back(j);
        score[i].push_back(normal[k]);
        list[j].push_back(i);
        score[j].push_back(normal[k]);
      }
  for (int v = 1; v <= p; ++v) {
    const int c = static_cast<int>(list[v].size());
    if (c <= M) continue;
    std::vector<int> order(c + 1);
    std::vector<int> kept;
    if (M > 0) {
      indexx(c, score[v].data() - 1, order.data());
      for (int t = c - M + 1; t <= c; ++t) kept.push_back(list[v][order[t] - 1]);
    }
    list[v] = kept;
  }
  std::vector<double> psi;
  for (int i = 1; i < p; ++i)
    for (int j = i + 1; j <= p; ++j) {
      const std::vector<int>& chosen = list[i].size() < list[j].size() ? list[i] : list[j];
      std::vector<int> set = {i, j};
      const int c = static_cast<int>(chosen.size());
      if (c >= 2) {
        std::vector<int> order(c + 1);
        indexx_integer(c, chosen.data() - 1, order.data());
        for (int t = 1; t <= c; ++t) {
          const int x = chosen[order[t] - 1];
          if (x != i && x != j && (t == 1 || x != chosen[order[t - 1] - 1])) set.push_back(x);
        }
      } else if (c == 1 && chosen[0] != i && chosen[0] != j) {
        set.push_back(chosen[0]);
      }
      const int size = static_cast<int>(set.size());
      offset_matrix<double> q(1, size, 1, size);
      for (int a = 1; a <= size; ++a)
        for (int b = 1; b <= size; ++b) q[a][b] = cov[set[a - 1]][set[b - 1]];
      for (int a = 1; a <= size; ++a) q[a][a] = q[a][a] + 0.001;
      offset_vector<int> piv(1, size);
      offset_vector<double> c1(1, size), c2(1, size);
      double d;
      ludcmp(q.get(), size, piv.get(), &d);
      for (int a = 1; a <= size; ++a) c1[a] = c2[a] = 0.0;
      c1[1] = 1.0;
      c2[2] = 1.0;
      lubksb(q.get(), size, piv.get(), c1.get());
      lubksb(q.get(), size, piv.get(), c2.get());
      const double p11 = (c1[1] + c1[1]) * 0.5;
      double p12 = (c2[1] + c1[2]) * 0.5;
      p12 = (p12 + p12) * 0.5;
      const double p22 = (c2[2] + c2[2]) * 0.5;
      const double r = -p12 / std::sqrt(p11 * p22);
      psi.push_back(0.5 * std::log((1.0 + r) / (1.0 - r)) *
                    std::sqrt(static_cast<double>(n - size - 1)));
    }
  return psi;
}

bool same_bits(double a, double b) {
  if (std::isnan(a) && std::isnan(b)) return true;
  return std::memcmp(&a, &b, sizeof a) == 0;
}

// Whole graphs, every pair bit for bit against the twin, on covariances that are near
// singular, not symmetric, or hold NaN, infinities, signed zeros, zero variances and
// huge values; bounds from 0 to beyond p (sets of every size, the generic loop past
// the sizes with code of their own); one thread and four.
TEST_F(PsiScores, WholeGraphsBitForBitAgainstTheExportedToolkit) {
  const int p = 30;
  struct Case {
    const char* name;
    void (*fill)(double** c, int p);
  };
  const Case cases[] = {
      {"band covariance", fill_covariance},
      {"covariance of 6 observations: singular but for the ridge",
       [](double** c, int p) {
         std::vector<double> x(6 * (p + 1));
         for (int r = 0; r < 6; ++r)
           for (int v = 1; v <= p; ++v) x[r * (p + 1) + v] = std::sin(1.3 * r * v + 0.4 * v);
         for (int a = 1; a <= p; ++a)
           for (int b = 1; b <= p; ++b) {
             double s = 0.0;
             for (int r = 0; r < 6; ++r) s += x[r * (p + 1) + a] * x[r * (p + 1) + b];
             c[a][b] = s / 6.0;
           }
       }},
      {"not symmetric, signed zeros, a zero variance, huge entries",
       [](double** c, int p) {
         fill_covariance(c, p);
         for (int v = 1; v <= p; ++v) c[4][v] = c[v][4] = (v % 2 ? 0.0 : -0.0);
         c[6][9] += 0.3;
         c[11][12] = 1e200;
         c[12][11] = -1e200;
         c[20][20] = 1e300;
       }},
      {"infinities and NaN off the diagonal",
       [](double** c, int p) {
         fill_covariance(c, p);
         c[2][7] = c[7][2] = std::numeric_limits<double>::infinity();
         c[15][16] = -std::numeric_limits<double>::infinity();
         c[21][25] = c[25][21] = kNaN;
       }},
      {"a NaN variance: reports, on the calling thread",
       [](double** c, int p) {
         fill_covariance(c, p);
         for (int v = 1; v <= p; ++v) c[13][v] = c[v][13] = kNaN;
       }},
      {"a variance of -ridge: a zero row after the ridge",
       [](double** c, int p) {
         fill_covariance(c, p);
         for (int v = 1; v <= p; ++v) c[17][v] = c[v][17] = 0.0;
         c[17][17] = -0.001;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int M : {0, 1, 2, 5, 10, 13, 16, 40}) {
      SCOPED_TRACE("M = " + std::to_string(M));
      psi_inputs in(p);
      in.implied_nodes = true;
      c.fill(in.cov.get(), p);
      for (int k = 1; k <= in.pairs; ++k)
        in.normal[k] = 4.0 * std::fabs(std::sin(0.37 * k * k + 0.1 * k + M));
      const int n = 40;
      fake_host::take_output();
      const std::vector<double> want = psi_twin(in.cov.get(), in.normal.get(), p, n, M, 2.0);
      const std::string console = fake_host::take_output();
      for (int threads : {1, 4}) {
        SCOPED_TRACE(threads);
        tavik::parallel::set_thread_count(threads);
        ASSERT_EQ(in.run(M, n), tavik::corz::psi_outcome::written);
        EXPECT_EQ(fake_host::take_output(), console);
        int differ = 0;
        for (int k = 1; k <= in.pairs; ++k)
          if (!same_bits(in.psi[k], want[k - 1]) && differ++ < 5)
            ADD_FAILURE() << "pair " << k << ": " << in.psi[k] << " != " << want[k - 1];
      }
      tavik::parallel::set_thread_count(1);
    }
  }
}

// Enough pairs for several chunks of the scan that finds the pairs above the cut (65536
// pairs each), with runs of pairs above the cut that cross rows and chunk ends, long gaps
// and a NaN score: the definition's scores for any thread count, whether the nodes come
// from the pair index or from node arrays.
TEST_F(PsiScores, PairsAboveTheCutFoundAcrossScanChunks) {
  const int p = 420;  // 87990 pairs
  psi_inputs in(p);
  for (int k = 1; k <= in.pairs; ++k) {
    const bool run = (k / 700) % 5 == 0;  // runs of 700 pairs in a row above the cut
    in.normal[k] = run ? 2.5 + std::fabs(std::sin(0.3 * k)) : 1.9 * std::fabs(std::sin(0.11 * k * k));
  }
  for (int k = 65530; k <= 65542; ++k) in.normal[k] = 3.0 + 0.01 * k;  // across a chunk end
  in.normal[40000] = kNaN;
  const int n = 40;
  for (int M : sweep_tables::pick({3, 12}, {3})) {
    const std::vector<double> want = psi_twin(in.cov.get(), in.normal.get(), p, n, M, 2.0);
    fake_host::take_output();
    for (bool implied : {true, false})
      for (int threads : sweep_tables::pick({1, 2, 3, 8}, {3})) {
        SCOPED_TRACE("M = " + std::to_string(M) + (implied ? ", implied nodes" : ", node arrays") +
                     ", threads " + std::to_string(threads));
        tavik::parallel::set_thread_count(threads);
        in.implied_nodes = implied;
        ASSERT_EQ(in.run(M, n), tavik::corz::psi_outcome::written);
        int differ = 0;
        for (int k = 1; k <= in.pairs; ++k)
          if (!same_bits(in.psi[k], want[k - 1]) && differ++ < 5)
            ADD_FAILURE() << "pair " << k << ": " << in.psi[k] << " != " << want[k - 1];
      }
  }
  tavik::parallel::set_thread_count(1);
}

TEST_F(PsiScores, InterruptInThePairLoopWritesNothing) {
  psi_inputs in(50);  // 1225 pairs: one chunk, one poll after it
  tavik::host::interrupt_poll poll;
  std::this_thread::sleep_for(std::chrono::milliseconds(120));  // the poll is due
  fake_host::interrupt_at(1);
  EXPECT_THROW(in.run(3, 30, 0.05, poll), tavik::user_interrupt);
  EXPECT_EQ(fake_host::interrupt_checks(), 1);
  EXPECT_FALSE(exists("sim0.pcor.est.ini"));
}

}  // namespace
