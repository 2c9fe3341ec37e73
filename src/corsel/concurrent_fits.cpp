// The concurrent fits: the team plan, the sweep queue and the fits on parallel::run_team.
// Fit f (K = k_max - f) reads its sweep s at drawn + ((f sweeps) + s - 1) n, the place
// the serial fits' draws would have filled.
#include "corsel/concurrent_fits.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstddef>

#include "parallel/parallel.h"

namespace tavik {
namespace corsel {
namespace detail {
namespace {

// Thrown in a worker whose fit stops because the calling thread was interrupted.
struct fit_cancelled {};

long long drawn_count(int n, int k_max, int k_min, int sweeps) {
  return sweeps > 0 ? static_cast<long long>(drawing_fits(k_max, k_min)) * sweeps * n : 0;
}

}  // namespace

template <class T>
optional_block<T>::optional_block(long long count)
    : block_(count > 0 && count <= INT_MAX
                 ? static_cast<T*>(tavik::detail::heap_request(
                       static_cast<std::size_t>(count) * sizeof(T)))
                 : nullptr) {}

template <class T>
optional_block<T>::~optional_block() {
  if (block_) tavik::detail::heap_release(block_);
}

template class optional_block<int>;
template class optional_block<double>;

bool concurrent_fits::wanted(int n, int k_max, int k_min, int sweeps) {
  // Concurrent fits need every permutation drawn first, in the serial order, so that the
  // fits read the uniforms the serial fits would have drawn; beyond the budget they run
  // one after another.
  return parallel::thread_count() > 1 && k_max - k_min + 1 > 1 &&
         drawn_count(n, k_max, k_min, sweeps) * static_cast<long long>(sizeof(int)) <=
             kPermutationBudget;
}

concurrent_fits::concurrent_fits(int n, const double* score, const int* ord, int k_max, int k_min,
                                 int sweeps)
    : n_(n),
      score_(score),
      ord_(ord),
      k_max_(k_max),
      k_min_(k_min),
      sweeps_(sweeps),
      fits_(k_max - k_min + 1),
      total_sweeps_(static_cast<long long>(drawing_fits(k_max, k_min)) * sweeps),
      drawn_(drawn_count(n, k_max, k_min, sweeps) > 0 ? drawn_count(n, k_max, k_min, sweeps) : 1),
      criterion_chunks_(parallel::chunks_of(n, kCriterionChunk)) {
  if (!usable()) return;
  jobs_.reset(new criterion_job[static_cast<std::size_t>(fits_)]);
  for (int f = 0; f < fits_; ++f) {
    const bool shared = k_max - f >= 2 && k_max - f <= kMostSharedComponents;
    terms_.push_back(shared ? std::make_unique<optional_block<double>>(n) : nullptr);
  }
  const int decoders = std::min(kMostDecoders, parallel::thread_count() - 1);
  for (int d = 0; d <= decoders; ++d) lists_.push_back(std::make_unique<random::undrawn_values>(n));
  for (int f = 0; f < drawing_fits(k_max, k_min); ++f)
    fit_lists_.push_back(std::make_unique<random::undrawn_values>(n));
  const std::size_t queued = static_cast<std::size_t>(total_sweeps_ > 0 ? total_sweeps_ : 1);
  decoded_.reset(new std::atomic<bool>[queued]);
  claimed_.reset(new std::atomic<bool>[queued]);
  for (std::size_t s = 0; s < queued; ++s) {
    decoded_[s].store(false, std::memory_order_relaxed);
    claimed_[s].store(false, std::memory_order_relaxed);
  }
}

void concurrent_fits::draw_first() {
  if (total_sweeps_ <= 0 || codes_ready_.load() > 0) return;
  random::draw_codes(drawn_.get(), n_);
  codes_ready_.store(1, std::memory_order_release);
}

void concurrent_fits::decode_first() {
  if (codes_ready_.load(std::memory_order_acquire) > 0 && claim(0)) decode(0, *lists_[0]);
}

// The drawing fits have a worker each while there are workers; the null-only fit (no
// step) goes to whoever is free first, a decoder or the calling thread.
concurrent_fits::team_plan concurrent_fits::plan(int workers) const {
  team_plan plan;
  int drawing = 0;
  for (int k = k_max_, f = 0; k >= k_min_; --k, ++f) {
    plan.claimable.push_back(f);
    if (k >= 2) ++drawing;
  }
  plan.fitters = std::min(workers, drawing);
  const int decoder_lists = static_cast<int>(lists_.size()) - 1;
  plan.decoders = std::max(0, std::min(workers - plan.fitters, decoder_lists));
  return plan;
}

void concurrent_fits::notify() {
  { std::lock_guard<std::mutex> hold(signal_lock_); }
  signal_.notify_all();
}

void concurrent_fits::cancel_all() {
  cancel_.store(true);
  notify();
}

// Waits until ready() holds; false when the call was cancelled first.
template <class Ready>
bool concurrent_fits::wait_until(Ready&& ready) {
  if (ready()) return true;
  std::unique_lock<std::mutex> hold(signal_lock_);
  signal_.wait(hold, [&] { return cancel_.load() || ready(); });
  return static_cast<bool>(ready());
}

void concurrent_fits::poll_caller() {
  if (host::interrupt_poll::fit_progress && total_sweeps_ > 0)
    host::interrupt_poll::fit_progress(sweeps_begun_.load(std::memory_order_relaxed), total_sweeps_);
  try {
    interrupt_->poll();
  } catch (...) {
    caller_failure_ = std::current_exception();
    cancel_all();
    throw;
  }
}

bool concurrent_fits::claim(long long sweep) {
  return !claimed_[static_cast<std::size_t>(sweep)].exchange(true, std::memory_order_acq_rel);
}

void concurrent_fits::decode(long long sweep, random::undrawn_values& list) {
  random::decode_order(drawn_.get() + sweep * n_, n_, list);
  decoded_[static_cast<std::size_t>(sweep)].store(true, std::memory_order_release);
  notify();
}

// Claims sweeps until none is left; the caller polls before each.
void concurrent_fits::decode_claimed(random::undrawn_values& list, bool caller) {
  for (;;) {
    const long long sweep = next_decode_.fetch_add(1);
    if (sweep >= total_sweeps_) return;
    if (caller) poll_caller();
    if (!wait_until([&] { return codes_ready_.load(std::memory_order_acquire) > sweep; }))
      throw fit_cancelled{};
    if (claim(sweep)) decode(sweep, list);
  }
}

// Before sweep s (1-based) of fit f: a sweep that nobody has claimed yet is decoded here
// once its codes are drawn; otherwise the fit waits until it is decoded.
const int* concurrent_fits::sweep_of(int f, int s) {
  const long long sweep = static_cast<long long>(f) * sweeps_ + s - 1;
  const std::atomic<bool>& decoded = decoded_[static_cast<std::size_t>(sweep)];
  if (!decoded.load(std::memory_order_acquire)) {
    if (!wait_until([&] {
          return decoded.load(std::memory_order_acquire) ||
                 codes_ready_.load(std::memory_order_acquire) > sweep;
        }))
      throw fit_cancelled{};
    if (!decoded.load(std::memory_order_acquire) && claim(sweep))
      decode(sweep, *fit_lists_[static_cast<std::size_t>(f)]);
    else if (!wait_until([&] { return decoded.load(std::memory_order_acquire); }))
      throw fit_cancelled{};
  }
  return drawn_.get() + sweep * n_;
}

// One chunk of any fit's open criterion; false when no chunk is left to take.
bool concurrent_fits::take_criterion_chunk() {
  for (int f = 0; f < fits_; ++f) {
    criterion_job& job = jobs_[static_cast<std::size_t>(f)];
    if (!job.open.load(std::memory_order_acquire)) continue;
    const int c = job.next.fetch_add(1);
    if (c >= criterion_chunks_) continue;
    const int first = c * kCriterionChunk + 1;
    const int last = first + kCriterionChunk - 1 < n_ ? first + kCriterionChunk - 1 : n_;
    fit_slot& slot = *(*slots_)[static_cast<std::size_t>(f)];
    likelihood_terms(first, last, score_, slot.view(k_max_ - f), slot.scratch,
                     terms_[static_cast<std::size_t>(f)]->get());
    if (job.done.fetch_add(1, std::memory_order_acq_rel) + 1 == criterion_chunks_) notify();
    return true;
  }
  return false;
}

// Takes criterion chunks until every fit is done; the caller polls between chunks and
// every 10 ms while it waits.
void concurrent_fits::help_with_criteria(bool caller) {
  while (fits_done_.load() < fits_) {
    if (caller) poll_caller();
    if (take_criterion_chunk()) continue;
    std::unique_lock<std::mutex> hold(signal_lock_);
    auto ready = [&] {
      if (cancel_.load() || fits_done_.load() >= fits_) return true;
      for (int f = 0; f < fits_; ++f) {
        const criterion_job& job = jobs_[static_cast<std::size_t>(f)];
        if (job.open.load() && job.next.load() < criterion_chunks_) return true;
      }
      return false;
    };
    if (caller)
      signal_.wait_for(hold, std::chrono::milliseconds(10), ready);
    else
      signal_.wait(hold, ready);
    if (cancel_.load()) throw fit_cancelled{};
  }
}

// Fit f's criterion, shared out (its block held) or formed alone, then fit f is done.
void concurrent_fits::finish_fit(int f, bool shared) {
  fit_slot& slot = *(*slots_)[static_cast<std::size_t>(f)];
  const mixture_view m = slot.view(k_max_ - f);
  if (shared) {
    criterion_job& job = jobs_[static_cast<std::size_t>(f)];
    criterion_bases(m, slot.scratch);
    job.open.store(true, std::memory_order_release);
    notify();
    while (take_criterion_chunk()) {
    }
    if (!wait_until([&] { return job.done.load(std::memory_order_acquire) >= criterion_chunks_; }))
      throw fit_cancelled{};
    slot.criterion = criterion_of_terms(n_, terms_[static_cast<std::size_t>(f)]->get(), m.k);
  } else {
    slot.criterion = criterion(n_, score_, m, slot.scratch);
  }
  fits_done_.fetch_add(1);
  notify();
}

// Fit f on one thread; the caller's polls, a worker's look at the cancel flag.
void concurrent_fits::fit_alone(int f, bool caller) {
  const int k = k_max_ - f;
  const int* orders = k >= 2 ? drawn_.get() + static_cast<long long>(f) * sweeps_ * n_ : nullptr;
  auto ready = [&](int s) {
    sweep_of(f, s);
    sweeps_begun_.fetch_add(1, std::memory_order_relaxed);
  };
  fit_slot& slot = *(*slots_)[static_cast<std::size_t>(f)];
  const bool shared = terms_[static_cast<std::size_t>(f)] && terms_[static_cast<std::size_t>(f)]->get();
  if (caller) {
    fit_mixture(n_, score_, ord_, k_max_, k, sweeps_, orders, nullptr, nullptr, gains_, slot, true,
                [&] { poll_caller(); }, ready, false);
  } else {
    fit_mixture(n_, score_, ord_, k_max_, k, sweeps_, orders, nullptr, nullptr, gains_, slot, true,
                [&] {
                  if (cancel_.load(std::memory_order_relaxed)) throw fit_cancelled{};
                },
                ready, false);
  }
  finish_fit(f, shared);
}

// Claims fits of the plan until none is left.
void concurrent_fits::fit_claimed(const team_plan& plan, bool caller) {
  for (;;) {
    const int i = next_claim_.fetch_add(1);
    if (i >= static_cast<int>(plan.claimable.size())) return;
    fit_alone(plan.claimable[static_cast<std::size_t>(i)], caller);
  }
}

void concurrent_fits::work(int w, int workers) {
  const team_plan p = plan(workers);
  try {
    if (w > p.fitters && w <= p.fitters + p.decoders)
      decode_claimed(*lists_[static_cast<std::size_t>(w - p.fitters)], false);
    fit_claimed(p, false);
    help_with_criteria(false);
  } catch (...) {
    cancel_all();
    throw;
  }
}

void concurrent_fits::lead(int workers) {
  const team_plan p = plan(workers);
  const bool caller_decodes = p.decoders > 0 || p.fitters >= drawing_fits(k_max_, k_min_);
  try {
    for (long long sweep = codes_ready_.load(); sweep < total_sweeps_; ++sweep) {
      poll_caller();
      random::draw_codes(drawn_.get() + sweep * n_, n_);
      codes_ready_.store(sweep + 1, std::memory_order_release);
      // With no thread to decode beside it, a caller that fits nothing of its own
      // decodes as it draws, ahead of the fits. A caller that must fit as well draws
      // every sweep first and leaves each fit to decode the sweeps it finds undecoded,
      // so that the decoding is shared out with the fits.
      if (p.decoders == 0 && caller_decodes) {
        if (claim(sweep)) decode(sweep, *lists_[0]);
      } else {
        notify();
      }
    }
    if (caller_decodes) decode_claimed(*lists_[0], true);
    fit_claimed(p, true);
    if (idle_ && fits_done_.load() < fits_) idle_->run(*this);
    // The fits run on the workers: poll while they do, and share their criteria.
    help_with_criteria(true);
  } catch (...) {
    cancel_all();
    throw;
  }
}

void concurrent_fits::run(std::vector<std::unique_ptr<fit_slot>>& slots, const double* gains,
                          host::interrupt_poll& interrupt, idle_work* idle) {
  slots_ = &slots;
  gains_ = gains;
  interrupt_ = &interrupt;
  idle_ = idle;
  for (int f = 0; f < fits_; ++f) {
    mixture_view m = slots[static_cast<std::size_t>(f)]->view(k_max_ - f);
    if (m.k == 1)
      null_only_values(n_, score_, ord_, m);
    else
      starting_values(n_, score_, ord_, k_max_, m);
  }
  try {
    // Only workers the plan can use are started: a thread per fit and the decoders.
    parallel::run_team(std::min(parallel::thread_count() - 1, fits_ + kMostDecoders),
                       [&](int workers) { lead(workers); },
                       [&](int w, int workers) { work(w, workers); });
  } catch (const fit_cancelled&) {
    if (caller_failure_) std::rethrow_exception(caller_failure_);
    throw;
  }
}

}  // namespace detail
}  // namespace corsel
}  // namespace tavik
