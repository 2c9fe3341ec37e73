// Tie rules that move with the columns: a rank per variable taken from its data, so that
// where the neighbourhood rule or its bound meets a tie the choice follows the data and
// not the column order. Without ranks (null) every rule falls back to the column index,
// which is the index order of the .C entries.
#ifndef TAVIK_CORZ_TIE_ORDER_H
#define TAVIK_CORZ_TIE_ORDER_H

namespace tavik {
namespace corz {

// rank[1..p]: a permutation of 1..p ordering the columns of the n x p matrix (variable
// after variable) by a 64-bit FNV-1a hash of the order of each column's values (rows of
// equal value in row order), columns of equal hash by index. The order of a column's
// values is all the hash reads, so the rank of a column moves with it under any
// permutation of the columns and stays under positive scaling and shifts; only columns
// whose values come in the same order (copies, monotone images) fall back to their index.
// A NaN sorts above every number. Columns are ranked on the library's threads.
void column_tie_ranks(const double* by_variable, int n, int p, int* rank);

// The tie rank of variable v: its rank, or its index without ranks.
inline int tie_rank(const int* rank, int v) { return rank ? rank[v] : v; }

// The variable whose list a pair (i, j) conditions on: the shorter list; of two lists of
// one length, the one of the larger tie rank (without ranks: j, the later column).
inline int conditioning_variable(int i, int j, const int* count, const int* rank) {
  if (count[i] != count[j]) return count[i] < count[j] ? i : j;
  return tie_rank(rank, i) > tie_rank(rank, j) ? i : j;
}

// Whether the pair's matrix takes j before i (the variable of the smaller tie rank comes
// first), so that a pair meets the same matrix in any column order.
inline bool pair_reversed(int i, int j, const int* rank) {
  return tie_rank(rank, j) < tie_rank(rank, i);
}

}  // namespace corz
}  // namespace tavik

#endif
