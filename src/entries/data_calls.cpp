// The .Call entries of the data checks and results (corz/data_passes.h,
// corz/copy_screen.h): R matrices in, R values out. Outputs are allocated in R's memory
// before a pass starts, so a long jump skips no native owner; the passes run on the
// library's thread count, set by the R function at its top.
#include <R.h>
#include <Rinternals.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <vector>

#include "corz/copy_screen.h"
#include "corz/data_passes.h"
#include "entries/arguments.h"
#include "host/reason.h"

namespace tavik {
namespace entries {
namespace {

using corz::column_op;
using host::reason;
using host::reason_code;

// The one-based positions of the set flags, ascending (which()).
SEXP which_set(const int* flag, std::int64_t p) {
  R_xlen_t count = 0;
  for (std::int64_t j = 0; j < p; ++j) count += flag[j] != 0;
  SEXP out = PROTECT(Rf_allocVector(INTSXP, count));
  int* o = INTEGER(out);
  R_xlen_t k = 0;
  for (std::int64_t j = 0; j < p; ++j)
    if (flag[j]) o[k++] = static_cast<int>(j + 1);
  UNPROTECT(1);
  return out;
}

// The attributes R's arithmetic gives `x op v` for a matrix x and a plain vector v of its
// length: every attribute of x but its names, and its dim and dimnames.
void matrix_attributes(SEXP to, SEXP from) {
  Rf_copyMostAttrib(from, to);
  Rf_setAttrib(to, R_DimSymbol, Rf_getAttrib(from, R_DimSymbol));
  Rf_setAttrib(to, R_DimNamesSymbol, Rf_getAttrib(from, R_DimNamesSymbol));
}

// The value of step(stage, m), an R function of the caller's: a double vector of
// `length` values. An R error or interrupt in it propagates as R's own condition; no
// C++ owner and no worker thread is alive while it runs.
SEXP call_step(SEXP step, int stage, SEXP m, R_xlen_t length) {
  SEXP call = PROTECT(Rf_lang3(step, Rf_ScalarInteger(stage), m));
  SEXP value = Rf_eval(call, R_BaseEnv);
  require(TYPEOF(value) == REALSXP && XLENGTH(value) == length,
          "a step of the standardisation returned no column values");
  UNPROTECT(1);
  return value;
}

}  // namespace
}  // namespace entries
}  // namespace tavik

