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
/* Matrices are double** over [1..n][1..n] (or m x n), vectors double* over [1..n]; row
 * and column 0 are never touched. Every sum is one accumulator in index order.
 * The allocating functions (ludcmp, matrix_logdet, matrix_inverse, matrix_inverse_diag,
 * choldc) take one-based scratch vectors from the allocator family; when one is refused
 * its report is printed and the input matrix is left untouched, with the results below.
 *
 * ludcmp ("LU decomposition"): Crout's LU with partial pivoting on implicitly scaled
 * rows, in place: a gets U on and above the diagonal and L's multipliers below (unit
 * diagonal not stored), piv[j] = the row exchanged with row j at step j, *d = +1 or -1
 * by the parity of the exchanges. An all-zero row prints "Singular matrix in routine
 * LUDCMP" (three-line banner) and factorisation goes on; an exactly zero pivot becomes
 * 1e-20 without a report. Scaled ties go to the later row. When no row's scaled value
 * compares (inf * 0 or NaN, as in a zero or NaN column), row j stays the pivot row.
 * Refused scratch: a untouched, piv[j] = j, *d = 1. */
void ludcmp(double** a, int n, int* piv, double* d);
/* lubksb ("LU back-substitution"): solves A x = b from ludcmp's a and piv, b replaced by
 * x. Leading zeros of the permuted b are skipped in the forward pass. */
void lubksb(double** a, int n, const int* piv, double* b);
/* ln|det a| from the LU pivots (the sign is dropped); a is left in its LU form. A
 * singular matrix gives a finite value containing ln(1e-20). 0 for n <= 0.
 * Refused scratch: NaN. */
double matrix_logdet(double** a, int n);
/* y = a^-1, symmetrised ((y[i][j] + y[j][i]) * 0.5, row-major), column by column from the
 * LU form that a is left in; returns ln|det a|. n <= 0: returns 0, nothing written.
 * Refused scratch: returns NaN and y is filled with NaN. */
double matrix_inverse(double** a, double** y, int n);
/* As matrix_inverse, with diag[i] = the i-th pivot of U (permuted row order) in place of
 * the log-determinant; returns 0. Refused scratch: y and diag filled with NaN. */
int matrix_inverse_diag(double** a, double** y, double* diag, int n);
double matrix_trace(double** a, int n);
int matrix_sum(double** a, double** b, double** c, int m, int n);
/* c = a b (m x n times n x p), y = a x, and x' a y summed as (a[i][j]*x[i])*y[j] row by
 * row. The running sums are kept in c and y themselves, so neither may share storage
 * with an input; an inner count of 0 gives zeros. The int functions return 0. */
int matrix_multiply(double** a, double** b, double** c, int m, int n, int p);
int matrix_vector_prod(double** a, const double* x, double* y, int m, int n);
double vector_matrix_vector(const double* x, double** a, const double* y, int m, int n);
/* Source first. */
void copy_vector(const double* src, double* dst, int n);
void copy_matrix(double** src, double** dst, int m, int n);
/* choldc ("Cholesky decomposition"): reads the diagonal and upper triangle of a, writes
 * the factor's strict lower part into a's strict lower triangle, and on success sets
 * every entry of L to the lower-triangular factor (L L' = a) and returns 0. A pivot
 * <= 0 prints "choldc failed" (no newline, no banner) and returns 1 with L unwritten.
 * Refused scratch: returns 1, a and L untouched. */
int choldc(double** a, int n, double** L);
/* ---- end of dense linear algebra ---- */

