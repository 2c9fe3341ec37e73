// The count chain behind allR: its starting state and storage, the exact draws of a sweep
// on scripted uniforms, the Metropolis decision, the collection rule, the result file,
// and the entry's edge cases, refusals, failures and interrupts.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <memory>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "continuization/count_chain.h"
#include "host/host.h"
#include "support/counting_heap.h"
#include "support/expected_text.h"
#include "support/fake_host.h"
#include "support/library_state.h"
#include "support/scratch_dir.h"
#include "tavik.h"

namespace {

namespace fs = std::filesystem;
using tavik::continuization::count_chain;
using tavik::continuization::prior_rate;
using tavik::continuization::run_sweep;

// The two deviates of one accepted polar pair, in the order they are handed out.
struct polar_pair {
  double first, second;
};
polar_pair polar(double u1, double u2) {
  const double r1 = 2.0 * u1 - 1.0, r2 = 2.0 * u2 - 1.0;
  const double s = r1 * r1 + r2 * r2;
  const double f = std::sqrt(-2.0 * std::log(s) / s);
  return {r2 * f, r1 * f};
}

// A gamma deviate of shape a >= 1 accepted on its first trial: a*Y/b with Y = -ln(u1).
// The test scripts the second uniform as 1e-6, below exp((a-1)(ln Y - (Y-1))) for every
// shape and u1 used here, so the trial is accepted.
constexpr double kAcceptAll = 1e-6;
double gamma_first_trial(double a, double b, double u1) {
  const double y = -std::log(u1);
  return a * y / b;
}

// printf's text for 0/0, what a column without a collected draw holds.
std::string nan_text() {
  volatile double zero = 0.0;
  char buf[32];
  std::snprintf(buf, sizeof buf, " %g", zero / zero);
  return buf;
}

class CountChain : public scratch_dir_test {
 protected:
  void SetUp() override {
    library_state::empty_spares();
    fake_host::reset();
    counting_heap::reset();
    scratch_dir_test::SetUp();
  }
};

TEST_F(CountChain, StartsFromItsInitialStateStoredByColumn) {
  const int counts[] = {0, 4, 7, 2, 9, 1};  // 3 rows x 2 columns, column after column
  count_chain c(counts, 3, 2);
  const int want_x[3][4] = {{}, {0, 0, 4, 7}, {0, 2, 9, 1}};
  for (int j = 1; j <= 2; ++j) {
    EXPECT_EQ(c.log_alpha[j], 0.0);
    EXPECT_EQ(c.alpha[j], 1.0);
    EXPECT_EQ(c.beta[j], 1.0);
    EXPECT_EQ(c.collected[j], 0);
    for (int k = 1; k <= 3; ++k) {
      SCOPED_TRACE("column " + std::to_string(j) + " row " + std::to_string(k));
      EXPECT_EQ(c.x[j][k], want_x[j][k]);
      EXPECT_EQ(c.lambda[j][k], (want_x[j][k] + 1) / 2.0);  // (x + alpha)/(beta + 1)
      EXPECT_EQ(c.sum[j][k], 0.0);
    }
  }
  // x, lambda and sum as a pointer block plus one block of m per column, then the four
  // per-column vectors.
  const auto& log = counting_heap::log();
  ASSERT_EQ(log.size(), 13u);
  for (int a = 0; a < 3; ++a) {
    const std::size_t elem = a == 0 ? sizeof(int) : sizeof(double);
    EXPECT_EQ(log[3 * a].bytes, 2 * (a == 0 ? sizeof(int*) : sizeof(double*)));
    EXPECT_EQ(log[3 * a + 1].bytes, 3 * elem);
    EXPECT_EQ(log[3 * a + 2].bytes, 3 * elem);
  }
  EXPECT_EQ(log[9].bytes, 2 * sizeof(int));
  for (int v = 10; v < 13; ++v) EXPECT_EQ(log[v].bytes, 2 * sizeof(double));
  EXPECT_EQ(fake_host::draws(), 0);
}

// One column, two rows, three sweeps (1, 2 and the first collected one, 510) on a scripted
// stream. The -prior_rate*a term of the target dominates it, so a proposal below the
// current shape is accepted outright and one above it is rejected by any uniform.
TEST_F(CountChain, SweepDrawsExactlyTheScriptedSequence) {
  const int counts[] = {3, 1};
  count_chain c(counts, 2, 1);
  const double rate = prior_rate();
  const double sd = 0.1;
  const polar_pair p1 = polar(0.75, 0.4), p3 = polar(0.55, 0.45);
  ASSERT_LT(p1.first, 0.0);
  ASSERT_GT(p1.second, 0.0);
  ASSERT_LT(p3.first, 0.0);
  fake_host::script_uniforms({0.75, 0.4,                          // sweep 1: polar pair
                              0.3, kAcceptAll,                    // beta
                              0.2, kAcceptAll, 0.7, kAcceptAll,   // lambda 1, 2
                              0.5,                                // sweep 2: the held deviate, rejected
                              0.6, kAcceptAll,                    // beta
                              0.35, kAcceptAll, 0.9, kAcceptAll,  // lambda 1, 2
                              0.55, 0.45,                         // sweep 510: a new pair
                              0.25, kAcceptAll,                   // beta
                              0.5, kAcceptAll, 0.65, kAcceptAll});

  // Sweep 1: accepted without a uniform; beta from the initial lambdas (2, 1).
  const double v1 = 0.0 + p1.first * sd, a1 = std::exp(v1);
  const double b1 = gamma_first_trial(2 * a1 + 0.001, (0.0 + 2.0 + 1.0) + rate, 0.3);
  const double l11 = gamma_first_trial(3 + a1, b1 + 1.0, 0.2);
  const double l12 = gamma_first_trial(1 + a1, b1 + 1.0, 0.7);
  run_sweep(c, sd, 1);
  EXPECT_DOUBLE_EQ(c.log_alpha[1], v1);
  EXPECT_DOUBLE_EQ(c.alpha[1], a1);
  EXPECT_DOUBLE_EQ(c.beta[1], b1);
  EXPECT_DOUBLE_EQ(c.lambda[1][1], l11);
  EXPECT_DOUBLE_EQ(c.lambda[1][2], l12);
  EXPECT_EQ(fake_host::draws(), 8);

  // Sweep 2: the held deviate proposes a larger shape; the uniform 0.5 rejects it.
  const double b2 = gamma_first_trial(2 * a1 + 0.001, (0.0 + l11 + l12) + rate, 0.6);
  const double l21 = gamma_first_trial(3 + a1, b2 + 1.0, 0.35);
  const double l22 = gamma_first_trial(1 + a1, b2 + 1.0, 0.9);
  run_sweep(c, sd, 2);
  EXPECT_DOUBLE_EQ(c.log_alpha[1], v1);
  EXPECT_DOUBLE_EQ(c.beta[1], b2);
  EXPECT_DOUBLE_EQ(c.lambda[1][1], l21);
  EXPECT_DOUBLE_EQ(c.lambda[1][2], l22);
  EXPECT_EQ(c.collected[1], 0);
  EXPECT_EQ(c.sum[1][1], 0.0);
  EXPECT_EQ(fake_host::draws(), 15);

  // Sweep 510: accepted again, and the first collected draw.
  const double v3 = v1 + p3.first * sd, a3 = std::exp(v3);
  const double b3 = gamma_first_trial(2 * a3 + 0.001, (0.0 + l21 + l22) + rate, 0.25);
  const double l31 = gamma_first_trial(3 + a3, b3 + 1.0, 0.5);
  const double l32 = gamma_first_trial(1 + a3, b3 + 1.0, 0.65);
  run_sweep(c, sd, 510);
  EXPECT_DOUBLE_EQ(c.log_alpha[1], v3);
  EXPECT_DOUBLE_EQ(c.alpha[1], a3);
  EXPECT_DOUBLE_EQ(c.beta[1], b3);
  EXPECT_DOUBLE_EQ(c.lambda[1][1], l31);
  EXPECT_DOUBLE_EQ(c.lambda[1][2], l32);
  EXPECT_EQ(c.collected[1], 1);
  EXPECT_EQ(c.sum[1][1], c.lambda[1][1]);
  EXPECT_EQ(c.sum[1][2], c.lambda[1][2]);

  EXPECT_EQ(fake_host::scripted_left(), 0u);
  EXPECT_EQ(fake_host::draws(), 23);
  EXPECT_EQ(fake_host::brackets(), 3);  // one bracket per sweep
  EXPECT_EQ(prior_rate(), rate);         // a sweep reads the prior rate, never moves it
}

TEST_F(CountChain, OneBracketPerSweepGivesTheValuesOfOneBracketPerDraw) {
  const int counts[] = {0, 4, 17, 2, 250, 1, 9, 3};
  std::vector<double> sums[2];
  long draws[2], brackets[2];
  for (int per_draw = 0; per_draw < 2; ++per_draw) {
    library_state::empty_spares();
    fake_host::reset(4242);
    std::unique_ptr<fake_host::one_bracket_per_draw> off;
    if (per_draw) off.reset(new fake_host::one_bracket_per_draw);
    count_chain c(counts, 4, 2);
    for (long long i = 1; i <= 530; ++i) run_sweep(c, 0.2, i);
    for (int j = 1; j <= 2; ++j)
      for (int k = 1; k <= 4; ++k) sums[per_draw].push_back(c.sum[j][k]);
    draws[per_draw] = fake_host::draws();
    brackets[per_draw] = fake_host::brackets();
  }
  EXPECT_EQ(sums[0], sums[1]);
  EXPECT_EQ(draws[0], draws[1]);
  EXPECT_EQ(brackets[0], 530);
  EXPECT_EQ(brackets[1], draws[1]) << "the seeded stream needs no redraw";
}

// The Metropolis decision on ln(alpha), one sweep of a two-row column. The draws after it
// (beta, then both lambdas) are scripted too, so a uniform drawn or skipped by mistake
// leaves the script out of step.
TEST_F(CountChain, MetropolisStepDrawsItsUniformOnlyWhenTheDifferenceIsNotPositive) {
  struct Case {
    const char* name;
    int counts[2];
    bool zero_rate;      // lambda of the second row set to 0 beforehand
    double u1, u2;       // the polar pair
    double step;         // z*sd, the proposed move of ln(alpha)
    double acceptance;   // the Metropolis uniform, < 0 when none may be drawn
    bool accepted;
  };
  // A step of 1e-10 up changes F by about -prior_rate*1e-10 = -0.01: exp(D) ~ 0.99.
  const Case kCases[] = {
      {"positive difference: accepted, no uniform", {2, 1}, false, 0.75, 0.4, -0.05, -1, true},
      {"negative difference, exp(D) > u: accepted", {2, 1}, false, 0.6, 0.75, 1e-10, 0.5, true},
      {"negative difference, exp(D) < u: rejected", {2, 1}, false, 0.6, 0.75, 1e-10, 0.999, false},
      {"zero rate, D not a number: uniform drawn, rejected", {2, 0}, true, 0.75, 0.4, -0.05, 1e-300,
       false},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.name);
    library_state::empty_spares();
    fake_host::reset();
    count_chain c(k.counts, 2, 1);
    if (k.zero_rate) c.lambda[1][2] = 0.0;
    const double z = polar(k.u1, k.u2).first;
    const double sd = k.step / z;
    std::vector<double> script = {k.u1, k.u2};
    if (k.acceptance >= 0) script.push_back(k.acceptance);
    for (double u : {0.3, kAcceptAll, 0.4, kAcceptAll, 0.5, kAcceptAll}) script.push_back(u);
    fake_host::script_uniforms(script);
    run_sweep(c, sd, 1);
    EXPECT_EQ(fake_host::scripted_left(), 0u);
    EXPECT_EQ(fake_host::draws(), static_cast<long>(script.size()));
    const double want = k.accepted ? 0.0 + z * sd : 0.0;
    EXPECT_EQ(c.log_alpha[1], want);
    EXPECT_EQ(c.alpha[1], std::exp(want));
  }
}

