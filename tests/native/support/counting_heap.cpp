// Replaces arrays/heap.cpp in the native tests.
#include "support/counting_heap.h"

#include <algorithm>
#include <cstdlib>
#include <set>

#include "arrays/arrays.h"

namespace {

// Stands in for the program's heap, passing requests to malloc and free while one shared state
// numbers, logs and tracks them. Tests plan failures through the counting_heap functions, and
// heap_request consults that plan before allocating.
struct heap_state {
  long requests = 0, releases = 0, failures = 0;
  std::vector<long> fail_at;
  long fail_from = 0;
  std::vector<counting_heap::event> log;
  std::set<const void*> live;
};

heap_state& state() {
  static heap_state s;
  return s;
}

}  // namespace

namespace counting_heap {

// Blocks still held are forgotten, not freed; releasing one later still counts and frees it.
void reset() { state() = heap_state{}; }
void fail_request(long k) {
  state().fail_at.clear();
  // Stored as an absolute number: after 5 requests, k = 2 stores 7.
  if (k > 0) state().fail_at.push_back(state().requests + k);
}
void fail_also(long k) { state().fail_at.push_back(state().requests + k); }
void fail_from(long k) { state().fail_from = state().requests + k; }
long requests() { return state().requests; }
long releases() { return state().releases; }
long failures() { return state().failures; }
const std::vector<event>& log() { return state().log; }
long live_blocks() { return static_cast<long>(state().live.size()); }

}  // namespace counting_heap

namespace tavik {
namespace detail {

void* heap_request(std::size_t bytes) {
  heap_state& s = state();
  long k = ++s.requests;
  bool fail = std::find(s.fail_at.begin(), s.fail_at.end(), k) != s.fail_at.end() ||
              (s.fail_from != 0 && k >= s.fail_from);
  // malloc(0) may return null, which would count as a failure, so one byte is requested.
  void* block = fail ? nullptr : std::malloc(bytes ? bytes : 1);
  if (!block) ++s.failures;
  else s.live.insert(block);
  s.log.push_back({true, bytes, block});
  return block;
}

void heap_release(void* block) {
  heap_state& s = state();
  ++s.releases;
  // A null block erases nothing, yet is counted and logged.
  s.live.erase(block);
  s.log.push_back({false, 0, block});
  std::free(block);
}

}  // namespace detail
}  // namespace tavik
