// The screening engines corsel and pcorsel: the mixture fits of K = K_max down to K_min
// (corsel/mixture_fit.h, one after another or as corsel/concurrent_fits.h runs them), K
// chosen by BIC/(2N), the chains of the selected mixture, the largest-mean component
// taken as the only signal, tail-area false discovery rates made monotone into q-values.
#include "corsel/screening_engine.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "arrays/arrays.h"
#include "corsel/concurrent_fits.h"
#include "corsel/empirical_null.h"
#include "corsel/gnormal_mixture.h"
#include "corsel/theoretical_null.h"
#include "host/entry_guard.h"
#include "host/host.h"
#include "parallel/parallel.h"
#include "random/permutations.h"
#include "tavik.h"

namespace tavik {
namespace corsel {
namespace {

constexpr double kNoCriterion = 1e+100;
constexpr int kChainLength = 10000;
// The gain table: at most 2^22 steps (32 MB; 15 sweeps of 100,000 are 1.5e6) are
// tabled; longer fits compute each gain as they go. Steps per chunk when it is filled.
constexpr long long kGainTableLimit = 1LL << 22;
constexpr long long kGainChunk = 1 << 16;

// Ranks between two interrupt polls of the fdr under the central null (about 1 ms).
constexpr int kFdrPollRanks = 1 << 13;

// The central empirical null of the scores (central_null on their sorted copy, which
// `sorted` receives) and the fdr of every rank under it, fdr[r] = min(1, n P(N(mu0,
// sigma0^2) >= x_(r)) / (n - r + 1)). False, with fdr untouched, where that null cannot
// be formed. It depends on the scores and their order alone, not on the fits.
template <class Poll>
bool central_null_fdr(int n, const double* score, const int* ord, double* sorted, double* fdr,
                      double* null_mean, double* null_sd, Poll&& poll) {
  for (int r = 1; r <= n; ++r) sorted[r] = score[ord[r]];
  if (!central_null(sorted, n, null_mean, null_sd)) return false;
  for (int r = 1; r <= n; ++r) {
    if ((r & (kFdrPollRanks - 1)) == 0) poll();
    // N S0 null scores expected at or above x, against the N - r + 1 scores there.
    double f = n * normal_upper_tail(sorted[r], *null_mean, *null_sd) / (n - r + 1);
    if (f > 1.0) f = 1.0;
    fdr[r] = f;
  }
  return true;
}

// The central null's fdr formed on the calling thread while the fits run on workers: it
// is the fdr wherever K >= 2 wins, and is discarded otherwise.
class central_fdr_ahead final : public detail::idle_work {
 public:
  central_fdr_ahead(int n, const double* score, const int* ord, double* sorted, double* fdr)
      : n_(n), score_(score), ord_(ord), sorted_(sorted), fdr_(fdr) {}
  void run(detail::concurrent_fits& team) override {
    central_ = central_null_fdr(n_, score_, ord_, sorted_, fdr_, &mean_, &sd_,
                                [&] { team.poll_caller(); });
    done_ = true;
  }
  bool done() const { return done_; }
  bool central() const { return central_; }
  double mean() const { return mean_; }
  double sd() const { return sd_; }

