// Crout's LU with implicit row scaling and the unit-vector substitutions, as ludcmp and
// lubksb compute them, on a column-major block.
//
// Why the reordered loops give the same bits: ludcmp forms entry (i, j) of column j as
// t = a_ij, then t -= a_ik * a_kj for k = 1, 2, ... ascending, where a_kj is already final
// when it is used. Running k in the outer loop and i in the inner one subtracts the same
// products from each entry in the same k order, with every a_kj final (it received all
// its own updates at smaller k), so each entry sees the identical sequence of operations;
// the rows of one step are independent, which lets the compiler unroll and vectorise
// them. The same holds for lubksb's forward pass by columns. Its back pass sums
// a_ij * x_j in ascending j while x_j becomes known in descending j, so it stays a row
// dot product; the two right-hand sides run side by side.
//
// The row exchanges: lubksb takes b[piv[i]] at step i and puts b[i] in its place; with
// piv[i] >= i that place has not been substituted yet, so applying every exchange first
// and substituting afterwards reads the same values. For a unit right-hand side all the
// exchanges do is move the one; lubksb then skips the leading zeros, exactly as the loop
// below starts at the one's position.
#include "corz/small_lu.h"

#include <algorithm>
#include <cmath>

#include "corz/pair_scores.h"
#include "tavik.h"

