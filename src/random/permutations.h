// Random permutations and subsets of 1..n, internal interface. These versions let
// abandon_call propagate (the working list could not be allocated, nothing drawn or
// written); the exported functions of the same names catch it and return 0.
#ifndef TAVIK_RANDOM_PERMUTATIONS_H
#define TAVIK_RANDOM_PERMUTATIONS_H

#include "arrays/arrays.h"

namespace tavik {
namespace random {

// The values of 1..n not drawn yet, in blocks of 32: one bit per value, and a Fenwick
// tree of the blocks' counts (node b covers blocks (b - lowbit(b), b]), padded with
// empty blocks to a power of two so that the descent needs no bounds test and no
// branch. Both live in one int block of at most 3n/8 bytes, so a permutation of millions
// stays within the cache instead of missing on every level of a tree over the values.
// A loop that draws many permutations of the same n keeps one and refills it.
class undrawn_values {
 public:
  explicit undrawn_values(int n);  // n >= 1; holds all of 1..n
  void refill();                   // all of 1..n undrawn again
  // Finds the k-th smallest undrawn value (1 <= k <= number left) and removes it.
  int take(int k);
  // Writes the undrawn values in ascending order to out[1..].
  void write_rest(int* out);

 private:
  static int tree_size(int blocks);  // the smallest power of two not below blocks
  // The bits live in ints, the only integer element the one-based family allocates.
  unsigned& mask(int b) { return reinterpret_cast<unsigned&>(store_[size_ + b]); }

  int n_;
  int blocks_;
  int size_;  // nodes of the padded tree
  offset_vector<int> store_;
};

// out[1..n] receives a uniformly random permutation of 1..n, one draw per element (with
// its redraws), all n in one draw_block; out[0] is never touched. n <= 0 draws and
// writes nothing.
int random_order(int* out, int n);
// The same draw on a caller-held list built for this n, so that repeated permutations
// allocate nothing.
int random_order(int* out, int n, undrawn_values& list);

// The same draw as random_order: the same stream gives the same permutation.
int permut_sample(int* out, int n);

// chosen[1..m] receives the first m elements random_order would give on the same
// stream, rest[1..n-m] the values not drawn in ascending order. m < 0, n < 0 or m > n
// draws and writes nothing.
int subset_sample(int* chosen, int* rest, int m, int n);

}  // namespace random
}  // namespace tavik

#endif
