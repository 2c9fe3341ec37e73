// random_order against the shrinking-list draw it must reproduce: order-preserving
// removal by shifting the tail down, O(n^2) moves per permutation. Both take the same
// bracketed uniforms from the seeded fake host. Also the two halves of a permutation
// that concurrent fits split between threads: drawing the codes (the calling thread's
// share) and decoding them on the portable and the processor's bit selection.
#include <benchmark/benchmark.h>

#include <cstring>

#include "arrays/arrays.h"
#include "host/host.h"
#include "random/permutations.h"
#include "support/fake_host.h"
#include "tavik.h"

namespace {

void list_removal_order(int* out, int n) {
  tavik::offset_vector<int> list(1, n);
  for (int k = 1; k <= n; ++k) list[k] = k;
  for (int j = 1; j <= n; ++j) {
    const int r = n - j + 1;
    const int k = tavik::host::draw_index(r);
    out[j] = list[k];
    std::memmove(&list[k], &list[k + 1], static_cast<std::size_t>(r - k) * sizeof(int));
  }
}

template <void (*Draw)(int*, int)>
void run(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  tavik::offset_vector<int> out(1, n);
  for (auto _ : state) {
    state.PauseTiming();
    fake_host::reset(42);  // the fake keeps every uniform it served; start afresh
    state.ResumeTiming();
    Draw(out.get(), n);
    benchmark::DoNotOptimize(out[n]);
  }
  state.SetItemsProcessed(state.iterations() * n);
}

void fenwick_order(int* out, int n) { random_order(out, n); }

// The n bracketed draws alone: what the fake host costs of either figure.
void draws_only(int* out, int n) {
  for (int j = 1; j <= n; ++j) out[j] = tavik::host::draw_index(n - j + 1);
}

void BM_random_order(benchmark::State& state) { run<fenwick_order>(state); }
void BM_list_removal(benchmark::State& state) { run<list_removal_order>(state); }
void BM_draws_only(benchmark::State& state) { run<draws_only>(state); }

void codes_only(int* out, int n) { tavik::random::draw_codes(out, n); }
void BM_draw_codes(benchmark::State& state) { run<codes_only>(state); }

// Decoding fixed codes: arg 0 n, arg 1 the processor's selection (0/1).
void BM_decode(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  tavik::offset_vector<int> codes(1, n), out(1, n);
  fake_host::reset(42);
  tavik::random::draw_codes(codes.get(), n);
  tavik::random::undrawn_values list(n, state.range(1) != 0);
  state.counters["fast"] = list.fast();
  for (auto _ : state) {
    for (int j = 1; j <= n; ++j) out[j] = codes[j];
    tavik::random::decode_order(out.get(), n, list);
    benchmark::DoNotOptimize(out[n]);
  }
  state.SetItemsProcessed(state.iterations() * n);
}

BENCHMARK(BM_draw_codes)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_decode)->Args({100000, 0})->Args({100000, 1})->Args({2000000, 0})->Args({2000000, 1})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_random_order)->Arg(100000)->Arg(2000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_list_removal)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_draws_only)->Arg(100000)->Arg(2000000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
