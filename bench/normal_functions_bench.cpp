// The normal-score conversion of graph learning, s = -inverse_normal_cdf_log(
// gauss_cdf_ln(-|z|) + ln 2), over spreads of Fisher scores z like those of a real run:
// mostly null scores near N(0, 1), a minority of large ones. Per call of the exported
// chain (what every score cost before the unfolded form), and per score of the array
// conversion on one thread along each lane path (scalar, two, four), the same bits; and
// the same for the direct form of the R functions' defaults.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "corz/score_normalisation.h"
#include "tavik.h"

namespace {

constexpr double kLn2 = 0.6931471805599453;

// `signal_share` of the scores from N(0, 8^2) (edges, up to |z| of about 40), the rest
// from N(0, 1); a fixed seed, so every run times the same arguments.
std::vector<double> fisher_scores(double signal_share, std::size_t count) {
  std::mt19937_64 engine(20261220);
  std::normal_distribution<double> normal(0.0, 1.0);
  std::uniform_real_distribution<double> share(0.0, 1.0);
  std::vector<double> z(count);
  for (double& v : z) v = normal(engine) * (share(engine) < signal_share ? 8.0 : 1.0);
  return z;
}

void convert(benchmark::State& state, double signal_share) {
  const std::vector<double> z = fisher_scores(signal_share, 1 << 16);
  std::size_t i = 0;
  for (auto _ : state) {
    const double s = -inverse_normal_cdf_log(gauss_cdf_ln(-std::fabs(z[i])) + kLn2);
    benchmark::DoNotOptimize(s);
    i = (i + 1) & (z.size() - 1);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_NormalScoreNullOnly(benchmark::State& state) { convert(state, 0.0); }
void BM_NormalScoreFivePercentSignal(benchmark::State& state) { convert(state, 0.05); }
void BM_NormalScoreHalfSignal(benchmark::State& state) { convert(state, 0.5); }

BENCHMARK(BM_NormalScoreNullOnly);
BENCHMARK(BM_NormalScoreFivePercentSignal);
BENCHMARK(BM_NormalScoreHalfSignal);

// The array conversion, per score: arg 0 the signal share in percent, arg 1 the lane path
// (0 scalar, 1 two lanes, 2 four lanes; an unavailable path runs the scalar one).
void BM_NormalScoresArray(benchmark::State& state) {
  const std::vector<double> z = fisher_scores(state.range(0) / 100.0, 1 << 16);
  std::vector<double> out(z.size());
  const auto path = static_cast<tavik::corz::score_lanes>(state.range(1));
  for (auto _ : state) {
    tavik::corz::normal_scores_on(z.data(), out.data(), static_cast<std::int64_t>(z.size()), path);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(z.size()));
  state.counters["ns_per_score"] = benchmark::Counter(
      static_cast<double>(state.iterations() * z.size()),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_NormalScoresArray)
    ->ArgNames({"signal_pct", "lanes"})
    ->ArgsProduct({{0, 5, 50}, {0, 1, 2}});

// The direct form of the R functions' defaults (normal_score_direct), the same arguments
// and paths: against BM_NormalScoresArray, the ns a score of the chain.
void BM_NormalScoresDirectArray(benchmark::State& state) {
  const std::vector<double> z = fisher_scores(state.range(0) / 100.0, 1 << 16);
  std::vector<double> out(z.size());
  const auto path = static_cast<tavik::corz::score_lanes>(state.range(1));
  for (auto _ : state) {
    tavik::corz::normal_scores_direct_on(z.data(), out.data(),
                                         static_cast<std::int64_t>(z.size()), path);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(z.size()));
  state.counters["ns_per_score"] = benchmark::Counter(
      static_cast<double>(state.iterations() * z.size()),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_NormalScoresDirectArray)
    ->ArgNames({"signal_pct", "lanes"})
    ->ArgsProduct({{0, 5, 50}, {0, 1, 2}});

}  // namespace

BENCHMARK_MAIN();
