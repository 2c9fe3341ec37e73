// The chunked loop (every chunk once, whatever the thread count; interrupts and
// exceptions on the calling thread and in workers stop it, join every thread, release
// what the caller holds and reach the caller), the thread setting and the cores rule,
// and the chunked writer against fprintf line by line.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "arrays/arrays.h"
#include "host/host.h"
#include "parallel/parallel.h"
#include "parallel/text_format.h"
#include "support/counting_heap.h"
#include "support/fake_host.h"
#include "tavik.h"

namespace {

using tavik::parallel::for_chunks;

// Restores the library's thread count of 1 after a test that changes it.
struct thread_setting {
  explicit thread_setting(int threads) { tavik::parallel::set_thread_count(threads); }
  // The setting is shared by the whole process, so it is put back in the destructor, which also
  // runs when a failed ASSERT leaves the test early.
  ~thread_setting() { tavik::parallel::set_thread_count(1); }
};

// 1 is the case without extra threads. 8 exceeds several of the chunk counts below, so the cap on
// threads by chunks is exercised as well.
const int kThreadCounts[] = {1, 2, 3, 8};

TEST(ForChunks, EveryChunkOnceOnWorkersInRange) {
  for (int threads : kThreadCounts) {
    for (int chunks : {0, 1, 2, 7, 100}) {
      SCOPED_TRACE(std::to_string(threads) + " threads, " + std::to_string(chunks) + " chunks");
      // One element more than there are chunks keeps the vector non-empty for 0 chunks. The
      // counters are atomic because different threads may raise them at the same time.
      std::vector<std::atomic<int>> runs(chunks + 1);
      std::atomic<int> bad_worker{0};
      const std::thread::id caller = std::this_thread::get_id();
      // Plain variables are enough for these two: the loop must call between on the calling thread
      // alone, which the thread id check confirms.
      int betweens = 0;
      bool between_elsewhere = false;
      const int workers = tavik::parallel::workers_for(chunks, threads);
      for_chunks(
          chunks,
          [&](int c, int w) {
            runs[c]++;
            // Index 0 belongs to the calling thread and to no other: w = 0 on another thread
            // counts as bad, and so does w = 2 on the calling thread. Failures are only counted
            // here and judged after the loop.
            if (w < 0 || w >= workers || (w == 0) != (std::this_thread::get_id() == caller))
              bad_worker++;
          },
          [&] {
            ++betweens;
            if (std::this_thread::get_id() != caller) between_elsewhere = true;
          },
          threads);
      for (int c = 0; c < chunks; ++c) EXPECT_EQ(runs[c].load(), 1) << c;
      EXPECT_EQ(bad_worker.load(), 0);
      EXPECT_FALSE(between_elsewhere);
      // With several threads the calling thread takes just a share of the chunks, so only an upper
      // bound holds. Alone it takes them all, and between must then run exactly once per chunk.
      EXPECT_LE(betweens, chunks);
      if (threads == 1) {
        EXPECT_EQ(betweens, chunks);
      }
    }
  }
}

TEST(ForChunksLed, LeadRunsOnTheCallingThreadBeforeItsChunksBesideTheWorkers) {
  // Workers may start on chunks before lead() ends; the calling thread takes none until
  // it has; one thread runs lead() first. An exception in lead() reaches the caller
  // after every thread is joined.
  const std::thread::id caller = std::this_thread::get_id();
  for (int threads : kThreadCounts) {
    for (int chunks : {0, 1, 3, 40}) {
      SCOPED_TRACE(std::to_string(threads) + " threads, " + std::to_string(chunks) + " chunks");
      std::atomic<bool> lead_done{false};
      std::atomic<int> caller_early{0}, runs{0}, highest{0}, lead_elsewhere{0};
      tavik::parallel::for_chunks_led(
          chunks,
          [&] {
            if (std::this_thread::get_id() != caller) lead_elsewhere++;
            // The pause gives workers time to take chunks while the lead is still running, so a
            // calling thread that took a chunk too early would show up in caller_early.
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            lead_done = true;
          },
          [&](int, int w) {
            runs++;
            if (w == 0 && !lead_done) caller_early++;
            int h = highest.load();
            // Raises highest to w without a lock. A failed exchange reloads h with the current
            // value, so the loop ends once w is stored or another thread has stored something at
            // least as large.
            while (w > h && !highest.compare_exchange_weak(h, w)) {}
          },
          [] {}, threads);
      EXPECT_TRUE(lead_done.load());
      EXPECT_EQ(lead_elsewhere.load(), 0);
      EXPECT_EQ(caller_early.load(), 0);
      EXPECT_EQ(runs.load(), chunks);
      // The calling thread is occupied by the lead, so each chunk may have a worker of its own:
      // with 1 chunk and 8 threads index 1 is allowed. With 40 chunks the next check is the
      // tighter one, and 8 threads give at most index 7.
      EXPECT_LE(highest.load(), chunks) << "at most chunks workers beside the calling thread";
      EXPECT_LT(highest.load(), threads);
    }
    std::atomic<int> after{0};
    std::atomic<bool> returned{false};
    EXPECT_THROW(tavik::parallel::for_chunks_led(
                     100, [] { throw std::runtime_error("lead"); },
                     [&](int, int) {
                       if (returned) after++;
                       std::this_thread::sleep_for(std::chrono::microseconds(200));
                     },
                     [] {}, threads),
                 std::runtime_error);
    // Set only after the exception has arrived. A thread that was not joined would start another
    // chunk during the pause below and be counted in after.
    returned = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(after.load(), 0);
  }
}

TEST(ForChunks, ThreadsFollowTheSettingAndNeverExceedTheChunks) {
  // This holds only while every earlier test in the process leaves the setting at 1, which is why
  // thread_setting restores it.
  EXPECT_EQ(tavik::parallel::workers_for(10), 1);  // 1 at load
  thread_setting three(3);
  EXPECT_EQ(tavik::parallel::workers_for(10), 3);
  // The smaller of setting and chunks wins, so 2 chunks bring 3 threads down to 2. With no chunks
  // the calling thread still counts as 1, and an explicit second argument, 5 below, replaces the
  // setting of 3.
  EXPECT_EQ(tavik::parallel::workers_for(2), 2);
  EXPECT_EQ(tavik::parallel::workers_for(0), 1);
  EXPECT_EQ(tavik::parallel::workers_for(10, 5), 5);
  std::atomic<int> highest{0};
  for_chunks(50, [&](int, int w) {
    int h = highest.load();
    while (w > h && !highest.compare_exchange_weak(h, w)) {}
  });
  EXPECT_LT(highest.load(), 3);
}

// Runs a loop whose body or between throws, with an owner held by the caller, and
// checks that the exception arrives, every thread has returned, and the owner is freed.
struct stop_probe {
  std::atomic<int> running{0}, started{0}, after_return{0};
  // Raised by the caller once the loop has thrown, and read at the start of each chunk. The probe
  // is owned by the test, outside the call, so the counts are still there after unwinding.
  std::atomic<bool> returned{false};
};

// Runs 200 chunks through body and between, one of which must throw. Early stopping is read from
// the number of started chunks, joining from chunks that begin after the return, and release from
// the heap's live block count before and after.
template <class Body, class Between>
void run_and_expect_stop(int threads, Body body, Between between, stop_probe& probe) {
  const long live = counting_heap::live_blocks();
  // The call sits in a lambda so that the exception has to leave the scope of held, whose block
  // would otherwise still be live when the count is compared.
  auto call = [&] {
    tavik::offset_vector<double> held(1, 100);  // released by unwinding
    for_chunks(
        200,
        [&](int c, int w) {
          probe.started++;
          probe.running++;
          if (probe.returned) probe.after_return++;
          body(c, w);
          probe.running--;
        },
        between, threads);
  };
  EXPECT_ANY_THROW(call());
  probe.returned = true;
  // A thread left running would begin another chunk well within this time, since the bodies used
  // here sleep 2 ms at most.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(probe.after_return.load(), 0);  // joined: no chunk starts once it has returned
  EXPECT_EQ(counting_heap::live_blocks(), live);
  EXPECT_LT(probe.started.load(), 200);  // the loop stopped early
}

TEST(ForChunks, ExceptionInAWorkerStopsJoinsAndIsRethrown) {
  for (int threads : {2, 3, 8}) {
    SCOPED_TRACE(threads);
    stop_probe probe;
    // Only workers throw; the calling thread is slow, so workers surely take chunks.
    auto body = [&](int, int w) {
      if (w != 0) {
        probe.running--;
        throw std::runtime_error("worker");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    };
    try {
      run_and_expect_stop(threads, body, [] {}, probe);
    } catch (...) {
      ADD_FAILURE() << "escaped";
    }
    // The exception's own type reaches the caller.
    EXPECT_THROW(for_chunks(
                     50,
                     [](int, int w) {
                       if (w != 0) throw std::runtime_error("worker");
                       std::this_thread::sleep_for(std::chrono::milliseconds(1));
                     },
                     threads),
                 std::runtime_error);
  }
}

TEST(ForChunks, ExceptionOnTheCallingThreadStopsAndJoins) {
  for (int threads : kThreadCounts) {
    SCOPED_TRACE(threads);
    stop_probe probe;
    auto body = [&](int c, int w) {
      if (w == 0 && c >= 0) {
        probe.running--;
        throw tavik::abandon_call{};
      }
      // Slows the workers so that the chunks cannot run out first: 7 workers need about 29 ms for
      // 200 chunks, while the calling thread throws on its first one.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    run_and_expect_stop(threads, body, [] {}, probe);
  }
}

TEST(ForChunks, InterruptPolledBetweenChunksOnTheCallingThread) {
  for (int threads : kThreadCounts) {
    SCOPED_TRACE(threads);
    fake_host::reset();
    stop_probe probe;
    tavik::host::interrupt_poll poll;
    fake_host::interrupt_at(2);  // the second poll finds the interrupt
    const std::thread::id caller = std::this_thread::get_id();
    bool polled_elsewhere = false;
    auto body = [](int, int) { std::this_thread::sleep_for(std::chrono::milliseconds(1)); };
    auto between = [&] {
      if (std::this_thread::get_id() != caller) polled_elsewhere = true;
      // The body never throws, so the interrupt has to reach the caller through between.
      poll.poll_now();
    };
    const long live = counting_heap::live_blocks();
    EXPECT_THROW(
        {
          tavik::offset_vector<int> held(1, 10);
          for_chunks(200, [&](int c, int w) {
            probe.started++;
            body(c, w);
          }, between, threads);
        },
        tavik::user_interrupt);
    // Exactly two: the poll that finds the interrupt is the last one, and the loop must not poll
    // again while it stops and joins.
    EXPECT_EQ(fake_host::interrupt_checks(), 2);
    EXPECT_FALSE(polled_elsewhere);
    EXPECT_EQ(counting_heap::live_blocks(), live);
    EXPECT_LT(probe.started.load(), 200);
  }
}

TEST(ThreadSetting, ClampedAndExported) {
  struct Case { int asked, want; };
  // The accepted range is 1 to 256, both ends included: 0 and -3 rise to 1, 100000 falls to 256,
  // and 256 itself stays.
  const Case cases[] = {{1, 1}, {4, 4}, {0, 1}, {-3, 1}, {256, 256}, {100000, 256}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.asked);
    tavik_set_threads(c.asked);
    EXPECT_EQ(tavik_threads(), c.want);
    EXPECT_EQ(tavik::parallel::thread_count(), c.want);
  }
  // No thread_setting guards this test, because it goes through the exported setter, so the count
  // of 1 that other tests rely on is restored by hand.
  tavik_set_threads(1);
}

TEST(AvailableCores, AffinityLoweredByOmpThreadLimit) {
  // An affinity of 0 means the mask is unknown and a null limit means the variable is unset. A
  // limit counts only as a whole positive number, with blanks around it allowed: " 2" gives 2,
  // while "3x", "0" and "-2" are passed over and leave 8.
  struct Case { int affinity; unsigned hardware; const char* limit; int want; };
  const Case cases[] = {
      {8, 16, nullptr, 8},  // the affinity mask, not the machine
      {0, 6, nullptr, 6},   // mask unknown: the hardware count
      {0, 0, nullptr, 1},   // nothing known: one
      {8, 16, "4", 4},      {8, 16, "4 ", 4}, {8, 16, " 2", 2},
      {8, 16, "16", 8},     // a limit above the mask changes nothing
      {8, 16, "0", 8},      {8, 16, "-2", 8}, {8, 16, "two", 8}, {8, 16, "3x", 8},
      {8, 16, "", 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit ? c.limit : "(unset)");
    EXPECT_EQ(tavik::parallel::cores_allowed(c.affinity, c.hardware, c.limit), c.want);
  }
  const char* saved = std::getenv("OMP_THREAD_LIMIT");
  // Copied before the first setenv, which may invalidate the pointer that getenv returned.
  // Afterwards saved serves only to tell whether the variable was set.
  const std::string keep = saved ? saved : "";
  setenv("OMP_THREAD_LIMIT", "1", 1);
  EXPECT_EQ(tavik_available_cores(), 1);
  unsetenv("OMP_THREAD_LIMIT");
  // The machine's own count is unknown to the test, so it is taken without a limit and then
  // compared with the result under a limit far above it.
  const int all = tavik_available_cores();
  EXPECT_GE(all, 1);
  setenv("OMP_THREAD_LIMIT", "1000000", 1);
  EXPECT_EQ(tavik_available_cores(), all);
  if (saved) setenv("OMP_THREAD_LIMIT", keep.c_str(), 1); else unsetenv("OMP_THREAD_LIMIT");
}

TEST(ChunkRanges, CoverTheRangeInOrder) {
  for (int chunks : {1, 3, 7}) {
    // The range 5 to 104 includes both ends and holds 100 elements, which 3 and 7 do not divide
    // evenly. The begin of chunk c + 1 is one past the end of chunk c, so after the last chunk it
    // must be 105.
    std::int64_t next = 5;
    for (int c = 0; c < chunks; ++c) {
      EXPECT_EQ(tavik::parallel::chunk_begin(5, 104, chunks, c), next);
      next = tavik::parallel::chunk_begin(5, 104, chunks, c + 1);
    }
    EXPECT_EQ(next, 105);
  }
  // The division rounds up: 11 elements in chunks of 10 need a second, short chunk, and no
  // elements need none.
  EXPECT_EQ(tavik::parallel::chunks_of(0, 10), 0);
  EXPECT_EQ(tavik::parallel::chunks_of(10, 10), 1);
  EXPECT_EQ(tavik::parallel::chunks_of(11, 10), 2);
}

TEST(TextFormat, SameCharactersAsPrintf) {
  const double inf = std::numeric_limits<double>::infinity();
  // %g keeps six significant digits and turns to exponent form below 1e-4 and from 1e6 on, judged
  // after rounding: 999999.0 prints as 999999, but 999999.5 becomes 1e+06. The values lie on both
  // sides of these limits, next to signed zeros, the extremes of double, infinities and NaNs.
  const double values[] = {0.0, -0.0, 1.0, -1.0, 0.1, 1e-5, 1e-4, 9.9999949e-5, 123456.0,
                           999999.0, 999999.5, 1e6, 9.999995, 9.9999949, 0.00012345678,
                           1e300, -1.7976931348623157e308, 4.9e-324, 2.2250738585072014e-308,
                           3.14159265358979, -27.5, 12345.65, inf, -inf,
                           std::numeric_limits<double>::quiet_NaN(),
                           -std::numeric_limits<double>::quiet_NaN()};
  for (double v : values) {
    char want[64], got[64];
    std::snprintf(want, sizeof want, "%g", v);
    const int n = tavik::parallel::append_g(got, v);
    // The return value is the number of characters written; the terminator is added here for the
    // string comparison.
    got[n] = '\0';
    EXPECT_STREQ(got, want);
  }
  // The smallest int is written as a difference because 2147483648 does not fit an int. Its
  // negation would overflow, so a formatter cannot simply flip the sign.
  for (int v : {0, 1, -1, 42, 2147483647, -2147483647 - 1}) {
    char want[64], got[64];
    std::snprintf(want, sizeof want, "%d", v);
    const int n = tavik::parallel::append_int(got, v);
    got[n] = '\0';
    EXPECT_STREQ(got, want);
  }
}

std::string file_text(std::FILE* f) {
  // A stream open for update needs a flush or a reposition between writing and reading. The file
  // stays open, and closing it is left to the caller.
  std::fflush(f);
  std::rewind(f);
  std::string text;
  char buffer[1 << 16];
  for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, f)) > 0;)
    text.append(buffer, got);
  return text;
}

