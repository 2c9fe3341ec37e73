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
