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

}  // namespace corsel
}  // namespace tavik

#endif
