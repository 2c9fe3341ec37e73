// The empirical-Bayes screening engines, internal interface. corsel and pcorsel run one
// algorithm (fit generalized-normal mixtures by stochastic approximation for K = K_max
// down to K_min, select K by a penalised likelihood, take every component but the one
// with the largest mean as the null, turn tail-area false discovery rates into q-values)
// and differ only in what they print. These versions let abandon_call and user_interrupt
// propagate; the exported functions of the same names catch them and return 0.
#ifndef TAVIK_CORSEL_SCREENING_ENGINE_H
#define TAVIK_CORSEL_SCREENING_ENGINE_H

#include <atomic>
#include <memory>

#include "arrays/arrays.h"
#include "corsel/digamma_series.h"

namespace tavik {
namespace corsel {

// Scores one engine call accepts; the standalone entry accepts a tenth of it.
constexpr int kEngineCapacity = 2000000;

// How the fit's truncated digamma series is evaluated: term by term, as the .C entries
// do, or in closed form (the same truncation point, differences near 1e-13 from the
// term-by-term sum's own rounding), which the R functions use by default.
enum class series_form { term_by_term, closed };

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
  // Share each fit out one component per thread in lockstep (detail::lockstep_planned)
  // when there are threads enough. Off by default: on the machine where it was measured
  // a step's exchange between cores cost more than the components' work it spread
  // (bench/screening_bench.cpp, lockstep_sweep against fit_sweep).
  bool lockstep = false;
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
// concurrently. The calling thread draws the codes of every permutation
// (random::draw_codes: the serial fits' uniforms, in their order, K_max's sweeps first);
// each sweep's codes are decoded into its permutation by a free thread (at most
// kMostDecoders beside the calling thread, each with its own list), and each fit waits,
// asleep, until its next sweep is decoded. With threads for every fit and a decoder,
// each fit has a thread of its own and the K_max - 1 fit starts once K_max's codes are
// drawn (tens of ms at N = 100,000) instead of once its permutations are; with fewer,
// the workers take the fits in order, the calling thread decodes each sweep as it draws
// it and then takes the fits left. With options.lockstep, the closed series, and one
// thread per component of every drawing fit plus a decoder (lockstep_planned), each fit
// is shared out one component per thread in lockstep instead (partners spin between
// steps with a pause, and yield their core after about 10 us). A thread count too small
// for a plan falls back to the next one: neither ever spins more threads than the
// setting allows, nor two partners on one core of a two-core machine. The selection and
// the chains stay on the calling thread, so the results and the host's stream
// afterwards are those of the serial fits, for every thread count. Permutations beyond
// kPermutationBudget make the fits serial. Interrupts are polled on the calling thread:
// before every sweep it draws or decodes, every 4096 steps of a fit it runs, and every
// 10 ms while it waits for the workers' fits; workers stop at their next sweep, 4096
// steps or lockstep exchange once it is seen.
bool screen_scores(int n, const double* score, int k_max, int k_min, int sweeps, int* ord,
                   double* fdr, double* q, bool print_size = false,
                   const screen_options& options = {}, mixture_fit* fit = nullptr);

// Prints the line for n < 3 or component counts outside 2 <= k_min <= k_max (1 <= k_min
// with null_only) and returns false, or returns true when the arguments are usable.
// `what` ends the line.
bool check_screen_arguments(const char* caller, int n, int k_max, int k_min, const char* what,
                            bool null_only = false);

// The permutations the concurrent fits may hold at once, in bytes; beyond it the fits run
// one after another, drawing each sweep's permutation as they go.
constexpr long long kPermutationBudget = 256LL << 20;

// Decoding threads beside the calling thread in a concurrent screen: a sweep of 100,000
// decodes in about 10 ms, against some 50 ms for a sweep of K = 3 steps, so a few keep
// ahead of every fit.
constexpr int kMostDecoders = 4;

// The line printed when no mixture was selected; `what` ends it.
void report_no_selection(const char* caller, const char* what);

namespace detail {

// A K-component mixture as parallel one-based vectors (non-owning), weights carried as
// logits while fitting.
struct mixture_view {
  double* mean;
  double* scale;
  double* shape;
  double* weight;
  double* logit;
  int k;
};

// Per-call scratch of the fit: per-component values of one step, padded to whole lanes,
// the reciprocals 1/k of the digamma series, and how the series is evaluated (the lane
// path resolved once, here). Allocated once per call, one per concurrent fit.
class fit_scratch {
 public:
  explicit fit_scratch(int k_max, series_form series = series_form::term_by_term,
                       lane_path path = lane_path::automatic);
  int lanes() const { return lanes_; }
  series_form series() const { return series_; }
  lane_path path() const { return path_; }
  double* log_weighted() const { return l_.get(); }   // L_c, zero-based 0..lanes-1
  double* expo() const { return e_.get(); }           // exp(L_c - M)
  double* weight() const { return w_.get(); }         // w_c of the step
  double* inv_shape() const { return z_.get(); }      // 1/shape, the digamma argument
  double* digamma() const { return psi_.get(); }      // psi(1/shape)
  double* power() const { return pw_.get(); }          // u^shape, u = |x - mean|/scale
  double* log_distance() const { return lnu_.get(); }  // ln u
  // The last argument and value of each component's series: a shape that did not move
  // (held at a bound, or a step of size 0) gives the same z and so the same bits.
  double* last_z() const { return last_z_.get(); }
  double* last_psi() const { return last_psi_.get(); }
  int* pending() const { return pending_.get(); }  // components whose z changed
  double* packed_z() const { return packed_z_.get(); }      // their z, in the first lanes
  double* packed_psi() const { return packed_psi_.get(); }  // and their series
  // Each component's last truncation point m of the closed form, its guess for the next
  // z (0: none yet).
  int* series_terms() const { return terms_.get(); }
  const double* reciprocals() const { return recip_.get(); }  // recip[k] = 1/k, k < table size
  int reciprocal_count() const { return recip_count_; }

