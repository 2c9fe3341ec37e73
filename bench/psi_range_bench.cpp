// The psi scores' range kernel at the sizes of the ranged stages (p = 100,000, n = 300):
// ranges of the size the pipeline takes on 13 threads (24 x 13 p pairs), at several places
// of the pair list, on lists like those of a default run. Band lists: the counts of a
// default run on simulate_band data (p = 5000: 1 to 7 neighbours, mostly 2 or 3), each
// neighbour the next nearest variable or, one time in twelve, a variable anywhere (the
// false neighbours); random lists: the same counts, every neighbour anywhere (a random
// graph). Lists in tie-rank order under a random rank. Reports CPU time per pair (wall
// time x threads / pairs) and the once-per-stage set-up.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <numeric>
#include <random>
#include <vector>

#include "band_data.h"
#include "corz/pair_ranges.h"
#include "corz/pair_scores.h"
#include "corz/psi_kernel.h"
#include "corz/ranged_pipeline.h"
#include "host/host.h"
#include "parallel/parallel.h"

namespace {

using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point start) {
  return std::chrono::duration<double>(clock_type::now() - start).count();
}

constexpr int kN = 300;

std::vector<double> band_columns(int n, int p) { return band_values(n, p, true); }

struct lists_owner {
  std::vector<int> count, start, node, rank;
  tavik::corz::list_view view;
};

lists_owner make_lists(int p, bool random_graph) {
  std::mt19937_64 gen(random_graph ? 7 : 5);
  // Counts of the default run's lists (simulate_band, n = 300, p = 5000).
  const double weight[] = {13, 1997, 1938, 837, 187, 24, 4};
  std::discrete_distribution<int> counts(std::begin(weight), std::end(weight));
  std::uniform_int_distribution<int> anywhere(1, p);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  lists_owner l;
  l.count.assign(p + 1, 0);
  l.start.assign(p + 1, 0);
  l.rank.resize(p + 1);
  std::vector<int> perm(p);
  std::iota(perm.begin(), perm.end(), 1);
  std::shuffle(perm.begin(), perm.end(), gen);
  l.rank[0] = 0;
  for (int v = 1; v <= p; ++v) l.rank[v] = perm[v - 1];
  l.node.push_back(0);
  for (int v = 1; v <= p; ++v) {
    const int c = counts(gen) + 1;
    std::vector<int> near;
    int d = 1;
    while (static_cast<int>(near.size()) < c) {
      int x;
      if (random_graph || unit(gen) < 1.0 / 12) {
        x = anywhere(gen);
      } else {
        x = (d % 2 ? v - (d + 1) / 2 : v + d / 2);
        ++d;
        if (x < 1 || x > p) continue;
      }
      if (x == v || std::find(near.begin(), near.end(), x) != near.end()) continue;
      near.push_back(x);
    }
    std::sort(near.begin(), near.end(), [&](int a, int b) { return l.rank[a] < l.rank[b]; });
    l.start[v] = static_cast<int>(l.node.size()) - 1;
    l.count[v] = c;
    for (int x : near) l.node.push_back(x);
  }
  l.view.p = p;
  l.view.count = l.count.data();
  l.view.start = l.start.data();
  l.view.node = l.node.data();
  l.view.rank = l.rank.data();
  return l;
}

struct fixture {
  int p = 0;
  std::vector<double> columns;  // read by data
  std::unique_ptr<tavik::corz::centred_data> data;
  lists_owner lists[2];
};

fixture& shared(int p) {
  static fixture f;
  if (f.p != p) {
    f.data.reset();
    f.columns = band_columns(kN, p);
    f.data = std::make_unique<tavik::corz::centred_data>(f.columns.data(), kN, p);
    f.lists[0] = make_lists(p, false);
    f.lists[1] = make_lists(p, true);
    f.p = p;
  }
  return f;
}