/* ---- Incomplete gamma functions ---- */
/* P(a, x) = gamma(a, x)/Gamma(a) and Q = 1 - P, shape a first. None keeps state; every
 * report is an nrerror() banner, after which the function goes on as stated.
 * gammln: ln Gamma(xx) by the six-coefficient Lanczos series (about 2e-10), xx > 0
 * unchecked; gammln(0.5) = 0.5723649429133815.
 * gser ("gamma by series") writes *lg = ln Gamma(a) first, then *out = P(a, x) by the
 * power series (100 terms, relative 3e-7); x <= 0 gives 0 (x < 0 reports "x less than 0
 * in routine GSER"); a series that runs out of terms reports and leaves *out unwritten.
 * gserln: the same, *out = ln P (500 terms, 1e-9), -inf for x <= 0, reports "...GSERLN".
 * gcf ("gamma by continued fraction"): *lg first, then *out = Q(a, x) by the fraction
 * (100 steps, 3e-7), meant for x >= a + 1; gcfln: *out = ln Q (500 steps, 1e-9). When the
 * fraction does not converge they report ("...in routine GCF"/"GCFLN") and leave *out
 * unwritten. At x = +inf both write Q = 0 (ln Q = -inf) at once, without a report.
 * gammp/gammq: the series for x < a + 1, the fraction from there on. x < 0 or a <= 0
 * reports "Invalid arguments in routine GAMMP" (GAMMQ) and computes on. A series value
 * that is not there (x < 0, terms run out) counts as P = 0, so gammp gives 0 and gammq 1.
 * Chosen: when the fraction does not converge they return its last convergent (within a
 * few 1e-6 near a = 1e4, x = a + 1.5), never an unset value. a <= 0 yields what the
 * formulas give: 1 for gammp at a = 0 (the point mass at 0), NaN for a < 0 in general.
 * gammp(a, +inf) = 1, gammq(a, +inf) = 0.
 * gammpln: *tail = 1 and ln P by gserln for x < a + 1 (-inf when x <= 0 or the series
 * fails), otherwise *tail = -1 and ln Q by gcfln (its last convergent if it fails; -inf
 * at x = +inf). It never converts between the tails; the report for x < 0 or a <= 0 is
 * the GAMMP text. */
double gammln(double xx);
void gser(double* out, double a, double x, double* lg);
void gserln(double* out, double a, double x, double* lg);
void gcf(double* out, double a, double x, double* lg);
void gcfln(double* out, double a, double x, double* lg);
double gammp(double a, double x);
double gammq(double a, double x);
double gammpln(double a, double x, int* tail);
/* ---- end of incomplete gamma functions ---- */

/* ---- Normal distribution functions and quantiles ---- */
/* Standard normal Phi and its quantile, each on the linear and the log scale; nothing
 * keeps state and only inverse_t_cdf prints.
 * gauss_cdf: 1/2 -+ P(1/2, x^2/2)/2 by gammp (3e-7); exactly 0.5 at 0 and wherever x^2/2
 * underflows; the lower tail is a difference and reaches 0 (gauss_cdf(-40) = 0).
 * gauss_cdf_ln: ln Phi(x) from gammpln (1e-9), full relative accuracy in the lower tail
 * however far (gauss_cdf_ln(-40) is about -804.608); -ln 2 at 0; -inf at -inf, 0 at +inf.
 * Chosen: above x of about 37.6, where e^-w (w = ln Phi(-x)) overflows, it returns
 * -e^w, the value of ln(1 - Phi(-x)) to double precision, instead of inf.
 * inverse_normal_cdf: Acklam's approximation (1.15e-9 relative; break points 0.02425 and
 * 0.97575) and one Halley step with erfc. Chosen: the limits qnorm gives outside
 * 0 < p < 1: -inf at p = 0, +inf at p = 1, NaN below 0, above 1 or for NaN. Below p of
 * about 5e-311 (x below about -37.68), where the step's exp(x^2/2) overflows, the
 * unrefined approximation is returned (finite to the smallest subnormal).
 * inverse_normal_cdf_log: the quantile of p = e^L, L < 0; the lower region L < -3.719339
 * is never refined, so L = -1000 gives about -44.6158. Chosen: L = -inf gives -inf,
 * L = 0 (either sign) +inf, L > 0 or NaN gives NaN; for 0 < -L below about 1.1e-16,
 * where e^-L - 1 rounds to 0, ln(1 - p) is taken as ln(-L) and the result is unrefined
 * (p rounds to 1), so it stays finite (about 8.49 at L = -1e-17).
 * inverse_t_cdf: t >= 0 with P(|T| > t) = P, T Student-t with n degrees of freedom, by
 * Hill's approximation (a few per cent for n <= 5, within about 0.01 from n = 10; n = 1
 * exact). n <= 0 prints "tquantile(P, n): error: second argument must be >= 1 !", P
 * outside (0, 1] "...: error: first argument must be in (0.0, 1.0] !" (P as %f, no
 * newline, degrees of freedom tested first); both return 0. */