extern "C" {

// x: an integer or double matrix. Returns list(reason, nonfinite, constant): the
// one-based columns holding a non-finite value (which(colSums(!is.finite(x)) > 0)) and
// the columns whose every value equals the first row's (which(colSums(x != rep(x[1, ],
// each = n)) == 0); none when x has no rows).
SEXP tavik_column_flags_call(SEXP x) {
  using namespace tavik;
  entries::require((TYPEOF(x) == REALSXP || TYPEOF(x) == INTSXP) && Rf_isMatrix(x),
                "x must be an integer or double matrix");
  const std::int64_t n = Rf_nrows(x), p = Rf_ncols(x);
  // The flags in R's memory: nothing native is left to release if R jumps.
  SEXP flags = PROTECT(Rf_allocMatrix(INTSXP, static_cast<int>(p), 2));
  int* nonfinite = INTEGER(flags);
  int* constant = nonfinite + p;
  const host::reason why = TYPEOF(x) == REALSXP
                               ? corz::column_flags(REAL(x), n, p, nonfinite, constant)
                               : corz::column_flags(INTEGER(x), n, p, nonfinite, constant);
  const char* names[] = {"reason", "nonfinite", "constant", ""};
  SEXP out = PROTECT(Rf_mkNamed(VECSXP, names));
  SET_VECTOR_ELT(out, 0, Rf_ScalarInteger(host::reason_code(why)));
  if (why == host::reason::done) {
    SET_VECTOR_ELT(out, 1, entries::which_set(nonfinite, p));
    SET_VECTOR_ELT(out, 2, entries::which_set(constant, p));
  }
  UNPROTECT(2);
  return out;
}

// x: a double matrix, n x p. op: 0 abs(x) * v[1]; 1 x * v[j]; 2 x - v[j]; 3 x / v[j] in
// column j, that is x op rep(v, each = n) as R computes it (v of length p; one value for
// op 0); 4 x * x (v unused). Returns the result, a new matrix with the attributes R's
// arithmetic gives it, or the reason (an integer) when the pass did not finish.
SEXP tavik_column_arith_call(SEXP x, SEXP v, SEXP op) {
  using namespace tavik;
  entries::require(TYPEOF(x) == REALSXP && Rf_isMatrix(x), "x must be a double matrix");
  entries::require(TYPEOF(v) == REALSXP, "v must be doubles");
  const int code = Rf_asInteger(op);
  entries::require(code >= 0 && code <= 4, "op must be 0 to 4");
  const auto what = static_cast<corz::column_op>(code);
  const std::int64_t n = Rf_nrows(x), p = Rf_ncols(x);
  const bool scalar = what == corz::column_op::abs_times;
  entries::require(what == corz::column_op::square || XLENGTH(v) == (scalar ? 1 : p),
                "v must hold one value per column (one value for op 0)");
  SEXP value = PROTECT(Rf_allocMatrix(REALSXP, static_cast<int>(n), static_cast<int>(p)));
  entries::matrix_attributes(value, x);
  const host::reason why = corz::column_pass(REAL(x), REAL(value), n, p, what, REAL(v));
  UNPROTECT(1);
  return why == host::reason::done ? value : Rf_ScalarInteger(host::reason_code(why));
}

// The standardisation of R/checks.R (standardise_columns) in one call with two working
// matrices, the column sums left to R: step(stage, m) is an R function that returns, for
// stage 1, the power-of-two factors of the columns from m = abs(x) * 2^-540 (a list of one
// vector, or of two applied in turn); for stage 2 the column means of m (the scaled
// columns); for 3 the standard deviations from m, the squares of the centred columns;
// for 4 the column norms from m, the squares of the standardised columns. Returns
// list(z, s, u): the standardised columns z with the attributes R's arithmetic gives,
// the standard deviations s, and the unit columns u = z / norm; or the reason (an
// integer) when a pass did not finish.
SEXP tavik_standardise_call(SEXP x, SEXP step) {
  using namespace tavik;
  using corz::column_op;
  entries::require(TYPEOF(x) == REALSXP && Rf_isMatrix(x), "x must be a double matrix");
  entries::require(Rf_isFunction(step), "step must be a function");
  const std::int64_t n = Rf_nrows(x), p = Rf_ncols(x);
  // Everything the call creates hangs on `out` (protected once): z in w, then u in q.
  const char* names[] = {"z", "s", "u", ""};
  SEXP out = PROTECT(Rf_mkNamed(VECSXP, names));
  SEXP w = Rf_allocMatrix(REALSXP, static_cast<int>(n), static_cast<int>(p));
  SET_VECTOR_ELT(out, 0, w);
  entries::matrix_attributes(w, x);
  SEXP q = Rf_allocMatrix(REALSXP, static_cast<int>(n), static_cast<int>(p));
  SET_VECTOR_ELT(out, 2, q);
  entries::matrix_attributes(q, x);
  double* z = REAL(w);
  double* u = REAL(q);
  const double scale = std::ldexp(1.0, -540);
  host::reason why = corz::column_pass(REAL(x), z, n, p, column_op::abs_times, &scale);
  if (why == host::reason::done) {
    SEXP factors = PROTECT(Rf_eval(PROTECT(Rf_lang3(step, Rf_ScalarInteger(1), w)), R_BaseEnv));
    entries::require(TYPEOF(factors) == VECSXP && XLENGTH(factors) >= 1, "no power-of-two factors");
    for (R_xlen_t k = 0; k < XLENGTH(factors) && why == host::reason::done; ++k) {
      SEXP f = VECTOR_ELT(factors, k);
      entries::require(TYPEOF(f) == REALSXP && XLENGTH(f) == p, "a factor for every column expected");
      why = corz::column_pass(k == 0 ? REAL(x) : z, z, n, p, column_op::times, REAL(f));
    }
    UNPROTECT(2);
  }
  if (why == host::reason::done) {
    SEXP mean = PROTECT(entries::call_step(step, 2, w, p));
    // Centred, and the squares of the centred values in q.
    why = corz::column_pass(z, z, n, p, column_op::minus, REAL(mean), u);
    UNPROTECT(1);
  }
  if (why == host::reason::done) {
    // Standardised, and their squares in q (free again).
    SEXP sd = entries::call_step(step, 3, q, p);
    SET_VECTOR_ELT(out, 1, sd);
    why = corz::column_pass(z, z, n, p, column_op::divide, REAL(sd), u);
  }
  if (why == host::reason::done) {
    // The norms, then u = z / norm in q.
    SEXP norm = PROTECT(entries::call_step(step, 4, q, p));
    why = corz::column_pass(z, u, n, p, column_op::divide, REAL(norm));
    UNPROTECT(1);
  }
  UNPROTECT(1);
  return why == host::reason::done ? out : Rf_ScalarInteger(host::reason_code(why));
}

// z: a double matrix, n x p; what: 1, 2 or 3. Returns z %*% v (1; v p x k),
// crossprod(z, z %*% v) (2; v p x k) or crossprod(z, v) (3; v n x k), as the reference
// BLAS forms them (corz::leading_products): a new matrix, or the reason (an integer)
// when a pass did not finish.
SEXP tavik_leading_products_call(SEXP z, SEXP v, SEXP what) {
  using namespace tavik;
  entries::require(TYPEOF(z) == REALSXP && Rf_isMatrix(z), "z must be a double matrix");
  entries::require(TYPEOF(v) == REALSXP && Rf_isMatrix(v), "v must be a double matrix");
  const int mode = Rf_asInteger(what);
  entries::require(mode >= 1 && mode <= 3, "what must be 1, 2 or 3");
  const std::int64_t n = Rf_nrows(z), p = Rf_ncols(z), k = Rf_ncols(v);
  entries::require(Rf_nrows(v) == (mode == 3 ? n : p), "v must match z");
  SEXP w = PROTECT(mode == 3 ? v : Rf_allocMatrix(REALSXP, static_cast<int>(n), static_cast<int>(k)));
  SEXP out = PROTECT(Rf_allocMatrix(REALSXP, static_cast<int>(mode == 1 ? 0 : p), static_cast<int>(k)));
  const host::reason why =
      mode == 3 ? corz::leading_products(REAL(z), n, p, nullptr, k, REAL(w), REAL(out))
                : corz::leading_products(REAL(z), n, p, REAL(v), k, REAL(w), mode == 2 ? REAL(out) : nullptr);
  UNPROTECT(2);
  if (why != host::reason::done) return Rf_ScalarInteger(host::reason_code(why));
  return mode == 1 ? w : out;
}

// x: a double matrix, n x p; i, j: integer vectors of one length m, column numbers in
// 1..p. Returns x[, i] * x[, j] (n x m, no attributes) as R's arithmetic forms it, or the
// reason (an integer) when the pass did not finish.
SEXP tavik_column_products_call(SEXP x, SEXP i, SEXP j) {
  using namespace tavik;
  entries::require(TYPEOF(x) == REALSXP && Rf_isMatrix(x), "x must be a double matrix");
  entries::require(TYPEOF(i) == INTSXP && TYPEOF(j) == INTSXP && XLENGTH(i) == XLENGTH(j),
                   "i and j must be integer vectors of one length");
  const std::int64_t n = Rf_nrows(x), p = Rf_ncols(x), m = XLENGTH(i);
  entries::require(m <= INT_MAX, "too many columns asked for");
  // 0-based column numbers, checked, in R's memory (nothing native to release on a jump).
  SEXP index = PROTECT(Rf_allocVector(INTSXP, 2 * m));
  int* first = INTEGER(index);
  int* second = first + m;
  for (std::int64_t c = 0; c < m; ++c) {
    const int a = INTEGER(i)[c], b = INTEGER(j)[c];
    entries::require(a != NA_INTEGER && b != NA_INTEGER && a >= 1 && b >= 1 && a <= p && b <= p,
                     "column numbers must be in 1..ncol(x)");
    first[c] = a - 1;
    second[c] = b - 1;
  }
  SEXP out = PROTECT(Rf_allocMatrix(REALSXP, static_cast<int>(n), static_cast<int>(m)));
  const host::reason why = corz::column_products(REAL(x), n, first, second, m, REAL(out));
  UNPROTECT(2);
  return why == host::reason::done ? out : Rf_ScalarInteger(host::reason_code(why));
}

// The pairs i < j of p >= 2 nodes in the order (1,2), (1,3), ..., (p-1,p): list(reason,
// i, j), filled in chunks of pairs on the library's threads.
SEXP tavik_pair_index_call(SEXP nodes) {
  using namespace tavik;
  const int p = Rf_asInteger(nodes);
  entries::require(p != NA_INTEGER && p >= 2, "p must be at least 2");
  const std::int64_t pairs = static_cast<std::int64_t>(p) * (p - 1) / 2;
  SEXP ei = PROTECT(Rf_allocVector(INTSXP, pairs));
  SEXP ej = PROTECT(Rf_allocVector(INTSXP, pairs));
  const host::reason why = corz::pair_index(p, INTEGER(ei), INTEGER(ej));
  const char* names[] = {"reason", "i", "j", ""};
  SEXP out = PROTECT(Rf_mkNamed(VECSXP, names));
  SET_VECTOR_ELT(out, 0, Rf_ScalarInteger(host::reason_code(why)));
  if (why == host::reason::done) {
    SET_VECTOR_ELT(out, 1, ei);
    SET_VECTOR_ELT(out, 2, ej);
  }
  UNPROTECT(3);
  return out;
}

// Allocates (and drops) one double vector of `doubles` values, untouched: R grows its
// vector heap to hold it (see R/native.R, reserve_heap). Returns NULL.
SEXP tavik_reserve_call(SEXP doubles) {
  const double n = Rf_asReal(doubles);
  tavik::entries::require(std::isfinite(n) && n >= 0 && n <= 4.5e15, "a count of doubles expected");
  Rf_allocVector(REALSXP, static_cast<R_xlen_t>(n));
  return R_NilValue;
}

// u: n x p unit columns; threshold in [0, 1); m: rows per block (1 to 12). Returns
// list(reason, count, code): count candidate pairs in code[1..count] as (i - 1) p +
// (j - 1), ascending, or count = -1 when they grow past max(1e6, 50 p) (compute every
// correlation instead).
SEXP tavik_copy_screen_call(SEXP u, SEXP threshold, SEXP rows) {
  using namespace tavik;
  entries::require(TYPEOF(u) == REALSXP && Rf_isMatrix(u), "u must be a double matrix");
  const int n = Rf_nrows(u), p = Rf_ncols(u);
  const double t = Rf_asReal(threshold);
  const int m = Rf_asInteger(rows);
  entries::require(t >= 0 && t < 1, "threshold must be in [0, 1)");
  entries::require(m >= 1 && m <= 12 && m <= n, "rows per block must be 1 to min(12, n)");
  entries::require(p >= 2, "bad screen settings");
  SEXP code = PROTECT(Rf_allocVector(REALSXP, static_cast<R_xlen_t>(corz::copy_screen_limit(p))));
  double count = 0;
  host::reason why;
  {
    std::vector<std::uint64_t> pairs;
    bool overflow = false;
    why = corz::copy_screen(REAL(u), n, p, t, m, pairs, overflow);
    if (overflow) {
      count = -1;
    } else {
      double* to = REAL(code);
      for (std::size_t k = 0; k < pairs.size(); ++k) to[k] = static_cast<double>(pairs[k]);
      count = static_cast<double>(pairs.size());
    }
  }
  const char* names[] = {"reason", "count", "code", ""};
  SEXP out = PROTECT(Rf_mkNamed(VECSXP, names));
  SET_VECTOR_ELT(out, 0, Rf_ScalarInteger(host::reason_code(why)));
  SET_VECTOR_ELT(out, 1, Rf_ScalarReal(count));
  SET_VECTOR_ELT(out, 2, code);
  UNPROTECT(2);
  return out;
}

}  // extern "C"
