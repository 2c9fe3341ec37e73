// Log densities against R's densities and closed forms, with the truncated constants
// these functions are defined by.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "arrays/arrays.h"
#include "random/log_densities.h"
#include "support/counting_heap.h"
#include "support/fake_host.h"
#include "tavik.h"

namespace {

struct test_matrix {
  test_matrix(int d, std::vector<double> rows) : d(d), m(dmatrix(1, d, 1, d)) {
    for (int i = 1; i <= d; ++i)
      for (int j = 1; j <= d; ++j) m[i][j] = rows[(i - 1) * d + (j - 1)];
  }
  ~test_matrix() { free_dmatrix(m, 1, d, 1); }
  std::vector<double> values() const {
    std::vector<double> v;
    for (int i = 1; i <= d; ++i)
      for (int j = 1; j <= d; ++j) v.push_back(m[i][j]);
    return v;
  }
  int d;
  double** m;
};

// ln Gamma from the six-term Lanczos series promises about 2e-10.
constexpr double kLogGammaTolerance = 1e-9;

TEST(Dloggamma, MatchesRsDgamma) {
  const struct {
    double x, a, b, want;
    const char* source;
  } kCases[] = {
      {2.5, 3.0, 0.7, -1.68059054862783230, "dgamma(2.5, shape = 3, rate = 0.7, log = TRUE)"},
      {0.3, 0.5, 2.0, -0.22380495048175930, "dgamma(0.3, shape = 0.5, rate = 2, log = TRUE)"},
      {10.0, 1.5, 1.0, -8.7279252158677316, "dgamma(10, shape = 1.5, rate = 1, log = TRUE)"},
      {0.8, 1.0, 2.5, std::log(2.5) - 2.0, "shape 1: ln b - b x"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.source);
    EXPECT_NEAR(dloggamma(c.x, c.a, c.b), c.want, kLogGammaTolerance);
  }
}

TEST(Dloggauss, MatchesRsDnormWithTheTruncatedTwoPi) {
  // 0.5*log(2*pi/6.2831853) = 5.7133331366586201e-10 is added to each R value: the
  // truncated constant is part of the result, so the tolerance is far below it.
  const struct {
    double x, m, v, want;
    const char* source;
  } kCases[] = {
      {0.0, 0.0, 1.0, -0.91893853263333947, "dnorm(0, log = TRUE) + corr"},
      {1.3, -0.2, 2.5, -1.82708389857041720, "dnorm(1.3, -0.2, sqrt(2.5), log = TRUE) + corr"},
      {-4.0, 1.0, 0.01, -1248.6163534396392, "dnorm(-4, 1, 0.1, log = TRUE) + corr"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.source);
    EXPECT_NEAR(dloggauss(c.x, c.m, c.v), c.want, 1e-14 * (1 + std::fabs(c.want)));
  }
  EXPECT_EQ(dloggauss(0, 0, 1), -0.5 * std::log(6.2831853));
  // (x - m)^2 is formed before it is halved: at x - m = 1.5e154 the square overflows, so
  // the log density is -inf, where halving first would give a finite -1.125e308.
  EXPECT_EQ(dloggauss(1.5e154, 0.0, 1.0), -INFINITY);
}

TEST(Dlogstudent, MatchesRsDtWithoutItsNormalisingConstant) {
  const struct {
    double x;
    int nu;
    double want;
    const char* source;
  } kCases[] = {
      {0.7, 1, -0.39877611995736761, "dt(0.7, 1, log = TRUE) - lnC(1)"},
      {-2.2, 3, -1.9212530913884136, "dt(-2.2, 3, log = TRUE) - lnC(3)"},
      {5.0, 30, -9.3951049553398907, "dt(5, 30, log = TRUE) - lnC(30); (nu + 1)/2 not truncated"},
  };
  // lnC(nu) = lgamma((nu + 1)/2) - lgamma(nu/2) - 0.5*log(nu*pi)
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.source);
    EXPECT_NEAR(dlogstudent(c.x, c.nu), c.want, 1e-14);
  }
  for (int nu : {1, 2, 7, -3}) EXPECT_EQ(dlogstudent(0.0, nu), 0.0) << nu;
}

TEST(DLOGGAUSS, OneDimensionAgreesWithDloggaussAndTwoWithTheClosedForm) {
  for (const double v : {1.0, 0.3, 7.5}) {
    SCOPED_TRACE(v);
    test_matrix sigma(1, {v});
    const double x[2] = {0, 1.4}, mean[2] = {0, -0.25};
    EXPECT_NEAR(DLOGGAUSS(x, mean, sigma.m, 1), dloggauss(1.4, -0.25, v), 1e-14);
  }
  // R: S <- matrix(c(2,0.6,0.6,1),2); e <- c(0.5,-1) - c(0.1,0.2)
  //    -0.5*drop(t(e)%*%solve(S)%*%e) - 0.5*log(det(S)) - log(6.2831853)
  test_matrix sigma(2, {2.0, 0.6, 0.6, 1.0});
  const double x[3] = {0, 0.5, -1.0}, mean[3] = {0, 0.1, 0.2};
  EXPECT_NEAR(DLOGGAUSS(x, mean, sigma.m, 2), -3.187664210574976, 1e-14);
  EXPECT_EQ(sigma.m[1][1], 2.0);
  EXPECT_EQ(sigma.m[2][1], 0.3) << "sigma holds its LU factors afterwards";
}

