// What the library asks of its host, behind plain C++ calls: console lines, bracketed
// uniform draws, the user-interrupt poll and result files. Only host/*.cpp include R's
// headers; everything else goes through these.
#ifndef TAVIK_HOST_HOST_H
#define TAVIK_HOST_HOST_H

#include <chrono>
#include <cmath>
#include <cstdio>

#include "host/unwinding.h"

namespace tavik {
namespace host {

// Rprintf: every message of the library goes through here.
void print(const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

namespace detail {
void open_bracket();     // GetRNGstate
double next_uniform();   // unif_rand
void close_bracket();    // PutRNGstate
bool interrupt_pending();  // R_CheckUserInterrupt under R_ToplevelExec; consumes the request
// Whether a draw_block holds the bracket on the calling thread.
bool block_held();
// For tests: false makes every draw_block a no-op, so each draw takes its own bracket as
// it does outside a block. Returns the previous setting.
bool set_draw_blocks(bool enabled);
}  // namespace detail

// One GetRNGstate/PutRNGstate bracket around a run of draws. Nothing but the library can
// touch R's generator during a call, so the uniforms are those that one bracket per draw
// would give; only the cost of loading and saving the seed (about a microsecond each) is
// saved. The saved state is kept current wherever the call can stop: the interrupt poll
// and host::print save it (PutRNGstate) before R may jump and reopen the bracket after,
// and the destructor saves it on return and on every exception. A block inside a block
// does nothing, so a generator can hold one around its own loop whoever calls it.
// Calling thread only (workers never draw).
class draw_block {
 public:
  // open = false: a block that does nothing (for a loop that may run no draw at all).
  explicit draw_block(bool open = true);
  ~draw_block();
  draw_block(const draw_block&) = delete;
  draw_block& operator=(const draw_block&) = delete;

 private:
  bool owner_;
};

// One uniform in its own GetRNGstate/PutRNGstate bracket, or in the draw_block that holds
// one. `accept` sees each raw value; a rejected value is redrawn inside the same bracket,
// as a uniform that falls outside the range its user accepts must be.
template <class Accept>
double draw_uniform_until(Accept accept) {
  const bool own = !detail::block_held();
  if (own) detail::open_bracket();
  double u = detail::next_uniform();
  while (!accept(u)) u = detail::next_uniform();
  if (own) detail::close_bracket();
  return u;
}

// One uniform, one bracket, no redraw.
inline double draw_uniform() {
  return draw_uniform_until([](double) { return true; });
}

// A uniform strictly inside (0, 1): redrawn while u <= 0 or u >= 1.
inline double draw_open_uniform() {
  return draw_uniform_until([](double u) { return u > 0.0 && u < 1.0; });
}

// An index k = floor(u*r) + 1, redrawn inside the bracket while k lies outside 1..r.
inline int draw_index(int r) {
  int k = 0;
  draw_uniform_until([&](double u) {
    double t = std::floor(u * r) + 1.0;
    if (!(t >= 1.0 && t <= r)) return false;
    k = static_cast<int>(t);
    return true;
  });
  return k;
}

// Polls for a user interrupt at most about every tenth of a second; poll() throws
// user_interrupt when one is pending, so the entry unwinds, releases and writes nothing.
class interrupt_poll {
 public:
  interrupt_poll() : last_(std::chrono::steady_clock::now()) {}
  void poll() {
    auto now = std::chrono::steady_clock::now();
    if (now - last_ < std::chrono::milliseconds(100)) return;
    last_ = now;
    if (detail::interrupt_pending()) throw user_interrupt{};
  }
  // Asks the host now, whatever the time since the last poll.
  void poll_now() {
    last_ = std::chrono::steady_clock::now();
    if (detail::interrupt_pending()) throw user_interrupt{};
  }

 private:
  std::chrono::steady_clock::time_point last_;
};

// A result file opened by bare name with mode "w" (created or replaced). When it cannot
// be opened, one line naming the file is printed and ok() is false: write nothing.
// Hold it only while writing: nothing may be printed while it is open, since a print can
// jump back to R and skip the close.
class result_file {
 public:
  explicit result_file(const char* name);
  ~result_file();
  result_file(const result_file&) = delete;
  result_file& operator=(const result_file&) = delete;

  bool ok() const { return f_ != nullptr; }
  std::FILE* get() const { return f_; }
  // Closes the file; a write error (a full disk) is reported in one line and gives false.
  bool close();

 private:
  const char* name_;
  std::FILE* f_;
};

// The line the entries print when the user interrupted them; the R interface looks for it.
constexpr const char* kInterruptedMessage = "Interrupted by the user: nothing was written\n";

}  // namespace host
}  // namespace tavik

#endif
