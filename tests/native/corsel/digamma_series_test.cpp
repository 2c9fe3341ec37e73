// The screening fit's truncated digamma series: every lane path against diGamma bit for
// bit, the closed form's m against the loop's (also where a term lands at the cut), its
// value against the loop, and the true digamma against R.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <limits>
#include <vector>

#include "arrays/arrays.h"
#include "corsel/digamma_series.h"
#include "tavik.h"

namespace {

using tavik::offset_vector;
using tavik::corsel::lane_path;
namespace corsel = tavik::corsel;

constexpr double kCut = 3e-7;

// The number of terms diGamma's loop adds, counted by the loop itself.
int loop_length(double z) {
  for (int k = 1;; ++k)
    if (!(1.0 / k - 1.0 / (k + z) > kCut)) return k;
}

struct reciprocals {
  explicit reciprocals(int count) : recip(1, count - 1), count(count) {
    for (int k = 1; k < count; ++k) recip[k] = 1.0 / k;
  }
  offset_vector<double> recip;
  int count;
};

const lane_path kPaths[] = {lane_path::scalar, lane_path::sse2, lane_path::avx2, lane_path::automatic};
const char* path_name(lane_path p) {
  switch (p) {
    case lane_path::scalar: return "scalar";
    case lane_path::sse2: return "sse2";
    case lane_path::avx2: return "avx2";
    default: return "automatic";
  }
}

TEST(DigammaLanes, EveryPathMatchesDiGammaBitForBit) {
  // Lanes of very different lengths, and counts that fill a pass, a pass and a rest, and
  // parts of one register.
  const std::vector<double> z = {0.1, 0.5, 1.0, 3.7, 10.0, 0.2, 0.3, 7.5, 2.2, 0.9, 5.0, 1.7, 0.45};
  const reciprocals tables[] = {reciprocals(8192), reciprocals(100), reciprocals(1)};
  for (lane_path path : kPaths) {
    SCOPED_TRACE(path_name(path));
    if (!corsel::lane_path_available(path)) {
      std::printf("  [ note ] the %s path does not run here; it falls back\n", path_name(path));
    }
    for (const reciprocals& t : tables) {
      for (int count = 1; count <= static_cast<int>(z.size()); ++count) {
        std::vector<double> psi(count, -1.0);
        corsel::digamma_lanes(z.data(), psi.data(), count, t.recip.get(), t.count, path);
        for (int c = 0; c < count; ++c)
          ASSERT_EQ(psi[c], diGamma(z[c])) << "z = " << z[c] << ", " << count << " lanes, table " << t.count;
      }
    }
    // A NaN lane ends at once and the others run on.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<double> mixed = {0.5, nan, 2.0, 0.1, nan};
    std::vector<double> psi(5);
    corsel::digamma_lanes(mixed.data(), psi.data(), 5, tables[0].recip.get(), 8192, path);
    EXPECT_EQ(psi[0], diGamma(0.5));
    EXPECT_TRUE(std::isnan(psi[1]));
    EXPECT_EQ(psi[2], diGamma(2.0));
    EXPECT_EQ(psi[3], diGamma(0.1));
    EXPECT_TRUE(std::isnan(psi[4]));
  }
}

TEST(DigammaLanes, AutomaticIsTheWidestAvailablePath) {
  const lane_path best = corsel::best_lane_path();
  EXPECT_TRUE(corsel::lane_path_available(best));
  if (corsel::lane_path_available(lane_path::avx2)) {
    EXPECT_EQ(best, lane_path::avx2);
  }
}

// The z at which the k-th term crosses the cut, between two neighbouring doubles: lo has
// its term at or below 3e-7 and hi = nextafter(lo) above it. The term 1/k - 1/(k + z)
// grows with z; z = c k^2/(1 - c k) solves it in exact arithmetic.
struct crossing { double lo, hi; };
crossing term_crossing(int k) {
  const double guess = kCut * k * k / (1.0 - kCut * k);
  double lo = guess * (1 - 1e-9), hi = guess * (1 + 1e-9);
  auto term = [k](double z) { return 1.0 / k - 1.0 / (k + z); };
  EXPECT_LE(term(lo), kCut);
  EXPECT_GT(term(hi), kCut);
  while (std::nextafter(lo, hi) < hi) {
    const double mid = lo + (hi - lo) / 2;
    if (mid <= lo || mid >= hi) break;
    (term(mid) > kCut ? hi : lo) = mid;
  }
  return {lo, hi};
}

TEST(ClosedSeries, FindsTheLoopsLengthOnAGridAndWhereATermLandsAtTheCut) {
  const reciprocals tables[] = {reciprocals(8192), reciprocals(1)};
  std::vector<double> z;
  for (int i = 0; i <= 990; ++i) z.push_back(0.1 + 0.01 * i);
  z.push_back(10.0);
  z.push_back(1.0 / 10.0);  // the shape clamps: z = 1/10 and 1/0.1
  z.push_back(1.0 / 0.1);
  int constructed = 0;
  for (int k : {64, 578, 1000, 1826, 2500, 4000, 5774, 5800, 9000, 20000}) {
    const crossing c = term_crossing(k);
    ASSERT_EQ(loop_length(c.lo), k) << "the k-th term of lo is the first at or below the cut";
    ASSERT_EQ(loop_length(c.hi), k + 1);
    z.push_back(c.lo);
    z.push_back(c.hi);
    constructed += 2;
  }
  ASSERT_EQ(constructed, 20);
  for (const reciprocals& t : tables) {
    for (double x : z) {
      SCOPED_TRACE(x);
      ASSERT_EQ(corsel::series_length(x, t.recip.get(), t.count), loop_length(x));
    }
  }
  EXPECT_EQ(corsel::series_length(std::numeric_limits<double>::quiet_NaN(), tables[0].recip.get(), 8192), 1);
  EXPECT_EQ(corsel::series_length(1e-8, tables[0].recip.get(), 8192), 1) << "the first term is already below";
}

TEST(ClosedSeries, AGuessOfTheLengthChangesNothing) {
  // Guesses as a fit gives them (the m of the previous z, one step away) and wrong ones
  // (none, far off, one off either side, absurd): the loop's m, and the same value bits.
  const reciprocals tables[] = {reciprocals(8192), reciprocals(1)};
  std::vector<double> z;
  for (int i = 0; i <= 990; ++i) z.push_back(0.1 + 0.01 * i);
  for (int k : {64, 578, 1000, 1826, 5774, 20000}) {
    const crossing c = term_crossing(k);
    z.push_back(c.lo);
    z.push_back(c.hi);
  }
  z.push_back(1e-3);
  z.push_back(2e-7);
  z.push_back(1e5);
  z.push_back(std::numeric_limits<double>::quiet_NaN());
  for (const reciprocals& t : tables) {
    int carried = 0;  // the hint a fit would carry from one z to the next
    for (double x : z) {
      SCOPED_TRACE(x);
      const int m = loop_length(x);
      const double plain = corsel::closed_digamma_series(x, t.recip.get(), t.count);
      for (int guess : {0, 1, 2, m - 1, m, m + 1, 2 * m, 1 << 30, -5}) {
        ASSERT_EQ(corsel::series_length_from(x, guess, t.recip.get(), t.count),
                  corsel::series_length(x, t.recip.get(), t.count)) << "guess " << guess;
        int hint = guess;
        const double hinted = corsel::closed_digamma_series(x, t.recip.get(), t.count, &hint);
        if (std::isnan(x)) {
          ASSERT_TRUE(std::isnan(hinted));
        } else {
          ASSERT_EQ(std::memcmp(&hinted, &plain, sizeof plain), 0) << "guess " << guess;
        }
      }
      const double walked = corsel::closed_digamma_series(x, t.recip.get(), t.count, &carried);
      if (!std::isnan(x)) {
        ASSERT_EQ(std::memcmp(&walked, &plain, sizeof plain), 0);
        if (x >= 1e-3 && x <= 1e9) {
          ASSERT_EQ(carried, m) << "the hint receives the m found";
        }
      }
    }
  }
}

TEST(ClosedSeries, ValueWithinTheLoopsOwnRounding) {
  // The loop adds up to 5,800 rounded terms to a sum of size |r|; 1e-13 max(1, |r|) is the
  // bound its own rounding allows (observed differences reach 7e-14).
  const reciprocals t(8192);
  std::vector<double> z;
  for (int i = 0; i <= 9900; ++i) z.push_back(0.1 + 0.001 * i);
  for (int k : {578, 1826, 5774}) {
    const crossing c = term_crossing(k);
    z.push_back(c.lo);
    z.push_back(c.hi);
  }
  z.push_back(1e-3);  // the short series are the loop itself
  z.push_back(2e-7);
  z.push_back(1e5);
  double worst = 0;
  for (double x : z) {
    const double loop = diGamma(x);
    const double closed = corsel::closed_digamma_series(x, t.recip.get(), t.count);
    const double err = std::fabs(closed - loop) / std::max(1.0, std::fabs(loop));
    worst = std::max(worst, err);
    ASSERT_LE(err, 1e-13) << "z = " << x << ": closed " << closed << ", loop " << loop;
  }
  std::printf("  [ note ] closed form against the loop: largest difference %.3g\n", worst);
  EXPECT_TRUE(std::isnan(corsel::closed_digamma_series(std::numeric_limits<double>::quiet_NaN(),
                                                       t.recip.get(), t.count)));
}

TEST(SeriesThresholds, EachIsWhereItsTermCrossesTheCut) {
  // Z_k is the last double whose k-th term is at or below the cut, for every k of the
  // table, and they rise with k (so the first k with z <= Z_k is the loop's m).
  const reciprocals t(8192);
  double before = 0.0;
  for (int k = 1; k < t.count; ++k) {
    const double zk = corsel::term_threshold(k, t.recip.get(), t.count);
    auto term = [&](double z) { return t.recip[k] - 1.0 / (k + z); };
    ASSERT_LE(term(zk), kCut) << "k = " << k;
    ASSERT_GT(term(std::nextafter(zk, 1e300)), kCut) << "k = " << k;
    ASSERT_GT(zk, before) << "k = " << k;
    before = zk;
  }
}

TEST(SeriesThresholds, FindTheLoopsLengthFromAnyGuess) {
  // The grid and the constructed crossings, with the guesses a fit gives (the last m, one
  // step away) and wrong ones; one table carried through all of them, as a fit carries it.
  const reciprocals tables[] = {reciprocals(8192), reciprocals(100), reciprocals(1)};
  std::vector<double> z;
  for (int i = 0; i <= 990; ++i) z.push_back(0.1 + 0.01 * i);
  for (int k : {64, 578, 1000, 1826, 5774, 8191, 20000}) {
    const crossing c = term_crossing(k);
    z.push_back(c.lo);
    z.push_back(c.hi);
  }
  for (double v : {1e-3, 2e-7, 1e5, 11.999, std::numeric_limits<double>::quiet_NaN()}) z.push_back(v);
  for (const reciprocals& t : tables) {
    std::vector<double> table(t.count, std::numeric_limits<double>::quiet_NaN());
    int carried = 0;
    for (double x : z) {
      SCOPED_TRACE(x);
      const int m = std::isnan(x) ? 1 : loop_length(x);
      for (int guess : {carried, 0, 1, 2, m - 20, m - 1, m, m + 1, m + 15, 2 * m, 1 << 30, -5})
        ASSERT_EQ(corsel::series_length_cached(x, guess, t.recip.get(), t.count, table.data()), m)
            << "guess " << guess << ", table " << t.count;
      carried = m;
    }
  }
}

TEST(ClosedSeries, WithLogGammaWithinTheBoundsOfItsParts) {
  // The one-division form against the loop (the closed form's bound), against the
  // closed form through the true digamma (both near psi_m; their rounding differs), and
  // its ln Gamma against Lanczos' sum term by term (the same terms, rounded otherwise) and
  // against R's lgamma (Lanczos' own error, below 2e-10).
  const reciprocals t(8192);
  std::vector<double> table(t.count, std::numeric_limits<double>::quiet_NaN());
  std::vector<double> z;
  for (int i = 0; i <= 9900; ++i) z.push_back(0.1 + 0.001 * i);
  for (int k : {578, 1826, 5774}) {
    const crossing c = term_crossing(k);
    z.push_back(c.lo);
    z.push_back(c.hi);
  }
  for (double v : {1e-3, 1.2e-3, 0.01, 11.999, 12.0, 50.0, 2e-7, 1e5}) z.push_back(v);
  double worst_loop = 0, worst_closed = 0, worst_lanczos = 0;
  int hint = 0;
  for (double x : z) {
    SCOPED_TRACE(x);
    double lg = 0;
    const double v = corsel::closed_series_and_log_gamma(x, t.recip.get(), t.count, table.data(), &hint, &lg);
    const double loop = diGamma(x);
    const double closed = corsel::closed_digamma_series(x, t.recip.get(), t.count);
    const double scale = std::max(1.0, std::fabs(loop));
    const double lanczos = gammln(x);
    const double e_loop = std::fabs(v - loop) / scale, e_closed = std::fabs(v - closed) / scale;
    const double e_lanczos = std::fabs(lg - lanczos) / std::max(1.0, std::fabs(lanczos));
    ASSERT_LE(e_loop, 1e-13) << "against the loop " << loop;
    ASSERT_LE(e_closed, 1e-14) << "against the closed form " << closed;
    ASSERT_LE(e_lanczos, 1e-14) << "against Lanczos' terms " << lanczos;
    worst_loop = std::max(worst_loop, e_loop);
    worst_closed = std::max(worst_closed, e_closed);
    worst_lanczos = std::max(worst_lanczos, e_lanczos);
  }
  std::printf("  [ note ] one-division form: largest difference %.3g from the loop, %.3g from the closed form, %.3g from Lanczos' terms\n",
              worst_loop, worst_closed, worst_lanczos);
  struct Case { double x, want; const char* source; };
  const Case lgammas[] = {{0.1, 2.2527126517342059, "R: lgamma(0.1)"},
                          {0.5, 0.57236494292470008, "ln sqrt(pi)"},
                          {2.5, 0.28468287047291918, "R: lgamma(2.5)"},
                          {10.0, 12.801827480081469, "R: lgamma(10)"}};
  for (const Case& c : lgammas) {
    SCOPED_TRACE(c.source);
    double lg = 0;
    int none = 0;
    corsel::closed_series_and_log_gamma(c.x, t.recip.get(), t.count, table.data(), &none, &lg);
    EXPECT_NEAR(lg, c.want, 2e-10 * std::max(1.0, std::fabs(c.want)));
  }
  double lg = 0;
  EXPECT_TRUE(std::isnan(corsel::closed_series_and_log_gamma(std::numeric_limits<double>::quiet_NaN(),
                                                             t.recip.get(), t.count, table.data(), &hint, &lg)));
}

TEST(TrueDigamma, AgainstR) {
  struct Case { double x, want; const char* source; };
  // R's digamma is itself good to a few 1e-16.
  const Case cases[] = {
      {1.0, -0.57721566490153286, "-gamma"},
      {0.5, -1.9635100260214235, "-gamma - 2 ln 2"},
      {0.1, -10.42375494041107586, "R: digamma(0.1)"},
      {2.5, 0.70315664064524341, "R: digamma(2.5)"},
      {10.0, 2.25175258906672138, "R: digamma(10)"},
      {1000.5, 6.90775532064879627, "R: digamma(1000.5)"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    EXPECT_NEAR(corsel::true_digamma(c.x), c.want, 1e-15 * std::max(1.0, std::fabs(c.want)));
  }
}

}  // namespace
