// The screening fit's truncated digamma series: term by term in scalar, SSE2 and AVX2
// lanes (every lane the scalar loop's operations in its order, so all paths give the same
// bits), and in closed form through the true digamma function (the recurrence and the
// asymptotic series; Abramowitz and Stegun 6.3.5 and 6.3.18).
#include "corsel/digamma_series.h"

#include <cmath>

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#define TAVIK_X86 1
#include <immintrin.h>
#endif

namespace tavik {
namespace corsel {
namespace {

inline double reciprocal(int k, const double* recip, int recip_count) {
  return k < recip_count ? recip[k] : 1.0 / k;
}

// The loop's k-th term, exactly as every path forms it.
inline double series_term(int k, double z, const double* recip, int recip_count) {
  const double kd = k;
  return reciprocal(k, recip, recip_count) - 1.0 / (kd + z);
}

double scalar_series(double z, const double* recip, int recip_count) {
  double r = -1.0 / z - kEulerRounded;
  for (int k = 1;; ++k) {
    const double t = series_term(k, z, recip, recip_count);
    r += t;
    // "Not greater than" the cut ends the series, so a NaN term ends it too.
    if (!(t > kSeriesCut)) break;
  }
  return r;
}

void scalar_lanes(const double* z, double* psi, int count, const double* recip, int recip_count) {
  for (int c = 0; c < count; ++c) psi[c] = scalar_series(z[c], recip, recip_count);
}

#if defined(__SSE2__)
// Pairs of lanes per SSE2 register, up to four registers in flight per pass, so that the
// divisions of different components overlap. Each lane does exactly the scalar series'
// operations: r = -1/z - 0.5772156649, then r + (1/k - 1/(k + z)) while the lane runs.
constexpr int kSse2Blocks = 4;

template <int Blocks>
void sse2_blocks(const double* z, double* psi, int count, const double* recip, int recip_count) {
  __m128d zv[Blocks], r[Blocks], active[Blocks];
  const double on = _mm_cvtsd_f64(_mm_castsi128_pd(_mm_set1_epi64x(-1)));
  for (int b = 0; b < Blocks; ++b) {
    const int c = 2 * b;
    const bool lo = c < count, hi = c + 1 < count;
    zv[b] = _mm_set_pd(hi ? z[c + 1] : 1.0, lo ? z[c] : 1.0);
    active[b] = _mm_set_pd(hi ? on : 0.0, lo ? on : 0.0);
    r[b] = _mm_sub_pd(_mm_div_pd(_mm_set1_pd(-1.0), zv[b]), _mm_set1_pd(kEulerRounded));
  }
  const __m128d cut = _mm_set1_pd(kSeriesCut);
  const __m128d one = _mm_set1_pd(1.0);
  for (int k = 1;; ++k) {
    const __m128d kv = _mm_set1_pd(static_cast<double>(k));
    const __m128d rk = _mm_set1_pd(reciprocal(k, recip, recip_count));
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

void sse2_lanes(const double* z, double* psi, int count, const double* recip, int recip_count) {
  int c0 = 0;
  for (; count - c0 > 2 * kSse2Blocks; c0 += 2 * kSse2Blocks)
    sse2_blocks<kSse2Blocks>(z + c0, psi + c0, 2 * kSse2Blocks, recip, recip_count);
  switch ((count - c0 + 1) / 2) {
    case 1: sse2_blocks<1>(z + c0, psi + c0, count - c0, recip, recip_count); break;
    case 2: sse2_blocks<2>(z + c0, psi + c0, count - c0, recip, recip_count); break;
    case 3: sse2_blocks<3>(z + c0, psi + c0, count - c0, recip, recip_count); break;
    case 4: sse2_blocks<4>(z + c0, psi + c0, count - c0, recip, recip_count); break;
    default: break;  // count <= 0
  }
}
#endif

#if defined(TAVIK_X86)
// Four lanes per AVX2 register, up to two registers in flight per pass: the same masked
// accumulation as the SSE2 lanes. Compiled for AVX2 by attribute only (the package keeps
// R's flags) and entered only when the processor reports AVX2. No FMA is enabled, so
// every operation rounds as the scalar loop's does.
constexpr int kAvx2Blocks = 2;

template <int Blocks>
__attribute__((target("avx2"))) void avx2_blocks(const double* z, double* psi, int count,
                                                 const double* recip, int recip_count) {
  __m256d zv[Blocks], r[Blocks], active[Blocks];
  const __m256d all = _mm256_castsi256_pd(_mm256_set1_epi64x(-1));
  for (int b = 0; b < Blocks; ++b) {
    alignas(32) double lane_z[4];
    alignas(32) long long lane_on[4];
    for (int l = 0; l < 4; ++l) {
      const int c = 4 * b + l;
      lane_z[l] = c < count ? z[c] : 1.0;
      lane_on[l] = c < count ? -1 : 0;
    }
    zv[b] = _mm256_load_pd(lane_z);
    active[b] = _mm256_and_pd(all, _mm256_castsi256_pd(_mm256_load_si256(
                                       reinterpret_cast<const __m256i*>(lane_on))));
    r[b] = _mm256_sub_pd(_mm256_div_pd(_mm256_set1_pd(-1.0), zv[b]), _mm256_set1_pd(kEulerRounded));
  }
  const __m256d cut = _mm256_set1_pd(kSeriesCut);
  const __m256d one = _mm256_set1_pd(1.0);
  for (int k = 1;; ++k) {
    const __m256d kv = _mm256_set1_pd(static_cast<double>(k));
    const __m256d rk = _mm256_set1_pd(reciprocal(k, recip, recip_count));
    int running = 0;
    for (int b = 0; b < Blocks; ++b) {
      const __m256d t = _mm256_sub_pd(rk, _mm256_div_pd(one, _mm256_add_pd(kv, zv[b])));
      r[b] = _mm256_add_pd(r[b], _mm256_and_pd(active[b], t));
      active[b] = _mm256_and_pd(active[b], _mm256_cmp_pd(t, cut, _CMP_GT_OQ));
      running |= _mm256_movemask_pd(active[b]);
    }
    if (!running) break;
  }
  for (int b = 0; b < Blocks; ++b) {
    alignas(32) double out[4];
    _mm256_store_pd(out, r[b]);
    for (int l = 0; l < 4; ++l)
      if (4 * b + l < count) psi[4 * b + l] = out[l];
  }
}

__attribute__((target("avx2"))) void avx2_lanes(const double* z, double* psi, int count,
                                                const double* recip, int recip_count) {
  int c0 = 0;
  for (; count - c0 > 4 * kAvx2Blocks; c0 += 4 * kAvx2Blocks)
    avx2_blocks<kAvx2Blocks>(z + c0, psi + c0, 4 * kAvx2Blocks, recip, recip_count);
  if (count - c0 > 4)
    avx2_blocks<2>(z + c0, psi + c0, count - c0, recip, recip_count);
  else if (count - c0 > 0)
    avx2_blocks<1>(z + c0, psi + c0, count - c0, recip, recip_count);
}

bool processor_has_avx2() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
}
#endif

lane_path resolve(lane_path path) {
  if (path == lane_path::automatic) return best_lane_path();
  if (path == lane_path::avx2 && !lane_path_available(lane_path::avx2)) path = lane_path::sse2;
  if (path == lane_path::sse2 && !lane_path_available(lane_path::sse2)) path = lane_path::scalar;
  return path;
}

// Euler's constant to double precision, less the rounded constant the series starts from.
constexpr double kEulerExact = 0.57721566490153286061;
// Terms below this m are few: the loop itself is as cheap as the closed form.
constexpr int kShortSeries = 64;

// psi(a) - psi(a + z) for a >= 64: -ln(1 + z/a) by log1p, then the differences of the
// asymptotic terms 1/(2x) and B_2j/(2j x^2j) at a and b = a + z, the first two formed
// from z so that nothing cancels; the next term, 1/(132 x^10), is below 1e-20.
double digamma_difference(double a, double z) {
  const double b = a + z;
  const double ia2 = 1.0 / (a * a), ib2 = 1.0 / (b * b);
  const double ia4 = ia2 * ia2, ib4 = ib2 * ib2;
  const double half = 0.5 * z / (a * b);
  const double twelfth = (z * (a + b)) * ia2 * ib2 / 12.0;
  const double rest = (ia4 - ib4) / 120.0 - (ia4 * ia2 - ib4 * ib2) / 252.0 +
                      (ia4 * ia4 - ib4 * ib4) / 240.0;
  return -std::log1p(z / a) - half - twelfth + rest;
}

// The fused closed form's domain: the shift by twelve terms brings z to at least 12,
// where the asymptotic series through x^-14 is good to 3e-18.
constexpr double kFusedLow = 1e-3, kFusedHigh = 12.0;
// A guess further off than this is found afresh rather than walked threshold by threshold.
constexpr int kLongestWalk = 16;

// Z_k from the table, found on first use.
inline double threshold_at(int k, const double* recip, int recip_count, double* table) {
  double v = table[k];
  if (std::isnan(v)) v = table[k] = term_threshold(k, recip, recip_count);
  return v;
}

}  // namespace

double term_threshold(int k, const double* recip, int recip_count) {
  auto above = [&](double z) { return series_term(k, z, recip, recip_count) > kSeriesCut; };
  const double kd = k;
  const double crossing = kSeriesCut * kd * kd / (1.0 - kSeriesCut * kd);
  double lo = crossing * (1.0 - 1e-9), hi = crossing * (1.0 + 1e-9);
  // Widen until the bracket holds: the term is 0 at z = 0 and tends to 1/k, which is
  // above the cut for every k of a table (k < 1/c); a k past that never crosses.
  while (above(lo)) lo *= 0.5;
  while (!above(hi)) {
    if (std::isinf(hi)) return hi;
    hi *= 2.0;
  }
  for (;;) {
    const double mid = lo + 0.5 * (hi - lo);
    if (!(mid > lo && mid < hi)) break;
    (above(mid) ? hi : lo) = mid;
  }
  return lo;
}

int series_length_cached(double z, int guess, const double* recip, int recip_count, double* table) {
  if (!(z > 0.0) || std::isinf(z) || guess < 1 || guess >= recip_count)
    return series_length_from(z, guess, recip, recip_count);
  int k = guess;
  for (int walked = 0; walked <= kLongestWalk; ++walked) {
    if (!(z <= threshold_at(k, recip, recip_count, table))) {
      // Term k is above the cut: m is further on.
      if (k + 1 >= recip_count) break;
      ++k;
    } else if (k > 1 && !(z > threshold_at(k - 1, recip, recip_count, table))) {
      --k;  // term k - 1 is at or below the cut already
    } else {
      return k;
    }
  }
  return series_length(z, recip, recip_count);
}

double closed_series_and_log_gamma(double z, const double* recip, int recip_count, double* table,
                                   int* m_hint, double* log_gamma) {
  if (!(z >= kFusedLow && z < kFusedHigh)) {
    *log_gamma = toolkit::lanczos_log_gamma(z);
    return closed_digamma_series(z, recip, recip_count, m_hint);
  }
  const int m = series_length_cached(z, *m_hint, recip, recip_count, table);
  *m_hint = m;
  if (m < kShortSeries) {
    *log_gamma = toolkit::lanczos_log_gamma(z);
    return scalar_series(z, recip, recip_count);
  }
  // sum_{j=0..11} 1/(z + j) = N/D by pairs (1/u + 1/v = (u + v)/(u v)); Lanczos' sum has
  // the first six of these denominators.
  const double a0 = z, a1 = z + 1.0, a2 = z + 2.0, a3 = z + 3.0, a4 = z + 4.0, a5 = z + 5.0;
  const double a6 = z + 6.0, a7 = z + 7.0, a8 = z + 8.0, a9 = z + 9.0, a10 = z + 10.0, a11 = z + 11.0;
  const double p01 = a0 * a1, p23 = a2 * a3, p45 = a4 * a5, p67 = a6 * a7, p89 = a8 * a9,
               p1011 = a10 * a11;
  const double p0123 = p01 * p23, p4567 = p45 * p67, p811 = p89 * p1011;
  const double n0123 = (a0 + a1) * p23 + (a2 + a3) * p01;
  const double n4567 = (a4 + a5) * p67 + (a6 + a7) * p45;
  const double n811 = (a8 + a9) * p1011 + (a10 + a11) * p89;
  const double p07 = p0123 * p4567;
  const double shift_num = (n0123 * p4567 + n4567 * p0123) * p811 + n811 * p07;
  const toolkit::lanczos_fraction lanczos = toolkit::lanczos_sum_fraction(z);
  const double lanczos_den = lanczos.denominator;  // z (z + 1) ... (z + 5)
  const double rest_den = p67 * p811;              // lanczos_den * rest_den = D

  const double x = z + 12.0;
  const double a = static_cast<double>(m) + 1.0;
  const double b = a + z;
  const double ia = m + 1 < recip_count ? recip[m + 1] : 1.0 / a;
  // The one division: q = 1/(D x b), and from it 1/x, 1/b, N/D and 1/Q.
  const double q = 1.0 / ((lanczos_den * rest_den) * x * b);
  const double xq = x * q, bq = b * q;
  const double xbq = x * bq;
  const double den = lanczos_den * rest_den;
  const double ix = den * bq, ib = den * xq;
  const double shift = shift_num * xbq;
  *log_gamma = toolkit::lanczos_log_gamma_of_sum(z, lanczos.numerator * (rest_den * xbq));

  // psi(z) = ln x - 1/(2x) - sum_j B_2j/(2j x^2j) - shift (true_digamma's series), and
  // psi(a) - psi(b) as digamma_difference forms it, their logarithms ln x - ln(b/a) as one.
  const double r = ix * ix;
  const double series =
      r * (1.0 / 12 - r * (1.0 / 120 - r * (1.0 / 252 - r * (1.0 / 240 - r * (1.0 / 132 - r * (691.0 / 32760 - r * (1.0 / 12)))))));
  const double ia2 = ia * ia, ib2 = ib * ib;
  const double ia4 = ia2 * ia2, ib4 = ib2 * ib2;
  const double half = 0.5 * z * ia * ib;
  const double twelfth = (z * (a + b)) * ia2 * ib2 * (1.0 / 12);
  const double rest = (ia4 - ib4) * (1.0 / 120) - (ia4 * ia2 - ib4 * ib2) * (1.0 / 252) +
                      (ia4 * ia4 - ib4 * ib4) * (1.0 / 240);
  const double logs = std::log((x * a) * ib);
  return ((logs - 0.5 * ix - series - shift) + (-half - twelfth + rest)) + (kEulerExact - kEulerRounded);
}

bool lane_path_available(lane_path path) {
  switch (path) {
    case lane_path::scalar: return true;
    case lane_path::sse2:
#if defined(__SSE2__)
      return true;
#else
      return false;
#endif
    case lane_path::avx2:
#if defined(TAVIK_X86)
      return processor_has_avx2();
#else
      return false;
#endif
    default: return true;
  }
}

lane_path best_lane_path() {
  if (lane_path_available(lane_path::avx2)) return lane_path::avx2;
  if (lane_path_available(lane_path::sse2)) return lane_path::sse2;
  return lane_path::scalar;
}

void digamma_lanes(const double* z, double* psi, int count, const double* recip, int recip_count,
                   lane_path path) {
  switch (resolve(path)) {
#if defined(TAVIK_X86)
    case lane_path::avx2: avx2_lanes(z, psi, count, recip, recip_count); return;
#endif
#if defined(__SSE2__)
    case lane_path::sse2: sse2_lanes(z, psi, count, recip, recip_count); return;
#endif
    default: scalar_lanes(z, psi, count, recip, recip_count); return;
  }
}

int series_length(double z, const double* recip, int recip_count) {
  if (!(z > 0.0) || std::isinf(z)) {
    // Outside the quadratic's reach: count the loop's terms.
    int k = 1;
    while (series_term(k, z, recip, recip_count) > kSeriesCut) ++k;
    return k;
  }
  // z/(k(k + z)) = c at k = (sqrt(z^2 + 4z/c) - z)/2; the terms fall by about 2t/k from
  // one k to the next, far more than their rounding, so the floating-point terms cross
  // the cut once and a short walk from the estimate finds the first k at or below it.
  const double estimate = 0.5 * (std::sqrt(z * z + 4.0 * z / kSeriesCut) - z);
  int k = estimate < 1.0 ? 1 : static_cast<int>(estimate);
  while (k > 1 && !(series_term(k - 1, z, recip, recip_count) > kSeriesCut)) --k;
  while (series_term(k, z, recip, recip_count) > kSeriesCut) ++k;
  return k;
}

double true_digamma(double x) {
  double shift = 0.0;
  while (x < 12.0) {
    shift += 1.0 / x;
    x += 1.0;
  }
  // psi(x) ~ ln x - 1/(2x) - sum_j B_2j/(2j x^2j); at x >= 12 the first omitted term,
  // 3617/(8160 x^16), is below 3e-18.
  const double r = 1.0 / (x * x);
  const double series =
      r * (1.0 / 12 - r * (1.0 / 120 - r * (1.0 / 252 - r * (1.0 / 240 - r * (1.0 / 132 - r * (691.0 / 32760 - r / 12.0))))));
  return std::log(x) - 0.5 / x - series - shift;
}

int series_length_from(double z, int guess, const double* recip, int recip_count) {
  // Both terms at once: the two divisions overlap, where the walk of series_length runs
  // a square root and then its terms one after another.
  if (guess >= 2 && z > 0.0 && !std::isinf(z)) {
    const double before = series_term(guess - 1, z, recip, recip_count);
    const double at = series_term(guess, z, recip, recip_count);
    if (before > kSeriesCut && !(at > kSeriesCut)) return guess;
  }
  return series_length(z, recip, recip_count);
}

double closed_digamma_series(double z, const double* recip, int recip_count) {
  int none = 0;
  return closed_digamma_series(z, recip, recip_count, &none);
}

double closed_digamma_series(double z, const double* recip, int recip_count, int* m_hint) {
  if (std::isnan(z)) return z;
  if (!(z >= 1e-3 && z <= 1e9)) {
    *m_hint = 0;
    return scalar_series(z, recip, recip_count);
  }
  const int m = series_length_from(z, *m_hint, recip, recip_count);
  *m_hint = m;
  if (m < kShortSeries) return scalar_series(z, recip, recip_count);
  // sum_{k=1..m} 1/k = psi(m + 1) + gamma and sum_{k=1..m} 1/(k + z) = psi(m + 1 + z) -
  // psi(1 + z), with psi(1 + z) = psi(z) + 1/z: the -1/z cancels and the constant leaves
  // gamma - 0.5772156649.
  return true_digamma(z) + digamma_difference(static_cast<double>(m) + 1.0, z) +
         (kEulerExact - kEulerRounded);
}

}  // namespace corsel
}  // namespace tavik
