// tavik1 stage by stage (K_max = 3, K_min = 2, sweeps = 10, M = 10), the pipeline's own
// stages timed through its progress hook: pair scores; normal scores with the
// subsample's sort and screening; psi scores; the psi stage's normal scores, sort and
// screening; and the two files. Seconds per stage and the process's peak resident
// memory. At p = 2000 (n = 300) for 1, 2, 4, 8 and all threads (the thread scaling); at
// p = 1000 (n = 200) and p = 5000 (n = 300) for 1 and all threads. Draws come from the
// seeded fake host, which keeps every uniform it served (about 8 bytes per draw on top of
// the library's own storage).
#include <benchmark/benchmark.h>

#include <chrono>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "corsel/screening_engine.h"
#include "band_data.h"
#include "corz/pair_ranges.h"
#include "corz/pair_scores.h"
#include "corz/pipeline.h"
#include "corz/psi_scores.h"
#include "corz/score_normalisation.h"
#include "corz/small_lu.h"
#include "host/host.h"
#include "parallel/parallel.h"
#include "support/fake_host.h"
#include "tavik.h"
#include "toolkit/linear_algebra.h"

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

std::vector<double> band_data(int n, int p) { return band_values(n, p, false); }

// The pipeline's own stages, timed by the progress hook they announce themselves to:
// at[k] is the time at which stage k began, from `start`.
class stage_clock final : public tavik::corz::stage_progress {
 public:
  void stage(int index, const char*) override { at[index] = seconds_since(start); }
  clock_type::time_point start = clock_type::now();
  double at[tavik::corz::kGraphStages + 1] = {0};
};

