// The library's one parallel loop: a fixed set of chunks (index ranges chosen by the
// caller, never by the thread count) shared out to worker threads, each chunk writing
// only its own outputs, so results are the same for every thread count. Workers never
// call R; the calling thread takes chunks too and polls for interrupts between them.
// Also the chunked writer of large result files built on it.
#ifndef TAVIK_PARALLEL_PARALLEL_H
#define TAVIK_PARALLEL_PARALLEL_H

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "arrays/arrays.h"

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#include <immintrin.h>
#endif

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
// The same rule on given figures: `affinity` cores in the mask (<= 0: unknown, then
// `hardware`), `limit` the text of OMP_THREAD_LIMIT (nullptr: unset).
int cores_allowed(int affinity, unsigned hardware, const char* limit);

// Splits [first, last] into `chunks` consecutive ranges of nearly equal length; range c
// (0-based) is [chunk_begin(c), chunk_begin(c + 1) - 1]. Depends on nothing else.
inline std::int64_t chunk_begin(std::int64_t first, std::int64_t last, int chunks, int c) {
  const std::int64_t n = last - first + 1;
  return first + n / chunks * c + (c < n % chunks ? c : n % chunks);
}

// The number of chunks of at most `size` items that cover n items (0 for n <= 0).
inline int chunks_of(std::int64_t n, std::int64_t size) {
  return n <= 0 ? 0 : static_cast<int>((n + size - 1) / size);
}

// The threads a loop over `chunks` chunks starts: the setting (or `threads` when > 0),
// never more than there are chunks, at least 1. Per-worker scratch is sized by this.
inline int workers_for(int chunks, int threads = 0) {
  if (threads <= 0) threads = thread_count();
  if (threads > chunks) threads = chunks;
  return threads < 1 ? 1 : threads;
}

// for_chunks whose calling thread first runs lead() (work that must stay on it, such as
// drawing from R's generator) while the workers start on the chunks, then takes chunks
// as they do; up to chunks + 1 threads (`threads`, or the setting when <= 0). An
// exception from lead() stops the loop as one from a chunk does; a body that waits for
// what lead() produces must learn of that failure from the caller (a flag lead sets
// before it throws), or it would wait for ever. With one thread lead() runs first, then
// every chunk in order.
// Told, on the calling thread after each chunk it finishes, how many of the loop's chunks
// have been taken: a progress display's fraction within a stage. Null outside a call
// that shows progress.
inline void (*loop_progress)(int taken, int chunks) = nullptr;