// The target difference, pinned by uniforms just below and just above exp(D). A tiny
// shape (1e-8) and extreme lambdas and beta make every term of F count, not only the
// prior's: ln Gamma in the shape, the x + a - 1 exponents, m a ln(beta), 0.001 ln(a).
TEST_F(CountChain, AcceptsExactlyWhenExpOfTheTargetDifferenceExceedsTheUniform) {
  const int counts[] = {3, 0};
  const double t = std::log(1e-8), log_lambda[] = {std::log(1e300), std::log(1e200)};
  const double beta = 1e-300;
  const polar_pair p = polar(0.75, 0.4);
  const double sd = -0.5 / p.first;  // a step of -0.5 on ln(alpha)
  const double v = t + p.first * sd;
  const double rate = prior_rate();
  auto target = [&](double a, double log_a) {
    double s = 0.0;
    for (int k = 0; k < 2; ++k) s += (counts[k] + a - 1.0) * log_lambda[k];
    return 2.0 * (a * std::log(beta) - gammln(a)) + s + 0.001 * log_a - rate * a;
  };
  const double d = target(std::exp(v), v) - target(std::exp(t), t);
  ASSERT_LT(d, -0.1);
  for (double factor : {1 - 1e-7, 1 + 1e-7}) {
    const bool accepted = factor < 1;
    SCOPED_TRACE(accepted ? "u just below exp(D)" : "u just above exp(D)");
    library_state::empty_spares();
    fake_host::reset();
    count_chain c(counts, 2, 1);
    c.log_alpha[1] = t;
    c.alpha[1] = std::exp(t);
    c.beta[1] = beta;
    c.lambda[1][1] = 1e300;
    c.lambda[1][2] = 1e200;
    fake_host::script_uniforms({0.75, 0.4, std::exp(d) * factor});
    run_sweep(c, sd, 1);
    EXPECT_EQ(fake_host::drawn()[2], std::exp(d) * factor);  // the Metropolis uniform
    EXPECT_EQ(c.log_alpha[1], accepted ? v : t);
  }
}

