// The screening engines: starting values, one stochastic-approximation step, the digamma
// lanes, the criterion and selection, the table, and every refusal and failure path.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "arrays/arrays.h"
#include "corsel/empirical_null.h"
#include "corsel/gnormal_mixture.h"
#include "corsel/screening_engine.h"
#include "host/host.h"
#include "parallel/parallel.h"
#include "support/counting_heap.h"
#include "support/fake_host.h"
#include "support/library_state.h"
#include "tavik.h"

namespace {

using tavik::offset_matrix;
using tavik::offset_vector;
namespace detail = tavik::corsel::detail;

// A mixture with room for k_max components, owned by the test.
struct owned_mixture {
  explicit owned_mixture(int k_max)
      : mean(1, k_max), scale(1, k_max), shape(1, k_max), weight(1, k_max), logit(1, k_max) {}
  detail::mixture_view view(int k) {
    return {mean.get(), scale.get(), shape.get(), weight.get(), logit.get(), k};
  }
  offset_vector<double> mean, scale, shape, weight, logit;
};

// Twenty scores: sorted value r^2/10 at rank r, stored at position i with rank 7i mod 20 + 1.
struct twenty_scores {
  twenty_scores() : score(1, 20), ord(1, 20) {
    for (int i = 1; i <= 20; ++i) score[i] = sorted(rank_of(i));
    indexx(20, score.get(), ord.get());
  }
  static int rank_of(int i) { return (7 * i) % 20 + 1; }
  static double sorted(int r) { return r * r / 10.0; }
  offset_vector<double> score;
  offset_vector<int> ord;
};

// Mean and sqrt(2) x standard deviation (divisor len) of the sorted values at ranks a..b.
void slice_moments(int a, int b, double* mean, double* scale) {
  double s = 0, ss = 0;
  for (int r = a; r <= b; ++r) s += twenty_scores::sorted(r);
  *mean = s / (b - a + 1);
  for (int r = a; r <= b; ++r) ss += (twenty_scores::sorted(r) - *mean) * (twenty_scores::sorted(r) - *mean);
  *scale = std::sqrt(ss / (b - a + 1)) * std::sqrt(2.0);
}

TEST(StartingValues, SlicesAndWeightsForEachKmax) {
  struct Case {
    int k_max, k;
    std::vector<int> bounds;  // slice c is [bounds[2c-2], bounds[2c-1]]
    std::vector<double> weights;
    const char* source;
  };
  const Case cases[] = {
      {2, 2, {1, 19, 19, 20}, {0.99, 0.01}, "w0 = 0.99: floor(19.8) = 19, d = 0.01"},
      {3, 3, {1, 9, 9, 19, 19, 20}, {0.45, 0.5, 0.05}, "fractions 0.45, 0.95, 1"},
      {3, 2, {1, 9, 9, 19}, {0.45, 0.5}, "K_max = 3 keeps its fractions at K = 2"},
      {4, 4, {1, 9, 9, 12, 12, 16, 16, 20}, {0.45, 0.55 / 3, 0.55 / 3, 0.55 / 3}, "d = 0.55/3"},
      {4, 3, {1, 9, 9, 14, 14, 20}, {0.45, 0.275, 0.275}, "d = 0.275: floor(14.5) = 14"},
      {4, 2, {1, 9, 9, 20}, {0.45, 0.55}, "d = 0.55"}};
  twenty_scores data;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    owned_mixture m(c.k_max);
    detail::starting_values(20, data.score.get(), data.ord.get(), c.k_max, m.view(c.k));
    for (int j = 1; j <= c.k; ++j) {
      SCOPED_TRACE(j);
      double mean, scale;
      slice_moments(c.bounds[2 * j - 2], c.bounds[2 * j - 1], &mean, &scale);
      EXPECT_NEAR(m.mean[j], mean, 1e-12 * std::fabs(mean));
      EXPECT_NEAR(m.scale[j], scale, 1e-12 * scale);
      EXPECT_EQ(m.shape[j], 2.0);
      EXPECT_NEAR(m.weight[j], c.weights[j - 1], 1e-15);
      EXPECT_NEAR(m.logit[j], std::log(c.weights[j - 1] / c.weights[c.k - 1]), 1e-14);
    }
    EXPECT_EQ(m.logit[c.k], 0.0);
  }
}

TEST(StartingValues, TiedSliceStartsAtTheSmallestScale) {
  // Ranks 1..19 all equal: variance 0 (or a rounding residue) gives scale 0.1, while the
  // top slice [19, 20] keeps its own positive spread.
  offset_vector<double> score(1, 20);
  offset_vector<int> ord(1, 20);
  for (int i = 1; i <= 20; ++i) score[i] = i == 20 ? 3.0 : 0.1;
  indexx(20, score.get(), ord.get());
  owned_mixture m(2);
  detail::starting_values(20, score.get(), ord.get(), 2, m.view(2));
  EXPECT_EQ(m.scale[1], 0.1);
  EXPECT_NEAR(m.mean[2], 1.55, 1e-15);
  EXPECT_NEAR(m.scale[2], 1.45 * std::sqrt(2.0), 1e-14);
}

TEST(DigammaLanes, EachLaneMatchesTheScalarSeriesBitForBit) {
  // Eleven lanes of very different lengths (a full pass of eight, then three more); the
  // scalar series is diGamma's.
  const std::vector<double> z = {0.1, 0.5, 1.0, 3.7, 10.0, 0.2, 0.3, 7.5, 2.2, 0.9, 5.0};
  offset_vector<double> recip(1, 99);
  for (int k = 1; k < 100; ++k) recip[k] = 1.0 / k;
  for (int table : {100, 1}) {  // short table: the rest of the terms divide in place
    SCOPED_TRACE(table);
    for (int count : {11, 5, 2, 1}) {
      std::vector<double> psi(count);
      detail::digamma_lanes(z.data(), psi.data(), count, recip.get(), table);
      for (int c = 0; c < count; ++c) EXPECT_EQ(psi[c], diGamma(z[c])) << "z = " << z[c] << ", lanes " << count;
    }
  }
}

TEST(DigammaLanes, NotANumberEndsItsLaneAtOnce) {
  const std::vector<double> z = {std::numeric_limits<double>::quiet_NaN(), 0.5};
  offset_vector<double> recip(1, 9);
  for (int k = 1; k < 10; ++k) recip[k] = 1.0 / k;
  std::vector<double> psi(2);
  detail::digamma_lanes(z.data(), psi.data(), 2, recip.get(), 10);
  EXPECT_TRUE(std::isnan(psi[0]));
  EXPECT_EQ(psi[1], diGamma(0.5));
}

TEST(Gain, ConstantThenHundredOverT) {
  EXPECT_EQ(detail::gain_at(1), 0.01);
  EXPECT_EQ(detail::gain_at(10000), 0.01);
  EXPECT_NEAR(detail::gain_at(20000), 0.005, 1e-18);
  EXPECT_NEAR(detail::gain_at(1000000), 1e-4, 1e-19);
}

