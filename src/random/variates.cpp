// Non-uniform random variates from R's uniform stream: Rgamma, Rbeta, RDirichlet, gasdev,
// Rgasdev, RNORM, Rwishart and uniform_direction. Normal deviates come from the polar
// (Marsaglia) method with one spare held between calls; gamma deviates from Ahrens and
// Dieter's GS rejection for shape < 1 and an exponential-envelope rejection for shape >= 1.
#include "random/variates.h"

#include <cmath>
#include <limits>

#include "arrays/arrays.h"
#include "host/entry_guard.h"
#include "host/host.h"
#include "tavik.h"
#include "toolkit/linear_algebra.h"

namespace tavik {
namespace random {
namespace {

struct spare_deviate {
  int full;     // 0: empty, 1: value holds a deviate
  double value;
};

// Library-wide on purpose: the deviate left by one call, of any user, is the next
// call's first, across host calls and re-seeding. Not reentrant.
spare_deviate spare_normal = {0, 0.0};
// Rgasdev's own stream, separate from every other user's.
spare_deviate rgasdev_spare = {0, 0.0};

// Marsaglia's polar method. Each uniform has its own bracket; a rejected pair is drawn
// again in new brackets. s = 0 is rejected too, since ln(0)/0 is not a number.
double polar_deviate(spare_deviate& spare) {
  if (spare.full) {
    spare.full = 0;
    return spare.value;
  }
  double r1, r2, s;
  host::draw_block block;  // a pair and its rejections share one bracket
  do {
    r1 = 2.0 * host::draw_uniform() - 1.0;
    r2 = 2.0 * host::draw_uniform() - 1.0;
    s = r1 * r1 + r2 * r2;
  } while (s >= 1.0 || s == 0.0);
  const double f = std::sqrt(-2.0 * std::log(s) / s);
  spare.value = r1 * f;
  spare.full = 1;
  return r2 * f;
}

}  // namespace

void clear_spare_deviates() {
  spare_normal.full = 0;
  rgasdev_spare.full = 0;
}

namespace {

// B = 1 + a/e of the GS method, with e truncated to the seven digits the draws are fixed by.
constexpr double kTruncatedE = 2.718282;

double gamma_deviate(double a, double b) {
  // A NaN or infinite shape is rejected too: no trial would ever be accepted, and the
  // loop would never end.
  if (!(a > 0.0) || b <= 0.0 || std::isinf(a)) {
    host::print("Gamma parameter error (<0.0)\n");
    return 0.0;
  }
  host::draw_block block;  // every trial of the rejection loop in one bracket
  if (a < 1.0) {
    const double B = (a + kTruncatedE) / kTruncatedE;
    for (;;) {
      const double P = B * host::draw_open_uniform();
      if (P <= 1.0) {
        const double Y = std::exp(std::log(P) * (1.0 / a));
        if (std::exp(-Y) > host::draw_uniform()) return Y / b;
      } else {
        const double Y = -std::log((B - P) / a);
        if (std::exp((a - 1.0) * std::log(Y)) > host::draw_uniform()) return Y / b;
      }
    }
  }
  // Envelope Exp(1) for Y; accepted Y has density proportional to Y^(a-1) e^(-aY), so
  // a*Y is Gamma(a, 1).
  for (;;) {
    const double Y = -std::log(host::draw_open_uniform());
    if (std::exp((a - 1.0) * (std::log(Y) - (Y - 1.0))) > host::draw_uniform()) return a * Y / b;
  }
}

void fill_nan(double* out, int d) {
  for (int i = 1; i <= d; ++i) out[i] = std::numeric_limits<double>::quiet_NaN();
}

}  // namespace

int RNORM(double* out, const double* mean, double** sigma, int d) {
  if (d <= 0) return 0;
  offset_matrix<double> L(1, d, 1, d);
  offset_vector<double> z(1, d);
  const bool factored = toolkit::choldc(sigma, d, L.get()) == 0;
  {
    host::draw_block block;
    for (int i = 1; i <= d; ++i) z[i] = gasdev();
  }
  if (!factored) {
    // The deviates are still taken, so the stream stays where it would be.
    fill_nan(out, d);
    return 0;
  }
  for (int i = 1; i <= d; ++i) {
    double sum = mean[i];
    for (int j = 1; j <= i; ++j) sum += L[i][j] * z[j];
    out[i] = sum;
  }
  return 0;
}

int Rwishart(double** w, double df, double** sigma, int d) {
  if (d <= 0) return 0;
  offset_matrix<double> Z(1, d, 1, d);
  offset_matrix<double> L(1, d, 1, d);
  offset_vector<double> c(1, d);
  for (int i = 1; i <= d; ++i)
    for (int j = 1; j <= d; ++j) w[i][j] = L[i][j] = Z[i][j] = 0.0;
  const bool factored = toolkit::choldc(sigma, d, L.get()) == 0;
  {
    host::draw_block block;
    for (int j = 1; j <= d; ++j)
      for (int i = 1; i <= d; ++i) Z[i][j] = gasdev();
    for (int i = 1; i <= d; ++i) c[i] = gamma_deviate(df * 0.5, 0.5);
  }
  if (!factored) {
    for (int i = 1; i <= d; ++i) fill_nan(w[i], d);
    return 0;
  }

  // A = B^T B with B upper triangular, B[i][i] = sqrt(c[i]), B[i][j] = Z[i][j] (i < j):
  // the Bartlett decomposition of a Wishart(df, I) matrix.
  w[1][1] = c[1];
  for (int k = 2; k <= d; ++k) {
    double sum = c[k];
    for (int m = 1; m <= k - 1; ++m) sum += Z[m][k] * Z[m][k];
    w[k][k] = sum;
  }
  for (int l = 2; l <= d; ++l) w[1][l] = std::sqrt(c[1]) * Z[1][l];
  for (int m = 2; m <= d; ++m)
    for (int l = m + 1; l <= d; ++l) {
      double sum = std::sqrt(c[m]) * Z[m][l];
      for (int u = 1; u <= m - 1; ++u) sum += Z[u][m] * Z[u][l];
      w[m][l] = sum;
    }
  for (int m = 1; m <= d; ++m)
    for (int l = m + 1; l <= d; ++l) w[l][m] = w[m][l];

  // T = L A into Z, then w = T L^T.
  for (int i = 1; i <= d; ++i)
    for (int j = 1; j <= d; ++j) {
      double sum = 0.0;
      for (int e = 1; e <= d; ++e) sum += L[i][e] * w[e][j];
      Z[i][j] = sum;
    }
  for (int i = 1; i <= d; ++i)
    for (int j = 1; j <= d; ++j) {
      double sum = 0.0;
      for (int e = 1; e <= d; ++e) sum += Z[i][e] * L[j][e];
      w[i][j] = sum;
    }
  return 0;
}

}  // namespace random
}  // namespace tavik

