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

// EstNull_fdr's *mu and *sigma, with its bits (each frequency's four sums in the order
// k = 1..n), found by computing the frequencies in blocks of 16 only up to the block that
// holds the first one whose modulus falls to n^(-gamma); the frequencies of a block run
// on the library's threads, each on one thread, so the result is the same for any
// thread count. Interrupts are polled between blocks. n >= 1.
void estimate_null(const double* x, int n, double gamma, double* mu, double* sigma);

// The upper tail P(Z >= (x - mu)/sigma) of a normal law, 0.5 erfc(z / sqrt 2).
double normal_upper_tail(double x, double mu, double sigma);

}  // namespace corsel
}  // namespace tavik

#endif
