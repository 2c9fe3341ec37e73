// Random permutations and subsets of 1..n, internal interface. These versions let
// abandon_call propagate (the working list could not be allocated, nothing drawn or
// written); the exported functions of the same names catch it and return 0.
#ifndef TAVIK_RANDOM_PERMUTATIONS_H
#define TAVIK_RANDOM_PERMUTATIONS_H

namespace tavik {
namespace random {

// out[1..n] receives a uniformly random permutation of 1..n, one bracketed draw per
// element; out[0] is never touched. n <= 0 draws and writes nothing.
int random_order(int* out, int n);

// The same draw as random_order: the same stream gives the same permutation.
int permut_sample(int* out, int n);

// chosen[1..m] receives the first m elements random_order would give on the same
// stream, rest[1..n-m] the values not drawn in ascending order. m < 0, n < 0 or m > n
// draws and writes nothing.
int subset_sample(int* chosen, int* rest, int m, int n);

}  // namespace random
}  // namespace tavik

#endif
