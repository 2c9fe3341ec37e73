// Index heapsort (tie orders, NaN keys, short arrays), the scatter through an index and
// the vector summaries.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "support/counting_heap.h"
#include "tavik.h"

namespace {

// One-based view of a zero-based vector: p[1] is v[0]. Position 0 is never touched by
// the code under test, so ASan catches a read or write outside 1..n.
template <class T>
T* one_based(std::vector<T>& v) {
  return v.data() - 1;
}

// Runs the sort on a copy of the keys and returns the filled index, where entry r - 1 holds the
// one-based position of the r-th smallest key. Keeping the caller's keys untouched gives the later
// check something to compare with.
std::vector<int> sort_index(const std::vector<double>& keys) {
  std::vector<double> k = keys;
  // -7 can never be a position, so an entry the sort fails to write shows up in the callers'
  // comparisons.
  std::vector<int> index(k.size(), -7);
  indexx(static_cast<int>(k.size()), one_based(k), one_based(index));
  // Compared byte by byte because == would report a NaN key as changed even when it stayed put,
  // and would let 0.0 and -0.0 trade places unnoticed.
  EXPECT_EQ(std::memcmp(k.data(), keys.data(), k.size() * sizeof(double)), 0) << "keys were moved";
  return index;
}

// Overload picked by the key type. Ints have no NaN and no signed zero, so plain vector equality
// is enough to show the keys stayed in place.
std::vector<int> sort_index(const std::vector<int>& keys) {
  std::vector<int> k = keys;
  std::vector<int> index(k.size(), -7);
  indexx_integer(static_cast<int>(k.size()), one_based(k), one_based(index));
  EXPECT_EQ(k, keys) << "keys were moved";
  return index;
}

// Takes the index by value because it sorts it. After sorting, slot i must hold i + 1, so a
// duplicate, a gap or a leftover -7 fails: {2, 2, 3} stops at once, since 2 is not 1.
bool is_permutation_of_1_to_n(std::vector<int> index) {
  std::sort(index.begin(), index.end());
  for (std::size_t i = 0; i < index.size(); ++i)
    if (index[i] != static_cast<int>(i) + 1) return false;
  return true;
}

struct IndexCase {
  std::vector<double> keys;
  std::vector<int> want;
  const char* source;
};
// Tie orders are pinned exactly and differ from a stable sort. For {3, 1, 3, 2} the keys at
// positions 2 and 4 come first, then the tied threes as 3, 1 where a stable sort would give 1, 3.
// A change to the heap steps that still sorts correctly can therefore fail here.
const IndexCase kIndexCases[] = {
    {{5, 5, 5}, {2, 3, 1}, "three equal keys come out in heap order"},
    {{1, 1, 1, 1}, {2, 3, 4, 1}, "four equal keys"},
    {{2, 2}, {2, 1}, "two equal keys: the root swap reverses them"},
    {{3, 1, 3, 2}, {2, 4, 3, 1}, "tie between positions 1 and 3"},
    {{0.5, 0.5, 0.1, 0.5, 0.5}, {3, 2, 4, 5, 1}, "four ties around one smaller key"},
    {{1, 2, 3, 4, 5, 6, 7}, {1, 2, 3, 4, 5, 6, 7}, "ascending keys give the identity"},
    {{9, 7, 5, 3, 1, 0, -2, -4}, {8, 7, 6, 5, 4, 3, 2, 1}, "descending distinct keys"},
    {{-0.0, 0.0}, {2, 1}, "signed zeros compare equal"},
    {{std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(), 0},
     {2, 3, 1}, "infinities order like numbers"},
    {{4.0}, {1}, "one key: index[1] = 1"},
};

TEST(Indexx, TieOrdersAndFixedCases) {
  for (const IndexCase& c : kIndexCases) {
    SCOPED_TRACE(c.source);
    EXPECT_EQ(sort_index(c.keys), c.want);
    // Picks the rows that convert to int without loss. The isfinite test is needed because floor
    // leaves an infinity unchanged, and converting one to int is undefined. The signed zero row
    // passes and becomes two equal zeros, which have the same expected order.
    const bool integral = std::all_of(c.keys.begin(), c.keys.end(),
                                      [](double k) { return std::isfinite(k) && k == std::floor(k); });
    if (integral) {
      std::vector<int> int_keys(c.keys.begin(), c.keys.end());
      EXPECT_EQ(sort_index(int_keys), c.want) << "the int version must follow the same heap";
    }
  }
}

// The index has two real slots, so a stray write for n = 0 or n = -3 would replace a -7. The null
// key pointer adds that no key may be read when n is 0.
TEST(Indexx, EmptyRangeWritesNothing) {
  std::vector<int> index = {-7, -7};
  std::vector<double> key = {1.0, 2.0};
  indexx(0, one_based(key), one_based(index));
  indexx(-3, one_based(key), one_based(index));
  indexx_integer(0, nullptr, one_based(index));
  EXPECT_EQ(index, (std::vector<int>{-7, -7}));
  EXPECT_EQ(counting_heap::requests(), 0);
}

// Distinct keys have just one ascending order, so std::stable_sort can serve as the reference.
// That would not hold for repeated keys, whose order here is the heap's. The reference is computed
// rather than written out because the standard does not fix the numbers uniform_real_distribution
// draws from a given seed.
TEST(Indexx, RandomKeysAscendWithDistinctKeysMatchingAStableSort) {
  std::mt19937_64 gen(7);
  std::uniform_real_distribution<double> unif(-1.0, 1.0);
  for (int n : {2, 3, 17, 1000, 4097}) {
    SCOPED_TRACE(n);
    std::vector<double> keys(n);
    for (double& k : keys) k = unif(gen);
    std::vector<int> want(n);
    for (int i = 0; i < n; ++i) want[i] = i + 1;
    std::stable_sort(want.begin(), want.end(),
                     [&](int a, int b) { return keys[a - 1] < keys[b - 1]; });
    EXPECT_EQ(sort_index(keys), want);
  }
  EXPECT_EQ(counting_heap::requests(), 0);
}

// With 5000 keys drawn from seven values, some value occurs at least 715 times. The tie order is
// not predicted; the index must be a permutation, the keys must ascend through it, and the int
// version must give the identical index.
TEST(Indexx, HeavyTiesStillAscendAsAPermutation) {
  std::mt19937_64 gen(11);
  std::uniform_int_distribution<int> few(-3, 3);
  std::vector<int> ikeys(5000);
  for (int& k : ikeys) k = few(gen);
  std::vector<double> dkeys(ikeys.begin(), ikeys.end());
  const std::vector<int> index = sort_index(dkeys);
  EXPECT_TRUE(is_permutation_of_1_to_n(index));
  for (std::size_t i = 1; i < index.size(); ++i)
    ASSERT_LE(dkeys[index[i - 1] - 1], dkeys[index[i] - 1]) << "at rank " << i + 1;
  EXPECT_EQ(sort_index(ikeys), index);
}

// A comparison by subtraction would overflow on the largest and smallest int, and one through
// float would merge neighbours such as big and big - 1. The expected positions read small, small +
// 1, 0, big - 1, big.
TEST(IndexxInteger, ExtremeIntsCompareExactly) {
  const int big = std::numeric_limits<int>::max();
  const int small = std::numeric_limits<int>::min();
  EXPECT_EQ(sort_index(std::vector<int>{big, big - 1, small, small + 1, 0}),
            (std::vector<int>{3, 4, 5, 2, 1}));
}

// Each ordered comparison with a NaN is false, so ascending order cannot be asked for; what must
// survive is that each position appears exactly once.
TEST(Indexx, NanKeysLeaveAPermutation) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<std::vector<double>> cases = {
      {nan, nan},
      {nan, 1, 2, 3},
      {3, 2, nan, 1, nan, 0, 5},
      {nan, nan, nan, nan, nan},
  };
  for (const auto& keys : cases) {
    SCOPED_TRACE(keys.size());
    EXPECT_TRUE(is_permutation_of_1_to_n(sort_index(keys)));
  }
  // Where NaNs land follows from the procedure: a NaN pivot never moves a child up.
  EXPECT_EQ(sort_index(std::vector<double>{nan, 1, 2, 3}), (std::vector<int>{2, 3, 4, 1}));
}