 private:
  const int n_;
  const double* score_;
  const int* ord_;
  double* sorted_;
  double* fdr_;
  bool done_ = false, central_ = false;
  double mean_ = 0.0, sd_ = 0.0;
};

bool run_engine(bool verbose, const char* name, int n, const int* first, const int* second,
                const double* score, double** table, int k_max, int k_min, int sweeps,
                const screen_options& options, mixture_fit* fit) {
  if (n > kEngineCapacity) {
    if (verbose)
      host::print("Data size is TOO LARGE in corsel\n");
    else
      host::print("Data size is TOO LARGE in pcorsel: the table was not written\n");
    return false;
  }
  if (!check_screen_arguments(name, n, k_max, k_min, "the table was not written\n",
                              options.null_only))
    return false;
  offset_vector<int> ord(1, n);
  offset_vector<double> fdr(1, n);
  offset_vector<double> q(1, n);
  if (!screen_scores(n, score, k_max, k_min, sweeps, ord.get(), fdr.get(), q.get(), verbose,
                     options, fit)) {
    report_no_selection(name, "the table was not written\n");
    return false;
  }
  for (int r = 1; r <= n; ++r) {
    const int i = ord[r];
    table[r][1] = first[i];
    table[r][2] = second[i];
    table[r][3] = score[i];
    table[r][4] = q[r];
  }
  return true;
}

}  // namespace


namespace detail {

namespace {

// A strict total order without NaN: equal keys (0 and -0 among them) by position.
struct score_before {
  const double* score;
  bool operator()(int a, int b) const {
    return score[a] < score[b] || (score[a] == score[b] && a < b);
  }
};

// Indices first..last into ord[first..last] in that order; false, with nothing sorted,
// when a score among them is NaN (which the order above cannot take).
bool sort_indices(const double* score, int first, int last, int* ord) {
  for (int k = first; k <= last; ++k)
    if (std::isnan(score[k])) return false;
  for (int k = first; k <= last; ++k) ord[k] = k;
  std::sort(ord + first, ord + last + 1, score_before{score});
  return true;
}

// ord[1..n] sorted by score_before is indexx's permutation when no two scores are equal;
// otherwise indexx itself replaces it.
void settle_ties(int n, const double* score, int* ord) {
  for (int r = 2; r <= n; ++r) {
    if (!(score[ord[r - 1]] < score[ord[r]])) {
      indexx(n, score, ord);
      return;
    }
  }
}

}  // namespace

void score_order(int n, const double* score, int* ord) {
  if (!sort_indices(score, 1, n, ord)) {
    indexx(n, score, ord);
    return;
  }
  settle_ties(n, score, ord);
}

bool score_order_half(int n, const double* score, int half, int* part) {
  const int middle = n / 2;
  return half == 0 ? sort_indices(score, 1, middle, part) : sort_indices(score, middle + 1, n, part);
}

void score_order_merge(int n, const double* score, const int* part, bool sorted, int* ord) {
  if (!sorted) {
    indexx(n, score, ord);
    return;
  }
  // Under a strict total order the sorted permutation is unique, so the merged halves are
  // the whole sort's.
  const int middle = n / 2;
  std::merge(part + 1, part + middle + 1, part + middle + 1, part + n + 1, ord + 1, score_before{score});
  settle_ties(n, score, ord);
}

}  // namespace detail

bool check_screen_arguments(const char* caller, int n, int k_max, int k_min, const char* what,
                            bool null_only) {
  const int lowest = null_only ? 1 : 2;
  if (n >= 3 && lowest <= k_min && k_min <= k_max) return true;
  host::print("%s needs at least 3 scores and %d <= K_min <= K_max (N=%d, K_max=%d, K_min=%d): %s",
              caller, lowest, n, k_max, k_min, what);
  return false;
}

void report_no_selection(const char* caller, const char* what) {
  host::print("%s selected no mixture (every criterion was NaN or above 1e+100): %s", caller, what);
}

bool screen_scores(int n, const double* score, int k_max, int k_min, int sweeps, int* ord,
                   double* fdr, double* q, bool print_size, const screen_options& options,
                   mixture_fit* fit) {
  if (n < options.theoretical_below) {
    if (print_size) host::print("working subdata size=%d\n", n);
    theoretical_screen(n, score, ord, fdr, q, fit);
    return true;
  }
  using detail::fit_slot;
  const int fits = k_max - k_min + 1;
  bool concurrent = detail::concurrent_fits::wanted(n, k_max, k_min, sweeps);
  // The team first: when the heap refuses its drawn permutations the fits run one after
  // another, with the same values.
  std::unique_ptr<detail::concurrent_fits> team;
  if (concurrent) {
    team = std::make_unique<detail::concurrent_fits>(n, score, ord, k_max, k_min, sweeps);
    if (!team->usable()) {
      team.reset();
      concurrent = false;
    }
  }

  std::vector<std::unique_ptr<fit_slot>> slots;
  for (int f = 0; f < (concurrent ? fits : 1); ++f)
    slots.push_back(std::make_unique<fit_slot>(k_max, options.series));
  offset_vector<double> chosen_mean(1, k_max), chosen_scale(1, k_max), chosen_shape(1, k_max),
      chosen_weight(1, k_max);
  offset_vector<int> perm(1, n);
  random::undrawn_values undrawn(n);
  // Every fit takes the gains of the same steps t = 1..sweeps n: tabled once (in
  // parallel) instead of an exp and a log per step of every fit, within a budget.
  const long long steps =
      detail::drawing_fits(k_max, k_min) > 0 && sweeps > 0 ? static_cast<long long>(sweeps) * n : 0;
  const bool tabled = steps > 0 && steps <= kGainTableLimit;
  offset_vector<double> gains(1, tabled ? static_cast<int>(steps) : 1);
  offset_vector<int> cord(1, k_max);
  offset_vector<double> chain(1, kChainLength);
  host::interrupt_poll interrupt;
  // The central null's sorted copy, held from here when the calling thread forms its fdr
  // while the fits run.
  const bool fdr_ahead = concurrent && options.empirical_null;
  std::unique_ptr<offset_vector<double>> sorted;
  if (fdr_ahead) sorted = std::make_unique<offset_vector<double>>(1, n);
  if (print_size) host::print("working subdata size=%d\n", n);

  const int gain_chunks = tabled ? parallel::chunks_of(steps, kGainChunk) : 0;
  auto fill_gains = [&](int c) {
    const long long first = static_cast<long long>(c) * kGainChunk + 1;
    const long long last = first + kGainChunk - 1 < steps ? first + kGainChunk - 1 : steps;
    for (long long t = first; t <= last; ++t) gains[static_cast<int>(t)] = detail::gain_at(t);
  };
  if (concurrent) {
    // The first sweep's codes are the screen's first uniforms; its permutation is decoded
    // beside the scores' order and the gains, so that the K_max fit, the longest, starts
    // once the order is known. None of the three depends on another.
    // The scores' two halves are sorted apart into perm (which only the serial fits use)
    // and merged.
    team->draw_first();
    bool halves_sorted[2] = {false, false};
    parallel::for_chunks(
        3 + gain_chunks,
        [&](int c, int) {
          if (c <= 1)
            halves_sorted[c] = detail::score_order_half(n, score, c, perm.get());
          else if (c == 2)
            team->decode_first();
          else
            fill_gains(c - 3);
        },
        [&] { interrupt.poll(); });
    detail::score_order_merge(n, score, perm.get(), halves_sorted[0] && halves_sorted[1], ord);
  } else {
    detail::score_order(n, score, ord);
    if (tabled) parallel::for_chunks(gain_chunks, [&](int c, int) { fill_gains(c); });
  }
  const double* gain_table = tabled ? gains.get() : nullptr;
  double best = kNoCriterion;
  int chosen = 0;
  double criteria[kMaxReportedComponents + 1];
  for (int k = 0; k <= kMaxReportedComponents; ++k) criteria[k] = std::nan("");
  auto select = [&](int k, fit_slot& slot) {
    if (k <= kMaxReportedComponents) criteria[k] = slot.criterion;
    if (!detail::improves(slot.criterion, best)) return;
    best = slot.criterion;
    chosen = k;
    for (int j = 1; j <= k; ++j) {
      chosen_weight[j] = slot.weight[j];
      chosen_mean[j] = slot.mean[j];
      chosen_scale[j] = slot.scale[j];
      chosen_shape[j] = slot.shape[j];
    }
  };

  // The central null and its fdr, when the calling thread formed them during the fits.
  bool precomputed = false, central = false;
  double null_mean = 0.0, null_sd = 0.0;
  if (!concurrent) {
    auto poll = [&] { interrupt.poll(); };
    const long long fit_sweeps = static_cast<long long>(sweeps) * (k_max - std::max(k_min, 2) + 1);
    for (int k = k_max; k >= k_min; --k) {
      if (host::interrupt_poll::fit_progress && k >= 2 && fit_sweeps > 0)
        host::interrupt_poll::fit_progress(static_cast<long long>(k_max - k) * sweeps, fit_sweeps);
      detail::fit_mixture(n, score, ord, k_max, k, sweeps, nullptr, perm.get(), &undrawn,
                          gain_table, *slots[0], false, poll, [](int) {});
      select(k, *slots[0]);
    }
  } else {
    central_fdr_ahead ahead(n, score, ord, fdr_ahead ? sorted->get() : nullptr, fdr);
    team->run(slots, gain_table, interrupt, fdr_ahead ? &ahead : nullptr);
    for (int f = 0; f < fits; ++f) select(k_max - f, *slots[f]);
    if (ahead.done()) {
      precomputed = true;
      central = ahead.central();
      null_mean = ahead.mean();
      null_sd = ahead.sd();
    }
  }
  if (chosen == 0) return false;
  if (fit)
    for (int k = 0; k <= kMaxReportedComponents; ++k) fit->criteria[k] = criteria[k];

  // The chains' draws are not used; they advance the random streams as every caller of
  // this engine expects: one chain per selected component, in index order, all in one
  // draw bracket. The null-only mixture keeps that rule: its one component gets one
  // chain, as a selected K gets K.
  {
    host::draw_block block;
    for (int c = 1; c <= chosen; ++c)
      MCMCGnormal(chosen_mean[c], chosen_scale[c], chosen_shape[c], kChainLength, chain.get());
  }
  if (chosen == 1) {
    // The null-only mixture won: every score is null, nothing is discovered.
    if (fit) {
      fit->k = 1;
      fit->signal = 0;
      fit->criterion = best;
      fit->null_share = 1.0;
      fit->weight[1] = chosen_weight[1];
      fit->mean[1] = chosen_mean[1];
      fit->scale[1] = chosen_scale[1];
      fit->shape[1] = chosen_shape[1];
      fit->null_component[1] = true;
    }
    for (int r = 1; r <= n; ++r) fdr[r] = q[r] = 1.0;
    return true;
  }
  indexx(chosen, chosen_mean.get(), cord.get());
  // The central empirical null of the screened scores, with the fdr under it; when it
  // cannot be formed (a MAD of 0, too few scores in its window) the mixture's null stays.
  if (options.empirical_null && !precomputed) {
    if (!sorted) sorted = std::make_unique<offset_vector<double>>(1, n);
    central = central_null_fdr(n, score, ord, sorted->get(), fdr, &null_mean, &null_sd,
                               [&] { interrupt.poll(); });
  }
  if (fit) {
    fit->k = chosen;
    fit->signal = cord[chosen];
    fit->criterion = best;
    fit->null_share = 0.0;
    for (int j = 1; j <= chosen && j <= kMaxReportedComponents; ++j) {
      fit->weight[j] = chosen_weight[j];
      fit->mean[j] = chosen_mean[j];
      fit->scale[j] = chosen_scale[j];
      fit->shape[j] = chosen_shape[j];
      fit->null_component[j] = false;
    }
    for (int j = 1; j < chosen; ++j) {
      fit->null_share += chosen_weight[cord[j]];
      if (cord[j] <= kMaxReportedComponents) fit->null_component[cord[j]] = true;
    }
    fit->empirical = central;
    fit->null_mean = null_mean;
    fit->null_sd = null_sd;
  }

  // The mixture's null. Left on the calling thread: gammp may report through nrerror,
  // which a worker must not do, and the loop is a few per cent of a call (about 20 ms at
  // N = 100,000, K = 3).
  if (!central) {
    for (int r = 1; r <= n; ++r) {
      const double x = score[ord[r]];
      double s0 = 0.0;
      for (int j = 1; j < chosen; ++j) {
        const int c = cord[j];
        s0 += chosen_weight[c] * gnormal_upper_tail(x, chosen_mean[c], chosen_scale[c], chosen_shape[c]);
      }
      double f = n * s0 / (n - r + 1);
      if (f > 1.0) f = 1.0;
      fdr[r] = f;
    }
  }
  q[1] = fdr[1];
  for (int r = 2; r <= n; ++r) q[r] = fdr[r] < q[r - 1] ? fdr[r] : q[r - 1];
  return true;
}

bool corsel(int n, const int* first, const int* second, const double* score, double** table,
            int k_max, int k_min, int sweeps, const screen_options& options, mixture_fit* fit) {
  return run_engine(true, "corsel", n, first, second, score, table, k_max, k_min, sweeps,
                    options, fit);
}

bool pcorsel(int n, const int* first, const int* second, const double* score, double** table,
             int k_max, int k_min, int sweeps, const screen_options& options, mixture_fit* fit) {
  return run_engine(false, "pcorsel", n, first, second, score, table, k_max, k_min, sweeps,
                    options, fit);
}

}  // namespace corsel
}  // namespace tavik


extern "C" int corsel(int N, const int* first, const int* second, const double* score,
                      double** table, int K_max, int K_min, int sweeps) {
  tavik::host::run_entry(
      [&] { tavik::corsel::corsel(N, first, second, score, table, K_max, K_min, sweeps); });
  return 0;
}

extern "C" int pcorsel(int N, const int* first, const int* second, const double* score,
                       double** table, int K_max, int K_min, int sweeps) {
  tavik::host::run_entry(
      [&] { tavik::corsel::pcorsel(N, first, second, score, table, K_max, K_min, sweeps); });
  return 0;
}
