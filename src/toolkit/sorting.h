// The library's own fast ordering of long key arrays, beside the exported heapsort
// (indexx in tavik.h) whose tie order it does not keep.
#ifndef TAVIK_TOOLKIT_SORTING_H
#define TAVIK_TOOLKIT_SORTING_H

#include "host/host.h"

namespace tavik {
namespace toolkit {

// index[1..n] gets the keys' positions 1..n in ascending order of key[1..n], equal keys
// (0 and -0 included) in ascending position: the one permutation that order defines, so
// any thread count and any machine give the same index. For distinct keys that is
// indexx's permutation. No key may be NaN. Long arrays are sorted by a sample sort on
// parallel::thread_count() threads with O(n log n) work however many keys tie (keys
// equal to a splitter need no sorting at all); its scratch (class counts, and one
// buffer per thread of 16 bytes per key of a class, in all at most 2 bytes per key) is
// allocated on the calling thread before any worker starts. `interrupt`, when given, is polled
// between chunks on the calling thread.
void ascending_index_order(int n, const double* key, int* index,
                           host::interrupt_poll* interrupt = nullptr);

}  // namespace toolkit
}  // namespace tavik

#endif
