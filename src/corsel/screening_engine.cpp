// The screening engines corsel and pcorsel: generalized-normal mixtures fitted to the
// scores by stochastic approximation (Robbins-Monro gain 100/t after 10,000 steps), K
// chosen by BIC/(2N), the largest-mean component taken as the only signal, tail-area
// false discovery rates made monotone into q-values.
#include "corsel/screening_engine.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "arrays/arrays.h"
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

constexpr int kLaneWidth = 4;
// 1/k for k < kReciprocals; the series at the smallest kept shape (z = 10) needs about
// sqrt(10/3e-7) = 5,800 terms, so the table covers every fit that stays in range.
constexpr int kReciprocals = 8192;
constexpr double kSqrt2 = 1.4142135623730951;
constexpr double kMeanLow = -20.0, kMeanHigh = 40.0;
constexpr double kScaleLow = 0.1, kScaleHigh = 10.0;
constexpr double kShapeLow = 0.1, kShapeHigh = 10.0;
constexpr double kNoMaximum = -1e+100;
constexpr double kNoCriterion = 1e+100;
constexpr int kChainLength = 10000;
// Steps between two looks at the clock for an interrupt (a step costs 0.1 to 10 us).
constexpr int kPollStepMask = 4095;
// Steps ahead of the step whose score is fetched into the cache.
constexpr int kPrefetchAhead = 8;
// The gain table: at most 2^22 steps (32 MB; 15 sweeps of 100,000 are 1.5e6) are
// tabled; longer fits compute each gain as they go. Steps per chunk when it is filled.
constexpr long long kGainTableLimit = 1LL << 22;
constexpr long long kGainChunk = 1 << 16;


// A value below the range becomes its lower end, above it its upper end; NaN stays.
inline double limit(double v, double lo, double hi) {
  if (v < lo) return lo;
  if (v > hi) return hi;
  return v;
}

int whole_lanes(int k) { return (k + kLaneWidth - 1) / kLaneWidth * kLaneWidth; }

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

fit_scratch::fit_scratch(int k_max, series_form series, lane_path path)
    : lanes_(whole_lanes(k_max)),
      series_(series),
      path_(path == lane_path::automatic ? best_lane_path() : path),
      recip_count_(kReciprocals),
      l_(0, lanes_ - 1),
      e_(0, lanes_ - 1),
      w_(0, lanes_ - 1),
      z_(0, lanes_ - 1),
      psi_(0, lanes_ - 1),
      pw_(0, lanes_ - 1),
      lnu_(0, lanes_ - 1),
      last_z_(0, lanes_ - 1),
      last_psi_(0, lanes_ - 1),
      packed_z_(0, lanes_ - 1),
      packed_psi_(0, lanes_ - 1),
      recip_(1, kReciprocals - 1),
      pending_(0, lanes_ - 1),
      terms_(0, lanes_ - 1) {
  for (int k = 1; k < kReciprocals; ++k) recip_[k] = 1.0 / k;
  // NaN equals nothing, so the first step evaluates every component.
  for (int c = 0; c < lanes_; ++c) {
    last_z_[c] = last_psi_[c] = std::nan("");
    terms_[c] = 0;
  }
}

namespace {

// Component c from the sorted scores at ranks a..b: their mean, sqrt(2) times their
// population standard deviation (mean of squares less squared mean), shape 2.
void slice_component(int n, const double* score, const int* ord, int a, int b, mixture_view m,
                     int c) {
  // Never past the last rank, whatever the rounding of the fractions.
  if (b > n) b = n;
  double sum = 0.0, squares = 0.0;
  for (int r = a; r <= b; ++r) {
    const double x = score[ord[r]];
    sum += x;
    squares += x * x;
  }
  const int len = b - a + 1;
  const double mean = sum / len;
  const double v = squares / len - mean * mean;
  m.mean[c] = mean;
  // Tied scores give 0, a slightly negative value or NaN: start at the smallest scale
  // the fit keeps, where the first update would clamp it anyway.
  m.scale[c] = v > 0.0 ? std::sqrt(v) * kSqrt2 : kScaleLow;
  m.shape[c] = 2.0;
}

}  // namespace

void null_only_values(int n, const double* score, const int* ord, mixture_view m) {
  slice_component(n, score, ord, 1, n, m, 1);
  m.weight[1] = 1.0;
  m.logit[1] = 0.0;
}

