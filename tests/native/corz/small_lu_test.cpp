// The psi scores' private LU twin against the exported ludcmp and lubksb: the LU form,
// the pivot rows, both unit-vector solutions and the console reports, bit for bit, on
// every size from 2 to 20 (the fixed-size code and the generic loop beyond it) and on
// matrices built to reach every branch: pivoting, zero pivots, zero rows, signed zeros,
// NaN, infinities, huge and tiny entries.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "arrays/arrays.h"
#include "corz/small_lu.h"
#include "support/fake_host.h"
#include "tavik.h"

namespace {

using tavik::offset_matrix;
using tavik::offset_vector;

const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Equal bits; two NaNs count as equal whatever their sign and payload, which the
// compiler's choice of operand registers may decide for either implementation.
bool same_bits(double a, double b) {
  if (std::isnan(a) && std::isnan(b)) return true;
  std::uint64_t x, y;
  std::memcpy(&x, &a, sizeof x);
  std::memcpy(&y, &b, sizeof y);
  return x == y;
}

using matrix = std::vector<std::vector<double>>;  // rows

matrix random_general(std::mt19937_64& gen, int n, double spread) {
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  matrix a(n, std::vector<double>(n));
  for (auto& row : a)
    for (double& v : row) v = u(gen) * spread;
  return a;
}

// B B' / n + 0.001 I: the psi scores' ridged covariances.
matrix random_spd(std::mt19937_64& gen, int n) {
  std::normal_distribution<double> z;
  const int m = n + 3;
  matrix b(n, std::vector<double>(m));
  for (auto& row : b)
    for (double& v : row) v = z(gen);
  matrix a(n, std::vector<double>(n));
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) {
      double s = 0.0;
      for (int k = 0; k < m; ++k) s += b[i][k] * b[j][k];
      a[i][j] = s / m;
    }
  for (int i = 0; i < n; ++i) a[i][i] = a[i][i] + 0.001;
  return a;
}

// Covariance of fewer observations than variables, plus the ridge: singular up to it.
matrix near_singular(std::mt19937_64& gen, int n) {
  std::normal_distribution<double> z;
  const int m = 2;
  matrix b(n, std::vector<double>(m));
  for (auto& row : b)
    for (double& v : row) v = z(gen);
  matrix a(n, std::vector<double>(n));
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) a[i][j] = b[i][0] * b[j][0] + b[i][1] * b[j][1];
  for (int i = 0; i < n; ++i) a[i][i] = a[i][i] + 1e-13;
  return a;
}

// A strongly diagonal matrix with its rows reversed: every step exchanges rows.
matrix reversed_rows(std::mt19937_64& gen, int n) {
  matrix a = random_general(gen, n, 0.01);
  for (int i = 0; i < n; ++i) a[i][i] = 10.0 + i;
  matrix r(n);
  for (int i = 0; i < n; ++i) r[i] = a[n - 1 - i];
  return r;
}

// Integer entries in -2..2: exact zeros, exact cancellations, ties in the pivot search.
matrix small_integers(std::mt19937_64& gen, int n) {
  std::uniform_int_distribution<int> d(-2, 2);
  matrix a(n, std::vector<double>(n));
  for (auto& row : a)
    for (double& v : row) v = d(gen);
  return a;
}

// Entries replaced at random by one of the special values.
matrix sprinkled(std::mt19937_64& gen, int n, const std::vector<double>& specials, double share) {
  matrix a = random_spd(gen, n);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::uniform_int_distribution<std::size_t> pick(0, specials.size() - 1);
  for (auto& row : a)
    for (double& v : row)
      if (u(gen) < share) v = specials[pick(gen)];
  return a;
}

struct lu_result {
  std::vector<double> lu;  // row-major
  std::vector<int> piv;    // 0-based
  std::vector<double> x1, x2;
  std::string console;
};

