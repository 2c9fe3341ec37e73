// LU factorisation and substitution, log-determinant and inverse (worked examples,
// singular and zero input, scratch allocation and its failures), Cholesky, products.
#include <gtest/gtest.h>

#include <cmath>
#include <initializer_list>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "arrays/arrays.h"
#include "support/counting_heap.h"
#include "support/expected_text.h"
#include "support/fake_host.h"
#include "tavik.h"
#include "toolkit/linear_algebra.h"

namespace {

using rows = std::initializer_list<std::initializer_list<double>>;

const double kNaN = std::numeric_limits<double>::quiet_NaN();
// None of the expected results equals this value, so an entry that still holds it was not written
// by the call.
const double kSentinel = -777.0;

// A one-based m x n matrix filled from rows (or with a sentinel).
struct mat {
  int m, n;
  // Both indices start at 1, the convention of the routines under test; get() passes the row
  // pointers to them.
  tavik::offset_matrix<double> a;
  mat(int m_, int n_, double fill = kSentinel) : m(m_), n(n_), a(1, m_, 1, n_) {
    for (int i = 1; i <= m; ++i)
      for (int j = 1; j <= n; ++j) a[i][j] = fill;
  }
  // The column count comes from the first row, so r needs at least one row and no later row may be
  // longer. The delegated constructor fills with the sentinel first, so a shorter row keeps it in
  // its remaining entries.
  mat(rows r) : mat(static_cast<int>(r.size()), static_cast<int>(r.begin()->size())) {
    int i = 1;
    for (const auto& row : r) {
      int j = 1;
      for (double v : row) a[i][j++] = v;
      ++i;
    }
  }
  double** get() const { return a.get(); }
  double* operator[](int i) const { return a[i]; }
};

// Relative tolerance for large entries, absolute below 1; 0 asks for exact equality.
void expect_matrix_near(const mat& got, rows want, double tol) {
  int i = 1;
  for (const auto& row : want) {
    int j = 1;
    for (double v : row) {
      // With tol 1e-15 an expected 1/3 may be off by 1e-15, while an expected 1e20 may be off by
      // 1e5. Only entries listed in want are compared, and a NaN in got fails at any tolerance.
      EXPECT_NEAR(got[i][j], v, tol * std::fmax(1.0, std::fabs(v))) << "at [" << i << "][" << j << "]";
      ++j;
    }
    ++i;
  }
}

// ---- LU, log-determinant, inverse ----

struct InverseCase {
  // An initializer_list does not own its elements. Brace-initialising the struct keeps the nested
  // lists alive as long as the table itself; assigning one from a temporary later would leave it
  // dangling.
  rows a;
  rows inverse;
  // Natural logarithm of the absolute determinant, so -3 and 3 share the value log(3).
  double logdet;
  const char* source;
};
// For the 3x3 matrix the determinant is 4*(15 - 1) - 2*(6 - 0) = 44. In the permutation case the
// determinant is -1, whose absolute value has logarithm 0.
const InverseCase kInverseCases[] = {
    {{{2, 1}, {1, 2}},
     {{2.0 / 3, -1.0 / 3}, {-1.0 / 3, 2.0 / 3}},
     1.0986122886681098,
     "R: log(3); inverse by the 2x2 formula"},
    {{{4, 2, 0}, {2, 5, 1}, {0, 1, 3}},
     {{14.0 / 44, -6.0 / 44, 2.0 / 44}, {-6.0 / 44, 12.0 / 44, -4.0 / 44}, {2.0 / 44, -4.0 / 44, 16.0 / 44}},
     3.784189633918261,
     "R: log(44); inverse = adjugate / 44, so y[1][1] = 7/22"},
    {{{0, 1}, {1, 0}}, {{0, 1}, {1, 0}}, 0.0, "a permutation matrix is its own inverse"},
    {{{-3}}, {{-1.0 / 3}}, 1.0986122886681098, "1x1: the sign of the determinant is dropped"},
};

TEST(MatrixInverse, WorkedExamples) {
  for (const InverseCase& c : kInverseCases) {
    SCOPED_TRACE(c.source);
    mat a(c.a), y(a.n, a.n);
    EXPECT_DOUBLE_EQ(matrix_inverse(a.get(), y.get(), a.n), c.logdet);
    expect_matrix_near(y, c.inverse, 1e-15);
    // Symmetry is asked for exactly, not within a tolerance, so rounding differences between the
    // separately solved columns may not show in y.
    for (int i = 1; i <= a.n; ++i)
      for (int j = 1; j <= a.n; ++j) EXPECT_EQ(y[i][j], y[j][i]) << "not symmetric";

    // A fresh copy is needed because matrix_inverse has replaced a by its LU form.
    mat b(c.a);
    EXPECT_DOUBLE_EQ(matrix_logdet(b.get(), b.n), c.logdet);
    EXPECT_EQ(fake_host::output(), "");
  }
}

// The LU form packs U on and above the diagonal and the multipliers of the unit lower factor below
// it. Entry k of the pivot record is the one-based row exchanged with row k, and d is 1 or -1 for
// an even or odd number of exchanges.
TEST(Ludcmp, LeavesTheLuFormPivotsAndParity) {
  struct Case {
    rows a, lu;
    std::vector<int> piv;
    double d;
    const char* source;
  };
  // In the tridiagonal case the multipliers are 2/4 = 0.5 and 1/4 = 0.25, and the pivots are 5 -
  // 0.5*2 = 4 and 3 - 0.25*1 = 2.75. A pivot record of {2, 2} means that step 1 swapped with row 2
  // and step 2 stayed in place.
  const Case cases[] = {
      {{{2, 1}, {1, 2}}, {{2, 1}, {0.5, 1.5}}, {1, 2}, 1, "no exchange"},
      {{{4, 2, 0}, {2, 5, 1}, {0, 1, 3}}, {{4, 2, 0}, {0.5, 4, 1}, {0, 0.25, 2.75}}, {1, 2, 3}, 1,
       "tridiagonal, no exchange"},
      {{{1, 2}, {2, 4}}, {{2, 4}, {0.5, 1e-20}}, {2, 2}, -1,
       "singular: scaled scores tie at 0.5, the later row wins; the zero pivot becomes 1e-20"},
      {{{0, 1}, {1, 0}}, {{1, 0}, {0, 1}}, {2, 2}, -1, "exchange at the first step"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    mat a(c.a);
    // Neither -1 here nor 0 for d is a possible result, so a value left unset is noticed.
    std::vector<int> piv(a.n, -1);
    double d = 0;
    // Shifting the pointer by one makes index 1 the first element of the zero-based vector; the
    // other vector arguments use the same shift.
    ludcmp(a.get(), a.n, piv.data() - 1, &d);
    expect_matrix_near(a, c.lu, 0.0);
    EXPECT_EQ(piv, c.piv);
    EXPECT_EQ(d, c.d);
    EXPECT_EQ(fake_host::output(), "") << "no row is zero, so nothing is reported";
  }
}

TEST(MatrixInverse, DestroysItsInputIntoTheLuForm) {
  mat a({{2, 1}, {1, 2}}), y(2, 2);
  matrix_inverse(a.get(), y.get(), 2);
  expect_matrix_near(a, {{2, 1}, {0.5, 1.5}}, 0.0);
}

TEST(MatrixLogdet, SingularMatrixCarriesTheTinyPivot) {
  mat a({{1, 2}, {2, 4}});
  // R: log(2) + log(1e-20)
  EXPECT_DOUBLE_EQ(matrix_logdet(a.get(), 2), -45.358554679320967);
  EXPECT_EQ(fake_host::output(), "");

  // The first call has overwritten a, so the inverse starts from a new copy.
  mat b({{1, 2}, {2, 4}}), y(2, 2);
  EXPECT_DOUBLE_EQ(matrix_inverse(b.get(), y.get(), 2), -45.358554679320967);
  for (int i = 1; i <= 2; ++i)
    for (int j = 1; j <= 2; ++j) EXPECT_TRUE(std::isfinite(y[i][j]));
  // Rows are exchanged, so the second unit vector becomes (1, 0). Forward substitution leaves 0 -
  // 0.5*1 = -0.5, and dividing by the tiny pivot gives -5e19.
  EXPECT_GT(std::fabs(y[2][2]), 1e19);
}

// An all-zero row is reported and factorised on; a column in which no scaled
// candidate compares (inf * 0 is NaN) keeps its row in place.
TEST(MatrixInverse, ZeroRowsAreReportedAndGiveFiniteResults) {
  struct Case {
    rows a;
    // Number of all-zero rows, each of which prints one banner.
    int reports;
    double logdet;
    rows inverse;
    const char* source;
  };
  // In the second case the solved columns are (1, 0) and (-2e20, 1e20). The expected -1e20 in both
  // off-diagonal places is the mean of -2e20 and 0, so these values hold only while the inverse is
  // averaged with its transpose.
  const Case cases[] = {
      {{{0, 0}, {0, 0}}, 2, -92.103403719761829, {{1e20, 0}, {0, 1e20}},
       "R: 2 * log(1e-20); both pivots replaced"},
      {{{1, 2}, {0, 0}}, 1, -46.051701859880914, {{1, -1e20}, {-1e20, 1e20}},
       "R: log(1e-20); the U row stays above the zero row"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    mat a(c.a), y(2, 2);
    std::string want;
    for (int k = 0; k < c.reports; ++k) want += banner("Singular matrix in routine LUDCMP");
    EXPECT_DOUBLE_EQ(matrix_inverse(a.get(), y.get(), 2), c.logdet);
    // Taking the text instead of just reading it lets the next case start from empty output.
    EXPECT_EQ(fake_host::take_output(), want);
    expect_matrix_near(y, c.inverse, 1e-15);
  }
}

// Comparisons with NaN are false, so no candidate row wins a pivot search. Each column must then
// fall back to its own row, giving pivots {1, 2} and no change of parity.
TEST(Ludcmp, NanMatrixNeitherCrashesNorLeavesPivotsUnset) {
  mat a({{kNaN, kNaN}, {kNaN, kNaN}});
  std::vector<int> piv(2, -1);
  double d = 0;
  ludcmp(a.get(), 2, piv.data() - 1, &d);
  EXPECT_EQ(piv, (std::vector<int>{1, 2}));
  EXPECT_EQ(d, 1.0);
}

TEST(MatrixInverseDiag, RecordsThePivotsOfU) {
  struct Case {
    rows a;
    std::vector<double> diag;
    const char* source;
  };
  // The second matrix exchanges its rows, so the first pivot is 2 from the row (2, 4), not the 1
  // at a[1][1].
  const Case cases[] = {
      {{{4, 2, 0}, {2, 5, 1}, {0, 1, 3}}, {4, 4, 2.75}, "tridiagonal"},
      {{{1, 2}, {2, 4}}, {2, 1e-20}, "in the permuted row order, the zero pivot replaced"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    mat a(c.a), y(a.n, a.n), b(c.a), z(a.n, a.n);
    std::vector<double> diag(a.n, kSentinel);
    // The return value is 0 even when scratch allocation fails, so only the contents of diag and y
    // tell the outcomes apart.
    EXPECT_EQ(matrix_inverse_diag(a.get(), y.get(), diag.data() - 1, a.n), 0);
    EXPECT_EQ(diag, c.diag);
    matrix_inverse(b.get(), z.get(), b.n);
    for (int i = 1; i <= a.n; ++i)
      for (int j = 1; j <= a.n; ++j) EXPECT_EQ(y[i][j], z[i][j]) << "the same inverse";
  }
}

TEST(MatrixInverse, EmptyMatrixReturnsZeroAndWritesNothing) {
  // An empty determinant is 1, with logarithm 0. With n = 0 there is no element to touch, which is
  // why null pointers are accepted.
  EXPECT_EQ(matrix_inverse(nullptr, nullptr, 0), 0.0);
  EXPECT_EQ(matrix_logdet(nullptr, 0), 0.0);
  EXPECT_EQ(matrix_inverse_diag(nullptr, nullptr, nullptr, 0), 0);
  EXPECT_EQ(counting_heap::live_blocks(), 0);
}

// Random well-conditioned matrices: A * inverse(A) is the identity to the conditioning's
// few ulps, and the log-determinant agrees with twice the log-diagonal of Cholesky.
TEST(MatrixInverse, RandomSymmetricPositiveDefiniteAgreesWithCholesky) {
  // The fixed seed makes runs repeatable with one standard library, but the distribution's mapping
  // may differ between libraries, so the checks use tolerances that do not depend on particular
  // draws.
  std::mt19937_64 gen(3);
  std::uniform_real_distribution<double> unif(-1.0, 1.0);
  for (int n : {1, 2, 5, 12}) {
    SCOPED_TRACE(n);
    mat g(n, n), a(n, n), work(n, n), chol_in(n, n), y(n, n), L(n, n), prod(n, n);
    for (int i = 1; i <= n; ++i)
      for (int j = 1; j <= n; ++j) g[i][j] = unif(gen);
    for (int i = 1; i <= n; ++i)
      for (int j = 1; j <= n; ++j) {
        double s = i == j ? 0.5 : 0.0;  // ridge keeps the condition number small
        // Entries (i, j) and (j, i) add the same products in the same order, so a is symmetric to
        // the last bit. G G' has no negative eigenvalue, and the added 0.5 on the diagonal makes a
        // positive definite.
        for (int k = 1; k <= n; ++k) s += g[i][k] * g[j][k];
        a[i][j] = s;
      }
    // Both matrix_inverse and choldc write into their input, while the product check below still
    // needs the original a.
    copy_matrix(a.get(), work.get(), n, n);
    copy_matrix(a.get(), chol_in.get(), n, n);
    const double logdet = matrix_inverse(work.get(), y.get(), n);
    matrix_multiply(a.get(), y.get(), prod.get(), n, n, n);
    for (int i = 1; i <= n; ++i)
      for (int j = 1; j <= n; ++j) EXPECT_NEAR(prod[i][j], i == j ? 1.0 : 0.0, 1e-12);

    // A failed factorisation leaves L at the sentinel, so the logarithms below would be
    // meaningless; hence the assertion that stops the test.
    ASSERT_EQ(choldc(chol_in.get(), n, L.get()), 0);
    // With A = L L' the determinant is the squared product of the diagonal of L, which is why each
    // logarithm counts twice.
    double twice_log_diag = 0;
    for (int i = 1; i <= n; ++i) twice_log_diag += 2 * std::log(L[i][i]);
    EXPECT_NEAR(logdet, twice_log_diag, 1e-12 * (1 + std::fabs(logdet)));
  }
}

// Scratch: a column vector, the pivot record, then ludcmp's row scales; each failure
// prints its own report, and the exported function leaves a untouched.
TEST(MatrixInverse, ScratchRequestsAndTheirFailures) {
  // Which request fails, counted from the call to fail_request.
  struct Case {
    long fail;
    const char* message;
  };
  const Case cases[] = {{1, "allocation failure in dvector()"},
                        {2, "allocation failure in ivector()"},
                        {3, "allocation failure in dvector()"}};
  {
    mat a({{2, 1}, {1, 2}}), y(2, 2);
    // The log also holds earlier events, so the ones below are addressed relative to this
    // position.
    const std::size_t first = counting_heap::log().size();
    matrix_inverse(a.get(), y.get(), 2);
    const auto& log = counting_heap::log();
    // Stops the test before the indexing below could run past the end of the log.
    ASSERT_EQ(log.size() - first, 6u);
    struct Event {
      bool request;
      std::size_t bytes;
    };
    const Event want[] = {{true, 2 * sizeof(double)}, {true, 2 * sizeof(int)},
                          {true, 2 * sizeof(double)}, {false, 0}, {false, 0}, {false, 0}};
    for (int k = 0; k < 6; ++k) {
      EXPECT_EQ(log[first + k].request, want[k].request) << "event " << k;
      EXPECT_EQ(log[first + k].bytes, want[k].bytes) << "event " << k;
    }
    // Released in reverse: the row scales, the pivot record, the column.
    EXPECT_EQ(log[first + 3].block, log[first + 2].block);
    EXPECT_EQ(log[first + 4].block, log[first + 1].block);
    EXPECT_EQ(log[first + 5].block, log[first + 0].block);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fail);
    mat a({{2, 1}, {1, 2}}), y(2, 2);
    fake_host::take_output();
    // Armed only after the matrices exist, so the count covers just the requests made by
    // matrix_inverse.
    counting_heap::fail_request(c.fail);
    EXPECT_TRUE(std::isnan(matrix_inverse(a.get(), y.get(), 2)));
    EXPECT_EQ(fake_host::take_output(), banner(c.message));
    // Holds for the third failure too, which happens inside ludcmp: the row scales must be
    // allocated before the first write to a.
    expect_matrix_near(a, {{2, 1}, {1, 2}}, 0.0);
    for (int i = 1; i <= 2; ++i)
      for (int j = 1; j <= 2; ++j) EXPECT_TRUE(std::isnan(y[i][j]));
  }
  EXPECT_EQ(counting_heap::live_blocks(), 0);
}

TEST(LinearAlgebraInternal, FailedScratchPropagatesToTheCaller) {
  mat a({{2, 1}, {1, 2}}), y(2, 2), L(2, 2);
  std::vector<double> diag(2);
  std::vector<int> piv(2);
  double d;
  // Taken after the matrices and vectors are built, so only blocks left behind by the calls can
  // change the count.
  const long live = counting_heap::live_blocks();
  counting_heap::fail_request(1);
  EXPECT_THROW(tavik::toolkit::matrix_inverse(a.get(), y.get(), 2), tavik::abandon_call);
  counting_heap::fail_request(1);
  EXPECT_THROW(tavik::toolkit::matrix_logdet(a.get(), 2), tavik::abandon_call);
  // The third request fails while the column and the pivot record are already held, so the final
  // count also shows that unwinding releases them.
  counting_heap::fail_request(3);
  EXPECT_THROW(tavik::toolkit::matrix_inverse_diag(a.get(), y.get(), diag.data() - 1, 2),
               tavik::abandon_call);
  counting_heap::fail_request(1);
  EXPECT_THROW(tavik::toolkit::ludcmp(a.get(), 2, piv.data() - 1, &d), tavik::abandon_call);
  counting_heap::fail_request(1);
  EXPECT_THROW(tavik::toolkit::choldc(a.get(), 2, L.get()), tavik::abandon_call);
  EXPECT_EQ(counting_heap::live_blocks(), live);
}

TEST(ExportedShells, FailedScratchGivesTheDocumentedNeutralValues) {
  mat a({{2, 1}, {1, 2}}), y(2, 2), L(2, 2);
  std::vector<double> diag(2, kSentinel);
  std::vector<int> piv(2, -1);
  double d = 0;
  counting_heap::fail_request(1);
  // The neutral pivots name each row as its own partner, so a caller that goes on to substitute
  // still gets valid row indices.
  ludcmp(a.get(), 2, piv.data() - 1, &d);
  EXPECT_EQ(piv, (std::vector<int>{1, 2}));
  EXPECT_EQ(d, 1.0);
  counting_heap::fail_request(1);
  EXPECT_TRUE(std::isnan(matrix_logdet(a.get(), 2)));
  counting_heap::fail_request(3);
  EXPECT_EQ(matrix_inverse_diag(a.get(), y.get(), diag.data() - 1, 2), 0);
  EXPECT_TRUE(std::isnan(diag[0]) && std::isnan(diag[1]));
  counting_heap::fail_request(1);
  // The same code as for a matrix that is not positive definite; the caller cannot tell the two
  // from the return value.
  EXPECT_EQ(choldc(a.get(), 2, L.get()), 1);
  EXPECT_EQ(L[1][1], kSentinel);
  expect_matrix_near(a, {{2, 1}, {1, 2}}, 0.0);
}

TEST(LinearAlgebraInternal, CallerScratchGivesTheSameBitsAndAllocatesNothing) {
  std::mt19937_64 gen(5);
  std::uniform_real_distribution<double> unif(-1.0, 1.0);
  const int largest = 7;
  tavik::offset_vector<double> col(1, largest), scale(1, largest);
  tavik::offset_vector<int> piv(1, largest);
  // The last size finds values from n = 7 in the scratch beyond and within its range, so the
  // results must not depend on what the scratch held before.
  for (int n : {1, 3, 7, 2}) {  // one scratch set reused, shrinking again at the end
    SCOPED_TRACE(n);
    mat a(n, n), b(n, n), y(n, n), z(n, n);
    for (int i = 1; i <= n; ++i)
      for (int j = 1; j <= n; ++j) a[i][j] = b[i][j] = unif(gen);
    const double want = matrix_inverse(a.get(), y.get(), n);
    // Counted after the reference call, which allocates its own scratch, so only the next call is
    // measured.
    const long requests = counting_heap::requests();
    const double got = tavik::toolkit::matrix_inverse(b.get(), z.get(), n, col.get(), piv.get(),
                                                      scale.get());
    EXPECT_EQ(counting_heap::requests(), requests);
    EXPECT_EQ(got, want);
    for (int i = 1; i <= n; ++i)
      for (int j = 1; j <= n; ++j) {
        EXPECT_EQ(z[i][j], y[i][j]);
        EXPECT_EQ(b[i][j], a[i][j]) << "the same LU form";
      }
  }
}

// ---- substitution ----

TEST(Lubksb, ZeroRightHandSideFormsNoForwardSum) {
  // NaN multipliers below the diagonal poison any forward sum that is formed.
  mat lu({{2, 1, 3}, {kNaN, 4, 1}, {kNaN, kNaN, 5}});
  std::vector<int> piv = {1, 2, 3};
  struct Case {
    std::vector<double> b, want;
    const char* source;
  };
  // Back substitution for the second case: x3 = 10/5 = 2, x2 = (0 - 1*2)/4 = -0.5, x1 = (0 -
  // 1*(-0.5) - 3*2)/2 = -2.75. The first nonzero entry is the last one, so no multiplier below the
  // diagonal is needed.
  const Case cases[] = {
      {{0, 0, 0}, {0, 0, 0}, "b = 0: f stays 0"},
      {{0, 0, 10}, {-2.75, -0.5, 2}, "leading zeros skipped; back pass only"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    std::vector<double> b = c.b;
    lubksb(lu.get(), 3, piv.data() - 1, b.data() - 1);
    for (int i = 0; i < 3; ++i) EXPECT_DOUBLE_EQ(b[i], c.want[i]) << "b[" << i + 1 << "]";
  }
}

TEST(Lubksb, UndoesTheRowExchangesOfLudcmp) {
  mat a({{1, 2, 0}, {3, 1, 1}, {0, 2, 4}});
  mat lu({{1, 2, 0}, {3, 1, 1}, {0, 2, 4}});
  std::vector<int> piv(3);
  double d;
  ludcmp(lu.get(), 3, piv.data() - 1, &d);
  // Row 2 scores 3/3 = 1 against 1/2 for row 1 and is swapped up. Without an exchange the test
  // would pass even if lubksb ignored the pivots.
  ASSERT_NE(piv[0], 1) << "the example must exchange rows";
  const std::vector<double> x = {1.5, -2.0, 0.25};
  std::vector<double> b(3);
  // Builds b = (-2.5, 2.75, -3) from the untouched a in the original row order; lubksb then
  // overwrites b with the solution.
  matrix_vector_prod(a.get(), x.data() - 1, b.data() - 1, 3, 3);
  lubksb(lu.get(), 3, piv.data() - 1, b.data() - 1);
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(b[i], x[i], 1e-14) << "x[" << i + 1 << "]";
}

// ---- Cholesky ----

TEST(Choldc, FactorsAPositiveDefiniteMatrix) {
  mat a({{4, 2}, {2, 3}}), L(2, 2);
  EXPECT_EQ(choldc(a.get(), 2, L.get()), 0);
  // Traced: L11 = sqrt(4) = 2, L21 = 2/2 = 1, L22 = sqrt(3 - 1*1) = sqrt(2).
  expect_matrix_near(L, {{2, 0}, {1, std::sqrt(2.0)}}, 1e-15);
  EXPECT_EQ(L[1][2], 0.0);
  // The diagonal and the upper triangle of a survive, so the input can still be read from them
  // after the call.
  EXPECT_EQ(a[1][1], 4);
  EXPECT_EQ(a[1][2], 2);
  EXPECT_EQ(a[2][2], 3);
  EXPECT_EQ(a[2][1], 1) << "the strict lower triangle holds the factor";
  EXPECT_EQ(fake_host::output(), "");
}

TEST(Choldc, ReadsOnlyTheUpperTriangle) {
  // The NaN entries would spread into L if the lower triangle were read before the factor is
  // written there.
  mat a({{4, 2, -2}, {kNaN, 10, 2}, {kNaN, kNaN, 11}}), L(3, 3);
  EXPECT_EQ(choldc(a.get(), 3, L.get()), 0);
  // (4 2 -2; 2 10 2; -2 2 11) = L L' with L = (2 0 0; 1 3 0; -1 1 3).
  expect_matrix_near(L, {{2, 0, 0}, {1, 3, 0}, {-1, 1, 3}}, 1e-15);
}

TEST(Choldc, NotPositiveDefiniteReportsWithoutNewlineAndLeavesLUnwritten) {
  struct Case {
    rows a;
    const char* source;
  };
  // A pivot of exactly 0 must be refused as well as a negative one, since later entries of its
  // column are divided by its square root.
  const Case cases[] = {
      {{{1, 2}, {2, 1}}, "indefinite: the second pivot is 1 - 4 < 0"},
      {{{0, 0}, {0, 1}}, "a zero first pivot"},
      {{{1, 1}, {1, 1}}, "singular: the second pivot is exactly 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    mat a(c.a), L(2, 2);
    const long live = counting_heap::live_blocks();
    EXPECT_EQ(choldc(a.get(), 2, L.get()), 1);
    EXPECT_EQ(counting_heap::live_blocks(), live) << "the diagonal scratch is released";
    EXPECT_EQ(fake_host::take_output(), "choldc failed");
    for (int i = 1; i <= 2; ++i)
      for (int j = 1; j <= 2; ++j) EXPECT_EQ(L[i][j], kSentinel);
  }
}

// ---- plain operations ----

TEST(Products, FixedIntegerExamples) {
  // The shapes are 2x3 and 3x2, passed below as outer, inner, outer dimension. For example c[1][1]
  // = 1*1 + 2*(-1) + 3*2 = 5.
  mat a({{1, 2, 3}, {4, 5, 6}}), b({{1, 0}, {-1, 2}, {2, 1}}), c(2, 2);
  EXPECT_EQ(matrix_multiply(a.get(), b.get(), c.get(), 2, 3, 2), 0);
  expect_matrix_near(c, {{5, 7}, {11, 16}}, 0.0);

  std::vector<double> x = {1, -1, 2}, y(2, kSentinel);
  EXPECT_EQ(matrix_vector_prod(a.get(), x.data() - 1, y.data() - 1, 2, 3), 0);
  EXPECT_EQ(y, (std::vector<double>{5, 11}));

  std::vector<double> u = {2, -1};
  // u' a x = 2*(1 - 2 + 6) - (4 - 5 + 12) = -1
  EXPECT_EQ(vector_matrix_vector(u.data() - 1, a.get(), x.data() - 1, 2, 3), -1.0);

  mat s(2, 3);
  EXPECT_EQ(matrix_sum(a.get(), a.get(), s.get(), 2, 3), 0);
  expect_matrix_near(s, {{2, 4, 6}, {8, 10, 12}}, 0.0);

  // The large off-diagonal entries would show up if the trace added anything but 1 and -4.
  mat sq({{1, 9}, {9, -4}});
  EXPECT_EQ(matrix_trace(sq.get(), 2), -3.0);
  EXPECT_EQ(matrix_trace(sq.get(), 0), 0.0);
}

TEST(Products, EmptyInnerDimensionGivesZeros) {
  // The operands hold the sentinel, so reading even one inner term would give a large nonzero
  // product; c starts with it too, so the zeros have to be written.
  mat a(2, 1), b(1, 3), c(2, 3);
  EXPECT_EQ(matrix_multiply(a.get(), b.get(), c.get(), 2, 0, 3), 0);
  expect_matrix_near(c, {{0, 0, 0}, {0, 0, 0}}, 0.0);
  std::vector<double> y(2, kSentinel);
  // With no columns there is no entry of x to read, so its pointer may be null.
  matrix_vector_prod(a.get(), nullptr, y.data() - 1, 2, 0);
  EXPECT_EQ(y, (std::vector<double>{0, 0}));
}

TEST(Products, SumsRunInIndexOrder) {
  // 1 + 1 + 1e17 - 1e17 is 0 from left to right (the 2 is lost against 1e17's ulp of 16)
  // and 2 in reverse or pairwise order, so these pin the accumulation order.
  mat row({{1, 1, 1e17, -1e17}}), ones_col({{1}, {1}, {1}, {1}}), c(1, 1);
  std::vector<double> ones = {1, 1, 1, 1}, one = {1}, y(1);
  matrix_multiply(row.get(), ones_col.get(), c.get(), 1, 4, 1);
  EXPECT_EQ(c[1][1], 0.0);
  matrix_vector_prod(row.get(), ones.data() - 1, y.data() - 1, 1, 4);
  EXPECT_EQ(y[0], 0.0);
  // The left vector has the single entry 1, so the result depends only on the order of the inner
  // sum over the columns.
  EXPECT_EQ(vector_matrix_vector(one.data() - 1, row.get(), ones.data() - 1, 1, 4), 0.0);
  // Puts the same four terms on the diagonal, so the trace is held to the same left-to-right
  // order.
  mat diag({{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1e17, 0}, {0, 0, 0, -1e17}});
  EXPECT_EQ(matrix_trace(diag.get(), 4), 0.0);
}

TEST(Copies, SourceFirst) {
  std::vector<double> src = {1.5, -2, 3}, dst(3, kSentinel);
  copy_vector(src.data() - 1, dst.data() - 1, 3);
  EXPECT_EQ(dst, src);
  mat a({{1, 2}, {3, 4}}), b(2, 2);
  copy_matrix(a.get(), b.get(), 2, 2);
  // Compared with literals: a copy in the wrong direction would leave the sentinel in b and fail
  // here.
  expect_matrix_near(b, {{1, 2}, {3, 4}}, 0.0);
}

}  // namespace
