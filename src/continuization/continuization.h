// Count-data continuization: internal interface of the allR entry.
#ifndef TAVIK_CONTINUIZATION_CONTINUIZATION_H
#define TAVIK_CONTINUIZATION_CONTINUIZATION_H

namespace tavik {
namespace continuization {

// allR: counts of an m x n matrix, column after column; writes "continuzed.dat".
void run_count_entry(const int* counts, int m, int n, int sweeps, double proposal_sd);

}  // namespace continuization
}  // namespace tavik

#endif
