// tavik1 and tavik_sub end to end on the fake host: files and their formats, the
// stop after a missing cut, failed allocations at every request, unopenable files and
// the subsampled size at p = 448.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "support/counting_heap.h"
#include "support/fake_host.h"
#include "support/scratch_dir.h"
#include "support/test_data.h"
#include "corz/pair_scores.h"
#include "corz/pipeline.h"
#include "corz/score_normalisation.h"
#include "parallel/parallel.h"
#include "tavik.h"

namespace {

// Runs tavik1 and tavik_sub through their pointer arguments and checks what they leave behind: the
// files, the console text held by the fake host and the counted heap blocks. A graph_call holds
// one set of arguments, which a test may alter before it runs them. The host's random state and
// captured output are shared between runs, so runs that are compared start from a reset with the
// same seed. The later tests call the stages, the threshold scan and the pair walks directly, with
// pairs numbered from 1 in row order.
const char kTooSmall[] = "The given q-threshold value is too small\n";

using test_data::chain_data;

// One argument set for both entries. The data lie observation after observation, so variable k of
// observation r (both from 0) is data[r * p + k], and n, p and data must change together.
struct graph_call {
  std::vector<double> data;
  int M, n, p;
  double alpha1, alpha2;
  int k_max, k_min, sweeps;
  void run() const {
    tavik1(data.data(), &M, &n, &p, &alpha1, &alpha2, &k_max, &k_min, &sweeps);
  }
  // Same arguments without alpha2, which tavik_sub does not take.
  void run_sub() const { tavik_sub(data.data(), &M, &n, &p, &alpha1, &k_max, &k_min, &sweeps); }
};

using GraphEntry = scratch_dir_test;

// 80 observations from seed 3, M = 3, both alphas 0.2, K from 2 to 3 and two sweeps.
graph_call chain_call(int p) { return {chain_data(80, p, 3), 3, 80, p, 0.2, 0.2, 3, 2, 2}; }

TEST_F(GraphEntry, AdjacencyMarksPairsAbovePsiCutSymmetrically) {
  const graph_call call = chain_call(8);
  call.run();
  ASSERT_EQ(fake_host::output(), "working subdata size=28\n");
  const std::vector<std::string> psi = lines("sim0.pcor.est.ini");
  ASSERT_EQ(psi.size(), 28u);
  const std::vector<std::string> mat = lines("sim0.mat");
  ASSERT_EQ(mat.size(), 8u);
  // Row and column 0 are unused, so that a[i][j] takes the node numbers as the psi file writes
  // them.
  std::vector<std::vector<int>> a(9, std::vector<int>(9, -1));
  for (int i = 1; i <= 8; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(mat[i - 1].size(), 16u);  // " %d" eight times, nothing after the last
    for (int j = 1; j <= 8; ++j) {
      // Entry j takes two characters, the blank at 2j - 2 and its digit at 2j - 1: j = 3 is read
      // from position 5.
      ASSERT_EQ(mat[i - 1][2 * j - 2], ' ');
      a[i][j] = mat[i - 1][2 * j - 1] - '0';
    }
  }
  // The psi normal score grows with |psi|: the edges are the pairs of largest |psi|.
  double smallest_edge = INFINITY, largest_other = -INFINITY;
  int k = 0, edges = 0;
  for (int i = 1; i < 8; ++i)
    for (int j = i + 1; j <= 8; ++j) {
      int li, lj;
      double value;
      // The k-th line must belong to the k-th pair of this walk: (1,2), (1,3), up to (7,8).
      ASSERT_EQ(std::sscanf(psi[k++].c_str(), " %d %d %lg", &li, &lj, &value), 3);
      EXPECT_EQ(li, i);
      EXPECT_EQ(lj, j);
      EXPECT_EQ(a[i][j], a[j][i]);
      if (a[i][j] == 1) {
        ++edges;
        smallest_edge = std::fmin(smallest_edge, std::fabs(value));
      } else {
        EXPECT_EQ(a[i][j], 0);
        largest_other = std::fmax(largest_other, std::fabs(value));
      }
    }
  for (int i = 1; i <= 8; ++i) EXPECT_EQ(a[i][i], 0);
  // Without an edge smallest_edge would stay infinite and the comparison below would pass without
  // testing anything.
  EXPECT_GT(edges, 0);
  EXPECT_GT(smallest_edge, largest_other);
  EXPECT_EQ(a[1][2], 1);  // the chain's links are the strongest partial correlations
}

TEST_F(GraphEntry, SameSeedSameFilesAndTavikSubAgrees) {
  const graph_call call = chain_call(6);
  fake_host::reset(99);
  call.run();
  const std::string psi = slurp("sim0.pcor.est.ini"), mat = slurp("sim0.mat");
  ASSERT_FALSE(psi.empty());
  ASSERT_FALSE(mat.empty());
  fake_host::reset(99);
  call.run();
  EXPECT_EQ(slurp("sim0.pcor.est.ini"), psi);
  EXPECT_EQ(slurp("sim0.mat"), mat);
  // With the file gone, the psi scores read next can only come from tavik_sub.
  ASSERT_EQ(std::remove("sim0.pcor.est.ini"), 0);
  fake_host::reset(99);
  call.run_sub();
  EXPECT_EQ(slurp("sim0.pcor.est.ini"), psi);
  EXPECT_EQ(fake_host::output(), "working subdata size=15\n");
}

TEST_F(GraphEntry, NoCutInEitherStage) {
  graph_call call = chain_call(6);
  // No q-value falls below a level of 0, so the psi stage finds no cut. Its scores are already on
  // disk by then, but the adjacency file is not written.
  call.alpha2 = 0.0;
  call.run();
  // Taking the output also empties it, so the second call is compared with its own lines alone.
  EXPECT_EQ(fake_host::take_output(), std::string("working subdata size=15\n") + kTooSmall);
  EXPECT_TRUE(exists("sim0.pcor.est.ini"));
  EXPECT_FALSE(exists("sim0.mat"));
  ASSERT_EQ(std::remove("sim0.pcor.est.ini"), 0);
  // Without a correlation-stage cut nothing follows: no psi stage, no file.
  call.alpha1 = 0.0;
  call.alpha2 = 0.2;
  call.run();
  EXPECT_EQ(fake_host::take_output(), std::string("working subdata size=15\n") + kTooSmall);
  EXPECT_FALSE(exists("sim0.pcor.est.ini"));
  EXPECT_FALSE(exists("sim0.mat"));
}

TEST_F(GraphEntry, EngineThatCannotFillItsTableStopsTheCall) {
  graph_call call = chain_call(6);
  call.k_min = 3;
  call.k_max = 2;  // outside 2 <= K_min <= K_max: the engine prints its line and refuses
  call.run();
  call.run_sub();
  // A threshold message here would mean that the scan had read a table the engine never filled.
  EXPECT_EQ(fake_host::output().find("q-threshold"), std::string::npos) << fake_host::output();
  EXPECT_FALSE(exists("sim0.pcor.est.ini"));
  EXPECT_FALSE(exists("sim0.mat"));
}

TEST_F(GraphEntry, TooFewVariables) {
  graph_call call = chain_call(2);
  call.run();
  call.run_sub();
  EXPECT_EQ(fake_host::output(),
            "tavik1 needs at least 3 variables (p = 2): nothing was written\n"
            "tavik_sub needs at least 3 variables (p = 2): nothing was written\n");
  // The refusal comes before any random draw or counted allocation.
  EXPECT_EQ(fake_host::draws(), 0);
  EXPECT_EQ(counting_heap::requests(), 0);
}

TEST_F(GraphEntry, UnopenableAdjacencyFileIsReported) {
  // A directory of that name cannot be opened for writing, so the open fails whatever the user's
  // permissions.
  ASSERT_EQ(mkdir("sim0.mat", 0700), 0);
  chain_call(6).run();
  EXPECT_EQ(fake_host::output(),
            "working subdata size=15\nCannot open \"sim0.mat\" for writing: nothing was written\n");
  EXPECT_TRUE(exists("sim0.pcor.est.ini"));
}

// Round k lets the k-th heap request fail, so the failure moves one request further into the call
// each time. The first round without a failure has passed the last request, and there the call
// must succeed.
TEST_F(GraphEntry, FailedAllocationAnywhereAbandonsTheCall) {
  const graph_call call = chain_call(8);
  for (long k = 1;; ++k) {
    SCOPED_TRACE(k);
    fake_host::reset();
    counting_heap::reset();
    counting_heap::fail_request(k);
    call.run();
    // Holds for abandoned and completed calls alike: every block taken is given back.
    EXPECT_EQ(counting_heap::live_blocks(), 0);
    if (counting_heap::failures() == 0) {
      EXPECT_TRUE(exists("sim0.mat")) << fake_host::output();
      break;
    }
    EXPECT_NE(fake_host::output().find("allocation failure"), std::string::npos);
    EXPECT_FALSE(exists("sim0.mat"));
    // The psi file exists only if the failure came after it was written, so the result of the
    // removal is ignored.
    std::remove("sim0.pcor.est.ini");
    // Ends the test should the call keep failing, since the loop has no other bound.
    ASSERT_LT(k, 1000);
  }
}

TEST_F(GraphEntry, JustAboveTheSubsampleLimitHalvesBothStages) {
  // p = 448: N = 100128, so Y = 2 and each stage screens N/2 = 50064 pairs.
  graph_call call = chain_call(448);
  call.n = 20;
  call.data = chain_data(20, 448, 5);
  call.k_max = call.k_min = 2;
  call.sweeps = 1;
  call.M = 2;
  call.run();
  // 27 characters are exactly this line with its newline; whatever the call prints afterwards is
  // left open.
  EXPECT_EQ(fake_host::output().substr(0, 27), "working subdata size=50064\n");
}

TEST_F(GraphEntry, PipelineOnLentColumnMajorDataGivesTheFiles) {
  // The stages the .Call entry runs: the data variable after variable, the psi scores
  // and normal scores in caller memory, reasons as values and no file.
  const graph_call call = chain_call(8);
  fake_host::reset(17);
  call.run();
  const std::vector<std::string> psi_lines = lines("sim0.pcor.est.ini");
  const std::vector<std::string> mat = lines("sim0.mat");
  ASSERT_EQ(std::remove("sim0.pcor.est.ini"), 0);
  ASSERT_EQ(std::remove("sim0.mat"), 0);

  std::vector<double> columns(call.data.size());
  // Transposes to variable after variable: variable k starts at k * n.
  for (int r = 0; r < call.n; ++r)
    for (int k = 0; k < call.p; ++k) columns[k * call.n + r] = call.data[r * call.p + k];
  const int pairs = 28;
  std::vector<double> psi(pairs), normal(pairs);
  tavik::corz::graph_settings settings;
  settings.max_neighbours = call.M;
  settings.alpha1 = call.alpha1;
  settings.alpha2 = call.alpha2;
  settings.k_max = call.k_max;
  settings.k_min = call.k_min;
  settings.sweeps = call.sweeps;
  fake_host::reset(17);
  tavik::corz::stage_result first, second;
  const long before = counting_heap::live_blocks();
  {
    // Declared before the storage that uses it, and so destroyed after it.
    tavik::corz::graph_loans loans;
    // The stages count pairs from 1, so the lent pointers sit one before the first element and
    // index 1 reaches psi[0].
    loans.psi = psi.data() - 1;
    loans.score = normal.data() - 1;
    tavik::corz::graph_storage s(call.n, call.p, 1, loans);
    first = tavik::corz::run_correlation_stage(s, columns.data(),
                                               tavik::corz::data_layout::by_variable, settings,
                                               nullptr);
    ASSERT_EQ(first.reason, tavik::host::reason::done);
    // The second stage takes no result of the first as an argument; what it needs is carried in s,
    // so the order of the two calls matters.
    second = tavik::corz::run_psi_stage(s, settings, nullptr);
    ASSERT_EQ(second.reason, tavik::host::reason::done);
    // Every pair screened: the minimum fdr of the non-edges is the table's q-value at the
    // last non-edge row.
    const double minimum = tavik::corz::non_edge_fdr_minimum(s, second);
    int below = 0;
    for (int k = 0; k < pairs; ++k) below += normal[k] > second.cut ? 0 : 1;
    // The table's rows start at 1, so at least one non-edge is needed for table[below] to be a
    // row.
    ASSERT_GT(below, 0);
    // Rows ascend by score while q-values fall, so with 20 non-edges row 20 would hold their
    // smallest q-value.
    EXPECT_EQ(minimum, s.table[below][4]);
  }
  EXPECT_EQ(counting_heap::live_blocks(), before);
  EXPECT_EQ(fake_host::output(), "working subdata size=28\n");
  EXPECT_FALSE(exists("sim0.pcor.est.ini"));
  EXPECT_FALSE(exists("sim0.mat"));
  for (int k = 0; k < pairs; ++k) {
    char want[64];
    int i, j;
    tavik::corz::pair_nodes(k + 1, call.p, &i, &j);
    // The file keeps only the six significant digits of %g, so the lent scores are compared as
    // text in the same format.
    std::snprintf(want, sizeof want, " %d %d %g", i, j, psi[k]);
    EXPECT_EQ(psi_lines[k], want) << k;
    EXPECT_EQ(mat[i - 1][2 * j - 1] - '0', normal[k] > second.cut ? 1 : 0) << k;
  }
  EXPECT_EQ(first.rows, pairs);
  EXPECT_GE(first.fit.k, 2);
  EXPECT_GE(second.fit.k, 2);
}

// The edges after the second fit over several chunks of pairs (65536 each): the pairs
// above the cut in pair order with their nodes and scores, a NaN never above it, for
// any thread count.
TEST_F(GraphEntry, PairsAboveTheCutInPairOrderForAnyThreadCount) {
  // Two full chunks cover 131072 pairs, which leaves 3868 for the third.
  const int p = 520;  // 134940 pairs: three chunks
  const int pairs = static_cast<int>(tavik::corz::pair_count(p));
  std::vector<double> normal(pairs + 1);
  for (int k = 1; k <= pairs; ++k) normal[k] = std::sin(0.001 * k * k) * 3.0;
  normal[65536] = normal[65537] = 5.0;  // both sides of a chunk end
  normal[70000] = NAN;
  const double cut = 2.0;
  std::vector<int> want_i, want_j;
  std::vector<double> want_v;
  // The serial walk gives the expected edges, independent of chunks and threads.
  tavik::corz::for_each_pair(p, [&](std::int64_t k, int i, int j) {
    if (normal[k] > cut) {
      want_i.push_back(i);
      want_j.push_back(j);
      want_v.push_back(normal[k]);
    }
  });
  for (int threads : {1, 2, 3, 8}) {
    SCOPED_TRACE(threads);
    tavik::parallel::set_thread_count(threads);
    // The count comes first because it sizes the arrays that pairs_above_cut fills.
    const int edges = tavik::corz::count_above_cut(p, normal.data(), cut);
    ASSERT_EQ(edges, static_cast<int>(want_i.size()));
    std::vector<int> got_i(edges + 1, -1), got_j(edges + 1, -1);
    std::vector<double> got_v(edges + 1, -1.0);
    tavik::corz::pairs_above_cut(p, normal.data(), cut, got_i.data(), got_j.data(), got_v.data());
    EXPECT_TRUE(std::equal(want_i.begin(), want_i.end(), got_i.begin()));
    EXPECT_TRUE(std::equal(want_j.begin(), want_j.end(), got_j.begin()));
    EXPECT_TRUE(std::equal(want_v.begin(), want_v.end(), got_v.begin()));
    EXPECT_EQ(got_i[edges], -1);  // nothing written past the edges
  }
  // The thread count outlives the test, so it is set back to one.
  tavik::parallel::set_thread_count(1);
  EXPECT_EQ(tavik::corz::count_above_cut(p, normal.data(), INFINITY), 0);
}

TEST_F(GraphEntry, ReasonsAreValuesAndTheScanMatchesTheEntries) {
  using tavik::host::reason;
  EXPECT_EQ(tavik::corz::graph_arguments_reason(10, 2), reason::refused);
  EXPECT_EQ(tavik::corz::graph_arguments_reason(0, 5), reason::refused);
  // 70000 variables would make 2449965000 pairs, more than a 32-bit int can hold.
  EXPECT_EQ(tavik::corz::graph_arguments_reason(10, 70000), reason::refused);
  EXPECT_EQ(tavik::corz::graph_arguments_reason(10, 3), reason::done);
  // Rows: score ascending, q-values falling: 0.9, 0.5, 0.2, 0.01.
  tavik::offset_matrix<double> t(1, 4, 1, 4);
  const double score[] = {0.1, 1.0, 2.0, 4.0}, q[] = {0.9, 0.5, 0.2, 0.01};
  for (int r = 1; r <= 4; ++r) {
    t[r][3] = score[r - 1];
    t[r][4] = q[r - 1];
  }
  struct Case { double alpha; reason want; double cut; };
  // The cut lies midway between the scores on either side of the crossing. At 0.1 the q-values
  // cross between 0.2 and 0.01, giving (2 + 4) / 2 = 3; at 0.3 between 0.5 and 0.2, giving (1 + 2)
  // / 2 = 1.5. 0.005 is below every q-value and 0.95 above them all, so neither has a cut.
  const Case cases[] = {{0.005, reason::too_small, 0}, {0.1, reason::done, 3.0},
                        {0.3, reason::done, 1.5}, {0.95, reason::too_big, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.alpha);
    double cut = -1, entry_cut = -1;
    EXPECT_EQ(tavik::corz::threshold_scan(t.get(), 4, c.alpha, &cut), c.want);
    fake_host::reset();
    const bool entry = tavik::corz::q_threshold_cut(t.get(), 4, c.alpha, &entry_cut);
    EXPECT_EQ(entry, c.want == reason::done);
    if (entry) {
      EXPECT_EQ(cut, c.cut);
      EXPECT_EQ(cut, entry_cut);
    }
  }
  // The single row has q = 0.9, above 0.5, so there is no cut to store and a null result pointer
  // is accepted.
  EXPECT_EQ(tavik::corz::threshold_scan(t.get(), 1, 0.5, nullptr), reason::too_small);
}

TEST_F(GraphEntry, PairWalkVisitsEveryPairInIndexOrder) {
  for (int p : {2, 3, 7}) {
    int expected = 0;
    tavik::corz::for_each_pair(p, [&](int k, int i, int j) {
      ++expected;
      EXPECT_EQ(k, expected);
      // pair_index must invert the walk: the nodes it hands out lead back to the same k.
      EXPECT_EQ(tavik::corz::pair_index(i, j, p), k);
      EXPECT_LT(i, j);
    });
    EXPECT_EQ(expected, p * (p - 1) / 2);
    int seen = 0;
    // Starts at the second pair and stops one before the last. For p = 7 that is 2 to 20, 19
    // pairs; for p = 2 the range 2 to 0 is empty and nothing may be visited.
    tavik::corz::for_pair_range(p, 2, p * (p - 1) / 2 - 1, [&](int k, int, int) {
      EXPECT_EQ(k, 2 + seen);
      ++seen;
    });
    EXPECT_EQ(seen, std::max(0, p * (p - 1) / 2 - 2));
  }
}

}  // namespace
