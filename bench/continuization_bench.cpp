// allR end to end on simulated Poisson counts: m = 200 observations, n = 1000 columns,
// T = 1000 (1500 sweeps, 3e8 rate draws), and a smaller shape for quick comparisons.
// Writes continuzed.dat in a temporary directory.
//
// The chain draws several uniforms per rate; the test fake keeps every one of them (some
// 16 GB here), so this file brings its own lean host: a 64-bit Mersenne Twister behind
// empty brackets. The figures are the library's own cost; R adds its GetRNGstate and
// PutRNGstate per uniform on top.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <random>
#include <vector>

#include "tavik.h"

namespace {
std::mt19937_64 g_engine(20261220);
long g_uniforms = 0;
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
void PutRNGstate(void) {}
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

std::vector<int> poisson_counts(int m, int n) {
  std::mt19937_64 engine(20261220);
  std::vector<int> counts(static_cast<std::size_t>(m) * n);
  for (int j = 0; j < n; ++j) {
    // Column means spread from 0.5 to about 200, as in expression counts.
    std::poisson_distribution<int> law(0.5 * std::pow(400.0, static_cast<double>(j) / n));
    for (int k = 0; k < m; ++k) counts[static_cast<std::size_t>(j) * m + k] = law(engine);
  }
  return counts;
}

void BM_allR(benchmark::State& state) {
  const int m = static_cast<int>(state.range(0)), n = static_cast<int>(state.range(1));
  const int sweeps = static_cast<int>(state.range(2));
  const double sd = 0.5;
  const std::vector<int> counts = poisson_counts(m, n);
  namespace fs = std::filesystem;
  const fs::path old = fs::current_path();
  const fs::path dir = fs::temp_directory_path() / "tavik_continuization_bench";
  fs::create_directories(dir);
  fs::current_path(dir);
  for (auto _ : state) {
    g_engine.seed(20261220);
    g_uniforms = 0;
    allR(counts.data(), &m, &n, &sweeps, &sd);
  }
  const double draws = static_cast<double>(m) * n * (sweeps + 500.0);
  state.counters["rate_draws_per_s"] =
      benchmark::Counter(draws, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["uniforms"] = static_cast<double>(g_uniforms);
  fs::current_path(old);
  fs::remove_all(dir);
}

BENCHMARK(BM_allR)->Args({200, 100, 100})->Args({200, 1000, 1000})->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
