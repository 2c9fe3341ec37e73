// The library's own fast ordering of long key arrays, beside the exported heapsort
// (indexx in tavik.h) whose tie order it does not keep.
#ifndef TAVIK_TOOLKIT_SORTING_H
#define TAVIK_TOOLKIT_SORTING_H

#include <cstdint>

#include "host/host.h"

namespace tavik {
namespace toolkit {

// index[1..n] gets the keys' positions 1..n in ascending order of key[1..n], equal keys
// (0 and -0 included) in ascending position: the one permutation that order defines, so
// any thread count and any machine give the same index. For distinct keys that is
// indexx's permutation. No key may be NaN (with one, index is still a permutation of
// 1..n, in no stated order). Long arrays (2^17 keys on) are sorted on
// parallel::thread_count() threads with O(n log n) work however many keys tie: a sample
// sort whose classes are found from a table of the keys' top bits, the keys equal to a
// splitter needing no sorting, and each class between splitters sorted by a radix pass
// over order-preserving 64-bit images of its keys. Its scratch, allocated on the calling
// thread before any worker starts and released on return: a sample of at most 2 MB;
// 2 bytes per key (every key's
// class) while the keys are classified and scattered, with per-chunk class counts of at
// most 16 MB and a 256 KB table; then, once those 2 bytes per key are released, 20 bytes
// per slot of a class buffer for each worker, at most 2^17 slots (2.7 MB a worker). A
// failed allocation prints its report and throws abandon_call, with nothing held. On
// Linux it asks for transparent huge pages over index and the class numbers before it
// first writes them (advice: what a caller's array holds is unchanged).
// `interrupt`, when given, is polled between chunks on the calling thread.
void ascending_index_order(int n, const double* key, int* index,
                           host::interrupt_poll* interrupt = nullptr);

// index[1..n] gets 1..n in ascending order of key[1..n]: equal keys in ascending
// position (indexx's permutation when the keys are distinct), in a fraction of indexx's
// time and on the library's threads (ascending_index_order); with a NaN key, indexx
// itself (its procedure alone decides where a NaN goes). `interrupt`, when given, is
// polled between chunks.
void ascending_order(int n, const double* key, int* index,
                     host::interrupt_poll* interrupt = nullptr);

// The width Y = ceil(N / 100000) of the strata a subsample of N ranked scores draws one
// from (the division in floating point); N = 0 gives 0.
int stratum_width(std::int64_t count);

}  // namespace toolkit
}  // namespace tavik

#endif