lu_result reference(const matrix& m) {
  const int n = static_cast<int>(m.size());
  offset_matrix<double> a(1, n, 1, n);
  for (int i = 1; i <= n; ++i)
    for (int j = 1; j <= n; ++j) a[i][j] = m[i - 1][j - 1];
  offset_vector<int> piv(1, n);
  offset_vector<double> b1(1, n), b2(1, n);
  double d;
  fake_host::take_output();
  ludcmp(a.get(), n, piv.get(), &d);
  for (int i = 1; i <= n; ++i) b1[i] = b2[i] = 0.0;
  b1[1] = 1.0;
  b2[2] = 1.0;
  lubksb(a.get(), n, piv.get(), b1.get());
  lubksb(a.get(), n, piv.get(), b2.get());
  lu_result r;
  r.console = fake_host::take_output();
  for (int i = 1; i <= n; ++i) {
    for (int j = 1; j <= n; ++j) r.lu.push_back(a[i][j]);
    r.piv.push_back(piv[i] - 1);
    r.x1.push_back(b1[i]);
    r.x2.push_back(b2[i]);
  }
  return r;
}

lu_result fast(const matrix& m) {
  const int n = static_cast<int>(m.size());
  std::vector<double> a(n * n), scale(n), x1(n), x2(n);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) a[i + j * n] = m[i][j];
  std::vector<int> piv(n);
  fake_host::take_output();
  tavik::corz::small_ludcmp(a.data(), n, piv.data(), scale.data());
  tavik::corz::small_solve_first_two(a.data(), n, piv.data(), x1.data(), x2.data());
  lu_result r;
  r.console = fake_host::take_output();
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) r.lu.push_back(a[i + j * n]);
  r.piv = piv;
  r.x1 = x1;
  r.x2 = x2;
  return r;
}

void expect_same(const lu_result& want, const lu_result& got) {
  EXPECT_EQ(got.piv, want.piv);
  EXPECT_EQ(got.console, want.console);
  const std::size_t n = want.x1.size();
  for (std::size_t k = 0; k < want.lu.size(); ++k)
    EXPECT_TRUE(same_bits(got.lu[k], want.lu[k]))
        << "LU entry (" << k / n << ", " << k % n << "): " << got.lu[k] << " != " << want.lu[k];
  for (std::size_t k = 0; k < n; ++k) {
    EXPECT_TRUE(same_bits(got.x1[k], want.x1[k])) << "x1[" << k << "]";
    EXPECT_TRUE(same_bits(got.x2[k], want.x2[k])) << "x2[" << k << "]";
  }
}

TEST(SmallLu, SameBitsAsLudcmpAndLubksb) {
  struct family {
    const char* name;
    matrix (*make)(std::mt19937_64&, int);
  };
  const family families[] = {
      {"random ridged SPD", random_spd},
      {"near-singular", near_singular},
      {"rows reversed: an exchange at every step", reversed_rows},
      {"general with entries of order 1e150",
       [](std::mt19937_64& g, int n) { return random_general(g, n, 1e150); }},
      {"general with entries of order 1e-300",
       [](std::mt19937_64& g, int n) { return random_general(g, n, 1e-300); }},
      {"integers -2..2: exact zeros and ties", small_integers},
      {"signed zeros",
       [](std::mt19937_64& g, int n) { return sprinkled(g, n, {0.0, -0.0}, 0.4); }},
      {"NaN", [](std::mt19937_64& g, int n) { return sprinkled(g, n, {kNaN}, 0.05); }},
      {"infinities",
       [](std::mt19937_64& g, int n) { return sprinkled(g, n, {kInf, -kInf}, 0.05); }},
      {"huge, tiny and subnormal",
       [](std::mt19937_64& g, int n) {
         const double tiny = std::numeric_limits<double>::denorm_min();
         return sprinkled(g, n, {1e308, -1e308, 1e-308, tiny, -tiny}, 0.2);
       }},
      {"everything at once",
       [](std::mt19937_64& g, int n) {
         const double tiny = std::numeric_limits<double>::denorm_min();
         return sprinkled(g, n, {0.0, -0.0, kNaN, kInf, -kInf, 1e308, tiny}, 0.15);
       }},
  };
  std::mt19937_64 gen(11);
  for (const family& f : families) {
    SCOPED_TRACE(f.name);
    for (int n = 2; n <= 20; ++n) {
      SCOPED_TRACE("size " + std::to_string(n));
      for (int rep = 0; rep < 20; ++rep) {
        const matrix m = f.make(gen, n);
        expect_same(reference(m), fast(m));
      }
    }
  }
}

