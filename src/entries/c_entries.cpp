// The four .C entries. Each reads its pointers into plain values, runs one pipeline
// behind the guard and returns; no argument is ever written.
#include "continuization/continuization.h"
#include "corsel/corsel.h"
#include "corz/corz.h"
#include "host/entry_guard.h"

using tavik::host::run_entry;

extern "C" {

// .C passes arguments by position as bare pointers, so each scalar is the first element of an R
// vector whose storage type must match the one declared here.
void tavik1(const double* data, const int* max_neighbours, const int* n, const int* p,
            const double* q_threshold_1, const double* q_threshold_2, const int* k_max,
            const int* k_min, const int* sweeps) {
  // The lambda holds the parameters by reference, so it must run before this function returns.
  run_entry([&] {
    tavik::corz::run_graph_entry(data, *max_neighbours, *n, *p, *q_threshold_1, *q_threshold_2,
                                 *k_max, *k_min, *sweeps);
  });
}

// With a single threshold, k_max comes sixth here but seventh in tavik1, so an argument list for
// one entry does not fit the other.
void tavik_sub(const double* data, const int* max_neighbours, const int* n, const int* p,
               const double* q_threshold_1, const int* k_max, const int* k_min,
               const int* sweeps) {
  run_entry([&] {
    tavik::corz::run_psi_entry(data, *max_neighbours, *n, *p, *q_threshold_1, *k_max, *k_min,
                               *sweeps);
  });
}

void pcorsel1(const int* first, const int* second, const double* score, const int* n,
              const int* k_max, const int* k_min, const int* sweeps) {
  run_entry([&] {
    // Only *n goes along with the three pointers as a length; k_max precedes k_min, and swapping
    // these ints would still compile.
    tavik::corsel::run_testing_entry(first, second, score, *n, *k_max, *k_min, *sweeps);
  });
}

void allR(const int* counts, const int* m, const int* n, const int* sweeps,
          const double* proposal_sd) {
  run_entry([&] {
    tavik::continuization::run_count_entry(counts, *m, *n, *sweeps, *proposal_sd);
  });
}

}  // extern "C"
