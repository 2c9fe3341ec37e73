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

// Lanes: lu_lanes_width(path) matrices of one size factored and solved side by side, lane
// l holding matrix l with entry (r, c) at a[(r + c * n) * width + l]. Every lane takes the
// operations lu_corner takes on its own matrix in the same order, with its own pivot rows
// (an exchange only moves entries, lane by lane), and nothing fuses, so lane l's y has
// lu_corner's bits for matrix l.
// The code the lanes run on: the target's own vectors (16-byte pieces on x86-64, four
// lanes), AVX2 registers (four lanes) or AVX-512 registers (eight) where the processor
// and the operating system have them. The same bits on every path; the plain one is not
// faster than lu_corner one matrix at a time. A path that is missing runs the plain code
// at its width.
enum class lu_lanes { plain, avx2, avx512 };
constexpr int kLuLanesMost = 8;
constexpr int lu_lanes_width(lu_lanes path) { return path == lu_lanes::avx512 ? 8 : 4; }
bool lu_lanes_available(lu_lanes path);
lu_lanes best_lu_lanes();
// Doubles of work lu_corner_lanes needs at size n, on any path.
constexpr int lu_lanes_work(int n) { return 3 * n * kLuLanesMost + n * n + 3 * n; }
// lu_corner on each lane of a (factored in place), n >= 2: y[l] = lane l's (P11, P21, P12,
// P22); piv holds n * width ints. Lanes from `used` on are padding (used < 0: none). When
// some lane's matrix has a row that ludcmp reports, the lanes in use go through lu_corner
// instead, in lane order, so that the reports are lu_corner's too (the padding's y is
// then not written).
void lu_corner_lanes(double* a, int n, double* work, int* piv, double (*y)[4], lu_lanes path,
                     int used = -1);

}  // namespace corz
}  // namespace tavik

#endif
