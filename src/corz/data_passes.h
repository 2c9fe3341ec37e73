// Whole-matrix passes of the R functions' data checks and results on the library's
// threads (the proof that each gives the bits of the R expression it replaces heads
// data_passes.cpp). Matrices are column-major n x p; every pass returns its reason
// (done, interrupted, or a failure to start) and writes only its outputs.
#ifndef TAVIK_CORZ_DATA_PASSES_H
#define TAVIK_CORZ_DATA_PASSES_H

#include <climits>
#include <cstdint>

#include "host/reason.h"

namespace tavik {
namespace corz {

using host::reason;

// R's NA_integer_.
constexpr int kIntegerNa = INT_MIN;

// Per column j (0-based): nonfinite[j] whether it holds NA, NaN or +-Inf (for integers,
// NA); constant[j] whether every value equals the first row's (0 when n is 0).
reason column_flags(const double* x, std::int64_t n, std::int64_t p, int* nonfinite, int* constant);
reason column_flags(const int* x, std::int64_t n, std::int64_t p, int* nonfinite, int* constant);

// out = in op c_j, element by element in column j (out may be in): abs_times |x| c_1,
// times x c_j, minus x - c_j, divide x / c_j, square x x (factor unused). With
// `squares`, also the square of every result element there, in the same pass.
enum class column_op { abs_times, times, minus, divide, square };
reason column_pass(const double* in, double* out, std::int64_t n, std::int64_t p, column_op what,
                   const double* factor, double* squares = nullptr);

// The two products of a block power iteration on z (n x p, column-major) with v (p x k):
// w = z v (n x k; skipped when v is null, w then given), then out = z^T w (p x k;
// skipped when out is null). Every entry is a sum from +0 in index order
// (over the columns of z for w, over the rows for out), each term one product: the
// order in which the reference BLAS's dgemm and dgemv form them, so that on finite
// values the bits are those of crossprod(z, z %*% v) in R linked to it, and the same
// on every machine and for every thread count.
reason leading_products(const double* z, std::int64_t n, std::int64_t p, const double* v,
                        std::int64_t k, double* w, double* out);

// out[, c] = x[, first[c]] * x[, second[c]] for c in [0, count) (0-based columns of the
// n-row x; out n x count): one IEEE product per element, the bits of R's
// x[, i] * x[, j].
reason column_products(const double* x, std::int64_t n, const int* first, const int* second,
                       std::int64_t count, double* out);

// The pairs i < j of p >= 2 nodes in the order (1,2), (1,3), ..., (p-1,p), one-based,
// into i[0..P-1] and j[0..P-1] with P = p (p - 1) / 2.
reason pair_index(int p, int* i, int* j);

}  // namespace corz
}  // namespace tavik

#endif  // TAVIK_CORZ_DATA_PASSES_H
