/* tavik: the exported numerical library.
 *
 * Every function here has its plain C name. Arrays are one-based ("offset"): a vector
 * over nl..nh is a pointer v with v[nl] its first element (nl is almost always 1 and
 * v[0] is never touched); a matrix is a block of row pointers m[nrl..nrh], each row a
 * separate heap block addressed m[i][ncl..nch]. Counts and indices are 32-bit ints,
 * reals are doubles; the single-precision family only completes the allocators.
 *
 * Failures are reported on the R console, never signalled: run-time errors print the
 * three-line banner of nrerror() and the function returns the fallback stated below.
 * The library keeps a little state between calls (the spare normal deviates and the
 * count chain's prior rate), so nothing here is reentrant or thread-safe.
 */
#ifndef TAVIK_H
#define TAVIK_H

#ifdef __cplusplus
extern "C" {
#endif

/* ---- One-based arrays and the run-time error report -------------------------------
 * Allocators print "allocation failure in dvector()" (and so on for each kind; the
 * matrices "allocation failure 1 in dmatrix()" for the row-pointer block and
 * "allocation failure 2 in dmatrix()" for a row) inside the three-line banner when the
 * heap refuses a request, and then return NULL. A matrix whose row failed still requests
 * its remaining rows, then releases what it obtained and returns NULL. */
float* vector(int nl, int nh);
int* ivector(int nl, int nh);
double* dvector(int nl, int nh);
float** matrix(int nrl, int nrh, int ncl, int nch);
double** dmatrix(int nrl, int nrh, int ncl, int nch);
int** imatrix(int nrl, int nrh, int ncl, int nch);
/* Row-pointer view of rows oldrl..oldrh of a, renumbered from newrl, column newcl being
 * column oldcl of a; oldch is ignored. Shares a's elements. */
float** submatrix(float** a, int oldrl, int oldrh, int oldcl, int oldch, int newrl, int newcl);
/* Row-pointer view over nrl..nrh x ncl..nch of a contiguous row-major block a. */
float** convert_matrix(float* a, int nrl, int nrh, int ncl, int nch);
void free_vector(float* v, int nl);
void free_ivector(int* v, int nl);
void free_dvector(double* v, int nl);
/* Release rows nrh down to nrl, then the row-pointer block. */
void free_matrix(float** m, int nrl, int nrh, int ncl);
void free_dmatrix(double** m, int nrl, int nrh, int ncl);
void free_imatrix(int** m, int nrl, int nrh, int ncl);
/* Release a view's row-pointer block only; the elements stay with their owner. */
void free_submatrix(float** b, int nrl);
void free_convert_matrix(float** b, int nrl);
/* Prints "Numerical Recipes run-time error...", error_text and "...now exiting to
 * system..." as three lines, and returns 0. It never ends the process. */
int nrerror(const char* error_text);
/* ---- end of one-based arrays ---- */

/* ---- Dense linear algebra ---- */
/* ---- end of dense linear algebra ---- */

/* ---- Incomplete gamma functions ---- */
/* ---- end of incomplete gamma functions ---- */

/* ---- Normal distribution functions and quantiles ---- */
/* ---- end of normal distribution functions and quantiles ---- */

/* ---- Gamma-family scalar functions ---- */
/* ---- end of gamma-family scalar functions ---- */

/* ---- Sorting, ranking and vector summaries ---- */
/* ---- end of sorting, ranking and vector summaries ---- */

/* ---- Random variate generators ---- */
/* ---- end of random variate generators ---- */

/* ---- Random permutations and subsets ---- */
/* ---- end of random permutations and subsets ---- */

/* ---- Log densities ---- */
/* ---- end of log densities ---- */

/* ---- Generalized-normal mixture density and sampler ---- */
/* ---- end of generalized-normal mixture density and sampler ---- */

/* ---- Screening engines ---- */
/* ---- end of screening engines ---- */

/* ---- Empirical null estimators ---- */
/* ---- end of empirical null estimators ---- */

/* ---- Psi scores ---- */
/* ---- end of psi scores ---- */

/* ---- .C entries (called from R) ---- */
void tavik1(const double* data, const int* max_neighbours, const int* n, const int* p,
            const double* q_threshold_1, const double* q_threshold_2, const int* k_max,
            const int* k_min, const int* sweeps);
void tavik_sub(const double* data, const int* max_neighbours, const int* n, const int* p,
               const double* q_threshold_1, const int* k_max, const int* k_min,
               const int* sweeps);
void pcorsel1(const int* first, const int* second, const double* score, const int* n,
              const int* k_max, const int* k_min, const int* sweeps);
void allR(const int* counts, const int* m, const int* n, const int* sweeps,
          const double* proposal_sd);
/* ---- end of .C entries ---- */

#ifdef __cplusplus
}
#endif

#endif /* TAVIK_H */