// With no rows, beta = Rgamma(0.001, 0 + prior_rate): Y/prior_rate with Y fixed by the
// uniforms of the GS method, so beta shows which prior rate its sweep used.
TEST_F(CountChain, FirstSweepUsesTheCarriedPriorRateAndLaterSweepsOneMore) {
  const int counts[] = {0};
  const double B = (0.001 + 2.718282) / 2.718282;
  const double u_gamma = 0.9995 / B;  // P = B u just below 1, so Y = P^1000 is about 0.6
  const double y = std::exp(std::log(B * u_gamma) * (1.0 / 0.001));
  ASSERT_GT(y, 0.5);
  // Sweep 1: a smaller shape, accepted outright; sweep 2: the held deviate, a larger
  // shape, rejected by its uniform. Each beta is accepted at its first trial.
  const std::vector<double> script = {0.75, 0.4, u_gamma, 0.1, 0.5, u_gamma, 0.1};
  for (long long sweeps : {1LL, 2LL}) {
    SCOPED_TRACE(sweeps == 1 ? "one sweep" : "two sweeps");
    library_state::empty_spares();
    fake_host::reset();
    count_chain c(counts, 0, 1);
    const double rate = prior_rate();
    fake_host::script_uniforms(
        std::vector<double>(script.begin(), script.begin() + (sweeps == 1 ? 4 : 7)));
    tavik::continuization::run_chain(c, 0.1, sweeps);
    EXPECT_EQ(fake_host::scripted_left(), 0u);
    EXPECT_EQ(c.beta[1], y / (sweeps == 1 ? rate : rate + 1.0));
    EXPECT_EQ(prior_rate(), rate + 1.0);
  }
}

