// The library-wide thread count and the cores the process may use.
#include "parallel/parallel.h"

#include <cctype>
#include <cstdlib>

#if defined(__linux__)
#include <sched.h>
#endif

#include "tavik.h"

namespace tavik {
namespace parallel {
namespace {
// Library-wide on purpose: set by the R functions before each call and by native callers
// through tavik_set_threads; read on the calling thread only.
int threads_setting = 1;
}  // namespace

int thread_count() { return threads_setting; }

void set_thread_count(int threads) {
  if (threads < 1) threads = 1;
  if (threads > kMaxThreads) threads = kMaxThreads;
  threads_setting = threads;
}

int cores_allowed(int affinity, unsigned hardware, const char* limit) {
  int cores = affinity;
  if (cores <= 0) cores = hardware > 0 ? static_cast<int>(hardware) : 1;
  if (limit) {
    char* end = nullptr;
    const long v = std::strtol(limit, &end, 10);
    while (end != limit && std::isspace(static_cast<unsigned char>(*end))) ++end;
    if (end != limit && *end == '\0' && v > 0 && v < cores) cores = static_cast<int>(v);
  }
  return cores;
}

int available_cores() {
  int affinity = 0;
#if defined(__linux__)
  cpu_set_t mask;
  if (sched_getaffinity(0, sizeof(mask), &mask) == 0) affinity = CPU_COUNT(&mask);
#endif
  return cores_allowed(affinity, std::thread::hardware_concurrency(),
                       std::getenv("OMP_THREAD_LIMIT"));
}

}  // namespace parallel
}  // namespace tavik

extern "C" void tavik_set_threads(int threads) { tavik::parallel::set_thread_count(threads); }
extern "C" int tavik_threads(void) { return tavik::parallel::thread_count(); }
extern "C" int tavik_available_cores(void) { return tavik::parallel::available_cores(); }
