// Empirical-null estimators from the empirical characteristic function (Jin and Cai),
// internal interface. These versions let abandon_call propagate (a work vector could not
// be allocated; nothing was set); the exported functions of the same names catch it.
#ifndef TAVIK_CORSEL_EMPIRICAL_NULL_H
#define TAVIK_CORSEL_EMPIRICAL_NULL_H

namespace tavik {
namespace corsel {

// *mu, *sigma: the null mean and standard deviation estimated from x[1..n] at the first
// frequency t = i/200 (i = 1..1000) where the modulus falls to n^(-gamma), else t = 5.
// n < 1 prints one line and sets both to NaN. Returns 0.
int EstNull_fdr(const double* x, int n, double gamma, double* mu, double* sigma);

// The largest of 0 and the estimates 1 - sum_i f_i w_i c_i / sum_i w_i over the frequencies
// 0.1 j, j = 0..floor(sqrt(ln n)/0.1), of the share of non-null scores among x[1..n]
// standardised by u and s. n < 1 prints one line and returns NaN.
double EpsEst_fdr(const double* x, int n, double u, double s);

// The central empirical null of the sorted scores sorted[1..n]: the normal law whose
// truncation to the window median +- 2 MAD (MAD scaled by 1.4826, as R's mad) has the
// mean and variance of the scores inside the window, that is the maximum-likelihood
// normal fitted to the centre alone (a truncated normal with fixed bounds is an
// exponential family in the mean and the mean square). Found by moment matching: from
// the window's own mean and sd, mu += mean - E, sigma *= sqrt(var / V), E and V the
// truncated moments, until both change by less than 1e-12 (at most 500 rounds). Signals
// far in the upper tail barely enter the window, so they barely move the estimate.
// Returns false, with *mu and *sigma NaN, when the MAD is 0 or not finite, fewer than 3
// scores lie in the window, or the rounds leave a value that is not finite.
bool central_null(const double* sorted, int n, double* mu, double* sigma);

// The median of |sorted[r] - median| over r = 1..n (sorted ascending, no NaN): the value a
// sort of the distances puts in the middle (the mean of the middle two for even n). The
// distances fall over the scores at or below the median and rise over those above it
// (the rounded difference is monotone in the score), so a merge of the two runs from the
// median outwards meets them in ascending order: O(n), no sort, no copy.
double median_distance(const double* sorted, int n, double median);

// The upper tail P(Z >= (x - mu)/sigma) of a normal law, 0.5 erfc(z / sqrt 2).
double normal_upper_tail(double x, double mu, double sigma);

}  // namespace corsel
}  // namespace tavik

#endif
