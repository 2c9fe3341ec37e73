// Count-data continuization: internal interface of the allR entry and of the in-memory
// run behind the R function.
#ifndef TAVIK_CONTINUIZATION_CONTINUIZATION_H
#define TAVIK_CONTINUIZATION_CONTINUIZATION_H

#include "host/reason.h"

namespace tavik {
namespace continuization {

// allR: counts of an m x n matrix, column after column; writes "continuzed.dat".
void run_count_entry(const int* counts, int m, int n, int sweeps, double proposal_sd);

// The same chain with its estimates sum/collected written into out[0..m*n-1], column
// after column (an R matrix), instead of the file: allR's values before their %g text.
// refused, with nothing drawn, when m or n is negative or a count is negative.
// Allocation failures and interrupts propagate.
host::reason continuize_counts(const int* counts, int m, int n, int sweeps, double proposal_sd,
                               double* out);

}  // namespace continuization
}  // namespace tavik

#endif