void starting_values(int n, const double* score, const int* ord, int k_max, mixture_view m) {
  const int k = m.k;
  const double w0 = k_max <= 2 ? 0.99 : 0.45;
  auto from_slice = [&](int a, int b, int c) { slice_component(n, score, ord, a, b, m, c); };
  from_slice(1, static_cast<int>(w0 * n), 1);
  m.weight[1] = w0;
  if (k_max == 3) {
    if (k >= 2) {
      from_slice(static_cast<int>(w0 * n), static_cast<int>(0.95 * n), 2);
      m.weight[2] = 0.95 - w0;
    }
    if (k == 3) {
      from_slice(static_cast<int>(0.95 * n), static_cast<int>(1.0 * n), 3);
      m.weight[3] = 0.05;
    }
  } else {
    const double d = (1.0 - w0) / (k - 1);
    for (int j = 2; j <= k; ++j) {
      from_slice(static_cast<int>(n * (w0 + (j - 2) * d)), static_cast<int>(n * (w0 + (j - 1) * d)),
                 j);
      m.weight[j] = d;
    }
  }
  const double last = std::log(m.weight[k]);
  for (int c = 1; c <= k; ++c) m.logit[c] = std::log(m.weight[c]) - last;
}

double gain_at(long long t) {
  if (t <= 10000) return 0.01;
  return 0.01 * std::exp(-std::log(static_cast<double>(t) / 10000.0));
}

void weights_from_logits(mixture_view m) {
  double sum = 0.0;
  for (int c = 1; c <= m.k; ++c) sum += std::exp(m.logit[c]);
  for (int c = 1; c <= m.k; ++c) m.weight[c] = std::exp(m.logit[c]) / sum;
}

void approximation_step(double x, double gain, mixture_view m, const fit_scratch& s) {
  const int k = m.k;
  double* L = s.log_weighted();
  double* e = s.expo();
  double* w = s.weight();
  double* z = s.inv_shape();
  double* psi = s.digamma();
  double* pw = s.power();
  double* lnu = s.log_distance();

  double sum = 0.0;
  for (int c = 0; c < k; ++c) {
    e[c] = std::exp(m.logit[c + 1]);
    sum += e[c];
  }
  double top = kNoMaximum;
  for (int c = 0; c < k; ++c) {
    w[c] = e[c] / sum;
    const double mu = m.mean[c + 1], sigma = m.scale[c + 1], beta = m.shape[c + 1];
    const double d = std::fabs(x - mu);
    // u = d/sigma; ln u and u^beta serve both the density and the gradients.
    lnu[c] = std::log(d / sigma);
    pw[c] = std::exp(beta * lnu[c]);
    z[c] = 1.0 / beta;
    double dl = gnormal_log_normaliser(sigma, beta);
    if (d >= kPowerCut) dl -= pw[c];
    L[c] = std::log(w[c]) + dl;
    if (L[c] > top) top = L[c];
  }
  double total = 0.0;
  for (int c = 0; c < k; ++c) {
    e[c] = std::exp(L[c] - top);
    total += e[c];
  }
  {
    // Only the components whose z moved are evaluated, packed into the first lanes; a
    // shape that stayed (held at a bound, or a step of size 0) reuses its last value.
    double* last_z = s.last_z();
    double* last_psi = s.last_psi();
    int* pending = s.pending();
    double* packed_z = s.packed_z();
    double* packed_psi = s.packed_psi();
    int moved = 0;
    for (int c = 0; c < k; ++c) {
      if (z[c] == last_z[c]) {
        psi[c] = last_psi[c];
      } else {
        pending[moved] = c;
        packed_z[moved] = z[c];
        ++moved;
      }
    }
    if (s.series() == series_form::closed) {
      // A step moves z a little, so the component's last m is nearly always its next.
      int* terms = s.series_terms();
      for (int j = 0; j < moved; ++j)
        packed_psi[j] = closed_digamma_series(packed_z[j], s.reciprocals(), s.reciprocal_count(),
                                              &terms[pending[j]]);
    } else if (moved > 0) {
      digamma_lanes(packed_z, packed_psi, moved, s.reciprocals(), s.reciprocal_count(), s.path());
    }
    for (int j = 0; j < moved; ++j) {
      const int c = pending[j];
      psi[c] = last_psi[c] = packed_psi[j];
      last_z[c] = packed_z[j];
    }
  }

  for (int c = 0; c < k; ++c) {
    const double mu = m.mean[c + 1], sigma = m.scale[c + 1], beta = m.shape[c + 1];
    const double p = e[c] / total;
    const double h = gain * p;
    double below, power_log;
    if (lnu[c] == -HUGE_VAL) {
      // x = mu: the limits of u^(beta-1) and of u^beta ln u as u -> 0+ instead of the
      // 0 * infinity that the exponential form would turn into NaN for the whole fit.
      below = std::pow(0.0, beta - 1.0);
      power_log = 0.0;
    } else {
      below = std::exp((beta - 1.0) * lnu[c]);
      power_log = pw[c] * lnu[c];
    }
    double g_mu = (beta / sigma) * below;
    if (x <= mu) g_mu = -g_mu;
    const double g_sigma = -1.0 / sigma + (beta / sigma) * pw[c];
    const double g_beta = 1.0 / beta + psi[c] / (beta * beta) - power_log;
    m.mean[c + 1] = limit(mu + h * g_mu, kMeanLow, kMeanHigh);
    m.scale[c + 1] = limit(sigma + h * g_sigma, kScaleLow, kScaleHigh);
    m.shape[c + 1] = limit(beta + h * g_beta, kShapeLow, kShapeHigh);
    m.logit[c + 1] += gain * (p - w[c]);
  }
}

