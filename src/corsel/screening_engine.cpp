// The screening engines corsel and pcorsel: generalized-normal mixtures fitted to the
// scores by stochastic approximation (Robbins-Monro gain 100/t after 10,000 steps), K
// chosen by BIC/(2N), the largest-mean component taken as the only signal, tail-area
// false discovery rates made monotone into q-values.
#include "corsel/screening_engine.h"

#include <cmath>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "arrays/arrays.h"
#include "corsel/gnormal_mixture.h"
#include "host/host.h"
#include "random/permutations.h"
#include "tavik.h"

namespace tavik {
namespace corsel {
namespace {

constexpr int kLaneWidth = 4;
// 1/k for k < kReciprocals; the series at the smallest kept shape (z = 10) needs about
// sqrt(10/3e-7) = 5,800 terms, so the table covers every fit that stays in range.
constexpr int kReciprocals = 8192;
constexpr double kEuler = 0.5772156649;
constexpr double kSeriesCut = 3e-7;
constexpr double kSqrt2 = 1.4142135623730951;
constexpr double kMeanLow = -20.0, kMeanHigh = 40.0;
constexpr double kScaleLow = 0.1, kScaleHigh = 10.0;
constexpr double kShapeLow = 0.1, kShapeHigh = 10.0;
constexpr double kNoMaximum = -1e+100;
constexpr double kNoCriterion = 1e+100;
constexpr int kChainLength = 10000;

#if defined(__SSE2__)
// Pairs of lanes per SSE2 register, up to four registers in flight per pass, so that the
// divisions of different components overlap. Each lane does exactly the scalar series'
// operations: r = -1/z - 0.5772156649, then r + (1/k - 1/(k + z)) while the lane runs.
constexpr int kBlocksPerPass = 4;

template <int Blocks>
void digamma_blocks(const double* z, double* psi, int count, const double* recip, int recip_count) {
  __m128d zv[Blocks], r[Blocks], active[Blocks];
  const __m128d all = _mm_castsi128_pd(_mm_set1_epi64x(-1));
  for (int b = 0; b < Blocks; ++b) {
    const int c = 2 * b;
    const bool lo = c < count, hi = c + 1 < count;
    zv[b] = _mm_set_pd(hi ? z[c + 1] : 1.0, lo ? z[c] : 1.0);
    active[b] = _mm_set_pd(hi ? _mm_cvtsd_f64(all) : 0.0, lo ? _mm_cvtsd_f64(all) : 0.0);
    r[b] = _mm_sub_pd(_mm_div_pd(_mm_set1_pd(-1.0), zv[b]), _mm_set1_pd(kEuler));
  }
  const __m128d cut = _mm_set1_pd(kSeriesCut);
  const __m128d one = _mm_set1_pd(1.0);
  for (int k = 1;; ++k) {
    const double kd = k;
    const __m128d kv = _mm_set1_pd(kd);
    const __m128d rk = _mm_set1_pd(k < recip_count ? recip[k] : 1.0 / kd);
    int running = 0;
    for (int b = 0; b < Blocks; ++b) {
      const __m128d t = _mm_sub_pd(rk, _mm_div_pd(one, _mm_add_pd(kv, zv[b])));
      // An ended lane adds +0.0, which leaves r bit for bit: r is never -0.0 (it starts
      // at -1/z - 0.577... and a sum of terms that are not -0.0 cannot round to -0.0).
      // Masking the term keeps the loop-carried chain to one addition.
      r[b] = _mm_add_pd(r[b], _mm_and_pd(active[b], t));
      // "Not greater than" the cut ends a lane, so a NaN term ends it too.
      active[b] = _mm_and_pd(active[b], _mm_cmpgt_pd(t, cut));
      running |= _mm_movemask_pd(active[b]);
    }
    if (!running) break;
  }
  for (int b = 0; b < Blocks; ++b) {
    alignas(16) double out[2];
    _mm_store_pd(out, r[b]);
    if (2 * b < count) psi[2 * b] = out[0];
    if (2 * b + 1 < count) psi[2 * b + 1] = out[1];
  }
}
#endif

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
  if (!check_screen_arguments(name, n, k_max, k_min, "the table was not written\n")) return false;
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

fit_scratch::fit_scratch(int k_max)
    : lanes_(whole_lanes(k_max)),
      recip_count_(kReciprocals),
      l_(0, lanes_ - 1),
      e_(0, lanes_ - 1),
      w_(0, lanes_ - 1),
      z_(0, lanes_ - 1),
      psi_(0, lanes_ - 1),
      pw_(0, lanes_ - 1),
      lnu_(0, lanes_ - 1),
      recip_(1, kReciprocals - 1) {
  for (int k = 1; k < kReciprocals; ++k) recip_[k] = 1.0 / k;
}

void starting_values(int n, const double* score, const int* ord, int k_max, mixture_view m) {
  const int k = m.k;
  const double w0 = k_max <= 2 ? 0.99 : 0.45;
  auto from_slice = [&](int a, int b, int c) {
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
  };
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

void digamma_lanes(const double* z, double* psi, int count, const double* recip, int recip_count) {
#if defined(__SSE2__)
  int c0 = 0;
  for (; count - c0 > 2 * kBlocksPerPass; c0 += 2 * kBlocksPerPass)
    digamma_blocks<kBlocksPerPass>(z + c0, psi + c0, 2 * kBlocksPerPass, recip, recip_count);
  switch ((count - c0 + 1) / 2) {
    case 1: digamma_blocks<1>(z + c0, psi + c0, count - c0, recip, recip_count); break;
    case 2: digamma_blocks<2>(z + c0, psi + c0, count - c0, recip, recip_count); break;
    case 3: digamma_blocks<3>(z + c0, psi + c0, count - c0, recip, recip_count); break;
    case 4: digamma_blocks<4>(z + c0, psi + c0, count - c0, recip, recip_count); break;
    default: break;  // count <= 0
  }
#else
  for (int c = 0; c < count; ++c) {
    double r = -1.0 / z[c] - kEuler;
    for (int k = 1;; ++k) {
      const double rk = k < recip_count ? recip[k] : 1.0 / k;
      const double t = rk - 1.0 / (k + z[c]);
      r += t;
      if (!(t > kSeriesCut)) break;
    }
    psi[c] = r;
  }
#endif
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
  digamma_lanes(z, psi, k, s.reciprocals(), s.reciprocal_count());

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

}  // namespace detail

bool check_screen_arguments(const char* caller, int n, int k_max, int k_min, const char* what) {
  if (n >= 3 && 2 <= k_min && k_min <= k_max) return true;
  host::print("%s needs at least 3 scores and 2 <= K_min <= K_max (N=%d, K_max=%d, K_min=%d): %s",
              caller, n, k_max, k_min, what);
  return false;
}

void report_no_selection(const char* caller, const char* what) {
  host::print("%s selected no mixture (every criterion was NaN or above 1e+100): %s", caller, what);
}

bool screen_scores(int n, const double* score, int k_max, int k_min, int sweeps, int* ord,
                   double* fdr, double* q, bool print_size, const screen_options& options,
                   mixture_fit* fit) {
  offset_vector<double> mean(1, k_max), scale(1, k_max), shape(1, k_max), weight(1, k_max),
      logit(1, k_max);
  offset_vector<double> chosen_mean(1, k_max), chosen_scale(1, k_max), chosen_shape(1, k_max),
      chosen_weight(1, k_max);
  offset_vector<int> perm(1, n);
  random::undrawn_values undrawn(n);
  offset_vector<int> cord(1, k_max);
  offset_vector<double> chain(1, kChainLength);
  detail::fit_scratch scratch(k_max);
  host::interrupt_poll interrupt;
  if (print_size) host::print("working subdata size=%d\n", n);

  indexx(n, score, ord);
  double best = kNoCriterion;
  int chosen = 0;
  for (int k = k_max; k >= k_min; --k) {
    detail::mixture_view m{mean.get(), scale.get(), shape.get(), weight.get(), logit.get(), k};
    detail::starting_values(n, score, ord, k_max, m);
    long long t = 1;
    for (int s = 1; s <= sweeps; ++s) {
      interrupt.poll();
      random::random_order(perm.get(), n, undrawn);
      for (int e = 1; e <= n; ++e, ++t)
        detail::approximation_step(score[perm[e]], detail::gain_at(t), m, scratch);
    }
    detail::weights_from_logits(m);
    const double c = detail::criterion(n, score, m, scratch);
    if (detail::improves(c, best)) {
      best = c;
      chosen = k;
      for (int j = 1; j <= k; ++j) {
        chosen_weight[j] = weight[j];
        chosen_mean[j] = mean[j];
        chosen_scale[j] = scale[j];
        chosen_shape[j] = shape[j];
      }
    }
  }
  if (chosen == 0) return false;

  // The chains' draws are not used; they advance the random streams as every caller of
  // this engine expects.
  for (int c = 1; c <= chosen; ++c)
    MCMCGnormal(chosen_mean[c], chosen_scale[c], chosen_shape[c], kChainLength, chain.get());
  indexx(chosen, chosen_mean.get(), cord.get());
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
    }
    for (int j = 1; j < chosen; ++j) fit->null_share += chosen_weight[cord[j]];
  }

  for (int r = 1; r <= n; ++r) {
    const double x = score[ord[r]];
    double s0 = 0.0;
    for (int j = 1; j < chosen; ++j) {
      const int c = cord[j];
      s0 += chosen_weight[c] * gnormal_upper_tail(x, chosen_mean[c], chosen_scale[c], chosen_shape[c]);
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

namespace {

template <class Body>
int guarded(Body&& body) {
  try {
    body();
  } catch (const tavik::abandon_call&) {
    // The allocator has printed its report; nothing was written.
  } catch (const tavik::user_interrupt&) {
    tavik::host::print("%s", tavik::host::kInterruptedMessage);
  } catch (...) {
  }
  return 0;
}

}  // namespace

extern "C" int corsel(int N, const int* first, const int* second, const double* score,
                      double** table, int K_max, int K_min, int sweeps) {
  return guarded([&] { tavik::corsel::corsel(N, first, second, score, table, K_max, K_min, sweeps); });
}

extern "C" int pcorsel(int N, const int* first, const int* second, const double* score,
                       double** table, int K_max, int K_min, int sweeps) {
  return guarded([&] { tavik::corsel::pcorsel(N, first, second, score, table, K_max, K_min, sweeps); });
}