// The step written out from the formulas, with pow and diGamma: an independent twin.
struct component { double mean, scale, shape, logit; };
std::vector<component> reference_step(double x, double gain, std::vector<component> c) {
  const int k = c.size();
  double z = 0;
  for (auto& q : c) z += std::exp(q.logit);
  std::vector<double> w(k), L(k), p(k);
  double top = -1e100, total = 0;
  for (int j = 0; j < k; ++j) {
    w[j] = std::exp(c[j].logit) / z;
    const double u = std::fabs(x - c[j].mean) / c[j].scale;
    L[j] = std::log(w[j]) + std::log(c[j].shape / (2 * c[j].scale)) - gammln(1 / c[j].shape) -
           std::pow(u, c[j].shape);
    top = std::max(top, L[j]);
  }
  for (int j = 0; j < k; ++j) total += std::exp(L[j] - top);
  for (int j = 0; j < k; ++j) {
    p[j] = std::exp(L[j] - top) / total;
    const double b = c[j].shape, s = c[j].scale, u = std::fabs(x - c[j].mean) / s, h = gain * p[j];
    const double gm = (x <= c[j].mean ? -1 : 1) * (b / s) * std::pow(u, b - 1);
    const double gs = -1 / s + (b / s) * std::pow(u, b);
    // At u = 0 the limit of u^b ln u, 0, not the 0 * -inf of the formula.
    const double gb = 1 / b + diGamma(1 / b) / (b * b) - (u == 0 ? 0.0 : std::pow(u, b) * std::log(u));
    c[j].mean = std::min(40.0, std::max(-20.0, c[j].mean + h * gm));
    c[j].scale = std::min(10.0, std::max(0.1, s + h * gs));
    c[j].shape = std::min(10.0, std::max(0.1, b + h * gb));
    c[j].logit += gain * (p[j] - w[j]);
  }
  return c;
}

TEST(ApproximationStep, OneStepAgainstTheFormulas) {
  const std::vector<component> start = {{0.0, 1.0, 2.0, 0.4}, {2.0, 0.7, 1.3, 0.0}, {-1.5, 2.0, 0.6, -0.3}};
  struct Case { double x, gain; const char* what; };
  const Case cases[] = {{1.1, 0.01, "interior step"},
                        {1.1, 1000.0, "huge gain: every bound reached, the mean's lower one at -20"},
                        {-1.5, 0.01, "x at the third mean (shape < 1): an infinite pull to the bound -20"}};
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.what);
    owned_mixture m(3);
    for (int j = 1; j <= 3; ++j) {
      m.mean[j] = start[j - 1].mean;
      m.scale[j] = start[j - 1].scale;
      m.shape[j] = start[j - 1].shape;
      m.logit[j] = start[j - 1].logit;
    }
    detail::fit_scratch scratch(3);
    detail::approximation_step(cs.x, cs.gain, m.view(3), scratch);
    const std::vector<component> want = reference_step(cs.x, cs.gain, start);
    for (int j = 1; j <= 3; ++j) {
      SCOPED_TRACE(j);
      const component& r = want[j - 1];
      EXPECT_NEAR(m.mean[j], r.mean, 1e-12);
      EXPECT_NEAR(m.scale[j], r.scale, 1e-12);
      EXPECT_NEAR(m.shape[j], r.shape, 1e-12);
      EXPECT_NEAR(m.logit[j], r.logit, 1e-12);
    }
  }
}

TEST(ApproximationStep, ScoreAtAMeanWithShapeAboveOneStaysFinite) {
  // x = mean, shape 2: g_mu = 0, g_sigma = -1/sigma, g_beta = 1/b + psi(1/b)/b^2 (the
  // u^b ln u term taken at its limit 0 rather than 0 * -inf = NaN).
  owned_mixture m(2);
  m.mean[1] = 0.5, m.scale[1] = 1.0, m.shape[1] = 2.0, m.logit[1] = 0.0;
  m.mean[2] = 3.0, m.scale[2] = 1.0, m.shape[2] = 2.0, m.logit[2] = 0.0;
  detail::fit_scratch scratch(2);
  detail::approximation_step(0.5, 0.01, m.view(2), scratch);
  // Equal weights: the responsibility of component 1 is 1/(1 + exp(-u2^2)), u2 = 2.5.
  const double h = 0.01 / (1 + std::exp(-6.25));
  EXPECT_EQ(m.mean[1], 0.5);
  EXPECT_NEAR(m.scale[1], 1.0 - h, 1e-12);
  EXPECT_NEAR(m.shape[1], 2.0 + h * (0.5 + diGamma(0.5) / 4), 1e-12);
}

TEST(Criterion, PenalisedLogLikelihoodAgainstTheDensities) {
  owned_mixture m(2);
  m.mean[1] = 0.0, m.scale[1] = 1.2, m.shape[1] = 1.7, m.weight[1] = 0.8;
  m.mean[2] = 3.0, m.scale[2] = 0.6, m.shape[2] = 2.5, m.weight[2] = 0.2;
  const std::vector<double> x = {0, -0.4, 0.0, 1.3, 2.9, 3.0, 5.5};  // x[0] unused; 0 is a mean
  detail::fit_scratch scratch(2);
  double ll = 0;
  for (int i = 1; i <= 6; ++i) {
    double dens = 0;
    for (int c = 1; c <= 2; ++c) {
      const double b = m.shape[c], s = m.scale[c];
      dens += m.weight[c] * b / (2 * s * std::exp(gammln(1 / b))) *
              std::exp(-std::pow(std::fabs(x[i] - m.mean[c]) / s, b));
    }
    ll += std::log(dens);
  }
  const double want = -ll / 6 + 7 * 0.5 * std::log(6.0) / 6;
  EXPECT_NEAR(detail::criterion(6, x.data(), m.view(2), scratch), want, 1e-13);
}