 private:
  int lanes_;
  series_form series_;
  lane_path path_;
  int recip_count_;
  offset_vector<double> l_, e_, w_, z_, psi_, pw_, lnu_, last_z_, last_psi_, packed_z_, packed_psi_,
      recip_;
  offset_vector<int> pending_, terms_;
};

// Starting values of the K = m.k components from the sorted scores score[ord[1..n]]:
// slices of the sorted scores, w0 = 0.99 when k_max <= 2 and 0.45 otherwise, the fixed
// fractions (w0, 0.95, 1) when k_max = 3; logits ln w_c - ln w_K. A slice whose variance
// is not positive (ties, cancellation, NaN) starts at scale 0.1.
void starting_values(int n, const double* score, const int* ord, int k_max, mixture_view m);

// The null-only mixture (m.k = 1): weight 1 (logit 0), mean and scale from all sorted
// scores as a starting slice [1, n] gets them, shape 2. It is never fitted.
void null_only_values(int n, const double* score, const int* ord, mixture_view m);

// The digamma series psi(z) = -1/z - 0.5772156649 + sum_k (1/k - 1/(k + z)), ended by
// the first term not greater than 3e-7 (that term included), for z[0..count-1] at once.
using corsel::digamma_lanes;

// One stochastic-approximation step at score x with gain `gain`; the digamma series as
// the scratch says (term by term on its lane path, or closed).
void approximation_step(double x, double gain, mixture_view m, const fit_scratch& s);

// The gain at step t: 0.01 up to step 10000, then 0.01 exp(-ln(t/10000)).
double gain_at(long long t);

// Sets the weights from the logits: w_c = exp(theta_c) / sum_j exp(theta_j).
void weights_from_logits(mixture_view m);

// Whether criterion c replaces the best so far: c <= best, so that a tie goes to the
// smaller K (fitted later) and NaN is never selected.
inline bool improves(double c, double best) { return c <= best; }

// -LL/n + (4K - 1) 0.5 ln(n)/n, LL the mixture log-likelihood of score[1..n].
double criterion(int n, const double* score, mixture_view m, const fit_scratch& s);

// Lockstep fits: one fit shared out one component per thread. Within a step the
// components meet only through the weights (the sum of exp(logit), log w, the largest
// L = log w + log density, the sum of exp(L - top), p = exp(L - top)/total), so partner c
// keeps component c in its own registers, computes everything of its own (ln u, u^beta,
// the normaliser, the series, the gradients), publishes e_c = exp(logit_c) and its
// density term, reads the others', and forms the weights' sums itself in the serial
// order: every partner knows every p, and each step's operations are those of
// approximation_step, so the bits are the same. One exchange per step; the series and
// the gradients are computed while the partners' values arrive.

// The largest K shared out this way.
constexpr int kLockstepMaxComponents = 8;

// What one fit's partners exchange: per component two cells, one per parity of the step
// (a partner can be one step ahead of a reader, never two: to publish step t + 2 it must
// have read every partner's step t + 1, published after that partner read step t), each
// on a cache line of its own.
class lockstep_board {
 public:
  explicit lockstep_board(int k);
  struct alignas(64) cell {
    std::atomic<long long> step{0};  // the step whose values the cell holds (0: none)
    double e = 0.0;                  // exp(logit_c)
    double dl = 0.0;                 // log normaliser minus u^beta (when d >= kPowerCut)
  };
  int k() const { return k_; }
  cell& at(long long t, int c) { return cells_[static_cast<int>(t & 1) * k_ + c]; }

 private:
  int k_;
  std::unique_ptr<cell[]> cells_;
};

// One component as its partner holds it through a fit, with its series' last argument,
// value and truncation point (as fit_scratch keeps them per component).
struct lockstep_component {
  double mean, scale, shape, logit;
  double last_z, last_psi;
  int terms;
};
lockstep_component lockstep_load(mixture_view m, int c);  // component c (0-based), fresh series
void lockstep_store(const lockstep_component& own, mixture_view m, int c);

// count steps of mixture m (m.k <= kLockstepMaxComponents) at x[1..count] with gains
// gain[1..count], on m.k threads in lockstep (the calling thread is partner 0), the
// series as `series` says: the same bits as approximation_step on one thread. Returns the
// threads that ran them: 1 when the partners could not be started, the steps then run
// by approximation_step.
int lockstep_run(int count, const double* x, const double* gain, mixture_view m,
                 series_form series);

// Whether screen_scores shares its fits out in lockstep when `workers` threads besides
// the calling thread are running, for these component counts and options: lockstep
// asked for, the closed series, every fit with K >= kLockstepLeast at most kLockstepMaxComponents, and one
// thread per component of those fits and one per other fit, plus one thread that decodes
// the permutations.
bool lockstep_planned(int workers, int k_max, int k_min, const screen_options& options);
constexpr int kLockstepLeast = 2;

}  // namespace detail
}  // namespace corsel
}  // namespace tavik

#endif
