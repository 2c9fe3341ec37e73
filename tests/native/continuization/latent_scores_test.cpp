// The latent normal scores carried by the count chain: the score of every rate's rank,
// ties sharing their block's mean, the shapes summed alongside, and a chain that carries
// them draws exactly what the chain alone draws.
#include <gtest/gtest.h>

#include <vector>

#include "continuization/count_chain.h"
#include "support/fake_host.h"
#include "support/library_state.h"
#include "tavik.h"

namespace {

using tavik::continuization::count_chain;
using tavik::continuization::latent_scores;
using tavik::continuization::run_chain;

TEST(LatentScores, RanksEveryColumnAndSharesTheMeanScoreWithinATie) {
  const int counts[] = {0, 1, 0, 5, 2, 2, 2, 2};  // 4 rows x 2 columns
  const double rank_scores[] = {-2.0, -0.5, 0.25, 3.0};
  count_chain chain(counts, 4, 2);
  latent_scores latent(4, 2, rank_scores, 10);
  // Column 1: two rates at 0 tie for ranks 1 and 2. Column 2: all four tie.
  const double rates[2][4] = {{0.0, 0.5, 0.0, 7.0}, {1.0, 1.0, 1.0, 1.0}};
  for (int j = 1; j <= 2; ++j)
    for (int k = 1; k <= 4; ++k) chain.lambda[j][k] = rates[j - 1][k - 1];
  chain.alpha[1] = 0.25;
  chain.alpha[2] = 2.0;
  latent.add(chain);
  chain.lambda[1][2] = 9.0;
  chain.alpha[1] = 0.5;  // now the largest: ranks 1, 2 (tied), 3, 4 -> row 4 third
  latent.add(chain);
  const double low = (-2.0 + -0.5) / 2, all = (-2.0 - 0.5 + 0.25 + 3.0) / 4;
  const double want[2][4] = {{low + low, 0.25 + 3.0, low + low, 3.0 + 0.25},
                             {all + all, all + all, all + all, all + all}};
  for (int j = 1; j <= 2; ++j)
    for (int k = 1; k <= 4; ++k) {
      SCOPED_TRACE("column " + std::to_string(j) + " row " + std::to_string(k));
      EXPECT_DOUBLE_EQ(latent.sum[j][k], want[j - 1][k - 1]);
    }
  EXPECT_EQ(latent.scored, 2);
  EXPECT_EQ(latent.alpha_sum[1], 0.75);
  EXPECT_EQ(latent.alpha_sum[2], 4.0);
}

TEST(LatentScores, AChainThatCarriesThemDrawsAndSumsExactlyAsOneWithout) {
  const int counts[] = {0, 4, 17, 0, 250, 1, 0, 3, 0, 0, 2, 0};  // 6 rows x 2 columns
  const double rank_scores[] = {-1.5, -0.8, -0.25, 0.25, 0.8, 1.5};
  for (int every : {10, 1}) {
    SCOPED_TRACE("every " + std::to_string(every));
    std::vector<double> sums[2];
    long draws[2];
    int scored = 0;
    for (int carried = 0; carried < 2; ++carried) {
      library_state::empty_spares();
      fake_host::reset(777);
      count_chain chain(counts, 6, 2);
      latent_scores latent(6, 2, rank_scores, every);
      run_chain(chain, 0.3, 560, nullptr, carried ? &latent : nullptr);
      for (int j = 1; j <= 2; ++j)
        for (int k = 1; k <= 6; ++k) sums[carried].push_back(chain.sum[j][k]);
      draws[carried] = fake_host::draws();
      if (carried) {
        scored = latent.scored;
        // Every scored sweep adds the six scores of a column once each: their sum.
        double total = 0.0;
        for (int k = 1; k <= 6; ++k) total += latent.sum[1][k];
        EXPECT_NEAR(total, 0.0, 1e-12);
      }
    }
    EXPECT_EQ(sums[0], sums[1]);
    EXPECT_EQ(draws[0], draws[1]);
    EXPECT_EQ(scored, every == 10 ? 6 : 60);
  }
}

}  // namespace