TEST(Selection, TiesGoToTheLaterSmallerKAndNaNNever) {
  struct Case { double c, best; bool want; const char* what; };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {{1.0, 2.0, true, "better"},
                        {2.0, 2.0, true, "tie: the smaller K, fitted later, wins"},
                        {2.5, 2.0, false, "worse"},
                        {nan, 1e100, false, "NaN never"},
                        {1e100, 1e100, true, "exactly the starting bound"},
                        {HUGE_VAL, 1e100, false, "above 1e+100"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(detail::improves(c.c, c.best), c.want);
  }
}

// Twenty-four scores, three of them far out: ranks in scrambled positions, nodes (i, i+100).
struct engine_input {
  engine_input() : first(1, 24), second(1, 24), score(1, 24) {
    const double values[24] = {-1.9, 0.3, 5.1, -0.2, 1.1, -0.7, 0.05, 1.6, -1.2, 0.45, 6.3, -0.05,
                               0.8,  -1.5, 0.2, 2.1, -0.35, 0.6, -0.9, 4.4, 1.3, -0.6, 0.0, 0.95};
    for (int i = 1; i <= 24; ++i) first[i] = i, second[i] = i + 100, score[i] = values[i - 1];
  }
  offset_vector<int> first, second;
  offset_vector<double> score;
};

TEST(Corsel, NoSweepsKeepsStartingValuesAndTableFollowsThem) {
  engine_input in;
  offset_matrix<double> table(1, 24, 1, 4);
  library_state::empty_spares();
  fake_host::reset(7);
  ASSERT_TRUE(tavik::corsel::corsel(24, in.first.get(), in.second.get(), in.score.get(), table.get(), 2, 2, 0));
  EXPECT_EQ(fake_host::output(), "working subdata size=24\n");
  const std::vector<double> drawn = fake_host::drawn();

  // The selected mixture is the starting one; component 1 (the lower mean) is the null.
  offset_vector<int> ord(1, 24);
  indexx(24, in.score.get(), ord.get());
  owned_mixture m(2);
  detail::starting_values(24, in.score.get(), ord.get(), 2, m.view(2));
  detail::weights_from_logits(m.view(2));
  ASSERT_LT(m.mean[1], m.mean[2]);

  // Shape 2 is N(mean, scale^2/2): its upper tail is erfc((x - mean)/scale)/2.
  double running = 2.0;
  for (int r = 1; r <= 24; ++r) {
    SCOPED_TRACE(r);
    const int i = ord[r];
    EXPECT_EQ(table[r][1], i);
    EXPECT_EQ(table[r][2], i + 100);
    EXPECT_EQ(table[r][3], in.score[i]);
    if (r > 1) {
      EXPECT_LE(table[r - 1][3], table[r][3]);
    }
    const double s0 = m.weight[1] * 0.5 * std::erfc((in.score[i] - m.mean[1]) / m.scale[1]);
    running = std::min(running, std::min(1.0, 24 * s0 / (24 - r + 1)));
    EXPECT_NEAR(table[r][4], running, 1e-6);  // gammp's relative 3e-7
    if (r > 1) {
      EXPECT_LE(table[r][4], table[r - 1][4]);
    }
  }
  EXPECT_NEAR(table[1][4], std::min(1.0, m.weight[1] * 0.5 * std::erfc((table[1][3] - m.mean[1]) / m.scale[1])), 1e-6);

  // With no sweeps the only draws are the two 10,000-step chains, in component order.
  library_state::empty_spares();
  fake_host::reset(7);
  std::vector<double> chain(10001);
  for (int c = 1; c <= 2; ++c) MCMCGnormal(m.mean[c], m.scale[c], m.shape[c], 10000, chain.data());
  EXPECT_EQ(fake_host::drawn(), drawn);
}

TEST(Corsel, QuietTwinWritesTheSameTable) {
  engine_input in;
  offset_matrix<double> loud(1, 24, 1, 4), quiet(1, 24, 1, 4);
  library_state::empty_spares();
  fake_host::reset(11);
  ASSERT_TRUE(tavik::corsel::corsel(24, in.first.get(), in.second.get(), in.score.get(), loud.get(), 3, 2, 3));
  EXPECT_EQ(fake_host::output(), "working subdata size=24\n");
  const long draws = fake_host::draws();
  library_state::empty_spares();
  fake_host::reset(11);
  EXPECT_EQ(pcorsel(24, in.first.get(), in.second.get(), in.score.get(), quiet.get(), 3, 2, 3), 0);
  EXPECT_EQ(fake_host::output(), "");
  EXPECT_EQ(fake_host::draws(), draws);
  for (int r = 1; r <= 24; ++r)
    for (int j = 1; j <= 4; ++j) EXPECT_EQ(loud[r][j], quiet[r][j]) << r << "," << j;
  // Three sweeps of 24 for each of K = 3, 2 at least, then the chains.
  EXPECT_GT(draws, 2 * 3 * 24 + 2 * 10050);
  for (int r = 2; r <= 24; ++r) EXPECT_LE(loud[r][4], loud[r - 1][4]);
  EXPECT_GE(loud[24][4], 0.0);
  EXPECT_LE(loud[1][4], 1.0);
}

// The engine written out step by step from the formulas with the exported building blocks
// (dlogGnormal, diGamma, gammp, random_order, MCMCGnormal, indexx) and no precomputation:
// the fast engine must give the same table to the last bit from the same stream.
void literal_engine(int n, const int* first, const int* second, const double* score, double** table,
                    int k_max, int k_min, int sweeps) {
  std::vector<int> ord(n + 1), perm(n + 1);
  indexx(n, score, ord.data());
  std::vector<double> mu(k_max + 1), sg(k_max + 1), bt(k_max + 1), w(k_max + 1), th(k_max + 1);
  std::vector<double> cmu(k_max + 1), csg(k_max + 1), cbt(k_max + 1), cw(k_max + 1), L(k_max + 1);
  const double w0 = k_max <= 2 ? 0.99 : 0.45;
  auto slice = [&](int a, int b, int c) {
    double sum = 0, sq = 0;
    for (int r = a; r <= b; ++r) sum += score[ord[r]], sq += score[ord[r]] * score[ord[r]];
    const double m = sum / (b - a + 1);
    mu[c] = m, sg[c] = std::sqrt(sq / (b - a + 1) - m * m) * 1.4142135623730951, bt[c] = 2.0;
  };
  double best = 1e+100;
  int chosen = 0;
  for (int k = k_max; k >= k_min; --k) {
    slice(1, static_cast<int>(w0 * n), 1);
    w[1] = w0;
    if (k_max == 3) {
      slice(static_cast<int>(w0 * n), static_cast<int>(0.95 * n), 2), w[2] = 0.95 - w0;
      if (k == 3) slice(static_cast<int>(0.95 * n), static_cast<int>(1.0 * n), 3), w[3] = 0.05;
    } else {
      const double d = (1 - w0) / (k - 1);
      for (int j = 2; j <= k; ++j)
        slice(static_cast<int>(n * (w0 + (j - 2) * d)), static_cast<int>(n * (w0 + (j - 1) * d)), j), w[j] = d;
    }
    for (int c = 1; c <= k; ++c) th[c] = std::log(w[c]) - std::log(w[k]);
    long long t = 1;
    for (int s = 1; s <= sweeps; ++s) {
      random_order(perm.data(), n);
      for (int e = 1; e <= n; ++e, ++t) {
        const double gain = t <= 10000 ? 0.01 : 0.01 * std::exp(-std::log(t / 10000.0));
        double z = 0;
        for (int c = 1; c <= k; ++c) z += std::exp(th[c]);
        for (int c = 1; c <= k; ++c) w[c] = std::exp(th[c]) / z;
        const double x = score[perm[e]];
        double M = -1e+100, S = 0;
        for (int c = 1; c <= k; ++c) L[c] = std::log(w[c]) + dlogGnormal(x, mu[c], sg[c], bt[c]), M = std::max(M, L[c]);
        for (int c = 1; c <= k; ++c) S += std::exp(L[c] - M);
        for (int c = 1; c <= k; ++c) {
          const double p = std::exp(L[c] - M) / S, h = gain * p, b = bt[c], sigma = sg[c];
          const double u = std::fabs(x - mu[c]) / sigma;
          double gm = (b / sigma) * std::exp((b - 1) * std::log(u));
          if (x <= mu[c]) gm = -gm;
          const double gs = -1 / sigma + (b / sigma) * std::exp(b * std::log(u));
          const double gb = 1 / b + diGamma(1 / b) / (b * b) - std::exp(b * std::log(u)) * std::log(u);
          mu[c] = std::min(40.0, std::max(-20.0, mu[c] + h * gm));
          sg[c] = std::min(10.0, std::max(0.1, sigma + h * gs));
          bt[c] = std::min(10.0, std::max(0.1, b + h * gb));
          th[c] = th[c] + gain * (p - w[c]);
        }
      }
    }
    double z = 0, ll = 0;
    for (int c = 1; c <= k; ++c) z += std::exp(th[c]);
    for (int c = 1; c <= k; ++c) w[c] = std::exp(th[c]) / z;
    for (int i = 1; i <= n; ++i) {
      double M = -1e+100, S = 0;
      for (int c = 1; c <= k; ++c) L[c] = std::log(w[c]) + dlogGnormal(score[i], mu[c], sg[c], bt[c]), M = std::max(M, L[c]);
      for (int c = 1; c <= k; ++c) S += std::exp(L[c] - M);
      ll += M + std::log(S);
    }
    const double crit = -ll / n + (4 * k - 1) * 0.5 * std::log(static_cast<double>(n)) / n;
    if (crit <= best) {
      best = crit, chosen = k;
      for (int c = 1; c <= k; ++c) cw[c] = w[c], cmu[c] = mu[c], csg[c] = sg[c], cbt[c] = bt[c];
    }
  }
  std::vector<double> chain(10001), fdr(n + 1), q(n + 1);
  for (int c = 1; c <= chosen; ++c) MCMCGnormal(cmu[c], csg[c], cbt[c], 10000, chain.data());
  std::vector<int> cord(chosen + 1);
  indexx(chosen, cmu.data(), cord.data());
  for (int r = 1; r <= n; ++r) {
    const double x = score[ord[r]];
    double s0 = 0;
    for (int j = 1; j <= chosen - 1; ++j) {
      const int c = cord[j];
      double tail = 0.5;
      if (x != cmu[c]) {
        const double p = gammp(1 / cbt[c], std::exp(cbt[c] * std::log(std::fabs(x - cmu[c]) / csg[c])));
        tail = x < cmu[c] ? 0.5 + 0.5 * p : 0.5 - 0.5 * p;
      }
      s0 += cw[c] * tail;
    }
    fdr[r] = std::min(1.0, n * s0 / (n - r + 1));
    q[r] = r == 1 ? fdr[1] : std::min(q[r - 1], fdr[r]);
  }
  for (int r = 1; r <= n; ++r)
    table[r][1] = first[ord[r]], table[r][2] = second[ord[r]], table[r][3] = score[ord[r]], table[r][4] = q[r];
}

TEST(Corsel, MatchesTheLiteralEngineBitForBit) {
  // Enough sweeps that the gain passes into its 100/t branch (t > 10,000) for every K.
  struct Case { int k_max, k_min, sweeps; const char* what; };
  const Case cases[] = {{3, 2, 420, "K_max = 3: the fixed fractions, and K = 2 renormalised"},
                        {5, 2, 3, "K_max = 5 down to 2: d = 0.1375, 0.55/3, 0.275, 0.55"},
                        {2, 2, 2, "w0 = 0.99"}};
  engine_input in;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    offset_matrix<double> fast(1, 24, 1, 4), slow(1, 24, 1, 4);
    library_state::empty_spares();
    fake_host::reset(31);
    ASSERT_TRUE(tavik::corsel::pcorsel(24, in.first.get(), in.second.get(), in.score.get(), fast.get(),
                                       c.k_max, c.k_min, c.sweeps));
    const std::vector<double> fast_draws = fake_host::drawn();
    library_state::empty_spares();
    fake_host::reset(31);
    literal_engine(24, in.first.get(), in.second.get(), in.score.get(), slow.get(), c.k_max, c.k_min, c.sweeps);
    EXPECT_EQ(fake_host::drawn(), fast_draws);
    for (int r = 1; r <= 24; ++r)
      for (int j = 1; j <= 4; ++j) EXPECT_EQ(fast[r][j], slow[r][j]) << "row " << r << ", column " << j;
  }
}