double gauss_cdf(double x);
double gauss_cdf_ln(double x);
double inverse_normal_cdf(double p);
double inverse_normal_cdf_log(double L);
double inverse_t_cdf(double P, int n);
/* ---- end of normal distribution functions and quantiles ---- */

/* ---- Gamma-family scalar functions ---- */
/* No state, no reports, no argument checks.
 * loggamma: gammln under a second name, bit for bit.
 * logpum: ln n! = ln 1 + ... + ln n summed upwards; 0 for n <= 0.
 * logsum: ln(e^a + e^b), forming only a non-positive exponent, so it never overflows;
 * logsum(a, a) = a + ln 2. Chosen: two equal infinities give that infinity
 * (logsum(-inf, -inf) = -inf, ln 0), where the formula would form e^NaN.
 * diGamma and derivative_gamma (the same function): psi(x), x > 0, by the series
 * -1/x - 0.5772156649 + sum_k (1/k - 1/(k + x)), stopped after the first term <= 3e-7.
 * It is low by about sqrt(3e-7 x) (5.5e-4 at x = 1) and takes about sqrt(x/3e-7)
 * terms. Chosen: the series runs while a term exceeds 3e-7, so a NaN argument returns
 * NaN after one term instead of looping for ever. */
double loggamma(double x);
double logpum(int n);
double logsum(double a, double b);
double diGamma(double x);
double derivative_gamma(double x);
/* ---- end of gamma-family scalar functions ---- */

/* ---- Sorting, ranking and vector summaries ---- */
/* All arrays one-based over [1..n]; nothing here allocates, reports or keeps state.
 * indexx ("index by heapsort"): fills index[1..n] with a permutation of 1..n such that
 * key[index[1]] <= ... <= key[index[n]]; the keys are not moved. The heap procedure is
 * fixed, so equal keys come out in heap order, not input order: (5, 5, 5) gives
 * (2, 3, 1), (2, 2) gives (2, 1). Comparisons are strict less-than, so a NaN key acts as
 * a tie; the result is still a permutation. n = 1 gives index[1] = 1; n <= 0 writes
 * nothing. Any n up to INT_MAX: the sift's doubled child position is never formed past
 * n, so it cannot overflow. indexx_integer is the same heap over int keys (its pivot
 * held as a double). */
void indexx(int n, const double* key, int* index);
void indexx_integer(int n, const int* key, int* index);
/* Scatter back through an index: dst[index[j]] = src[j] for j = 1..n; only the positions
 * of dst that the index names are written. */
void indexx_convert_double(int n, const int* index, const double* src, double* dst);
void indexx_convert_integer(int n, const int* index, const int* src, int* dst);
/* Summaries over x[1..n], n >= 1 (x[1] is read whatever n is). Comparisons are strict:
 * ties keep the earlier value or position, and a NaN after x[1] never wins. dmaximum and
 * maxvector are the same function; the *class functions give the position of the first
 * maximum (1 when n < 2). */
double dmaximum(const double* x, int n);
double maxvector(const double* x, int n);
double minvector(const double* x, int n);
int dmaxclass(const double* x, int n);
int imaximum(const int* x, int n);
int iminimum(const int* x, int n);
int imaxclass(const int* x, int n);
/* *lo = *hi = x[1]; then for i = 2..n: a new minimum, else a new maximum. */
void iminmax(const int* x, int n, int* lo, int* hi);
/* (sum x^2 - m*(n*m))/(n - 1) with m = sum x / n, both sums in one pass; n >= 2. */
double sample_variance(const double* x, int n);
/* Pearson correlation of x[1..n] and y[1..n], n >= 2: variances from the one-pass sums
 * (S - n*(mean*mean))/(n - 1), the covariance from a second pass, summed, then divided by
 * n - 1. A vector whose variance comes out <= 0 (a constant) gives 0. */