extern "C" double gasdev(void) { return tavik::random::polar_deviate(tavik::random::spare_normal); }

extern "C" double Rgasdev(double m, double v) {
  return m + std::sqrt(v) * tavik::random::polar_deviate(tavik::random::rgasdev_spare);
}

extern "C" double Rgamma(double a, double b) { return tavik::random::gamma_deviate(a, b); }

extern "C" double Rbeta(double b) {
  // 1 - u^(1/b): the inverse of the Beta(1, b) distribution function.
  return 1.0 - std::exp(std::log(tavik::host::draw_open_uniform()) * (1.0 / b));
}

extern "C" int RDirichlet(double* out, const double* alpha, int k) {
  if (k <= 0) return 0;
  // Independent Gamma(alpha[i], 1) deviates divided by their sum.
  double sum = 0.0;
  tavik::host::draw_block block;
  for (int i = 1; i <= k; ++i) {
    out[i] = tavik::random::gamma_deviate(alpha[i], 1.0);
    sum += out[i];
  }
  for (int i = 1; i <= k; ++i) out[i] = out[i] / sum;
  return 0;
}

extern "C" int RNORM(double* out, const double* mean, double** sigma, int d) {
  return tavik::host::run_exported([&] { return tavik::random::RNORM(out, mean, sigma, d); }, [&] {
    return 0;
  });
}

extern "C" int Rwishart(double** w, double df, double** sigma, int d) {
  return tavik::host::run_exported([&] { return tavik::random::Rwishart(w, df, sigma, d); }, [&] {
    return 0;
  });
}

extern "C" int uniform_direction(double* x, int d) {
  if (d <= 0) return 0;
  // A standard normal vector has a rotation-invariant law: scaled to norm 1 it is
  // uniform on the sphere.
  double sum = 0.0;
  tavik::host::draw_block block;
  for (int i = 1; i <= d; ++i) {
    x[i] = gasdev();
    sum += x[i] * x[i];
  }
  const double norm = std::sqrt(sum);
  for (int i = 1; i <= d; ++i) x[i] = x[i] / norm;
  return 0;
}
