// Tie ranks of the columns from the order of their values (FNV-1a over the sorted row
// positions), for the order-free tie rules of the neighbourhoods. Exports nothing to C.
#include "corz/tie_order.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "arrays/arrays.h"
#include "parallel/parallel.h"

namespace tavik {
namespace corz {

namespace {

constexpr std::uint64_t kFnvOffset = 14695981039346656037ULL;
constexpr std::uint64_t kFnvPrime = 1099511628211ULL;
constexpr int kColumnChunk = 16;

// x before y: numbers ascending, NaN above every number, equal values by row.
inline bool value_before(double x, int a, double y, int b) {
  const bool nx = std::isnan(x), ny = std::isnan(y);
  if (nx || ny) return nx == ny ? a < b : ny;
  return x < y || (x == y && a < b);
}

}  // namespace

void column_tie_ranks(const double* by_variable, int n, int p, int* rank) {
  // The hash of column v in two 32-bit halves (the owners hold ints).
  offset_vector<int> high(1, p), low(1, p);
  auto hash = [&](int v) {
    return static_cast<std::uint64_t>(static_cast<std::uint32_t>(high[v])) << 32 |
           static_cast<std::uint32_t>(low[v]);
  };
  const int chunks = parallel::chunks_of(p, kColumnChunk);
  const int workers = parallel::workers_for(chunks);
  offset_matrix<int> rows(1, workers, 1, std::max(1, n));
  parallel::for_chunks(
      chunks,
      [&](int c, int worker) {
        int* const order = rows[worker + 1] + 1;
        const int last = std::min(p, (c + 1) * kColumnChunk);
        for (int v = c * kColumnChunk + 1; v <= last; ++v) {
          const double* column = by_variable + static_cast<std::int64_t>(v - 1) * n;
          for (int r = 0; r < n; ++r) order[r] = r;
          std::sort(order, order + n,
                    [&](int a, int b) { return value_before(column[a], a, column[b], b); });
          std::uint64_t h = kFnvOffset;
          for (int r = 0; r < n; ++r) {
            std::uint32_t x = static_cast<std::uint32_t>(order[r]);
            for (int byte = 0; byte < 4; ++byte) {
              h ^= x & 0xffu;
              h *= kFnvPrime;
              x >>= 8;
            }
          }
          high[v] = static_cast<int>(static_cast<std::uint32_t>(h >> 32));
          low[v] = static_cast<int>(static_cast<std::uint32_t>(h));
        }
      },
      workers);
  offset_vector<int> by_hash(1, p);
  for (int v = 1; v <= p; ++v) by_hash[v] = v;
  std::sort(by_hash.get() + 1, by_hash.get() + 1 + p, [&](int a, int b) {
    const std::uint64_t ha = hash(a), hb = hash(b);
    return ha < hb || (ha == hb && a < b);
  });
  for (int t = 1; t <= p; ++t) rank[by_hash[t]] = t;
}

}  // namespace corz
}  // namespace tavik
