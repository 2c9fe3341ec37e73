// Pair scores: column centring, the covariance matrix (divisor n), and the Fisher
// transform atanh(r) sqrt(n - 3) of every correlation, in pair-list order.
// The covariance is a register-blocked product of the centred data with itself, the
// way a BLAS forms it, except that every entry adds its n products one after another in
// observation order: vector lanes run across entries of C, never across observations, so
// each entry has the bits of the plain loop on every path and for any thread count.
#include "corz/pair_scores.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>

#if defined(__GNUC__) && defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

#include "arrays/arrays.h"
#include "parallel/parallel.h"

namespace tavik {
namespace corz {

namespace {

// Columns of the data per packed panel (one vector of four doubles per observation),
// panels of j per tile (a 4 x 12 tile of C held in twelve vector accumulators for the
// whole pass over the observations), and panels of i per chunk of the loop, so that a
// tile's j panels are reused from cache for eight i panels.
constexpr int kPanel = 4;
constexpr int kTilePanels = 3;
constexpr int kGroupPanels = 8;
// Pairs per chunk of the Fisher-score loop.
constexpr std::int64_t kPairChunk = 1 << 16;

#if defined(__GNUC__)
#define TAVIK_INLINE inline __attribute__((always_inline))
// Full unrolling keeps the tile's accumulators in registers.
#define TAVIK_UNROLL _Pragma("GCC unroll 16")
typedef double lanes4 __attribute__((vector_size(32)));
#else
#define TAVIK_INLINE inline
#define TAVIK_UNROLL
struct lanes4 {
  double v[4];
  double& operator[](int k) { return v[k]; }
  double operator[](int k) const { return v[k]; }
};
inline lanes4 operator*(lanes4 a, lanes4 b) {
  for (int k = 0; k < 4; ++k) a.v[k] *= b.v[k];
  return a;
}
inline lanes4 operator+(lanes4 a, lanes4 b) {
  for (int k = 0; k < 4; ++k) a.v[k] += b.v[k];
  return a;
}
#endif

// Vectors travel by reference only: passing them by value would depend on the ABI of
// the instruction set.
TAVIK_INLINE void load4(lanes4& v, const double* x) { std::memcpy(&v, x, sizeof v); }

TAVIK_INLINE void broadcast(lanes4& v, double x) { v = lanes4{x, x, x, x}; }

// The 4 x 4J tile of sums over observations of a panel of i against J panels of j. The
// first product starts each sum (0 + x would turn -0 into +0); then products are added
// in observation order. With -ffp-contract=off a product and a sum are two roundings,
// as in the plain loop.
template <int J>
TAVIK_INLINE void tile_sums(const double* ip, const double* jp, int n, lanes4 (&acc)[4][J]) {
  const std::int64_t stride = static_cast<std::int64_t>(kPanel) * n;
  lanes4 b[J];
  lanes4 a = {0.0, 0.0, 0.0, 0.0};
  TAVIK_UNROLL for (int t = 0; t < J; ++t) load4(b[t], jp + t * stride);
  TAVIK_UNROLL for (int x = 0; x < 4; ++x) {
    broadcast(a, ip[x]);
    TAVIK_UNROLL for (int t = 0; t < J; ++t) acc[x][t] = a * b[t];
  }
  for (int r = 1; r < n; ++r) {
    TAVIK_UNROLL for (int t = 0; t < J; ++t) load4(b[t], jp + t * stride + kPanel * r);
    TAVIK_UNROLL for (int x = 0; x < 4; ++x) {
      broadcast(a, ip[kPanel * r + x]);
      TAVIK_UNROLL for (int t = 0; t < J; ++t) acc[x][t] = acc[x][t] + a * b[t];
    }
  }
}

// C[i][j] = sum / n for the tile's entries with i <= j <= p: only rows of the chunk's
// own panels are written (the lower triangle follows in a pass of its own), so threads
// share no cache line of C.
template <int J>
TAVIK_INLINE void store_tile(const lanes4 (&acc)[4][J], int i0, int j0, int n, int p,
                             double** cov) {
  for (int x = 0; x < 4; ++x) {
    const int i = i0 + x;
    if (i > p) break;
    for (int t = 0; t < J; ++t)
      for (int y = 0; y < 4; ++y) {
        const int j = j0 + kPanel * t + y;
        if (j < i || j > p) continue;
        cov[i][j] = acc[x][t][y] / n;
      }
  }
}

template <int J>
TAVIK_INLINE void tile(const double* packed, int a, int b, int n, int p, double** cov) {
  const std::int64_t stride = static_cast<std::int64_t>(kPanel) * n;
  lanes4 acc[4][J];
  tile_sums<J>(packed + a * stride, packed + b * stride, n, acc);
  store_tile<J>(acc, kPanel * a + 1, kPanel * b + 1, n, p, cov);
}

// Chunk g: the i panels g*8 .. g*8 + 7 against every j panel from the first of them on.
TAVIK_INLINE void covariance_group(const double* packed, int g, int n, int p, double** cov) {
  const int panels = (p + kPanel - 1) / kPanel;
  const int a0 = g * kGroupPanels;
  const int a1 = a0 + kGroupPanels < panels ? a0 + kGroupPanels : panels;
  for (int b = a0; b < panels; b += kTilePanels) {
    const int width = panels - b < kTilePanels ? panels - b : kTilePanels;
    for (int a = a0; a < a1 && a < b + width; ++a) {
      if (width == 3)
        tile<3>(packed, a, b, n, p, cov);
      else if (width == 2)
        tile<2>(packed, a, b, n, p, cov);
      else
        tile<1>(packed, a, b, n, p, cov);
    }
  }
}

void covariance_group_generic(const double* packed, int g, int n, int p, double** cov) {
  covariance_group(packed, g, n, p, cov);
}

#if defined(__GNUC__) && defined(__x86_64__)
// The same code with 256-bit vectors; IEEE products and sums lane by lane, so the bits
// are those of the generic version.
__attribute__((target("avx"))) void covariance_group_avx(const double* packed, int g, int n,
                                                         int p, double** cov) {
  covariance_group(packed, g, n, p, cov);
}
#endif

// Rows of C for a set of nodes: out[a][j] = C[node a][j] for the 4-row panel q of
// `rows` (the nodes' centred columns packed like the data) against the data's panels
// from `first_panel` on; rows a >= count and columns j > p are not stored.
template <int J>
TAVIK_INLINE void row_tile(const double* rows, int q, const double* packed, int b, int n, int p,
                           int count, double* const* out) {
  const std::int64_t stride = static_cast<std::int64_t>(kPanel) * n;
  lanes4 acc[4][J];
  tile_sums<J>(rows + q * stride, packed + b * stride, n, acc);
  for (int x = 0; x < 4; ++x) {
    const int a = kPanel * q + x;
    if (a >= count) break;
    double* row = out[a];
    for (int t = 0; t < J; ++t)
      for (int y = 0; y < 4; ++y) {
        const int j = kPanel * (b + t) + y + 1;
        if (j <= p) row[j] = acc[x][t][y] / n;
      }
  }
}

TAVIK_INLINE void covariance_rows_body(const double* rows, int count, const double* packed,
                                       int n, int p, int first_panel, double* const* out) {
  const int panels = (p + kPanel - 1) / kPanel;
  const int row_panels = (count + kPanel - 1) / kPanel;
  for (int b = first_panel; b < panels; b += kTilePanels) {
    const int width = panels - b < kTilePanels ? panels - b : kTilePanels;
    for (int q = 0; q < row_panels; ++q) {
      if (width == 3)
        row_tile<3>(rows, q, packed, b, n, p, count, out);
      else if (width == 2)
        row_tile<2>(rows, q, packed, b, n, p, count, out);
      else
        row_tile<1>(rows, q, packed, b, n, p, count, out);
    }
  }
}

void covariance_rows_generic(const double* rows, int count, const double* packed, int n, int p,
                             int first_panel, double* const* out) {
  covariance_rows_body(rows, count, packed, n, p, first_panel, out);
}

#if defined(__GNUC__) && defined(__x86_64__)
__attribute__((target("avx"))) void covariance_rows_avx(const double* rows, int count,
                                                        const double* packed, int n, int p,
                                                        int first_panel, double* const* out) {
  covariance_rows_body(rows, count, packed, n, p, first_panel, out);
}

// AVX-512: a register holds two neighbouring panels of the data (eight columns, an entry
// of C per lane), so the 4-column layout that every caller packs serves unchanged; a
// tile is RP panels of rows (up to 8 rows) by CP panels of columns (up to 24), 24
// accumulators of the 32 registers. Each lane takes the scalar operations in the scalar
// order (the first product, then one product and one sum per observation, nothing
// fused), so the bits are those of the other paths.
#define TAVIK_AVX512 __attribute__((target("avx512f"), always_inline)) inline

// Panels 2z and 2z + 1 of the tile at observation r; a missing second panel reads as
// zeros, whose lanes are never stored.
template <int CP>
TAVIK_AVX512 __m512d panel_pair(const double* jp, std::int64_t stride, int z, int r) {
  const double* lo = jp + (2 * z) * stride + kPanel * r;
  if (2 * z + 1 < CP)
    return _mm512_insertf64x4(_mm512_castpd256_pd512(_mm256_loadu_pd(lo)),
                              _mm256_loadu_pd(lo + stride), 1);
  return _mm512_zextpd256_pd512(_mm256_loadu_pd(lo));
}

template <int RP, int CP>
TAVIK_AVX512 void row_tile_512(const double* rows, int q, const double* packed, int b, int n,
                               int p, int count, double* const* out) {
  constexpr int X = kPanel * RP, Z = (CP + 1) / 2;
  const std::int64_t stride = static_cast<std::int64_t>(kPanel) * n;
  const double* const ip = rows + q * stride;
  const double* const jp = packed + b * stride;
  __m512d acc[X][Z], bz[Z];
  TAVIK_UNROLL for (int z = 0; z < Z; ++z) bz[z] = panel_pair<CP>(jp, stride, z, 0);
  TAVIK_UNROLL for (int x = 0; x < X; ++x) {
    const __m512d a = _mm512_set1_pd(ip[(x / kPanel) * stride + x % kPanel]);
    TAVIK_UNROLL for (int z = 0; z < Z; ++z) acc[x][z] = _mm512_mul_pd(a, bz[z]);
  }
  for (int r = 1; r < n; ++r) {
    TAVIK_UNROLL for (int z = 0; z < Z; ++z) bz[z] = panel_pair<CP>(jp, stride, z, r);
    TAVIK_UNROLL for (int x = 0; x < X; ++x) {
      const __m512d a = _mm512_set1_pd(ip[(x / kPanel) * stride + kPanel * r + x % kPanel]);
      TAVIK_UNROLL for (int z = 0; z < Z; ++z)
        acc[x][z] = _mm512_add_pd(acc[x][z], _mm512_mul_pd(a, bz[z]));
    }
  }
  alignas(64) double sums[8];
  for (int x = 0; x < X; ++x) {
    const int a = kPanel * q + x;
    if (a >= count) break;
    double* row = out[a];
    for (int z = 0; z < Z; ++z) {
      _mm512_store_pd(sums, acc[x][z]);
      for (int y = 0; y < 8 && 2 * z + y / kPanel < CP; ++y) {
        const int j = kPanel * (b + 2 * z) + y + 1;
        if (j <= p) row[j] = sums[y] / n;
      }
    }
  }
}

template <int RP>
TAVIK_AVX512 void row_tiles_512(int width, const double* rows, int q, const double* packed, int b,
                                int n, int p, int count, double* const* out) {
  switch (width) {
    case 6: row_tile_512<RP, 6>(rows, q, packed, b, n, p, count, out); break;
    case 5: row_tile_512<RP, 5>(rows, q, packed, b, n, p, count, out); break;
    case 4: row_tile_512<RP, 4>(rows, q, packed, b, n, p, count, out); break;
    case 3: row_tile_512<RP, 3>(rows, q, packed, b, n, p, count, out); break;
    case 2: row_tile_512<RP, 2>(rows, q, packed, b, n, p, count, out); break;
    default: row_tile_512<RP, 1>(rows, q, packed, b, n, p, count, out); break;
  }
}

constexpr int kWideTilePanels = 6;
constexpr int kWideRowPanels = 2;

__attribute__((target("avx512f"))) void covariance_rows_avx512(const double* rows, int count,
                                                               const double* packed, int n,
                                                               int p, int first_panel,
                                                               double* const* out) {
  const int panels = (p + kPanel - 1) / kPanel;
  const int row_panels = (count + kPanel - 1) / kPanel;
  for (int b = first_panel; b < panels; b += kWideTilePanels) {
    const int width = std::min(kWideTilePanels, panels - b);
    for (int q = 0; q < row_panels; q += kWideRowPanels) {
      if (row_panels - q >= 2)
        row_tiles_512<2>(width, rows, q, packed, b, n, p, count, out);
      else
        row_tiles_512<1>(width, rows, q, packed, b, n, p, count, out);
    }
  }
}
#undef TAVIK_AVX512

// Whether the processor has AVX-512F and the operating system saves its registers:
// XCR0 must enable the SSE, AVX, opmask and both halves of the ZMM state (bits 1, 2,
// 5, 6, 7), read with xgetbv once CPUID reports OSXSAVE.
bool avx512_usable() {
  __builtin_cpu_init();
  if (!__builtin_cpu_supports("avx512f")) return false;
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx) || !(ecx & bit_OSXSAVE)) return false;
  unsigned lo = 0, hi = 0;
  __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  constexpr unsigned kZmmState = 0xe6;
  return (lo & kZmmState) == kZmmState;
}
#endif

}  // namespace

