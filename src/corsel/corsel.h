// Empirical-Bayes screening of a score set: the pcorsel1 entry, the in-memory screening
// behind the R function, and the selected mixture's null tail applied to any score.
#ifndef TAVIK_CORSEL_CORSEL_H
#define TAVIK_CORSEL_CORSEL_H

#include "corsel/screening_engine.h"
#include "host/reason.h"

namespace tavik {
namespace corsel {

// The most scores pcorsel1 accepts, and the most screened whole by screen_score_set.
constexpr int kEntryCapacity = 200000;

// pcorsel1: tests the n given scores and writes "aaa.fdr".
void run_testing_entry(const int* first, const int* second, const double* score, int n, int k_max,
                       int k_min, int sweeps);

// Null tail of a selected mixture: S0(x), the sum over every component but the signal,
// in ascending order of their means, of w_c P(X_c >= x), or the central empirical
// null's normal tail when the fit used one -- the tail the engine's fdr forms; 1 for the
// null-only fit (the central null's tail where the graph stages' tail check gave it one,
// corz/tail_signal.h).
class null_tail {
 public:
  explicit null_tail(const mixture_fit& fit);
  double operator()(double x) const;

 private:
  const mixture_fit& fit_;
  int count_ = 0;
  int component_[kMaxReportedComponents + 1] = {};
};

// Screens score[0..n-1] and writes fdr_out[0..n-1] and q_out[0..n-1] in the order of the
// input. Up to kEntryCapacity scores the engine screens them all, with pcorsel1's values;
// beyond, one score per block of ceil(n / 100000) consecutive ranks is drawn (as the
// graph stages subsample their pairs), the mixture is fitted to that subsample, and its
// fdr N S0(x_r)/(N - r + 1) (capped at 1; r the rank, ascending) and their running minimum
// are formed for every score. refused when n < 3, when the component counts are outside
// (null_only ? 1 : 2) <= k_min <= k_max or k_max > kMaxReportedComponents; no_mixture
// when no fit was selected. *fit receives the selected mixture, *rows the scores screened.
// Allocation failures and interrupts propagate.
host::reason screen_score_set(const double* score, int n, int k_max, int k_min, int sweeps,
                              const screen_options& options, double* fdr_out, double* q_out,
                              mixture_fit* fit, int* rows);

}  // namespace corsel
}  // namespace tavik

#endif
