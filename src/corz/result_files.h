// The output step of the graph-learning .C entries: the result files, written from
// arrays that the pipeline filled. Nothing is printed while a file is open.
#ifndef TAVIK_CORZ_RESULT_FILES_H
#define TAVIK_CORZ_RESULT_FILES_H

#include "host/reason.h"

namespace tavik {
namespace corz {

// The q-value scan's line for too_small and too_big ("The given q-threshold value is
// too small\n" / "... too big\n"); nothing for other reasons, whose lines the engines or
// the guard print.
void report_threshold(host::reason r);

// "sim0.pcor.est.ini": psi[1..N], one line " %d %d %g\n" per pair in pair order; false
// (after its line) when the file cannot be opened or written.
bool write_psi_file(int p, const double* psi);

// "sim0.mat": p lines of p values " %d", 1 where the pair's psi normal score is above
// the cut, 0 elsewhere and on the diagonal; false (after its line) when the file cannot
// be opened or written.
bool write_adjacency_file(int p, const double* normal, double cut);

}  // namespace corz
}  // namespace tavik

#endif