// Args: p, lists (0 band, 1 random), where the range starts (percent of the rows), threads.
void range_psi_wide(benchmark::State& state) {
  using namespace tavik::corz;
  const int p = static_cast<int>(state.range(0));
  fixture& f = shared(p);
  const list_view& lists = f.lists[state.range(1)].view;
  const int threads = static_cast<int>(state.range(3));
  tavik::parallel::set_thread_count(threads);
  const std::int64_t target = std::int64_t{24} * 13 * p;
  int first = std::max<int>(1, static_cast<int>(static_cast<std::int64_t>(p) * state.range(2) / 100));
  int last = first;
  while (last < p - 1 && pair_index(last, p, p) - pair_index(first, first + 1, p) + 1 < target) ++last;
  pair_rows rows;
  rows_of(p, first, last, &rows);
  std::vector<double> psi(static_cast<std::size_t>(rows.pairs()) + 1);
  double best = INFINITY, setup = INFINITY;
  for (auto _ : state) {
    tavik::host::interrupt_poll poll;
    auto t = clock_type::now();
    const psi_blocks blocks(*f.data, lists, poll);
    setup = std::min(setup, seconds_since(t));
    t = clock_type::now();
    range_psi_scores(*f.data, rows, blocks, psi.data(), poll);
    best = std::min(best, seconds_since(t));
  }
  double sum = 0;
  for (std::int64_t k = 1; k <= rows.pairs(); ++k) sum += psi[k];
  state.counters["rows"] = last - first + 1;
  state.counters["pairs"] = static_cast<double>(rows.pairs());
  state.counters["ns_per_pair_thread"] = best * 1e9 * threads / rows.pairs();
  state.counters["stage_setup_s"] = setup;
  state.counters["checksum"] = sum;
}

BENCHMARK(range_psi_wide)
    ->ArgNames({"p", "random", "at_pct", "threads"})
    ->ArgsProduct({{100000}, {0, 1}, {0, 30, 60, 90}, {4}})
    ->ArgsProduct({{100000}, {0, 1}, {0, 60}, {1}})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

// One correlation pass of the ranged stages over the whole pair list (every range as the
// pipeline splits the pairs for this thread count: covariance rows, Fisher scores, normal
// scores): wall seconds and CPU time per pair. Args: p, threads.
void correlation_pass(benchmark::State& state) {
  using namespace tavik::corz;
  const int p = static_cast<int>(state.range(0));
  fixture& f = shared(p);
  const int threads = static_cast<int>(state.range(1));
  tavik::parallel::set_thread_count(threads);
  const std::vector<pair_rows> ranges = pair_ranges_of(p, 0, range_pairs_target(p, threads));
  std::int64_t widest = 1;
  for (const pair_rows& r : ranges) widest = std::max(widest, r.pairs());
  std::vector<double> score(static_cast<std::size_t>(widest) + 1);
  double best = INFINITY, sum = 0;
  for (auto _ : state) {
    tavik::host::interrupt_poll poll;
    const auto t = clock_type::now();
    sum = 0;
    for (const pair_rows& r : ranges) {
      range_correlation_scores(*f.data, r, score.data(), poll);
      sum += score[1] + score[r.pairs()];
    }
    best = std::min(best, seconds_since(t));
  }
  const double pairs = static_cast<double>(pair_count(p));
  state.counters["pass_s"] = best;
  state.counters["ns_per_pair_thread"] = best * 1e9 * threads / pairs;
  state.counters["checksum"] = sum;
}

BENCHMARK(correlation_pass)
    ->ArgNames({"p", "threads"})
    ->Args({20000, 3})
    ->Iterations(2)
    ->Unit(benchmark::kSecond);

// One psi pass of the ranged stages over the whole pair list (the blocks, then every range
// as the pipeline splits the pairs for this thread count): wall seconds and CPU time per
// pair. Args: p, lists (0 band, 1 random), threads.
void psi_pass(benchmark::State& state) {
  using namespace tavik::corz;
  const int p = static_cast<int>(state.range(0));
  fixture& f = shared(p);
  const list_view& lists = f.lists[state.range(1)].view;
  const int threads = static_cast<int>(state.range(2));
  tavik::parallel::set_thread_count(threads);
  const std::vector<pair_rows> ranges = pair_ranges_of(p, 0, range_pairs_target(p, threads));
  std::int64_t widest = 1;
  for (const pair_rows& r : ranges) widest = std::max(widest, r.pairs());
  std::vector<double> psi(static_cast<std::size_t>(widest) + 1);
  double best = INFINITY, sum = 0;
  for (auto _ : state) {
    tavik::host::interrupt_poll poll;
    const auto t = clock_type::now();
    const psi_blocks blocks(*f.data, lists, poll);
    sum = 0;
    for (const pair_rows& r : ranges) {
      range_psi_scores(*f.data, r, blocks, psi.data(), poll);
      sum += psi[1] + psi[r.pairs()];
    }
    best = std::min(best, seconds_since(t));
  }
  const double pairs = static_cast<double>(pair_count(p));
  state.counters["ranges"] = static_cast<double>(ranges.size());
  state.counters["pass_s"] = best;
  state.counters["ns_per_pair_thread"] = best * 1e9 * threads / pairs;
  state.counters["checksum"] = sum;
}

BENCHMARK(psi_pass)
    ->ArgNames({"p", "random", "threads"})
    ->ArgsProduct({{20000}, {0, 1}, {4}})
    ->ArgsProduct({{20000}, {0}, {3}})
    ->Iterations(2)
    ->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