double criterion(int n, const double* score, mixture_view m, const fit_scratch& s) {
  const int k = m.k;
  double* log_w = s.weight();
  double* base = s.inv_shape();
  double* L = s.log_weighted();
  for (int c = 0; c < k; ++c) {
    log_w[c] = std::log(m.weight[c + 1]);
    base[c] = gnormal_log_normaliser(m.scale[c + 1], m.shape[c + 1]);
  }
  const double* mean = m.mean + 1;
  const double* scale = m.scale + 1;
  const double* shape = m.shape + 1;
  double ll = 0.0;
  for (int i = 1; i <= n; ++i) {
    const double x = score[i];
    double top = kNoMaximum;
    for (int c = 0; c < k; ++c) {
      const double d = std::fabs(x - mean[c]);
      double dl = base[c];
      if (d >= kPowerCut) dl -= std::exp(shape[c] * std::log(d / scale[c]));
      L[c] = log_w[c] + dl;
      if (L[c] > top) top = L[c];
    }
    double total = 0.0;
    for (int c = 0; c < k; ++c) total += std::exp(L[c] - top);
    ll += top + std::log(total);
  }
  return -ll / n + (4 * k - 1) * 0.5 * std::log(static_cast<double>(n)) / n;
}

lockstep_board::lockstep_board(int k) : k_(k), cells_(new cell[2 * (k > 0 ? k : 1)]) {}

lockstep_component lockstep_load(mixture_view m, int c) {
  return {m.mean[c + 1], m.scale[c + 1], m.shape[c + 1], m.logit[c + 1],
          std::nan(""), std::nan(""), 0};
}

void lockstep_store(const lockstep_component& own, mixture_view m, int c) {
  m.mean[c + 1] = own.mean;
  m.scale[c + 1] = own.scale;
  m.shape[c + 1] = own.shape;
  m.logit[c + 1] = own.logit;
}

