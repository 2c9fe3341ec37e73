// Dense linear algebra on one-based double matrices: Crout LU with partial pivoting on
// implicitly scaled rows and its substitution (Numerical Recipes' ludcmp/lubksb), the
// log-determinant and symmetrised inverse built on them, Cholesky, and plain products.
// Every sum runs as one accumulator in index order, so results reproduce to the bit.
#include "toolkit/linear_algebra.h"

#include <cmath>
#include <limits>

#include "arrays/arrays.h"
#include "host/entry_guard.h"
#include "host/host.h"
#include "tavik.h"

namespace tavik {
namespace toolkit {
namespace {

// Stands in for an exactly zero pivot: ln(1e-20) ~ -46.05 enters the log-determinant and
// the inverse gets entries of order 1e20, but nothing is ever divided by zero.
constexpr double kTinyPivot = 1e-20;

double log_abs_diagonal(double** a, int n) {
  double sum = 0.0;
  for (int i = 1; i <= n; ++i) sum += std::log(std::fabs(a[i][i]));
  return sum;
}

// Column j of y from the LU form in a: solve A x = e_j for j = 1..n, then make y
// symmetric by averaging mirrored entries in row-major order.
void invert_from_lu(double** a, double** y, int n, const int* piv, double* col) {
  for (int j = 1; j <= n; ++j) {
    for (int i = 1; i <= n; ++i) col[i] = 0.0;
    col[j] = 1.0;
    lubksb(a, n, piv, col);
    for (int i = 1; i <= n; ++i) y[i][j] = col[i];
  }
  for (int i = 1; i <= n; ++i)
    for (int j = 1; j <= n; ++j) {
      const double v = (y[i][j] + y[j][i]) * 0.5;
      y[i][j] = v;
      y[j][i] = v;
    }
}

void fill_nan(double** y, int n) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (int i = 1; i <= n; ++i)
    for (int j = 1; j <= n; ++j) y[i][j] = nan;
}

}  // namespace

void ludcmp(double** a, int n, int* piv, double* d) {
  offset_vector<double> scale(1, n);
  ludcmp(a, n, piv, d, scale.get());
}

void ludcmp(double** a, int n, int* piv, double* d, double* s) {
  *d = 1.0;
  for (int i = 1; i <= n; ++i) {
    double w = 0.0;
    for (int j = 1; j <= n; ++j) {
      const double t = std::fabs(a[i][j]);
      if (t > w) w = t;
    }
    if (w <= 0.0) nrerror("Singular matrix in routine LUDCMP");
    s[i] = 1.0 / w;  // +inf for an all-zero row
  }
  for (int j = 1; j <= n; ++j) {
    for (int i = 1; i < j; ++i) {
      double t = a[i][j];
      for (int k = 1; k < i; ++k) t -= a[i][k] * a[k][j];
      a[i][j] = t;
    }
    double best = 0.0;
    // When no scaled candidate reaches 0 (every product inf*0 or NaN, as in a zero or
    // NaN column), the row stays where it is instead of an unset pivot row being used.
    int r = j;
    for (int i = j; i <= n; ++i) {
      double t = a[i][j];
      for (int k = 1; k < j; ++k) t -= a[i][k] * a[k][j];
      a[i][j] = t;
      const double score = s[i] * std::fabs(t);
      if (score >= best) {  // not strict: on a tie the later row wins
        best = score;
        r = i;
      }
    }
    if (r != j) {
      for (int k = 1; k <= n; ++k) {
        const double t = a[r][k];
        a[r][k] = a[j][k];
        a[j][k] = t;
      }
      *d = -*d;
      s[r] = s[j];
    }
    piv[j] = r;
    if (a[j][j] == 0.0) a[j][j] = kTinyPivot;
    if (j != n) {
      const double reciprocal = 1.0 / a[j][j];
      for (int i = j + 1; i <= n; ++i) a[i][j] *= reciprocal;
    }
  }
}

double matrix_logdet(double** a, int n) {
  offset_vector<int> piv(1, n);
  double d;
  ludcmp(a, n, piv.get(), &d);
  return log_abs_diagonal(a, n);
}

double matrix_inverse(double** a, double** y, int n) {
  offset_vector<double> col(1, n);
  offset_vector<int> piv(1, n);
  offset_vector<double> scale(1, n);
  return matrix_inverse(a, y, n, col.get(), piv.get(), scale.get());
}

double matrix_inverse(double** a, double** y, int n, double* col, int* piv, double* scale) {
  double d;
  ludcmp(a, n, piv, &d, scale);
  if (n <= 0) return 0.0;
  const double logdet = log_abs_diagonal(a, n);
  invert_from_lu(a, y, n, piv, col);
  return logdet;
}

int matrix_inverse_diag(double** a, double** y, double* diag, int n) {
  offset_vector<double> col(1, n);
  offset_vector<int> piv(1, n);
  double d;
  ludcmp(a, n, piv.get(), &d);
  if (n <= 0) return 0;
  for (int i = 1; i <= n; ++i) diag[i] = a[i][i];
  invert_from_lu(a, y, n, piv.get(), col.get());
  return 0;
}

int choldc(double** a, int n, double** L) {
  offset_vector<double> diagonal(1, n);
  double* p = diagonal.get();
  for (int i = 1; i <= n; ++i) {
    for (int j = i; j <= n; ++j) {
      double t = a[i][j];
      for (int k = i - 1; k >= 1; --k) t -= a[i][k] * a[j][k];
      if (i == j) {
        if (t <= 0.0) {
          host::print("choldc failed");
          return 1;
        }
        p[i] = std::sqrt(t);
      } else {
        a[j][i] = t / p[i];
      }
    }
  }
  for (int i = 1; i <= n; ++i) L[i][i] = p[i];
  for (int i = 2; i <= n; ++i)
    for (int j = 1; j < i; ++j) {
      L[i][j] = a[i][j];
      L[j][i] = 0.0;
    }
  return 0;
}

}  // namespace toolkit
}  // namespace tavik

