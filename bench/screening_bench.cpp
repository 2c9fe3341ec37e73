// The screening engine's fit, the hottest loop of the library: one digamma series term by
// term and in closed form; one sweep of the stochastic approximation at N = 100,000 for
// K = 2, 3 and 5 (ns per score-component step) on every lane path and with the closed
// series (that the term-by-term paths give the bits of the step as written is the native
// tests' part, ApproximationStep); whole corsel-style calls, serial against concurrent K
// fits; the scores' order.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "arrays/arrays.h"
#include "corsel/gnormal_mixture.h"
#include "corsel/digamma_series.h"
#include "corsel/screening_engine.h"
#include "parallel/parallel.h"
#include "random/permutations.h"
#include "support/fake_host.h"
#include "tavik.h"

namespace {

namespace detail = tavik::corsel::detail;
using tavik::offset_vector;

constexpr int kScores = 100000;

// 95% N(0, 1), 5% N(3, 1), one-based.
std::vector<double> simulated_scores(int n) {
  std::mt19937_64 gen(20261220);
  std::normal_distribution<double> normal(0.0, 1.0);
  std::vector<double> x(n + 1);
  for (int i = 1; i <= n; ++i) x[i] = normal(gen) + (i % 20 == 0 ? 3.0 : 0.0);
  return x;
}

struct mixture {
  explicit mixture(int k) : mean(1, k), scale(1, k), shape(1, k), weight(1, k), logit(1, k), k(k) {}
  detail::mixture_view view() { return {mean.get(), scale.get(), shape.get(), weight.get(), logit.get(), k}; }
  offset_vector<double> mean, scale, shape, weight, logit;
  int k;
};

// Starting mixture for K components: three spread normal components and two heavier ones.
void start(mixture& m) {
  const double means[5] = {0.0, 1.5, 3.0, -1.0, 2.0}, shapes[5] = {2.0, 1.5, 2.0, 1.0, 0.8};
  for (int c = 1; c <= m.k; ++c) {
    m.mean[c] = means[c - 1], m.scale[c] = 1.4, m.shape[c] = shapes[c - 1], m.logit[c] = 0.0;
  }
}

void BM_series(benchmark::State& state) {
  const int form = static_cast<int>(state.range(0));
  const double z = state.range(1) / 10.0;
  tavik::offset_vector<double> recip(1, 8191), table(1, 8191);
  for (int k = 1; k < 8192; ++k) recip[k] = 1.0 / k, table[k] = std::nan("");
  double zz = z;
  int hint = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(zz);
    double v;
    if (form == 2) {
      // The series with ln Gamma, as the fit's step takes them, from the last m.
      double lg;
      v = tavik::corsel::closed_series_and_log_gamma(zz, recip.get(), 8192, table.get(), &hint, &lg);
      benchmark::DoNotOptimize(lg);
    } else if (form == 1) {
      v = tavik::corsel::closed_digamma_series(zz, recip.get(), 8192, &hint);
      benchmark::DoNotOptimize(tavik::toolkit::lanczos_log_gamma(zz));
    } else {
      v = diGamma(zz);
    }
    benchmark::DoNotOptimize(v);
  }
  state.counters["terms"] = tavik::corsel::series_length(z, recip.get(), 8192);
}
// Arguments: the form (0 term by term, 1 closed through the true digamma with Lanczos'
// ln Gamma term by term, 2 the one-division series with ln Gamma), z times 10 (z = 0.5,
// 1, 2, 10: shapes 2, 1, 0.5, 0.1).
BENCHMARK(BM_series)->Name("series/term_by_term")->Args({0, 5})->Args({0, 10})->Args({0, 20})->Args({0, 100});
BENCHMARK(BM_series)->Name("series/closed_and_lanczos")->Args({1, 5})->Args({1, 10})->Args({1, 20})->Args({1, 100});
BENCHMARK(BM_series)->Name("series/one_division")->Args({2, 5})->Args({2, 10})->Args({2, 20})->Args({2, 100});

