// The heap seam for the native tests: counts requests and releases, records their
// order, and can make the k-th request from now fail.
#ifndef TAVIK_TESTS_COUNTING_HEAP_H
#define TAVIK_TESTS_COUNTING_HEAP_H

#include <cstddef>
#include <vector>

namespace counting_heap {

struct event {
  bool request;       // true: a request; false: a release
  std::size_t bytes;  // requested size (0 for a release)
  const void* block;  // the block handed out or released (nullptr for a failed request)
};

// Clears the log and any planned failure; counting restarts at zero.
void reset();
// The k-th request from now (1 = the next) fails; 0 cancels. Further failures may be
// added with fail_also.
void fail_request(long k);
void fail_also(long k);
// Every request from the k-th on fails (for running out of memory for good).
void fail_from(long k);

long requests();
long releases();
long failures();
const std::vector<event>& log();
// Blocks requested and not yet released.
long live_blocks();

}  // namespace counting_heap

#endif
