// The psi scores closing the correlation stage: the q-value cut, the neighbourhoods it
// gives, and the partial correlation of every pair given the smaller neighbourhood.
#ifndef TAVIK_CORZ_PSI_SCORES_H
#define TAVIK_CORZ_PSI_SCORES_H

#include <memory>

#include "arrays/arrays.h"
#include "host/host.h"

namespace tavik {
namespace corz {

// The q-value scan over a screen table of `rows` rows (ascending score, q-values never
// increasing). Prints "The given q-threshold value is too small\n" when alpha is not
// above the last row's q-value or rows <= 1 (tested first, so no row outside the table
// is read), and "The given q-threshold value is too big\n" when the scan reaches row 1;
// both give false. Otherwise *cut is the midpoint of |score| of the last non-significant
// row k and of row k + 1, and the result is true. Comparisons are strict: a q-value
// equal to alpha, or NaN, is not significant.
bool q_threshold_cut(double** table, int rows, double alpha, double* cut);

// The neighbourhood of every variable: the pairs above the cut, appended in pair order
// (add), then cut to the `keep` highest-scoring with indexx's ascending order on the
// list's scores (ties fall as it puts them) and put in ascending node order (finish).
// Variable v's list is node[start[v] + 1 .. start[v] + count[v]]. `sizes[1..p]` are the
// numbers of pairs above the cut per variable, counted beforehand.
class neighbour_lists {
 public:
  neighbour_lists(int p, const int* sizes);
  void add(int i, int j, double score);
  void finish(int keep);
  int p;
  offset_vector<int> count, start, node;

 private:
  offset_vector<int> filled_;
  offset_vector<double> score_;
};

// The neighbourhood lists from the pairs above the cut: for_each(visit) calls
// visit(i, j, score) for every such pair in pair order, and is called twice (the sizes,
// then the entries); the lists are then cut to `keep` and ordered (finish).
template <class ForEach>
std::unique_ptr<neighbour_lists> neighbour_lists_of(int p, int keep, ForEach&& for_each) {
  offset_vector<int> sizes(1, p);
  for (int v = 1; v <= p; ++v) sizes[v] = 0;
  for_each([&](int i, int j, double) {
    ++sizes[i];
    ++sizes[j];
  });
  auto lists = std::make_unique<neighbour_lists>(p, sizes.get());
  for_each([&](int i, int j, double score) { lists->add(i, j, score); });
  lists->finish(keep);
  return lists;
}

// The neighbourhood entries for `sizes` summed, refused (abandon_call after a line) when
// they pass 32-bit indices.
int neighbour_entries(int p, const int* sizes);

enum class psi_outcome {
  filled,       // psi[1..N] filled (compute_psi_scores; no file)
  written,      // psi[1..N] filled and "sim0.pcor.est.ini" written (psi_calculation)
  no_cut,       // the scan's message printed; psi untouched, no file
  not_written,  // psi[1..N] filled, but the file could not be opened or written (its
                // line printed)
};

// Psi scores of every pair of the pair list (first/second/normal[1..N], N = p(p-1)/2)
// from the covariance cov[1..p][1..p] and the correlation stage's screen table. Work is
// allocated once per call, sized by p and by the number of pairs above the cut;
// abandon_call (after the allocation report) and user_interrupt (from `interrupt`,
// polled on the calling thread between chunks: 8 rows of pairs, or 4096 pairs in pair
// order when ludcmp could report) propagate. A negative M is taken as 0. The pairs are
// computed in fixed chunks on parallel::thread_count() threads, each with its own
// scratch allocated up front; psi has the same bits for every thread count and any
// order of the pairs. Gives filled or no_cut; writes nothing.
psi_outcome compute_psi_scores(int M, int n, int p, int rows, double** table, double** cov,
                               double alpha, const int* first, const int* second,
                               const double* normal, double* psi,
                               host::interrupt_poll& interrupt);

// The same after the scan: the psi scores for the pairs above `cut` as neighbourhoods.
// The pipeline calls this with the cut its own scan found.
void psi_scores_at_cut(int M, int n, int p, double cut, double** cov, const int* first,
                       const int* second, const double* normal, double* psi,
                       host::interrupt_poll& interrupt);

// compute_psi_scores, then "sim0.pcor.est.ini" (write_psi_file) when the scores were filled.
psi_outcome psi_calculation(int M, int n, int p, int rows, double** table, double** cov,
                            double alpha, const int* first, const int* second,
                            const double* normal, double* psi, host::interrupt_poll& interrupt);

}  // namespace corz
}  // namespace tavik

#endif
