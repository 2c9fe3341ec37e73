// The empirical-Bayes screening engines, internal interface. corsel and pcorsel run one
// algorithm (fit generalized-normal mixtures by stochastic approximation for K = K_max
// down to K_min, select K by a penalised likelihood, take every component but the one
// with the largest mean as the null, turn tail-area false discovery rates into q-values)
// and differ only in what they print. These versions let abandon_call and user_interrupt
// propagate; the exported functions of the same names catch them and return 0.
#ifndef TAVIK_CORSEL_SCREENING_ENGINE_H
#define TAVIK_CORSEL_SCREENING_ENGINE_H

#include "arrays/arrays.h"
#include "corsel/mixture_fit.h"

namespace tavik {
namespace corsel {

// Scores one engine call accepts; the standalone entry accepts a tenth of it.
constexpr int kEngineCapacity = 2000000;

struct screen_options {
  series_form series = series_form::term_by_term;
  // Accept k_min = 1: the single null component fitted from all scores, which discovers
  // nothing when it wins the criterion. The .C entries keep 2 <= k_min.
  bool null_only = false;
  // The null of the fdr. false: every selected component but the one with the largest
  // mean, as the .C entries have it. true: once K >= 2 components win (the null-only fit
  // still discovers nothing), the central empirical null of the screened scores
  // (central_null: a normal fitted to the scores within median +- 2 MAD), with a null
  // share of 1; the mixture's null where that null cannot be formed.
  bool empirical_null = false;
  // Below this many scores no mixture is fitted and nothing is drawn: the null is the
  // theoretical N(0, 1) of normal scores (theoretical_screen). 0 (the .C entries) never.
  int theoretical_below = 0;
};

// The largest K whose selected mixture a mixture_fit can hold.
constexpr int kMaxReportedComponents = 20;

// The selected mixture, one-based in fit order, for callers that show or reuse the fit.
struct mixture_fit {
  int k = 0;            // components selected; 1 is the null-only fit
  int signal = 0;       // the component with the largest mean, taken as signal; 0 when none
  double criterion = 0.0;
  double null_share = 0.0;  // total weight of the null components
  double weight[kMaxReportedComponents + 1] = {};
  double mean[kMaxReportedComponents + 1] = {};
  double scale[kMaxReportedComponents + 1] = {};
  double shape[kMaxReportedComponents + 1] = {};
  bool null_component[kMaxReportedComponents + 1] = {};  // the mixture's null components
  // Criterion of every fitted K (index K), NaN where K was not fitted.
  double criteria[kMaxReportedComponents + 1] = {};
  // The central empirical null that the fdr used in place of the mixture's null
  // (screen_options::empirical_null, K >= 2 selected and the null formed).
  bool empirical = false;
  double null_mean = 0.0;
  double null_sd = 0.0;
};

// Fill table[1..n][1..4] (first node, second node, score, q-value) in ascending order of
// score. corsel prints "working subdata size=%d\n" first; pcorsel prints nothing of its
// own. Both return true when the table was filled. They return false, with one line
// printed and the table untouched, when n > 2,000,000 (corsel: "Data size is TOO LARGE in
// corsel\n"), when n < 3 or not 2 <= k_min <= k_max (1 <= k_min with
// options.null_only), or when no mixture was selected (every criterion NaN or above
// 1e+100).
// With `fit`, the selected mixture is stored there as well (k_max at most
// kMaxReportedComponents).
bool corsel(int n, const int* first, const int* second, const double* score, double** table,
            int k_max, int k_min, int sweeps, const screen_options& options = {},
            mixture_fit* fit = nullptr);
bool pcorsel(int n, const int* first, const int* second, const double* score, double** table,
             int k_max, int k_min, int sweeps, const screen_options& options = {},
             mixture_fit* fit = nullptr);

namespace detail {
// indexx's permutation of score[1..n] (ord[1..n]), which orders the fit's starting slices,
// the fdr and the table. Where the scores are distinct that permutation is their
// ascending order, found by an introsort in place (no allocation, about two thirds of the
// heap sort's time at 100,000 scores); a NaN, or a tie seen in the sorted order, hands the
// call to indexx itself, whose procedure alone decides where equal keys and NaN go.
void score_order(int n, const double* score, int* ord);
// The same permutation in parts, for a caller that sorts the two halves of the indices on
// two threads: score_order_half sorts half 0 (indices 1..n/2) or half 1 (the rest) into
// part[] at their own positions and returns false, sorting nothing, when a score of that
// half is NaN; score_order_merge merges the halves into ord[1..n] when both were sorted,
// and hands the call to indexx on a NaN (sorted false) or a tie.
bool score_order_half(int n, const double* score, int half, int* part);
void score_order_merge(int n, const double* score, const int* part, bool sorted, int* ord);
}  // namespace detail

// The common core on score[1..n] (n >= 3, 2 <= k_min <= k_max, or 1 <= k_min with
// options.null_only; not checked here): ord[r] receives the index of the r-th smallest
// score, fdr[r] its capped false discovery rate and q[r] its q-value. Returns false, with
// nothing printed, when no mixture was selected. With print_size, "working subdata
// size=%d\n" is printed once all working storage is held, so that an allocation report
// never follows it.
// K = 1 (null_only) is the single component of null_only_values, with no step and no
// draw; when it wins, every fdr and q-value is 1 and fit gets k = 1, signal = 0,
// null_share = 1. With options.empirical_null and K >= 2, fdr[r] = min(1, n P(N(mu0,
// sigma0^2) >= x_(r)) / (n - r + 1)) for the central null of the scores, which draws
// nothing.
// Threads. With more than one library thread and more than one K, the fits run
// concurrently (corsel/concurrent_fits.h): the calling thread draws the codes of every
// permutation (random::draw_codes: the serial fits' uniforms, in their order, K_max's
// sweeps first); each sweep's codes are decoded into its permutation by a free thread (at
// most kMostDecoders beside the calling thread, each with its own list), and each fit
// waits, asleep, until its next sweep is decoded. With threads for every fit and a
// decoder, each fit has a thread of its own and the K_max - 1 fit starts once K_max's
// codes are drawn (tens of ms at N = 100,000) instead of once its permutations are; with
// a thread for every fit but no decoder, the calling thread decodes each sweep as it draws
// it; with fewer, the calling thread draws every sweep, then takes the fits left, and
// each fit decodes the sweeps it finds undecoded. The first sweep is drawn before the
// scores are ordered and decoded beside their two halves' sorts and the gains; a fit's
// criterion is formed in chunks by every thread then free; and with the empirical null
// the calling thread forms the central null's fdr while workers still fit, used where
// K >= 2 wins. The selection and the chains stay on the calling thread, so the results
// and the host's stream afterwards are those of the serial fits, for every thread count. Permutations beyond kPermutationBudget make the
// fits serial. Interrupts are polled on the calling thread: before every sweep it draws
// or decodes, every 4096 steps of a fit it runs, and every 10 ms while it waits for the
// workers' fits; workers stop at their next sweep or 4096 steps once it is seen.
bool screen_scores(int n, const double* score, int k_max, int k_min, int sweeps, int* ord,
                   double* fdr, double* q, bool print_size = false,
                   const screen_options& options = {}, mixture_fit* fit = nullptr);

// Prints the line for n < 3 or component counts outside 2 <= k_min <= k_max (1 <= k_min
// with null_only) and returns false, or returns true when the arguments are usable.
// `what` ends the line.
bool check_screen_arguments(const char* caller, int n, int k_max, int k_min, const char* what,
                            bool null_only = false);

// The line printed when no mixture was selected; `what` ends it.
void report_no_selection(const char* caller, const char* what);

}  // namespace corsel
}  // namespace tavik

#endif
