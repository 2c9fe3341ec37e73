// The allocating dense linear algebra for the library's own callers: the same
// operations as the exported ludcmp, matrix_logdet, matrix_inverse, matrix_inverse_diag
// and choldc (see tavik.h), except that a failed scratch allocation, after its report,
// propagates as abandon_call instead of being caught, so the caller's entry abandons
// the call. The non-allocating operations (lubksb, products, copies) are called by
// their exported names.
#ifndef TAVIK_TOOLKIT_LINEAR_ALGEBRA_H
#define TAVIK_TOOLKIT_LINEAR_ALGEBRA_H

namespace tavik {
namespace toolkit {

void ludcmp(double** a, int n, int* piv, double* d);
double matrix_logdet(double** a, int n);
double matrix_inverse(double** a, double** y, int n);

// The same two operations on scratch the caller holds, for loops that invert one small
// matrix after another: scale[1..n] (row scales), piv[1..n] (pivot record) and
// col[1..n] (one column of the solve), each of at least n elements. They allocate
// nothing and give the allocating versions' results to the bit.
void ludcmp(double** a, int n, int* piv, double* d, double* scale);
double matrix_inverse(double** a, double** y, int n, double* col, int* piv, double* scale);
int matrix_inverse_diag(double** a, double** y, double* diag, int n);
int choldc(double** a, int n, double** L);

}  // namespace toolkit
}  // namespace tavik

#endif
