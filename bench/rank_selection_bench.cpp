// Exact selection by counting passes against a full order of the same keys: 2e8 normal
// scores (the pairs of p = 20,000) and 1e5 ranks, one per stratum, as the subsample takes
// them; the time of each pass's tally per key (the add() hot path: top-bits histogram,
// finer shared histogram, collection) and of the whole selection, beside ascending_order.
// Arguments: {threads}. Set RANK_SELECTION_KEYS to change the key count.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "corz/rank_selection.h"
#include "parallel/parallel.h"
#include "toolkit/sorting.h"

namespace {

using tavik::corz::rank_selection;
using tavik::corz::selection_tally;

std::int64_t key_count() {
  const char* s = std::getenv("RANK_SELECTION_KEYS");
  return s ? std::atoll(s) : 200000000;
}

// One-based, for ascending_order; the selection reads keys + 1.
const std::vector<double>& keys() {
  // Built once, on the first call, and shared by both benchmarks, so they work on the same keys.
  // Slot 0 stays 0.0 and is not a key, which is why callers take size() - 1 as the count.
  static const std::vector<double> k = [] {
    const std::int64_t n = key_count();
    std::vector<double> v(static_cast<std::size_t>(n) + 1);
    tavik::parallel::set_thread_count(tavik::parallel::available_cores());
    const int chunks = 64;
    tavik::parallel::for_chunks(chunks, [&](int c, int) {
      // The chunk count is fixed and each chunk seeds its own generator from c, so the keys do not
      // depend on how many threads fill them.
      std::mt19937_64 gen(20261221 + c);
      std::normal_distribution<double> normal;
      const std::int64_t a = tavik::parallel::chunk_begin(1, n, chunks, c);
      const std::int64_t b = tavik::parallel::chunk_begin(1, n, chunks, c + 1);
      for (std::int64_t i = a; i < b; ++i) v[i] = normal(gen);
    });
    return v;
  }();
  return k;
}

constexpr std::int64_t kBlock = std::int64_t{1} << 20;

void feed(selection_tally& tally, const double* v, std::int64_t n) {
  tavik::parallel::for_chunks(tavik::parallel::chunks_of(n, kBlock), [&](int c, int) {
    const std::int64_t a = static_cast<std::int64_t>(c) * kBlock;
    // The last block may be short: with 2e8 keys, block 190 starts at 199,229,440 and holds
    // 770,560. Blocks running on different threads add to the same tally.
    tally.add(v + a, std::min(kBlock, n - a));
  });
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_rank_selection(benchmark::State& state) {
  const std::vector<double>& k = keys();
  const std::int64_t n = static_cast<std::int64_t>(k.size()) - 1;
  // Must follow keys(), whose first call sets the library-wide count to all cores and would
  // otherwise override this run's argument.
  tavik::parallel::set_thread_count(static_cast<int>(state.range(0)));
  std::vector<std::int64_t> ranks;
  // Rounded up, so there are at most 100,000 ranks: 2e8 keys give width 2000 and ranks 2000, 4000,
  // ..., 2e8.
  const std::int64_t width = (n + 99999) / 100000;
  for (std::int64_t r = width; r <= n; r += width) ranks.push_back(r);
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    rank_selection selection(n, ranks.data(), static_cast<int>(ranks.size()));
    int pass = 0;
    while (!selection.done()) {
      ++pass;
      const auto p0 = std::chrono::steady_clock::now();
      // Each pass needs a new tally made from the current plan; absorb() then takes in its counts
      // before done() is asked again.
      selection_tally tally(selection.plan());
      const double made = seconds_since(p0);
      const auto f0 = std::chrono::steady_clock::now();
      feed(tally, k.data() + 1, n);
      const double fed = seconds_since(f0);
      const auto a0 = std::chrono::steady_clock::now();
      selection.absorb(tally);
      const double absorbed = seconds_since(a0);
      // Wall time times threads, so idle threads count too: 1 s on 4 threads over 2e8 keys is 20
      // ns per key.
      state.counters["pass" + std::to_string(pass) + "_add_ns_key"] =
          fed * 1e9 * static_cast<double>(state.range(0)) / static_cast<double>(n);
      state.counters["pass" + std::to_string(pass) + "_s"] = made + fed + absorbed;
    }
    state.counters["passes"] = pass;
    state.counters["selection_s"] = seconds_since(t0);
    benchmark::DoNotOptimize(selection.value(0));
  }
}
// Real time is used because the work runs on several threads.
BENCHMARK(BM_rank_selection)->Arg(1)->Arg(4)->Arg(15)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_ascending_order(benchmark::State& state) {
  const std::vector<double>& k = keys();
  const int n = static_cast<int>(k.size()) - 1;
  tavik::parallel::set_thread_count(static_cast<int>(state.range(0)));
  // Zero-filled before the loop, so first-touch page costs stay out of the timing.
  std::vector<int> index(static_cast<std::size_t>(n) + 1);
  for (auto _ : state) {
    tavik::toolkit::ascending_order(n, k.data(), index.data());
    benchmark::DoNotOptimize(index.data());
  }
}
BENCHMARK(BM_ascending_order)->Arg(1)->Arg(4)->Arg(15)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