double correlation(const double* x, const double* y, int n);
/* Base-2 digits of a into bits[1..n], most significant first (bits[n] is the least
 * significant); a <= 0 leaves all zeros. Digits beyond n positions (a >= 2^n) are
 * dropped, so bits holds a mod 2^n and nothing is written outside bits[1..n]. Returns 0. */
int binary_trans(int a, int n, int* bits);
/* ---- end of sorting, ranking and vector summaries ---- */

/* ---- Random variate generators ---- */
/* Every uniform is drawn in its own GetRNGstate/PutRNGstate bracket; a uniform that must
 * lie strictly inside (0, 1) is redrawn inside that bracket. */
/* Gamma deviate with shape a and rate b (mean a/b): Ahrens-Dieter GS rejection for
 * a < 1, an exponential envelope for a >= 1; two uniforms per trial (Rgamma(1, b) is
 * -ln(u1)/b after two draws). a <= 0 or b <= 0 prints "Gamma parameter error (<0.0)\n"
 * and returns 0 without drawing; so does a NaN or infinite shape, for which no trial
 * would ever be accepted (the loop would not end). */
double Rgamma(double a, double b);
/* Beta(1, b) deviate 1 - u^(1/b), one bracket. b is not checked. */
double Rbeta(double b);
/* out[1..k] = Rgamma(alpha[i], 1) for i = 1..k, divided by their sum; k <= 0 draws and
 * writes nothing. Returns 0. */
int RDirichlet(double* out, const double* alpha, int k);
/* Standard normal deviate, polar method: the library's one shared stream. A held spare
 * is returned without drawing; otherwise pairs (u1, u2), each uniform in its own
 * bracket, are drawn until 0 < s < 1 (s = 0 is redrawn as well, since ln(0)/0 is not
 * a number); r2*f is returned and r1*f held for the next request of any user. The
 * spare outlives host calls and re-seeding. */
double gasdev(void);
/* m + sqrt(v)*z with v a variance; z from the same polar method on a spare of its own,
 * never shared with gasdev. */
double Rgasdev(double m, double v);
/* out[1..d] = mean + L z, sigma = L L^T by choldc (sigma's strict lower triangle is
 * overwritten), z the next d deviates of gasdev(). When choldc fails ("choldc failed"),
 * the d deviates are still taken and out[1..d] is set to NaN rather than built from an
 * incomplete factor. d <= 0 draws and writes nothing. After a failed allocation
 * (reported in the banner) nothing is drawn or written. Returns 0. */
int RNORM(double* out, const double* mean, double** sigma, int d);
/* w = L (B^T B) L^T, sigma = L L^T by choldc; B upper triangular with B[i][j] the
 * gasdev() deviate Z[i][j] (i < j; all d*d entries are drawn, column by column) and
 * B[i][i] = sqrt(Rgamma(df/2, 1/2)), the same df on every diagonal entry, so that
 * E[w] = df*sigma only for d = 1. w is not exactly symmetric (two rounded products).
 * When choldc fails, every deviate is still drawn and w is set to NaN. d <= 0 draws
 * and writes nothing; after a failed allocation nothing is drawn or written. Returns 0. */
int Rwishart(double** w, double df, double** sigma, int d);
/* x[1..d] = d gasdev() deviates scaled to Euclidean norm 1; d <= 0 draws and writes
 * nothing. Returns 0. */
int uniform_direction(double* x, int d);
/* ---- end of random variate generators ---- */

/* ---- Random permutations and subsets ---- */
/* out[1..n] receives a random permutation of 1..n; out[0] is never touched. The j-th
 * value is the k-th smallest value not drawn yet, k = floor(u*r) + 1 over the r values
 * left, u redrawn inside its bracket while k lies outside 1..r: one GetRNGstate/
 * PutRNGstate bracket per element. Costs O(n log n). n <= 0 draws and writes nothing.
 * When the working list cannot be allocated, "allocation failure in ivector()" is
 * reported in the banner and nothing is drawn or written. All three return 0. */
int random_order(int* out, int n);
/* The same draw as random_order: the same stream gives the same permutation. */
int permut_sample(int* out, int n);
/* chosen[1..m] receives the first m values random_order would draw on the same stream;
 * rest[1..n-m] the values not drawn, ascending (not written when m = n). m < 0, n < 0
 * or m > n draws and writes nothing. */