TEST_F(CountChain, CollectsSweepsAfterBurnInThatAreMultiplesOfTen) {
  const int counts[] = {0};
  count_chain c(counts, 0, 1);  // no rows: only alpha and beta are drawn
  long first_wrong = 0;
  for (long long i = 1; i <= 1500; ++i) {
    const int before = c.collected[1];
    run_sweep(c, 0.5, i);
    const int want = before + (i > 500 && i % 10 == 0 ? 1 : 0);
    if (c.collected[1] != want && first_wrong == 0) first_wrong = static_cast<long>(i);
  }
  EXPECT_EQ(first_wrong, 0) << "first sweep collected wrongly";
  EXPECT_EQ(c.collected[1], 100);  // sweeps 510, 520, ..., 1500
}

TEST_F(CountChain, WritesRowsOfColumnMeansWithNanForUncollectedColumns) {
  const int counts[] = {0, 0, 0, 0, 0, 0};
  count_chain c(counts, 2, 3);
  c.collected[1] = 2;
  c.collected[2] = 1;
  c.sum[1][1] = 1.5, c.sum[1][2] = 3.0;
  c.sum[2][1] = 0.25, c.sum[2][2] = 1e6;
  tavik::continuization::write_continuzed(c);
  const std::string nan = nan_text();
  EXPECT_EQ(slurp("continuzed.dat"), " 0.75 0.25" + nan + "\n 1.5 1e+06" + nan + "\n");
  EXPECT_EQ(fake_host::output(), "");
}

