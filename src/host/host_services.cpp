// The host services behind host/host.h, on R's programming interface for native code.
#include <R.h>
#include <R_ext/Utils.h>
#include <Rinternals.h>

#include <cstdarg>
#include <cstdio>

#include "host/console.h"
#include "host/host.h"

static_assert(sizeof(int) == 4 && sizeof(double) == 8,
              ".C hands over raw 32-bit integer and 64-bit double storage");

namespace tavik {
namespace host {

void print(const char* format, ...) {
  if (console_muted()) return;
  va_list args;
  va_start(args, format);
  Rvprintf(format, args);
  va_end(args);
}

namespace detail {

void open_bracket() { GetRNGstate(); }
double next_uniform() { return unif_rand(); }
void close_bracket() { PutRNGstate(); }

namespace {
void check_interrupt_body(void*) { R_CheckUserInterrupt(); }
}  // namespace

// R_CheckUserInterrupt jumps on a pending interrupt; R_ToplevelExec catches that jump,
// so no C++ frame is skipped and the caller unwinds by exception instead.
bool interrupt_pending() { return R_ToplevelExec(check_interrupt_body, nullptr) == FALSE; }

}  // namespace detail

result_file::result_file(const char* name) : name_(name), f_(std::fopen(name, "w")) {
  if (!f_) print("Cannot open \"%s\" for writing: nothing was written\n", name);
}

result_file::~result_file() {
  if (f_) std::fclose(f_);
}

bool result_file::close() {
  if (!f_) return false;
  bool failed = std::ferror(f_) != 0;
  failed = (std::fclose(f_) != 0) || failed;
  f_ = nullptr;
  if (failed) print("Error while writing \"%s\": the file is incomplete\n", name_);
  return !failed;
}

}  // namespace host
}  // namespace tavik
