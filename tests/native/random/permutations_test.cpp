// Random permutations and subsets: the order-statistic draw against a plain
// list-removal replay of the very uniforms it consumed, brackets, untouched slots and
// the failure paths.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "arrays/arrays.h"
#include "random/permutations.h"
#include "support/counting_heap.h"
#include "support/fake_host.h"
#include "tavik.h"

namespace {

constexpr int kGuard = -7;  // a value no draw writes

// The obvious algorithm on the uniforms the code under test drew: take the k-th entry
// of the ascending list of undrawn values, k = floor(u*r) + 1, redrawing k outside
// 1..r, and remove it by shifting the tail down. Returns the first `m` values drawn
// and checks that every recorded uniform was used.
std::vector<int> list_removal_replay(int n, int m) {
  std::vector<int> list(n);
  for (int k = 0; k < n; ++k) list[k] = k + 1;
  const std::vector<double>& u = fake_host::drawn();
  std::size_t next = 0;
  std::vector<int> out;
  for (int j = 1; j <= m; ++j) {
    const int r = n - j + 1;
    int k;
    do {
      EXPECT_LT(next, u.size()) << "fewer uniforms drawn than the replay needs";
      if (next >= u.size()) return out;
      k = static_cast<int>(std::floor(u[next++] * r)) + 1;
    } while (k < 1 || k > r);
    out.push_back(list[k - 1]);
    list.erase(list.begin() + (k - 1));
  }
  EXPECT_EQ(next, u.size()) << "uniforms drawn that the replay did not use";
  return out;
}

// One-based output with guards at slot 0 and one past the end.
std::vector<int> guarded(int n) { return std::vector<int>(std::max(n, 0) + 2, kGuard); }

std::vector<int> body(const std::vector<int>& a, int n) {
  return std::vector<int>(a.begin() + 1, a.begin() + 1 + n);
}

struct OrderCase {
  int n;
  std::vector<double> script;  // uniforms served before the seeded stream
  const char* what;
};

const OrderCase kOrderCases[] = {
    {0, {}, "empty: no bracket at all"},
    {1, {}, "one value, one bracket"},
    {2, {1.0, 0.75}, "u = 1 gives k = r + 1: redrawn inside the bracket"},
    {2, {0.0, 0.0}, "u = 0 gives k = 1 for every r"},
    {17, {0.999999999, 1.0, 1.0, 0.5}, "two forced redraws in the second bracket"},
    {1000, {}, "seeded stream"},
    {4133, {1.0}, "130 blocks of 32, the last one partial, under a padded tree"},
};

TEST(RandomOrder, EqualsListRemovalOnTheSameStream) {
  for (const OrderCase& c : kOrderCases) {
    SCOPED_TRACE(std::string(c.what) + ", n = " + std::to_string(c.n));
    fake_host::reset(1000 + c.n);
    fake_host::script_uniforms(c.script);
    std::vector<int> out = guarded(c.n);
    EXPECT_EQ(random_order(out.data(), c.n), 0);
    EXPECT_EQ(fake_host::brackets(), c.n > 0 ? 1 : 0) << "one bracket per permutation";
    EXPECT_EQ(body(out, c.n), list_removal_replay(c.n, c.n));
    EXPECT_EQ(out.front(), kGuard) << "slot 0 written";
    EXPECT_EQ(out.back(), kGuard) << "slot n + 1 written";
    std::vector<int> sorted = body(out, c.n);
    std::sort(sorted.begin(), sorted.end());
    for (int k = 0; k < c.n; ++k) ASSERT_EQ(sorted[k], k + 1) << "not a permutation";

    // permut_sample is the same draw.
    fake_host::reset(1000 + c.n);
    fake_host::script_uniforms(c.script);
    std::vector<int> again = guarded(c.n);
    EXPECT_EQ(permut_sample(again.data(), c.n), 0);
    EXPECT_EQ(again, out);

    // One bracket per element, the draw blocks off: the same permutation.
    fake_host::reset(1000 + c.n);
    fake_host::script_uniforms(c.script);
    fake_host::one_bracket_per_draw per_draw;
    std::vector<int> bracketed = guarded(c.n);
    random_order(bracketed.data(), c.n);
    EXPECT_EQ(fake_host::brackets(), c.n) << "one bracket per element";
    EXPECT_EQ(bracketed, out);
  }
}

TEST(RandomOrder, CodesDrawnAheadDecodeToTheSamePermutationOnEverySelectPath) {
  // The codes take the uniforms random_order takes, in one bracket; decoding them, on the
  // portable selection or the processor's, gives its permutation. A list reused across
  // permutations (refilled by each decode) gives the same again.
  tavik::random::undrawn_values plain(4133, false), fast(4133, true), reused(4133);
  for (const OrderCase& c : kOrderCases) {
    if (c.n == 0) continue;
    SCOPED_TRACE(std::string(c.what) + ", n = " + std::to_string(c.n));
    fake_host::reset(1000 + c.n);
    fake_host::script_uniforms(c.script);
    std::vector<int> direct = guarded(c.n);
    random_order(direct.data(), c.n);
    const long draws = fake_host::draws();

    fake_host::reset(1000 + c.n);
    fake_host::script_uniforms(c.script);
    std::vector<int> codes = guarded(c.n);
    tavik::random::draw_codes(codes.data(), c.n);
    EXPECT_EQ(fake_host::brackets(), 1);
    EXPECT_EQ(fake_host::draws(), draws);
    for (int j = 1; j <= c.n; ++j) {
      ASSERT_GE(codes[j], 1);
      ASSERT_LE(codes[j], c.n - j + 1);
    }
    EXPECT_EQ(codes.front(), kGuard);
    EXPECT_EQ(codes.back(), kGuard);
    for (bool use_fast : {false, true}) {
      tavik::random::undrawn_values list(c.n, use_fast);
      std::vector<int> decoded = codes;
      tavik::random::decode_order(decoded.data(), c.n, list);
      EXPECT_EQ(decoded, direct) << (use_fast ? "processor's select" : "portable select");
    }
    if (c.n == 4133) {
      for (auto* list : {&plain, &fast, &reused}) {
        for (int twice = 0; twice < 2; ++twice) {
          std::vector<int> decoded = codes;
          tavik::random::decode_order(decoded.data(), c.n, *list);
          EXPECT_EQ(decoded, direct);
        }
      }
    }
  }
  // Every rank of every fill of one block, both paths: a mask with each subset pattern
  // that the draws leave.
  tavik::random::undrawn_values a(32, false), b(32, true);
  for (int round = 0; round < 50; ++round) {
    a.refill(), b.refill();
    for (int left = 32; left >= 1; --left) {
      const int k = 1 + (round * 7 + left * 13) % left;
      ASSERT_EQ(a.take(k), b.take(k)) << round << " " << left;
    }
  }
}

TEST(RandomOrder, ScriptedDrawsPickTheKthSmallestLeft) {
  // r = 4: u = 0.5 -> k = 3 -> 3; r = 3 over {1,2,4}: u = 0.9 -> k = 3 -> 4;
  // r = 2 over {1,2}: u = 0.1 -> k = 1 -> 1; r = 1: 2.
  fake_host::script_uniforms({0.5, 0.9, 0.1, 0.3});
  int out[5] = {kGuard, 0, 0, 0, 0};
  random_order(out, 4);
  EXPECT_EQ(std::vector<int>(out, out + 5), (std::vector<int>{kGuard, 3, 4, 1, 2}));
}

TEST(SubsetSample, FirstEntriesOfThePermutationAndTheAscendingRest) {
  const struct {
    int m, n;
  } kCases[] = {{0, 5}, {1, 1}, {3, 17}, {16, 17}, {17, 17}, {400, 1000}, {2100, 4133}};
  for (const auto& c : kCases) {
    SCOPED_TRACE("m = " + std::to_string(c.m) + ", n = " + std::to_string(c.n));
    fake_host::reset(77);
    fake_host::script_uniforms({1.0});  // one forced redraw in the first bracket
    std::vector<int> perm = guarded(c.n);
    random_order(perm.data(), c.n);

    fake_host::reset(77);
    fake_host::script_uniforms({1.0});
    std::vector<int> chosen = guarded(c.m), rest = guarded(c.n - c.m);
    EXPECT_EQ(subset_sample(chosen.data(), rest.data(), c.m, c.n), 0);
    EXPECT_EQ(fake_host::brackets(), c.m > 0 ? 1 : 0);
    EXPECT_EQ(body(chosen, c.m), list_removal_replay(c.n, c.m));
    EXPECT_EQ(body(chosen, c.m), std::vector<int>(perm.begin() + 1, perm.begin() + 1 + c.m));
    std::vector<int> want_rest(perm.begin() + 1 + c.m, perm.begin() + 1 + c.n);
    std::sort(want_rest.begin(), want_rest.end());
    EXPECT_EQ(body(rest, c.n - c.m), want_rest);
    EXPECT_EQ(chosen.front(), kGuard);
    EXPECT_EQ(chosen.back(), kGuard);
    EXPECT_EQ(rest.front(), kGuard);
    EXPECT_EQ(rest.back(), kGuard) << "rest written past n - m (untouched when m = n)";
  }
}

TEST(SubsetSample, CountsOutsideZeroToNDrawAndWriteNothing) {
  const struct {
    int m, n;
  } kCases[] = {{3, 2}, {1, 0}, {-1, 4}, {0, -1}, {-2, -1}};
  for (const auto& c : kCases) {
    SCOPED_TRACE("m = " + std::to_string(c.m) + ", n = " + std::to_string(c.n));
    std::vector<int> chosen(8, kGuard), rest(8, kGuard);
    EXPECT_EQ(subset_sample(chosen.data(), rest.data(), c.m, c.n), 0);
    EXPECT_EQ(chosen, std::vector<int>(8, kGuard));
    EXPECT_EQ(rest, std::vector<int>(8, kGuard));
  }
  EXPECT_EQ(fake_host::draws(), 0);
  EXPECT_EQ(counting_heap::requests(), 0);
  EXPECT_EQ(fake_host::output(), "");
}

TEST(Permutations, UnobtainableWorkingListIsReportedAndNothingDrawnOrWritten) {
  const std::string report =
      "Numerical Recipes run-time error...\nallocation failure in ivector()\n"
      "...now exiting to system...\n";
  for (int which = 0; which < 3; ++which) {
    SCOPED_TRACE(which);
    fake_host::reset();
    counting_heap::reset();
    counting_heap::fail_request(1);
    std::vector<int> a(12, kGuard), b(12, kGuard);
    int rc = which == 0   ? random_order(a.data(), 10)
             : which == 1 ? permut_sample(a.data(), 10)
                          : subset_sample(a.data(), b.data(), 4, 10);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(fake_host::output(), report);
    EXPECT_EQ(fake_host::draws(), 0);
    EXPECT_EQ(a, std::vector<int>(12, kGuard));
    EXPECT_EQ(b, std::vector<int>(12, kGuard));
    EXPECT_EQ(counting_heap::live_blocks(), 0);
  }
  // The internal version hands the failure on to its caller.
  counting_heap::fail_request(1);
  int out[4];
  EXPECT_THROW(tavik::random::random_order(out, 3), tavik::abandon_call);
}

TEST(RandomOrder, OneWorkingBlockReleasedBeforeReturn) {
  std::vector<int> out = guarded(100);
  random_order(out.data(), 100);
  EXPECT_EQ(counting_heap::requests(), 1);
  EXPECT_EQ(counting_heap::live_blocks(), 0);
}

}  // namespace