// The entry end to end on the small shapes whose results follow without the draws.
TEST_F(CountChain, EntryEdgeShapes) {
  struct Case {
    const char* name;
    int m, n, sweeps;
    bool draws, prior_grows;
    std::string file;  // "NAN" lines: every value NaN
  };
  const std::string nan = nan_text();
  const std::string nan_row = nan + nan + nan + "\n";
  const Case kCases[] = {
      {"T + 500 < 1: no sweep, prior rate unchanged", 2, 3, -500, false, false, nan_row + nan_row},
      {"T < 10: sweeps run, none collected", 2, 3, 9, true, true, nan_row + nan_row},
      {"n = 0: m empty lines", 3, 0, 0, false, true, "\n\n\n"},
      {"m = 0: empty file, alpha and beta still drawn", 0, 3, 0, true, true, ""},
  };
  const int counts[] = {1, 5, 2, 8, 3, 0};
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.name);
    fake_host::reset();
    const double rate = prior_rate();
    const double sd = 0.5;
    allR(counts, &k.m, &k.n, &k.sweeps, &sd);
    EXPECT_EQ(slurp("continuzed.dat"), k.file);
    EXPECT_EQ(fake_host::draws() > 0, k.draws);
    EXPECT_EQ(prior_rate(), k.prior_grows ? rate + 1.0 : rate);
    EXPECT_EQ(fake_host::output(), "");
    EXPECT_EQ(counting_heap::live_blocks(), 0);
  }
}

TEST_F(CountChain, EntryWritesOneCollectedDrawPerValueAtTenSweeps) {
  const int counts[] = {1, 5, 2, 8, 3, 4};
  const int m = 2, n = 3, sweeps = 10;
  const double sd = 0.5;
  allR(counts, &m, &n, &sweeps, &sd);
  std::istringstream in(slurp("continuzed.dat"));
  std::string line;
  int lines = 0;
  while (std::getline(in, line)) {
    ++lines;
    ASSERT_EQ(line[0], ' ');
    ASSERT_NE(line.back(), ' ');
    std::istringstream values(line);
    double v;
    int count = 0;
    while (values >> v) {
      EXPECT_TRUE(std::isfinite(v) && v > 0) << line;
      ++count;
    }
    EXPECT_EQ(count, n) << line;
  }
  EXPECT_EQ(lines, m);
}

