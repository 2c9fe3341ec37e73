// A private twin of ludcmp + lubksb for the psi scores' small matrices: one contiguous
// column-major block instead of row pointers, code specialised by size, and only the two
// unit right-hand sides the psi score needs. Every value that it writes is the value the
// exported functions write, to the bit: the same operations on the same operands in the
// same order for every entry (only the order in which independent entries are visited
// differs, and no operation is fused).
#ifndef TAVIK_CORZ_SMALL_LU_H
#define TAVIK_CORZ_SMALL_LU_H

namespace tavik {
namespace corz {

// Sizes up to this one have code of their own; larger ones take the generic loop.
constexpr int kSmallLuLargestFixed = 16;

// ludcmp on a[row + col * n] (0-based, column-major n x n): a becomes the LU form that
// ludcmp leaves in its rows (transposed into this layout), piv[0..n) the 0-based pivot
// rows, scale[0..n) scratch. Reports "Singular matrix in routine LUDCMP" through nrerror
// for every row with no entry above 0 in absolute value, in row order, as ludcmp does.
void small_ludcmp(double* a, int n, int* piv, double* scale);

// lubksb on the unit right-hand sides e_1 and e_2 (n >= 2) from small_ludcmp's a and piv:
// x1[0..n) and x2[0..n) become the two solutions, the first two columns of the inverse.
void small_solve_first_two(const double* a, int n, const int* piv, double* x1, double* x2);

// The ridged sub-matrix Q[a][b] = cov[set[a]][set[b]] (+ ridge on the diagonal, added as
// one addition) on the 0-based list set[0..n), n >= 2, factored and solved as above.
// work holds n * n + 3 * n doubles, piv n ints. Gives y[0] = P11, y[1] = P21, y[2] = P12,
// y[3] = P22 of the unsymmetrised inverse, the values that matrix_inverse's columns
// 1 and 2 hold before its symmetrising pass.
void ridged_inverse_corner(double* const* cov, const int* set, int n, double ridge, double* work,
                           int* piv, double y[4]);

// The same from a matrix the caller has gathered and ridged: a[row + col * n], n >= 2,
// is factored in place; work holds 3 * n doubles.
void lu_corner(double* a, int n, double* work, int* piv, double y[4]);

}  // namespace corz
}  // namespace tavik

#endif