int subset_sample(int* chosen, int* rest, int m, int n);
/* ---- end of random permutations and subsets ---- */

/* ---- Log densities ---- */
/* No argument is checked: values outside a density's support give what the formula
 * gives in floating point (an infinity or NaN). lnGamma is gammln. */
/* (a - 1) ln(b x) + ln b - b x - lnGamma(a): gamma law with shape a and rate b. */
double dloggamma(double x, double a, double b);
/* -0.5 ln(6.2831853 v) - 0.5 (x - m)^2/v, v a variance; the 2*pi is truncated as
 * written. */
double dloggauss(double x, double m, double v);
/* -((nu + 1)/2) ln(1 + x^2/nu): Student's t without its normalising constant. */
double dlogstudent(double x, int nu);
/* Multivariate normal log density -0.5 q - 0.5 ln|sigma| - (d/2) 1.837877065266679
 * (that is ln 6.2831853). sigma is handed to matrix_inverse and holds its LU factors
 * afterwards. d = 0 gives 0 (the empty vector), d < 0 gives NaN; a failed allocation
 * (reported in the banner) gives NaN. */
double DLOGGAUSS(const double* x, const double* mean, double** sigma, int d);
/* Wishart log density of w with nu degrees of freedom and scale s, with 1.1447298847067335
 * in place of ln(pi); each half degree of freedom of the multivariate gamma is floored at
 * 0.00005 where nu - g + 1 < 0.0001, so small nu stays finite. w and s are not
 * modified. d = 0 gives 0, d < 0 gives NaN; a failed allocation gives NaN. */
double Dlogwishart(double** w, double nu, double** s, int d);
/* ---- end of log densities ---- */

/* ---- Generalized-normal mixture density and sampler ---- */
/* ln f(x) of the generalized normal (exponential-power) component f(x) = shape /
 * (2 scale Gamma(1/shape)) exp(-(|x - mu|/scale)^shape): ln shape - ln(scale + scale) -
 * ln Gamma(1/shape) by gammln's Lanczos series, minus exp(shape ln(|x - mu|/scale)) when
 * |x - mu| >= 1e-10 (below that the power term is left out). No argument check. */
double dlogGnormal(double x, double mu, double scale, double shape);
/* Random-walk Metropolis chain on one component, proposal x + scale z with z from gasdev's
 * shared stream, started at mu + scale/2; a proposal that does not raise the log density is
 * accepted when exp(difference) > u, u drawn in its own bracket (redrawn while u <= 0).
 * n + 50 steps, the first 50 not recorded: out[1..n] receives the states in chain order
 * (out[0] never touched); n <= 0 records nothing but still runs while n + 50 > 0. Returns 0. */
double MCMCGnormal(double mu, double scale, double shape, int n, double* out);
/* ---- end of generalized-normal mixture density and sampler ---- */

/* ---- Screening engines ---- */
/* table is a screen_table: N rows x 4 columns (first node, second node, score,
 * q-value), allocated by the caller, filled in ascending order of score (ties in indexx's
 * order), q-values never increasing down the rows. first, second and score are one-based
 * 1..N and only read. Mixtures of K = K_max down to K_min generalized-normal components
 * are fitted by `sweeps` passes of stochastic approximation (each in a fresh random_order),
 * the smallest penalised criterion -LL/N + (4K - 1) ln(N)/(2N) selects K (a tie goes to the
 * smaller K, NaN never); every component but the largest-mean one is the null; after the
 * selection one 10,000-draw MCMCGnormal chain per selected component advances the random
 * streams. The q-value is the running minimum of min(1, N S0(x_(r))/(N - r + 1)), S0 the
 * null part of the mixture's upper tail.
 * corsel prints "working subdata size=%d\n"; pcorsel prints nothing of its own. Both return
 * 0 and leave the table untouched, after one line, when N > 2,000,000 (corsel: "Data size
 * is TOO LARGE in corsel\n"), when N < 3 or not 2 <= K_min <= K_max, or when no mixture is
 * selected (every criterion NaN or above 1e+100). Working vectors are sized by N (the
 * capacity stays the limit). A failed allocation prints its report and an interrupt its
 * line; the table is then not written either. A starting slice whose variance is not
 * positive (tied scores) starts at scale 0.1; a score exactly at a component's mean takes
 * the limits u^(shape-1) -> pow(0, shape-1) and u^shape ln u -> 0 in the gradients instead
 * of the 0 * infinity that would make the whole fit NaN; the digamma series ends on the
 * first term not greater than 3e-7, so a NaN term ends it too.
 * The .C entry pcorsel1 runs the same algorithm on copies of its scores and writes
 * "aaa.fdr": " %5d %5d %g %g %g\n" (nodes, score, fdr before the running minimum, q-value)
 * per score in ascending order, then "\n". It prints "The dataset is too big\n" for
 * N > 200,000, "pcorsel1 needs at least 3 scores and 2 <= K_min <= K_max (...): nothing was
 * written\n" for unusable counts, one line when no mixture is selected or the file cannot
 * be opened; in each of these cases, and after a failed allocation or an interrupt, no
 * file is written (an earlier "aaa.fdr" stays as it was). */
