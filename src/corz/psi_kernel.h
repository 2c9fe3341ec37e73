// The psi score of one pair, written once for every driver: the conditioning set S of
// the pair (the pair and the smaller of its two neighbour lists), then, from the ridged
// |S| x |S| covariance matrix on S, the first two columns of its inverse (ludcmp and
// lubksb to the bit, small_lu.h), symmetrised as matrix_inverse symmetrises them, and the
// Fisher transform of -P12 / sqrt(P11 P22). Where the matrix entries come from is the
// caller's: the covariance rows and per-variable blocks (single process), or sums over
// the centred data (a range of rows on a worker); the entries are the same bits either
// way, so the score is too.
#ifndef TAVIK_CORZ_PSI_KERNEL_H
#define TAVIK_CORZ_PSI_KERNEL_H

#include <cmath>

#include "corz/small_lu.h"

namespace tavik {
namespace corz {

// Added to the diagonal of every pair's covariance matrix.
constexpr double kRidge = 0.001;

// Neighbourhood lists as the kernel reads them: variable v's list is node[start[v] + 1 ..
// start[v] + count[v]] in ascending node order, all one-based.
struct list_view {
  int p = 0;
  const int* count = nullptr;
  const int* node = nullptr;
  const int* start = nullptr;
};

// S = (i, j, the distinct entries of the chosen list other than i and j, in list order)
// into s[0..size), with at[t] the list position (0-based) of s[t] for t >= 2; the chosen
// list is i's when it is shorter than j's, else j's. Each entry is also compared with the
// one before it: lists that name a pair twice hold a neighbour twice, and it enters S
// once (S never holds more than p distinct nodes). Returns size.
inline int conditioning_set(int i, int j, const list_view& lists, int* chosen, int* s, int* at) {
  *chosen = lists.count[i] < lists.count[j] ? i : j;
  const int* list = lists.node + lists.start[*chosen];
  const int c = lists.count[*chosen];
  int size = 2;
  s[0] = i;
  s[1] = j;
  for (int t = 1; t <= c; ++t)
    if (list[t] != i && list[t] != j && (t == 1 || list[t] != list[t - 1])) {
      s[size] = list[t];
      at[size] = t - 1;
      ++size;
    }
  return size;
}

// The psi score from y = (P11, P21, P12, P22) of the unsymmetrised inverse of the ridged
// matrix on a set of `size` nodes, with n observations.
inline double psi_from_corner(const double y[4], int n, int size) {
  const double y11 = y[0], y21 = y[1], y12 = y[2], y22 = y[3];
  const double p11 = (y11 + y11) * 0.5;
  double p12 = (y12 + y21) * 0.5;
  p12 = (p12 + p12) * 0.5;  // the second visit, at (2, 1), of the symmetrising pass
  const double p22 = (y22 + y22) * 0.5;
  const double r = -p12 / std::sqrt(p11 * p22);
  return 0.5 * std::log((1.0 + r) / (1.0 - r)) * std::sqrt(static_cast<double>(n - size - 1));
}

// The psi score from the gathered, not yet ridged matrix a[r + c size] (column-major,
// factored in place); work holds 3 size doubles after the matrix, piv size ints.
inline double psi_from_matrix(double* a, int size, int n, int* piv) {
  for (int x = 0; x < size; ++x) a[x + x * size] = a[x + x * size] + kRidge;
  double y[4];
  lu_corner(a, size, a + size * size, piv, y);
  return psi_from_corner(y, n, size);
}

// The psi score from the entries q(r, c) of the matrix (0-based positions of S).
template <class Entry>
double psi_from_entries(int n, int size, Entry&& q, double* a, int* piv) {
  for (int c = 0; c < size; ++c)
    for (int r = 0; r < size; ++r) a[r + c * size] = q(r, c);
  return psi_from_matrix(a, size, n, piv);
}

}  // namespace corz
}  // namespace tavik

#endif  // TAVIK_CORZ_PSI_KERNEL_H
