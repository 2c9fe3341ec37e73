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

}  // namespace corz
}  // namespace tavik