void graph_stages(benchmark::State& state) {
  using namespace tavik::corz;
  const int p = static_cast<int>(state.range(0));
  const int n = p <= 1000 ? 200 : 300;
  const int threads = state.range(1) > 0 ? static_cast<int>(state.range(1))
                                         : tavik::parallel::available_cores();
  tavik::parallel::set_thread_count(threads);
  state.counters["threads"] = threads;
  const graph_settings settings = entry_settings(10, 0.05, 0.05, 3, 2, 10);
  const std::vector<double> values = band_data(n, p);
  for (auto _ : state) {
    fake_host::reset(1);
    const double baseline = peak_mb();
    // tavik1's sequence (run_graph_entry) with the clock as its progress hook.
    graph_storage s(n, p, stratum_width(pair_count(p)));
    stage_clock clock;
    const stage_result first =
        run_correlation_stage(s, values.data(), data_layout::by_observation, settings, &clock);
    const double correlation_end = seconds_since(clock.start);
    if (first.reason != tavik::host::reason::done) {
      state.SkipWithError("the correlation stage found no cut");
      break;
    }
    auto t = clock_type::now();
    write_psi_file(p, s.psi.get());
    double files = seconds_since(t);
    const stage_result second = run_psi_stage(s, settings, &clock);
    const double psi_end = seconds_since(clock.start);
    t = clock_type::now();
    if (second.reason == tavik::host::reason::done) write_adjacency_file(p, s.score.get(), second.cut);
    files += seconds_since(t);
    state.counters["1_scores_s"] = clock.at[2] - clock.at[1];
    state.counters["2_normal_sort_screen_s"] = clock.at[3] - clock.at[2];
    state.counters["3_psi_s"] = correlation_end - clock.at[3];
    state.counters["4_psi_normal_sort_screen_s"] = psi_end - clock.at[4];
    state.counters["5_files_s"] = files;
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

// The psi stage alone, per pair: the correlation stage's outcome (covariance, normal
// scores, screen table) is computed once per p and kept; each run then times
// psi_calculation without its file (the file's own time is measured apart and taken
// off). M = 10 (arg 3; 5 gives the sets of up to 7 nodes of larger runs), n = 300,
// AR(2) band data as above.
struct psi_stage_inputs {
  explicit psi_stage_inputs(int p_)
      : p(p_), n(300), s(n, p, tavik::corz::stratum_width(tavik::corz::pair_count(p))) {
    using namespace tavik::corz;
    const std::vector<double> values = band_data(n, p);
    fake_host::reset(1);
    tavik::host::interrupt_poll poll;
    pair_scores(values.data(), n, p, s.data.get(), s.cov.get(), s.score.get(), poll);
    normal_scores(s.pairs, s.score.get(), poll);
    rows = stratified_subsample(s.pairs, s.width, s.score.get(), p, s.order.get(),
                                s.set_first.get(), s.set_second.get(), s.set_score.get(), &poll);
    tavik::corsel::corsel(rows, s.set_first.get(), s.set_second.get(), s.set_score.get(),
                          s.table.get(), 3, 2, 10);
    fake_host::take_output();
  }
  int p, n, rows = 0;
  tavik::corz::graph_storage s;
};

psi_stage_inputs& psi_inputs_for(int p) {
  static std::vector<std::unique_ptr<psi_stage_inputs>> kept;
  for (auto& k : kept)
    if (k->p == p) return *k;
  kept.clear();  // one p at a time: the benchmarks run p by p
  kept.push_back(std::make_unique<psi_stage_inputs>(p));
  return *kept.back();
}

void psi_stage(benchmark::State& state) {
  using namespace tavik::corz;
  const int p = static_cast<int>(state.range(0));
  const int threads = state.range(1) > 0 ? static_cast<int>(state.range(1))
                                         : tavik::parallel::available_cores();
  psi_stage_inputs& in = psi_inputs_for(p);
  tavik::parallel::set_thread_count(threads);
  state.counters["threads"] = threads;
  const std::int64_t pairs = pair_count(p);
  double best = INFINITY;
  for (auto _ : state) {
    tavik::host::interrupt_poll poll;
    auto t = clock_type::now();
    const psi_outcome outcome =
        psi_calculation(static_cast<int>(state.range(2)), in.n, p, in.rows, in.s.table.get(),
                        in.s.cov.get(), 0.05, nullptr, nullptr, in.s.score.get(),
                        in.s.psi.get(), poll);
    const double with_file = seconds_since(t);
    t = clock_type::now();
    write_psi_file(p, in.s.psi.get());
    const double file = seconds_since(t);
    if (outcome != psi_outcome::written) {
      state.SkipWithError("the correlation stage found no cut");
      break;
    }
    best = std::min(best, with_file - file);
  }
  // Wall time per pair of the whole stage, the best of the runs.
  state.counters["psi_ns_per_pair"] = best * 1e9 / static_cast<double>(pairs);
  state.counters["psi_s"] = best;
  std::remove("sim0.pcor.est.ini");
  tavik::parallel::set_thread_count(1);
}

BENCHMARK(psi_stage)
    ->ArgNames({"p", "threads", "M"})
    ->Args({2000, 1, 10})
    ->Args({2000, 1, 5})
    ->Args({2000, 0, 10})
    ->Args({5000, 1, 10})
    ->Args({5000, 0, 10})
    ->Iterations(3)
    ->Unit(benchmark::kSecond);

// One pair's inversion alone, the matrix in cache: an AR(1)-type ridged covariance of
// size n, inverted as the psi scores did before (exported ludcmp and lubksb on row
// pointers, arg 1 = 0) and as they do now (the column-major twin, arg 1 = 1).
void psi_kernel(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const bool twin = state.range(1) != 0;
  std::vector<double> q(n * n);
  for (int a = 0; a < n; ++a)
    for (int b = 0; b < n; ++b) q[a + b * n] = std::pow(0.6, std::abs(a - b)) + (a == b ? 0.001 : 0.0);
  std::vector<double> work(n * n + 3 * n), rows(n * (n + 1)), col(n + 1), scale(n + 1);
  std::vector<double*> pointers(n + 1);
  for (int a = 1; a <= n; ++a) pointers[a] = rows.data() + (a - 1) * (n + 1);
  std::vector<int> piv(n + 1);
  double sum = 0;
  for (auto _ : state) {
    if (twin) {
      std::copy(q.begin(), q.end(), work.begin());
      double y[4];
      tavik::corz::lu_corner(work.data(), n, work.data() + n * n, piv.data(), y);
      sum += y[2];
    } else {
      double** a = pointers.data();
      for (int r = 1; r <= n; ++r)
        for (int c = 1; c <= n; ++c) a[r][c] = q[(r - 1) + (c - 1) * n];
      double d;
      tavik::toolkit::ludcmp(a, n, piv.data(), &d, scale.data());
      for (int x = 1; x <= n; ++x) col[x] = 0.0;
      col[1] = 1.0;
      lubksb(a, n, piv.data(), col.data());
      for (int x = 1; x <= n; ++x) col[x] = 0.0;
      col[2] = 1.0;
      lubksb(a, n, piv.data(), col.data());
      sum += col[1];
    }
    benchmark::DoNotOptimize(sum);
  }
}

BENCHMARK(psi_kernel)->ArgNames({"size", "twin"})->ArgsProduct({{4, 8, 12, 16, 24}, {0, 1}});

// Four or eight pairs' inversions side by side (lu_corner_lanes), per matrix: the same AR(1)-type
// matrix with its rows taken in a different order in each lane, so that the lanes'
// pivot rows differ. arg 1 = 0 the plain vectors, 1 AVX2, 2 AVX-512 (where available).
// Compare with psi_kernel's twin = 1 at the same size.
void psi_kernel_lanes(benchmark::State& state) {
  using tavik::corz::kLuLanesMost;
  const int n = static_cast<int>(state.range(0));
  const auto path = static_cast<tavik::corz::lu_lanes>(state.range(1));
  if (!tavik::corz::lu_lanes_available(path)) {
    state.SkipWithError("this processor lacks the path");
    return;
  }
  const int lanes = tavik::corz::lu_lanes_width(path);
  std::vector<double> q(n * n * lanes);
  for (int l = 0; l < lanes; ++l)
    for (int a = 0; a < n; ++a)
      for (int b = 0; b < n; ++b) {
        const int ra = (a + l) % n;  // the rows in lane l, rotated by l
        q[(a + b * n) * lanes + l] =
            std::pow(0.6, std::abs(ra - b)) + (ra == b ? 0.001 : 0.0);
      }
  std::vector<double> a(q.size()), work(tavik::corz::lu_lanes_work(n));
  std::vector<int> piv(n * lanes);
  double sum = 0;
  for (auto _ : state) {
    std::copy(q.begin(), q.end(), a.begin());
    double y[kLuLanesMost][4];
    tavik::corz::lu_corner_lanes(a.data(), n, work.data(), piv.data(), y, path);
    sum += y[0][2] + y[3][2];
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * lanes);
  state.counters["ns_per_matrix"] = benchmark::Counter(
      static_cast<double>(state.iterations() * lanes),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

BENCHMARK(psi_kernel_lanes)->ArgNames({"size", "path"})->ArgsProduct({{4, 8, 12, 16}, {0, 1, 2}});

// The covariance rows alone (detail::covariance_rows_on), one thread: `rows` centred
// columns against `columns` others, n = 300, on each path (arg 2: 0 generic, 1 AVX, 2
// AVX-512; skipped where the processor lacks it). 8 or 32 rows against 20,000 columns
// read the data from memory (the correlation stage's chunks before and after they grew
// to 32 rows); 64 rows against a window of 272 columns stay in cache (a psi tile's own
// rows). GFLOP/s counts a product and a sum per observation and entry.
void covariance_kernel(benchmark::State& state) {
  using tavik::corz::detail::covariance_path;
  const int count = static_cast<int>(state.range(0));
  const int columns = static_cast<int>(state.range(1));
  const auto path = static_cast<covariance_path>(state.range(2));
  if (!tavik::corz::detail::covariance_path_available(path)) {
    state.SkipWithError("this processor lacks the path");
    return;
  }
  const int n = 300;
  std::mt19937_64 gen(11);
  std::normal_distribution<double> normal;
  std::vector<double> packed(static_cast<std::size_t>((columns + 3) / 4) * 4 * n);
  std::vector<double> rows(static_cast<std::size_t>((count + 3) / 4) * 4 * n);
  for (double& v : packed) v = normal(gen);
  for (double& v : rows) v = normal(gen);
  std::vector<double> out(static_cast<std::size_t>(count) * (columns + 1));
  std::vector<double*> pointers(count);
  for (int a = 0; a < count; ++a) pointers[a] = out.data() + static_cast<std::size_t>(a) * (columns + 1);
  for (auto _ : state) {
    tavik::corz::detail::covariance_rows_on(path, rows.data(), count, packed.data(), n, columns, 1,
                                            pointers.data());
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["GFLOPs"] = benchmark::Counter(
      2.0 * count * columns * n * static_cast<double>(state.iterations()) / 1e9,
      benchmark::Counter::kIsRate);
}

BENCHMARK(covariance_kernel)
    ->ArgNames({"rows", "columns", "path"})
    ->ArgsProduct({{8, 32}, {20000}, {1, 2}})
    ->ArgsProduct({{64}, {272}, {0, 1, 2}})
    ->Unit(benchmark::kMillisecond);

// The psi scores' range kernel (the path of the ranged and distributed stages), per pair:
// every row of p variables as one range, the matrix entries formed from the centred
// data, each variable's list its M nearest variables (arg 1), n = 300 band data as above,
// one thread. The time includes the covariance rows the kernel forms for its rows and
// their neighbours.
void range_psi(benchmark::State& state) {
  using namespace tavik::corz;
  const int p = static_cast<int>(state.range(0));
  const int M = static_cast<int>(state.range(1));
  const int n = 300;
  const std::vector<double> by_observation = band_data(n, p);
  std::vector<double> by_variable(by_observation.size());
  for (int r = 0; r < n; ++r)
    for (int k = 0; k < p; ++k)
      by_variable[static_cast<std::size_t>(k) * n + r] =
          by_observation[static_cast<std::size_t>(r) * p + k];
  const centred_data data(by_variable.data(), n, p);
  std::vector<int> count(p + 1, M), start(p + 1), node(static_cast<std::size_t>(p) * M + 1);
  for (int v = 1; v <= p; ++v) {
    start[v] = (v - 1) * M;
    std::vector<int> near;
    for (int d = 1; static_cast<int>(near.size()) < M; ++d) {
      if (v - d >= 1 && static_cast<int>(near.size()) < M) near.push_back(v - d);
      if (v + d <= p && static_cast<int>(near.size()) < M) near.push_back(v + d);
    }
    std::sort(near.begin(), near.end());
    for (int t = 0; t < M; ++t) node[start[v] + 1 + t] = near[t];
  }
  list_view lists;
  lists.p = p;
  lists.count = count.data();
  lists.node = node.data();
  lists.start = start.data();
  pair_rows rows;
  rows_of(p, 1, p - 1, &rows);
  std::vector<double> psi(static_cast<std::size_t>(rows.pairs()) + 1);
  tavik::parallel::set_thread_count(1);
  double best = INFINITY;
  for (auto _ : state) {
    tavik::host::interrupt_poll poll;
    const auto t = clock_type::now();
    range_psi_scores(data, rows, lists, psi.data(), poll);  // blocks formed in the call
    best = std::min(best, seconds_since(t));
  }
  state.counters["ns_per_pair"] = best * 1e9 / rows.pairs();
}

BENCHMARK(range_psi)
    ->ArgNames({"p", "M"})
    ->Args({2000, 5})
    ->Args({2000, 10})
    ->Iterations(2)
    ->Unit(benchmark::kSecond);

// The native part of psi_learn (the .Call entry's path) stage by stage: data variable
// after variable as in an R matrix, the psi scores and normal scores in lent arrays
// allocated fresh per run (as R's vectors are), the R functions' screening (K_min = 1,
// the empirical null, the closed-form series, 15 sweeps), M = 10, then the edges and
// their q-values. Wall seconds per stage, the best of three runs.

void call_path(benchmark::State& state) {
  using namespace tavik::corz;
  const int p = static_cast<int>(state.range(0));
  const int n = 300;
  const int threads = state.range(1) > 0 ? static_cast<int>(state.range(1))
                                         : tavik::parallel::available_cores();
  tavik::parallel::set_thread_count(threads);
  state.counters["threads"] = threads;
  const std::vector<double> rows = band_data(n, p);
  std::vector<double> columns(rows.size());
  for (int r = 0; r < n; ++r)
    for (int k = 0; k < p; ++k) columns[static_cast<std::size_t>(k) * n + r] = rows[static_cast<std::size_t>(r) * p + k];
  graph_settings settings;
  settings.max_neighbours = 10;
  settings.k_max = 3;
  settings.k_min = 1;
  settings.sweeps = 15;
  settings.options.null_only = true;
  settings.options.empirical_null = true;
  settings.options.series = tavik::corsel::series_form::closed;
  const std::int64_t pairs = pair_count(p);
  double best[5] = {INFINITY, INFINITY, INFINITY, INFINITY, INFINITY};
  for (auto _ : state) {
    fake_host::reset(1);
    std::unique_ptr<double[]> psi(new double[pairs]), scratch(new double[pairs]);
    stage_clock clock;
    double stage[5];
    {
      graph_loans loans;
      loans.psi = psi.get() - 1;
      loans.score = scratch.get() - 1;
      graph_storage s(n, p, stratum_width(pairs), loans);
      const stage_result first =
          run_correlation_stage(s, columns.data(), data_layout::by_variable, settings, &clock);
      if (first.reason != tavik::host::reason::done) {
        state.SkipWithError("the correlation stage found no cut");
        break;
      }
      const stage_result second = run_psi_stage(s, settings, &clock);
      if (second.reason != tavik::host::reason::done) {
        state.SkipWithError("the psi stage found no cut");
        break;
      }
      const edge_summary summary = edge_stage(s, second, &clock);
      std::vector<int> first_node(summary.edges), second_node(summary.edges);
      std::vector<double> value(summary.edges), q(summary.edges);
      fill_edges(p, s.score.get(), second, summary, first_node.data(), second_node.data(),
                 value.data(), q.data());
      stage[4] = seconds_since(clock.start) - clock.at[5];
      stage[0] = clock.at[2] - clock.at[1];
      stage[1] = clock.at[3] - clock.at[2];
      stage[2] = clock.at[4] - clock.at[3];
      stage[3] = clock.at[5] - clock.at[4];
      state.counters["edges"] = summary.edges;
    }
    for (int t = 0; t < 5; ++t) best[t] = std::min(best[t], stage[t]);
    fake_host::take_output();
  }
  state.counters["1_scores_s"] = best[0];
  state.counters["2_screen_s"] = best[1];
  state.counters["3_psi_s"] = best[2];
  state.counters["4_psi_screen_s"] = best[3];
  state.counters["5_edges_s"] = best[4];
  tavik::parallel::set_thread_count(1);
}

BENCHMARK(call_path)
    ->ArgNames({"p", "threads"})
    ->Args({2000, 1})
    ->Args({2000, 0})
    ->Args({5000, 1})
    ->Args({5000, 0})
    ->Iterations(3)
    ->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
