// The process heap behind the one-based allocators.
#include <cstdlib>

#include "arrays/arrays.h"

namespace tavik {
namespace detail {

// An empty range still gets a block of its own.
void* heap_request(std::size_t bytes) {
  void* block = std::malloc(bytes ? bytes : 1);
  if (block) advise_huge_pages(block, bytes);
  return block;
}
void heap_release(void* block) { std::free(block); }

}  // namespace detail
}  // namespace tavik
