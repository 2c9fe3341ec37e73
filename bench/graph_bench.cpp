// tavik1 stage by stage (K_max = 3, K_min = 2, sweeps = 10, M = 10): pair scores, normal
// scores with the subsample's sort, screening, psi scores, the psi stage's normal scores
// and screening, and the two files; seconds per stage and the process's peak resident
// memory. At p = 2000 (n = 300) for 1, 2, 4, 8 and all threads (the thread scaling); at
// p = 1000 (n = 200) and p = 5000 (n = 300) for 1 and all threads. Draws come from the
// seeded fake host, which keeps every uniform it served (about 8 bytes per draw on top of
// the library's own storage).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "corsel/screening_engine.h"
#include "corz/pair_scores.h"
#include "corz/pipeline.h"
#include "corz/psi_scores.h"
#include "corz/score_normalisation.h"
#include "host/host.h"
#include "parallel/parallel.h"
#include "support/fake_host.h"

namespace {

using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point start) {
  return std::chrono::duration<double>(clock_type::now() - start).count();
}

// Peak resident set (VmHWM) in MB.
double peak_mb() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return NAN;
}

// An AR(2)-type chain: x_k = 0.5 x_{k-1} + 0.25 x_{k-2} + noise, observation by observation.
std::vector<double> band_data(int n, int p) {
  std::mt19937_64 gen(2026);
  std::normal_distribution<double> normal;
  std::vector<double> values(static_cast<std::size_t>(n) * p);
  for (int r = 0; r < n; ++r) {
    double a = 0, b = 0;
    for (int k = 0; k < p; ++k) {
      const double x = 0.5 * a + 0.25 * b + normal(gen);
      values[static_cast<std::size_t>(r) * p + k] = x;
      b = a;
      a = x;
    }
  }
  return values;
}

void graph_stages(benchmark::State& state) {
  using namespace tavik::corz;
  const int p = static_cast<int>(state.range(0));
  const int n = p <= 1000 ? 200 : 300;
  const int threads = state.range(1) > 0 ? static_cast<int>(state.range(1))
                                         : tavik::parallel::available_cores();
  tavik::parallel::set_thread_count(threads);
  state.counters["threads"] = threads;
  const int M = 10, k_max = 3, k_min = 2, sweeps = 10;
  const double alpha = 0.05;
  const std::vector<double> values = band_data(n, p);
  for (auto _ : state) {
    fake_host::reset(1);
    const double baseline = peak_mb();
    auto t = clock_type::now();
    graph_storage s(n, p, stratum_width(pair_count(p)));
    tavik::host::interrupt_poll poll;
    pair_scores(values.data(), n, p, s.data.get(), s.cov.get(), s.score.get(), poll);
    state.counters["1_scores_s"] = seconds_since(t);

    t = clock_type::now();
    double* z = s.score.get();
    normal_scores(s.pairs, z, poll);
    int rows = stratified_subsample(s.pairs, s.width, z, p, s.order.get(), s.set_first.get(),
                                    s.set_second.get(), s.set_score.get(), &poll);
    state.counters["2_normal_sort_s"] = seconds_since(t);

    t = clock_type::now();
    tavik::corsel::corsel(rows, s.set_first.get(), s.set_second.get(), s.set_score.get(),
                          s.table.get(), k_max, k_min, sweeps);
    state.counters["3_screen_s"] = seconds_since(t);

    t = clock_type::now();
    const psi_outcome outcome = psi_calculation(M, n, p, rows, s.table.get(), s.cov.get(), alpha,
                                                nullptr, nullptr, z, s.psi.get(), poll);
    const double psi_with_file = seconds_since(t);
    t = clock_type::now();
    write_psi_file(p, s.psi.get());
    const double psi_file = seconds_since(t);
    state.counters["4_psi_s"] = psi_with_file - psi_file;
    if (outcome != psi_outcome::written) {
      state.SkipWithError("the correlation stage found no cut");
      break;
    }

    t = clock_type::now();
    double* psi = s.psi.get();
    normal_scores(s.pairs, psi, poll);
    rows = stratified_subsample(s.pairs, s.width, psi, p, s.order.get(), s.set_first.get(),
                                s.set_second.get(), s.set_score.get(), &poll);
    state.counters["5_psi_normal_sort_s"] = seconds_since(t);

    t = clock_type::now();
    tavik::corsel::pcorsel(rows, s.set_first.get(), s.set_second.get(), s.set_score.get(),
                           s.table.get(), k_max, k_min, sweeps);
    state.counters["6_psi_screen_s"] = seconds_since(t);

    t = clock_type::now();
    double cut = 0;
    if (q_threshold_cut(s.table.get(), rows, alpha, &cut)) write_adjacency_file(p, psi, cut);
    state.counters["7_files_s"] = psi_file + seconds_since(t);
    state.counters["peak_MB"] = peak_mb();
    state.counters["peak_above_start_MB"] = peak_mb() - baseline;
    fake_host::take_output();
  }
  std::remove("sim0.pcor.est.ini");
  std::remove("sim0.mat");
  tavik::parallel::set_thread_count(1);
}

// {p, threads}, 0 threads meaning all the cores this process may use.
BENCHMARK(graph_stages)
    ->ArgNames({"p", "threads"})
    ->Args({2000, 1})
    ->Args({2000, 2})
    ->Args({2000, 4})
    ->Args({2000, 8})
    ->Args({2000, 0})
    ->Args({1000, 1})
    ->Args({1000, 0})
    ->Args({5000, 1})
    ->Args({5000, 0})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
