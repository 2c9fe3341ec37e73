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
  // n >= 1; holds all of 1..n. `fast` (the default) selects the k-th set bit of a block
  // with the processor's instructions where it has them (asked once, here): pdep and a
  // trailing-zero count, or the five halvings with an inlined population count; else
  // the portable halvings. Every path gives the same value.
  explicit undrawn_values(int n);
  undrawn_values(int n, bool fast);
  void refill();                   // all of 1..n undrawn again
  // Finds the k-th smallest undrawn value (1 <= k <= number left) and removes it.
  int take(int k);
  bool fast() const { return select_ != kSelectPlain; }
  // Whether this processor can take the fast path.
  static bool fast_available();
  // Writes the undrawn values in ascending order to out[1..].
  void write_rest(int* out);

 private:
  static int tree_size(int blocks);  // the smallest power of two not below blocks
  // The bits live in ints, the only integer element the one-based family allocates.
  unsigned& mask(int b) { return reinterpret_cast<unsigned&>(store_[size_ + b]); }

  // The block holding the k-th undrawn value; k becomes its rank within the block.
  int descend(int& k) const;
  // Removes bit `bit` of block b and returns its value.
  int remove(int b, int bit);
  enum { kSelectPlain, kSelectCount, kSelectDeposit };
  static int best_select();
  int take_plain(int k);
  int take_bmi2(int k);
  int take_popcnt(int k);

  int n_;
  int select_;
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

// A permutation in two halves. draw_codes takes the draws of random_order, in its order
// and in one draw_block: codes[j] = the index drawn among the n - j + 1 values left
// (1 <= codes[j] <= n - j + 1); the codes do not depend on the values, so they can be
// drawn ahead on the calling thread. decode_order turns them in place into the
// permutation random_order gives on the same stream; it draws nothing and calls nothing
// of the host, so any thread may run it, each on a list of its own.
void draw_codes(int* codes, int n);
void decode_order(int* codes, int n, undrawn_values& list);

// The same draw as random_order: the same stream gives the same permutation.
int permut_sample(int* out, int n);

// chosen[1..m] receives the first m elements random_order would give on the same
// stream, rest[1..n-m] the values not drawn in ascending order. m < 0, n < 0 or m > n
// draws and writes nothing.
int subset_sample(int* chosen, int* rest, int m, int n);

}  // namespace random
}  // namespace tavik

#endif