namespace {

// The evaluation of one component's series that a partner runs on its own: the serial
// step's, with the component's own last argument, value and truncation point.
struct partner_series {
  series_form form;
  lane_path path;
  const double* recip;
  int recip_count;
  double series(double z, lockstep_component& own) const {
    if (z == own.last_z) return own.last_psi;
    double psi;
    if (form == series_form::closed) {
      psi = closed_digamma_series(z, recip, recip_count, &own.terms);
    } else {
      // One argument in every lane: each lane's sum is its own, so lane 0 holds the bits
      // of the packed serial evaluation.
      double packed_z[kLaneWidth], packed_psi[kLaneWidth];
      for (int j = 0; j < kLaneWidth; ++j) packed_z[j] = z;
      digamma_lanes(packed_z, packed_psi, 1, recip, recip_count, path);
      psi = packed_psi[0];
    }
    own.last_z = z;
    own.last_psi = psi;
    return psi;
  }
};

// Steps t = first .. first + count - 1 of partner c of a k-component fit; input(e, t, x,
// gain) gives step e's score and gain. Every operation is approximation_step's, in its
// order. False when stop() turned true while waiting for a partner.
template <class Input, class Stop>
bool partner_steps(int c, int k, int count, long long first, Input&& input, lockstep_component& own,
                   lockstep_board& board, const partner_series& ps, Stop&& stop) {
  double e[kLockstepMaxComponents], dl[kLockstepMaxComponents];
  long long t = first;
  for (int step = 1; step <= count; ++step, ++t) {
    double x, gain;
    input(step, t, x, gain);
    const double mu = own.mean, sigma = own.scale, beta = own.shape;
    const double e_own = std::exp(own.logit);
    const double d = std::fabs(x - mu);
    const double lnu = std::log(d / sigma);
    const double pw = std::exp(beta * lnu);
    const double z = 1.0 / beta;
    double dl_own = gnormal_log_normaliser(sigma, beta);
    if (d >= kPowerCut) dl_own -= pw;
    lockstep_board::cell& mine = board.at(t, c);
    mine.e = e_own;
    mine.dl = dl_own;
    mine.step.store(t, std::memory_order_release);

    // The component's own part while the partners' values come in.
    const double psi = ps.series(z, own);
    double below, power_log;
    if (lnu == -HUGE_VAL) {
      below = std::pow(0.0, beta - 1.0);
      power_log = 0.0;
    } else {
      below = std::exp((beta - 1.0) * lnu);
      power_log = pw * lnu;
    }
    double g_mu = (beta / sigma) * below;
    if (x <= mu) g_mu = -g_mu;
    const double g_sigma = -1.0 / sigma + (beta / sigma) * pw;
    const double g_beta = 1.0 / beta + psi / (beta * beta) - power_log;

    for (int j = 0; j < k; ++j) {
      if (j == c) {
        e[j] = e_own;
        dl[j] = dl_own;
        continue;
      }
      lockstep_board::cell& other = board.at(t, j);
      if (!parallel::spin_until([&] { return other.step.load(std::memory_order_acquire) == t; },
                                stop))
        return false;
      e[j] = other.e;
      dl[j] = other.dl;
    }
    // The weights' part, every partner alike, in the serial order.
    double sum = 0.0;
    for (int j = 0; j < k; ++j) sum += e[j];
    double top = kNoMaximum;
    double L[kLockstepMaxComponents];
    for (int j = 0; j < k; ++j) {
      L[j] = std::log(e[j] / sum) + dl[j];
      if (L[j] > top) top = L[j];
    }
    double total = 0.0, mine_e = 0.0;
    for (int j = 0; j < k; ++j) {
      const double v = std::exp(L[j] - top);
      total += v;
      if (j == c) mine_e = v;
    }
    const double w = e_own / sum;
    const double p = mine_e / total;
    const double h = gain * p;
    own.mean = limit(mu + h * g_mu, kMeanLow, kMeanHigh);
    own.scale = limit(sigma + h * g_sigma, kScaleLow, kScaleHigh);
    own.shape = limit(beta + h * g_beta, kShapeLow, kShapeHigh);
    own.logit += gain * (p - w);
  }
  return true;
}

}  // namespace

