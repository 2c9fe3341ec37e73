// The concurrent fits of one screen: the fits of K = k_max down to k_min at once on
// parallel::run_team, each giving the bits the serial fits give. The calling thread draws
// the codes of every sweep's permutation in the serial fits' order (random::draw_codes:
// their uniforms, K_max's sweeps first); a queue of sweeps hands each sweep's codes to
// whichever thread is free to decode them into its permutation, and a fit that finds its
// next sweep unclaimed decodes it itself; otherwise it waits, asleep, until the sweep is
// decoded. A fit's criterion is shared out in chunks among the threads then free. The
// team plan (who fits, who decodes) is fixed from the number of threads that started;
// no value depends on it or on who decodes or sums what.
#ifndef TAVIK_CORSEL_CONCURRENT_FITS_H
#define TAVIK_CORSEL_CONCURRENT_FITS_H

#include <atomic>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <vector>

#include "arrays/arrays.h"
#include "corsel/mixture_fit.h"
#include "host/host.h"
#include "random/permutations.h"

namespace tavik {
namespace corsel {

// The permutations the concurrent fits may hold at once, in bytes; beyond it the fits run
// one after another, drawing each sweep's permutation as they go.
constexpr long long kPermutationBudget = 256LL << 20;

// Decoding threads beside the calling thread in a concurrent screen: a sweep of 100,000
// decodes in about 10 ms, against some 50 ms for a sweep of K = 3 steps, so a few keep
// ahead of every fit.
constexpr int kMostDecoders = 4;

namespace detail {

// Fits with K >= 2 draw `sweeps` permutations each; K = 1 draws nothing.
inline int drawing_fits(int k_max, int k_min) {
  return k_max < 2 ? 0 : k_max - (k_min < 2 ? 2 : k_min) + 1;
}

// A one-based block v[1..count] that a call can do without: requested from the heap with
// no report; get() is nullptr when the heap refused it (or count is 0).
template <class T>
class optional_block {
 public:
  explicit optional_block(long long count);
  ~optional_block();
  optional_block(const optional_block&) = delete;
  optional_block& operator=(const optional_block&) = delete;
  T* get() const { return block_ ? block_ - 1 : nullptr; }

 private:
  T* block_;
};
using optional_int_block = optional_block<int>;

// Scores per chunk of a criterion shared out among the team's free threads.
constexpr int kCriterionChunk = 8192;

class concurrent_fits;

// Work that the calling thread takes on once its own share of a concurrent screen is done
// (its draws, decodes and claimed fits) while fits still run on the workers; run() calls
// team.poll_caller() between pieces of at most about 10 ms. It must not draw, and what it
// computes must not depend on the fits.
class idle_work {
 public:
  virtual void run(concurrent_fits& team) = 0;

 protected:
  ~idle_work() = default;
};

class concurrent_fits {
 public:
  // Whether the fits of this screen run concurrently: more than one library thread, more
  // than one fit, and every permutation within kPermutationBudget.
  static bool wanted(int n, int k_max, int k_min, int sweeps);

  // Allocates the drawn permutations and the decoders' lists (on the calling thread,
  // before any fit runs); the slots hold fit f (K = k_max - f) for f = 0..k_max - k_min.
  concurrent_fits(int n, const double* score, const int* ord, int k_max, int k_min, int sweeps);

  // Whether the heap gave the drawn permutations: storage the serial fits do without, so
  // a refusal is no failure (no report); the caller runs the fits one after another.
  bool usable() const { return drawn_.get() != nullptr; }

  // The first sweep's codes, drawn on the calling thread before run() (they are the
  // screen's first uniforms, as in the serial fits), so that decode_first() can turn them
  // into the first permutation on any thread while the calling thread prepares the rest
  // (the scores' order, the gain table). Both are optional; run() draws and decodes
  // whatever they left. decode_first() calls nothing of the host.
  void draw_first();
  void decode_first();

