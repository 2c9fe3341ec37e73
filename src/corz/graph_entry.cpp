// tavik1: the correlation stage, "sim0.pcor.est.ini", then the psi stage (normal scores
// of the psi scores, a fresh subsample, pcorsel, the q-value cut) and "sim0.mat".
#include "corz/corz.h"
#include "corz/pair_scores.h"
#include "corz/pipeline.h"
#include "corz/result_files.h"
#include "corz/score_normalisation.h"

namespace tavik {
namespace corz {

void run_graph_entry(const double* data, int max_neighbours, int n, int p, double q_threshold_1,
                     double q_threshold_2, int k_max, int k_min, int sweeps) {
  if (!graph_arguments_usable("tavik1", n, p)) return;
  const graph_settings settings =
      entry_settings(max_neighbours, q_threshold_1, q_threshold_2, k_max, k_min, sweeps);
  graph_storage s(n, p, stratum_width(pair_count(p)));
  // Without a cut there are no psi scores to screen: stop after the message.
  const stage_result correlation =
      run_correlation_stage(s, data, data_layout::by_observation, settings, nullptr);
  if (correlation.reason != host::reason::done) {
    report_threshold(correlation.reason);
    return;
  }
  if (!write_psi_file(p, s.psi.get())) return;
  const stage_result psi = run_psi_stage(s, settings, nullptr);
  if (psi.reason != host::reason::done) {
    report_threshold(psi.reason);
    return;
  }
  write_adjacency_file(p, s.score.get(), psi.cut);
}

}  // namespace corz
}  // namespace tavik
