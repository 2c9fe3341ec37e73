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
#include "corz/tie_order.h"

namespace tavik {
namespace corz {

// Added to the diagonal of every pair's covariance matrix.
constexpr double kRidge = 0.001;

// Neighbourhood lists as the kernel reads them: variable v's list is node[start[v] + 1 ..
// start[v] + count[v]] in ascending node order, or in ascending tie rank with ranks
// (tie_order.h), all one-based.
struct list_view {
  int p = 0;
  const int* count = nullptr;
  const int* node = nullptr;
  const int* start = nullptr;
  const int* rank = nullptr;  // the tie ranks rank[1..p], or none (index order)
};

// S = (i, j, the distinct entries of the chosen list other than i and j, in list order)
// into s[0..size), with at[t] the list position (0-based) of s[t] for t >= 2; the chosen
// list is conditioning_variable's (the shorter; of equal lists, the one of the larger tie
// rank, without ranks j's). The caller puts (i, j) in tie-rank order (pair_reversed)
// when it forms the matrix. Each entry is also compared with the
// one before it: lists that name a pair twice hold a neighbour twice, and it enters S
// once (S never holds more than p distinct nodes). Returns size.
inline int conditioning_set(int i, int j, const list_view& lists, int* chosen, int* s, int* at) {
  *chosen = conditioning_variable(i, j, lists.count, lists.rank);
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

// Pairs waiting for their lanes (small_lu.h), one batch per set size: a pair's gathered,
// not yet ridged matrix goes into its size's slot, and when a batch holds as many pairs
// as the lanes take (step(): eight on AVX-512, four on AVX2) they are ridged, factored
// and solved together, every score the bits of psi_from_matrix. Scores land where
// commit() was told; flush() runs the batches that are not full (their empty lanes copy
// the first lane, whose copies' results are dropped). A worker keeps one, over storage
// allocated before its loop. Only where the lanes pay off (AVX2 or AVX-512) and for sets
// of up to kSmallLuLargestFixed nodes; larger sets take psi_from_matrix.
class psi_lanes {
 public:
  static constexpr int kLargest = kSmallLuLargestFixed;
  // Whether a kernel should batch at all on this processor.
  static bool worthwhile() { return best_lu_lanes() != lu_lanes::plain; }
  // Doubles of storage for sets of up to largest_set nodes.
  static int storage_for(int largest_set) {
    const int top = largest_set < kLargest ? largest_set : kLargest;
    int total = lu_lanes_work(top);
    for (int size = 2; size <= top; ++size) total += size * size * kLuLanesMost;
    return total;
  }
  psi_lanes(double* storage, int largest_set, int n) : n_(n) {
    top_ = largest_set < kLargest ? largest_set : kLargest;
    double* next = storage;
    for (int size = 2; size <= top_; ++size) {
      matrix_[size] = next;
      next += size * size * kLuLanesMost;
      waiting_[size] = 0;
    }
    work_ = next;
  }
  bool takes(int size) const { return size >= 2 && size <= top_; }
  // Entry (r, c) of the next pair of this size goes to slot(size)[(r + c * size) * step()].
  int step() const { return lanes_; }
  double* slot(int size) const { return matrix_[size] + waiting_[size]; }
  void commit(int size, double* score) {
    out_[size][waiting_[size]] = score;
    if (++waiting_[size] == lanes_) run(size);
  }
  void flush() {
    for (int size = 2; size <= top_; ++size)
      if (waiting_[size] > 0) run(size);
  }

 private:
  void run(int size) {
    double* const a = matrix_[size];
    const int filled = waiting_[size];
    const int entries = size * size;
    for (int l = filled; l < lanes_; ++l)
      for (int e = 0; e < entries; ++e) a[e * lanes_ + l] = a[e * lanes_];
    for (int x = 0; x < size; ++x)
      for (int l = 0; l < lanes_; ++l) {
        double& d = a[(x + x * size) * lanes_ + l];
        d = d + kRidge;
      }
    double y[kLuLanesMost][4];
    lu_corner_lanes(a, size, work_, pivot_, y, path_, filled);
    for (int l = 0; l < filled; ++l) *out_[size][l] = psi_from_corner(y[l], n_, size);
    waiting_[size] = 0;
  }
  int n_, top_;
  lu_lanes path_ = best_lu_lanes();
  int lanes_ = lu_lanes_width(path_);
  double* matrix_[kLargest + 1] = {};
  double* out_[kLargest + 1][kLuLanesMost] = {};
  int waiting_[kLargest + 1] = {};
  double* work_ = nullptr;
  int pivot_[kLargest * kLuLanesMost] = {};
};

}  // namespace corz
}  // namespace tavik

#endif  // TAVIK_CORZ_PSI_KERNEL_H
