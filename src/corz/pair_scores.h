// The common front of both graph-learning entries: centred data, covariance with
// divisor n, and the Fisher score of every pair in row-major upper-triangle order.
#ifndef TAVIK_CORZ_PAIR_SCORES_H
#define TAVIK_CORZ_PAIR_SCORES_H

#include <cmath>
#include <cstdint>

#include "host/host.h"

namespace tavik {
namespace corz {

// N = p(p - 1)/2, in 64 bits so that a p too large for 32-bit pair indices is seen.
inline std::int64_t pair_count(int p) {
  return p < 2 ? 0 : static_cast<std::int64_t>(p) * (p - 1) / 2;
}

// Index of the pair (i, j), i < j, in the pair list: (i - 1)p - i(i - 1)/2 + (j - i),
// in 64 bits (p = 100,000 has 5e9 pairs).
inline std::int64_t pair_index(int i, int j, int p) {
  const std::int64_t ii = i;
  return (ii - 1) * p - ii * (ii - 1) / 2 + (j - i);
}

// The pair (i, j) of index k in 1..N: i the largest row whose first index lies at or
// below k, found by bisection on the index formula (no table per pair is kept).
inline void pair_nodes(std::int64_t k, int p, int* i, int* j) {
  int lo = 1, hi = p - 1;  // pair_index(lo, lo + 1, p) <= k throughout
  while (lo < hi) {
    const int mid = lo + (hi - lo + 1) / 2;
    if (pair_index(mid, mid + 1, p) <= k) lo = mid; else hi = mid - 1;
  }
  *i = lo;
  *j = static_cast<int>(k - pair_index(lo, lo + 1, p)) + lo + 1;
}

// The Fisher score 0.5 ln((1 + r)/(1 - r)) sqrt(n - 3) of the correlation r = C_ij /
// sqrt(C_ii C_jj), with root = sqrt(n - 3): the correlation stage's score of a pair,
// whichever driver formed the covariance entries.
inline double fisher_score(double c_ij, double c_ii, double c_jj, double root) {
  const double r = c_ij / std::sqrt(c_ii * c_jj);
  return 0.5 * std::log((1.0 + r) / (1.0 - r)) * root;
}

// Visits the pairs k = first..last of the pair list of p variables in order, calling
// visit(k, i, j) with their nodes: the one walk of the pair list. The nodes of `first`
// come from pair_nodes, the rest by stepping along the rows, so a range of pairs is a
// unit of work that needs nothing but p and can go to any thread or machine.
template <class Visit>
void for_pair_range(int p, std::int64_t first, std::int64_t last, Visit&& visit) {
  if (first > last) return;
  int i = 0, j = 0;
  pair_nodes(first, p, &i, &j);
  for (std::int64_t k = first; k <= last; ++k) {
    visit(k, i, j);
    if (++j > p) {
      ++i;
      j = i + 1;
    }
  }
}

// Every pair of the pair list, k = 1..N.
template <class Visit>
inline void for_each_pair(int p, Visit&& visit) {
  for_pair_range(p, 1, pair_count(p), static_cast<Visit&&>(visit));
}

// Fills data[1..n][1..p] from the observation-after-observation argument and centres
// every column; cov[1..p][1..p] gets the covariance with divisor n (each entry summed in
// observation order); score[k] gets the Fisher score 0.5 ln((1 + r)/(1 - r)) sqrt(n - 3)
// of pair k of the pair list. The covariance and the scores are computed in fixed
// chunks on parallel::thread_count() threads, with the same bits for every count. The
// pipeline keeps no node arrays: the nodes of pair k follow from k (pair_nodes), which
// saves 8 bytes per pair. Its only working storage is a packed copy of the data (n p
// doubles, rounded up to four columns). Polls for a user interrupt between chunks.
void pair_scores(const double* values, int n, int p, double** data, double** cov,
                 double* score, host::interrupt_poll& interrupt);
// The same from data held variable after variable (an R matrix: columns[(k - 1) n + r - 1]
// is observation r of variable k), with the same bits; no transposed copy is made.
void pair_scores_of_columns(const double* columns, int n, int p, double** data, double** cov,
                            double* score, host::interrupt_poll& interrupt);

namespace detail {
// The covariance step alone, cov[1..p][1..p] from the centred data[1..n][1..p] (n >= 1),
// on 256-bit vectors when `vector_path` is set and the processor has them, otherwise on
// the generic code; the bits are the same. Allocates one packed copy of the data.
void covariance(int n, int p, double** data, double** cov, host::interrupt_poll& interrupt,
                bool vector_path);
bool covariance_vector_path_available();
// The code the covariance rows run on: the target's generic vectors, AVX (four doubles a
// register) or AVX-512 (eight, where the processor has them and the operating system
// saves their registers). Every path gives the same bits; covariance_rows takes the
// fastest one here, covariance_rows_on the one it is given (falling back to the next
// narrower one where it is missing), so that tests reach every path on one machine.
enum class covariance_path { generic, avx, avx512 };
bool covariance_path_available(covariance_path path);
covariance_path best_covariance_path();
// Columns per panel of the packed layout the covariance reads: panel b holds columns
// 4b + 1 .. 4b + 4 (zeros beyond p), observation after observation.
constexpr int kPackedPanel = 4;
// Rows of the covariance for `count` nodes whose centred columns are packed in `rows`
// (the layout above, panel q holding the nodes 4q .. 4q + 3 of the set): out[a][j] =
// C[node a][j] for the columns j of the panels from the one holding first_column up to
// p, each entry with the bits of pair_scores's covariance (n products added in
// observation order, divided by n). `packed` holds all p centred columns.
void covariance_rows(const double* rows, int count, const double* packed, int n, int p,
                     int first_column, double* const* out);
void covariance_rows_on(covariance_path path, const double* rows, int count,
                        const double* packed, int n, int p, int first_column,
                        double* const* out);
}  // namespace detail

}  // namespace corz
}  // namespace tavik

#endif