  // Every fit into its slot, from its starting values; gains as fit_mixture takes them.
  // Interrupts are polled on the calling thread before every sweep it draws or decodes,
  // every 4096 steps of a fit it runs and every 10 ms while it waits; workers stop at
  // their next sweep or 4096 steps once it is seen, and the interrupt is rethrown here.
  // `idle`, when given, runs on the calling thread once its share is done.
  void run(std::vector<std::unique_ptr<fit_slot>>& slots, const double* gains,
           host::interrupt_poll& interrupt, idle_work* idle = nullptr);

  // Polls for an interrupt on the calling thread (and tells a progress display); an
  // interrupt cancels the team and is rethrown by run().
  void poll_caller();

 private:
  struct team_plan {
    int fitters = 0;             // workers 1..fitters fit
    int decoders = 0;            // the next `decoders` workers decode, then claim fits
    std::vector<int> claimable;  // fits that whoever is free takes, in this order
  };
  team_plan plan(int workers) const;
  void lead(int workers);
  void work(int w, int workers);
  void notify();
  void cancel_all();
  template <class Ready>
  bool wait_until(Ready&& ready);
  bool claim(long long sweep);
  bool take_criterion_chunk();
  void help_with_criteria(bool caller);
  void finish_fit(int f, bool shared);
  void decode(long long sweep, random::undrawn_values& list);
  void decode_claimed(random::undrawn_values& list, bool caller);
  const int* sweep_of(int f, int s);
  void fit_alone(int f, bool caller);
  void fit_claimed(const team_plan& plan, bool caller);

  const int n_;
  const double* score_;
  const int* ord_;
  const int k_max_, k_min_, sweeps_, fits_;
  const long long total_sweeps_;
  optional_int_block drawn_;
  std::vector<std::unique_ptr<random::undrawn_values>> lists_;  // the calling thread's first
  // A list for each drawing fit, for the sweeps it finds undecoded when it needs them.
  std::vector<std::unique_ptr<random::undrawn_values>> fit_lists_;
  // Set by run().
  std::vector<std::unique_ptr<fit_slot>>* slots_ = nullptr;
  const double* gains_ = nullptr;
  host::interrupt_poll* interrupt_ = nullptr;
  idle_work* idle_ = nullptr;
  // The sweep queue and the team's state.
  std::atomic<long long> codes_ready_{0};  // sweeps whose codes are drawn
  std::atomic<long long> next_decode_{0};  // the next sweep a decoder claims
  std::unique_ptr<std::atomic<bool>[]> decoded_;
  std::unique_ptr<std::atomic<bool>[]> claimed_;  // a sweep is decoded by whoever claims it
  // The criterion of a drawing fit, once its sweeps are done, in chunks that any free
  // thread takes; each fit's likelihood terms are held for it (a fit whose block the heap
  // refused, or with more than kMostSharedComponents components, forms its criterion
  // alone). The terms are summed in order by the fit's own thread: the serial bits.
  struct criterion_job {
    std::atomic<bool> open{false};
    std::atomic<int> next{0};
    std::atomic<int> done{0};
  };
  const int criterion_chunks_;
  std::unique_ptr<criterion_job[]> jobs_;
  std::vector<std::unique_ptr<optional_block<double>>> terms_;
  std::atomic<int> next_claim_{0};  // the next entry of the claimed fits
  std::atomic<int> fits_done_{0};
  std::atomic<long long> sweeps_begun_{0};  // fit sweeps started, for a progress display
  std::atomic<bool> cancel_{false};
  std::exception_ptr caller_failure_;
  // Waiting threads sleep on `signal_` rather than spin: the K_max - 1 fit waits for all
  // of K_max's sweeps, and a spinning thread would take a core from the others.
  std::mutex signal_lock_;
  std::condition_variable signal_;
};

}  // namespace detail
}  // namespace corsel
}  // namespace tavik

#endif  // TAVIK_CORSEL_CONCURRENT_FITS_H