int corsel(int N, const int* first, const int* second, const double* score, double** table,
           int K_max, int K_min, int sweeps);
int pcorsel(int N, const int* first, const int* second, const double* score, double** table,
            int K_max, int K_min, int sweeps);
/* ---- end of screening engines ---- */

/* ---- Empirical null estimators ---- */
/* Jin and Cai's estimators from the empirical characteristic function of x[1..n] (x[0]
 * not read, x not modified); no random draws, no state, reentrant.
 * EstNull_fdr: at the first t = i/200 (i = 1..1000) where the modulus phi falls to
 * n^(-gamma) (t = 5 when none does), *sigma = sqrt(-(A A' + B B')/(t phi phi)) and *mu =
 * -(B A' - A B')/(phi phi), A, B the mean cosine and sine, A', B' their t-derivatives. A
 * negative value under the root gives NaN, which is stored. Returns 0.
 * EpsEst_fdr: the share of non-null scores, the largest of 0 and 1 - sum_i f_i w_i c_i /
 * sum_i w_i over tau = 0.1 j, j = 0..floor(sqrt(ln n)/0.1), with xi_i = i/100, w_i = 1 - xi_i,
 * f_i = exp((tau xi_i)^2/2) and c_i the mean of cos(tau xi_i (x - u)/s). Never below 0.
 * n < 1 (no logarithm of 0 is taken): one line is printed; EstNull_fdr sets *mu and *sigma
 * to NaN and EpsEst_fdr returns NaN. A failed allocation prints its report; EstNull_fdr
 * then leaves *mu and *sigma as they were and EpsEst_fdr returns NaN. */
int EstNull_fdr(const double* x, int n, double gamma, double* mu, double* sigma);
double EpsEst_fdr(const double* x, int n, double u, double s);
/* ---- end of empirical null estimators ---- */

/* ---- Psi scores ----
 * psi_calculation: the psi score of every pair of the pair list (first/second/s over
 * 1..N, N = p(p-1)/2, pairs (1,2), (1,3), ..., (p-1,p)), from the covariance C[1..p][1..p]
 * and the correlation stage's screen table T[1..N1][1..4]. The q-value threshold alpha
 * gives a cut on the normal scores s (strict comparisons; "The given q-threshold value
 * is too small\n" when alpha is not above T[N1][4] or N1 <= 1, "... too big\n" when the
 * scan reaches row 1: then psi is untouched and no file is written). Each variable keeps
 * at most M neighbours above the cut (the highest-scoring; a negative M is taken as 0);
 * each pair is conditioned on the smaller list (the second node's on a tie) and gets
 * 0.5 ln((1+r)/(1-r)) sqrt(n - |S| - 1), r the partial correlation from the inverse of
 * C on S plus 0.001 on the diagonal; NaN when n - |S| - 1 < 0. psi[1..N] and
 * "sim0.pcor.est.ini" (" %d %d %g\n" per pair) receive the scores. N1 = 0 reads no row.
 * Always returns 0; a failed allocation prints its report and leaves psi unfinished and
 * no file, a file that cannot be opened prints one line (psi is filled then). */