TEST(Corsel, RefusalsPrintOneLineAndLeaveTheTable) {
  engine_input in;
  struct Case { bool quiet; int n, k_max, k_min; const char* want; };
  const Case cases[] = {
      {false, 2, 3, 2, "corsel needs at least 3 scores and 2 <= K_min <= K_max (N=2, K_max=3, K_min=2): the table was not written\n"},
      {false, 24, 3, 1, "corsel needs at least 3 scores and 2 <= K_min <= K_max (N=24, K_max=3, K_min=1): the table was not written\n"},
      {true, 24, 2, 3, "pcorsel needs at least 3 scores and 2 <= K_min <= K_max (N=24, K_max=2, K_min=3): the table was not written\n"},
      {false, 2000001, 3, 2, "Data size is TOO LARGE in corsel\n"},
      {true, 2000001, 3, 2, "Data size is TOO LARGE in pcorsel: the table was not written\n"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    fake_host::reset();
    offset_matrix<double> table(1, 3, 1, 4);
    for (int r = 1; r <= 3; ++r)
      for (int j = 1; j <= 4; ++j) table[r][j] = -9;
    // The refusals come before any array is read: a size beyond the inputs is safe.
    const int r = c.quiet ? pcorsel(c.n, in.first.get(), in.second.get(), in.score.get(), table.get(), c.k_max, c.k_min, 1)
                          : corsel(c.n, in.first.get(), in.second.get(), in.score.get(), table.get(), c.k_max, c.k_min, 1);
    EXPECT_EQ(r, 0);
    EXPECT_EQ(fake_host::output(), c.want);
    EXPECT_EQ(fake_host::draws(), 0);
    EXPECT_EQ(table[1][1], -9);
    EXPECT_EQ(table[3][4], -9);
  }
}

TEST(Corsel, NoMixtureSelectedWritesNothing) {
  // Scores near the largest double overflow every slice sum: all means are +inf, every
  // score has log-likelihood -inf under every component, and every criterion is +inf.
  engine_input in;
  for (int i = 1; i <= 24; ++i) in.score[i] = 1e308 * (1 + 0.01 * i);
  offset_matrix<double> table(1, 24, 1, 4);
  table[1][1] = -9;
  EXPECT_FALSE(tavik::corsel::pcorsel(24, in.first.get(), in.second.get(), in.score.get(), table.get(), 3, 2, 0));
  EXPECT_EQ(fake_host::output(),
            "pcorsel selected no mixture (every criterion was NaN or above 1e+100): the table was not written\n");
  EXPECT_EQ(table[1][1], -9);
  EXPECT_EQ(fake_host::draws(), 0);  // no chains without a selection
}

TEST(Corsel, TiedScoresAtAComponentMeanStillSelect) {
  // The top slice [23, 24] holds two equal scores: variance 0 starts it at scale 0.1 and
  // both scores sit exactly on its mean during the fit.
  engine_input in;
  in.score[3] = 6.3;  // equal to score[11], the largest
  offset_matrix<double> table(1, 24, 1, 4);
  ASSERT_TRUE(tavik::corsel::pcorsel(24, in.first.get(), in.second.get(), in.score.get(), table.get(), 2, 2, 2));
  for (int r = 1; r <= 24; ++r) EXPECT_TRUE(std::isfinite(table[r][4])) << r;
}

TEST(Corsel, FailedAllocationReleasesEverythingAndWritesNothing) {
  // Every request in turn fails; the report comes first, before corsel's size line too,
  // since all working storage is requested before that line is printed.
  engine_input in;
  offset_matrix<double> table(1, 24, 1, 4);
  for (bool quiet : {true, false}) {
    SCOPED_TRACE(quiet ? "pcorsel" : "corsel");
    auto engine = quiet ? pcorsel : corsel;
    auto checked = quiet ? tavik::corsel::pcorsel : tavik::corsel::corsel;
    counting_heap::reset();
    library_state::empty_spares();
    ASSERT_TRUE(checked(24, in.first.get(), in.second.get(), in.score.get(), table.get(), 3, 2, 1, {}, nullptr));
    const long requests = counting_heap::requests();
    ASSERT_GT(requests, 0);
    for (long k = 1; k <= requests; ++k) {
      SCOPED_TRACE(k);
      fake_host::reset();
      counting_heap::reset();
      table[1][1] = -9;
      counting_heap::fail_request(k);
      EXPECT_EQ(engine(24, in.first.get(), in.second.get(), in.score.get(), table.get(), 3, 2, 1), 0);
      EXPECT_NE(fake_host::output().find("allocation failure in "), std::string::npos);
      EXPECT_EQ(fake_host::output().rfind("Numerical Recipes run-time error...\n", 0), 0u);
      EXPECT_EQ(fake_host::output().find("working subdata size"), std::string::npos);
      EXPECT_EQ(table[1][1], -9);
      EXPECT_EQ(counting_heap::live_blocks(), 0);
    }
  }
}


// Scores from a two-group normal mixture at a fixed seed, one-based.
std::vector<double> mixture_scores(int n, double signal_share, std::uint64_t seed) {
  std::mt19937_64 gen(seed);
  std::normal_distribution<double> normal(0.0, 1.0);
  std::vector<double> x(n + 1);
  const int every = signal_share > 0 ? static_cast<int>(1.0 / signal_share) : 0;
  for (int i = 1; i <= n; ++i) x[i] = normal(gen) + (every && i % every == 0 ? 3.5 : 0.0);
  return x;
}

// Everything a screen_scores call leaves: its outputs, the fit, and where the host's
// stream stands afterwards (draws taken, and the next uniform).
struct screen_result {
  bool ok;
  std::vector<int> ord;
  std::vector<double> fdr, q;
  tavik::corsel::mixture_fit fit;
  long draws, brackets;
  double next_uniform;
};

screen_result run_screen(const std::vector<double>& x, int k_max, int k_min, int sweeps,
                         const tavik::corsel::screen_options& options = {}) {
  const int n = static_cast<int>(x.size()) - 1;
  library_state::empty_spares();
  fake_host::reset(97);
  screen_result r;
  r.ord.assign(n + 1, 0);
  r.fdr.assign(n + 1, 0.0);
  r.q.assign(n + 1, 0.0);
  r.ok = tavik::corsel::screen_scores(n, x.data(), k_max, k_min, sweeps, r.ord.data(), r.fdr.data(),
                                      r.q.data(), false, options, &r.fit);
  r.draws = fake_host::draws();
  r.brackets = fake_host::brackets();
  r.next_uniform = tavik::host::draw_uniform();
  return r;
}

void expect_same(const screen_result& a, const screen_result& b) {
  EXPECT_EQ(a.ok, b.ok);
  EXPECT_EQ(a.ord, b.ord);
  EXPECT_EQ(a.fdr, b.fdr);
  EXPECT_EQ(a.q, b.q);
  EXPECT_EQ(a.fit.k, b.fit.k);
  EXPECT_EQ(a.fit.criterion, b.fit.criterion);
  for (int j = 1; j <= a.fit.k; ++j) {
    EXPECT_EQ(a.fit.mean[j], b.fit.mean[j]);
    EXPECT_EQ(a.fit.shape[j], b.fit.shape[j]);
  }
  EXPECT_EQ(a.draws, b.draws);
  EXPECT_EQ(a.next_uniform, b.next_uniform) << "the host stream goes on from the same place";
}

// Every fitted K's criterion, to the bit (NaN where K was not fitted).
void expect_same_criteria(const screen_result& a, const screen_result& b) {
  for (int k = 0; k <= tavik::corsel::kMaxReportedComponents; ++k) {
    std::uint64_t ca, cb;
    std::memcpy(&ca, &a.fit.criteria[k], sizeof ca);
    std::memcpy(&cb, &b.fit.criteria[k], sizeof cb);
    EXPECT_EQ(ca, cb) << "K = " << k;
  }
}

// Restores the library's thread count when a test ends.
struct thread_setting {
  explicit thread_setting(int threads) : was(tavik::parallel::thread_count()) {
    tavik::parallel::set_thread_count(threads);
  }
  ~thread_setting() { tavik::parallel::set_thread_count(was); }
  int was;
};

TEST(ScreenScores, ConcurrentFitsGiveTheSerialBitsAndLeaveTheStreamWhereTheyDo) {
  const std::vector<double> x = mixture_scores(700, 0.1, 5);
  // More scores than one chunk of a shared criterion (8192), so that its terms are formed
  // by several threads.
  const std::vector<double> many = mixture_scores(20000, 0.05, 7);
  struct Case { int k_max, k_min, sweeps; bool null_only, empirical; const char* what;
                const std::vector<double>* scores = nullptr; };
  const Case cases[] = {{4, 2, 3, false, false, "three fits"},
                        {3, 1, 1, true, true, "20,000 scores: criteria in three chunks", &many},
                        {3, 1, 2, true, false, "with the null-only fit, which draws nothing"},
                        {3, 2, 2, false, true, "with the central empirical null"},
                        {5, 5, 2, false, false, "one fit: nothing to share out"},
                        {3, 2, 0, false, false, "no sweeps: starting values only"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    tavik::corsel::screen_options options;
    options.null_only = c.null_only;
    options.empirical_null = c.empirical;
    const std::vector<double>& scores = c.scores ? *c.scores : x;
    screen_result serial;
    {
      thread_setting one(1);
      serial = run_screen(scores, c.k_max, c.k_min, c.sweeps, options);
    }
    ASSERT_TRUE(serial.ok);
    for (int threads : {2, 3, 8}) {
      SCOPED_TRACE(threads);
      thread_setting team(threads);
      const screen_result shared = run_screen(scores, c.k_max, c.k_min, c.sweeps, options);
      expect_same(shared, serial);
      expect_same_criteria(shared, serial);
    }
  }
}

TEST(ScreenScores, ARefusedPermutationBufferMakesTheFitsSerialWithoutAReport) {
  // Three drawing fits of 3 sweeps over 700 scores keep 3 * 3 * 700 ints of drawn
  // permutations; when the heap refuses that block the fits run one after another: the
  // serial values and stream, no report, nothing left held.
  const std::vector<double> x = mixture_scores(700, 0.1, 5);
  screen_result serial;
  {
    thread_setting one(1);
    serial = run_screen(x, 4, 2, 3);
  }
  thread_setting two(2);
  counting_heap::reset();
  run_screen(x, 4, 2, 3);
  const std::size_t buffer = std::size_t(3) * 3 * 700 * sizeof(int);
  long k = 0;
  const auto& log = counting_heap::log();
  for (long e = 0, requests = 0; e < static_cast<long>(log.size()); ++e) {
    if (!log[e].request) continue;
    ++requests;
    if (log[e].bytes == buffer) k = requests;
  }
  ASSERT_GT(k, 0) << "the buffer's request";
  counting_heap::reset();
  counting_heap::fail_request(k);
  const screen_result fallback = run_screen(x, 4, 2, 3);
  EXPECT_EQ(counting_heap::failures(), 1);
  expect_same(fallback, serial);
  EXPECT_EQ(fake_host::output(), "");
  EXPECT_EQ(counting_heap::live_blocks(), 0);
}

TEST(ScreenScores, BlocksGiveTheValuesOfOneBracketPerDraw) {
  const std::vector<double> x = mixture_scores(300, 0.1, 6);
  for (int threads : {1, 2}) {
    SCOPED_TRACE(threads);
    thread_setting t(threads);
    const screen_result blocks = run_screen(x, 3, 2, 2);
    screen_result per_draw;
    {
      fake_host::one_bracket_per_draw off;
      per_draw = run_screen(x, 3, 2, 2);
    }
    expect_same(blocks, per_draw);
    // One bracket per permutation and one for all the chains, against one per uniform.
    EXPECT_EQ(blocks.brackets, 2 * 2 + 1);
    EXPECT_EQ(per_draw.brackets, per_draw.draws);
  }
}

TEST(ScreenScores, EachLanePathAndTheClosedSeriesInTheFit) {
  const std::vector<double> x = mixture_scores(400, 0.1, 7);
  tavik::corsel::screen_options closed;
  closed.series = tavik::corsel::series_form::closed;
  const screen_result exact = run_screen(x, 3, 2, 3);
  const screen_result fast = run_screen(x, 3, 2, 3, closed);
  ASSERT_TRUE(fast.ok);
  EXPECT_EQ(fast.fit.k, exact.fit.k);
  EXPECT_EQ(fast.draws, exact.draws);
  EXPECT_EQ(fast.ord, exact.ord);
  for (int r = 1; r <= 400; ++r) EXPECT_NEAR(fast.q[r], exact.q[r], 1e-10) << r;

  // One step on every path: the same bits as the automatic one.
  for (tavik::corsel::lane_path path : {tavik::corsel::lane_path::scalar, tavik::corsel::lane_path::sse2,
                                        tavik::corsel::lane_path::avx2}) {
    owned_mixture a(5), b(5);
    for (int j = 1; j <= 5; ++j) {
      a.mean[j] = b.mean[j] = 0.3 * j;
      a.scale[j] = b.scale[j] = 0.5 + 0.2 * j;
      a.shape[j] = b.shape[j] = 0.4 * j;
      a.logit[j] = b.logit[j] = 0.1 * j;
    }
    detail::fit_scratch forced(5, tavik::corsel::series_form::term_by_term, path), automatic(5);
    for (int step = 0; step < 20; ++step) {
      detail::approximation_step(0.37 * step - 1, 0.01, a.view(5), forced);
      detail::approximation_step(0.37 * step - 1, 0.01, b.view(5), automatic);
    }
    for (int j = 1; j <= 5; ++j) {
      EXPECT_EQ(a.mean[j], b.mean[j]);
      EXPECT_EQ(a.scale[j], b.scale[j]);
      EXPECT_EQ(a.shape[j], b.shape[j]);
      EXPECT_EQ(a.logit[j], b.logit[j]);
    }
  }
}

TEST(ApproximationStep, ReusedSeriesOfAShapeThatStayedGivesTheFreshBits) {
  // The huge gain of every third step drives component 2's shape to a bound, where it
  // stays for the small steps that follow; the others move. One scratch kept across steps
  // against a fresh one every step.
  for (auto series : {tavik::corsel::series_form::term_by_term, tavik::corsel::series_form::closed}) {
    owned_mixture kept(3), fresh(3);
    const double mean[] = {0, -1.0, 4.0, 1.0}, scale[] = {0, 1.0, 0.5, 1.5}, shape[] = {0, 2.0, 0.1, 1.2};
    for (int j = 1; j <= 3; ++j) {
      kept.mean[j] = fresh.mean[j] = mean[j];
      kept.scale[j] = fresh.scale[j] = scale[j];
      kept.shape[j] = fresh.shape[j] = shape[j];
      kept.logit[j] = fresh.logit[j] = 0.0;
    }
    detail::fit_scratch scratch(3, series);
    for (int step = 0; step < 30; ++step) {
      const double x = 4.0 + 0.8 * ((step * 7) % 5), gain = step % 3 == 0 ? 50.0 : 0.01;
      detail::approximation_step(x, gain, kept.view(3), scratch);
      detail::fit_scratch once(3, series);
      detail::approximation_step(x, gain, fresh.view(3), once);
      for (int j = 1; j <= 3; ++j) {
        ASSERT_EQ(kept.mean[j], fresh.mean[j]) << step;
        ASSERT_EQ(kept.shape[j], fresh.shape[j]) << step;
        ASSERT_EQ(kept.scale[j], fresh.scale[j]) << step;
        ASSERT_EQ(kept.logit[j], fresh.logit[j]) << step;
      }
    }
    EXPECT_TRUE(kept.shape[2] == 0.1 || kept.shape[2] == 10.0) << "held at a bound: " << kept.shape[2];
  }
}

TEST(ApproximationStep, PinnedTrajectoryThroughBoundsUnderflowAndChangingSeriesLength) {
  // 3000 steps of a K = 3 mixture pinned at five steps and in the criterion. The values
  // were printed (printf "%a") on this fixture and with these scores by the step of
  // commit 49b0f2e (term by term) and by the step whose closed form takes the series and
  // ln Gamma with one division (closed), so that a faster step must give them to the last
  // bit. The fixture
  // reaches what a skip or cache could get wrong: component 2 sits at the mean's upper bound
  // with its scale held at 0.1 and its shape at 10 for the first steps, and its
  // exp(L - top) underflows to 0 at nearly every step; the score lands exactly on a
  // component's mean (step 1, every 77th step, and 40 every 50th step); the gain of 0.2
  // over the first 300 steps moves component 1's shape from 2 to about 4, so the closed
  // series' m changes again and again.
  struct checkpoint {
    int step;
    double v[3][4];  // per component: mean, scale, shape, logit
  };
  struct pinned_form {
    tavik::corsel::series_form series;
    std::vector<checkpoint> at;
    double criterion;  // of the mixture after step 3000
  };
  const pinned_form forms[] = {
      {tavik::corsel::series_form::term_by_term, {
        {1, {{0x0p+0, 0x1.a27e14ae3dc54p-1, 0x1.003603a758cb2p+1, 0x1.258a74782d064p-1}, {0x1.4p+5, 0x1.999999999999ap-4, 0x1.4p+3, -0x1.063e71d7ac356p+0}, {0x1.7d6ed62ba345ap+0, 0x1.fb3c09a1c80e3p-2, 0x1.0fdff1cb05e06p-1, -0x1.90d90c8d49b78p-5}}},
        {10, {{0x1.71807fb64e4e7p+0, 0x1.87e12b4006835p+1, 0x1.7d61c73bde4ebp+0, 0x1.0bc6adac7c067p+0}, {0x1.4p+5, 0x1.999999999999ap-4, 0x1.4p+3, -0x1.345755ed278acp+0}, {0x1.699b87aeb1524p+0, 0x1.8a6ff2e52c67dp-1, 0x1.9ccd3c6d7548ap-4, -0x1.5dbd5efd51ee8p-2}}},
        {100, {{0x1.f29fc13387bp+0, 0x1.d1d11b3297c2ap+1, 0x1.29fcedf7d290bp+1, 0x1.1eeaa0d19af6cp+1}, {0x1.4p+5, 0x1.999999999999ap-4, 0x1.3ff21b95dd0b1p+3, -0x1.64a859c9acca4p+0}, {0x1.699b87b818c0cp+0, 0x1.8a6fc7a53b32dp-1, 0x1.9dd9c8d074e48p-4, -0x1.592ce7d98923cp+0}}},
        {1000, {{0x1.7772377dee42ap+0, 0x1.07af2806b8217p+2, 0x1.c19931c4cffdp+1, 0x1.5cad559574dafp+1}, {0x1.4p+5, 0x1.999999999999ap-4, 0x1.3fd171fa937bdp+3, -0x1.412d9abf60117p+0}, {0x1.699b86ddfd83bp+0, 0x1.8a6fb1ed087d8p-1, 0x1.9e5feeb929ef8p-4, -0x1.f82d106b89a3fp+0}}},
        {3000, {{0x1.63a6397deeeb4p+0, 0x1.105f557f2042p+2, 0x1.fb488109af05bp+1, 0x1.6a10cbeb77791p+1}, {0x1.4p+5, 0x1.999999999999ap-4, 0x1.3fc389f6902dfp+3, -0x1.343c9f0985c9fp+0}, {0x1.699b870a0ed62p+0, 0x1.8a6facce7b808p-1, 0x1.9e7f77bad667fp-4, -0x1.0ff27c66b4946p+1}}},
      }, 0x1.25b4b436df54ep+1},
      {tavik::corsel::series_form::closed, {
        {1, {{0x0p+0, 0x1.a27e14ae3dc54p-1, 0x1.003603a758cb3p+1, 0x1.258a74782d064p-1}, {0x1.4p+5, 0x1.999999999999ap-4, 0x1.4p+3, -0x1.063e71d7ac356p+0}, {0x1.7d6ed62ba3459p+0, 0x1.fb3c09a1c80e3p-2, 0x1.0fdff1cb05e05p-1, -0x1.90d90c8d49b76p-5}}},
        {10, {{0x1.71807fb64e4eap+0, 0x1.87e12b4006839p+1, 0x1.7d61c73bde4ebp+0, 0x1.0bc6adac7c067p+0}, {0x1.4p+5, 0x1.999999999999ap-4, 0x1.4p+3, -0x1.345755ed278acp+0}, {0x1.699b87aeb1523p+0, 0x1.8a6ff2e52c67ap-1, 0x1.9ccd3c6d7548ap-4, -0x1.5dbd5efd51ee8p-2}}},
        {100, {{0x1.f29fc13387bp+0, 0x1.d1d11b3297c2ap+1, 0x1.29fcedf7d291p+1, 0x1.1eeaa0d19af6cp+1}, {0x1.4p+5, 0x1.999999999999ap-4, 0x1.3ff21b95dd0b1p+3, -0x1.64a859c9acca4p+0}, {0x1.699b87b818c0bp+0, 0x1.8a6fc7a53b32ap-1, 0x1.9dd9c8d074e48p-4, -0x1.592ce7d98923cp+0}}},
        {1000, {{0x1.7772377dee42cp+0, 0x1.07af2806b8218p+2, 0x1.c19931c4cffdap+1, 0x1.5cad559574dafp+1}, {0x1.4p+5, 0x1.999999999999ap-4, 0x1.3fd171fa937bdp+3, -0x1.412d9abf60117p+0}, {0x1.699b86ddfd83ap+0, 0x1.8a6fb1ed087d5p-1, 0x1.9e5feeb929ef8p-4, -0x1.f82d106b89a3fp+0}}},
        {3000, {{0x1.63a6397deeeb4p+0, 0x1.105f557f2042p+2, 0x1.fb488109af05ep+1, 0x1.6a10cbeb77791p+1}, {0x1.4p+5, 0x1.999999999999ap-4, 0x1.3fc389f6902dfp+3, -0x1.343c9f0985c9fp+0}, {0x1.699b870a0ed61p+0, 0x1.8a6facce7b805p-1, 0x1.9e7f77bad667fp-4, -0x1.0ff27c66b4946p+1}}},
      }, 0x1.25b4b436df54fp+1},
  };
  for (const pinned_form& form : forms) {
    owned_mixture m(3);
    const double mean[] = {0, 0.0, 40.0, 1.5}, scale[] = {0, 1.0, 0.1, 0.5}, shape[] = {0, 2.0, 10.0, 0.5};
    const double logit[] = {0, 0.5, -1.0, 0.0};
    for (int c = 1; c <= 3; ++c) {
      m.mean[c] = mean[c], m.scale[c] = scale[c], m.shape[c] = shape[c], m.logit[c] = logit[c];
    }
    detail::fit_scratch s(3, form.series);
    std::uint32_t lcg = 12345;
    std::size_t next = 0;
    int at_mean = 0, underflows = 0, first_m = 0, m_changes = 0;
    for (int t = 1; t <= 3000; ++t) {
      lcg = lcg * 1664525u + 1013904223u;
      double x = -3.0 + 9.0 * (lcg >> 8) / 16777216.0;
      if (t == 1) x = 0.0;
      if (t % 50 == 0) x = 40.0;
      if (t % 77 == 0) x = m.mean[1];
      const double gain = t <= 300 ? 0.2 : detail::gain_at(t);
      for (int c = 1; c <= 3; ++c) at_mean += x == m.mean[c];
      const int m_before = s.series_terms()[0];
      detail::approximation_step(x, gain, m.view(3), s);
      if (t == 1) first_m = s.series_terms()[0];
      m_changes += s.series_terms()[0] != m_before;
      for (int c = 0; c < 3; ++c) underflows += s.expo()[c] == 0.0;
      if (next < form.at.size() && form.at[next].step == t) {
        const checkpoint& want = form.at[next++];
        for (int c = 1; c <= 3; ++c) {
          ASSERT_EQ(m.mean[c], want.v[c - 1][0]) << t << " " << c;
          ASSERT_EQ(m.scale[c], want.v[c - 1][1]) << t << " " << c;
          ASSERT_EQ(m.shape[c], want.v[c - 1][2]) << t << " " << c;
          ASSERT_EQ(m.logit[c], want.v[c - 1][3]) << t << " " << c;
        }
      }
    }
    EXPECT_EQ(next, form.at.size());
    // The paths were reached.
    EXPECT_GE(at_mean, 90);
    EXPECT_GE(underflows, 2900);
    EXPECT_EQ(m.scale[2], 0.1);
    if (form.series == tavik::corsel::series_form::closed) {
      EXPECT_GT(first_m, 0);
      EXPECT_GE(m_changes, 10);
    }
    detail::weights_from_logits(m.view(3));
    std::vector<double> sc(2001);
    for (int i = 1; i <= 2000; ++i)
      sc[i] = -3.0 + 6.0 * ((i * 7919) % 2000) / 2000.0 + (i % 10 == 0 ? 4.0 : 0.0);
    sc[5] = m.mean[1];
    EXPECT_EQ(detail::criterion(2000, sc.data(), m.view(3), s), form.criterion);
  }
}

TEST(ScreenScores, NullOnlyMixtureDiscoversNothingWhenItWins) {
  tavik::corsel::screen_options null_only;
  null_only.null_only = true;
  // Pure noise: the single component wins.
  const std::vector<double> noise = mixture_scores(2000, 0.0, 8);
  const screen_result r = run_screen(noise, 2, 1, 2, null_only);
  ASSERT_TRUE(r.ok);
  ASSERT_EQ(r.fit.k, 1);
  EXPECT_EQ(r.fit.signal, 0);
  EXPECT_EQ(r.fit.null_share, 1.0);
  EXPECT_EQ(r.fit.weight[1], 1.0);
  EXPECT_EQ(r.fit.shape[1], 2.0);
  double sum = 0, squares = 0;
  for (int rk = 1; rk <= 2000; ++rk) sum += noise[r.ord[rk]], squares += noise[r.ord[rk]] * noise[r.ord[rk]];
  EXPECT_EQ(r.fit.mean[1], sum / 2000);
  EXPECT_EQ(r.fit.scale[1], std::sqrt(squares / 2000 - (sum / 2000) * (sum / 2000)) * 1.4142135623730951);
  for (int rk = 1; rk <= 2000; ++rk) {
    ASSERT_EQ(r.fdr[rk], 1.0);
    ASSERT_EQ(r.q[rk], 1.0);
  }
  // The K = 2 fit's two permutations, then one chain for the one component.
  const screen_result two = run_screen(noise, 2, 2, 2);
  const long chain_draws = two.draws - 2 * 2000;
  EXPECT_GT(r.draws, 2 * 2000);
  EXPECT_LT(r.draws - 2 * 2000, chain_draws) << "one chain, not two";

  // Strong signal: K = 2 wins, and the null-only fit, drawing nothing, leaves every bit
  // as the fit without it.
  const std::vector<double> signal = mixture_scores(2000, 0.2, 9);
  const screen_result with = run_screen(signal, 2, 1, 2, null_only);
  const screen_result without = run_screen(signal, 2, 2, 2);
  ASSERT_EQ(with.fit.k, 2);
  expect_same(with, without);

  // Without null_only, K_min = 1 is refused as before.
  fake_host::reset();
  std::vector<int> ord(11);
  std::vector<double> fdr(11), q(11);
  offset_matrix<double> table(1, 10, 1, 4);
  std::vector<int> first(11, 1), second(11, 2);
  EXPECT_FALSE(tavik::corsel::pcorsel(10, first.data(), second.data(), noise.data(), table.get(), 2, 1, 1));
  EXPECT_EQ(fake_host::output(), "pcorsel needs at least 3 scores and 2 <= K_min <= K_max (N=10, K_max=2, K_min=1): the table was not written\n");
  fake_host::reset();
  EXPECT_FALSE(tavik::corsel::pcorsel(10, first.data(), second.data(), noise.data(), table.get(), 2, 0, 1, null_only));
  EXPECT_EQ(fake_host::output(), "pcorsel needs at least 3 scores and 1 <= K_min <= K_max (N=10, K_max=2, K_min=0): the table was not written\n");
}

TEST(ScreenScores, InterruptPolledWithinASweep) {
  // One sweep of one fit, so the only polls are inside it: 60,000 term-by-term steps of
  // two components take well over the poll's tenth of a second.
  const std::vector<double> x = mixture_scores(60000, 0.1, 10);
  for (int threads : {1, 2}) {
    SCOPED_TRACE(threads);
    thread_setting t(threads);
    library_state::empty_spares();
    fake_host::reset();
    counting_heap::reset();
    fake_host::interrupt_at(1);
    std::vector<int> ord(60001);
    std::vector<double> fdr(60001), q(60001);
    EXPECT_THROW(tavik::corsel::screen_scores(60000, x.data(), threads == 1 ? 2 : 3, 2, 1, ord.data(),
                                              fdr.data(), q.data()),
                 tavik::user_interrupt);
    EXPECT_EQ(fake_host::interrupt_checks(), 1);
    EXPECT_FALSE(fake_host::bracket_open());
    EXPECT_EQ(counting_heap::live_blocks(), 0);
  }
}

TEST(ScreenScores, InterruptWhileTheCallingThreadDrawsForWaitingFits) {
  // Three concurrent fits of 60 sweeps: the calling thread is still drawing (the K = 2
  // fit asleep, waiting for its sweeps, which come after K = 3's) when the poll between
  // two permutations sees the interrupt; every fit stops, nothing is left held or open.
  // Drawing only the codes (some 40 ns a value from the test host) takes 0.3 s, well
  // past the poll's tenth of a second.
  const std::vector<double> x = mixture_scores(60000, 0.1, 12);
  for (int threads : {2, 4}) {
    SCOPED_TRACE(threads);
    thread_setting t(threads);
    library_state::empty_spares();
    fake_host::reset();
    counting_heap::reset();
    fake_host::interrupt_at(1);
    std::vector<int> ord(60001);
    std::vector<double> fdr(60001), q(60001);
    EXPECT_THROW(tavik::corsel::screen_scores(60000, x.data(), 3, 1, 60, ord.data(), fdr.data(),
                                              q.data()),
                 tavik::user_interrupt);
    EXPECT_EQ(fake_host::interrupt_checks(), 1);
    EXPECT_LT(fake_host::draws(), 2L * 60 * 60000) << "stopped while drawing";
    EXPECT_FALSE(fake_host::bracket_open());
    EXPECT_EQ(counting_heap::live_blocks(), 0);
  }
}

TEST(Corsel, InterruptReleasesEverythingAndWritesNothing) {
  engine_input in;
  offset_matrix<double> table(1, 24, 1, 4);
  table[1][1] = -9;
  counting_heap::reset();
  fake_host::interrupt_at(1);
  // Enough sweeps that the tenth-of-a-second poll is reached.
  EXPECT_EQ(corsel(24, in.first.get(), in.second.get(), in.score.get(), table.get(), 2, 2, 1000000), 0);
  EXPECT_EQ(fake_host::output(), std::string("working subdata size=24\n") + tavik::host::kInterruptedMessage);
  EXPECT_EQ(table[1][1], -9);
  EXPECT_EQ(counting_heap::live_blocks(), 0);
}

}  // namespace

namespace {

// Scores of three normal groups at a fixed seed, one-based: 90 % at 0, 5 % at 4, 5 % at 8.
std::vector<double> three_group_scores(int n, std::uint64_t seed) {
  std::mt19937_64 gen(seed);
  std::normal_distribution<double> normal(0.0, 1.0);
  std::vector<double> x(n + 1);
  for (int i = 1; i <= n; ++i) x[i] = normal(gen) + (i % 20 == 0 ? 8.0 : i % 20 == 10 ? 4.0 : 0.0);
  return x;
}

}  // namespace

TEST(ScreenScores, CentralNullReplacesTheMixturesNullOnceSignalsWin) {
  const std::vector<double> x = three_group_scores(2000, 5);
  const int n = 2000;
  tavik::corsel::screen_options central;
  central.empirical_null = true;
  const screen_result mixture = run_screen(x, 3, 2, 5);
  const screen_result r = run_screen(x, 3, 2, 5, central);
  ASSERT_TRUE(r.ok);
  ASSERT_GE(r.fit.k, 2);
  // The rule draws nothing and leaves the fit and its null components alone.
  EXPECT_EQ(r.draws, mixture.draws);
  EXPECT_EQ(r.next_uniform, mixture.next_uniform);
  EXPECT_EQ(r.fit.k, mixture.fit.k);
  for (int c = 1; c <= r.fit.k; ++c) {
    EXPECT_EQ(r.fit.mean[c], mixture.fit.mean[c]);
    EXPECT_EQ(r.fit.null_component[c], c != r.fit.signal);
  }
  EXPECT_FALSE(mixture.fit.empirical);
  // The null is central_null's on the sorted scores, near the 90 % at N(0, 1).
  std::vector<double> sorted(x.begin() + 1, x.end());
  std::sort(sorted.begin(), sorted.end());
  sorted.insert(sorted.begin(), 0.0);
  double mu = 0, sigma = 0;
  ASSERT_TRUE(tavik::corsel::central_null(sorted.data(), n, &mu, &sigma));
  EXPECT_TRUE(r.fit.empirical);
  EXPECT_EQ(r.fit.null_mean, mu);
  EXPECT_EQ(r.fit.null_sd, sigma);
  EXPECT_NEAR(mu, 0.0, 0.15);
  EXPECT_NEAR(sigma, 1.0, 0.15);
  // fdr_r = min(1, N P(N(mu, sigma^2) >= x_r) / (N - r + 1)); q its running minimum.
  double q = 2;
  for (int rank = 1; rank <= n; ++rank) {
    const double v = x[r.ord[rank]];
    const double tail = 0.5 * std::erfc((v - mu) / sigma / 1.4142135623730951);
    EXPECT_EQ(r.fdr[rank], std::min(1.0, n * tail / (n - rank + 1))) << rank;
    q = std::min(q, r.fdr[rank]);
    EXPECT_EQ(r.q[rank], q) << rank;
  }
  // The null-only fit still discovers nothing.
  tavik::corsel::screen_options null_only = central;
  null_only.null_only = true;
  const std::vector<double> noise = mixture_scores(500, 0.0, 9);
  const screen_result none = run_screen(noise, 3, 1, 3, null_only);
  ASSERT_EQ(none.fit.k, 1);
  for (int rank = 1; rank <= 500; ++rank) EXPECT_EQ(none.q[rank], 1.0);
}

namespace {

TEST(ScoreOrder, IsIndexxsPermutationWithTiesZerosAndNaN) {
  // Distinct scores take the sort, the others hand the call to indexx: either way the
  // permutation must be the heap sort's, on which the fit's slices and the fdr rest;
  // whole or from two halves merged.
  std::mt19937_64 g(42);
  std::normal_distribution<double> normal;
  std::vector<double> distinct(100001), tied(100001), few = {0.0, 2.0, -1.0, 0.5};
  for (int i = 1; i <= 100000; ++i) {
    distinct[i] = normal(g);
    tied[i] = std::round(normal(g) * 100.0) / 100.0;  // a few hundred values, many ties
  }
  std::vector<double> zeros = few, nan_at_1 = few, nan_at_2 = few, equal_pair = few;
  zeros[1] = -0.0, zeros[3] = 0.0;
  nan_at_1[1] = std::nan("");
  nan_at_2[2] = std::nan("");
  equal_pair[1] = equal_pair[3] = -1.0;
  struct Case { const char* name; const std::vector<double>* score; };
  const Case cases[] = {{"100,000 distinct normal scores", &distinct},
                        {"100,000 scores rounded to 0.01", &tied},
                        {"three distinct", &few},
                        {"0 and -0", &zeros},
                        {"a NaN in the first half", &nan_at_1},
                        {"a NaN in the second half", &nan_at_2},
                        {"two equal", &equal_pair}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int n = static_cast<int>(c.score->size()) - 1;
    std::vector<int> want(n + 1), got(n + 1), part(n + 1), merged(n + 1);
    indexx(n, c.score->data(), want.data());
    detail::score_order(n, c.score->data(), got.data());
    EXPECT_EQ(got, want);
    // The halves sorted apart and merged, as the concurrent screen forms it.
    const bool first = detail::score_order_half(n, c.score->data(), 0, part.data());
    const bool second = detail::score_order_half(n, c.score->data(), 1, part.data());
    detail::score_order_merge(n, c.score->data(), part.data(), first && second, merged.data());
    EXPECT_EQ(merged, want);
  }
}

}  // namespace
