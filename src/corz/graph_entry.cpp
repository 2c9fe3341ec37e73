// tavik1: the correlation stage, then the psi stage (normal scores of the psi scores, a
// fresh subsample, pcorsel, the q-value cut) and the adjacency matrix "sim0.mat".
#include <cstdio>

#include "corsel/screening_engine.h"
#include "corz/corz.h"
#include "corz/pair_scores.h"
#include "corz/pipeline.h"
#include "corz/score_normalisation.h"
#include "host/host.h"

namespace tavik {
namespace corz {

int graph_entry_stratum_width = 0;

void run_graph_entry(const double* data, int max_neighbours, int n, int p, double q_threshold_1,
                     double q_threshold_2, int k_max, int k_min, int sweeps) {
  if (!graph_arguments_usable("tavik1", n, p)) return;
  graph_entry_stratum_width = stratum_width(pair_count(p));
  graph_storage s(n, p, graph_entry_stratum_width);
  // Without a cut there are no psi scores to screen: stop after the message.
  if (run_correlation_stage(s, data, max_neighbours, q_threshold_1, k_max, k_min, sweeps) !=
      psi_outcome::written)
    return;

  double* psi = s.psi.get();
  const int rows = normal_working_set(s, psi);
  if (!corsel::pcorsel(rows, s.set_first.get(), s.set_second.get(), s.set_score.get(),
                       s.table.get(), k_max, k_min, sweeps))
    return;
  double cut = 0.0;
  if (!q_threshold_cut(s.table.get(), rows, q_threshold_2, &cut)) return;

  write_adjacency_file(p, psi, cut);
}

bool write_adjacency_file(int p, const double* normal, double cut) {
  // An edge is a pair whose psi normal score is strictly above the cut; the matrix is
  // written straight from the pair list, row i listing the pairs (min(i, j), max(i, j)).
  host::result_file file("sim0.mat");
  if (!file.ok()) return false;
  std::FILE* f = file.get();
  for (int i = 1; i <= p; ++i) {
    for (int j = 1; j <= p; ++j) {
      int edge = 0;
      if (i != j) edge = normal[i < j ? pair_index(i, j, p) : pair_index(j, i, p)] > cut ? 1 : 0;
      std::fprintf(f, " %d", edge);
    }
    std::fputc('\n', f);
  }
  return file.close();
}

}  // namespace corz
}  // namespace tavik
