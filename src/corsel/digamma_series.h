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

// The digamma function psi(x) for x > 0 to about 1e-16 relative: the recurrence psi(x) =
// psi(x + 1) - 1/x up to x >= 12, then the asymptotic series through x^-14.
double true_digamma(double x);

}  // namespace corsel
}  // namespace tavik

#endif
