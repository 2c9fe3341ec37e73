// The normal distribution function and quantile on both scales, and the Student-t
// quantile: agreement with R's pnorm, qnorm and qt to each algorithm's accuracy, the
// branch boundaries, the limits outside the domain and the argument errors.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <string>

#include "support/fake_host.h"
#include "tavik.h"
#include "toolkit/incomplete_gamma_bounds.h"

namespace {

const double kInf = HUGE_VAL;
const double kNaN = std::nan("");
constexpr double kLn2 = 0.6931471805599453;
constexpr double kSqrt2Pi = 2.5066282746310002;
// Acklam's rational approximation on its own: relative error below 1.15e-9.
constexpr double kAcklamError = 1.15e-9;

// Error of Phi(x) = 1/2 -+ P(1/2, x^2/2)/2 from that of P: the series (t < 1.5) gives P to
// the relative error of its stopping rule, the fraction gives Q. `upper` is Phi(-|x|).
double cdf_error(double x, double upper, double stop_tolerance) {
  const double t = (x * 0.5) * x;
  const double lanczos = gamma_bounds::kLanczosError;
  if (t < 1.5)
    return 0.5 * (1.0 - 2.0 * upper) *
           (gamma_bounds::series_tolerance(stop_tolerance, 0.5, t) + lanczos);
  return upper * (stop_tolerance + lanczos);  // half of Q = 2 Phi(-|x|)
}

// The same on the log scale, where a change d of Phi moves ln Phi by d/Phi. Below -sqrt(3)
// that is the relative error of Q itself, however small Phi is. Above sqrt(3) the result
// is w + ln(e^-w - 1) with w = ln Phi(-x), and the two cancel down to a few ulps of |w|.
double log_cdf_error(double x, double log_phi) {
  const double t = (x * 0.5) * x;
  const double e = gamma_bounds::kLogTolerance + gamma_bounds::kLanczosError;
  if (t >= 1.5 && x < 0) return e;
  const double phi = std::exp(log_phi);
  const double upper = x <= 0 ? phi : -std::expm1(log_phi);
  if (t >= 1.5) return upper / phi * e + 4 * DBL_EPSILON * std::fabs(std::log(upper));
  return cdf_error(x, upper, gamma_bounds::kLogTolerance) / phi + 2 * DBL_EPSILON;
}

TEST(GaussCdf, AgreesWithPnorm) {
  struct Case { double x, want; };
  // R: pnorm(x)
  const Case cases[] = {
      {-5, 2.8665157187919391e-07}, {-1.96, 0.024997895148220428},
      {-1.7320509, 0.041632250103921964}, {-1.7320508, 0.041632259005526806},
      {-1, 0.15865525393145705}, {-0.2, 0.42074029056089696}, {0.2, 0.57925970943910299},
      {1, 0.84134474606854293}, {1.7320508, 0.95836774099447319},
      {1.7320509, 0.95836774989607809}, {1.96, 0.97500210485177963}, {3, 0.9986501019683699},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "x = " << c.x);
    const double upper = c.x <= 0 ? c.want : 1.0 - c.want;
    EXPECT_NEAR(gauss_cdf(c.x), c.want,
                cdf_error(c.x, upper, gamma_bounds::kPlainTolerance) + 2 * DBL_EPSILON);
  }
  EXPECT_EQ(fake_host::output(), "");
}

TEST(GaussCdfLn, AgreesWithLogPnormDownToMinus40) {
  struct Case { double x, want; };
  // R: pnorm(x, log.p = TRUE). The two pairs around -sqrt(3) and sqrt(3) straddle
  // t = 1.5, where the series gives way to the fraction.
  const Case cases[] = {
      {-40, -804.6084420137538}, {-37.5, -707.66898931750723}, {-20, -203.91715537109727},
      {-10, -53.23128515051247}, {-5, -15.064998393988725},
      {-1.7320508, -3.1788799553626221}, {-1.7320509, -3.1788801691777264},
      {-1.732, -3.1787713384123837}, {-1, -1.8410216450092636},
      {-0.3, -0.96210281816885079}, {-1e-05, -0.69315515943738437},
      {0.3, -0.48141016158848116}, {1, -0.17275377902344988},
      {1.7320508, -0.042523711416909603}, {1.7320509, -0.042523702128611993},
      {2.5, -0.0062290254858600024}, {5, -2.8665161296376358e-07},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "x = " << c.x);
    EXPECT_NEAR(gauss_cdf_ln(c.x), c.want, log_cdf_error(c.x, c.want));
  }
  EXPECT_EQ(fake_host::output(), "");
}

