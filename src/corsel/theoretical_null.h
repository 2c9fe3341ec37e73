// The theoretical null of the screened normal scores, for sets too small for the mixture
// fit to tell signal from null (screen_options::theoretical_below).
#ifndef TAVIK_CORSEL_THEORETICAL_NULL_H
#define TAVIK_CORSEL_THEORETICAL_NULL_H

#include "corsel/screening_engine.h"

namespace tavik {
namespace corsel {

// ord[1..n] = the ascending order of score[1..n] (indexx, as the engine orders), fdr and
// q in that order: fdr[r] = n S0(x_r) / (n - r + 1) with S0 the upper tail of N(0, 1) and
// a null share of 1, q the running minimum from the smallest score up: the engine's rule,
// which with this null gives Benjamini and Hochberg's adjusted values of the one-sided
// p-values S0(x). `fit`, when given, describes that null (k = 0, no mixture fitted;
// empirical with mean 0 and sd 1, so that null_tail reproduces it). Draws nothing.
void theoretical_screen(int n, const double* score, int* ord, double* fdr, double* q,
                        mixture_fit* fit);

}  // namespace corsel
}  // namespace tavik

#endif
