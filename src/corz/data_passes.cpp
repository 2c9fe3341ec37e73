// Whole-matrix passes of the R functions' data checks and results, on the library's
// threads: the value checks of a data matrix (non-finite values, constant columns), the
// column-wise arithmetic of its standardisation, and the pair numbering of per-pair
// results. Each gives exactly what the R expression it replaces gives: the checks are
// boolean, the arithmetic is one IEEE operation per element (the same operation R's
// arithmetic performs on the same operands, so the same bits), and the column sums that
// R accumulates in long double stay in R (R/checks.R).
//
// Chunks are fixed ranges of whole columns (or of pairs) that depend on the data's shape
// only; each writes its own outputs, so the result is the same for every thread count.
#include <R.h>
#include <Rinternals.h>

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "host/entry_guard.h"
#include "host/host.h"
#include "host/reason.h"
#include "parallel/parallel.h"

namespace tavik {
namespace host {
namespace {

// About this many values per chunk: large enough that starting a chunk costs nothing,
// small enough that many chunks share out the work and interrupts are polled often.
constexpr std::int64_t kValuesPerChunk = 1 << 16;

void require(bool ok, const char* what) {
  if (!ok) Rf_error("tavik: %s", what);
}

int thread_setting(SEXP threads) {
  const int t = Rf_asInteger(threads);
  require(t != NA_INTEGER && t >= 0, "threads must be a count (0: the library's setting)");
  return t;
}

struct column_chunks {
  std::int64_t n, p, per;  // rows, columns, columns per chunk
  int count;
  column_chunks(std::int64_t rows, std::int64_t cols) : n(rows), p(cols) {
    per = rows > 0 ? kValuesPerChunk / rows : cols;
    if (per < 1) per = 1;
    count = parallel::chunks_of(cols, per);
  }
  std::int64_t first(int c) const { return c * per; }
  std::int64_t last(int c) const { return std::min(p, (c + 1) * per); }  // one past
};

// Runs body(first column, one past the last) over the column chunks, polling for an
// interrupt on the calling thread between chunks.
template <class Body>
reason over_columns(const column_chunks& chunks, int threads, Body&& body) {
  return run_guarded([&] {
    interrupt_poll interrupt;
    parallel::for_chunks(
        chunks.count, [&](int c, int) { body(chunks.first(c), chunks.last(c)); },
        [&] { interrupt.poll(); }, threads);
  });
}

// Non-finite: NA, NaN, Inf or -Inf (is.finite); for integers, NA.
inline bool finite_value(double v) { return std::isfinite(v); }
inline bool finite_value(int v) { return v != NA_INTEGER; }

// Per column: whether it holds a non-finite value, and whether every value equals the
// first row's (`!=` of R on finite values; a column with a non-finite value is flagged
// as such and its constancy is never asked for).
template <class T>
void flag_columns(const T* x, std::int64_t n, std::int64_t first, std::int64_t last,
                  int* nonfinite, int* constant) {
  for (std::int64_t j = first; j < last; ++j) {
    const T* col = x + j * n;
    bool finite = true, same = true;
    const T lead = n > 0 ? col[0] : T();
    for (std::int64_t i = 0; i < n; ++i) {
      finite &= finite_value(col[i]);
      same &= !(col[i] != lead);
    }
    nonfinite[j] = !finite;
    constant[j] = n > 0 && same;
  }
}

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

enum class column_op { abs_times, times, minus, divide, square };

// out = in op c_j, element by element in column j (out may be in), over the column
// chunks on the library's threads; with `squares`, also the square of every result
// element there, in the same pass.
reason column_pass(const double* in, double* out, std::int64_t n, std::int64_t p, column_op what,
                   const double* factor, int threads, double* squares = nullptr) {
  const column_chunks chunks(n, p);
  return over_columns(chunks, threads, [&](std::int64_t a, std::int64_t b) {
    for (std::int64_t j = a; j < b; ++j) {
      const double* col = in + j * n;
      double* y = out + j * n;
      const double c = what == column_op::square ? 0 : what == column_op::abs_times ? factor[0] : factor[j];
      switch (what) {
        case column_op::abs_times:
          for (std::int64_t i = 0; i < n; ++i) y[i] = std::fabs(col[i]) * c;
          break;
        case column_op::times:
          for (std::int64_t i = 0; i < n; ++i) y[i] = col[i] * c;
          break;
        case column_op::minus:
          for (std::int64_t i = 0; i < n; ++i) y[i] = col[i] - c;
          break;
        case column_op::divide:
          for (std::int64_t i = 0; i < n; ++i) y[i] = col[i] / c;
          break;
        case column_op::square:
          for (std::int64_t i = 0; i < n; ++i) y[i] = col[i] * col[i];
          break;
      }
      if (squares)
        for (std::int64_t i = 0; i < n; ++i) squares[j * n + i] = y[i] * y[i];
    }
  });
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
}  // namespace host
}  // namespace tavik

extern "C" {

// x: an integer or double matrix. Returns list(reason, nonfinite, constant): the
// one-based columns holding a non-finite value (which(colSums(!is.finite(x)) > 0)) and
// the columns whose every value equals the first row's (which(colSums(x != rep(x[1, ],
// each = n)) == 0); none when x has no rows).
SEXP tavik_column_flags_call(SEXP x, SEXP threads) {
  using namespace tavik;
  host::require((TYPEOF(x) == REALSXP || TYPEOF(x) == INTSXP) && Rf_isMatrix(x),
                "x must be an integer or double matrix");
  const int workers = host::thread_setting(threads);
  const std::int64_t n = Rf_nrows(x), p = Rf_ncols(x);
  // The flags in R's memory: nothing native is left to release if R jumps.
  SEXP flags = PROTECT(Rf_allocMatrix(INTSXP, static_cast<int>(p), 2));
  int* nonfinite = INTEGER(flags);
  int* constant = nonfinite + p;
  const host::column_chunks chunks(n, p);
  const bool real = TYPEOF(x) == REALSXP;
  const double* xr = real ? REAL(x) : nullptr;
  const int* xi = real ? nullptr : INTEGER(x);
  const host::reason why = host::over_columns(chunks, workers, [&](std::int64_t a, std::int64_t b) {
    if (real)
      host::flag_columns(xr, n, a, b, nonfinite, constant);
    else
      host::flag_columns(xi, n, a, b, nonfinite, constant);
  });
  const char* names[] = {"reason", "nonfinite", "constant", ""};
  SEXP out = PROTECT(Rf_mkNamed(VECSXP, names));
  SET_VECTOR_ELT(out, 0, Rf_ScalarInteger(host::reason_code(why)));
  if (why == host::reason::done) {
    SET_VECTOR_ELT(out, 1, host::which_set(nonfinite, p));
    SET_VECTOR_ELT(out, 2, host::which_set(constant, p));
  }
  UNPROTECT(2);
  return out;
}

// x: a double matrix, n x p. op: 0 abs(x) * v[1]; 1 x * v[j]; 2 x - v[j]; 3 x / v[j] in
// column j, that is x op rep(v, each = n) as R computes it (v of length p; one value for
// op 0); 4 x * x (v unused). Returns the result, a new matrix with the attributes R's
// arithmetic gives it, or the reason (an integer) when the pass did not finish.
SEXP tavik_column_arith_call(SEXP x, SEXP v, SEXP op, SEXP threads) {
  using namespace tavik;
  host::require(TYPEOF(x) == REALSXP && Rf_isMatrix(x), "x must be a double matrix");
  host::require(TYPEOF(v) == REALSXP, "v must be doubles");
  const int code = Rf_asInteger(op);
  host::require(code >= 0 && code <= 4, "op must be 0 to 4");
  const auto what = static_cast<host::column_op>(code);
  const int workers = host::thread_setting(threads);
  const std::int64_t n = Rf_nrows(x), p = Rf_ncols(x);
  const bool scalar = what == host::column_op::abs_times;
  host::require(what == host::column_op::square || XLENGTH(v) == (scalar ? 1 : p),
                "v must hold one value per column (one value for op 0)");
  SEXP value = PROTECT(Rf_allocMatrix(REALSXP, static_cast<int>(n), static_cast<int>(p)));
  host::matrix_attributes(value, x);
  const host::reason why = host::column_pass(REAL(x), REAL(value), n, p, what, REAL(v), workers);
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
SEXP tavik_standardise_call(SEXP x, SEXP step, SEXP threads) {
  using namespace tavik;
  using host::column_op;
  host::require(TYPEOF(x) == REALSXP && Rf_isMatrix(x), "x must be a double matrix");
  host::require(Rf_isFunction(step), "step must be a function");
  const int workers = host::thread_setting(threads);
  const std::int64_t n = Rf_nrows(x), p = Rf_ncols(x);
  // Everything the call creates hangs on `out` (protected once): z in w, then u in q.
  const char* names[] = {"z", "s", "u", ""};
  SEXP out = PROTECT(Rf_mkNamed(VECSXP, names));
  SEXP w = Rf_allocMatrix(REALSXP, static_cast<int>(n), static_cast<int>(p));
  SET_VECTOR_ELT(out, 0, w);
  host::matrix_attributes(w, x);
  SEXP q = Rf_allocMatrix(REALSXP, static_cast<int>(n), static_cast<int>(p));
  SET_VECTOR_ELT(out, 2, q);
  host::matrix_attributes(q, x);
  double* z = REAL(w);
  double* u = REAL(q);
  const double scale = std::ldexp(1.0, -540);
  host::reason why = host::column_pass(REAL(x), z, n, p, column_op::abs_times, &scale, workers);
  if (why == host::reason::done) {
    SEXP factors = PROTECT(Rf_eval(PROTECT(Rf_lang3(step, Rf_ScalarInteger(1), w)), R_BaseEnv));
    host::require(TYPEOF(factors) == VECSXP && XLENGTH(factors) >= 1, "no power-of-two factors");
    for (R_xlen_t k = 0; k < XLENGTH(factors) && why == host::reason::done; ++k) {
      SEXP f = VECTOR_ELT(factors, k);
      host::require(TYPEOF(f) == REALSXP && XLENGTH(f) == p, "a factor for every column expected");
      why = host::column_pass(k == 0 ? REAL(x) : z, z, n, p, column_op::times, REAL(f), workers);
    }
    UNPROTECT(2);
  }
  if (why == host::reason::done) {
    SEXP mean = PROTECT(host::call_step(step, 2, w, p));
    // Centred, and the squares of the centred values in q.
    why = host::column_pass(z, z, n, p, column_op::minus, REAL(mean), workers, u);
    UNPROTECT(1);
  }
  if (why == host::reason::done) {
    // Standardised, and their squares in q (free again).
    SEXP sd = host::call_step(step, 3, q, p);
    SET_VECTOR_ELT(out, 1, sd);
    why = host::column_pass(z, z, n, p, column_op::divide, REAL(sd), workers, u);
  }
  if (why == host::reason::done) {
    // The norms, then u = z / norm in q.
    SEXP norm = PROTECT(host::call_step(step, 4, q, p));
    why = host::column_pass(z, u, n, p, column_op::divide, REAL(norm), workers);
    UNPROTECT(1);
  }
  UNPROTECT(1);
  return why == host::reason::done ? out : Rf_ScalarInteger(host::reason_code(why));
}

// The pairs i < j of p >= 2 nodes in the order (1,2), (1,3), ..., (p-1,p): list(reason,
// i, j), filled in chunks of pairs on the library's threads.
SEXP tavik_pair_index_call(SEXP nodes, SEXP threads) {
  using namespace tavik;
  const int p = Rf_asInteger(nodes);
  host::require(p != NA_INTEGER && p >= 2, "p must be at least 2");
  const int workers = host::thread_setting(threads);
  const std::int64_t pairs = static_cast<std::int64_t>(p) * (p - 1) / 2;
  SEXP ei = PROTECT(Rf_allocVector(INTSXP, pairs));
  SEXP ej = PROTECT(Rf_allocVector(INTSXP, pairs));
  int* ip = INTEGER(ei);
  int* jp = INTEGER(ej);
  // Row i (1-based) starts at pair (i - 1) p - i (i - 1) / 2 (0-based).
  auto row_start = [p](std::int64_t i) { return (i - 1) * p - i * (i - 1) / 2; };
  const int chunks = parallel::chunks_of(pairs, host::kValuesPerChunk);
  const host::reason why = host::run_guarded([&] {
    host::interrupt_poll interrupt;
    parallel::for_chunks(
        chunks,
        [&](int c, int) {
          const std::int64_t first = static_cast<std::int64_t>(c) * host::kValuesPerChunk;
          const std::int64_t last = std::min(pairs, first + host::kValuesPerChunk);
          // The row of the chunk's first pair: the last row starting at or before it.
          std::int64_t lo = 1, hi = p - 1;
          while (lo < hi) {
            const std::int64_t mid = (lo + hi + 1) / 2;
            if (row_start(mid) <= first) lo = mid; else hi = mid - 1;
          }
          std::int64_t i = lo, j = i + 1 + (first - row_start(i));
          for (std::int64_t k = first; k < last; ++k) {
            ip[k] = static_cast<int>(i);
            jp[k] = static_cast<int>(j);
            if (++j > p) {
              ++i;
              j = i + 1;
            }
          }
        },
        [&] { interrupt.poll(); }, workers);
  });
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

}  // extern "C"

extern "C" {

// Allocates (and drops) one double vector of `doubles` values, untouched: R grows its
// vector heap to hold it (see R/native.R, reserve_heap). Returns NULL.
SEXP tavik_reserve_call(SEXP doubles) {
  const double n = Rf_asReal(doubles);
  tavik::host::require(std::isfinite(n) && n >= 0 && n <= 4.5e15, "a count of doubles expected");
  Rf_allocVector(REALSXP, static_cast<R_xlen_t>(n));
  return R_NilValue;
}

}  // extern "C"
