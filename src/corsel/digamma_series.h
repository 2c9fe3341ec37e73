// The screening fit's truncated digamma series
//   psi_m(z) = -1/z - 0.5772156649 + sum_{k=1..m} (1/k - 1/(k + z)),
// m the first k whose term is not greater than 3e-7, evaluated two ways: term by term in
// lanes of several arguments at once (scalar, SSE2 and AVX2 paths, each bit for bit the
// scalar loop), and in closed form, psi(z) + psi(m + 1) - psi(m + 1 + z) + (gamma -
// 0.5772156649) with the true digamma psi, where m is found exactly as the loop finds it.
#ifndef TAVIK_CORSEL_DIGAMMA_SERIES_H
#define TAVIK_CORSEL_DIGAMMA_SERIES_H

#include "toolkit/gamma_series.h"

namespace tavik {
namespace corsel {

using toolkit::kEulerRounded;  // the series' constant, ten decimals
using toolkit::kSeriesCut;     // a term not above this ends the series

// The term-by-term paths. automatic is the widest the processor runs; a path it cannot
// run (avx2 on a processor without it, sse2 in a build without it) falls back to the
// next narrower one.
enum class lane_path { automatic, scalar, sse2, avx2 };

// The path `automatic` resolves to on this processor.
lane_path best_lane_path();
// Whether this processor and build run `path` as itself (scalar always does).
bool lane_path_available(lane_path path);

// psi[c] = psi_m(z[c]) for c = 0..count-1, term by term; 1/k is recip[k] for k <
// recip_count and 1.0/k beyond (the same double). A NaN argument gives NaN.
void digamma_lanes(const double* z, double* psi, int count, const double* recip, int recip_count,
                   lane_path path = lane_path::automatic);

// The m of the term-by-term loop for z: an estimate from the quadratic c k^2 + c z k = z
// (c = 3e-7), then the loop's own floating-point terms on either side of it. 1 for NaN.
int series_length(double z, const double* recip, int recip_count);

// The same m, starting from a guess (the m of a nearby z): the guess is taken when the
// loop's own terms cross the cut there (term m - 1 above it, term m not), which for z > 0
// happens at one k only, since the floating-point terms fall strictly; otherwise
// series_length. The guess may be anything (0: none).
int series_length_from(double z, int guess, const double* recip, int recip_count);

// psi_m(z) in closed form, within about 1e-13 of the term-by-term sum (its own rounding).
// NaN stays NaN; below z = 1e-3, above 1e9 or where m is short the loop itself is run.
double closed_digamma_series(double z, const double* recip, int recip_count);
// The same value, with *m_hint a guess of m (series_length_from) that receives the m
// found (0 where none is used), for a caller whose z moves a little from call to call.
double closed_digamma_series(double z, const double* recip, int recip_count, int* m_hint);

// Z_k, the largest double z at which the loop's k-th term, recip[k] - 1/(k + z) as every
// path rounds it, is not above the cut: the term exceeds the cut exactly when z > Z_k,
// since each of its operations rounds monotonically in z. Found by bisection over the
// doubles from the exact crossing c k^2/(1 - c k); for 1 <= k < recip_count (+inf for a
// k whose term never exceeds the cut, k >= 1/c).
double term_threshold(int k, const double* recip, int recip_count);

// The m of the loop for z from the thresholds: m is the first k with z <= Z_k, so a guess
// g with Z_{g-1} < z <= Z_g is the loop's m, and a guess a few off walks there. table[k]
// holds Z_k for 1 <= k < recip_count once found (NaN before; the caller owns the table
// and fills it with NaN once). Needs no division once the thresholds near m are known;
// falls back to series_length_from for z outside (0, inf), a far guess or m past the
// table.
int series_length_cached(double z, int guess, const double* recip, int recip_count, double* table);

// The closed form's psi_m(z) and Lanczos' ln Gamma(z) together with one division for both
// (two where m + 1 is past the reciprocal table): the shift of the digamma to z + 12 as
// one fraction, the asymptotic terms, psi(m + 1) - psi(m + 1 + z) and Lanczos' sum all take
// their reciprocals from the one reciprocal of the product of their denominators, and the
// two logarithms ln(z + 12) and ln(1 + z/(m + 1)) are taken as one. Within the closed
// form's bound of the loop (1e-13 max(1, |psi|)) and a few 1e-15 of lanczos_log_gamma;
// not the bits of closed_digamma_series or lanczos_log_gamma. *m_hint and table as for
// series_length_cached. Outside z in [1e-3, 12), or where m is short, it is
// closed_digamma_series with lanczos_log_gamma.
double closed_series_and_log_gamma(double z, const double* recip, int recip_count, double* table,
                                   int* m_hint, double* log_gamma);

// The digamma function psi(x) for x > 0 to about 1e-16 relative: the recurrence psi(x) =
// psi(x + 1) - 1/x up to x >= 12, then the asymptotic series through x^-14.
double true_digamma(double x);

}  // namespace corsel
}  // namespace tavik

#endif