namespace detail {

bool covariance_path_available(covariance_path path) {
#if defined(__GNUC__) && defined(__x86_64__)
  // Read once: the processor does not change under a process.
  static const bool avx = (__builtin_cpu_init(), __builtin_cpu_supports("avx"));
  static const bool avx512 = avx && avx512_usable();
  switch (path) {
    case covariance_path::generic: return true;
    case covariance_path::avx: return avx;
    case covariance_path::avx512: return avx512;
  }
  return false;
#else
  return path == covariance_path::generic;
#endif
}

covariance_path best_covariance_path() {
  if (covariance_path_available(covariance_path::avx512)) return covariance_path::avx512;
  if (covariance_path_available(covariance_path::avx)) return covariance_path::avx;
  return covariance_path::generic;
}

void covariance_rows_on(covariance_path path, const double* rows, int count,
                        const double* packed, int n, int p, int first_column,
                        double* const* out) {
  if (count <= 0 || n < 1) return;
  const int first_panel = (first_column - 1) / kPanel;
#if defined(__GNUC__) && defined(__x86_64__)
  if (path == covariance_path::avx512 && covariance_path_available(path)) {
    covariance_rows_avx512(rows, count, packed, n, p, first_panel, out);
    return;
  }
  if (path != covariance_path::generic && covariance_path_available(covariance_path::avx)) {
    covariance_rows_avx(rows, count, packed, n, p, first_panel, out);
    return;
  }
#endif
  (void)path;
  covariance_rows_generic(rows, count, packed, n, p, first_panel, out);
}

void covariance_rows(const double* rows, int count, const double* packed, int n, int p,
                     int first_column, double* const* out) {
  covariance_rows_on(best_covariance_path(), rows, count, packed, n, p, first_column, out);
}

bool covariance_vector_path_available() {
  return covariance_path_available(covariance_path::avx);
}

void covariance(int n, int p, double** data, double** cov, host::interrupt_poll& interrupt,
                bool vector_path) {
  const int panels = (p + kPanel - 1) / kPanel;
  const std::int64_t size = static_cast<std::int64_t>(panels) * kPanel * n;
  if (size > INT_MAX) {
    host::print("The data are too large for the covariance (n p above 2^31 values): "
                "nothing was written\n");
    throw abandon_call{};
  }
  // packed[(b n + r - 1) 4 + x] = data[r][4b + x + 1]: panel b holds columns 4b+1..4b+4
  // (zeros beyond p), observation after observation.
  offset_vector<double> packed_owner(0, static_cast<int>(size) - 1);
  double* packed = packed_owner.get();
  constexpr int kPackPanels = 16;  // panels per chunk of the packing
  parallel::for_chunks(parallel::chunks_of(panels, kPackPanels), [&](int c, int) {
    const int b1 = std::min(panels, (c + 1) * kPackPanels);
    for (int b = c * kPackPanels; b < b1; ++b)
      for (int r = 1; r <= n; ++r)
        for (int x = 0; x < kPanel; ++x) {
          const int k = kPanel * b + x + 1;
          packed[(static_cast<std::int64_t>(b) * n + (r - 1)) * kPanel + x] =
              k <= p ? data[r][k] : 0.0;
        }
  });
  const int groups = (panels + kGroupPanels - 1) / kGroupPanels;
  bool wide = false;
#if defined(__GNUC__) && defined(__x86_64__)
  wide = vector_path && covariance_vector_path_available();
#endif
  (void)vector_path;
  parallel::for_chunks(
      groups,
      [&](int g, int) {
#if defined(__GNUC__) && defined(__x86_64__)
        if (wide) {
          covariance_group_avx(packed, g, n, p, cov);
          return;
        }
#endif
        covariance_group_generic(packed, g, n, p, cov);
      },
      [&] { interrupt.poll(); });
  // C[j][i] = C[i][j], rows j in blocks of 32.
  constexpr int kMirrorRows = 32;
  parallel::for_chunks(
      parallel::chunks_of(p, kMirrorRows),
      [&](int c, int) {
        const int j1 = std::min(p, (c + 1) * kMirrorRows);
        for (int j = c * kMirrorRows + 1; j <= j1; ++j) {
          double* row = cov[j];
          for (int i = 1; i < j; ++i) row[i] = cov[i][j];
        }
      },
      [&] { interrupt.poll(); });
}

}  // namespace detail