// Value i goes to slot index[i]: 10.5 to slot 2, 20.5 to slot 3, 30.5 to slot 1. Reading through
// the index instead would give {20.5, 30.5, 10.5}, so this cycle of three tells the two directions
// apart.
TEST(IndexxConvert, ScattersEachValueToItsKeysPosition) {
  std::vector<int> index = {2, 3, 1};
  std::vector<double> src = {10.5, 20.5, 30.5};
  std::vector<double> dst(3, -1.0);
  indexx_convert_double(3, one_based(index), one_based(src), one_based(dst));
  EXPECT_EQ(dst, (std::vector<double>{30.5, 10.5, 20.5}));

  std::vector<int> isrc = {7, 8, 9};
  std::vector<int> idst(3, -1);
  indexx_convert_integer(3, one_based(index), one_based(isrc), one_based(idst));
  EXPECT_EQ(idst, (std::vector<int>{9, 7, 8}));
}

TEST(IndexxConvert, UndoesARanking) {
  std::vector<double> keys = {0.3, -1.0, 2.5, 0.3, 7.0, -4.0};
  std::vector<int> index = sort_index(keys);
  // ranks[j] = the rank of the j-th smallest key, scattered back to the key's position.
  std::vector<int> rank_of_sorted = {1, 2, 3, 4, 5, 6};
  std::vector<int> rank(6, 0);
  indexx_convert_integer(6, one_based(index), one_based(rank_of_sorted), one_based(rank));
  // Checks that rank and index are inverses. Key 3 (2.5) is fifth smallest, so its rank is 5 and
  // index[4] must be 3. The check holds for either order of the tied 0.3 keys.
  for (int j = 0; j < 6; ++j) EXPECT_EQ(index[rank[j] - 1], j + 1) << "key " << j + 1;
}

