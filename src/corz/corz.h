// Graph learning: internal interface of the pipelines behind tavik1 and tavik_sub.
#ifndef TAVIK_CORZ_CORZ_H
#define TAVIK_CORZ_CORZ_H

namespace tavik {
namespace corz {

// tavik1: data holds n*p values, observation after observation. Writes
// "sim0.pcor.est.ini" and "sim0.mat". It stops after the message, writing no further
// file, when the correlation stage or the psi stage has no cut, when a screening engine
// refuses its arguments, or when a result file cannot be written; with p < 3, n < 1 or
// more pairs than 32-bit indices hold it prints one line and does nothing else. A failed
// allocation or a user interrupt propagates to the entry's guard.
void run_graph_entry(const double* data, int max_neighbours, int n, int p, double q_threshold_1,
                     double q_threshold_2, int k_max, int k_min, int sweeps);

// tavik_sub: the correlation stage and the psi scores only ("sim0.pcor.est.ini"), with
// the same stops and the same file as tavik1's first stage from the same seed.
void run_psi_entry(const double* data, int max_neighbours, int n, int p, double q_threshold_1,
                   int k_max, int k_min, int sweeps);

}  // namespace corz
}  // namespace tavik

#endif
