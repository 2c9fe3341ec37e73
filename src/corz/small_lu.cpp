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

#include <cmath>
#include <type_traits>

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

// f(integral_constant<B>), ..., f(integral_constant<E - 1>): loops whose bounds are
// constants, so that the compiler keeps a column in registers.
template <int B, int E, class F>
inline __attribute__((always_inline)) void unrolled(F&& f) {
  if constexpr (B < E) {
    f(std::integral_constant<int, B>{});
    unrolled<B + 1, E>(f);
  }
}

// factor<N> with every loop over rows and steps unrolled, on L matrices at once: column
// j of each is updated in local variables (the same operations per entry, in the same k
// order), then stored, and the pivot row exchanged in memory. The column in registers
// takes the store-to-load round trip out of the chain of dependent updates down a
// column, and the L independent chains overlap. The reports of matrix 0 all come
// before those of matrix 1 (they come from the row scales, taken first, matrix by
// matrix).
template <int N, int L>
inline void factor_lanes(double* const* a, int* const* piv, double* const* s) {
  unrolled<0, L>([&](auto m) {
    double* const am = a[m];
    double* const sm = s[m];
    unrolled<0, N>([&](auto i) { sm[i] = 0.0; });
    unrolled<0, N>([&](auto j) {
      unrolled<0, N>([&](auto i) {
        const double t = std::fabs(am[i + j * N]);
        sm[i] = t > sm[i] ? t : sm[i];
      });
    });
    for (int i = 0; i < N; ++i) {
      if (sm[i] <= 0.0) nrerror("Singular matrix in routine LUDCMP");
      sm[i] = 1.0 / sm[i];
    }
  });
  unrolled<0, N>([&](auto jc) {
    constexpr int j = decltype(jc)::value;
    double v[L][N];
    unrolled<0, L>([&](auto m) {
      const double* cj = a[m] + j * N;
      unrolled<0, N>([&](auto i) { v[m][i] = cj[i]; });
    });
    unrolled<0, j>([&](auto kc) {
      constexpr int k = decltype(kc)::value;
      unrolled<0, L>([&](auto m) {
        const double akj = v[m][k];
        const double* ck = a[m] + k * N;
        unrolled<k + 1, N>([&](auto i) { v[m][i] -= ck[i] * akj; });
      });
    });
    unrolled<0, L>([&](auto m) {
      double* const am = a[m];
      double* const sm = s[m];
      double* const cj = am + j * N;
      double best = 0.0;
      int r = j;
      unrolled<j, N>([&](auto i) {
        const double score = sm[i] * std::fabs(v[m][i]);
        const bool later = score >= best;  // not strict: on a tie the later row wins
        best = later ? score : best;
        r = later ? static_cast<int>(i) : r;
      });
      unrolled<0, N>([&](auto i) { cj[i] = v[m][i]; });
      if (r != j) {
        for (int k = 0; k < N; ++k) {
          const double t = am[r + k * N];
          am[r + k * N] = am[j + k * N];
          am[j + k * N] = t;
        }
        sm[r] = sm[j];
      }
      piv[m][j] = r;
      if (cj[j] == 0.0) cj[j] = kTinyPivot;
      if constexpr (j != N - 1) {
        const double reciprocal = 1.0 / cj[j];
        unrolled<j + 1, N>([&](auto i) { cj[i] *= reciprocal; });
      }
    });
  });
}

template <int N>
inline void factor_unrolled(double* a, int* piv, double* s) {
  factor_lanes<N, 1>(&a, &piv, &s);
}

// Sizes up to this one are factored by factor_unrolled.
constexpr int kLargestUnrolled = 12;