TEST(Summaries, MaximaMinimaAndPositions) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::vector<double> x;
    double max, min;
    int max_at;
    const char* source;
  };
  const Case cases[] = {
      {{1, 3, 3}, 3, 1, 2, "a later equal maximum does not replace the first"},
      {{-2}, -2, -2, 1, "n = 1"},
      {{-5, -1, -9, -1}, -1, -9, 2, "negative values"},
      {{2, nan, 1}, 2, 1, 1, "a NaN never wins a strict comparison"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    // The table is const and one_based takes a non-const vector, so each row is copied first.
    std::vector<double> x = c.x;
    const int n = static_cast<int>(x.size());
    EXPECT_EQ(dmaximum(one_based(x), n), c.max);
    EXPECT_EQ(maxvector(one_based(x), n), c.max);
    EXPECT_EQ(minvector(one_based(x), n), c.min);
    EXPECT_EQ(dmaxclass(one_based(x), n), c.max_at);
  }
}

TEST(Summaries, IntegerMaximaMinimaAndRange) {
  struct Case {
    std::vector<int> x;
    int max, min, max_at, lo, hi;
    const char* source;
  };
  const Case cases[] = {
      {{4, 4}, 4, 4, 1, 4, 4, "first of two equal maxima"},
      {{2, 1, 3}, 3, 1, 3, 1, 3, "iminmax of (2, 1, 3)"},
      {{6}, 6, 6, 1, 6, 6, "n = 1: everything is x[1]"},
      {{0, -3, 8, 8, -3}, 8, -3, 3, -3, 8, "repeated extremes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    std::vector<int> x = c.x;
    const int n = static_cast<int>(x.size());
    EXPECT_EQ(imaximum(one_based(x), n), c.max);
    EXPECT_EQ(iminimum(one_based(x), n), c.min);
    EXPECT_EQ(imaxclass(one_based(x), n), c.max_at);
    // Both start values lie outside the table's data, so an output that iminmax leaves unwritten
    // fails the checks.
    int lo = 99, hi = -99;
    iminmax(one_based(x), n, &lo, &hi);
    EXPECT_EQ(lo, c.lo);
    EXPECT_EQ(hi, c.hi);
  }
}

// The expected values use the n - 1 divisor: for 1 to 4 the squared deviations from 2.5 sum to 5,
// and 5 / 3 is the result; dividing by n would give 1.25.
TEST(SampleVariance, ClosedForms) {
  struct Case {
    std::vector<double> x;
    double want;
    const char* source;
  };
  const Case cases[] = {
      {{1, 2, 3, 4}, 5.0 / 3.0, "var(1:4) = 5/3"},
      {{2, 2, 2}, 0.0, "a constant vector"},
      {{-1, 1}, 2.0, "var(c(-1, 1)) = 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    std::vector<double> x = c.x;
    EXPECT_DOUBLE_EQ(sample_variance(one_based(x), static_cast<int>(x.size())), c.want);
  }
}

// A constant vector has zero variance, so the plain formula would be 0 / 0; the expected answer is
// 0 whichever argument is constant. In the first row the cross products sum to 5 and the squares
// to 2 and 38/3, giving 5 / sqrt(76/3), about 0.9934.
TEST(Correlation, ReferencesAndTheConstantVector) {
  struct Case {
    std::vector<double> x, y;
    double want;
    const char* source;
  };
  const Case cases[] = {
      {{1, 2, 3}, {2, 4, 7}, 0.99339926779878285, "R: cor(1:3, c(2, 4, 7))"},
      {{1, 2, 3}, {5, 5, 5}, 0.0, "constant y"},
      {{4, 4, 4}, {1, 2, 3}, 0.0, "constant x"},
      {{1, 2, 3, 4}, {4, 3, 2, 1}, -1.0, "exactly reversed"},
      {{0.1, -2, 3.5, 7, 1}, {0.1, -2, 3.5, 7, 1}, 1.0, "cor(x, x)"},
      {{0.1, -2, 3.5, 7, 1}, {1, 1, 0, 2, -1}, 0.33860898264650957,
       "R: cor(c(0.1, -2, 3.5, 7, 1), c(1, 1, 0, 2, -1))"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    std::vector<double> x = c.x, y = c.y;
    // The one-pass variance and two-pass covariance agree to a few ulps of 1.
    EXPECT_NEAR(correlation(one_based(x), one_based(y), static_cast<int>(x.size())), c.want,
                1e-14);
  }
}

TEST(BinaryTrans, DigitsMostSignificantFirst) {
  struct Case {
    int a, n;
    std::vector<int> want;
    const char* source;
  };
  const Case cases[] = {
      {5, 4, {0, 1, 0, 1}, "5 = 0101"},
      {0, 3, {0, 0, 0}, "zero"},
      {-6, 3, {0, 0, 0}, "a negative value leaves zeros"},
      {7, 3, {1, 1, 1}, "2^n - 1 fills every position"},
      {13, 2, {0, 1}, "digits beyond n positions are dropped: 13 mod 4 = 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    // Filled with 9, which is no binary digit, so each position has to be written, even for zero
    // and for the negative value. Each row's expected vector has exactly n entries, which makes
    // its size the right length.
    std::vector<int> bits(c.want.size(), 9);
    EXPECT_EQ(binary_trans(c.a, c.n, one_based(bits)), 0);
    EXPECT_EQ(bits, c.want);
  }
}

}  // namespace
