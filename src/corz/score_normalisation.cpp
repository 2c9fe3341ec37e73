// Normal scores on the log scale (the two-sided p-value never formed, so huge scores
// keep their precision), converted in arrays with the incomplete gamma expansions and the
// central quantile in vector lanes, every lane with the scalar chain's bits; the direct
// form of the R functions' defaults (erf or erfc, Acklam's quantile and one Halley step,
// all in lanes); and the stratified subsample: one pair per block of Y ranks.
#include "corz/score_normalisation.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

#include "arrays/arrays.h"
#include "corz/pair_scores.h"
#include "host/host.h"
#include "parallel/parallel.h"
#include "tavik.h"
#include "toolkit/normal_quantile.h"
#include "toolkit/normal_tail_lanes.h"
#include "toolkit/sorting.h"

namespace tavik {
namespace corz {

namespace {
constexpr double kLn2 = 0.6931471805599453;
// Above this log-probability the quantile takes its upper tail through ln(e^-L - 1),
// which is 0 or unusable once e^-L rounds to 1.
constexpr double kUpperTailLog = -0.02454887;
// Scores per chunk of the parallel conversion.
constexpr std::int64_t kScoreChunk = 1 << 15;
// Scores sorted into lanes at a time within a chunk.
constexpr int kLaneBlock = 512;
// Rows of the working set per chunk when their pairs are looked up.
constexpr int kRowChunk = 1 << 13;

// Whether normal_score(z) surely prints nothing: ln Phi(-|z|) comes from the incomplete
// gamma function at z^2/2, whose continued fraction reports no convergence from |z| of
// about 1.6e77 on (a grid test keeps the margin), and NaN reports too. Scores of data
// stay far below the bound; the few beyond it are converted on the calling thread.
constexpr double kPrintlessBound = 1e70;
inline bool printless(double z) { return std::fabs(z) < kPrintlessBound; }

// The formula as it stands: -inverse_normal_cdf_log(gauss_cdf_ln(-|z|) + ln 2).
double score_of_log_p(double log_p) {
  if (log_p >= 0.0) return kNormalScoreFloor;
  const double s = -inverse_normal_cdf_log(log_p);
  if (log_p > kUpperTailLog && !std::isfinite(s)) return kNormalScoreFloor;
  return s;
}
double formula_normal_score(double z) {
  return score_of_log_p(gauss_cdf_ln(-std::fabs(z)) + kLn2);
}

// Beyond |z| = kFarScore the formula fails: the quantile's tail rational N(q)/D(q) (q =
// sqrt(-2 L), which equals |z| to double precision there) overflows its numerator
// c1 q^5 from q of about 1.2e62 on, and z^2/2 itself overflows from about 1.3e154. Data
// give scores far below (a Fisher score of a correlation is at most about 19 sqrt(n)),
// so only such inputs change. There the rational is its limit -(c1/d1) q, its two
// leading coefficients (Acklam's lower-tail c1 and d1), capped at the largest double and
// never below the formula's value at kFarScore: finite, and monotone across the bound.
constexpr double kFarScore = 1e61;
constexpr double kFarSlope = 0.007784894002430293 / 0.007784695709041462;

// The formula unfolded, with the same operations on the same operands: gauss_cdf_ln(x)
// at x = -|z| is gammpln(1/2, t), t = x^2/2, by gserln's series below t = a + 1 = 3/2
// and by gcfln's continued fraction from there on (500 terms to 1e-9 each), less ln 2.
// What the call chain repeats for every score and this form does once: ln Gamma(1/2)
// (two logarithms and six divisions of Lanczos' series, the same function on the same
// argument, so the same bits). Where the chain would take another path (t = 0, an
// expansion out of terms, which prints, z beyond kFarScore) the chain itself runs.
constexpr int kTermLimit = 500;
constexpr double kTolerance = 1e-9;
constexpr double kSeriesEnd = 1.5;
constexpr double kShape = 0.5;

double log_gamma_half() {
  static const double value = gammln(kShape);  // formed once, read only afterwards
  return value;
}

// The series sum s of P(1/2, t) = s t^(1/2) e^-t / Gamma(1/2) (series_sum at a = 1/2).
bool series_of(double t, double* sum) {
  double d = kShape;
  double term = 1.0 / kShape;
  double s = 1.0 / kShape;
  for (int n = 1; n <= kTermLimit; ++n) {
    d += 1.0;
    term *= t / d;
    s += term;
    if (std::fabs(term) < std::fabs(s) * kTolerance) {
      *sum = s;
      return true;
    }
  }
  return false;
}

// The continued fraction g of Q(1/2, t) (fraction_value at a = 1/2), false without
// convergence.
bool fraction_of(double t, double* fraction) {
  double g_prev = 0.0;
  double f = 1.0;
  double a0 = 1.0, a1 = t, b0 = 0.0, b1 = 1.0;
  for (int n = 1; n <= kTermLimit; ++n) {
    const double an = n;
    const double u = an - kShape;
    a0 = (a1 + a0 * u) * f;
    b0 = (b1 + b0 * u) * f;
    const double v = an * f;
    a1 = t * a0 + v * a1;
    b1 = t * b0 + v * b1;
    if (a1 != 0.0) {
      f = 1.0 / a1;
      const double g = b1 * f;
      if (std::fabs((g - g_prev) / g) < kTolerance) {
        *fraction = g;
        return true;
      }
      g_prev = g;
    }
  }
  return false;
}

// The rest of the chain after the series (gserln's ln P, then ln Phi(x) = ln(1 - P) -
// ln 2 for x <= 0) and after the fraction (gcfln's ln Q, then ln Phi(x) = ln Q - ln 2).
// Both give the log-probability log_p = ln Phi(-|z|) + ln 2 that the quantile takes.
double log_p_after_series(double t, double s, double lg) {
  const double log_lower = std::log(s) - t + kShape * std::log(t) - lg;
  const double log_phi = std::log(1.0 - std::exp(log_lower)) - kLn2;
  return log_phi + kLn2;
}
double log_p_after_fraction(double t, double g, double lg) {
  const double log_upper = std::log(g) + (kShape * std::log(t) - t - lg);
  const double log_phi = log_upper - kLn2;
  return log_phi + kLn2;
}
double score_after_series(double t, double s, double lg) {
  return score_of_log_p(log_p_after_series(t, s, lg));
}
double score_after_fraction(double t, double g, double lg) {
  return score_of_log_p(log_p_after_fraction(t, g, lg));
}

// Whether the quantile of log_p is the central approximation with its Halley step:
// inverse_normal_cdf_log's branch for ln 0.02425 <= log_p <= ln 0.97575 (p = e^L,
// x = central(p), then the step), whose score -x never meets the floor (log_p lies below
// 0 and not above kUpperTailLog). False for NaN.
inline bool central_log_p(double log_p) {
  return log_p >= toolkit::quantile::kLogLowBreak && log_p <= toolkit::quantile::kLogHighBreak;
}

// Which expansion a score takes: 0 the chain itself, 1 the series, 2 the fraction.
inline int expansion_of(double z, double* t) {
  const double a = std::fabs(z);
  if (!(a <= kFarScore)) return 0;
  const double x = -a;
  *t = (x * 0.5) * x;
  if (*t >= kSeriesEnd) return 2;
  return *t > 0.0 ? 1 : 0;
}

// Lanes: the series and the fraction of L scores side by side (GCC's and Clang's vector
// extension), every lane the scalar loop's operations on its own score in the same order;
// a lane that has converged keeps the value it converged to while the others run on, and
// a lane whose a1 is 0 keeps f and g_prev, as the scalar loop skips its update. Nothing
// fuses (-ffp-contract=off), so every lane has the scalar bits.
template <int L>
struct lane_types {
  typedef double value __attribute__((vector_size(8 * L)));
};

// |x| lane by lane (the sign bit cleared, as fabs does); by reference, so that no
// vector crosses a call.
template <class V>
__attribute__((always_inline)) inline void lane_abs(const V& x, V* out) {
  typedef decltype(x < x) M;
  *out = reinterpret_cast<V>(reinterpret_cast<M>(x) & (M{} + 0x7fffffffffffffffLL));
}

// Whether every lane has converged, asked every fourth term: the terms a converged lane
// runs on are not read.
// where ? a : b lane by lane, as bit operations (a vector ?: may become a branch per
// lane).
template <class V, class M>
__attribute__((always_inline)) inline void lane_select(const M& where, const V& a, V* b) {
  *b = reinterpret_cast<V>((reinterpret_cast<M>(a) & where) | (reinterpret_cast<M>(*b) & ~where));
}

template <class M, int L>
__attribute__((always_inline)) inline bool every_lane(const M& done) {
  long long all = done[0];
  for (int l = 1; l < L; ++l) all &= done[l];
  return all != 0;
}

template <int L>
__attribute__((always_inline)) inline void series_lanes(const double* t, double* sum,
                                                       bool* converged) {
  typedef typename lane_types<L>::value V;
  typedef decltype(V{} < V{}) M;
  V x;
  for (int l = 0; l < L; ++l) x[l] = t[l];
  const V tolerance = V{} + kTolerance;
  double d = kShape;
  V term = V{} + 1.0 / kShape;
  V s = V{} + 1.0 / kShape;
  V result = s;
  M done = M{};
  for (int n = 1; n <= kTermLimit; ++n) {
    d += 1.0;
    term *= x / d;
    s += term;
    V term_size, sum_size;
    lane_abs(term, &term_size);
    lane_abs(s, &sum_size);
    const M now = term_size < sum_size * tolerance;
    lane_select<V, M>(now & ~done, s, &result);
    done |= now;
    if ((n & 3) == 0 && every_lane<M, L>(done)) break;
  }
  for (int l = 0; l < L; ++l) {
    sum[l] = result[l];
    converged[l] = done[l] != 0;
  }
}

template <int L>
__attribute__((always_inline)) inline void fraction_lanes(const double* t, double* fraction,
                                                         bool* converged) {
  typedef typename lane_types<L>::value V;
  typedef decltype(V{} < V{}) M;
  V x;
  for (int l = 0; l < L; ++l) x[l] = t[l];
  const V tolerance = V{} + kTolerance;
  const V zero = V{};
  const V one = V{} + 1.0;
  V g_prev = zero, f = one, a0 = one, a1 = x, b0 = zero, b1 = one, result = zero;
  M done = M{};
  for (int n = 1; n <= kTermLimit; ++n) {
    const double an = n;
    const double u = an - kShape;
    a0 = (a1 + a0 * u) * f;
    b0 = (b1 + b0 * u) * f;
    const V v = an * f;
    a1 = x * a0 + v * a1;
    b1 = x * b0 + v * b1;
    const M moving = a1 != zero;
    lane_select<V, M>(moving, one / a1, &f);
    const V g = b1 * f;
    V change;
    lane_abs((g - g_prev) / g, &change);
    const M now = moving & (change < tolerance);
    lane_select<V, M>(now & ~done, g, &result);
    done |= now;
    lane_select<V, M>(moving, g, &g_prev);
    if ((n & 3) == 0 && every_lane<M, L>(done)) break;
  }
  for (int l = 0; l < L; ++l) {
    fraction[l] = result[l];
    converged[l] = done[l] != 0;
  }
}

// The scores of one expansion, L at a time (the last group padded with its first lane's
// t, whose results are dropped): their log-probabilities into log_p[k] with wants[k] set,
// or, where the expansion ran out of terms, the chain's score into out[k].
template <int L, class Lanes>
__attribute__((always_inline)) inline void run_queue(const double* in, double* out,
                                                    double* log_p, bool* wants,
                                                    const int* queue, const double* tq,
                                                    int count, double lg, bool series,
                                                    Lanes&& lanes) {
  for (int q0 = 0; q0 < count; q0 += L) {
    double t[L], v[L];
    bool ok[L];
    const int m = std::min(L, count - q0);
    for (int l = 0; l < L; ++l) t[l] = tq[q0 + (l < m ? l : 0)];
    lanes(t, v, ok);
    for (int l = 0; l < m; ++l) {
      const int k = queue[q0 + l];
      if (!ok[l]) {
        out[k] = normal_score(in[k]);
        continue;
      }
      log_p[k] = series ? log_p_after_series(t[l], v[l], lg) : log_p_after_fraction(t[l], v[l], lg);
      wants[k] = true;
    }
  }
}

// The central quantiles of L log-probabilities side by side: e^L, erfc and exp lane by
// lane through the library, the rational and the step's arithmetic in lanes
// (toolkit/normal_quantile.h, the operations of inverse_normal_cdf_log); the score is -x.
template <int L>
__attribute__((always_inline)) inline void central_lanes(const double* log_p, double* score) {
  typedef typename lane_types<L>::value V;
  V p, x, erfc_at, exp_at, erfc_value, exp_value, u, refined;
  for (int l = 0; l < L; ++l) p[l] = std::exp(log_p[l]);
  toolkit::quantile::central(p, &x);
  toolkit::quantile::halley_arguments(x, &erfc_at, &exp_at);
  for (int l = 0; l < L; ++l) {
    erfc_value[l] = std::erfc(erfc_at[l]);
    exp_value[l] = std::exp(exp_at[l]);
  }
  toolkit::quantile::halley_refined(x, p, erfc_value, exp_value, &u, &refined);
  for (int l = 0; l < L; ++l) score[l] = -(std::isfinite(u[l]) ? refined[l] : x[l]);
}

// Up to kLaneBlock scores: each to its expansion's queue, the queues in lanes. A queue
// per band of t keeps the lanes of a group close in their number of terms.
template <int L>
__attribute__((always_inline)) inline void convert_block(const double* in, double* out,
                                                        int count, double lg) {
  constexpr int kBands = 4;
  // Series bands below t = 0.1, 0.5 and 3/2; the fraction's above.
  const double series_band[kBands - 1] = {0.1, 0.5, kSeriesEnd};
  int queue[2][kBands][kLaneBlock];
  double tq[2][kBands][kLaneBlock];
  int size[2][kBands] = {};
  const double fraction_band[kBands - 1] = {3.0, 8.0, 32.0};
  for (int k = 0; k < count; ++k) {
    double t = 0.0;
    const int e = expansion_of(in[k], &t);
    if (e == 0) {
      out[k] = normal_score(in[k]);
      continue;
    }
    const double* band = e == 1 ? series_band : fraction_band;
    int b = 0;
    while (b < kBands - 1 && !(t < band[b])) ++b;
    const int at = size[e - 1][b]++;
    queue[e - 1][b][at] = k;
    tq[e - 1][b][at] = t;
  }
  double log_p[kLaneBlock];
  bool wants[kLaneBlock];
  for (int k = 0; k < count; ++k) wants[k] = false;
  for (int b = 0; b < kBands; ++b) {
    run_queue<L>(in, out, log_p, wants, queue[0][b], tq[0][b], size[0][b], lg, true,
                 [](const double* t, double* v, bool* ok) { series_lanes<L>(t, v, ok); });
    run_queue<L>(in, out, log_p, wants, queue[1][b], tq[1][b], size[1][b], lg, false,
                 [](const double* t, double* v, bool* ok) { fraction_lanes<L>(t, v, ok); });
  }
  // The quantiles: the central ones L at a time, the others one by one.
  int* const central = queue[0][0];
  int centrals = 0;
  for (int k = 0; k < count; ++k) {
    if (!wants[k]) continue;
    if (central_log_p(log_p[k]))
      central[centrals++] = k;
    else
      out[k] = score_of_log_p(log_p[k]);
  }
  for (int q0 = 0; q0 < centrals; q0 += L) {
    double lp[L], score[L];
    const int m = std::min(L, centrals - q0);
    for (int l = 0; l < L; ++l) lp[l] = log_p[central[q0 + (l < m ? l : 0)]];
    central_lanes<L>(lp, score);
    for (int l = 0; l < m; ++l) out[central[q0 + l]] = score[l];
  }
}

void convert_scalar(const double* in, double* out, int count) {
  for (int k = 0; k < count; ++k) out[k] = normal_score(in[k]);
}

void convert_two(const double* in, double* out, int count, double lg) {
  convert_block<2>(in, out, count, lg);
}

#if defined(__x86_64__) || defined(__i386__)
#define TAVIK_SCORE_LANES_X86 1
// Four lanes per AVX register, compiled for AVX by attribute only (the package keeps R's
// flags) and entered only when the processor reports it. No FMA is enabled.
__attribute__((target("avx"))) void convert_four(const double* in, double* out, int count,
                                                 double lg) {
  convert_block<4>(in, out, count, lg);
}
#endif

void convert_on(const double* in, double* out, std::int64_t count, score_lanes path) {
  const double lg = log_gamma_half();
  for (std::int64_t k0 = 0; k0 < count; k0 += kLaneBlock) {
    const int m = static_cast<int>(std::min<std::int64_t>(kLaneBlock, count - k0));
    switch (path) {
#if defined(TAVIK_SCORE_LANES_X86)
      case score_lanes::four:
        convert_four(in + k0, out + k0, m, lg);
        break;
#endif
      case score_lanes::two:
        convert_two(in + k0, out + k0, m, lg);
        break;
      default:
        convert_scalar(in + k0, out + k0, m);
        break;
    }
  }
}

}  // namespace

bool score_lanes_available(score_lanes path) {
  switch (path) {
    case score_lanes::scalar:
    case score_lanes::two:
      return true;
    case score_lanes::four:
#if defined(TAVIK_SCORE_LANES_X86)
      __builtin_cpu_init();
      return __builtin_cpu_supports("avx");
#else
      return false;
#endif
    default:
      return false;
  }
}

score_lanes best_score_lanes() {
  return score_lanes_available(score_lanes::four) ? score_lanes::four : score_lanes::two;
}

void normal_scores_on(const double* in, double* out, std::int64_t count, score_lanes path) {
  if (!score_lanes_available(path)) path = score_lanes::scalar;
  convert_on(in, out, count, path);
}

double normal_score(double z) {
  const double a = std::fabs(z);
  if (a > kFarScore && a <= DBL_MAX) {
    return std::max(formula_normal_score(kFarScore), std::min(kFarSlope * a, DBL_MAX));
  }
  double t = 0.0, v = 0.0;
  switch (expansion_of(z, &t)) {
    case 1:
      if (series_of(t, &v)) return score_after_series(t, v, log_gamma_half());
      break;
    case 2:
      if (fraction_of(t, &v)) return score_after_fraction(t, v, log_gamma_half());
      break;
    default:
      break;
  }
  return formula_normal_score(z);
}

namespace {

// Phi^{-1}(3/4) (R: qnorm(0.75)): the score whose two-sided p-value is 1/2 and whose
// normal score is 0. Below it P = erfc(|z|/sqrt 2) lies above 1/2, where the quantile
// would need its complement Q = 1 - P, whose low digits P has lost; erf gives Q itself.
constexpr double kHalfPValueScore = 0.6744897501960817;
// 1/sqrt 2 to double precision.
constexpr double kSqrtHalf = 0.7071067811865476;
// 2^-53, the complement of the p-value behind kNormalScoreFloor: a Q at or below it has
// its quantile at or below the floor.
constexpr double kFloorComplement = 1.1102230246251565e-16;

// The quantiles x = Phi^{-1}(v) of L probabilities 0 < v <= 1/2 side by side, all
// central (v >= 0.02425) or all in the tail: Acklam's rational, then one Halley step
// whose residual Phi(x) - v comes from erfc(-x/sqrt 2), an argument >= 0, where erfc keeps
// its relative precision; the step's factor e^(x^2/2) is 1 / e^(-y^2), which erfc_of
// gives beside erfc (the factor needs only a few digits: the step moves x by about 1e-9
// of itself). log and sqrt lane by lane through the library, the rest in lanes.
template <int L>
__attribute__((always_inline)) inline void direct_quantiles(const double* v, bool in_tail,
                                                           double* x) {
  typedef typename lane_types<L>::value V;
  V p, x0, erfc_value, gauss;
  toolkit::tail_lanes::gather<V, L>::of(v, &p);
  if (in_tail) {
    V q;
    for (int l = 0; l < L; ++l) q[l] = std::sqrt(-2.0 * std::log(p[l]));
    toolkit::quantile::tail(q, &x0);
  } else {
    toolkit::quantile::central(p, &x0);
  }
  toolkit::tail_lanes::erfc_of<L>(-x0 * kSqrtHalf, &erfc_value, &gauss);
  const V e = 0.5 * erfc_value - p;
  const V u = e * toolkit::quantile::kSqrt2Pi / gauss;
  const V refined = x0 - u / (1.0 + x0 * u / 2.0);
  for (int l = 0; l < L; ++l) x[l] = refined[l];
}

double far_direct(double z);
double direct_end();

// Up to kLaneBlock scores: their probabilities in lanes (Q = erf(|z|/sqrt 2) below
// kHalfPValueScore, P = erfc from there on), each into the central or the tail queue,
// each queue in lanes (the last group padded with its first lane, whose results are
// dropped), then the signs. Scores beyond kDirectScoreEnd (NaN
// too) go to far_direct. With `bounded`, positive scores are capped at the value at
// kDirectScoreEnd (direct_end, which far scores never go below): the form's error is a
// few ulps, and the cap keeps it from stepping over the chain's side of the bound.
template <int L, bool bounded = true>
__attribute__((always_inline)) inline void direct_block(const double* in, double* out,
                                                       int count) {
  typedef typename lane_types<L>::value V;
  const double end = bounded ? direct_end() : HUGE_VAL;
  int queue[2][kLaneBlock];
  double prob[2][kLaneBlock];
  int size[2] = {0, 0};
  bool upper[kLaneBlock];
  // Each score to the side whose probability it takes (far scores and NaN to far_direct),
  // then each side in lanes: erf alone for Q, erfc alone for P.
  int side_of[2][kLaneBlock];
  double side_a[2][kLaneBlock];
  int sides[2] = {0, 0};
  for (int k = 0; k < count; ++k) {
    const double a = std::fabs(in[k]);
    if (!(a <= kDirectScoreEnd)) {
      out[k] = far_direct(in[k]);
      continue;
    }
    const int side = a < kHalfPValueScore ? 0 : 1;
    upper[k] = side == 1;
    side_of[side][sides[side]] = k;
    side_a[side][sides[side]++] = a;
  }
  for (int side = 0; side < 2; ++side) {
    for (int k0 = 0; k0 < sides[side]; k0 += L) {
      const int m = std::min(L, sides[side] - k0);
      double at[L];
      for (int l = 0; l < L; ++l) at[l] = side_a[side][k0 + (l < m ? l : 0)];
      V a, v, gauss;
      toolkit::tail_lanes::gather<V, L>::of(at, &a);
      const V x = a * kSqrtHalf;
      if (side == 0)
        toolkit::tail_lanes::erf_small(x, &v);
      else
        toolkit::tail_lanes::erfc_of<L>(x, &v, &gauss);
      for (int l = 0; l < m; ++l) {
        const int k = side_of[side][k0 + l];
        if (side == 0 && !(v[l] > kFloorComplement)) {
          out[k] = kNormalScoreFloor;
          continue;
        }
        const int t = v[l] < toolkit::quantile::kLowBreak ? 1 : 0;
        queue[t][size[t]] = k;
        prob[t][size[t]++] = v[l];
      }
    }
  }
  for (int t = 0; t < 2; ++t) {
    for (int q0 = 0; q0 < size[t]; q0 += L) {
      double v[L], x[L];
      const int m = std::min(L, size[t] - q0);
      for (int l = 0; l < L; ++l) v[l] = prob[t][q0 + (l < m ? l : 0)];
      direct_quantiles<L>(v, t == 1, x);
      for (int l = 0; l < m; ++l) {
        const int k = queue[t][q0 + l];
        double s;
        if (upper[k]) {
          s = -x[l];
          if (s < 0.0) s = 0.0;
          if (s > end) s = end;
        } else {
          s = x[l];
          if (s > 0.0) s = 0.0;
          if (s < kNormalScoreFloor) s = kNormalScoreFloor;
        }
        out[k] = s;
      }
    }
  }
}

void direct_scalar(const double* in, double* out, int count) { direct_block<1>(in, out, count); }
void direct_two(const double* in, double* out, int count) { direct_block<2>(in, out, count); }
#if defined(TAVIK_SCORE_LANES_X86)
__attribute__((target("avx"))) void direct_four(const double* in, double* out, int count) {
  direct_block<4>(in, out, count);
}
#endif

void direct_on(const double* in, double* out, std::int64_t count, score_lanes path) {
  for (std::int64_t k0 = 0; k0 < count; k0 += kLaneBlock) {
    const int m = static_cast<int>(std::min<std::int64_t>(kLaneBlock, count - k0));
    switch (path) {
#if defined(TAVIK_SCORE_LANES_X86)
      case score_lanes::four:
        direct_four(in + k0, out + k0, m);
        break;
#endif
      case score_lanes::two:
        direct_two(in + k0, out + k0, m);
        break;
      default:
        direct_scalar(in + k0, out + k0, m);
        break;
    }
  }
}

// The direct form's value at kDirectScoreEnd, formed once, read only afterwards.
double direct_end() {
  static const double end = [] {
    const double at = kDirectScoreEnd;
    double s;
    direct_block<1, false>(&at, &s, 1);
    return s;
  }();
  return end;
}

// Beyond kDirectScoreEnd, NaN and infinities: normal_score, never below direct_end, so
// that the switch keeps the order.
double far_direct(double z) {
  const double s = normal_score(z);
  const double end = direct_end();
  return s < end ? end : s;
}

}  // namespace

double normal_score_direct(double z) {
  double s;
  direct_scalar(&z, &s, 1);
  return s;
}

void normal_scores_direct_on(const double* in, double* out, std::int64_t count,
                             score_lanes path) {
  if (!score_lanes_available(path)) path = score_lanes::scalar;
  direct_on(in, out, count, path);
}

void normal_scores(std::int64_t n, const double* in, double* out,
                   host::interrupt_poll& interrupt, normal_form form) {
  const int chunks = parallel::chunks_of(n, kScoreChunk);
  if (chunks == 0) return;
  const bool direct = form == normal_form::direct;
  // The direct form in two lanes: on the machines measured (bench/README.md) its four AVX
  // lanes were slower, their gathers and divisions costing more than the width gains.
  // Every path gives the same bits, so the choice moves no result.
  const score_lanes path = direct ? score_lanes::two : best_score_lanes();
  offset_vector<int> deferred(0, chunks - 1);
  auto range = [n](int c, std::int64_t* first, std::int64_t* last) {
    *first = c * kScoreChunk + 1;
    *last = std::min<std::int64_t>(n, (c + 1) * kScoreChunk);
  };
  parallel::for_chunks(
      chunks,
      [&](int c, int) {
        std::int64_t first, last;
        range(c, &first, &last);
        deferred[c] = 0;
        for (std::int64_t k = first; k <= last; ++k)
          if (!printless(in[k])) {
            deferred[c] = 1;
            return;
          }
        if (direct)
          direct_on(in + first, out + first, last - first + 1, path);
        else
          convert_on(in + first, out + first, last - first + 1, path);
      },
      [&] { interrupt.poll(); });
  for (int c = 0; c < chunks; ++c) {
    if (!deferred[c]) continue;
    std::int64_t first, last;
    range(c, &first, &last);
    for (std::int64_t k = first; k <= last; ++k)
      out[k] = direct ? normal_score_direct(in[k]) : normal_score(in[k]);
    interrupt.poll();
  }
}

void normal_scores(std::int64_t n, double* scores, host::interrupt_poll& interrupt,
                   normal_form form) {
  normal_scores(n, scores, scores, interrupt, form);
}

int stratified_subsample(int pair_count, int width, const double* normal, int p, int* order,
                         int* set_first, int* set_second, double* set_score,
                         host::interrupt_poll* interrupt) {
  const int n = pair_count;
  if (width <= 1) {
    int k = 0;
    for (int i = 1; i < p && k < n; ++i)
      for (int j = i + 1; j <= p && k < n; ++j) {
        ++k;
        set_first[k] = i;
        set_second[k] = j;
        set_score[k] = normal[k];
      }
    return n;
  }
  ascending_order(n, normal, order, interrupt);
  // The draws on the calling thread, each rank parked in its row; then the rows look up
  // their pairs (a cache miss or two each) on the library's threads.
  const int rows = draw_subsample_ranks(n, width, [&](int row, int rank) { set_first[row] = rank; });
  parallel::for_chunks(parallel::chunks_of(rows, kRowChunk), [&](int c, int) {
    const int last = std::min(rows, (c + 1) * kRowChunk);
    for (int row = c * kRowChunk + 1; row <= last; ++row) {
      const int k = order[set_first[row]];
      pair_nodes(k, p, &set_first[row], &set_second[row]);
      set_score[row] = normal[k];
    }
  });
  return rows;
}

int subsample_width(std::int64_t pair_count, int rows) {
  if (rows == kSubsampleLimit) return stratum_width(pair_count);
  if (pair_count <= rows) return pair_count > 0 ? 1 : 0;
  return static_cast<int>((pair_count + rows - 1) / rows);
}

int subsample_ranks(int pair_count, int width, int* rank) {
  if (width <= 1) return 0;
  return draw_subsample_ranks(pair_count, width, [&](int row, int r) { rank[row] = r; });
}

}  // namespace corz
}  // namespace tavik
