// Whole-matrix passes of the R functions' data checks and results, on the library's
// threads: the value checks of a data matrix (non-finite values, constant columns), the
// column-wise arithmetic of its standardisation, the products of the leading-share
// iterations, and the pair numbering of per-pair results. Each gives exactly what the R
// expression it replaces gives: the checks are boolean, the arithmetic is one IEEE
// operation per element (the same operation R's arithmetic performs on the same
// operands, so the same bits), the products are sums in the reference BLAS's order, and
// the column sums that R accumulates in long double stay in R (R/checks.R).
//
// Chunks are fixed ranges of whole columns (or of pairs) that depend on the data's shape
// only; each writes its own outputs, so the result is the same for every thread count.
// The one exception, the rows of the leading share's first product, are split by the
// thread count: each of its entries is a single chain inside one chunk, so the split
// decides only which thread forms it.
#include "corz/data_passes.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "host/entry_guard.h"
#include "host/host.h"
#include "parallel/parallel.h"

namespace tavik {
namespace corz {
namespace {

// About this many values per chunk: large enough that starting a chunk costs nothing,
// small enough that many chunks share out the work and interrupts are polled often.
constexpr std::int64_t kValuesPerChunk = 1 << 16;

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
reason over_columns(const column_chunks& chunks, Body&& body) {
  return host::run_guarded([&] {
    host::interrupt_poll interrupt;
    parallel::for_chunks(
        chunks.count, [&](int c, int) { body(chunks.first(c), chunks.last(c)); },
        [&] { interrupt.poll(); });
  });
}

// Non-finite: NA, NaN, Inf or -Inf (is.finite); for integers, R's NA.
inline bool finite_value(double v) { return std::isfinite(v); }
inline bool finite_value(int v) { return v != kIntegerNa; }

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

template <class T>
reason flags_of(const T* x, std::int64_t n, std::int64_t p, int* nonfinite, int* constant) {
  const column_chunks chunks(n, p);
  return over_columns(chunks, [&](std::int64_t a, std::int64_t b) {
    flag_columns(x, n, a, b, nonfinite, constant);
  });
}

}  // namespace

reason column_pass(const double* in, double* out, std::int64_t n, std::int64_t p, column_op what,
                   const double* factor, double* squares) {
  const column_chunks chunks(n, p);
  return over_columns(chunks, [&](std::int64_t a, std::int64_t b) {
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

namespace {

// The most rows of w a chunk of the first product holds, and the columns of z per chunk
// of the second.
constexpr std::int64_t kProductRows = 512;
constexpr std::int64_t kProductColumns = 256;
// The most columns of v the first product keeps in its accumulators at once.
constexpr std::int64_t kProductWidth = 4;
// How many columns of z ahead the first product asks for.
constexpr std::int64_t kProductAhead = 8;

// w[a..b) of columns j0..j0+width-1: w(i, j) = ((0 + z(i, 1) v(1, j)) + z(i, 2) v(2, j)) + ...,
// the chain over the columns of z in order (dgemm's "N", "N" loop, whose inner loop runs
// over the rows: lanes of independent sums, so no reordering).
void first_product(const double* z, std::int64_t n, std::int64_t p, const double* v,
                   std::int64_t j0, std::int64_t width, std::int64_t a, std::int64_t b,
                   double* w) {
  // Rows of the accumulators a little apart from 4 KB, so that their loads and stores do
  // not alias in the store buffer.
  double acc[kProductWidth][kProductRows + 8];
  const std::int64_t rows = b - a;
  for (std::int64_t j = 0; j < width; ++j)
    for (std::int64_t i = 0; i < rows; ++i) acc[j][i] = 0;
  for (std::int64_t l = 0; l < p; ++l) {
    const double* col = z + l * n + a;
    // The chunk's part of a column a few columns ahead, which the hardware does not
    // fetch on its own when the rows are split between threads.
    if (l + kProductAhead < p)
      for (std::int64_t i = 0; i < rows; i += 8) __builtin_prefetch(col + kProductAhead * n + i);
    for (std::int64_t j = 0; j < width; ++j) {
      const double t = v[l + (j0 + j) * p];
      double* s = acc[j];
      for (std::int64_t i = 0; i < rows; ++i) s[i] = s[i] + t * col[i];
    }
  }
  for (std::int64_t j = 0; j < width; ++j)
    for (std::int64_t i = 0; i < rows; ++i) w[a + i + (j0 + j) * n] = acc[j][i];
}

// out(c, j) = ((0 + z(1, c) w(1, j)) + z(2, c) w(2, j)) + ..., the chain over the rows
// (dgemm's "T", "N" dot products). Each chain waits on its last sum, so four columns
// and J columns of w run at once: 4 J independent chains.
template <int J>
void second_product_of(const double* z, std::int64_t n, std::int64_t p, const double* w,
                       std::int64_t j0, std::int64_t a, std::int64_t b, double* out) {
  const double* y = w + j0 * n;
  std::int64_t c = a;
  for (; c + 3 < b; c += 4) {
    const double* x = z + c * n;
    double s[4][J] = {};
    for (std::int64_t i = 0; i < n; ++i) {
      const double x0 = x[i], x1 = x[i + n], x2 = x[i + 2 * n], x3 = x[i + 3 * n];
      for (int j = 0; j < J; ++j) {
        const double yj = y[i + j * n];
        s[0][j] = s[0][j] + x0 * yj;
        s[1][j] = s[1][j] + x1 * yj;
        s[2][j] = s[2][j] + x2 * yj;
        s[3][j] = s[3][j] + x3 * yj;
      }
    }
    for (int q = 0; q < 4; ++q)
      for (int j = 0; j < J; ++j) out[c + q + (j0 + j) * p] = s[q][j];
  }
  for (; c < b; ++c) {
    const double* x = z + c * n;
    double s[J] = {};
    for (std::int64_t i = 0; i < n; ++i)
      for (int j = 0; j < J; ++j) s[j] = s[j] + x[i] * y[i + j * n];
    for (int j = 0; j < J; ++j) out[c + (j0 + j) * p] = s[j];
  }
}

void second_product(const double* z, std::int64_t n, std::int64_t p, const double* w,
                    std::int64_t k, std::int64_t a, std::int64_t b, double* out) {
  for (std::int64_t j0 = 0; j0 < k; j0 += 3) {
    switch (std::min<std::int64_t>(3, k - j0)) {
      case 1: second_product_of<1>(z, n, p, w, j0, a, b, out); break;
      case 2: second_product_of<2>(z, n, p, w, j0, a, b, out); break;
      default: second_product_of<3>(z, n, p, w, j0, a, b, out); break;
    }
  }
}

}  // namespace

reason leading_products(const double* z, std::int64_t n, std::int64_t p, const double* v,
                        std::int64_t k, double* w, double* out) {
  // Every entry is one chain whatever the chunk holding it, so the chunks change only
  // who computes what, and the first product can split its rows by the thread count: a
  // chunk streams every column of z, so a few long chunks read it in whole cache lines.
  const std::int64_t per_thread = (n + parallel::thread_count() - 1) / parallel::thread_count();
  const std::int64_t rows = std::min(kProductRows, std::max<std::int64_t>(8, (per_thread + 7) / 8 * 8));
  const int row_chunks = parallel::chunks_of(n, rows);
  const std::int64_t groups = (k + kProductWidth - 1) / kProductWidth;
  const reason first = v == nullptr ? reason::done : host::run_guarded([&] {
    host::interrupt_poll interrupt;
    parallel::for_chunks(
        static_cast<int>(row_chunks * groups),
        [&](int c, int) {
          const std::int64_t g = c / row_chunks, r = c % row_chunks;
          const std::int64_t j0 = g * kProductWidth;
          first_product(z, n, p, v, j0, std::min(kProductWidth, k - j0), r * rows,
                        std::min(n, (r + 1) * rows), w);
        },
        [&] { interrupt.poll(); });
  });
  if (first != reason::done || out == nullptr) return first;
  const int column_chunks = parallel::chunks_of(p, kProductColumns);
  return host::run_guarded([&] {
    host::interrupt_poll interrupt;
    parallel::for_chunks(
        column_chunks,
        [&](int c, int) {
          second_product(z, n, p, w, k, c * kProductColumns,
                         std::min(p, (c + 1) * kProductColumns), out);
        },
        [&] { interrupt.poll(); });
  });
}

reason column_products(const double* x, std::int64_t n, const int* first, const int* second,
                       std::int64_t count, double* out) {
  const column_chunks chunks(n, count);
  return over_columns(chunks, [&](std::int64_t a, std::int64_t b) {
    for (std::int64_t c = a; c < b; ++c) {
      const double* u = x + first[c] * n;
      const double* v = x + second[c] * n;
      double* y = out + c * n;
      for (std::int64_t i = 0; i < n; ++i) y[i] = u[i] * v[i];
    }
  });
}

reason column_flags(const double* x, std::int64_t n, std::int64_t p, int* nonfinite, int* constant) {
  return flags_of(x, n, p, nonfinite, constant);
}

reason column_flags(const int* x, std::int64_t n, std::int64_t p, int* nonfinite, int* constant) {
  return flags_of(x, n, p, nonfinite, constant);
}

reason pair_index(int p, int* ip, int* jp) {
  const std::int64_t pairs = static_cast<std::int64_t>(p) * (p - 1) / 2;
  // Row i (1-based) starts at pair (i - 1) p - i (i - 1) / 2 (0-based).
  auto row_start = [p](std::int64_t i) { return (i - 1) * p - i * (i - 1) / 2; };
  const int chunks = parallel::chunks_of(pairs, kValuesPerChunk);
  return host::run_guarded([&] {
    host::interrupt_poll interrupt;
    parallel::for_chunks(
        chunks,
        [&](int c, int) {
          const std::int64_t first = static_cast<std::int64_t>(c) * kValuesPerChunk;
          const std::int64_t last = std::min(pairs, first + kValuesPerChunk);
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
        [&] { interrupt.poll(); });
  });
}

}  // namespace corz
}  // namespace tavik
