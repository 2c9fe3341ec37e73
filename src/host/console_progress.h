// The progress display of the graph calls: one console line (standard error) with the
// stage, how far its running part has come (a parallel pass over pairs, or the mixture
// fits) and the time to go, redrawn from the interrupt polls. Host code: it prints through R, on the calling thread only.
#ifndef TAVIK_HOST_CONSOLE_PROGRESS_H
#define TAVIK_HOST_CONSOLE_PROGRESS_H

#include <R_ext/Print.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

#include "corz/pipeline.h"
#include "host/host.h"
#include "parallel/parallel.h"

namespace tavik {
namespace host {

// The stages of a run as a line on the console, redrawn about every tenth of a second
// from the interrupt polls: the stage, how far its running part has come and the time
// that part has to go, from the first half second on (quicker calls stay silent).
// Always on the calling thread. The line is cleared when the call ends, so the R
// function prints the final line only once it returns, and an interrupted run says so
// instead of "done".
class console_progress final : public corz::stage_progress {
 public:
  explicit console_progress(bool on)
      : on_(on), start_(clock::now()), pass_start_(start_) {
    if (!on_) return;
    active_ = this;
    host::interrupt_poll::progress_tick = [] { if (active_) active_->draw(); };
    parallel::loop_progress = [](int taken, int chunks) {
      if (active_) active_->loop(taken, chunks);
    };
    host::interrupt_poll::fit_progress = [](long long begun, long long total) {
      if (active_) active_->fits(begun, total);
    };
  }
  ~console_progress() { release(); }
  console_progress(const console_progress&) = delete;
  console_progress& operator=(const console_progress&) = delete;

  void stage(int index, const char* name) override {
    if (!on_) return;
    index_ = index;
    name_ = name;
    fraction_ = -1.0;
    stage_chunks_ = 0;
    loop_done_ = false;
    fits_ = false;
    by_pass_ = false;
    pass_start_ = clock::now();
    draw();
  }
  void pass_fraction(double fraction) override {
    if (!on_ || fits_) return;
    by_pass_ = true;
    fraction_ = fraction >= 1.0 ? -1.0 : fraction;
    const double now = since(start_);
    if (now - last_draw_ >= 0.1) draw();
  }
  // Ends the display: cleared after a finished run, "interrupted" after an interrupt.
  void finish(bool interrupted) {
    if (on_ && shown_) {
      if (interrupted)
        REprintf("\r  %-76s\n", "interrupted");
      else
        REprintf("\r%78s\r", "");
    }
    shown_ = false;
    release();
  }

 private:
  using clock = std::chrono::steady_clock;
  static constexpr double kQuietSeconds = 0.5;
  // Loops of fewer chunks end too soon to give a useful fraction.
  static constexpr int kFractionChunks = 16;
  static inline console_progress* active_ = nullptr;

  void release() {
    if (active_ != this) return;
    active_ = nullptr;
    host::interrupt_poll::progress_tick = nullptr;
    host::interrupt_poll::fit_progress = nullptr;
    parallel::loop_progress = nullptr;
  }
  static double since(clock::time_point t) {
    return std::chrono::duration<double>(clock::now() - t).count();
  }
  void loop(int taken, int chunks) {
    // The stage's largest loop is the one reported: smaller loops after it (and loops too
    // short to give a useful fraction) would only make the figure jump back.
    // The figure is the running pass's; a larger pass takes over, and a second pass of
    // the same size after the first has ended is not shown. The bar only moves on: it
    // shows the furthest fraction of the stage's passes.
    if (fits_ || by_pass_ || chunks < kFractionChunks || chunks < stage_chunks_) return;
    if (chunks > stage_chunks_) {
      stage_chunks_ = chunks;
      loop_done_ = false;
      pass_start_ = clock::now();
    } else if (loop_done_) {
      return;
    }
    // A finished pass says nothing of what the stage does next (the fits, say).
    loop_done_ = taken >= chunks;
    fraction_ = loop_done_ ? -1.0 : static_cast<double>(taken) / chunks;
    const double now = since(start_);
    if (now - last_draw_ >= 0.1) draw();
  }
  // The mixture fits of a screening stage come after its passes: from the first report
  // on, the figure is the share of the fits' sweeps begun, timed from the fits' start.
  void fits(long long begun, long long total) {
    if (!fits_) {
      fits_ = true;
      pass_start_ = clock::now();
    }
    fraction_ = std::min(1.0, static_cast<double>(begun) / total);
    const double now = since(start_);
    if (now - last_draw_ >= 0.1) draw();
  }
  void draw() {
    if (!on_ || index_ == 0) return;
    const double elapsed = since(start_);
    if (elapsed < kQuietSeconds) return;
    shown_ = true;
    last_draw_ = elapsed;
    // Kept under 80 columns in all, so that a terminal never wraps the line and the
    // carriage return redraws it in place.
    constexpr int kWidth = 10;
    // The bar counts whole stages (a stage's passes and fits differ too much in cost to
    // share it out); the figure beside it tells how far the running part has come.
    const int filled = kWidth * (index_ - 1) / corz::kGraphStages;
    char bar[kWidth + 1];
    for (int c = 0; c < kWidth; ++c) bar[c] = c < filled ? '=' : ' ';
    bar[kWidth] = '\0';
    char detail[48] = "";
    const double in_part = since(pass_start_);
    const char* part = fits_ ? "fits " : "";
    if (fraction_ > 0.02 && in_part > 0.5) {
      const double to_go = in_part * (1.0 - fraction_) / fraction_;
      std::snprintf(detail, sizeof detail, "%s%.0f%%, about %.0f s to go", part,
                    100.0 * fraction_, std::ceil(to_go));
    } else if (fraction_ >= 0) {
      std::snprintf(detail, sizeof detail, "%s%.0f%%", part, 100.0 * fraction_);
    }
    REprintf("\r  [%s] %d/%d %-21s %-25s %6.1f s", bar, index_, corz::kGraphStages, name_,
             detail, elapsed);
  }

  bool on_;
  bool shown_ = false;
  int index_ = 0;
  bool by_pass_ = false;  // the fraction comes from pass_fraction
  const char* name_ = "";
  double fraction_ = -1.0;
  int stage_chunks_ = 0;
  bool loop_done_ = false;
  bool fits_ = false;
  double last_draw_ = 0.0;
  clock::time_point start_, pass_start_;
};

}  // namespace host
}  // namespace tavik

#endif