// A sweep ("fit_sweep/K/path"): arg 0 is K, arg 1 the path (0 scalar lanes, 1 SSE2,
// 2 AVX2, 3 closed series).
void BM_fit_sweep(benchmark::State& state) {
  const int k = static_cast<int>(state.range(0));
  const int variant = static_cast<int>(state.range(1));
  const tavik::corsel::lane_path paths[] = {tavik::corsel::lane_path::scalar, tavik::corsel::lane_path::sse2,
                                            tavik::corsel::lane_path::avx2, tavik::corsel::lane_path::automatic};
  if (variant <= 2 && !tavik::corsel::lane_path_available(paths[variant])) {
    state.SkipWithError("path not available on this processor");
    return;
  }
  const std::vector<double> x = simulated_scores(kScores);
  const auto series = variant == 3 ? tavik::corsel::series_form::closed : tavik::corsel::series_form::term_by_term;
  mixture m(k);
  detail::fit_scratch scratch(k, series, paths[variant]);
  for (auto _ : state) {
    start(m);
    for (int i = 1; i <= kScores; ++i) detail::approximation_step(x[i], detail::gain_at(i), m.view(), scratch);
    benchmark::DoNotOptimize(m.mean.get());
  }
  state.counters["ns_per_step"] =
      benchmark::Counter(1e-9 * kScores, benchmark::Counter::kIsIterationInvariantRate |
                                             benchmark::Counter::kInvert);
}
void sweep_args(benchmark::internal::Benchmark* b) {
  for (int variant = 0; variant <= 3; ++variant)
    for (int k : {2, 3, 5}) b->Args({k, variant});
}
BENCHMARK(BM_fit_sweep)->Name("fit_sweep/K/path")->Apply(sweep_args)->Unit(benchmark::kMillisecond);

// Two fits of K components stepped in turn on the same scores, each with its own
// scratch ("fit_sweep_pair/K", closed series): the time of a pair of steps against one
// step of fit_sweep tells whether a step is bound by its dependency chain (a pair takes
// about as long as one step) or by its operation count (a pair takes twice as long).
void BM_fit_sweep_pair(benchmark::State& state) {
  const int k = static_cast<int>(state.range(0));
  const std::vector<double> x = simulated_scores(kScores);
  mixture a(k), b(k);
  detail::fit_scratch sa(k, tavik::corsel::series_form::closed),
      sb(k, tavik::corsel::series_form::closed);
  for (auto _ : state) {
    start(a);
    start(b);
    for (int c = 1; c <= k; ++c) b.mean[c] += 0.25;
    for (int i = 1; i <= kScores; ++i) {
      const double g = detail::gain_at(i);
      detail::approximation_step(x[i], g, a.view(), sa);
      detail::approximation_step(x[i], g, b.view(), sb);
    }
    benchmark::DoNotOptimize(a.mean.get());
    benchmark::DoNotOptimize(b.mean.get());
  }
  state.counters["ns_per_pair"] =
      benchmark::Counter(1e-9 * kScores, benchmark::Counter::kIsIterationInvariantRate |
                                             benchmark::Counter::kInvert);
}
BENCHMARK(BM_fit_sweep_pair)->Name("fit_sweep_pair/K")->Arg(2)->Arg(3)->Unit(benchmark::kMillisecond);

// One screen of 100,000 scores from K = 3 down to k_min, with the closed series, on
// state.range(0) threads; q at the top score is reported.
void time_screen(benchmark::State& state, int k_min, int sweeps, tavik::corsel::screen_options options) {
  const std::vector<double> x = simulated_scores(kScores);
  std::vector<int> ord(kScores + 1);
  std::vector<double> fdr(kScores + 1), q(kScores + 1);
  const int was = tavik::parallel::thread_count();
  tavik::parallel::set_thread_count(static_cast<int>(state.range(0)));
  options.series = tavik::corsel::series_form::closed;
  for (auto _ : state) {
    fake_host::reset(1);
    tavik::corsel::screen_scores(kScores, x.data(), 3, k_min, sweeps, ord.data(), fdr.data(), q.data(), false, options);
  }
  tavik::parallel::set_thread_count(was);
  state.counters["q_at_top"] = q[kScores];
}

