// Normal scores and the stratified subsample that both screening stages of graph
// learning share.
#ifndef TAVIK_CORZ_SCORE_NORMALISATION_H
#define TAVIK_CORZ_SCORE_NORMALISATION_H

#include <cstdint>

#include "host/host.h"
#include "toolkit/sorting.h"

namespace tavik {
namespace corz {

// At most this many pairs go to one screening fit (the .C entries, and exact = TRUE in
// the R functions, which may ask for a larger subsample at large p).
constexpr int kSubsampleLimit = 100000;

// The normal score -inverse_normal_cdf_log(gauss_cdf_ln(-|z|) + ln 2): the standard
// normal quantile whose upper tail is the two-sided p-value 2 Phi(-|z|), so that
// Phi(-s) = 2 Phi(-|z|). The sign of z is lost.
// A score whose two-sided p-value rounds to 1 (z = 0, or the log-probability 0 or too
// close to 0 for the log-scale quantile) has the true value -infinity, which no mixture
// can be fitted to; it gets kNormalScoreFloor, the normal score of the largest double
// below 1, finite and below every other normal score. NaN stays NaN. Beyond |z| = 1e61,
// where the quantile's tail rational overflows, the score is that rational's linear
// limit, capped at the largest double: finite and non-decreasing in |z| for every finite
// z (an infinite z keeps the infinite score).
double normal_score(double z);

// -qnorm(2^-53, lower.tail = FALSE) in R: the normal score of the p-value 1 - 2^-53.
constexpr double kNormalScoreFloor = -8.2095361516013856;

// normal_score from the two-sided p-value itself: P = erfc(|z|/sqrt 2) and s = -Phi^{-1}(P)
// by Acklam's rational with one Halley step, whose residual Phi(x) - P comes from erfc of
// a positive argument, where erfc keeps its relative precision; where P > 1/2 (|z| below
// Phi^{-1}(3/4)) from Q = erf(|z|/sqrt 2) = 1 - P instead, s = Phi^{-1}(Q), so that small
// scores keep theirs. erf, erfc and the exponentials are lane arithmetic
// (toolkit/normal_tail_lanes.h), the same bits on every path and machine. Bound: within
// 2e-14 max(1, |s|) of the exact normal score up to |z| = kDirectScoreEnd (a native test
// shows it against R's quantiles and on a dense grid), where normal_score's own error
// reaches about 1.2e-9 max(1, |s|); below the floor it gives the floor, as normal_score
// does. Beyond kDirectScoreEnd, where P nears the smallest normal double, and for NaN
// and infinities it is normal_score, never below its own value at the bound; the
// positive side below the bound is capped at that value and the negative side at 0, so
// the form is monotone across both switches.
double normal_score_direct(double z);
constexpr double kDirectScoreEnd = 37.5;

// How a conversion forms its normal scores: normal_score (the .C entries, and the R
// functions under exact = TRUE) or normal_score_direct (the R functions' defaults).
enum class normal_form { chain, direct };

// The order of the subsample's ranks and the width of its strata (toolkit/sorting.h),
// which the standalone screen shares.
using toolkit::ascending_order;
using toolkit::stratum_width;

// The stratum width that leaves at most `rows` of `pair_count` pairs in the subsample,
// ceil(N / rows): stratum_width(N) at rows = kSubsampleLimit, and 1 (every pair
// screened) when N <= rows. rows >= 1.
int subsample_width(std::int64_t pair_count, int rows);

// scores[k] <- normal_score(scores[k]) for k = 1..n, in fixed chunks on the library's
// threads. A chunk holding a score whose conversion could print a report (NaN, or |z|
// of 1e70 or more) is converted on the calling thread after the others, in index order, so
// the console shows what the serial loop shows. Polls `interrupt` between chunks.
// With form = direct every score is normal_score_direct's instead (the same deferral).
void normal_scores(std::int64_t n, double* scores, host::interrupt_poll& interrupt,
                   normal_form form = normal_form::chain);
// The same conversion from in[1..n] into out[1..n] (in == out allowed), in one pass: the
// bits and the console of copying in to out first and converting out in place.
void normal_scores(std::int64_t n, const double* in, double* out,
                   host::interrupt_poll& interrupt, normal_form form = normal_form::chain);

// The lanes normal_scores converts in: one score at a time, two (SSE2, or the target's
// 16-byte vectors) or four (AVX, when the processor has it). Every path gives
// normal_score's bits; normal_scores takes the widest available for the chain, two lanes
// for the direct form.
enum class score_lanes { scalar, two, four };
bool score_lanes_available(score_lanes path);
score_lanes best_score_lanes();
// out[0..count) <- normal_score(in[0..count)) on the calling thread along `path` (the
// scalar path when it is not available); in == out allowed. Prints what normal_score
// prints, score by score, for inputs that are not printless.
void normal_scores_on(const double* in, double* out, std::int64_t count, score_lanes path);

// out[0..count) <- normal_score_direct(in[0..count)) along `path`, as normal_scores_on.
void normal_scores_direct_on(const double* in, double* out, std::int64_t count,
                             score_lanes path);

// The working set handed to a screening engine from the first `pair_count` pairs of the
// pair list of p variables (nodes from the pair index): with width <= 1 every pair in
// pair-index order; otherwise order[1..N] gets the pair indices in ascending normal
// score (ascending_order) and one pair is drawn from every block of `width` consecutive ranks,
// plus one from the shorter last block, each draw in its own bracket. The working set
// needs room for min(N, 100000) rows. Returns its row count N'.
// Only the draws stay on the calling thread; a tie between pairs of equal score may give
// a row the other pair's nodes, never another score.
int stratified_subsample(int pair_count, int width, const double* normal, int p, int* order,
                         int* set_first, int* set_second, double* set_score,
                         host::interrupt_poll* interrupt = nullptr);

// The draws of the subsample alone: for every block of `width` consecutive ranks of the
// first n pairs, in block order, one uniform picks the rank in the block (draw_index,
// all in one bracket), and visit(row, rank) receives the row of the working set and the
// rank (1..n in 64 bits, ascending score) whose pair it takes; a shorter last block takes one more.
// The ranks do not depend on the scores, so a caller may draw them before it knows which
// pair holds a rank. Returns the rows. width >= 2.
template <class Visit>
int draw_subsample_ranks(std::int64_t n, int width, Visit&& visit) {
  const int blocks = static_cast<int>(n / width);
  const int rest = static_cast<int>(n - static_cast<std::int64_t>(blocks) * width);
  // One bracket for the whole subsample: the same uniforms as a bracket per draw.
  host::draw_block block;
  for (int i = 1; i <= blocks; ++i)
    visit(i, static_cast<std::int64_t>(i - 1) * width + host::draw_index(width));
  if (rest > 0) visit(blocks + 1, static_cast<std::int64_t>(blocks) * width + host::draw_index(rest));
  return rest > 0 ? blocks + 1 : blocks;
}

// rank[1..N'] <- the ranks stratified_subsample takes from `pair_count` pairs at stratum
// width `width`, drawn as it draws them; returns N' (0 and no draw when width <= 1).
// rank needs room for min(N, 100000) entries.
int subsample_ranks(int pair_count, int width, int* rank);

}  // namespace corz
}  // namespace tavik

#endif
