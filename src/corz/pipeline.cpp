// The stages of graph learning shared by tavik1, tavik_sub and the .Call entries:
// storage, the correlation stage (pair scores, normal scores, subsample, corsel, psi
// scores) and the psi stage (normal scores of the psi scores, subsample, pcorsel, cut).
// Nothing here writes a file; the only lines printed are those of the engines.
#include "corz/pipeline.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <limits>

#include "corsel/corsel.h"
#include "corz/pair_scores.h"
#include "corz/pairs_above.h"
#include "corz/score_normalisation.h"
#include "corz/tail_signal.h"
#include "host/host.h"
#include "parallel/parallel.h"
#include "tavik.h"

namespace tavik {
namespace corz {

namespace {

int rows_for(int pairs) { return pairs < kSubsampleLimit ? pairs : kSubsampleLimit; }

// Rows of the working set at stratum width `width`: every pair when it is at most 1,
// else ceil(N / width) (one pair per full block and one from the shorter last), never
// fewer than the fixed subsample's min(N, 100000), so that its storage is unchanged.
int rows_at_width(int pairs, int width) {
  if (width <= 1) return pairs;
  const int drawn = pairs / width + (pairs % width > 0 ? 1 : 0);
  return drawn > rows_for(pairs) ? drawn : rows_for(pairs);
}

// A pair list and a screen table need this many pairs for an engine call to be accepted;
// anything below is refused by the engine with its own line.
bool engine_accepts(int rows, const graph_settings& s) {
  const int lowest = s.options.null_only ? 1 : 2;
  return rows >= 3 && lowest <= s.k_min && s.k_min <= s.k_max;
}

// Ranks per block when the fdr minimum over the non-edges is bounded block by block.
constexpr int kBoundBlock = 4096;

}  // namespace

graph_storage::graph_storage(int n_, int p_, int width_, const graph_loans& loans)
    : n(n_),
      p(p_),
      pairs(static_cast<int>(pair_count(p_))),
      width(width_),
      rows_capacity(rows_at_width(pairs, width_)),
      data(1, n_, 1, p_),
      cov(1, p_, 1, p_),
      score(pairs, loans.score),
      psi(pairs, loans.psi),
      order(1, width_ > 1 ? pairs : 1),
      set_first(1, rows_capacity),
      set_second(1, rows_capacity),
      set_score(1, rows_capacity),
      table(1, rows_capacity, 1, 4) {}

std::int64_t graph_storage_bytes(int n, int p, int max_neighbours) {
  const std::int64_t pairs = pair_count(p);
  const std::int64_t rows = pairs < kSubsampleLimit ? pairs : kSubsampleLimit;
  const std::int64_t pointer = sizeof(void*);
  std::int64_t bytes = 0;
  const std::int64_t n64 = n, p64 = p;  // user sizes: every product in 64 bits
  bytes += n64 * p64 * 8 + (n64 + 1) * pointer;  // data
  bytes += p64 * p64 * 8 + (p64 + 1) * pointer;  // cov
  if (stratum_width(pairs) > 1) {
    bytes += pairs * 4;  // sort index
    // The long-array order's scratch while it runs: a class number of 2 bytes per key,
    // class counts of at most 16 MB, a sample of at most 2 MB and its 256 KB table, and
    // 2.7 MB of class buffer per thread (the sort runs in both stages, never at once).
    const std::int64_t threads = parallel::thread_count();
    bytes += pairs * 2 + (19LL << 20) + threads * (11LL << 18);
  }
  bytes += rows * (4 + 4 + 8) + rows * (4 * 8 + pointer);             // working set, table
  // The psi stage's neighbour lists before truncation hold every pair above the cut twice
  // (node and score, 12 bytes) after the pair's index (4 bytes) was found by the scan; a
  // cut rarely passes more than a few pairs per variable beyond M, so 4 M + 40 per
  // variable is allowed for, plus its per-variable arrays.
  const std::int64_t listed =
      static_cast<std::int64_t>(p) * (4 * static_cast<std::int64_t>(max_neighbours) + 40);
  bytes += 12 * std::min<std::int64_t>(listed, 2 * pairs) + static_cast<std::int64_t>(p) * 20;
  bytes += 4 * std::min<std::int64_t>(listed / 2, pairs);
  return bytes;
}

host::reason graph_arguments_reason(int n, int p) {
  if (p < 3 || n < 1 || pair_count(p) > INT_MAX) return host::reason::refused;
  return host::reason::done;
}

host::reason ranged_arguments_reason(int n, int p) {
  return p < 3 || n < 1 ? host::reason::refused : host::reason::done;
}

bool graph_arguments_usable(const char* entry, int n, int p) {
  if (p < 3) {
    host::print("%s needs at least 3 variables (p = %d): nothing was written\n", entry, p);
    return false;
  }
  if (n < 1) {
    host::print("%s needs at least 1 observation (n = %d): nothing was written\n", entry, n);
    return false;
  }
  if (pair_count(p) > INT_MAX) {
    host::print("%s: p = %d gives more pairs than 32-bit indices hold: nothing was written\n",
                entry, p);
    return false;
  }
  return true;
}

host::reason threshold_scan(double** table, int rows, double alpha, double* cut) {
  if (rows <= 1 || !(alpha > table[rows][4])) return host::reason::too_small;
  int k = rows;
  do {
    --k;
  } while (alpha > table[k][4] && k != 1);
  if (k == 1) return host::reason::too_big;
  *cut = (std::fabs(table[k][3]) + std::fabs(table[k + 1][3])) * 0.5;
  return host::reason::done;
}

void screen_rows(int rows, const int* first, const int* second, const double* score,
                 double** table, int stage, const graph_settings& settings, double alpha,
                 stage_result& result) {
  if (settings.order_free && rows > 1) {
    // Every pair screened comes in pair order, which a permutation of the columns
    // reorders; the fit reads its rows in their order, so they go in ascending score
    // (a subsample is drawn in that order already). Equal scores are equal values.
    offset_vector<int> by_score(1, rows), f(1, rows), g(1, rows);
    offset_vector<double> x(1, rows);
    ascending_order(rows, score, by_score.get(), nullptr);
    for (int r = 1; r <= rows; ++r) {
      f[r] = first[by_score[r]];
      g[r] = second[by_score[r]];
      x[r] = score[by_score[r]];
    }
    graph_settings plain = settings;
    plain.order_free = false;
    screen_rows(rows, f.get(), g.get(), x.get(), table, stage, plain, alpha, result);
    return;
  }
  result.rows = rows;
  const bool usable = engine_accepts(rows, settings);
  const bool screened =
      stage == 1 ? corsel::corsel(rows, first, second, score, table, settings.k_max,
                                  settings.k_min, settings.sweeps, settings.options, &result.fit)
                 : corsel::pcorsel(rows, first, second, score, table, settings.k_max,
                                   settings.k_min, settings.sweeps, settings.options, &result.fit);
  if (!screened) {
    result.reason = usable ? host::reason::no_mixture : host::reason::refused;
    return;
  }
  if (settings.tail_check && settings.options.empirical_null && result.fit.k == 1)
    central_null_tail_signal(table, rows, &result.fit);
  result.reason = threshold_scan(table, rows, alpha, &result.cut);
  // Under the theoretical null (no mixture, k = 0) every pair may be significant, as
  // with a few strongly correlated variables: the cut then lies below every score.
  if (result.reason == host::reason::too_big && result.fit.k == 0 && result.fit.empirical) {
    result.cut = alpha > table[1][4] ? -std::numeric_limits<double>::max()
                                     : (table[1][3] + table[2][3]) * 0.5;
    result.reason = host::reason::done;
  }
}

double table_fdr_minimum(double** table, int rows, double cut) {
  int r0 = 0;
  while (r0 < rows && !(table[r0 + 1][3] > cut)) ++r0;
  return r0 == 0 ? INFINITY : table[r0][4];
}

int count_above_cut(int p, const double* normal, double cut) {
  return pairs_above(1, pair_count(p), normal, 0, cut).count();
}

void pairs_above_cut(int p, const double* normal, double cut, int* first, int* second,
                     double* value) {
  pairs_above(1, pair_count(p), normal, 0, cut)
      .fill_with_nodes(p, [&](int e, std::int64_t, int i, int j, double v) {
        first[e] = i;
        second[e] = j;
        value[e] = v;
      });
}

void edge_qvalues(std::int64_t pairs, int edges, const double* normal,
                  const corsel::mixture_fit& fit, double non_edge_min, double* q_out) {
  offset_vector<int> rank(0, edges > 0 ? edges - 1 : 0);
  int* kp = rank.get();
  for (int e = 0; e < edges; ++e) kp[e] = e;
  std::sort(kp, kp + edges, [&](int a, int b) {
    const double va = normal[a], vb = normal[b];
    return va < vb || (va == vb && a < b);
  });
  const corsel::null_tail tail(fit);
  const std::int64_t N = pairs;
  const std::int64_t below = N - edges;
  double q = non_edge_min;
  for (int t = 0; t < edges; ++t) {
    const std::int64_t r = below + t + 1;
    double f = N * tail(normal[kp[t]]) / (N - r + 1);
    if (f > 1.0) f = 1.0;
    if (t == 0 && below == 0) q = f;
    else q = f < q ? f : q;
    q_out[kp[t]] = q;
  }
}

namespace {

// Normal scores of in[1..N] into out[1..N] (in place when they are the same array), and
// the working set drawn from them; returns its rows.
int normal_working_set(graph_storage& s, const double* in, double* out, normal_form form,
                       host::interrupt_poll& interrupt) {
  normal_scores(s.pairs, in, out, interrupt, form);
  return stratified_subsample(s.pairs, s.width, out, s.p, s.order.get(), s.set_first.get(),
                              s.set_second.get(), s.set_score.get(), &interrupt);
}

// The screening both stages share: normal scores of in[1..N] into out, the working set,
// the engine (corsel or pcorsel, which differ in what they print), the q-value cut at
// alpha. Fills result's rows, fit, reason and cut.
using screening_engine = bool (*)(int, const int*, const int*, const double*, double**, int,
                                  int, int, const corsel::screen_options&,
                                  corsel::mixture_fit*);

void screen_stage(graph_storage& s, const double* in, double* out, screening_engine engine,
                  const graph_settings& settings, double alpha,
                  host::interrupt_poll& interrupt, stage_result& result) {
  result.rows = normal_working_set(s, in, out, settings.normal, interrupt);
  screen_rows(result.rows, s.set_first.get(), s.set_second.get(), s.set_score.get(), s.table.get(),
              engine == corsel::corsel ? 1 : 2, settings, alpha, result);
}

void announce(stage_progress* progress, int index, const char* name) {
  if (progress) progress->stage(index, name);
}

}  // namespace

stage_result run_correlation_stage(graph_storage& s, const double* values, data_layout layout,
                                   const graph_settings& settings, stage_progress* progress) {
  stage_result result;
  host::interrupt_poll interrupt;
  announce(progress, 1, "correlation scores");
  if (layout == data_layout::by_observation)
    pair_scores(values, s.n, s.p, s.data.get(), s.cov.get(), s.score.get(), interrupt);
  else
    pair_scores_of_columns(values, s.n, s.p, s.data.get(), s.cov.get(), s.score.get(), interrupt);
  double* z = s.score.get();
  announce(progress, 2, "correlation screening");
  screen_stage(s, z, z, corsel::corsel, settings, settings.alpha1, interrupt, result);
  if (result.reason != host::reason::done) return result;
  announce(progress, 3, "psi scores");
  // The cut of the screen above: the table is scanned once.
  psi_scores_at_cut(settings.max_neighbours, s.n, s.p, result.cut, s.cov.get(), nullptr, nullptr,
                    z, s.psi.get(), interrupt, settings.column_rank);
  return result;
}

stage_result run_psi_stage(graph_storage& s, const graph_settings& settings,
                           stage_progress* progress) {
  stage_result result;
  host::interrupt_poll interrupt;
  announce(progress, 4, "psi screening");
  screen_stage(s, s.psi.get(), s.score.get(), corsel::pcorsel, settings, settings.alpha2,
               interrupt, result);
  return result;
}

double non_edge_fdr_minimum(const graph_storage& s, const stage_result& psi_stage) {
  if (s.width <= 1) {
    // Every pair was screened: the table's running minimum at its last non-edge row is
    // this minimum, with the engine's own bits.
    return table_fdr_minimum(s.table.get(), psi_stage.rows, psi_stage.cut);
  }
  // order[1..N] ranks every pair by ascending psi normal score; the non-edges come first.
  return ordered_fdr_minimum(s.pairs, s.score.get(), s.order.get(), psi_stage.cut, psi_stage.fit);
}

double ordered_fdr_minimum(std::int64_t pairs, const double* x, const int* order, double cut,
                           const corsel::mixture_fit& fit) {
  const int n = static_cast<int>(pairs);
  const corsel::null_tail tail(fit);
  auto fdr_at = [&](int r, double value) {
    double f = n * tail(value) / (n - r + 1);
    if (f > 1.0) f = 1.0;
    return f;
  };
  std::atomic<bool> nan_seen{false};
  parallel::for_chunks(parallel::chunks_of(n, kScanChunk), [&](int c, int) {
    const std::int64_t from = c * kScanChunk + 1;
    const std::int64_t to = std::min<std::int64_t>(n, from + kScanChunk - 1);
    if (nan_seen.load(std::memory_order_relaxed)) return;
    for (std::int64_t k = from; k <= to; ++k)
      if (std::isnan(x[k])) {
        nan_seen.store(true, std::memory_order_relaxed);
        return;
      }
  });
  const bool has_nan = nan_seen.load();
  int r0 = 0;
  if (has_nan) {
    // Ranks are not monotone in the score: take every non-edge rank in turn.
    double q = INFINITY;
    bool first = true;
    for (int r = 1; r <= n; ++r) {
      const double v = x[order[r]];
      if (v > cut) continue;
      const double f = fdr_at(r, v);
      if (first) {
        q = f;
        first = false;
      } else if (f < q) {
        q = f;
      }
    }
    return q;
  }
  // The scores are ascending along order, so the non-edges are ranks 1..r0.
  int lo = 0, hi = n;  // x[order[r]] <= cut for r <= lo; > cut for r > hi
  while (lo < hi) {
    const int mid = lo + (hi - lo + 1) / 2;
    if (x[order[mid]] > cut) hi = mid - 1; else lo = mid;
  }
  r0 = lo;
  if (r0 == 0) return INFINITY;
  const double lowest = fdr_at(1, x[order[1]]);
  if (std::isnan(lowest)) return lowest;
  double q = lowest;
  // From the top block down: within ranks [a, b] every fdr is at least
  // N S0(x_b)/(N - a + 1), since S0 falls as x rises and N - r + 1 falls as r rises; a
  // block whose bound is clearly above the minimum so far cannot lower it.
  for (int b = r0; b >= 1; b -= kBoundBlock) {
    const int a = std::max(1, b - kBoundBlock + 1);
    double bound = n * tail(x[order[b]]) / (n - a + 1);
    if (bound > 1.0) bound = 1.0;
    if (bound > q * (1.0 + 1e-9)) continue;
    for (int r = a; r <= b; ++r) {
      const double f = fdr_at(r, x[order[r]]);
      if (f < q) q = f;
    }
  }
  return q;
}

edge_summary edge_stage(const graph_storage& s, const stage_result& psi_stage,
                        stage_progress* progress) {
  announce(progress, 5, "edges and q-values");
  edge_summary summary;
  summary.non_edge_min = non_edge_fdr_minimum(s, psi_stage);
  summary.edges = count_above_cut(s.p, s.score.get(), psi_stage.cut);
  return summary;
}

void fill_edges(int p, const double* normal, const stage_result& psi_stage,
                const edge_summary& summary, int* first, int* second, double* value, double* q) {
  pairs_above_cut(p, normal, psi_stage.cut, first, second, value);
  // The psi stage's mixture applied to every pair: q-values continue the running minimum
  // of the fdr over the ranks below the edges through the edges in ascending order of
  // their normal scores.
  edge_qvalues(pair_count(p), summary.edges, value, psi_stage.fit,
               summary.non_edge_min, q);
}

}  // namespace corz
}  // namespace tavik