template <int N>
inline void factor_any(double* a, int n, int* piv, double* s) {
  if constexpr (N > 0 && N <= kLargestUnrolled)
    factor_unrolled<N>(a, piv, s);
  else
    factor<N>(a, n, piv, s);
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

// solve_first_two<N> unrolled on L factored matrices, the solutions in registers: the
// forward passes start at each one's position (a step before it is skipped, as lubksb
// skips the leading zeros), the back pass runs both right-hand sides as one pair of
// lanes, one division each.
template <int N, int L>
inline void solve_lanes(const double* const* a, const int* const* piv, double* const* x1,
                        double* const* x2) {
  pair_of_doubles x[L][N];
  unrolled<0, L>([&](auto m) {
    const double* const am = a[m];
    const int one1 = moved_one<N>(piv[m], N, 0), one2 = moved_one<N>(piv[m], N, 1);
    double u[N], w[N];
    unrolled<0, N>([&](auto i) {
      u[i] = i == one1 ? 1.0 : 0.0;
      w[i] = i == one2 ? 1.0 : 0.0;
    });
    unrolled<0, N - 1>([&](auto jc) {
      constexpr int j = decltype(jc)::value;
      const double* cj = am + j * N;
      if (j >= one1) {
        const double uj = u[j];
        unrolled<j + 1, N>([&](auto i) { u[i] -= cj[i] * uj; });
      }
      if (j >= one2) {
        const double wj = w[j];
        unrolled<j + 1, N>([&](auto i) { w[i] -= cj[i] * wj; });
      }
    });
    unrolled<0, N>([&](auto i) { x[m][i] = pair_of_doubles{u[i], w[i]}; });
  });
  unrolled<0, N>([&](auto ic) {
    constexpr int i = N - 1 - decltype(ic)::value;
    unrolled<0, L>([&](auto m) {
      const double* const am = a[m];
      pair_of_doubles t = x[m][i];
      unrolled<i + 1, N>([&](auto j) { t -= am[i + j * N] * x[m][j]; });
      const double aii = am[i + i * N];
      x[m][i] = t / pair_of_doubles{aii, aii};
    });
  });
  unrolled<0, L>([&](auto m) {
    unrolled<0, N>([&](auto i) {
      x1[m][i] = x[m][i][0];
      x2[m][i] = x[m][i][1];
    });
  });
}

template <int N>
inline void solve_unrolled(const double* a, const int* piv, double* x1, double* x2) {
  solve_lanes<N, 1>(&a, &piv, &x1, &x2);
}

// Two gathered matrices of one size, factored and solved side by side.
template <int N>
void factored_corner_two(double* a0, double* a1, double* work0, double* work1, int* piv0,
                         int* piv1, double y0[4], double y1[4]) {
  double* const a[2] = {a0, a1};
  double* const s[2] = {work0, work1};
  int* const piv[2] = {piv0, piv1};
  double* const x1[2] = {work0 + N, work1 + N};
  double* const x2[2] = {work0 + 2 * N, work1 + 2 * N};
  factor_lanes<N, 2>(a, piv, s);
  const double* const ac[2] = {a0, a1};
  const int* const pc[2] = {piv0, piv1};
  solve_lanes<N, 2>(ac, pc, x1, x2);
  double* const y[2] = {y0, y1};
  for (int m = 0; m < 2; ++m) {
    y[m][0] = x1[m][0];
    y[m][1] = x1[m][1];
    y[m][2] = x2[m][0];
    y[m][3] = x2[m][1];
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
  factor_any<N>(a, n, piv, s);
  if constexpr (N > 0 && N <= kLargestUnrolled)
    solve_unrolled<N>(a, piv, x1, x2);
  else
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
  factor_any<N>(a, n, piv, s);
}

template <int N>
void solve_fixed(const double* a, int n, const int* piv, double* x1, double* x2) {
  if constexpr (N > 0 && N <= kLargestUnrolled)
    solve_unrolled<N>(a, piv, x1, x2);
  else
    solve_first_two<N>(a, n, piv, x1, x2);
}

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
struct two_at {
  static constexpr auto value = &factored_corner_two<(N >= 2 && N <= kLargestUnrolled ? N : 2)>;
};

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

void lu_corner_two(double* a0, double* a1, int n, double* work0, double* work1, int* piv0,
                   int* piv1, double y0[4], double y1[4]) {
  if (n >= 2 && n <= kLargestUnrolled) {
    table<two_at>::at(n)(a0, a1, work0, work1, piv0, piv1, y0, y1);
  } else {
    lu_corner(a0, n, work0, piv0, y0);
    lu_corner(a1, n, work1, piv1, y1);
  }
}

}  // namespace corz
}  // namespace tavik