TEST_F(CountChain, EntryRefusesNegativeCountsAndDimensions) {
  struct Case {
    const char* name;
    int m, n;
    int counts[4];
    const char* message;
  };
  const Case kCases[] = {
      {"negative count", 2, 2, {1, 2, 3, -1},
       "allR: the count in row 2, column 2 is negative (-1): nothing was written\n"},
      {"negative m", -1, 2, {0, 0, 0, 0},
       "allR: the numbers of rows and columns must not be negative: nothing was written\n"},
      {"negative n", 2, -3, {0, 0, 0, 0},
       "allR: the numbers of rows and columns must not be negative: nothing was written\n"},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.name);
    fake_host::reset();
    counting_heap::reset();
    const double rate = prior_rate();
    const int sweeps = 0;
    const double sd = 0.5;
    allR(k.counts, &k.m, &k.n, &sweeps, &sd);
    EXPECT_EQ(fake_host::output(), k.message);
    EXPECT_FALSE(fs::exists("continuzed.dat"));
    EXPECT_EQ(fake_host::draws(), 0);
    EXPECT_EQ(counting_heap::requests(), 0);
    EXPECT_EQ(prior_rate(), rate);
  }
}

// Requests on 2 rows x 2 columns: x 1-3, lambda 4-6, sum 7-9, collected 10, then
// log_alpha, alpha, beta 11-13.
TEST_F(CountChain, EntryAbandonsAFailedAllocationBeforeAnyDraw) {
  struct Case {
    long request;
    const char* message;
  };
  const Case kCases[] = {
      {1, "allocation failure 1 in imatrix()"}, {3, "allocation failure 2 in imatrix()"},
      {4, "allocation failure 1 in dmatrix()"}, {8, "allocation failure 2 in dmatrix()"},
      {10, "allocation failure in ivector()"},  {13, "allocation failure in dvector()"},
  };
  const int counts[] = {1, 2, 3, 4};
  const int m = 2, n = 2, sweeps = 0;
  const double sd = 0.5;
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.message);
    fake_host::reset();
    counting_heap::reset();
    counting_heap::fail_request(k.request);
    const double rate = prior_rate();
    allR(counts, &m, &n, &sweeps, &sd);
    EXPECT_EQ(fake_host::output(), banner(k.message));
    EXPECT_FALSE(fs::exists("continuzed.dat"));
    EXPECT_EQ(fake_host::draws(), 0);
    EXPECT_EQ(counting_heap::live_blocks(), 0);
    EXPECT_EQ(prior_rate(), rate);
  }
}

TEST_F(CountChain, EntryReportsAResultFileThatCannotBeOpened) {
  fs::create_directory("continuzed.dat");
  const int counts[] = {1, 2};
  const int m = 2, n = 1, sweeps = -499;  // one sweep
  const double sd = 0.5;
  allR(counts, &m, &n, &sweeps, &sd);
  EXPECT_EQ(fake_host::output(),
            "Cannot open \"continuzed.dat\" for writing: nothing was written\n");
  EXPECT_TRUE(fs::is_directory("continuzed.dat"));
  EXPECT_EQ(counting_heap::live_blocks(), 0);
}

// The host is asked at most every 0.1 s, between sweeps, between the columns of a sweep,
// and within a column after every large count; the first question here finds the
// interrupt pending.
TEST_F(CountChain, EntryInterruptedWritesNothing) {
  struct Case {
    const char* name;
    int m, n, sweeps;
  };
  const Case kCases[] = {
      {"between sweeps", 20, 20, 100000000},
      {"inside the only sweep", 20, 200000, -499},
      // One column of huge counts: each gamma draw takes about 4,000 rejection trials, so
      // the only polls that can come due are those within the column.
      {"inside the only column", 4000, 1, -499},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.name);
    fake_host::reset();
    counting_heap::reset();
    { std::ofstream("continuzed.dat") << "earlier\n"; }
    std::vector<int> counts(static_cast<std::size_t>(k.m) * k.n, k.n == 1 ? 100000000 : 3);
    const double sd = 0.5;
    fake_host::interrupt_at(1);
    allR(counts.data(), &k.m, &k.n, &k.sweeps, &sd);
    EXPECT_EQ(fake_host::output(), tavik::host::kInterruptedMessage);
    EXPECT_EQ(slurp("continuzed.dat"), "earlier\n");
    EXPECT_EQ(counting_heap::live_blocks(), 0);
    EXPECT_EQ(fake_host::interrupt_checks(), 1);
  }
}

}  // namespace
