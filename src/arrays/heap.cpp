// The process heap behind the one-based allocators.
#include <cstdlib>

#include "arrays/arrays.h"

namespace tavik {
namespace detail {

void* heap_request(std::size_t bytes) { return std::malloc(bytes ? bytes : 1); }  // an empty range still gets a block of its own
void heap_release(void* block) { std::free(block); }

}  // namespace detail
}  // namespace tavik
