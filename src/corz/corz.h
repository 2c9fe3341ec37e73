// Graph learning: internal interface of the pipelines behind tavik1 and tavik_sub.
#ifndef TAVIK_CORZ_CORZ_H
#define TAVIK_CORZ_CORZ_H

namespace tavik {
namespace corz {

// tavik1: data holds n*p values, observation after observation.
void run_graph_entry(const double* data, int max_neighbours, int n, int p, double q_threshold_1,
                     double q_threshold_2, int k_max, int k_min, int sweeps);

// tavik_sub: the correlation stage and the psi scores only.
void run_psi_entry(const double* data, int max_neighbours, int n, int p, double q_threshold_1,
                   int k_max, int k_min, int sweeps);

}  // namespace corz
}  // namespace tavik

#endif
