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

// continuize_counts with, in scores[0..m*n-1], the mean latent normal score of every
// value over the sweeps after the burn-in whose number is a multiple of every
// (latent_scores), and in shapes[0..n-1] every column's mean shape over those sweeps;
// rank_scores holds the m scores of the ranks 1..m. The values in out are those of
// continuize_counts to the bit, from the same random numbers.
host::reason continuize_scores(const int* counts, int m, int n, int sweeps, double proposal_sd,
                               const double* rank_scores, int every, double* out,
                               double* scores, double* shapes);

}  // namespace continuization
}  // namespace tavik

#endif