template <class Lead, class Body, class Between>
void for_chunks_led(int chunks, Lead&& lead, Body&& body, Between&& between, int threads = 0) {
  if (threads <= 0) threads = thread_count();
  if (threads > chunks + 1) threads = chunks + 1;
  if (threads < 1) threads = 1;
  if (threads <= 1 || chunks <= 0) {
    lead();
    for (int c = 0; c < chunks; ++c) {
      body(c, 0);
      if (loop_progress) loop_progress(c + 1, chunks);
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
  try {
    pool.reserve(threads - 1);
    for (int w = 1; w < threads; ++w) pool.emplace_back(work, w);
  } catch (const std::system_error&) {
    // Fewer threads than asked: the ones started carry on.
  } catch (const std::bad_alloc&) {
  }
  try {
    lead();
    while (!stop.load(std::memory_order_relaxed)) {
      const int c = next.fetch_add(1);
      if (c >= chunks) break;
      body(c, 0);
      if (loop_progress) loop_progress(next.load(std::memory_order_relaxed), chunks);
      between();
    }
  } catch (...) {
    record(std::current_exception());
  }
  for (auto& t : pool) t.join();
  if (failure) std::rethrow_exception(failure);
}

// Runs body(chunk, worker) for chunk = 0..chunks-1 on workers_for(chunks, threads)
// threads; worker is 0..workers-1, 0 being the calling thread, so scratch allocated up
// front per worker can be indexed by it. between() runs on the calling thread after
// each chunk it finishes and may throw (an interrupt): the workers then take no further
// chunk, are joined, and the exception goes on. An exception in a worker stops the loop
// the same way and is rethrown on the calling thread. When the system refuses to start
// a thread, the threads already running (and the calling thread) do all the chunks:
// chunks never depend on the number of threads, so neither does the result.
template <class Body, class Between>
void for_chunks(int chunks, Body&& body, Between&& between, int threads = 0) {
  for_chunks_led(chunks, [] {}, static_cast<Body&&>(body), static_cast<Between&&>(between),
                 workers_for(chunks, threads));
}

template <class Body>
void for_chunks(int chunks, Body&& body, int threads = 0) {
  for_chunks(chunks, static_cast<Body&&>(body), [] {}, threads);
}

// Starts up to `workers` threads besides the calling thread. Once every start has been
// tried (the system may refuse some), worker w = 1..started runs body(w, started) and the
// calling thread lead(started), so that work whose parts must all run at once can be
// shared out knowing how many threads there are. Every thread runs to its end whatever
// another throws: a body that waits for another must learn of a failure from the others
// (a flag set before rethrowing). All are joined, then the first exception recorded is
// rethrown on the calling thread.
template <class Lead, class Body>
void run_team(int workers, Lead&& lead, Body&& body) {
  std::mutex gate_lock;
  std::condition_variable gate;
  int started = -1;  // unknown until every start has been tried
  std::exception_ptr failure;
  std::mutex failure_lock;
  auto record = [&](std::exception_ptr e) {
    std::lock_guard<std::mutex> hold(failure_lock);
    if (!failure) failure = e;
  };
  auto work = [&](int w) {
    int team;
    {
      std::unique_lock<std::mutex> hold(gate_lock);
      gate.wait(hold, [&] { return started >= 0; });
      team = started;
    }
    try {
      body(w, team);
    } catch (...) {
      record(std::current_exception());
    }
  };
  std::vector<std::thread> pool;
  try {
    pool.reserve(workers > 0 ? workers : 0);
    for (int w = 1; w <= workers; ++w) pool.emplace_back(work, w);
  } catch (const std::system_error&) {
  } catch (const std::bad_alloc&) {
  }
  {
    std::lock_guard<std::mutex> hold(gate_lock);
    started = static_cast<int>(pool.size());
  }
  gate.notify_all();
  try {
    lead(static_cast<int>(pool.size()));
  } catch (...) {
    record(std::current_exception());
  }
  for (auto& t : pool) t.join();
  if (failure) std::rethrow_exception(failure);
}

// Busy-waiting pauses before a spin_until yields its core: about 10 us of pause
// instructions, longer than a partner's step, shorter than a scheduler's time slice.
constexpr int kSpinPauses = 2048;

inline void cpu_pause() {
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
  _mm_pause();
#elif defined(__GNUC__) && defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Waits until ready() holds (true) or stop() does (false), checking both between pauses;
// after kSpinPauses it yields the core between checks, so that a partner the scheduler
// took off its core gets one back instead of waiting behind spinning threads.
template <class Ready, class Stop>
bool spin_until(Ready&& ready, Stop&& stop) {
  for (int i = 0;; ++i) {
    if (ready()) return true;
    if (stop()) return false;
    if (i < kSpinPauses)
      cpu_pause();
    else
      std::this_thread::yield();
  }
}

// Lines per chunk of the chunked writer, and chunks formatted between two writes per
// thread, at most kMostChunksPerRound in all: buffers of 4 chunks of 16384 lines per
// thread stay near 3 MB a thread (50 MB in all) for lines of 48 bytes, while a file of
// 2e8 lines takes a few thousand writes.
constexpr std::int64_t kLinesPerChunk = 16384;
constexpr int kChunksPerThread = 4;
constexpr int kMostChunksPerRound = 64;

// The buffers of the chunked writer for `lines` lines of at most max_line_bytes each,
// on workers_for(chunks, threads) threads: allocated on the calling thread before the
// file is opened (a failure abandons the call after its report, with no file touched).
class line_buffers {
 public:
  line_buffers(std::int64_t lines, int max_line_bytes, int threads = 0)
      : lines_(lines),
        line_bytes_(max_line_bytes),
        chunks_(chunks_of(lines, kLinesPerChunk)),
        workers_(workers_for(chunks_, threads)),
        round_(std::min(std::min(workers_ * kChunksPerThread, kMostChunksPerRound), chunks_)),
        room_((lines < kLinesPerChunk ? lines : kLinesPerChunk) * max_line_bytes + 1),
        // Held as doubles so that a failure reports through the library's allocator.
        storage_(1, doubles(room_, round_)),
        length_(1, round_ > 0 ? round_ : 1) {}

  // Writes the lines to f, the same bytes in the same order as formatting them one by
  // one on the calling thread. Chunks of kLinesPerChunk lines are formatted into buffers
  // of their own on worker threads: format(first, count, out) writes lines first..first
  // + count - 1 (0-based) into out, at most max_line_bytes each, and returns the bytes
  // written. format must not call R, print or allocate. The calling thread writes the
  // buffers in line order after each round of chunks and runs between() (an interrupt
  // poll, or nothing) between chunks it formats. False when a write fails (a full
  // disk), which stops the writing.
  template <class Format, class Between>
  bool write(std::FILE* f, Format&& format, Between&& between) {
    char* base = reinterpret_cast<char*>(storage_.get() + 1);
    for (int first = 0; first < chunks_; first += round_) {
      const int count = chunks_ - first < round_ ? chunks_ - first : round_;
      for_chunks(
          count,
          [&](int c, int) {
            const std::int64_t from = static_cast<std::int64_t>(first + c) * kLinesPerChunk;
            const std::int64_t n = lines_ - from < kLinesPerChunk ? lines_ - from : kLinesPerChunk;
            length_[c + 1] = static_cast<double>(format(from, n, base + c * room_));
          },
          between, workers_);
      for (int c = 0; c < count; ++c) {
        const std::size_t bytes = static_cast<std::size_t>(length_[c + 1]);
        if (std::fwrite(base + c * room_, 1, bytes, f) != bytes) return false;
      }
    }
    return true;
  }

 private:
  static int doubles(std::int64_t room, int round) {
    const std::int64_t n = (room * (round > 0 ? round : 1) + 7) / 8;
    return static_cast<int>(n > 0 ? n : 1);
  }
  std::int64_t lines_;
  int line_bytes_, chunks_, workers_, round_;
  std::int64_t room_;
  offset_vector<double> storage_;
  offset_vector<double> length_;  // bytes per buffer, exact in a double
};

}  // namespace parallel
}  // namespace tavik

#endif
