// The candidate screen of the near-copy check: pairs of unit columns that may have |r|
// above a threshold, in time linear in n p, none of |r| > threshold ever missed (the
// proof heads copy_screen.cpp).
#ifndef TAVIK_CORZ_COPY_SCREEN_H
#define TAVIK_CORZ_COPY_SCREEN_H

#include <algorithm>
#include <cstdint>
#include <vector>

#include "host/reason.h"

namespace tavik {
namespace corz {

using host::reason;

// The most candidates the screen keeps before it gives up: max(1e6, 50 p), where
// computing every correlation is cheaper.
inline double copy_screen_limit(int p) { return std::max(1e6, 50.0 * p); }

// u: n x p unit columns, column-major; threshold in [0, 1); rows per block 1 to
// min(12, n). On done, `pairs` holds the candidates i p + j (zero-based columns i < j),
// ascending, or is empty with `overflow` set when they grew past copy_screen_limit(p). refused: a threshold too close to 1 for the grid.
// Runs on the library's threads; the result does not depend on their number.
reason copy_screen(const double* u, int n, int p, double threshold, int rows,
                   std::vector<std::uint64_t>& pairs, bool& overflow);

}  // namespace corz
}  // namespace tavik

#endif  // TAVIK_CORZ_COPY_SCREEN_H
