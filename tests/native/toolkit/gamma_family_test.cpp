// The gamma-family scalars: loggamma as gammln, ln n!, the two-term log-sum-exp at any
// scale, and the truncated digamma series with its known deficit.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>

#include "support/fake_host.h"
#include "tavik.h"

namespace {

const double kInf = HUGE_VAL;

TEST(Loggamma, IsGammlnToTheBit) {
  for (double x : {0.5, 1.0, 3.7, 10.0, 123.25, 1e-3}) {
    SCOPED_TRACE(testing::Message() << "x = " << x);
    EXPECT_EQ(loggamma(x), gammln(x));
  }
  EXPECT_EQ(loggamma(0.5), 0.5723649429133815);
}

TEST(Logpum, LogFactorialSummedUpwards) {
  struct Case { int n; double want; const char* source; };
  const Case cases[] = {
      {-3, 0.0, "n <= 0 gives 0"},
      {0, 0.0, "ln 0! = 0"},
      {1, 0.0, "ln 1! = 0"},
      {5, 4.7874917427820458, "R: log(120)"},
      {20, 42.335616460753485, "R: lfactorial(20)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    // n rounded logarithms and n - 1 rounded additions.
    EXPECT_NEAR(logpum(c.n), c.want, 2 * c.n * DBL_EPSILON * c.want);
  }
  EXPECT_EQ(logpum(1), 0.0);
}

TEST(Logsum, StableAtAnyScale) {
  struct Case { double a, b, want; const char* source; };
  const Case cases[] = {
      {1000, 1000, 1000 + 0.6931471805599453, "equal terms: a + ln 2, no overflow"},
      {0, -800, 0.0, "the smaller term vanishes"},
      {-800, 0, 0.0, "in either place"},
      {1, 2, 2.3132616875182228, "R: log(exp(1) + exp(2))"},
      {2, 1, 2.3132616875182228, "R: log(exp(2) + exp(1))"},
      {-1000, -1001, -999.68673831248179, "R: -1000 + log1p(exp(-1))"},
      {-kInf, 3, 3.0, "a zero term"},
      {kInf, 3, kInf, "an infinite term"},
      {-kInf, -kInf, -kInf, "two zero terms: ln 0"},
      {kInf, kInf, kInf, "two infinite terms"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    if (std::isinf(c.want)) {
      EXPECT_EQ(logsum(c.a, c.b), c.want);
    } else {
      EXPECT_NEAR(logsum(c.a, c.b), c.want, 2 * DBL_EPSILON * std::fabs(c.want));
    }
  }
  EXPECT_TRUE(std::isnan(logsum(std::nan(""), 1)));
}

TEST(DiGamma, LowByTheTruncatedTail) {
  struct Case { double x, exact; };
  // R: digamma(x)
  const Case cases[] = {{0.1, -10.423754940411076}, {1, -0.57721566490153231},
                        {2.5, 0.70315664064524341}, {10, 2.2517525890667214},
                        {100, 4.6001618527380881}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "x = " << c.x);
    // The series stops at the first k with x/(k(k + x)) <= 3e-7, k near sqrt(x/3e-7);
    // the terms left out sum to x/k to within terms of order 1/k and x/k, below 1% here.
    const double deficit = c.exact - diGamma(c.x);
    EXPECT_NEAR(deficit, std::sqrt(3e-7 * c.x), 0.01 * std::sqrt(3e-7 * c.x));
    EXPECT_EQ(derivative_gamma(c.x), diGamma(c.x));
  }
  // psi(1) = -gamma (R: digamma(1)): the series lands about 5.5e-4 below it.
  EXPECT_NEAR(diGamma(1) - (-0.57721566490153231), -5.5e-4, 0.1e-4);
  EXPECT_EQ(fake_host::output(), "");
}

TEST(DiGamma, NotANumberEndsTheSeries) {
  // A NaN term fails every comparison; the series stops after it rather than running on.
  EXPECT_TRUE(std::isnan(diGamma(std::nan(""))));
  EXPECT_TRUE(std::isnan(derivative_gamma(std::nan(""))));
}

}  // namespace
