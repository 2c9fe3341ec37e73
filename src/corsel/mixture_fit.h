// The mixture fit of the screening engines: a K-component generalized-normal mixture
// from its starting values (slices of the sorted scores), by sweeps of the
// stochastic-approximation step over the scores in drawn orders, to its penalised
// likelihood criterion. Each piece can be driven alone (the native tests do); the
// concurrent fits and the engine put them together.
#ifndef TAVIK_CORSEL_MIXTURE_FIT_H
#define TAVIK_CORSEL_MIXTURE_FIT_H

#include "arrays/arrays.h"
#include "corsel/digamma_series.h"
#include "random/permutations.h"

namespace tavik {
namespace corsel {

// How the fit's truncated digamma series is evaluated: term by term, as the .C entries
// do, or in closed form (the same truncation point, differences near 1e-13 from the
// term-by-term sum's own rounding), which the R functions use by default. The closed form
// also takes the step's ln Gamma(1/shape) from Lanczos' terms as one fraction, with the
// series' one division (closed_series_and_log_gamma).
enum class series_form { term_by_term, closed };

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
  // The closed form's ln Gamma(z) of each component this step, its last value (with
  // last_z), and the packed values; the thresholds Z_k of the series' terms, found as the
  // fit reaches them (series_length_cached).
  double* log_gamma() const { return lg_.get(); }
  double* last_log_gamma() const { return last_lg_.get(); }
  double* packed_log_gamma() const { return packed_lg_.get(); }
  double* thresholds() const { return thresholds_.get(); }
  const double* reciprocals() const { return recip_.get(); }  // recip[k] = 1/k, k < table size
  int reciprocal_count() const { return recip_count_; }

 private:
  int lanes_;
  series_form series_;
  lane_path path_;
  int recip_count_;
  offset_vector<double> l_, e_, w_, z_, psi_, pw_, lnu_, last_z_, last_psi_, packed_z_, packed_psi_,
      recip_, lg_, last_lg_, packed_lg_, thresholds_;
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

// The same criterion in parts, for threads that share its terms: criterion_bases puts
// each component's ln w_c and log normaliser into the scratch (its weight and inv_shape);
// likelihood_terms then writes term[i] = M_i + ln sum_c exp(L_c(x_i) - M_i) for i =
// first..last (any thread, any split; k at most kMostSharedComponents), and
// criterion_of_terms sums term[1..n] in order: the bits of criterion.
constexpr int kMostSharedComponents = 16;
void criterion_bases(mixture_view m, const fit_scratch& s);
void likelihood_terms(int first, int last, const double* score, mixture_view m,
                      const fit_scratch& s, double* term);
double criterion_of_terms(int n, const double* term, int k);


// Steps between two looks at the clock for an interrupt (a step costs 0.1 to 10 us).
constexpr int kPollStepMask = 4095;
// Steps ahead of the step whose score is fetched into the cache.
constexpr int kPrefetchAhead = 8;

// One fit's mixture and scratch, allocated on the calling thread before any fit runs.
struct fit_slot {
  fit_slot(int k_max, series_form series)
      : mean(1, k_max), scale(1, k_max), shape(1, k_max), weight(1, k_max), logit(1, k_max),
        scratch(k_max, series) {}
  mixture_view view(int k) {
    return {mean.get(), scale.get(), shape.get(), weight.get(), logit.get(), k};
  }
  offset_vector<double> mean, scale, shape, weight, logit;
  fit_scratch scratch;
  double criterion = 0.0;
};

// The fit of K = k into `slot`: starting values, sweeps of stochastic approximation,
// weights from the logits, criterion. K = 1 is the null-only mixture: no step, no draw.
// A sweep visits `drawn + (s - 1) n` when the orders were drawn beforehand, otherwise it
// draws its own into perm through list. check() runs before every sweep and every 4096
// steps (the interrupt poll on the calling thread); ready(s) returns once sweep s of
// the drawn orders is there. gains[t] is gain_at(t) when the caller tabled it (every fit
// runs the same t = 1, 2, ...), else nullptr. `initialised`: the starting values are in
// the slot already. Without `with_criterion` the slot's criterion is left to the caller.
template <class Check, class Ready>
void fit_mixture(int n, const double* score, const int* ord, int k_max, int k, int sweeps,
                 const int* drawn, int* perm, random::undrawn_values* list, const double* gains,
                 fit_slot& slot, bool initialised, Check&& check, Ready&& ready,
                 bool with_criterion = true) {
  mixture_view m = slot.view(k);
  if (k == 1) {
    if (!initialised) null_only_values(n, score, ord, m);
  } else {
    if (!initialised) starting_values(n, score, ord, k_max, m);
    long long t = 1;
    for (int s = 1; s <= sweeps; ++s) {
      check();
      const int* order = perm;
      if (drawn) {
        ready(s);
        order = drawn + static_cast<long long>(s - 1) * n;
      } else {
        random::random_order(perm, n, *list);
      }
      for (int e = 1; e <= n; ++e, ++t) {
        if ((e & kPollStepMask) == 0) check();
#if defined(__GNUC__)
        // The scores are visited in random order, so each is a cache miss that the step
        // would wait for: ask for it a few steps ahead (a hint only; no value changes).
        if (e + kPrefetchAhead <= n) __builtin_prefetch(score + order[e + kPrefetchAhead]);
#endif
        approximation_step(score[order[e]], gains ? gains[t] : gain_at(t), m, slot.scratch);
      }
    }
  }
  weights_from_logits(m);
  if (with_criterion) slot.criterion = criterion(n, score, m, slot.scratch);
}

}  // namespace detail
}  // namespace corsel
}  // namespace tavik

#endif  // TAVIK_CORSEL_MIXTURE_FIT_H