namespace {

// Columns per chunk when the data are filled and centred.
constexpr int kCentreColumns = 64;

// data[r][k] = value(r, k), then every column centred (its sum over observations in
// observation order, divided by n, subtracted), columns in fixed blocks on the library's
// threads; each column has the bits of the plain loop.
template <class Value>
void fill_centred(int n, int p, double** data, Value&& value, host::interrupt_poll& interrupt) {
  parallel::for_chunks(
      parallel::chunks_of(p, kCentreColumns),
      [&](int c, int) {
        const int k0 = c * kCentreColumns + 1;
        const int k1 = std::min(p, k0 + kCentreColumns - 1);
        for (int r = 1; r <= n; ++r) {
          double* row = data[r];
          for (int k = k0; k <= k1; ++k) row[k] = value(r, k);
        }
        double sum[kCentreColumns];
        for (int k = k0; k <= k1; ++k) sum[k - k0] = 0.0;
        for (int r = 1; r <= n; ++r) {
          const double* row = data[r];
          for (int k = k0; k <= k1; ++k) sum[k - k0] += row[k];
        }
        for (int k = k0; k <= k1; ++k) sum[k - k0] = sum[k - k0] / n;  // the mean
        for (int r = 1; r <= n; ++r) {
          double* row = data[r];
          for (int k = k0; k <= k1; ++k) row[k] = row[k] - sum[k - k0];
        }
      },
      [&] { interrupt.poll(); });
}

void scores_of_centred(int n, int p, double** data, double** cov, double* score,
                       host::interrupt_poll& interrupt) {
  if (n < 1) return;
  detail::covariance(n, p, data, cov, interrupt, true);

  const double root = std::sqrt(static_cast<double>(n - 3));
  const std::int64_t pairs = pair_count(p);
  parallel::for_chunks(
      parallel::chunks_of(pairs, kPairChunk),
      [&](int c, int) {
        const std::int64_t first = c * kPairChunk + 1;
        const std::int64_t last = first + kPairChunk - 1 < pairs ? first + kPairChunk - 1 : pairs;
        for_pair_range(p, first, last, [&](std::int64_t k, int i, int j) {
          score[k] = fisher_score(cov[i][j], cov[i][i], cov[j][j], root);
        });
      },
      [&] { interrupt.poll(); });
}

}  // namespace

void pair_scores(const double* values, int n, int p, double** data, double** cov,
                 double* score, host::interrupt_poll& interrupt) {
  fill_centred(
      n, p, data,
      [&](int r, int k) { return values[static_cast<std::int64_t>(r - 1) * p + (k - 1)]; },
      interrupt);
  scores_of_centred(n, p, data, cov, score, interrupt);
}

void pair_scores_of_columns(const double* columns, int n, int p, double** data, double** cov,
                            double* score, host::interrupt_poll& interrupt) {
  fill_centred(
      n, p, data,
      [&](int r, int k) { return columns[static_cast<std::int64_t>(k - 1) * n + (r - 1)]; },
      interrupt);
  scores_of_centred(n, p, data, cov, score, interrupt);
}

}  // namespace corz
}  // namespace tavik