int psi_calculation(int M, int n, int p, int N1, double** T, double** C, double alpha,
                    const int* first, const int* second, const double* s, double* psi);
/* ---- end of psi scores ---- */

/* ---- .C entries (called from R) ---- */
/* tavik1: psi-learning of a graph from data[n*p], observation after observation. Writes
 * the raw psi score of every pair to "sim0.pcor.est.ini" (" %d %d %g\n" in pair order
 * (1,2), (1,3), ..., (p-1,p)) and the 0/1 adjacency matrix to "sim0.mat" (p lines of p
 * values " %d"; an edge where the psi normal score is strictly above the psi stage's
 * cut). Beyond 100000 pairs each screening fit takes one pair per block of
 * ceil(N/100000) consecutive ranks, drawn in one bracket per block.
 * Chosen: when the correlation stage has no cut (its q-threshold message), or a screening
 * engine refuses its arguments, or a result file cannot be written, the call stops after
 * the line, with no psi stage and no "sim0.mat". p < 3, n < 1 or more pairs than 32-bit
 * indices hold: one line, nothing drawn or written. A failed allocation or a user
 * interrupt writes nothing further; an earlier file that is not rewritten stays.
 * tavik_sub: tavik1's first stage only, the same "sim0.pcor.est.ini" from the same seed;
 * "sim0.mat" is never touched. */
void tavik1(const double* data, const int* max_neighbours, const int* n, const int* p,
            const double* q_threshold_1, const double* q_threshold_2, const int* k_max,
            const int* k_min, const int* sweeps);
void tavik_sub(const double* data, const int* max_neighbours, const int* n, const int* p,
               const double* q_threshold_1, const int* k_max, const int* k_min,
               const int* sweeps);
void pcorsel1(const int* first, const int* second, const double* score, const int* n,
              const int* k_max, const int* k_min, const int* sweeps);
/* allR: counts of an m x n matrix, column after column (R's storage order); sweeps = T,
 * the sweeps kept after 500 of burn-in; proposal_sd = the random-walk step on ln(alpha).
 * Writes "continuzed.dat": m lines of n values " %g" (each the mean of the rate draws of
 * sweeps 510, 520, ..., T + 500), then "\n". With no collected draw (T < 10) every value
 * is 0/0, written in printf's form ("-nan" or "nan"; R reads either as NaN). The prior
 * rate starts at 1e8 and grows by 1 after the first sweep of each call that runs one.
 * A negative m, n or count is outside the model (a gamma shape would not be positive):
 * one line is printed and nothing is drawn, allocated or written, the prior rate
 * unchanged. A failed allocation or an unopenable file prints its line and writes
 * nothing; a user interrupt (asked at most every 0.1 s, between sweeps and between the
 * columns of a sweep) writes nothing (an earlier file stays). */
void allR(const int* counts, const int* m, const int* n, const int* sweeps,
          const double* proposal_sd);
/* ---- end of .C entries ---- */

/* ---- Threads ----
 * One library-wide thread count, 1 at load, read by every parallel stage of the library
 * (pair scores, normal scores, sorting, psi scores, the screening fits, file formatting).
 * Work is split into chunks that do not depend on the count, so every result, and R's
 * random stream after a call, is the same for every count and on every machine (the
 * covariance's vector path gives the generic path's bits). Worker threads never call R,
 * never print and never allocate: scratch is allocated up front on the calling thread,
 * which also polls for interrupts between chunks; work that could print a report (a
 * normal score of NaN, a pair whose matrix ludcmp reports) runs on the calling thread in
 * its serial order. When the system refuses a thread, the loop runs on fewer.
 * tavik_set_threads clamps to 1..256 and is read by the next call (set it between calls,
 * from the thread that makes them); tavik_threads returns the setting;
 * tavik_available_cores gives the cores this process may use (its CPU affinity, lowered
 * to OMP_THREAD_LIMIT when that holds a positive number; at least 1). */
void tavik_set_threads(int threads);
int tavik_threads(void);
int tavik_available_cores(void);
/* ---- end of threads ---- */

#ifdef __cplusplus
}
#endif

#endif /* TAVIK_H */
