// The library's one parallel loop: a fixed set of chunks (index ranges chosen by the
// caller, never by the thread count) shared out to worker threads, each chunk writing
// only its own outputs, so results are the same for every thread count. Workers never
// call R; the calling thread takes chunks too and polls for interrupts between them.
#ifndef TAVIK_PARALLEL_PARALLEL_H
#define TAVIK_PARALLEL_PARALLEL_H

#include <atomic>
#include <cstdint>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace tavik {
namespace parallel {

// The most threads the library starts, whatever is asked: beyond this the pair stages
// are bound by memory bandwidth, not by cores.
constexpr int kMaxThreads = 256;

// The library-wide thread count, 1 at load. set_thread_count clamps to 1..kMaxThreads.
int thread_count();
void set_thread_count(int threads);

// The cores this process may run on: its CPU affinity mask, lowered to OMP_THREAD_LIMIT
// when that is set to a positive number. At least 1.
int available_cores();

// Splits [first, last] into `chunks` consecutive ranges of nearly equal length; range c
// (0-based) is [chunk_begin(c), chunk_begin(c + 1) - 1]. Depends on nothing else.
inline std::int64_t chunk_begin(std::int64_t first, std::int64_t last, int chunks, int c) {
  const std::int64_t n = last - first + 1;
  return first + n / chunks * c + (c < n % chunks ? c : n % chunks);
}

// Runs body(chunk, worker) for chunk = 0..chunks-1 on min(threads, chunks) threads
// (threads <= 0: thread_count()); worker is 0..threads-1, 0 being the calling thread, so
// scratch allocated up front per worker can be indexed by it. between() runs on the
// calling thread after each chunk it finishes and may throw (an interrupt): the workers
// then take no further chunk, are joined, and the exception goes on. An exception in a
// worker stops the loop the same way and is rethrown on the calling thread.
template <class Body, class Between>
void for_chunks(int chunks, Body&& body, Between&& between, int threads = 0) {
  if (chunks <= 0) return;
  if (threads <= 0) threads = thread_count();
  if (threads > chunks) threads = chunks;
  if (threads <= 1) {
    for (int c = 0; c < chunks; ++c) {
      body(c, 0);
      between();
    }
    return;
  }
  std::atomic<int> next{0};
  std::atomic<bool> stop{false};
  std::exception_ptr failure;
  std::mutex failure_lock;
  auto record = [&](std::exception_ptr e) {
    std::lock_guard<std::mutex> hold(failure_lock);
    if (!failure) failure = e;
    stop.store(true);
  };
  auto work = [&](int worker) {
    try {
      while (!stop.load(std::memory_order_relaxed)) {
        const int c = next.fetch_add(1);
        if (c >= chunks) break;
        body(c, worker);
      }
    } catch (...) {
      record(std::current_exception());
    }
  };
  std::vector<std::thread> pool;
  pool.reserve(threads - 1);
  for (int w = 1; w < threads; ++w) pool.emplace_back(work, w);
  try {
    while (!stop.load(std::memory_order_relaxed)) {
      const int c = next.fetch_add(1);
      if (c >= chunks) break;
      body(c, 0);
      between();
    }
  } catch (...) {
    record(std::current_exception());
  }
  for (auto& t : pool) t.join();
  if (failure) std::rethrow_exception(failure);
}

template <class Body>
void for_chunks(int chunks, Body&& body, int threads = 0) {
  for_chunks(chunks, static_cast<Body&&>(body), [] {}, threads);
}

}  // namespace parallel
}  // namespace tavik

#endif
