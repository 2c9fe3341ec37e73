// The graph entries end to end on the fake host: the same files, console text and draws
// for 1, 2, 3 and 8 threads; and on data with ties everywhere, the same files as a twin
// of the pipeline that orders both subsamples by indexx's heap sort.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "arrays/arrays.h"
#include "corsel/screening_engine.h"
#include "corz/pair_scores.h"
#include "corz/psi_scores.h"
#include "corz/score_normalisation.h"
#include "host/host.h"
#include "parallel/parallel.h"
#include "support/fake_host.h"
#include "support/library_state.h"
#include "support/scratch_dir.h"
#include "support/sweep_tables.h"
#include "support/test_data.h"
#include "tavik.h"

namespace {

using tavik::offset_matrix;
using tavik::offset_vector;

struct graph_call {
  std::vector<double> data;
  int M, n, p;
  double alpha1, alpha2;
  int k_max, k_min, sweeps;
  void run() const { tavik1(data.data(), &M, &n, &p, &alpha1, &alpha2, &k_max, &k_min, &sweeps); }
  void run_sub() const { tavik_sub(data.data(), &M, &n, &p, &alpha1, &k_max, &k_min, &sweeps); }
};

using test_data::chain_data;

// Every column a permutation of n/5 values each of -2, -1, 0, 1 and 2 (mean exactly 0, so
// centring changes nothing), each column the previous one with three pairs swapped:
// neighbours correlate, and every covariance is an exact multiple of 1/n, so equal
// correlations, scores and normal scores abound.
std::vector<double> tied_chain_data(int n, int p, unsigned seed) {
  std::mt19937_64 gen(seed);
  std::vector<double> column(n);
  for (int r = 0; r < n; ++r) column[r] = r % 5 - 2.0;
  std::shuffle(column.begin(), column.end(), gen);
  std::vector<double> values(static_cast<std::size_t>(n) * p);
  for (int k = 0; k < p; ++k) {
    for (int s = 0; s < 3;) {
      const std::size_t a = gen() % n, b = gen() % n;
      if (column[a] == column[b]) continue;  // a swap that changes the column
      std::swap(column[a], column[b]);
      ++s;
    }
    for (int r = 0; r < n; ++r) values[static_cast<std::size_t>(r) * p + k] = column[r];
  }
  return values;
}

struct outcome {
  std::string psi_file, mat_file, console;
  long draws, brackets;
  bool operator==(const outcome& o) const {
    return psi_file == o.psi_file && mat_file == o.mat_file && console == o.console &&
           draws == o.draws && brackets == o.brackets;
  }
};

class ThreadCount : public scratch_dir_test {
 protected:
  void TearDown() override {
    tavik::parallel::set_thread_count(1);
    scratch_dir_test::TearDown();
  }
  template <class Run>
  outcome run_from_seed(Run run) {
    std::remove("sim0.pcor.est.ini");
    std::remove("sim0.mat");
    library_state::empty_spares();
    fake_host::reset(4242);
    run();
    return {slurp("sim0.pcor.est.ini"), slurp("sim0.mat"), fake_host::take_output(),
            fake_host::draws(), fake_host::brackets()};
  }
};

TEST_F(ThreadCount, EntriesWriteTheSameFilesForAnyThreadCount) {
  // p = 40: every pair screened; p = 520: 134940 pairs, so both stages subsample
  // (width 2) through the sample sort.
  struct Case { int n, p; };
  const Case cases[] = {{60, 40}, {30, 520}};
  for (const Case& c : cases) {
    const graph_call call{chain_data(c.n, c.p, 17), 4, c.n, c.p, 0.2, 0.2, 2, 2, 1};
    outcome graph1, sub1;
    for (int threads : sweep_tables::pick({1, 2, 3, 8}, {1, 3})) {
      SCOPED_TRACE("p = " + std::to_string(c.p) + ", threads " + std::to_string(threads));
      tavik::parallel::set_thread_count(threads);
      const outcome graph = run_from_seed([&] { call.run(); });
      const outcome sub = run_from_seed([&] { call.run_sub(); });
      if (threads == 1) {
        graph1 = graph;
        sub1 = sub;
        ASSERT_FALSE(graph.mat_file.empty()) << graph.console;
        EXPECT_EQ(sub.psi_file, graph.psi_file);
        continue;
      }
      EXPECT_TRUE(graph == graph1) << graph.console;
      EXPECT_TRUE(sub == sub1) << sub.console;
    }
  }
}

// The pipeline of tavik1 from its parts, with both subsamples ordered by indexx.
void heap_order_graph(const graph_call& c) {
  using namespace tavik::corz;
  const int n = c.n, p = c.p, pairs = static_cast<int>(pair_count(p));
  const int width = stratum_width(pairs);
  const int capacity = pairs < kSubsampleLimit ? pairs : kSubsampleLimit;
  offset_matrix<double> data(1, n, 1, p), cov(1, p, 1, p), table(1, capacity, 1, 4);
  offset_vector<double> score(1, pairs), psi(1, pairs), set_score(1, capacity);
  offset_vector<int> order(1, pairs), set_first(1, capacity), set_second(1, capacity);
  tavik::host::interrupt_poll poll;
  auto heap_subsample = [&](const double* normal) {
    indexx(pairs, normal, order.get());
    const int blocks = pairs / width, rest = pairs - blocks * width;
    auto take = [&](int row, int base, int span) {
      const int k = order[base + tavik::host::draw_index(span)];
      pair_nodes(k, p, &set_first[row], &set_second[row]);
      set_score[row] = normal[k];
    };
    for (int i = 1; i <= blocks; ++i) take(i, (i - 1) * width, width);
    if (rest > 0) take(blocks + 1, blocks * width, rest);
    return rest > 0 ? blocks + 1 : blocks;
  };
  pair_scores(c.data.data(), n, p, data.get(), cov.get(), score.get(), poll);
  for (int k = 1; k <= pairs; ++k) score[k] = normal_score(score[k]);
  int rows = heap_subsample(score.get());
  ASSERT_TRUE(tavik::corsel::corsel(rows, set_first.get(), set_second.get(), set_score.get(),
                                    table.get(), c.k_max, c.k_min, c.sweeps));
  ASSERT_EQ(psi_calculation(c.M, n, p, rows, table.get(), cov.get(), c.alpha1, nullptr, nullptr,
                            score.get(), psi.get(), poll),
            psi_outcome::written);
  for (int k = 1; k <= pairs; ++k) psi[k] = normal_score(psi[k]);
  rows = heap_subsample(psi.get());
  ASSERT_TRUE(tavik::corsel::pcorsel(rows, set_first.get(), set_second.get(), set_score.get(),
                                     table.get(), c.k_max, c.k_min, c.sweeps));
  double cut = 0.0;
  ASSERT_TRUE(q_threshold_cut(table.get(), rows, c.alpha2, &cut));
  std::FILE* f = std::fopen("sim0.mat", "w");
  ASSERT_NE(f, nullptr);
  for (int i = 1; i <= p; ++i) {
    for (int j = 1; j <= p; ++j)
      std::fprintf(f, " %d",
                   i == j ? 0 : psi[i < j ? pair_index(i, j, p) : pair_index(j, i, p)] > cut);
    std::fputc('\n', f);
  }
  std::fclose(f);
}

TEST_F(ThreadCount, ManyTiesLeaveTheFilesAsTheHeapOrderWrites) {
  const int n = 60, p = 520;
  const graph_call call{tied_chain_data(n, p, 8), 4, n, p, 0.2, 0.2, 2, 2, 1};
  {
    // The data do tie: the fast order and the heap order differ on the correlation
    // stage's normal scores, while the sorted scores agree.
    const int pairs = static_cast<int>(tavik::corz::pair_count(p));
    offset_matrix<double> data(1, n, 1, p), cov(1, p, 1, p);
    offset_vector<double> score(1, pairs);
    offset_vector<int> fast(1, pairs), heap(1, pairs);
    tavik::host::interrupt_poll poll;
    tavik::corz::pair_scores(call.data.data(), n, p, data.get(), cov.get(), score.get(), poll);
    tavik::corz::normal_scores(pairs, score.get(), poll);
    tavik::corz::ascending_order(pairs, score.get(), fast.get());
    indexx(pairs, score.get(), heap.get());
    long moved = 0, differ = 0, unbounded = 0;
    for (int k = 1; k <= pairs; ++k) {
      unbounded += !std::isfinite(score[k]);
      moved += fast[k] != heap[k];
      differ += score[fast[k]] != score[heap[k]];
    }
    EXPECT_GT(moved, pairs / 2);
    EXPECT_EQ(differ, 0);
    ASSERT_EQ(unbounded, 0);
  }
  const outcome heap = run_from_seed([&] { heap_order_graph(call); });
  ASSERT_FALSE(heap.mat_file.empty()) << heap.console;
  for (int threads : sweep_tables::pick({1, 3}, {3})) {
    SCOPED_TRACE(threads);
    tavik::parallel::set_thread_count(threads);
    const outcome fast = run_from_seed([&] { call.run(); });
    EXPECT_TRUE(fast.psi_file == heap.psi_file);
    EXPECT_TRUE(fast.mat_file == heap.mat_file);
    EXPECT_EQ(fast.console, heap.console);
    EXPECT_EQ(fast.draws, heap.draws);
  }
}

}  // namespace