TEST(LineBuffers, SameBytesAsFprintfLineByLineForAnyThreadCount) {
  // Enough lines for several rounds of chunks and a short last chunk.
  const std::int64_t line_counts[] = {0, 1, 5, tavik::parallel::kLinesPerChunk * 37 + 11};
  // The power of ten runs from -8 to 8 with k % 17, so the lines mix signs, lengths and both
  // notations of %g.
  auto value = [](std::int64_t k) { return std::sin(0.37 * k) * std::pow(10.0, k % 17 - 8); };
  for (std::int64_t lines : line_counts) {
    std::FILE* expected = std::tmpfile();
    ASSERT_NE(expected, nullptr);
    for (std::int64_t k = 0; k < lines; ++k)
      std::fprintf(expected, " %d %g\n", static_cast<int>(k), value(k));
    const std::string want = file_text(expected);
    std::fclose(expected);
    for (int threads : kThreadCounts) {
      SCOPED_TRACE(std::to_string(lines) + " lines, " + std::to_string(threads) + " threads");
      thread_setting setting(threads);
      // A line here takes at most 26 characters, which fits in 32: two blanks, up to 11 for the
      // int, up to 12 for the number and the newline.
      tavik::parallel::line_buffers buffers(lines, 32);
      std::FILE* f = std::tmpfile();
      ASSERT_NE(f, nullptr);
      const bool ok = buffers.write(
          f,
          [&](std::int64_t first, std::int64_t count, char* out) {
            // The callback formats lines first to first + count - 1 into out and returns the bytes
            // used. It may run on several threads at once, so it writes to nothing but out.
            char* at = out;
            for (std::int64_t k = first; k < first + count; ++k) {
              *at++ = ' ';
              at += tavik::parallel::append_int(at, static_cast<int>(k));
              *at++ = ' ';
              at += tavik::parallel::append_g(at, value(k));
              *at++ = '\n';
            }
            return static_cast<std::size_t>(at - out);
          },
          [] {});
      EXPECT_TRUE(ok);
      // Compared as a bool so that a mismatch does not print both texts in full.
      EXPECT_TRUE(file_text(f) == want);
      std::fclose(f);
    }
  }
}

