// A second look at a screen whose null-only fit won: whether the upper tail of the
// screened scores holds more scores than the central empirical null allows, and then the
// central null's q-values in place of the null-only fit's ones. The stochastic fit sees a
// signal only when enough of its steps visit it: at a share of 4e-5 (band data at p =
// 100,000) the null-only fit wins though the tail holds dozens of scores where the null
// expects one.
#ifndef TAVIK_CORZ_TAIL_SIGNAL_H
#define TAVIK_CORZ_TAIL_SIGNAL_H

#include "corsel/screening_engine.h"

namespace tavik {
namespace corz {

// Scores above the point where the central null expects one screened score (of `rows`)
// that show a signal: under that null their count is about Poisson(1), whose tail at 8
// is 1e-5, a margin for the dependence of pair scores that share a variable and for the
// null estimated from the same scores.
constexpr int kTailSignalCount = 8;

// table[1..rows][1..4] as the engine leaves it (nodes, score ascending, q-value) after
// the null-only fit won. When the central null of the scores (corsel::central_null) can
// be formed and at least kTailSignalCount scores lie above x1, the score whose upper tail
// under that null is 1 / rows, the q-values become the central null's (fdr min(1, rows
// S0(x_r) / (rows - r + 1)), made monotone as the engine does) and the fit records the
// null (empirical, null_mean, null_sd; k stays 1, so its criteria still say that the
// null-only fit won), so that corsel::null_tail applies it to every pair. Returns whether
// it did; otherwise nothing changes. Draws nothing.
bool central_null_tail_signal(double** table, int rows, corsel::mixture_fit* fit);

}  // namespace corz
}  // namespace tavik

#endif