namespace tavik {
namespace corz {

namespace {

// ludcmp's stand-in for an exactly zero pivot.
constexpr double kTinyPivot = 1e-20;

// Two doubles side by side (GCC's and Clang's vector extension; SSE2 on x86-64, plain
// scalar code where a target has no such registers). Each lane is one IEEE operation on
// one entry, exactly the scalar operation; nothing fuses (-ffp-contract=off).
typedef double pair_of_doubles __attribute__((vector_size(16), aligned(8), may_alias));

inline pair_of_doubles load2(const double* at) {
  return *reinterpret_cast<const pair_of_doubles*>(at);
}
inline void store2(double* at, pair_of_doubles v) { *reinterpret_cast<pair_of_doubles*>(at) = v; }

// y[i] -= x[i] * f for i = from..n-1: every entry one product then one subtraction, the
// operands in the order of ludcmp's and lubksb's `t -= a[i][k] * a[k][j]`.
inline void subtract_multiple(double* y, const double* x, double f, int from, int n) {
  int i = from;
  if ((n - i) & 1) {
    y[i] -= x[i] * f;
    ++i;
  }
  for (; i < n; i += 2) store2(y + i, load2(y + i) - load2(x + i) * f);
}

// N > 0: the size is the constant N; N = 0: the size is nr.
template <int N>
inline void factor(double* a, int nr, int* piv, double* s) {
  const int n = N > 0 ? N : nr;
  // Row maxima of |a| (NaN entries never replace the running maximum, as in ludcmp's
  // `if (t > w) w = t`); a maximum of values >= +0 does not depend on the visiting order.
  for (int i = 0; i < n; ++i) s[i] = 0.0;
  for (int j = 0; j < n; ++j) {
    const double* col = a + j * n;
    for (int i = 0; i < n; ++i) {
      const double t = std::fabs(col[i]);
      s[i] = t > s[i] ? t : s[i];
    }
  }
  for (int i = 0; i < n; ++i) {
    if (s[i] <= 0.0) nrerror("Singular matrix in routine LUDCMP");
    s[i] = 1.0 / s[i];  // +inf for an all-zero row
  }
  for (int j = 0; j < n; ++j) {
    double* cj = a + j * n;
    for (int k = 0; k < j; ++k) subtract_multiple(cj, a + k * n, cj[k], k + 1, n);
    double best = 0.0;
    int r = j;
    for (int i = j; i < n; ++i) {
      const double score = s[i] * std::fabs(cj[i]);
      if (score >= best) {  // not strict: on a tie the later row wins
        best = score;
        r = i;
      }
    }
    if (r != j) {
      for (int k = 0; k < n; ++k) {
        const double t = a[r + k * n];
        a[r + k * n] = a[j + k * n];
        a[j + k * n] = t;
      }
      s[r] = s[j];
    }
    piv[j] = r;
    if (cj[j] == 0.0) cj[j] = kTinyPivot;
    if (j != n - 1) {
      const double reciprocal = 1.0 / cj[j];
      for (int i = j + 1; i < n; ++i) cj[i] *= reciprocal;
    }
  }
}

// Where the exchanges piv[0..n) move the one of the unit vector e_c.
template <int N>
inline int moved_one(const int* piv, int nr, int c) {
  const int n = N > 0 ? N : nr;
  int at = c;
  for (int i = 0; i < n; ++i) {
    const int q = piv[i];
    if (at == q)
      at = i;
    else if (at == i)
      at = q;
  }
  return at;
}

// lubksb's forward pass on the exchanged unit vector with its one at `one`.
template <int N>
inline void forward_unit(const double* a, int nr, int one, double* x) {
  const int n = N > 0 ? N : nr;
  for (int i = 0; i < n; ++i) x[i] = 0.0;
  x[one] = 1.0;
  for (int j = one; j < n - 1; ++j) subtract_multiple(x, a + j * n, x[j], j + 1, n);
}

template <int N>
inline void solve_first_two(const double* a, int nr, const int* piv, double* x1, double* x2) {
  const int n = N > 0 ? N : nr;
  forward_unit<N>(a, n, moved_one<N>(piv, n, 0), x1);
  forward_unit<N>(a, n, moved_one<N>(piv, n, 1), x2);
  for (int i = n - 1; i >= 0; --i) {
    double t1 = x1[i], t2 = x2[i];
    for (int j = i + 1; j < n; ++j) {
      const double aij = a[i + j * n];
      t1 -= aij * x1[j];
      t2 -= aij * x2[j];
    }
    const double aii = a[i + i * n];
    x1[i] = t1 / aii;
    x2[i] = t2 / aii;
  }
}

template <int N>
inline void gather_ridged(double* const* cov, const int* set, int nr, double ridge, double* a) {
  const int n = N > 0 ? N : nr;
  for (int r = 0; r < n; ++r) {
    const double* crow = cov[set[r]];
    for (int c = 0; c < n; ++c) a[r + c * n] = crow[set[c]];
  }
  for (int r = 0; r < n; ++r) a[r + r * n] = a[r + r * n] + ridge;
}

template <int N>
void factored_corner(double* a, int nr, double* work, int* piv, double y[4]) {
  const int n = N > 0 ? N : nr;
  double* s = work;
  double* x1 = s + n;
  double* x2 = x1 + n;
  factor<N>(a, n, piv, s);
  solve_first_two<N>(a, n, piv, x1, x2);
  y[0] = x1[0];
  y[1] = x1[1];
  y[2] = x2[0];
  y[3] = x2[1];
}

template <int N>
void corner(double* const* cov, const int* set, int nr, double ridge, double* work, int* piv,
            double y[4]) {
  const int n = N > 0 ? N : nr;
  gather_ridged<N>(cov, set, n, ridge, work);
  factored_corner<N>(work, n, work + n * n, piv, y);
}

template <int N>
void factor_fixed(double* a, int n, int* piv, double* s) {
  factor<N>(a, n, piv, s);
}

template <int N>
void solve_fixed(const double* a, int n, const int* piv, double* x1, double* x2) {
  solve_first_two<N>(a, n, piv, x1, x2);
}


// The lanes: four or eight doubles side by side (GCC's and Clang's vector extension:
// SSE2 pieces on plain x86-64, one AVX2 register of four or one AVX-512 register of eight
// under the attributes below). Comparisons give masks of all-one or all-zero lanes; a
// selection is done with bit operations, which move values without rounding them.
// The alignment is declared with each type itself: a typedef of a typedef may lose it.
template <int L>
struct lane_types;
template <>
struct lane_types<4> {
  typedef double doubles __attribute__((vector_size(32), aligned(8), may_alias));
  typedef decltype(doubles{} < doubles{}) masks;
};
template <>
struct lane_types<8> {
  typedef double doubles __attribute__((vector_size(64), aligned(8), may_alias));
  typedef decltype(doubles{} < doubles{}) masks;
};

// By reference, so that no vector crosses a call. Every helper names the lane types
// with their attributes: a deduced template argument drops them, and with them the
// alignment of 8 that a vector in the work arrays (or on an unoptimised stack) has.
template <int L>
__attribute__((always_inline)) inline const typename lane_types<L>::doubles& load_lanes(
    const double* at) {
  return *reinterpret_cast<const typename lane_types<L>::doubles*>(at);
}
template <int L>
__attribute__((always_inline)) inline void store_lanes(double* at,
                                                       const typename lane_types<L>::doubles& v) {
  *reinterpret_cast<typename lane_types<L>::doubles*>(at) = v;
}
// *b = where ? a : *b, lane by lane.
template <int L>
__attribute__((always_inline)) inline void select_lanes(const typename lane_types<L>::masks& where,
                                                        const typename lane_types<L>::doubles& a,
                                                        typename lane_types<L>::doubles* b) {
  typedef typename lane_types<L>::doubles V;
  typedef typename lane_types<L>::masks M;
  *b = reinterpret_cast<V>((reinterpret_cast<M>(a) & where) | (reinterpret_cast<M>(*b) & ~where));
}
// |v| lane by lane: the sign bit cleared, as fabs clears it.
template <int L>
__attribute__((always_inline)) inline void abs_lanes(const typename lane_types<L>::doubles& v,
                                                     typename lane_types<L>::doubles* out) {
  typedef typename lane_types<L>::doubles V;
  typedef typename lane_types<L>::masks M;
  *out = reinterpret_cast<V>(reinterpret_cast<M>(v) & (M{} + 0x7fffffffffffffffLL));
}

// factor, moved_one and solve_first_two on every lane. False, with a unchanged, when a
// lane's matrix has a row that ludcmp reports.
template <int N, int L>
__attribute__((always_inline)) inline bool corner_lanes(double* a, int nr, double* work, int* piv,
                                                        double (*y)[4]) {
  typedef typename lane_types<L>::doubles lane_doubles;
  typedef typename lane_types<L>::masks lane_masks;
  const int n = N > 0 ? N : nr;
  double* const s = work;
  double* const x1 = s + n * L;
  double* const x2 = x1 + n * L;
  auto at = [a, n](int r, int c) { return a + (r + c * n) * L; };
  // Row maxima of |a|; a NaN entry never replaces the running maximum (t > s is false).
  for (int i = 0; i < n; ++i) store_lanes<L>(s + i * L, lane_doubles{});
  for (int j = 0; j < n; ++j)
    for (int i = 0; i < n; ++i) {
      lane_doubles t, si = load_lanes<L>(s + i * L);
      abs_lanes<L>(load_lanes<L>(at(i, j)), &t);
      select_lanes<L>(t > si, t, &si);
      store_lanes<L>(s + i * L, si);
    }
  lane_masks reported = lane_masks{};
  for (int i = 0; i < n; ++i) reported |= load_lanes<L>(s + i * L) <= lane_doubles{};
  for (int l = 0; l < L; ++l)
    if (reported[l]) return false;
  const lane_doubles one = lane_doubles{} + 1.0;
  for (int i = 0; i < n; ++i) store_lanes<L>(s + i * L, one / load_lanes<L>(s + i * L));
  for (int j = 0; j < n; ++j) {
    for (int k = 0; k < j; ++k) {
      const lane_doubles f = load_lanes<L>(at(k, j));
      for (int i = k + 1; i < n; ++i)
        store_lanes<L>(at(i, j), load_lanes<L>(at(i, j)) - load_lanes<L>(at(i, k)) * f);
    }
    // The pivot row of every lane: the last row of the largest scaled entry (>=).
    lane_doubles best = lane_doubles{};
    lane_masks row = lane_masks{} + j;
    for (int i = j; i < n; ++i) {
      lane_doubles size;
      abs_lanes<L>(load_lanes<L>(at(i, j)), &size);
      const lane_doubles score = load_lanes<L>(s + i * L) * size;
      const lane_masks taken = score >= best;
      select_lanes<L>(taken, score, &best);
      row = (row & ~taken) | ((lane_masks{} + i) & taken);
    }
    for (int l = 0; l < L; ++l) {
      const int r = static_cast<int>(row[l]);
      piv[j * L + l] = r;
      if (r == j) continue;
      for (int k = 0; k < n; ++k) {
        const double t = at(r, k)[l];
        at(r, k)[l] = at(j, k)[l];
        at(j, k)[l] = t;
      }
      s[r * L + l] = s[j * L + l];
    }
    lane_doubles pivot = load_lanes<L>(at(j, j));
    select_lanes<L>(pivot == lane_doubles{}, lane_doubles{} + kTinyPivot, &pivot);
    store_lanes<L>(at(j, j), pivot);
    if (j != n - 1) {
      const lane_doubles reciprocal = one / pivot;
      for (int i = j + 1; i < n; ++i) store_lanes<L>(at(i, j), load_lanes<L>(at(i, j)) * reciprocal);
    }
  }
  // The forward passes from each lane's one; a lane starts substituting at its one, and
  // the columns before it leave the lane's entries as they are.
  for (int c = 0; c < 2; ++c) {
    double* const x = c == 0 ? x1 : x2;
    lane_masks first = lane_masks{};
    int start = n;
    for (int l = 0; l < L; ++l) {
      int moved = c;
      for (int i = 0; i < n; ++i) {
        const int q = piv[i * L + l];
        if (moved == q)
          moved = i;
        else if (moved == i)
          moved = q;
      }
      first[l] = moved;
      start = std::min(start, moved);
    }
    for (int i = 0; i < n; ++i) {
      lane_doubles v = lane_doubles{};
      select_lanes<L>((lane_masks{} + i) == first, one, &v);
      store_lanes<L>(x + i * L, v);
    }
    for (int j = start; j < n - 1; ++j) {
      const lane_masks active = (lane_masks{} + j) >= first;
      const lane_doubles f = load_lanes<L>(x + j * L);
      for (int i = j + 1; i < n; ++i) {
        lane_doubles xi = load_lanes<L>(x + i * L);
        select_lanes<L>(active, xi - load_lanes<L>(at(i, j)) * f, &xi);
        store_lanes<L>(x + i * L, xi);
      }
    }
  }
  for (int i = n - 1; i >= 0; --i) {
    lane_doubles t1 = load_lanes<L>(x1 + i * L), t2 = load_lanes<L>(x2 + i * L);
    for (int j = i + 1; j < n; ++j) {
      const lane_doubles aij = load_lanes<L>(at(i, j));
      t1 -= aij * load_lanes<L>(x1 + j * L);
      t2 -= aij * load_lanes<L>(x2 + j * L);
    }
    const lane_doubles aii = load_lanes<L>(at(i, i));
    store_lanes<L>(x1 + i * L, t1 / aii);
    store_lanes<L>(x2 + i * L, t2 / aii);
  }
  for (int l = 0; l < L; ++l) {
    y[l][0] = x1[l];
    y[l][1] = x1[L + l];
    y[l][2] = x2[l];
    y[l][3] = x2[L + l];
  }
  return true;
}

template <int N>
bool corner_lanes_plain(double* a, int n, double* work, int* piv, double (*y)[4]) {
  return corner_lanes<N, 4>(a, n, work, piv, y);
}
template <int N>
bool corner_lanes_plain8(double* a, int n, double* work, int* piv, double (*y)[4]) {
  return corner_lanes<N, 8>(a, n, work, piv, y);
}

#if defined(__x86_64__) || defined(__i386__)
#define TAVIK_LU_LANES_X86 1
// Compiled for AVX2 or AVX-512F by attribute only (the package keeps R's flags), entered
// only when the processor reports it; no FMA is enabled and nothing is contracted, so
// every operation rounds as the plain code's. Four lanes fill an AVX2 register; eight fill
// an AVX-512 one (eight in AVX2 registers were slower than four: the lanes' vectors no
// longer fit the sixteen registers).
template <int N>
__attribute__((target("avx2"))) bool corner_lanes_avx(double* a, int n, double* work, int* piv,
                                                     double (*y)[4]) {
  return corner_lanes<N, 4>(a, n, work, piv, y);
}
template <int N>
__attribute__((target("avx512f"))) bool corner_lanes_avx512(double* a, int n, double* work,
                                                           int* piv, double (*y)[4]) {
  return corner_lanes<N, 8>(a, n, work, piv, y);
}
#endif

// Function tables indexed by size: entry N handles size N, entry 0 every larger size.

template <int N>
struct corner_at {
  static constexpr auto value = &corner<N>;
};
template <int N>
struct factored_corner_at {
  static constexpr auto value = &factored_corner<N>;
};
template <int N>
struct factor_at {
  static constexpr auto value = &factor_fixed<N>;
};
template <int N>
struct solve_at {
  static constexpr auto value = &solve_fixed<N>;
};

template <int N>
struct lanes_plain_at {
  static constexpr auto value = &corner_lanes_plain<N>;
};
template <int N>
struct lanes_plain8_at {
  static constexpr auto value = &corner_lanes_plain8<N>;
};
#if defined(TAVIK_LU_LANES_X86)
template <int N>
struct lanes_avx_at {
  static constexpr auto value = &corner_lanes_avx<N>;
};
template <int N>
struct lanes_avx512_at {
  static constexpr auto value = &corner_lanes_avx512<N>;
};
#endif

template <template <int> class F>
struct table {
  // 0 (generic), 1 (never used: sizes start at 2 for the solves) .. kSmallLuLargestFixed.
  static constexpr decltype(F<0>::value) entries[] = {
      F<0>::value,  F<1>::value,  F<2>::value,  F<3>::value,  F<4>::value,  F<5>::value,
      F<6>::value,  F<7>::value,  F<8>::value,  F<9>::value,  F<10>::value, F<11>::value,
      F<12>::value, F<13>::value, F<14>::value, F<15>::value, F<16>::value};
  static_assert(sizeof entries / sizeof entries[0] == kSmallLuLargestFixed + 1,
                "one entry per fixed size");
  static decltype(F<0>::value) at(int n) {
    return entries[n >= 0 && n <= kSmallLuLargestFixed ? n : 0];
  }
};

}  // namespace

void small_ludcmp(double* a, int n, int* piv, double* scale) {
  table<factor_at>::at(n)(a, n, piv, scale);
}

void small_solve_first_two(const double* a, int n, const int* piv, double* x1, double* x2) {
  table<solve_at>::at(n)(a, n, piv, x1, x2);
}

void ridged_inverse_corner(double* const* cov, const int* set, int n, double ridge, double* work,
                           int* piv, double y[4]) {
  table<corner_at>::at(n)(cov, set, n, ridge, work, piv, y);
}

void lu_corner(double* a, int n, double* work, int* piv, double y[4]) {
  table<factored_corner_at>::at(n)(a, n, work, piv, y);
}

bool lu_lanes_available(lu_lanes path) {
  if (path == lu_lanes::plain) return true;
#if defined(TAVIK_LU_LANES_X86)
  if (path == lu_lanes::avx2) {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
  }
  // The covariance's check: AVX-512F reported and its registers saved by the system.
  return detail::covariance_path_available(detail::covariance_path::avx512);
#else
  return false;
#endif
}

lu_lanes best_lu_lanes() {
  if (lu_lanes_available(lu_lanes::avx512)) return lu_lanes::avx512;
  return lu_lanes_available(lu_lanes::avx2) ? lu_lanes::avx2 : lu_lanes::plain;
}

void lu_corner_lanes(double* a, int n, double* work, int* piv, double (*y)[4], lu_lanes path,
                     int used) {
  const int lanes = lu_lanes_width(path);
  if (used < 0) used = lanes;
  bool done;
#if defined(TAVIK_LU_LANES_X86)
  if (path == lu_lanes::avx512 && lu_lanes_available(path))
    done = table<lanes_avx512_at>::at(n)(a, n, work, piv, y);
  else if (path == lu_lanes::avx2 && lu_lanes_available(path))
    done = table<lanes_avx_at>::at(n)(a, n, work, piv, y);
  else
#endif
    done = lanes == 8 ? table<lanes_plain8_at>::at(n)(a, n, work, piv, y)
                      : table<lanes_plain_at>::at(n)(a, n, work, piv, y);
  if (done) return;
  // A report to come: each lane's matrix through lu_corner, in lane order.
  double* const single = work + 3 * n * lanes;
  for (int l = 0; l < used; ++l) {
    for (int e = 0; e < n * n; ++e) single[e] = a[e * lanes + l];
    lu_corner(single, n, single + n * n, piv, y[l]);
  }
}

}  // namespace corz
}  // namespace tavik
