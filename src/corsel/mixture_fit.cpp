// The mixture fit: starting values, the stochastic-approximation step (Robbins-Monro gain
// 100/t after 10,000 steps) of a generalized-normal mixture, and its criterion BIC/(2N).
#include "corsel/mixture_fit.h"

#include <cmath>

#include "corsel/gnormal_mixture.h"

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


// A value below the range becomes its lower end, above it its upper end; NaN stays.
inline double limit(double v, double lo, double hi) {
  if (v < lo) return lo;
  if (v > hi) return hi;
  return v;
}

int whole_lanes(int k) { return (k + kLaneWidth - 1) / kLaneWidth * kLaneWidth; }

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
      lg_(0, lanes_ - 1),
      last_lg_(0, lanes_ - 1),
      packed_lg_(0, lanes_ - 1),
      thresholds_(1, kReciprocals - 1),
      pending_(0, lanes_ - 1),
      terms_(0, lanes_ - 1) {
  for (int k = 1; k < kReciprocals; ++k) {
    recip_[k] = 1.0 / k;
    thresholds_[k] = std::nan("");
  }
  // NaN equals nothing, so the first step evaluates every component.
  for (int c = 0; c < lanes_; ++c) {
    last_z_[c] = last_psi_[c] = last_lg_[c] = std::nan("");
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
  const bool closed = s.series() == series_form::closed;
  double* lg = s.log_gamma();

  for (int c = 0; c < k; ++c) z[c] = 1.0 / m.shape[c + 1];
  {
    // Only the components whose z moved are evaluated, packed into the first lanes; a
    // shape that stayed (held at a bound, or a step of size 0) reuses its last value.
    // Each value depends on z alone, so where in the step it is formed changes no bit.
    double* last_z = s.last_z();
    double* last_psi = s.last_psi();
    double* last_lg = s.last_log_gamma();
    int* pending = s.pending();
    double* packed_z = s.packed_z();
    double* packed_psi = s.packed_psi();
    double* packed_lg = s.packed_log_gamma();
    int moved = 0;
    for (int c = 0; c < k; ++c) {
      if (z[c] == last_z[c]) {
        psi[c] = last_psi[c];
        lg[c] = last_lg[c];
      } else {
        pending[moved] = c;
        packed_z[moved] = z[c];
        ++moved;
      }
    }
    if (closed) {
      // A step moves z a little, so the component's last m is nearly always its next.
      int* terms = s.series_terms();
      for (int j = 0; j < moved; ++j)
        packed_psi[j] = closed_series_and_log_gamma(packed_z[j], s.reciprocals(), s.reciprocal_count(),
                                                    s.thresholds(), &terms[pending[j]], &packed_lg[j]);
    } else if (moved > 0) {
      digamma_lanes(packed_z, packed_psi, moved, s.reciprocals(), s.reciprocal_count(), s.path());
    }
    for (int j = 0; j < moved; ++j) {
      const int c = pending[j];
      psi[c] = last_psi[c] = packed_psi[j];
      if (closed) lg[c] = last_lg[c] = packed_lg[j];
      last_z[c] = packed_z[j];
    }
  }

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
    // The normaliser as gnormal_log_normaliser forms it, with 1/beta = z[c] (the same
    // double), ln Gamma(1/beta) from the closed form's fraction where the series is
    // closed.
    double dl = std::log(beta) - std::log(sigma + sigma) - (closed ? lg[c] : lanczos_log_gamma(z[c]));
    if (d >= kPowerCut) dl -= pw[c];
    L[c] = std::log(w[c]) + dl;
    if (L[c] > top) top = L[c];
  }
  double total = 0.0;
  for (int c = 0; c < k; ++c) {
    e[c] = std::exp(L[c] - top);
    total += e[c];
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
    const double g_beta = z[c] + psi[c] / (beta * beta) - power_log;  // z[c] = 1/beta
    m.mean[c + 1] = limit(mu + h * g_mu, kMeanLow, kMeanHigh);
    m.scale[c + 1] = limit(sigma + h * g_sigma, kScaleLow, kScaleHigh);
    m.shape[c + 1] = limit(beta + h * g_beta, kShapeLow, kShapeHigh);
    m.logit[c + 1] += gain * (p - w[c]);
  }
}

namespace {

// Score x's term of the log-likelihood, M + ln sum_c exp(L_c - M); L is scratch of k.
inline double likelihood_term(double x, int k, const double* mean, const double* scale,
                              const double* shape, const double* log_w, const double* base,
                              double* L) {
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
  return top + std::log(total);
}

double criterion_of(double ll, int n, int k) {
  return -ll / n + (4 * k - 1) * 0.5 * std::log(static_cast<double>(n)) / n;
}

}  // namespace

void criterion_bases(mixture_view m, const fit_scratch& s) {
  for (int c = 0; c < m.k; ++c) {
    s.weight()[c] = std::log(m.weight[c + 1]);
    s.inv_shape()[c] = gnormal_log_normaliser(m.scale[c + 1], m.shape[c + 1]);
  }
}

double criterion(int n, const double* score, mixture_view m, const fit_scratch& s) {
  criterion_bases(m, s);
  double ll = 0.0;
  for (int i = 1; i <= n; ++i)
    ll += likelihood_term(score[i], m.k, m.mean + 1, m.scale + 1, m.shape + 1, s.weight(),
                          s.inv_shape(), s.log_weighted());
  return criterion_of(ll, n, m.k);
}

void likelihood_terms(int first, int last, const double* score, mixture_view m,
                      const fit_scratch& s, double* term) {
  double L[kMostSharedComponents];
  for (int i = first; i <= last; ++i)
    term[i] = likelihood_term(score[i], m.k, m.mean + 1, m.scale + 1, m.shape + 1, s.weight(),
                              s.inv_shape(), L);
}

double criterion_of_terms(int n, const double* term, int k) {
  double ll = 0.0;
  for (int i = 1; i <= n; ++i) ll += term[i];
  return criterion_of(ll, n, k);
}

}  // namespace detail

}  // namespace corsel
}  // namespace tavik