extern "C" {

void ludcmp(double** a, int n, int* piv, double* d) {
  tavik::host::run_exported([&] { tavik::toolkit::ludcmp(a, n, piv, d); }, [&] {
    // Nothing factored: a is untouched; an identity pivot record and d = 1 leave the
    // caller nothing unset to read.
    for (int j = 1; j <= n; ++j) piv[j] = j;
    *d = 1.0;
  });
}

void lubksb(double** a, int n, const int* piv, double* b) {
  int f = 0;  // first nonzero position of the permuted b; the leading zeros are skipped
  for (int i = 1; i <= n; ++i) {
    const int q = piv[i];
    double t = b[q];
    b[q] = b[i];
    if (f != 0) {
      for (int j = f; j < i; ++j) t -= a[i][j] * b[j];
    } else if (t != 0.0) {
      f = i;
    }
    b[i] = t;
  }
  for (int i = n; i >= 1; --i) {
    double t = b[i];
    for (int j = i + 1; j <= n; ++j) t -= a[i][j] * b[j];
    b[i] = t / a[i][i];
  }
}

double matrix_logdet(double** a, int n) {
  return tavik::host::run_exported([&] { return tavik::toolkit::matrix_logdet(a, n); }, [&] {
    return std::numeric_limits<double>::quiet_NaN();
  });
}

double matrix_inverse(double** a, double** y, int n) {
  return tavik::host::run_exported([&] { return tavik::toolkit::matrix_inverse(a, y, n); }, [&] {
    tavik::toolkit::fill_nan(y, n);
    return std::numeric_limits<double>::quiet_NaN();
  });
}

int matrix_inverse_diag(double** a, double** y, double* diag, int n) {
  return tavik::host::run_exported([&] { return tavik::toolkit::matrix_inverse_diag(a, y, diag, n); }, [&] {
    tavik::toolkit::fill_nan(y, n);
    for (int i = 1; i <= n; ++i) diag[i] = std::numeric_limits<double>::quiet_NaN();
    return 0;
  });
}

int choldc(double** a, int n, double** L) {
  return tavik::host::run_exported([&] { return tavik::toolkit::choldc(a, n, L); }, [&] {
    return 1;
  });
}

double matrix_trace(double** a, int n) {
  double sum = 0.0;
  for (int i = 1; i <= n; ++i) sum += a[i][i];
  return sum;
}

int matrix_sum(double** a, double** b, double** c, int m, int n) {
  for (int i = 1; i <= m; ++i)
    for (int j = 1; j <= n; ++j) c[i][j] = a[i][j] + b[i][j];
  return 0;
}

int matrix_multiply(double** a, double** b, double** c, int m, int n, int p) {
  // The running sum lives in c[i][j] itself, so c must not share storage with a or b.
  for (int i = 1; i <= m; ++i)
    for (int j = 1; j <= p; ++j) {
      c[i][j] = 0.0;
      for (int k = 1; k <= n; ++k) c[i][j] += a[i][k] * b[k][j];
    }
  return 0;
}

int matrix_vector_prod(double** a, const double* x, double* y, int m, int n) {
  for (int i = 1; i <= m; ++i) {
    y[i] = 0.0;
    for (int j = 1; j <= n; ++j) y[i] += a[i][j] * x[j];
  }
  return 0;
}

double vector_matrix_vector(const double* x, double** a, const double* y, int m, int n) {
  double sum = 0.0;
  for (int i = 1; i <= m; ++i)
    for (int j = 1; j <= n; ++j) sum += (a[i][j] * x[i]) * y[j];
  return sum;
}

void copy_vector(const double* src, double* dst, int n) {
  for (int i = 1; i <= n; ++i) dst[i] = src[i];
}

void copy_matrix(double** src, double** dst, int m, int n) {
  for (int i = 1; i <= m; ++i)
    for (int j = 1; j <= n; ++j) dst[i][j] = src[i][j];
}

}  // extern "C"