TEST(SmallLu, ZeroRowsZeroPivotsAndReports) {
  struct Case {
    const char* name;
    matrix m;
    bool reported;
  };
  const Case cases[] = {
      {"singular: the tie goes to row 2, the second pivot becomes 1e-20", {{1, 2}, {2, 4}},
       false},
      {"a row exchange at the first step", {{0, 1}, {1, 0}}, false},
      {"an all-zero row is reported and factored on", {{1, 2, 3}, {0, 0, 0}, {4, 5, 7}}, true},
      {"a row of negative zeros is reported", {{1, -0.0, 3}, {-0.0, -0.0, -0.0}, {4, 5, 7}},
       true},
      {"a row of NaN is reported", {{1, 2, 3}, {kNaN, kNaN, kNaN}, {4, 5, 7}}, true},
      {"two zero rows: two reports", {{0, 0, 0, 0}, {1, 2, 3, 4}, {0, 0, 0, 0}, {4, 3, 2, 2}},
       true},
      {"a zero column: every scaled candidate is 0", {{1, 0, 3}, {2, 0, 1}, {4, 0, 7}}, false},
      {"the zero matrix", {{0, 0}, {0, 0}}, true},
      {"the ones of e_1 and e_2 both move", {{0, 0, 1}, {0, 1, 0}, {1, 0, 0}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const lu_result want = reference(c.m);
    EXPECT_EQ(want.console.find("Singular matrix in routine LUDCMP") != std::string::npos,
              c.reported);
    expect_same(want, fast(c.m));
  }
}

// The corner the psi scores read, from the gathered and ridged sub-matrix, on sets of
// every size with repeated rows of the covariance left out of none.
TEST(SmallLu, RidgedCornerIsTheFirstTwoColumnsOfTheInverse) {
  const int p = 40;
  offset_matrix<double> cov(1, p, 1, p);
  std::mt19937_64 gen(5);
  std::normal_distribution<double> z;
  for (int i = 1; i <= p; ++i)
    for (int j = i; j <= p; ++j) cov[i][j] = cov[j][i] = std::pow(0.7, j - i) + 0.01 * z(gen);
  cov[3][5] = -0.0;  // not symmetric, and a negative zero
  cov[9][9] = kNaN;
  for (int n = 2; n <= 24; ++n) {
    SCOPED_TRACE(n);
    for (int rep = 0; rep < 30; ++rep) {
      std::vector<int> set(n);
      std::uniform_int_distribution<int> v(1, p);
      for (int& s : set) s = v(gen);
      matrix m(n, std::vector<double>(n));
      for (int a = 0; a < n; ++a)
        for (int b = 0; b < n; ++b) m[a][b] = cov[set[a]][set[b]];
      for (int a = 0; a < n; ++a) m[a][a] = m[a][a] + 0.001;
      const lu_result want = reference(m);
      std::vector<double> work(n * n + 3 * n);
      std::vector<int> piv(n);
      double y[4];
      tavik::corz::ridged_inverse_corner(cov.get(), set.data(), n, 0.001, work.data(),
                                         piv.data(), y);
      EXPECT_EQ(fake_host::take_output(), want.console);
      EXPECT_TRUE(same_bits(y[0], want.x1[0]));
      EXPECT_TRUE(same_bits(y[1], want.x1[1]));
      EXPECT_TRUE(same_bits(y[2], want.x2[0]));
      EXPECT_TRUE(same_bits(y[3], want.x2[1]));
    }
  }
}


// Four or eight matrices in lanes against lu_corner one at a time: every family of the
// table above in every lane next to the others (so that the lanes' pivot rows and the
// positions of their ones differ), every size with code of its own and the generic loop,
// every path (plain, AVX2, AVX-512, each at its width; a path the machine lacks runs the
// plain code at that width);
// a lane with a row that ludcmp reports sends the lanes in use through lu_corner, with its
// reports in lane order, and padding lanes print nothing.
TEST(SmallLu, LanesGiveEachMatrixTheCornerOfLuCorner) {
  using tavik::corz::kLuLanesMost;
  using tavik::corz::lu_lanes;
  std::vector<matrix (*)(std::mt19937_64&, int)> makers = {
      random_spd, near_singular, reversed_rows, small_integers,
      [](std::mt19937_64& g, int n) { return random_general(g, n, 1e150); },
      [](std::mt19937_64& g, int n) { return sprinkled(g, n, {0.0, -0.0}, 0.4); },
      [](std::mt19937_64& g, int n) { return sprinkled(g, n, {kNaN}, 0.05); },
      [](std::mt19937_64& g, int n) { return sprinkled(g, n, {kInf, -kInf}, 0.05); },
      [](std::mt19937_64& g, int n) {
        const double tiny = std::numeric_limits<double>::denorm_min();
        return sprinkled(g, n, {0.0, -0.0, kNaN, kInf, -kInf, 1e308, tiny}, 0.15);
      }};
  auto corner = [](const matrix& m, double y[4]) {
    const int n = static_cast<int>(m.size());
    std::vector<double> a(n * n), work(3 * n);
    std::vector<int> piv(n);
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j) a[i + j * n] = m[i][j];
    tavik::corz::lu_corner(a.data(), n, work.data(), piv.data(), y);
  };
  std::mt19937_64 gen(23);
  const std::size_t kinds = makers.size();
  for (lu_lanes path : {lu_lanes::plain, lu_lanes::avx2, lu_lanes::avx512}) {
    SCOPED_TRACE(path == lu_lanes::plain ? "plain" : path == lu_lanes::avx2 ? "avx2" : "avx512");
    // A path the machine lacks runs the plain code at its width: it is checked too.
    const int lanes = tavik::corz::lu_lanes_width(path);
    for (int n = 2; n <= 18; ++n) {
      SCOPED_TRACE("size " + std::to_string(n));
      for (std::size_t rep = 0; rep < 3 * kinds; ++rep) {
        std::vector<matrix> m;
        for (int l = 0; l < lanes; ++l) m.push_back(makers[(rep + 2 * l) % kinds](gen, n));
        if (rep == 5) m[2][n - 1].assign(n, 0.0);  // a reported row in lane 2
        const int used = rep % 4 == 3 ? lanes - 1 - static_cast<int>(rep % 3) : lanes;
        std::vector<double> a(n * n * lanes), work(tavik::corz::lu_lanes_work(n));
        std::vector<int> piv(n * lanes);
        for (int l = 0; l < lanes; ++l)
          for (int i = 0; i < n; ++i)
            for (int j = 0; j < n; ++j) a[(i + j * n) * lanes + l] = m[l][i][j];
        fake_host::take_output();
        double want[kLuLanesMost][4];
        for (int l = 0; l < used; ++l) corner(m[l], want[l]);
        const std::string console = fake_host::take_output();
        double got[kLuLanesMost][4];
        tavik::corz::lu_corner_lanes(a.data(), n, work.data(), piv.data(), got, path, used);
        if (rep == 5) {
          EXPECT_NE(console, "");
        }
        EXPECT_EQ(fake_host::take_output(), console);
        for (int l = 0; l < used; ++l)
          for (int q = 0; q < 4; ++q)
            EXPECT_TRUE(same_bits(got[l][q], want[l][q])) << "lane " << l << ", y[" << q << "]";
      }
    }
  }
}

}  // namespace
