// pcorsel1 against the engine's table: the same values from the same stream, the file's
// layout, and the refusals that leave no file behind.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <new>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "arrays/arrays.h"
#include "corsel/corsel.h"
#include "corsel/screening_engine.h"
#include "host/entry_guard.h"
#include "host/host.h"
#include "support/counting_heap.h"
#include "support/fake_host.h"
#include "support/scratch_dir.h"
#include "support/library_state.h"
#include "tavik.h"

namespace {

// Runs each test in a fresh temporary directory; the entry writes "aaa.fdr" there.
class in_temp_dir : public scratch_dir_test {
 protected:
  // The :: is needed: inside the class a plain slurp would find this member, which takes no
  // argument, and hide the free function.
  static std::string slurp() { return ::slurp("aaa.fdr"); }
  static bool exists() { return scratch_dir_test::exists("aaa.fdr"); }
};

// Formats with six significant digits, the form in which the file's scores, fdr and q are compared
// as text. 1234567.0 would come out as 1.23457e+06, so nodes are not passed through here.
std::string g(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%g", v);
  return buf;
}

// Thirty scored pairs, the same on every construction. second runs from 1 to 30 without repeats,
// so it identifies a row after sorting; first repeats 1234567 at every fourth position.
struct input {
  input() {
    for (int i = 0; i < 30; ++i) {
      first.push_back(i % 4 == 0 ? 1234567 : i - 3);  // wide and negative nodes
      second.push_back(i + 1);
      // The sine stays within 1.5 of zero and positions 0, 10 and 20 are raised by 5, so those
      // three scores are at least 3.5 and stand clear of the rest.
      score.push_back(std::sin(7.0 * i) * 1.5 + (i % 10 == 0 ? 5.0 : 0.0));
    }
  }
  std::vector<int> first, second;
  std::vector<double> score;
};

using PcorselOne = in_temp_dir;

TEST_F(PcorselOne, LinesMatchTheEngineTable) {
  input in;
  const int n = 30, k_max = 3, k_min = 2, sweeps = 2;
  // Both runs start from emptied spares and the same reset(5); otherwise the two fits could draw
  // differently and their values would not be comparable.
  library_state::empty_spares();
  fake_host::reset(5);
  pcorsel1(in.first.data(), in.second.data(), in.score.data(), &n, &k_max, &k_min, &sweeps);
  EXPECT_EQ(fake_host::output(), "");
  const std::string file = slurp();

  // Rows run from 1 to n and columns from 1 to 4: the two nodes, the score and q.
  tavik::offset_matrix<double> table(1, n, 1, 4);
  library_state::empty_spares();
  fake_host::reset(5);
  // The engine counts elements from 1, so each pointer is moved back by one and index 1 lands on
  // data()[0].
  ASSERT_TRUE(tavik::corsel::pcorsel(n, in.first.data() - 1, in.second.data() - 1, in.score.data() - 1,
                                      table.get(), k_max, k_min, sweeps));
  std::istringstream lines(file);
  std::string line;
  // Starts above any possible q, so the first row is bounded by its own fdr alone.
  double previous_q = 2;
  for (int r = 1; r <= n; ++r) {
    SCOPED_TRACE(r);
    ASSERT_TRUE(std::getline(lines, line));
    char a[16], b[16];
    // The table holds nodes as doubles, hence the cast. The width of 5 is a minimum: -2 is padded
    // to five characters while 1234567 keeps all seven digits.
    std::snprintf(a, sizeof a, "%5d", static_cast<int>(table[r][1]));
    std::snprintf(b, sizeof b, "%5d", static_cast<int>(table[r][2]));
    const std::string head = std::string(" ") + a + " " + b + " " + g(table[r][3]) + " ";
    ASSERT_EQ(line.compare(0, head.size(), head), 0) << line;
    const std::string tail = line.substr(head.size());
    // The table has no fdr column, so the file's fdr is cut out here and checked only through its
    // relation to q.
    const std::size_t space = tail.find(' ');
    ASSERT_NE(space, std::string::npos);
    const double fdr = std::atof(tail.substr(0, space).c_str());
    EXPECT_EQ(tail.substr(space + 1), g(table[r][4]));
    // q is a running minimum down the rows: with fdr 0.2 and a previous q of 0.1, it may not
    // exceed 0.1 apart from the small slack for printed values.
    EXPECT_LE(std::atof(tail.substr(space + 1).c_str()), std::min(fdr, previous_q) + 1e-6 * fdr);
    previous_q = std::atof(tail.substr(space + 1).c_str());
    // No earlier row can lower the minimum here, so fdr and q must print alike.
    if (r == 1) {
      EXPECT_EQ(tail.substr(0, space), tail.substr(space + 1));
    }
  }
  // One empty line follows the rows: getline yields "" only by consuming a further newline, and
  // the call after it must find the end.
  ASSERT_TRUE(std::getline(lines, line));
  EXPECT_EQ(line, "");
  EXPECT_FALSE(std::getline(lines, line));
  EXPECT_EQ(file.back(), '\n');
  EXPECT_NE(file.find("1234567"), std::string::npos);
  // Position 1 has first = -2: the leading space plus three of padding gives the four spaces
  // sought here.
  EXPECT_NE(file.find("    -2 "), std::string::npos);
}

TEST_F(PcorselOne, RefusalsLeaveNoFile) {
  input in;
  struct Case { int n, k_max, k_min; const char* want; };
  // Each case breaks one condition: too many scores, too few, K_min below 2, K_min above K_max.
  // The first claims 200001 scores over arrays of 30, so the refusal has to come before the scores
  // are read.
  const Case cases[] = {
      {200001, 3, 2, "The dataset is too big\n"},
      {2, 3, 2, "pcorsel1 needs at least 3 scores and 2 <= K_min <= K_max (N=2, K_max=3, K_min=2): nothing was written\n"},
      {30, 2, 1, "pcorsel1 needs at least 3 scores and 2 <= K_min <= K_max (N=30, K_max=2, K_min=1): nothing was written\n"},
      {30, 2, 4, "pcorsel1 needs at least 3 scores and 2 <= K_min <= K_max (N=30, K_max=2, K_min=4): nothing was written\n"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    fake_host::reset();
    const int sweeps = 1;
    pcorsel1(in.first.data(), in.second.data(), in.score.data(), &c.n, &c.k_max, &c.k_min, &sweeps);
    EXPECT_EQ(fake_host::output(), c.want);
    EXPECT_FALSE(exists());
    EXPECT_EQ(fake_host::draws(), 0);
  }
}

TEST_F(PcorselOne, FailedAllocationAndUnwritableFileLeaveNoFile) {
  input in;
  const int n = 30, k_max = 2, k_min = 2, sweeps = 0;
  // A request after the first is made to fail, so that earlier blocks may already be held; the
  // live count below shows they are released on the way out.
  counting_heap::fail_request(3);
  pcorsel1(in.first.data(), in.second.data(), in.score.data(), &n, &k_max, &k_min, &sweeps);
  EXPECT_NE(fake_host::output().find("allocation failure in "), std::string::npos);
  EXPECT_FALSE(exists());
  EXPECT_EQ(counting_heap::live_blocks(), 0);
  // A directory of that name cannot be opened for writing.
  ASSERT_EQ(mkdir("aaa.fdr", 0700), 0);
  // Clears the allocation message, so the search below sees only this call's output. exists() is
  // not asked again because the directory itself now bears the name.
  fake_host::reset();
  pcorsel1(in.first.data(), in.second.data(), in.score.data(), &n, &k_max, &k_min, &sweeps);
  EXPECT_NE(fake_host::output().find("aaa.fdr"), std::string::npos);
  EXPECT_EQ(counting_heap::live_blocks(), 0);
  rmdir("aaa.fdr");
}

TEST_F(PcorselOne, InterruptWritesNoFile) {
  input in;
  // With this many sweeps the call returns promptly only if the interrupt is noticed during the
  // run.
  const int n = 30, k_max = 2, k_min = 2, sweeps = 1000000;
  fake_host::interrupt_at(1);
  pcorsel1(in.first.data(), in.second.data(), in.score.data(), &n, &k_max, &k_min, &sweeps);
  EXPECT_EQ(fake_host::output(), tavik::host::kInterruptedMessage);
  EXPECT_FALSE(exists());
  EXPECT_EQ(counting_heap::live_blocks(), 0);
}

TEST_F(PcorselOne, InMemoryScreenGivesTheFileValuesInInputOrder) {
  input in;
  const int n = 30, k_max = 3, k_min = 2, sweeps = 2;
  library_state::empty_spares();
  fake_host::reset(5);
  pcorsel1(in.first.data(), in.second.data(), in.score.data(), &n, &k_max, &k_min, &sweeps);
  const std::vector<std::string> file = lines("aaa.fdr");
  // Read before the next reset, so that each count covers a single run.
  const long draws = fake_host::draws();
  library_state::empty_spares();
  fake_host::reset(5);
  std::vector<double> fdr(n), q(n);
  tavik::corsel::mixture_fit fit;
  int rows = 0;
  ASSERT_EQ(tavik::corsel::screen_score_set(in.score.data(), n, k_max, k_min, sweeps, {},
                                            fdr.data(), q.data(), &fit, &rows),
            tavik::host::reason::done);
  EXPECT_EQ(fake_host::output(), "");
  EXPECT_EQ(fake_host::draws(), draws);
  EXPECT_EQ(rows, n);
  ASSERT_GE(fit.k, 2);
  // The extra entry is the empty line that ends the file.
  ASSERT_EQ(file.size(), static_cast<std::size_t>(n) + 1);
  for (int r = 0; r < n; ++r) {
    SCOPED_TRACE(r);
    // Each line: both nodes, the score, fdr and q; find the input position by its score.
    char a[16], b[16], score[64], f[64], qq[64];
    ASSERT_EQ(std::sscanf(file[r].c_str(), "%15s %15s %63s %63s %63s", a, b, score, f, qq), 5);
    // Scores may coincide once printed, so second settles the match: a row showing 11 can only be
    // position 10.
    int at = -1;
    for (int i = 0; i < n; ++i)
      if (g(in.score[i]) == score && std::to_string(in.second[i]) == b) at = i;
    ASSERT_GE(at, 0);
    EXPECT_EQ(g(fdr[at]), f);
    EXPECT_EQ(g(q[at]), qq);
  }
  // The null share is the weight of every component but the signal.
  double others = 0;
  for (int c = 1; c <= fit.k; ++c)
    if (c != fit.signal) others += fit.weight[c];
  EXPECT_DOUBLE_EQ(fit.null_share, others);
}

TEST_F(PcorselOne, InMemoryScreenRefusesWithAReasonAndPrintsNothing) {
  input in;
  struct Case { int n, k_max, k_min; };
  // The last case has enough scores and K_min below K_max, so it is K_max = 21 itself that is
  // refused.
  const Case cases[] = {{2, 3, 2}, {30, 2, 1}, {30, 2, 4}, {30, 21, 2}};
  std::vector<double> fdr(30), q(30);
  for (const Case& c : cases) {
    // Packs the case into one number for the trace: {30, 21, 2} gives 30212.
    SCOPED_TRACE(c.n * 1000 + c.k_max * 10 + c.k_min);
    fake_host::reset();
    int rows = -1;
    EXPECT_EQ(tavik::corsel::screen_score_set(in.score.data(), c.n, c.k_max, c.k_min, 1, {},
                                              fdr.data(), q.data(), nullptr, &rows),
              tavik::host::reason::refused);
    EXPECT_EQ(fake_host::output(), "");
    EXPECT_EQ(fake_host::draws(), 0);
  }
}

TEST_F(PcorselOne, GuardTurnsEveryFailureIntoItsReason) {
  using tavik::host::reason;
  using tavik::host::run_guarded;
  EXPECT_EQ(run_guarded([] {}), reason::done);
  EXPECT_EQ(run_guarded([] { return reason::too_big; }), reason::too_big);
  EXPECT_EQ(run_guarded([] { throw tavik::abandon_call{}; }), reason::allocation_failure);
  EXPECT_EQ(run_guarded([] { throw tavik::user_interrupt{}; }), reason::interrupted);
  EXPECT_EQ(run_guarded([] { throw std::bad_alloc{}; }), reason::out_of_memory);
  // An int is not derived from std::exception, so this passes only if the guard catches arbitrary
  // types.
  EXPECT_EQ(run_guarded([] { throw 3; }), reason::internal_error);
  EXPECT_EQ(fake_host::output(), "");
  // The .C guard prints the line of the reasons nobody printed on the way up.
  EXPECT_EQ(tavik::host::run_entry([] { throw tavik::user_interrupt{}; }), reason::interrupted);
  EXPECT_EQ(fake_host::take_output(), tavik::host::kInterruptedMessage);
  tavik::host::run_entry([] { throw std::bad_alloc{}; });
  EXPECT_EQ(fake_host::take_output(), "Out of memory: the call was abandoned and nothing was written\n");
  // The guard adds no line for this reason, unlike the two before it.
  tavik::host::run_entry([] { throw tavik::abandon_call{}; });
  EXPECT_EQ(fake_host::take_output(), "");
}

TEST_F(PcorselOne, LargeScoreSetIsSubsampledAndEveryScoreGetsTheFit) {
  // 200,001 scores: width 3, 66,667 strata, one draw each.
  const int n = 200001;
  std::vector<double> score(n), fdr(n), q(n);
  for (int i = 0; i < n; ++i) score[i] = std::sin(0.37 * i) + (i % 50 == 0 ? 4.0 : 0.0);
  library_state::empty_spares();
  fake_host::reset(9);
  tavik::corsel::mixture_fit fit;
  int rows = 0;
  ASSERT_EQ(tavik::corsel::screen_score_set(score.data(), n, 2, 2, 1, {}, fdr.data(), q.data(),
                                            &fit, &rows),
            tavik::host::reason::done);
  EXPECT_EQ(rows, 66667);
  const tavik::corsel::null_tail tail(fit);
  std::vector<int> order(n);
  for (int i = 0; i < n; ++i) order[i] = i;
  // Ascending order puts n - r + 1 scores at or above the one of rank r, which is the divisor
  // below.
  std::sort(order.begin(), order.end(), [&](int a, int b) { return score[a] < score[b]; });
  double running = 2;
  // Steps through 201 ranks across the whole range instead of checking all 200,001.
  for (int r = 1; r <= n; r += 997) {
    const int i = order[r - 1];
    // Expected null scores at or above this one, over the number observed there. At rank 199401
    // there are 601 such scores; a tail of 0.0003 would give about 60 / 601, or 0.1.
    const double want = std::min(1.0, n * tail(score[i]) / (n - r + 1));
    if (r > 1 && score[order[r - 2]] == score[i]) continue;  // tied ranks may swap
    EXPECT_DOUBLE_EQ(fdr[i], want) << r;
    EXPECT_LE(q[i], fdr[i]);
    // q may not rise with rank, and this holds across the skipped ranks too, so comparing with the
    // last one visited is enough.
    EXPECT_LE(q[i], running + 1e-15);
    running = q[i];
  }
}

}  // namespace
