// allR end to end on simulated Poisson counts: m = 200 observations, n = 1000 columns,
// T = 1000 (1500 sweeps, 3e8 rate draws), and a smaller shape for quick comparisons.
// Writes continuzed.dat in a temporary directory.
//
// The chain draws several uniforms per rate; the test fake keeps every one of them (some
// 16 GB here), so this file brings its own lean host: a 64-bit Mersenne Twister behind
// counted brackets. The figures are the library's own cost; R adds about a microsecond per
// GetRNGstate/PutRNGstate pair on top, so the bracket count (one per sweep with the draw
// blocks, one per uniform without) is what separates the two rules under R.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <random>
#include <vector>

#include "host/host.h"
#include "tavik.h"

namespace {
std::mt19937_64 g_engine(20261220);
long g_uniforms = 0;
long g_brackets = 0;
}  // namespace

extern "C" {
void Rvprintf(const char* format, va_list args) { std::vfprintf(stderr, format, args); }
void Rprintf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
}
void GetRNGstate(void) {}
void PutRNGstate(void) { ++g_brackets; }
double unif_rand(void) {
  ++g_uniforms;
  double u;
  do u = static_cast<double>(g_engine() >> 11) * 0x1.0p-53; while (u <= 0.0);
  return u;
}
void R_CheckUserInterrupt(void) {}
int R_ToplevelExec(void (*fun)(void*), void* data) {
  fun(data);
  return 1;
}
}  // extern "C"

namespace {

std::vector<int> poisson_counts(int m, int n, double huge = 0) {
  std::mt19937_64 engine(20261220);
  std::vector<int> counts(static_cast<std::size_t>(m) * n);
  for (int j = 0; j < n; ++j) {
    // Column means spread from 0.5 to about 200, as in expression counts.
    std::poisson_distribution<int> law(huge > 0 ? huge : 0.5 * std::pow(400.0, static_cast<double>(j) / n));
    for (int k = 0; k < m; ++k) counts[static_cast<std::size_t>(j) * m + k] = law(engine);
  }
  return counts;
}

// Arguments: m, n, T, draw blocks (1) or one bracket per draw (0), and a count level for
// every column (0: the spread of column means above).
void BM_allR(benchmark::State& state) {
  const int m = static_cast<int>(state.range(0)), n = static_cast<int>(state.range(1));
  const int sweeps = static_cast<int>(state.range(2));
  const bool blocks = state.range(3) != 0;
  const double sd = 0.5;
  const std::vector<int> counts = poisson_counts(m, n, static_cast<double>(state.range(4)));
  namespace fs = std::filesystem;
  const fs::path old = fs::current_path();
  const fs::path dir = fs::temp_directory_path() / "tavik_continuization_bench";
  fs::create_directories(dir);
  fs::current_path(dir);
  const bool was = tavik::host::detail::set_draw_blocks(blocks);
  for (auto _ : state) {
    g_engine.seed(20261220);
    g_uniforms = 0;
    g_brackets = 0;
    allR(counts.data(), &m, &n, &sweeps, &sd);
  }
  tavik::host::detail::set_draw_blocks(was);
  const double draws = static_cast<double>(m) * n * (sweeps + 500.0);
  state.counters["rate_draws_per_s"] =
      benchmark::Counter(draws, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["uniforms"] = static_cast<double>(g_uniforms);
  state.counters["brackets"] = static_cast<double>(g_brackets);
  fs::current_path(old);
  fs::remove_all(dir);
}

BENCHMARK(BM_allR)->Name("allR/m/n/T/blocks/count")
    ->Args({200, 100, 100, 1, 0})->Args({200, 100, 100, 0, 0})
    ->Args({200, 1000, 1000, 1, 0})
    ->Args({20, 2, 10, 1, 10000})->Args({20, 2, 10, 1, 1000000})->Args({20, 2, 10, 0, 1000000})
    ->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
