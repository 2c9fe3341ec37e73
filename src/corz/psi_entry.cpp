// tavik_sub: the correlation stage of tavik1 alone, ending with "sim0.pcor.est.ini".
#include "corz/corz.h"
#include "corz/pair_scores.h"
#include "corz/pipeline.h"
#include "corz/result_files.h"
#include "corz/score_normalisation.h"

namespace tavik {
namespace corz {

// Runs the correlation stage on the caller's observations and writes the psi score of every pair
// to a file, but only if that stage finds a cut.
void run_psi_entry(const double* data, int max_neighbours, int n, int p, double q_threshold_1,
                   int k_max, int k_min, int sweeps) {
  if (!graph_arguments_usable("tavik_sub", n, p)) return;
  // The psi stage is not run here, so the repeated threshold merely fills alpha2.
  const graph_settings settings =
      entry_settings(max_neighbours, q_threshold_1, q_threshold_1, k_max, k_min, sweeps);
  graph_storage s(n, p, stratum_width(pair_count(p)));
  const stage_result correlation =
      run_correlation_stage(s, data, data_layout::by_observation, settings, nullptr);
  // s.psi is filled only on a cut, and the stage leaves its threshold reason for the caller to
  // print.
  if (correlation.reason != host::reason::done) {
    report_threshold(correlation.reason);
    return;
  }
  write_psi_file(p, s.psi.get());
}

}  // namespace corz
}  // namespace tavik
