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

namespace {

// Library-wide on purpose, like R's generator it guards: whether a draw_block holds the
// bracket, and whether blocks are in use at all (tests switch them off to compare with
// one bracket per draw). Calling thread only.
bool g_block_held = false;
bool g_blocks_enabled = true;

// Around anything through which R may jump (a print, the interrupt check): the seed is
// saved first, and the block's bracket reopened afterwards.
struct saved_state {
  bool held = g_block_held;
  saved_state() {
    if (held) PutRNGstate();
  }
  ~saved_state() {
    if (held) GetRNGstate();
  }
};

}  // namespace

void print(const char* format, ...) {
  if (console_muted()) return;
  saved_state save;
  va_list args;
  va_start(args, format);
  Rvprintf(format, args);
  va_end(args);
}

draw_block::draw_block(bool open) : owner_(open && g_blocks_enabled && !g_block_held) {
  if (owner_) {
    GetRNGstate();
    g_block_held = true;
  }
}

draw_block::~draw_block() {
  if (owner_) {
    g_block_held = false;
    PutRNGstate();
  }
}

namespace detail {

void open_bracket() { GetRNGstate(); }
double next_uniform() { return unif_rand(); }
void close_bracket() { PutRNGstate(); }
bool block_held() { return g_block_held; }
bool set_draw_blocks(bool enabled) {
  const bool was = g_blocks_enabled;
  g_blocks_enabled = enabled;
  return was;
}

namespace {
void check_interrupt_body(void*) { R_CheckUserInterrupt(); }
}  // namespace

// R_CheckUserInterrupt jumps on a pending interrupt; R_ToplevelExec catches that jump,
// so no C++ frame is skipped and the caller unwinds by exception instead.
// Inside a draw_block the seed is saved before the check and the bracket reopened after
// it, so the state R keeps is current if the interrupt ends the call.
bool interrupt_pending() {
  saved_state save;
  return R_ToplevelExec(check_interrupt_body, nullptr) == FALSE;
}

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