int lockstep_run(int count, const double* x, const double* gain, mixture_view m,
                 series_form series) {
  const int k = m.k;
  fit_scratch scratch(k, series);
  const partner_series ps{series, scratch.path(), scratch.reciprocals(), scratch.reciprocal_count()};
  lockstep_board board(k);
  std::atomic<bool> stop{false};
  int used = 1;
  parallel::run_team(
      k - 1,
      [&](int started) {
        if (started < k - 1) {
          // Too few partners: they are told to stop, and the steps run on one thread.
          stop.store(true);
          for (int i = 1; i <= count; ++i) approximation_step(x[i], gain[i], m, scratch);
          return;
        }
        used = k;
        lockstep_component own = lockstep_load(m, 0);
        partner_steps(0, k, count, 1, [&](int i, long long, double& xi, double& gi) {
          xi = x[i], gi = gain[i];
        }, own, board, ps, [&] { return stop.load(std::memory_order_relaxed); });
        lockstep_store(own, m, 0);
      },
      [&](int w, int started) {
        if (started < k - 1) return;
        // Component w is read before the calling thread could store its own (a disjoint
        // element), and stored once its steps are done.
        lockstep_component own = lockstep_load(m, w);
        partner_steps(w, k, count, 1, [&](int i, long long, double& xi, double& gi) {
          xi = x[i], gi = gain[i];
        }, own, board, ps, [&] { return stop.load(std::memory_order_relaxed); });
        lockstep_store(own, m, w);
      });
  return used;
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

namespace {

// One fit's mixture and scratch, allocated on the calling thread before any fit runs.
struct fit_slot {
  fit_slot(int k_max, const screen_options& options)
      : mean(1, k_max), scale(1, k_max), shape(1, k_max), weight(1, k_max), logit(1, k_max),
        scratch(k_max, options.series) {}
  detail::mixture_view view(int k) {
    return {mean.get(), scale.get(), shape.get(), weight.get(), logit.get(), k};
  }
  offset_vector<double> mean, scale, shape, weight, logit;
  detail::fit_scratch scratch;
  double criterion = 0.0;
};

// Thrown in a worker whose fit stops because the calling thread was interrupted.
struct fit_cancelled {};

// The fit of K = k into `slot`: starting values, sweeps of stochastic approximation,
// weights from the logits, criterion. K = 1 is the null-only mixture: no step, no draw.
// A sweep visits `drawn + (s - 1) n` when the orders were drawn beforehand, otherwise it
// draws its own into perm through list. check() runs before every sweep and every 4096
// steps (the interrupt poll on the calling thread); ready(s) returns once sweep s of
// the drawn orders is there. gains[t] is gain_at(t) when the caller tabled it (every fit
// runs the same t = 1, 2, ...), else nullptr. `initialised`: the starting values are in
// the slot already.
template <class Check, class Ready>
void fit_mixture(int n, const double* score, const int* ord, int k_max, int k, int sweeps,
                 const int* drawn, int* perm, random::undrawn_values* list, const double* gains,
                 fit_slot& slot, bool initialised, Check&& check, Ready&& ready) {
  detail::mixture_view m = slot.view(k);
  if (k == 1) {
    if (!initialised) detail::null_only_values(n, score, ord, m);
  } else {
    if (!initialised) detail::starting_values(n, score, ord, k_max, m);
    long long t = 1;
    for (int s = 1; s <= sweeps; ++s) {
      check();
      const int* order = perm;
      if (drawn) {
        ready(s);
        order = drawn + static_cast<long long>(s - 1) * n;
      }
      else
        random::random_order(perm, n, *list);
      for (int e = 1; e <= n; ++e, ++t) {
        if ((e & kPollStepMask) == 0) check();
#if defined(__GNUC__)
        // The scores are visited in random order, so each is a cache miss that the step
        // would wait for: ask for it a few steps ahead (a hint only; no value changes).
        if (e + kPrefetchAhead <= n) __builtin_prefetch(score + order[e + kPrefetchAhead]);
#endif
        detail::approximation_step(score[order[e]], gains ? gains[t] : detail::gain_at(t), m,
                                   slot.scratch);
      }
    }
  }
  detail::weights_from_logits(m);
  slot.criterion = detail::criterion(n, score, m, slot.scratch);
}

// How the threads of a concurrent screen are shared out, fixed from the number of workers
// running (the same on every thread that asks).
struct team_plan {
  struct role {
    int fit, component, partners;
  };
  bool assigned = false;       // every drawing fit has threads of its own (roles)
  int fitters = 0;             // workers 1..fitters fit
  int decoders = 0;            // the next `decoders` workers decode, then claim fits
  std::vector<role> roles;     // assigned: worker w's role is roles[w - 1]
  std::vector<int> claimable;  // fits that whoever is free takes, in this order
  const role& role_of(int w) const { return roles[static_cast<std::size_t>(w - 1)]; }
};

team_plan plan_team(int workers, int k_max, int k_min, const screen_options& options,
                    int decoder_lists) {
  team_plan plan;
  if (detail::lockstep_planned(workers, k_max, k_min, options)) {
    plan.assigned = true;
    for (int k = k_max, f = 0; k >= k_min; --k, ++f) {
      if (k < 2) {
        plan.claimable.push_back(f);
        continue;
      }
      const int partners = k >= detail::kLockstepLeast ? k : 1;
      for (int c = 0; c < partners; ++c) plan.roles.push_back({f, c, partners});
    }
    plan.fitters = static_cast<int>(plan.roles.size());
  } else {
    // The drawing fits have a worker each while there are workers; the null-only fit
    // (no step) goes to whoever is free first, a decoder or the calling thread.
    int drawing = 0;
    for (int k = k_max, f = 0; k >= k_min; --k, ++f) {
      plan.claimable.push_back(f);
      if (k >= 2) ++drawing;
    }
    plan.fitters = std::min(workers, drawing);
  }
  plan.decoders = std::max(0, std::min(workers - plan.fitters, decoder_lists));
  return plan;
}

}  // namespace

namespace detail {

bool lockstep_planned(int workers, int k_max, int k_min, const screen_options& options) {
  if (!options.lockstep || options.series != series_form::closed) return false;
  int needed = 1;  // a decoder
  bool shared = false;
  for (int k = k_max; k >= k_min; --k) {
    if (k < 2) continue;  // the null-only fit draws nothing; a free thread takes it
    if (k >= kLockstepLeast) {
      if (k > kLockstepMaxComponents) return false;
      needed += k;
      shared = true;
    } else {
      needed += 1;
    }
  }
  return shared && workers >= needed;
}

}  // namespace detail

bool screen_scores(int n, const double* score, int k_max, int k_min, int sweeps, int* ord,
                   double* fdr, double* q, bool print_size, const screen_options& options,
                   mixture_fit* fit) {
  if (n < options.theoretical_below) {
    if (print_size) host::print("working subdata size=%d\n", n);
    theoretical_screen(n, score, ord, fdr, q, fit);
    return true;
  }
  const int fits = k_max - k_min + 1;
  // Fits with K >= 2 draw sweeps permutations each, K_max's first; K = 1 draws nothing.
  const int drawing_fits = k_max < 2 ? 0 : k_max - (k_min < 2 ? 2 : k_min) + 1;
  const long long drawn_values =
      sweeps > 0 ? static_cast<long long>(drawing_fits) * sweeps * n : 0;
  // Concurrent fits need every permutation drawn first, in the serial order, so that the
  // fits read the uniforms the serial fits would have drawn; beyond the budget they run
  // one after another.
  // One fit alone is worth the threads only when it is shared out in lockstep.
  const bool concurrent =
      parallel::thread_count() > 1 &&
      (fits > 1 || detail::lockstep_planned(parallel::thread_count() - 1, k_max, k_min, options)) &&
      drawn_values * static_cast<long long>(sizeof(int)) <= kPermutationBudget;

  std::vector<std::unique_ptr<fit_slot>> slots;
  for (int f = 0; f < (concurrent ? fits : 1); ++f)
    slots.push_back(std::make_unique<fit_slot>(k_max, options));
  offset_vector<double> chosen_mean(1, k_max), chosen_scale(1, k_max), chosen_shape(1, k_max),
      chosen_weight(1, k_max);
  offset_vector<int> perm(1, n);
  random::undrawn_values undrawn(n);
  offset_vector<int> drawn(1, concurrent && drawn_values > 0 ? static_cast<int>(drawn_values) : 1);
  // The concurrent fits' decoding lists (the calling thread's first) and the lockstep
  // boards of every fit that draws.
  std::vector<std::unique_ptr<random::undrawn_values>> lists;
  std::vector<std::unique_ptr<detail::lockstep_board>> boards;
  std::vector<std::atomic<int>> stored(concurrent ? fits : 0);  // partners done, per fit
  if (concurrent) {
    const int decoders = std::min(kMostDecoders, parallel::thread_count() - 1);
    for (int d = 0; d <= decoders; ++d) lists.push_back(std::make_unique<random::undrawn_values>(n));
    for (int f = 0; f < fits; ++f)
      boards.push_back(std::make_unique<detail::lockstep_board>(k_max - f >= 2 ? k_max - f : 1));
    for (auto& c : stored) c.store(0, std::memory_order_relaxed);
  }
  // Every fit takes the gains of the same steps t = 1..sweeps n: tabled once (in
  // parallel) instead of an exp and a log per step of every fit, within a budget.
  const long long steps = drawing_fits > 0 && sweeps > 0 ? static_cast<long long>(sweeps) * n : 0;
  const bool tabled = steps > 0 && steps <= kGainTableLimit;
  offset_vector<double> gains(1, tabled ? static_cast<int>(steps) : 1);
  offset_vector<int> cord(1, k_max);
  offset_vector<double> chain(1, kChainLength);
  host::interrupt_poll interrupt;
  if (print_size) host::print("working subdata size=%d\n", n);

  indexx(n, score, ord);
  if (tabled) {
    const int chunks = parallel::chunks_of(steps, kGainChunk);
    parallel::for_chunks(chunks, [&](int c, int) {
      const long long first = static_cast<long long>(c) * kGainChunk + 1;
      const long long last = first + kGainChunk - 1 < steps ? first + kGainChunk - 1 : steps;
      for (long long t = first; t <= last; ++t) gains[static_cast<int>(t)] = detail::gain_at(t);
    });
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

  if (!concurrent) {
    auto poll = [&] { interrupt.poll(); };
    for (int k = k_max; k >= k_min; --k) {
      fit_mixture(n, score, ord, k_max, k, sweeps, nullptr, perm.get(), &undrawn, gain_table,
                  *slots[0], false, poll, [](int) {});
      select(k, *slots[0]);
    }
  } else {
    // Fit f (K = k_max - f) reads its sweep s at drawn + ((f sweeps) + s - 1) n. The
    // calling thread draws the codes of every sweep in that order (the serial fits'
    // uniforms); a sweep's codes are decoded into its permutation by whichever thread
    // claims it, each with a list of its own, and a fit waits until its next sweep is
    // decoded. How the threads are shared out is fixed once they are running
    // (team_plan); none of it changes a value.
    const long long total_sweeps = static_cast<long long>(drawing_fits) * sweeps;
    for (int f = 0; f < fits; ++f) {
      detail::mixture_view m = slots[f]->view(k_max - f);
      if (m.k == 1)
        detail::null_only_values(n, score, ord, m);
      else
        detail::starting_values(n, score, ord, k_max, m);
    }
    std::atomic<long long> codes_ready{0};  // sweeps whose codes are drawn
    std::atomic<long long> next_decode{0};  // the next sweep a decoder claims
    std::vector<std::atomic<bool>> decoded(static_cast<std::size_t>(total_sweeps > 0 ? total_sweeps : 1));
    for (auto& d : decoded) d.store(false, std::memory_order_relaxed);
    std::atomic<int> next_claim{0};  // the next entry of the claimed fits
    std::atomic<int> fits_done{0};
    std::atomic<bool> cancel{false};
    std::exception_ptr caller_failure;
    // Waiting threads sleep on `signal` rather than spin: the K_max - 1 fit waits for
    // all of K_max's sweeps, and a spinning thread would take a core from the others.
    std::mutex signal_lock;
    std::condition_variable signal;
    auto notify = [&] {
      { std::lock_guard<std::mutex> hold(signal_lock); }
      signal.notify_all();
    };
    auto cancel_all = [&] {
      cancel.store(true);
      notify();
    };
    // Waits until ready() holds; false when the call was cancelled first.
    auto wait_until = [&](auto&& ready) {
      if (ready()) return true;
      std::unique_lock<std::mutex> hold(signal_lock);
      signal.wait(hold, [&] { return cancel.load() || ready(); });
      return static_cast<bool>(ready());
    };
    auto poll_caller = [&] {
      try {
        interrupt.poll();
      } catch (...) {
        caller_failure = std::current_exception();
        cancel_all();
        throw;
      }
    };
    auto decode = [&](long long sweep, random::undrawn_values& list) {
      random::decode_order(drawn.get() + sweep * n, n, list);
      decoded[static_cast<std::size_t>(sweep)].store(true, std::memory_order_release);
      notify();
    };
    // Claims sweeps until none is left; the caller polls before each.
    auto decode_claimed = [&](random::undrawn_values& list, bool caller) {
      for (;;) {
        const long long sweep = next_decode.fetch_add(1);
        if (sweep >= total_sweeps) return;
        if (caller) poll_caller();
        if (!wait_until([&] { return codes_ready.load(std::memory_order_acquire) > sweep; }))
          throw fit_cancelled{};
        decode(sweep, list);
      }
    };
    // Before sweep s (1-based) of fit f: wait until it is decoded.
    auto sweep_of = [&](int f, int s) {
      const long long sweep = static_cast<long long>(f) * sweeps + s - 1;
      if (!wait_until([&] {
            return decoded[static_cast<std::size_t>(sweep)].load(std::memory_order_acquire);
          }))
        throw fit_cancelled{};
      return drawn.get() + sweep * n;
    };
    auto finish = [&] {
      fits_done.fetch_add(1);
      notify();
    };
    // Fit f on one thread; the caller's polls, a worker's look at the cancel flag.
    auto fit_alone = [&](int f, bool caller) {
      const int k = k_max - f;
      const int* orders = k >= 2 ? drawn.get() + static_cast<long long>(f) * sweeps * n : nullptr;
      auto ready = [&](int s) { sweep_of(f, s); };
      if (caller) {
        fit_mixture(n, score, ord, k_max, k, sweeps, orders, nullptr, nullptr, gain_table,
                    *slots[f], true, poll_caller, ready);
      } else {
        fit_mixture(n, score, ord, k_max, k, sweeps, orders, nullptr, nullptr, gain_table,
                    *slots[f], true, [&] {
                      if (cancel.load(std::memory_order_relaxed)) throw fit_cancelled{};
                    }, ready);
      }
      finish();
    };
    // Partner c of fit f in lockstep; partner 0 forms the weights and the criterion once
    // every partner has stored its component.
    auto fit_partner = [&](int f, int c) {
      const int k = k_max - f;
      detail::mixture_view m = slots[f]->view(k);
      detail::lockstep_component own = detail::lockstep_load(m, c);
      const detail::fit_scratch& scratch = slots[f]->scratch;
      const detail::partner_series ps{scratch.series(), scratch.path(), scratch.reciprocals(),
                                      scratch.reciprocal_count()};
      auto stop = [&] { return cancel.load(std::memory_order_relaxed); };
      long long t = 1;
      for (int s = 1; s <= sweeps; ++s) {
        const int* order = sweep_of(f, s);
        auto input = [&](int e, long long step, double& x, double& gain) {
#if defined(__GNUC__)
          if (e + kPrefetchAhead <= n) __builtin_prefetch(score + order[e + kPrefetchAhead]);
#endif
          x = score[order[e]];
          gain = gain_table ? gain_table[step] : detail::gain_at(step);
        };
        if (!detail::partner_steps(c, k, n, t, input, own, *boards[f], ps, stop))
          throw fit_cancelled{};
        t += n;
      }
      detail::lockstep_store(own, m, c);
      stored[f].fetch_add(1, std::memory_order_acq_rel);
      if (c != 0) {
        notify();
        return;
      }
      if (!wait_until([&] { return stored[f].load(std::memory_order_acquire) == k; }))
        throw fit_cancelled{};
      detail::weights_from_logits(m);
      slots[f]->criterion = detail::criterion(n, score, m, slots[f]->scratch);
      finish();
    };
    // Claims fits of `claimable` until none is left.
    auto fit_claimed = [&](const std::vector<int>& claimable, bool caller) {
      for (;;) {
        const int i = next_claim.fetch_add(1);
        if (i >= static_cast<int>(claimable.size())) return;
        fit_alone(claimable[i], caller);
      }
    };

    auto body = [&](int w, int workers) {
      const team_plan plan =
          plan_team(workers, k_max, k_min, options, static_cast<int>(lists.size()) - 1);
      try {
        if (w <= plan.fitters) {
          if (plan.assigned) {
            const team_plan::role r = plan.role_of(w);
            if (r.partners > 1)
              fit_partner(r.fit, r.component);
            else
              fit_alone(r.fit, false);
          } else {
            fit_claimed(plan.claimable, false);
          }
        } else if (w <= plan.fitters + plan.decoders) {
          decode_claimed(*lists[w - plan.fitters], false);
          fit_claimed(plan.claimable, false);
        } else {
          fit_claimed(plan.claimable, false);
        }
      } catch (...) {
        cancel_all();
        throw;
      }
    };
    auto lead = [&](int workers) {
      const team_plan plan =
          plan_team(workers, k_max, k_min, options, static_cast<int>(lists.size()) - 1);
      try {
        for (long long sweep = 0; sweep < total_sweeps; ++sweep) {
          poll_caller();
          random::draw_codes(drawn.get() + sweep * n, n);
          codes_ready.store(sweep + 1, std::memory_order_release);
          // With no thread to decode beside it (then no other thread claims a sweep),
          // the caller decodes as it draws, so that the first fit starts at once.
          if (plan.decoders == 0 && next_decode.fetch_add(1) == sweep) decode(sweep, *lists[0]);
          else if (plan.decoders > 0) notify();
        }
        decode_claimed(*lists[0], true);
        fit_claimed(plan.claimable, true);
        // The fits run on the workers: poll while they do.
        while (fits_done.load() < fits) {
          poll_caller();
          std::unique_lock<std::mutex> hold(signal_lock);
          signal.wait_for(hold, std::chrono::milliseconds(10),
                          [&] { return cancel.load() || fits_done.load() >= fits; });
          if (cancel.load()) throw fit_cancelled{};
        }
      } catch (...) {
        cancel_all();
        throw;
      }
    };
    try {
      // Only workers a plan can use are started: every fit's threads and the decoders.
      int wanted = fits + kMostDecoders;
      if (detail::lockstep_planned(parallel::thread_count() - 1, k_max, k_min, options)) {
        wanted = kMostDecoders;
        for (int k = k_max; k >= k_min; --k) wanted += k >= detail::kLockstepLeast ? k : 1;
      }
      parallel::run_team(std::min(parallel::thread_count() - 1, wanted), lead, body);
    } catch (const fit_cancelled&) {
      if (caller_failure) std::rethrow_exception(caller_failure);
      throw;
    }
    for (int f = 0; f < fits; ++f) select(k_max - f, *slots[f]);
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
  // The central empirical null of the screened scores; when it cannot be formed (a MAD
  // of 0, too few scores in its window) the mixture's null stays.
  double null_mean = 0.0, null_sd = 0.0;
  bool central = false;
  if (options.empirical_null) {
    offset_vector<double> sorted(1, n);
    for (int r = 1; r <= n; ++r) sorted[r] = score[ord[r]];
    central = central_null(sorted.get(), n, &null_mean, &null_sd);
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

  // Left on the calling thread: gammp may report through nrerror, which a worker must not
  // do, and the loop is a few per cent of a call (about 20 ms at N = 100,000, K = 3).
  for (int r = 1; r <= n; ++r) {
    const double x = score[ord[r]];
    double s0 = 0.0;
    if (central) {
      s0 = normal_upper_tail(x, null_mean, null_sd);
    } else {
      for (int j = 1; j < chosen; ++j) {
        const int c = cord[j];
        s0 += chosen_weight[c] * gnormal_upper_tail(x, chosen_mean[c], chosen_scale[c], chosen_shape[c]);
      }
    }
    // N S0 null scores expected at or above x, against the N - r + 1 scores there.
    double f = n * s0 / (n - r + 1);
    if (f > 1.0) f = 1.0;
    fdr[r] = f;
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