TEST(GaussCdfLn, CentreTailsAndInfinities) {
  // x^2/2 underflows to 0 for |x| = 1e-170, so those are the centre exactly.
  for (double x : {0.0, 1e-170, -1e-170}) {
    SCOPED_TRACE(testing::Message() << "x = " << x);
    EXPECT_EQ(gauss_cdf(x), 0.5);
    EXPECT_EQ(gauss_cdf_ln(x), -kLn2);
  }
  // Phi(-40) underflows; its logarithm does not.
  EXPECT_EQ(gauss_cdf(-40), 0.0);
  EXPECT_TRUE(std::isfinite(gauss_cdf_ln(-40)));
  // Above x = 37.6 e^-w overflows: ln Phi(x) is then -Phi(-x) = -e^w.
  // R: pnorm(38, log.p = TRUE); a subnormal, good to about 1e-8 relative.
  EXPECT_NEAR(gauss_cdf_ln(38), -2.8854283510039645e-316, 1e-7 * 2.8854283510039645e-316);
  EXPECT_EQ(gauss_cdf_ln(40), 0.0);
  EXPECT_LE(gauss_cdf_ln(37), 0.0) << "never the logarithm of a probability above 1";
  EXPECT_EQ(gauss_cdf_ln(kInf), 0.0);
  EXPECT_EQ(gauss_cdf_ln(-kInf), -kInf);
  EXPECT_EQ(gauss_cdf(kInf), 1.0);
  EXPECT_EQ(gauss_cdf(-kInf), 0.0);
  EXPECT_EQ(fake_host::output(), "");
}

// A refined quantile x is good to a few ulps, except for what the Halley step cannot see:
// Phi(x) is read as 0.5*erfc(-x/sqrt 2) - p, which resolves only ulps of p, and an error
// e of Phi moves x by e/phi(x). Above the centre (p near 1) that is the limit.
double refined_tolerance(double x, double p) {
  const double density = std::exp(-x * x / 2) / kSqrt2Pi;
  return 4 * DBL_EPSILON * std::fabs(x) + 2 * DBL_EPSILON * p / density;
}

TEST(InverseNormalCdf, AgreesWithQnormAfterRefinement) {
  struct Case { double p, want; };
  // R: qnorm(p). Acklam's break points are 0.02425 and 0.97575.
  const Case cases[] = {
      {1e-300, -37.047096299361201}, {1e-10, -6.3613409024040557},
      {0.001, -3.0902323061678132}, {0.01, -2.3263478740408408},
      {0.02424, -1.9731366119445439}, {0.02425, -1.9729610513118845},
      {0.025, -1.9599639845400538}, {0.1, -1.2815515655446008},
      {0.3, -0.52440051270804067}, {0.5, 0}, {0.7, 0.52440051270804067},
      {0.9, 1.2815515655446008}, {0.975, 1.9599639845400536},
      {0.97575, 1.9729610513118847}, {0.97576, 1.9731366119445435},
      {0.999, 3.0902323061678132}, {1 - 1e-10, 6.3613408896974208},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "p = " << c.p);
    EXPECT_NEAR(inverse_normal_cdf(c.p), c.want, refined_tolerance(c.want, c.p));
  }
}

TEST(InverseNormalCdf, LimitsOutsideTheOpenInterval) {
  // What qnorm gives: -Inf at 0, Inf at 1, NaN outside [0, 1].
  EXPECT_EQ(inverse_normal_cdf(0.0), -kInf);
  EXPECT_EQ(inverse_normal_cdf(1.0), kInf);
  for (double p : {-0.1, 1.1, -kInf, kInf, kNaN}) {
    SCOPED_TRACE(testing::Message() << "p = " << p);
    EXPECT_TRUE(std::isnan(inverse_normal_cdf(p)));
  }
  // Below about 5e-311 (x < -37.68) the refinement factor exp(x^2/2) overflows: the
  // approximation stands unrefined; 1e-310 is still refined. R: qnorm(1e-310),
  // qnorm(5e-324); the approximation itself is 7.2e-10 and 1.76e-9 relative above them
  // (evaluated in R).
  EXPECT_NEAR(inverse_normal_cdf(1e-310), -37.663060331949517, kAcklamError * 37.67);
  EXPECT_NEAR(inverse_normal_cdf(5e-324), -38.467405617144337, 1.8e-9 * 38.47);
}

