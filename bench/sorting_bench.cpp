// Index heapsort on the lengths the screening passes see: up to a million random keys
// (the pair scores of p ~ 1400 variables), double and int, plus heavily tied keys; and
// the subsample's sample sort (ties by position) up to 2e8 keys, the pairs of p = 20000,
// on one thread and on all cores.
#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <vector>

#include "parallel/parallel.h"
#include "tavik.h"
#include "toolkit/sorting.h"

namespace {

std::vector<double> random_doubles(int n) {
  std::mt19937_64 gen(20261220);
  std::normal_distribution<double> normal(0.0, 1.0);
  std::vector<double> keys(n);
  for (double& k : keys) k = normal(gen);
  return keys;
}

void BM_indexx_random_doubles(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const std::vector<double> keys = random_doubles(n);
  std::vector<int> index(n);
  for (auto _ : state) {
    indexx(n, keys.data() - 1, index.data() - 1);
    benchmark::DoNotOptimize(index.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_indexx_random_doubles)->Arg(1000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

// Keys rounded to two decimals: many ties, as normal scores of a discretised score have.
void BM_indexx_tied_doubles(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  std::vector<double> keys = random_doubles(n);
  for (double& k : keys) k = static_cast<double>(static_cast<long>(k * 100)) / 100;
  std::vector<int> index(n);
  for (auto _ : state) {
    indexx(n, keys.data() - 1, index.data() - 1);
    benchmark::DoNotOptimize(index.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_indexx_tied_doubles)->Arg(1000000)->Unit(benchmark::kMillisecond);

void BM_indexx_integer_random(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  std::mt19937 gen(7);
  std::uniform_int_distribution<int> any(-1000000000, 1000000000);
  std::vector<int> keys(n);
  for (int& k : keys) k = any(gen);
  std::vector<int> index(n);
  for (auto _ : state) {
    indexx_integer(n, keys.data() - 1, index.data() - 1);
    benchmark::DoNotOptimize(index.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_indexx_integer_random)->Arg(1000000)->Unit(benchmark::kMillisecond);

// The long-array order: {keys, threads (0 = all cores), ties (keys rounded to 1e-3)}.
void BM_ascending_index_order(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const int threads = state.range(1) > 0 ? static_cast<int>(state.range(1))
                                         : tavik::parallel::available_cores();
  std::vector<double> keys = random_doubles(n);
  if (state.range(2))
    for (double& k : keys) k = static_cast<double>(static_cast<long>(k * 1000)) / 1000;
  std::vector<int> index(n);
  tavik::parallel::set_thread_count(threads);
  for (auto _ : state) {
    tavik::toolkit::ascending_index_order(n, keys.data() - 1, index.data() - 1);
    benchmark::DoNotOptimize(index.data());
    benchmark::ClobberMemory();
  }
  tavik::parallel::set_thread_count(1);
  state.counters["threads"] = threads;
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_ascending_index_order)
    ->ArgNames({"keys", "threads", "ties"})
    ->Args({1000000, 1, 0})
    ->Args({1000000, 0, 0})
    ->Args({12500000, 1, 0})
    ->Args({12500000, 0, 0})
    ->Args({20000000, 1, 0})
    ->Args({20000000, 0, 0})
    ->Args({20000000, 1, 1})
    ->Args({20000000, 0, 1})
    ->Unit(benchmark::kMillisecond);
// The same into an index never touched before, as a caller's new array is (its pages
// are first written by the sort): {keys, threads}.
void BM_ascending_index_order_fresh_index(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const int threads = state.range(1) > 0 ? static_cast<int>(state.range(1))
                                         : tavik::parallel::available_cores();
  const std::vector<double> keys = random_doubles(n);
  tavik::parallel::set_thread_count(threads);
  for (auto _ : state) {
    std::unique_ptr<int[]> index(new int[n]);
    tavik::toolkit::ascending_index_order(n, keys.data() - 1, index.get() - 1);
    benchmark::DoNotOptimize(index.get());
    benchmark::ClobberMemory();
  }
  tavik::parallel::set_thread_count(1);
  state.counters["threads"] = threads;
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_ascending_index_order_fresh_index)
    ->ArgNames({"keys", "threads"})
    ->Args({12500000, 1})
    ->Args({12500000, 0})
    ->Unit(benchmark::kMillisecond);

BENCHMARK(BM_ascending_index_order)
    ->ArgNames({"keys", "threads", "ties"})
    ->Args({200000000, 0, 1})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
