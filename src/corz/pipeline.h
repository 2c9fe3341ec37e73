// What the two graph-learning entries share: their working storage and the correlation
// stage (pair scores, normal scores, subsample, corsel, psi scores).
#ifndef TAVIK_CORZ_PIPELINE_H
#define TAVIK_CORZ_PIPELINE_H

#include "arrays/arrays.h"
#include "corz/psi_scores.h"

namespace tavik {
namespace corz {

// Library-wide on purpose: each entry keeps the stratum width Y = ceil(N / 100000) of its
// call here, set first thing in every call. Not reentrant.
extern int graph_entry_stratum_width;
extern int psi_entry_stratum_width;

// Every array of one call, allocated up front. The screening working set and table hold
// min(N, 100000) rows, the most a subsample can give; the sort index is needed only when
// the pairs are subsampled. Per pair: the score (Fisher, then normal), the psi score and,
// when subsampling, the sort index (20 bytes); nodes follow from the pair index.
struct graph_storage {
  graph_storage(int n, int p, int width);
  int n, p, pairs, width, rows_capacity;
  offset_matrix<double> data, cov;
  offset_vector<double> score, psi;
  offset_vector<int> order;
  offset_vector<int> set_first, set_second;
  offset_vector<double> set_score;
  offset_matrix<double> table;
};

// One clear line and false when p < 3, n < 1 or the pairs overflow 32-bit indices.
bool graph_arguments_usable(const char* entry, int n, int p);

// Steps up to the psi scores: on psi_outcome::written, psi[1..N] holds the raw psi
// scores and "sim0.pcor.est.ini" is written.
// Both stages' shared step: scores[1..pairs] become normal scores in place, and the
// working set (all pairs, or one per stratum) is drawn into s.set_*; returns its rows.
int normal_working_set(graph_storage& s, double* scores);

psi_outcome run_correlation_stage(graph_storage& s, const double* values, int max_neighbours,
                                  double alpha, int k_max, int k_min, int sweeps);

// "sim0.mat": p lines of p values " %d", 1 where the pair's psi normal score is above
// the cut, 0 elsewhere and on the diagonal; false (after its line) when the file cannot
// be opened or written.
bool write_adjacency_file(int p, const double* normal, double cut);

}  // namespace corz
}  // namespace tavik

#endif