TEST(InverseNormalCdfLog, AgreesWithQnormOnTheLogScale) {
  struct Case { double L, want, approximation_error; };
  // R: qnorm(L, log.p = TRUE). The log-scale break points are -3.719339 and -0.02454887.
  // Below the first the approximation is not refined: it keeps Acklam's 1.15e-9 over the
  // range of doubles and drifts beyond, where p underflows: 2.09e-8 at L = -1000, the
  // rational function evaluated in R against qnorm.
  const Case cases[] = {
      {-1000, -44.615747731966628, 2.1e-8}, {-200, -19.803669380301208, kAcklamError},
      {-40, -8.5926757184737728, kAcklamError}, {-10, -3.9139462405318932, kAcklamError},
      {-3.72, -1.9732425422410327, kAcklamError}, {-3.719339, -1.9729611953560753, 0},
      {-3, -1.6469217205277145, 0}, {-1, -0.33747496376420238, 0},
      {-0.1, 1.3096177994584925, 0}, {-0.02454887, 1.9729611013479811, 0},
      {-0.0245, 1.9737988280931333, 0}, {-0.001, 3.090380786917045, 0},
      {-1e-08, 5.6120012450397887, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "L = " << c.L);
    const double got = inverse_normal_cdf_log(c.L);
    if (c.L < -3.719339) {
      EXPECT_NEAR(got, c.want, c.approximation_error * std::fabs(c.want));
    } else {
      // Refined with p = e^L, which itself carries an ulp.
      EXPECT_NEAR(got, c.want, refined_tolerance(c.want, std::exp(c.L)));
    }
  }
  EXPECT_EQ(inverse_normal_cdf_log(-kLn2), 0.0);
}

TEST(InverseNormalCdfLog, LimitsAtTheEndsOfTheLogScale) {
  EXPECT_EQ(inverse_normal_cdf_log(-kInf), -kInf);
  EXPECT_EQ(inverse_normal_cdf_log(0.0), kInf);
  EXPECT_EQ(inverse_normal_cdf_log(-0.0), kInf);
  for (double L : {0.5, kInf, kNaN}) {
    SCOPED_TRACE(testing::Message() << "L = " << L);
    EXPECT_TRUE(std::isnan(inverse_normal_cdf_log(L)));
  }
  // |L| below about 1.1e-16: e^-L - 1 is 0 in double precision while 1 - p = -L, so the
  // upper tail takes ln(-L) and the quantile stays finite (unrefined, as p rounds to 1).
  struct Case { double L, want; };
  // R: qnorm(L, log.p = TRUE)
  const Case near_zero[] = {{-1e-300, 37.047096299361201}, {-1e-17, 8.4937932241096004}};
  for (const Case& c : near_zero) {
    SCOPED_TRACE(testing::Message() << "L = " << c.L);
    EXPECT_NEAR(inverse_normal_cdf_log(c.L), c.want, kAcklamError * c.want);
  }
}