TEST(Dlogwishart, MatchesTheClosedFormAndKeepsItsArguments) {
  // R: (nu-d-1)/2*log(det(W)) - sum(diag(solve(S)%*%W))/2 - nu*d/2*log(2)
  //    - nu/2*log(det(S)) - d*(d-1)/4*1.1447298847067335, the terms before ln Gamma;
  // the ln Gamma terms are added here through gammln itself, so the comparison is
  // sharp enough to tell the truncated ln(pi) from the true one (1.7e-9 apart here).
  const std::vector<double> W = {3, 1, 0.5, 1, 2, 0.2, 0.5, 0.2, 1.5};
  const std::vector<double> S = {1, 0.3, 0, 0.3, 1, 0.1, 0, 0.1, 0.8};
  const struct {
    double nu, before_gamma;
    std::vector<double> h;
    const char* what;
  } kCases[] = {
      {6.0, -8.3782438463471163, {3.0, 2.5, 2.0}, "nu = 6: h = (nu - g + 1)/2"},
      {0.5, -8.9533185552363062, {0.25, 0.00005, 0.00005},
       "nu = 0.5 < d - 1: h floored at 0.00005 where nu - g + 1 < 0.0001"},
      {2.0, -8.7964799982665269, {1.0, 0.5, 0.00005}, "nu = d - 1: nu - g + 1 = 0 for g = 3"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    test_matrix w(3, W), s(3, S);
    double want = c.before_gamma;
    for (double h : c.h) want -= gammln(h);
    const double got = Dlogwishart(w.m, c.nu, s.m, 3);
    EXPECT_TRUE(std::isfinite(got));
    EXPECT_NEAR(got, want, 1e-12);
    EXPECT_EQ(w.values(), W);
    EXPECT_EQ(s.values(), S);
  }
  // R: the same expression for W = 2.5, S = 1.5, nu = 4, d = 1 (lgamma(2) = 0).
  test_matrix w(1, {2.5}), s(1, {1.5});
  EXPECT_NEAR(Dlogwishart(w.m, 4.0, s.m, 1), -2.1142671787953975 - gammln(2.0), 1e-13);
}

TEST(LogDensities, EmptyAndNegativeDimensions) {
  double** none = nullptr;
  const double* nothing = nullptr;
  EXPECT_EQ(DLOGGAUSS(nothing, nothing, none, 0), 0.0);
  EXPECT_EQ(Dlogwishart(none, 3.0, none, 0), 0.0);
  EXPECT_TRUE(std::isnan(DLOGGAUSS(nothing, nothing, none, -1)));
  EXPECT_TRUE(std::isnan(Dlogwishart(none, 3.0, none, -2)));
  EXPECT_EQ(counting_heap::requests(), 0);
}

TEST(LogDensities, UnobtainableWorkingStorageGivesNaNAfterTheReport) {
  test_matrix sigma(2, {2.0, 0.6, 0.6, 1.0}), w(2, {2.0, 0.6, 0.6, 1.0});
  const double x[3] = {0, 0.5, -1.0};
  const long live = counting_heap::live_blocks();
  const struct {
    long fail;
    const char* message;
  } kCases[] = {{1, "allocation failure 1 in dmatrix()"},
                {2, "allocation failure 2 in dmatrix()"},
                {4, "allocation failure in dvector()"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.message);
    fake_host::reset();
    counting_heap::fail_request(c.fail);
    EXPECT_TRUE(std::isnan(DLOGGAUSS(x, x, sigma.m, 2)));
    EXPECT_EQ(fake_host::output(), std::string("Numerical Recipes run-time error...\n") +
                                       c.message + "\n...now exiting to system...\n");
    EXPECT_EQ(counting_heap::live_blocks(), live);
  }
  counting_heap::fail_request(4);  // the second matrix's pointer block
  EXPECT_TRUE(std::isnan(Dlogwishart(w.m, 3.0, sigma.m, 2)));
  counting_heap::fail_request(1);
  EXPECT_THROW(tavik::random::Dlogwishart(w.m, 3.0, sigma.m, 2), tavik::abandon_call);
  EXPECT_EQ(counting_heap::live_blocks(), live);
}

}  // namespace
