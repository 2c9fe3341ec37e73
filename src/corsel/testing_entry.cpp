// pcorsel1: screens an arbitrary set of scores with the engine's algorithm and writes
// "aaa.fdr", one line per score in ascending order: both nodes, score, fdr, q-value.
// Also the in-memory screening of a score set of any size, and the null tail of a fit.
#include <cmath>
#include <cstdio>

#include "arrays/arrays.h"
#include "corsel/corsel.h"
#include "corsel/empirical_null.h"
#include "corsel/gnormal_mixture.h"
#include "corsel/screening_engine.h"
#include "host/host.h"
#include "parallel/parallel.h"
#include "tavik.h"
#include "toolkit/sorting.h"

namespace tavik {
namespace corsel {

namespace {
constexpr const char* kResultName = "aaa.fdr";
// Ranks per chunk when the fitted mixture is applied to every score.
constexpr int kRanksPerChunk = 1 << 16;
}  // namespace

void run_testing_entry(const int* first, const int* second, const double* score, int n, int k_max,
                       int k_min, int sweeps) {
  if (n > kEntryCapacity) {
    host::print("The dataset is too big\n");
    return;
  }
  if (!check_screen_arguments("pcorsel1", n, k_max, k_min, "nothing was written\n")) return;
  offset_vector<int> a(1, n), b(1, n);
  offset_vector<double> x(1, n);
  offset_vector<int> ord(1, n);
  offset_vector<double> fdr(1, n), q(1, n);
  for (int i = 1; i <= n; ++i) {
    a[i] = first[i - 1];
    b[i] = second[i - 1];
    x[i] = score[i - 1];
  }
  if (!screen_scores(n, x.get(), k_max, k_min, sweeps, ord.get(), fdr.get(), q.get())) {
    report_no_selection("pcorsel1", "\"aaa.fdr\" was not written\n");
    return;
  }
  host::result_file out(kResultName);
  if (!out.ok()) return;
  std::FILE* f = out.get();
  for (int r = 1; r <= n; ++r) {
    const int i = ord[r];
    std::fprintf(f, " %5d %5d %g %g %g\n", a[i], b[i], x[i], fdr[r], q[r]);
  }
  std::fputc('\n', f);
  out.close();
}

null_tail::null_tail(const mixture_fit& fit) : fit_(fit) {
  const int k = fit.k < kMaxReportedComponents ? fit.k : kMaxReportedComponents;
  if (k < 1) return;
  int ord[kMaxReportedComponents + 1];
  double mean[kMaxReportedComponents + 1];
  for (int c = 1; c <= k; ++c) mean[c] = fit.mean[c];
  // The engine orders the selected components with indexx on their means; so does this.
  indexx(k, mean, ord);
  for (int t = 1; t <= k; ++t)
    if (ord[t] != fit.signal) component_[++count_] = ord[t];
}

double null_tail::operator()(double x) const {
  // The null-only fit: every score is null, as the engine's fdr of 1 has it, unless a
  // tail check of the graph stages found a signal and gave it the central null.
  if (fit_.k == 1 && !fit_.empirical) return 1.0;
  if (fit_.empirical) return normal_upper_tail(x, fit_.null_mean, fit_.null_sd);
  double s0 = 0.0;
  for (int t = 1; t <= count_; ++t) {
    const int c = component_[t];
    s0 += fit_.weight[c] * gnormal_upper_tail(x, fit_.mean[c], fit_.scale[c], fit_.shape[c]);
  }
  return s0;
}

host::reason screen_score_set(const double* score, int n, int k_max, int k_min, int sweeps,
                              const screen_options& options, double* fdr_out, double* q_out,
                              mixture_fit* fit, int* rows) {
  const int lowest = options.null_only ? 1 : 2;
  if (n < 3 || k_min < lowest || k_min > k_max || k_max > kMaxReportedComponents)
    return host::reason::refused;
  mixture_fit local;
  if (!fit) fit = &local;
  if (n <= kEntryCapacity) {
    // pcorsel1's computation, without its file.
    offset_vector<double> x(1, n);
    offset_vector<int> ord(1, n);
    offset_vector<double> fdr(1, n), q(1, n);
    for (int i = 1; i <= n; ++i) x[i] = score[i - 1];
    if (!screen_scores(n, x.get(), k_max, k_min, sweeps, ord.get(), fdr.get(), q.get(), false,
                       options, fit))
      return host::reason::no_mixture;
    for (int r = 1; r <= n; ++r) {
      fdr_out[ord[r] - 1] = fdr[r];
      q_out[ord[r] - 1] = q[r];
    }
    *rows = n;
    return host::reason::done;
  }

  // One score per block of `width` ranks, each drawn in its own bracket, as the graph
  // stages draw their pairs.
  const int width = toolkit::stratum_width(n);
  offset_vector<int> order(1, n);
  toolkit::ascending_order(n, score - 1, order.get());
  const int blocks = n / width;
  const int rest = n - blocks * width;
  const int m = rest > 0 ? blocks + 1 : blocks;
  offset_vector<double> sub(1, m);
  offset_vector<int> ord(1, m);
  offset_vector<double> fdr(1, m), q(1, m);
  for (int i = 1; i <= m; ++i) {
    const int base = (i - 1) * width;
    const int span = i <= blocks ? width : rest;
    sub[i] = score[order[base + host::draw_index(span)] - 1];
  }
  if (!screen_scores(m, sub.get(), k_max, k_min, sweeps, ord.get(), fdr.get(), q.get(), false,
                     options, fit))
    return host::reason::no_mixture;

  const null_tail tail(*fit);
  const int chunks = (n + kRanksPerChunk - 1) / kRanksPerChunk;
  host::interrupt_poll interrupt;
  parallel::for_chunks(
      chunks,
      [&](int c, int) {
        const int first = c * kRanksPerChunk + 1;
        const int last = first + kRanksPerChunk - 1 < n ? first + kRanksPerChunk - 1 : n;
        for (int r = first; r <= last; ++r) {
          const int i = order[r] - 1;
          double f = n * tail(score[i]) / (n - r + 1);
          if (f > 1.0) f = 1.0;
          fdr_out[i] = f;
        }
      },
      [&] { interrupt.poll(); });
  // q-values in rank order, as the engine forms them: q_1 = fdr_1, q_r = min(fdr_r, q_{r-1}).
  double running = fdr_out[order[1] - 1];
  q_out[order[1] - 1] = running;
  for (int r = 2; r <= n; ++r) {
    const double f = fdr_out[order[r] - 1];
    running = f < running ? f : running;
    q_out[order[r] - 1] = running;
  }
  *rows = m;
  return host::reason::done;
}

}  // namespace corsel
}  // namespace tavik