TEST(NormalScore, TwoSidedPValueOnTheLogScale) {
  // The graph-learning conversion -inverse_normal_cdf_log(gauss_cdf_ln(-|z|) + ln 2):
  // a two-sided p-value of 0.05 gives the one-sided 5% point, one of 0.5 gives 0, an
  // infinite score an infinite normal score.
  auto normal_score = [](double z) {
    return -inverse_normal_cdf_log(gauss_cdf_ln(-std::fabs(z)) + kLn2);
  };
  struct Case { double z, want, tolerance; const char* source; };
  // R: z and -qnorm(pnorm(-abs(z), log.p = TRUE) + log(2), log.p = TRUE). The log
  // p-value is good to about 1e-9 absolute, which moves s by 1e-9 p/phi(s) < 1e-9 here;
  // the far score comes from the unrefined approximation, 1.15e-9 relative.
  const Case cases[] = {
      {1.9599639845400536, 1.6448536269514715, 1e-9, "p = 0.05: R qnorm(0.975), qnorm(0.95)"},
      {-1.9599639845400536, 1.6448536269514715, 1e-9, "the sign of z is lost"},
      {0.67448975019608171, 0, 1e-9, "p = 0.5: R qnorm(0.75)"},
      {0.5, -0.29780782083129786, 1e-9, "p above 0.5: a negative score"},
      {30, 29.976911816232651, 1.15e-9 * 30 + 1e-9, "p = 2 pnorm(-30), about 1e-197"},
      {kInf, kInf, 0, "an infinite score (a correlation of exactly 1)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    const double got = normal_score(c.z);
    if (std::isinf(c.want)) {
      EXPECT_EQ(got, c.want);
    } else {
      EXPECT_NEAR(got, c.want, c.tolerance);
    }
  }
  EXPECT_EQ(normal_score(0.0), -kInf) << "a two-sided p-value of 1";
  EXPECT_EQ(fake_host::output(), "");
}

TEST(InverseTCdf, CloseToQtAsHillPromises) {
  struct Case { double P; int n; double want; };
  // R: qt(1 - P/2, n)
  const Case cases[] = {
      {0.01, 1, 63.656741162871526}, {0.05, 1, 12.706204736174694},
      {0.2, 1, 3.0776835371752544}, {0.9, 1, 0.15838444032453658},
      {0.01, 2, 9.9248432009182892}, {0.05, 2, 4.3026527297494619},
      {0.5, 2, 0.81649658092772592}, {0.9, 2, 0.14213381090374075},
      {0.01, 3, 5.8409093097333544}, {0.2, 3, 1.6377443536962091},
      {0.01, 4, 4.6040948713499921}, {0.05, 4, 2.7764451051977934},
      {0.5, 4, 0.74069708411268265}, {0.05, 5, 2.5705818356363137},
      {0.9, 5, 0.13217517523168734}, {0.01, 10, 3.16927267261695},
      {0.05, 10, 2.2281388519862739}, {0.5, 10, 0.69981206131243168},
      {0.01, 30, 2.7499956535672254}, {0.2, 30, 1.3104150253913955},
      {0.01, 100, 2.6258905214380182}, {0.9, 100, 0.12598088204153973},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "P = " << c.P << ", n = " << c.n);
    const double got = inverse_t_cdf(c.P, c.n);
    if (c.n == 1) {
      EXPECT_NEAR(got, c.want, 1e-14 * c.want) << "the closed form cot(P pi/2)";
    } else if (c.n <= 5) {
      EXPECT_NEAR(got, c.want, 0.035 * c.want) << "a few per cent for small n";
    } else {
      EXPECT_NEAR(got, c.want, 0.01) << "within about 0.01 from n = 10 on";
    }
  }
  // The approximation's own figure: about 2.83 at P = 0.05, n = 4.
  EXPECT_NEAR(inverse_t_cdf(0.05, 4), 2.83, 0.005);
  EXPECT_EQ(inverse_t_cdf(1, 1), std::cos(1.5707963267948966) / std::sin(1.5707963267948966));
  EXPECT_NEAR(inverse_t_cdf(0.5, 1), 1.0, 2 * DBL_EPSILON);
  EXPECT_EQ(fake_host::output(), "");
}

TEST(InverseTCdf, ArgumentErrorsPrintedWithoutNewline) {
  struct Case { double P; int n; const char* text; };
  const Case cases[] = {
      {0.05, 0, "tquantile(0.050000, 0): error: second argument must be >= 1 !"},
      {1.5, -2, "tquantile(1.500000, -2): error: second argument must be >= 1 !"},
      {0, 5, "tquantile(0.000000, 5): error: first argument must be in (0.0, 1.0] !"},
      {1.5, 5, "tquantile(1.500000, 5): error: first argument must be in (0.0, 1.0] !"},
      {-0.25, 3, "tquantile(-0.250000, 3): error: first argument must be in (0.0, 1.0] !"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(inverse_t_cdf(c.P, c.n), 0.0);
    EXPECT_EQ(fake_host::take_output(), c.text);
  }
}

}  // namespace
