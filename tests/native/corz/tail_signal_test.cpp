// The tail check of a null-only win: a normal grid with and without scores far above
// it, the central null's q-values against their formula, and the fit left alone when no
// signal is seen.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "arrays/arrays.h"
#include "corsel/empirical_null.h"
#include "corz/tail_signal.h"
#include "tavik.h"

namespace {

using tavik::offset_matrix;
using tavik::corsel::mixture_fit;
using tavik::corz::central_null_tail_signal;
using tavik::corz::kTailSignalCount;

// rows ascending scores: the N(0, 1) quantiles at (r - 1/2)/m of m = rows - extra, then
// `extra` scores at 9 and above; q-values 1, as the null-only fit leaves them.
struct table_case {
  explicit table_case(int grid, int extra) : rows(grid + extra), table(1, rows, 1, 4) {
    for (int r = 1; r <= rows; ++r) {
      table[r][1] = r;
      table[r][2] = r + 1;
      table[r][3] = r <= grid ? inverse_normal_cdf((r - 0.5) / grid) : 9.0 + (r - grid) * 0.01;
      table[r][4] = 1.0;
    }
    fit.k = 1;
    fit.null_component[1] = true;
  }
  int rows;
  offset_matrix<double> table;
  mixture_fit fit;
};

TEST(TailSignal, SeesScoresFarAboveTheCentralNullOnlyFromTheSignalCountOn) {
  // The grid's top score counts as well: its upper tail is 1 / (2 grid), so the null
  // expects about half a score there; the next one down is expected 1.5 times.
  struct Case { int extra; bool signal; const char* why; };
  const Case kCases[] = {{0, false, "a normal grid holds no signal"},
                         {kTailSignalCount - 2, false, "one score short of the signal count"},
                         {kTailSignalCount - 1, true, "the signal count"},
                         {40, true, "many scores far above the null"}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    table_case t(20000, c.extra);
    EXPECT_EQ(central_null_tail_signal(t.table.get(), t.rows, &t.fit), c.signal);
    EXPECT_EQ(t.fit.k, 1);
    EXPECT_EQ(t.fit.empirical, c.signal);
    if (!c.signal) {
      for (int r = 1; r <= t.rows; ++r) ASSERT_EQ(t.table[r][4], 1.0);
      continue;
    }
    // The null fitted to the centre of a standard normal grid is close to N(0, 1).
    EXPECT_NEAR(t.fit.null_mean, 0.0, 1e-3);
    EXPECT_NEAR(t.fit.null_sd, 1.0, 1e-2);
    // q-values: the running minimum of min(1, rows S0(x_r) / (rows - r + 1)).
    double q = 1.0;
    for (int r = 1; r <= t.rows; ++r) {
      const double s0 = tavik::corsel::normal_upper_tail(t.table[r][3], t.fit.null_mean, t.fit.null_sd);
      const double f = std::fmin(1.0, t.rows * s0 / (t.rows - r + 1));
      q = r == 1 ? f : std::fmin(q, f);
      ASSERT_EQ(t.table[r][4], q) << "row " << r;
    }
    // Every extra score is significant at 0.05; the middle of the grid is not.
    EXPECT_LT(t.table[20001][4], 0.05);
    EXPECT_GT(t.table[10000][4], 0.99);
  }
}

TEST(TailSignal, LeavesAFitWithASignalComponentAndTooFewRowsAlone) {
  table_case mixture(20000, 40);
  mixture.fit.k = 2;
  EXPECT_FALSE(central_null_tail_signal(mixture.table.get(), mixture.rows, &mixture.fit));
  EXPECT_FALSE(mixture.fit.empirical);
  table_case few(0, kTailSignalCount - 1);
  EXPECT_FALSE(central_null_tail_signal(few.table.get(), few.rows, &few.fit));
}

}  // namespace
