// The theoretical null of small score sets: Benjamini-Hochberg's adjusted values of the
// scores' upper-tail p-values, reached through screen_scores below the bound with no
// draw, and the fit that describes it to null_tail.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <vector>

#include "corsel/corsel.h"
#include "corsel/theoretical_null.h"
#include "support/fake_host.h"

namespace {

double upper_tail(double x) { return 0.5 * std::erfc(x / std::sqrt(2.0)); }

TEST(TheoreticalNull, GivesBenjaminiHochbergAndDrawsNothing) {
  // One-based scores with a tie, negative scores and a strong signal.
  const std::vector<double> x = {0.0, 0.3, 4.5, -1.2, 2.9, 0.3, 3.1, -0.4, 1.8};
  const int n = static_cast<int>(x.size()) - 1;
  // BH by hand: p-values in descending order, n p / rank, running minimum, cap at 1.
  std::vector<int> by_p(n);
  std::iota(by_p.begin(), by_p.end(), 1);
  std::sort(by_p.begin(), by_p.end(), [&](int a, int b) { return x[a] < x[b]; });
  std::vector<double> bh(n + 1);
  double running = 1.0;
  for (int t = 0; t < n; ++t) {
    const int i = by_p[t];
    int rank = 0;  // scores at or above x[i]: the p-values at or below its own
    for (int k = 1; k <= n; ++k) rank += x[k] >= x[i];
    running = std::min(running, std::min(1.0, n * upper_tail(x[i]) / rank));
    bh[i] = running;
  }

  fake_host::reset();
  tavik::corsel::screen_options options;
  options.theoretical_below = n + 1;
  std::vector<int> ord(n + 1);
  std::vector<double> fdr(n + 1), q(n + 1);
  tavik::corsel::mixture_fit fit;
  ASSERT_TRUE(tavik::corsel::screen_scores(n, x.data(), 3, 1, 5, ord.data(), fdr.data(),
                                           q.data(), false, options, &fit));
  EXPECT_EQ(fake_host::draws(), 0);
  EXPECT_EQ(fake_host::brackets(), 0);
  for (int r = 1; r <= n; ++r) {
    if (r > 1) {
      EXPECT_LE(x[ord[r - 1]], x[ord[r]]);
    }
    EXPECT_NEAR(q[r], bh[ord[r]], 1e-15) << "rank " << r;
  }
  EXPECT_EQ(fit.k, 0);
  EXPECT_TRUE(fit.empirical);
  EXPECT_EQ(fit.null_share, 1.0);
  const tavik::corsel::null_tail tail(fit);
  EXPECT_DOUBLE_EQ(tail(1.7), upper_tail(1.7));

  // At the bound the mixture is fitted again, and draws.
  options.theoretical_below = n;
  fake_host::reset();
  tavik::corsel::screen_scores(n, x.data(), 3, 1, 5, ord.data(), fdr.data(), q.data(), false,
                               options, &fit);
  EXPECT_GT(fake_host::draws(), 0);
}

}  // namespace