// The screen of an R call's defaults (K = 3 and 2, 15 sweeps): arg 0 the thread count.
void BM_screen_defaults(benchmark::State& state) { time_screen(state, 2, 15, {}); }
BENCHMARK(BM_screen_defaults)->Name("screen_defaults/threads")->Arg(1)->Arg(2)->Arg(3)->Arg(15)->UseRealTime()->Unit(benchmark::kMillisecond);

// The screen of fdr_screen's defaults (K = 3 down to the null-only fit, 5 sweeps, the
// central empirical null): arg 0 the thread count.
void BM_screen_fdr_defaults(benchmark::State& state) {
  tavik::corsel::screen_options options;
  options.null_only = true;
  options.empirical_null = true;
  time_screen(state, 1, 5, options);
}
BENCHMARK(BM_screen_fdr_defaults)->Name("screen_fdr_defaults/threads")->Arg(1)->Arg(2)->Arg(15)->UseRealTime()->Unit(benchmark::kMillisecond);

// A whole call, K_max = 4 down to 2, 10 sweeps: arg 0 the thread count (1 runs the fits
// one after another), arg 1 closed series (0/1).
void BM_corsel_call(benchmark::State& state) {
  const std::vector<double> x = simulated_scores(kScores);
  std::vector<int> first(kScores + 1), second(kScores + 1);
  for (int i = 1; i <= kScores; ++i) first[i] = i, second[i] = i + 1;
  tavik::offset_matrix<double> table(1, kScores, 1, 4);
  const int was = tavik::parallel::thread_count();
  tavik::parallel::set_thread_count(static_cast<int>(state.range(0)));
  tavik::corsel::screen_options options;
  if (state.range(1)) options.series = tavik::corsel::series_form::closed;
  for (auto _ : state) {
    fake_host::reset(1);
    tavik::corsel::pcorsel(kScores, first.data(), second.data(), x.data(), table.get(), 4, 2, 10, options);
  }
  tavik::parallel::set_thread_count(was);
  state.counters["q_at_top"] = table[kScores][4];
}
BENCHMARK(BM_corsel_call)->Name("corsel_call/threads/closed")->Args({1, 0})->Args({3, 0})->Args({1, 1})->Args({3, 1})->Iterations(1)->Unit(benchmark::kSecond);

// The criterion over N = 100,000 scores for K components (after the fit; per call).
void BM_criterion(benchmark::State& state) {
  const int k = static_cast<int>(state.range(0));
  const std::vector<double> x = simulated_scores(kScores);
  mixture m(k);
  detail::fit_scratch scratch(k);
  start(m);
  detail::weights_from_logits(m.view());
  for (auto _ : state) benchmark::DoNotOptimize(detail::criterion(kScores, x.data(), m.view(), scratch));
}
BENCHMARK(BM_criterion)->Name("criterion/K")->Arg(2)->Arg(3)->Arg(5)->Unit(benchmark::kMillisecond);

// The upper tails behind the fdr values: K - 1 null components at every score.
void BM_tails(benchmark::State& state) {
  const int k = static_cast<int>(state.range(0));
  const std::vector<double> x = simulated_scores(kScores);
  mixture m(k);
  start(m);
  for (auto _ : state) {
    double s = 0;
    for (int i = 1; i <= kScores; ++i)
      for (int c = 1; c < k; ++c) s += tavik::corsel::gnormal_upper_tail(x[i], m.mean[c], m.scale[c], m.shape[c]);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_tails)->Name("fdr_tails/K")->Arg(2)->Arg(3)->Arg(5)->Unit(benchmark::kMillisecond);

}  // namespace

// The order of 100,000 distinct scores: indexx's heap sort (arg 0) against the engine's
// score_order (arg 1), which gives the same permutation.
void BM_score_order(benchmark::State& state) {
  const std::vector<double> x = simulated_scores(kScores);
  std::vector<int> ord(kScores + 1);
  for (auto _ : state) {
    if (state.range(0) == 0)
      indexx(kScores, x.data(), ord.data());
    else
      detail::score_order(kScores, x.data(), ord.data());
    benchmark::DoNotOptimize(ord.data());
  }
}
BENCHMARK(BM_score_order)->Name("score_order/indexx_or_engine")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
