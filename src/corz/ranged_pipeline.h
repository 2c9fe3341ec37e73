// The graph-learning stages of the R functions without the p x p covariance: the pair
// scores are formed range by range from the centred data (pair_ranges.h) and either held,
// one array of N doubles for the current stage's normal scores (hold), or recomputed in
// every pass that needs them (recompute: nothing per pair is kept, so the peak is the
// data, a range's scores, the subsample, the neighbourhood lists and the edges). Every
// result (cuts, fits, rows, edges, q-values, raw psi scores) has the bits of the
// in-memory stages (pipeline.h) for the same seed, for any thread count and any split
// into ranges: the range kernels give the single-process scores, and what is selected
// from the scores is selected by value and rank, not by where a score was formed.
#ifndef TAVIK_CORZ_RANGED_PIPELINE_H
#define TAVIK_CORZ_RANGED_PIPELINE_H

#include <cstdint>
#include <memory>
#include <vector>

#include "corz/pair_ranges.h"
#include "corz/pipeline.h"
#include "corz/psi_scores.h"
#include "corz/score_normalisation.h"

namespace tavik {
namespace corz {

enum class pair_storage { hold, recompute };

struct ranged_plan {
  pair_storage storage = pair_storage::hold;
  // Rows per range when positive (tests split small p into many ranges); otherwise a
  // range holds about range_pairs_target pairs.
  int rows_per_range = 0;
  // The raw psi scores out, psi[1..N], or null when the caller does not keep them.
  double* psi = nullptr;
  // The most pairs a stage's subsample holds (its stratum width is subsample_width's).
  int subsample_rows = 100000;
  // When positive, the selection's budget in bytes and the most pairs a selection pass
  // keeps beside its tally (tests force small ones); otherwise chosen from the sizes.
  std::int64_t selection_bytes = 0;
  std::int64_t tail_pairs = 0;
};

// Pairs per range for p variables on `threads` threads: enough rows that every thread has
// several chunks of a range kernel, at least 2^24 pairs, at most 2^30 (a range's own
// positions are 32-bit).
std::int64_t range_pairs_target(int p, int threads);

// Consecutive ranges of rows covering the pair list of p variables (p >= 2): fixed rows
// per range when rows_per_range > 0, else rows added until a range holds `target` pairs.
std::vector<pair_rows> pair_ranges_of(int p, int rows_per_range, std::int64_t target);

// The most pairs above a bound that a selection pass keeps (pair index and score) for
// the cut that follows it: as many as the neighbourhood lists and the edges are allowed.
std::int64_t tail_pairs_of(int p, int max_neighbours);
// The most values the psi stage's selection keeps for the fdr minimum: the upper 64th of
// the keys, at most 2^24, and never fewer than the pairs kept.
std::int64_t tail_values_of(int p, std::int64_t tail_pairs);

// Bytes the ranged stages take for n observations, p variables and M neighbours on the
// current thread count, the caller's psi vector excluded.
std::int64_t ranged_storage_bytes(int n, int p, int max_neighbours, pair_storage storage,
                                  int subsample_rows = kSubsampleLimit);

// The edges in pair order: nodes, psi normal scores, raw psi scores and q-values.
struct ranged_edges {
  std::vector<int> first, second;
  std::vector<double> normal, raw, q;
};

class ranged_graph {
 public:
  // `by_variable` is an n x p R matrix; settings as for the in-memory stages.
  ranged_graph(const double* by_variable, int n, int p, const graph_settings& settings,
               const ranged_plan& plan);
  ~ranged_graph();
  ranged_graph(const ranged_graph&) = delete;
  ranged_graph& operator=(const ranged_graph&) = delete;

  // Stages 1 to 3: the correlation scores, the working set and corsel, and on a cut the
  // neighbourhood lists and (held or kept) the psi scores.
  stage_result correlation_stage(stage_progress* progress);
  // Stage 4: the psi normal scores' working set, pcorsel and the cut at alpha2.
  stage_result psi_stage(stage_progress* progress);
  // Stage 5: the edges above the psi stage's cut and their q-values.
  void edge_stage(stage_progress* progress);

  const ranged_edges& edges() const { return edges_; }
  // The neighbourhood lists of the correlation stage (null before its cut).
  const neighbour_lists* lists() const { return lists_.get(); }
  std::int64_t pairs() const { return pairs_; }

 private:
  struct state;
  int stage_rows(int stage, int progress_index, stage_progress* progress);
  std::int64_t pairs_;
  std::unique_ptr<state> s_;
  stage_result psi_result_;
  std::unique_ptr<neighbour_lists> lists_;
  ranged_edges edges_;
};

}  // namespace corz
}  // namespace tavik

#endif  // TAVIK_CORZ_RANGED_PIPELINE_H