TEST(LineBuffers, AFailedWriteIsReported) {
  // On Linux this device opens normally, but writing to it fails as on a full disk.
  std::FILE* full = std::fopen("/dev/full", "w");
  if (!full) GTEST_SKIP() << "no /dev/full";
  tavik::parallel::line_buffers buffers(tavik::parallel::kLinesPerChunk * 3, 8);
  const bool ok = buffers.write(
      full,
      [](std::int64_t, std::int64_t count, char* out) {
        // The size 3 covers two characters and a terminator, which the next line overwrites. The
        // last terminator falls one byte past the 2 * count bytes reported.
        for (std::int64_t k = 0; k < count; ++k) std::snprintf(out + 2 * k, 3, "x\n");
        return static_cast<std::size_t>(2 * count);
      },
      [] {});
  // Stdio may hold the bytes back, so the failure can surface in write or only at the flush;
  // either one satisfies the check.
  EXPECT_FALSE(ok && std::fflush(full) == 0);
  std::fclose(full);
}

TEST(LineBuffers, FailedAllocationReportsAndAbandons) {
  counting_heap::fail_request(1);
  EXPECT_THROW(tavik::parallel::line_buffers(1000, 40), tavik::abandon_call);
  EXPECT_EQ(fake_host::output(),
            "Numerical Recipes run-time error...\nallocation failure in dvector()\n"
            "...now exiting to system...\n");
  // An absolute zero, not a difference as in the tests above, so no counted block may be live when
  // this test begins.
  EXPECT_EQ(counting_heap::live_blocks(), 0);
}

}  // namespace
