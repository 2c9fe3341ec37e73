// tavik_sub, and the correlation stage that tavik1 shares with it: pair scores, normal
// scores, the stratified subsample, corsel and the psi scores ("sim0.pcor.est.ini").
#include <climits>

#include "corsel/screening_engine.h"
#include "corz/corz.h"
#include "corz/pair_scores.h"
#include "corz/pipeline.h"
#include "corz/score_normalisation.h"
#include "host/host.h"

namespace tavik {
namespace corz {

int psi_entry_stratum_width = 0;

namespace {
int rows_for(int pairs) { return pairs < kSubsampleLimit ? pairs : kSubsampleLimit; }
}  // namespace

graph_storage::graph_storage(int n_, int p_, int width_)
    : n(n_),
      p(p_),
      pairs(static_cast<int>(pair_count(p_))),
      width(width_),
      rows_capacity(rows_for(pairs)),
      data(1, n_, 1, p_),
      cov(1, p_, 1, p_),
      score(1, pairs),
      psi(1, pairs),
      order(1, width_ > 1 ? pairs : 1),
      set_first(1, rows_capacity),
      set_second(1, rows_capacity),
      set_score(1, rows_capacity),
      table(1, rows_capacity, 1, 4) {}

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

int normal_working_set(graph_storage& s, double* scores) {
  host::interrupt_poll interrupt;
  normal_scores(s.pairs, scores, interrupt);
  return stratified_subsample(s.pairs, s.width, scores, s.p, s.order.get(), s.set_first.get(),
                              s.set_second.get(), s.set_score.get(), &interrupt);
}

psi_outcome run_correlation_stage(graph_storage& s, const double* values, int max_neighbours,
                                  double alpha, int k_max, int k_min, int sweeps) {
  host::interrupt_poll interrupt;
  pair_scores(values, s.n, s.p, s.data.get(), s.cov.get(), s.score.get(), interrupt);
  double* z = s.score.get();
  const int rows = normal_working_set(s, z);
  // The engine has printed its line when it could not fill the table.
  if (!corsel::corsel(rows, s.set_first.get(), s.set_second.get(), s.set_score.get(),
                      s.table.get(), k_max, k_min, sweeps))
    return psi_outcome::not_written;
  return psi_calculation(max_neighbours, s.n, s.p, rows, s.table.get(), s.cov.get(), alpha,
                         nullptr, nullptr, z, s.psi.get(), interrupt);
}

void run_psi_entry(const double* data, int max_neighbours, int n, int p, double q_threshold_1,
                   int k_max, int k_min, int sweeps) {
  if (!graph_arguments_usable("tavik_sub", n, p)) return;
  psi_entry_stratum_width = stratum_width(pair_count(p));
  graph_storage storage(n, p, psi_entry_stratum_width);
  run_correlation_stage(storage, data, max_neighbours, q_threshold_1, k_max, k_min, sweeps);
}

}  // namespace corz
}  // namespace tavik
