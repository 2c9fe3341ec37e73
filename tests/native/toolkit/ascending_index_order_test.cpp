// The library's own ordering of long key arrays against a stable sort of the positions
// (the one permutation that ascending keys with ties in position order define), for key
// sets that exercise every path: the short introsort, the class sort's radix words,
// classes whose image range does not fit a word, classes larger than the buffers,
// classes of keys equal to a splitter, and 1, 2, 3 and 8 threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "arrays/arrays.h"
#include "parallel/parallel.h"
#include "support/counting_heap.h"
#include "support/fake_host.h"
#include "support/sweep_tables.h"
#include "toolkit/sorting.h"

namespace {

const double kInf = std::numeric_limits<double>::infinity();
const double kDenormal = std::numeric_limits<double>::denorm_min();

// Positions 1..n in ascending key, equal keys (0 and -0 among them) in position order.
std::vector<int> reference_order(const std::vector<double>& key) {
  std::vector<int> order(key.size());
  for (std::size_t k = 0; k < key.size(); ++k) order[k] = static_cast<int>(k) + 1;
  std::stable_sort(order.begin(), order.end(),
                   [&](int a, int b) { return key[a - 1] < key[b - 1]; });
  return order;
}

std::vector<int> library_order(const std::vector<double>& key, int threads) {
  tavik::parallel::set_thread_count(threads);
  const int n = static_cast<int>(key.size());
  // Guards on both sides of the index catch a write outside 1..n.
  std::vector<int> index(key.size() + 2, -7);
  tavik::toolkit::ascending_index_order(n, key.data() - 1, index.data());
  tavik::parallel::set_thread_count(1);
  EXPECT_EQ(index.front(), -7);
  EXPECT_EQ(index.back(), -7);
  return std::vector<int>(index.begin() + 1, index.end() - 1);
}

using generator = std::function<double(std::mt19937_64&, int k, int n)>;

struct KeyFamily {
  const char* name;
  generator draw;
};

double normal(std::mt19937_64& g) { return std::normal_distribution<double>(0.0, 1.0)(g); }
double uniform(std::mt19937_64& g) { return std::uniform_real_distribution<double>(0.0, 1.0)(g); }

const KeyFamily kFamilies[] = {
    {"normal keys", [](std::mt19937_64& g, int, int) { return normal(g); }},
    {"normal keys rounded to 1e-3 (heavy ties)",
     [](std::mt19937_64& g, int, int) { return std::round(normal(g) * 1000) / 1000; }},
    {"five values, both zeros among them",
     [](std::mt19937_64& g, int, int) {
       const double v[] = {-0.0, 0.0, 1.5, -2.0, 0.0};
       return v[g() % 5];
     }},
    {"zeros of both signs around a few numbers",
     [](std::mt19937_64& g, int, int) {
       const std::uint64_t r = g() % 8;
       return r < 3 ? -0.0 : r < 6 ? 0.0 : normal(g) * 1e-300;
     }},
    {"denormals of both signs, zeros and normal numbers",
     [](std::mt19937_64& g, int, int) {
       const std::uint64_t r = g() % 6;
       const double sign = g() % 2 ? -1.0 : 1.0;
       if (r == 0) return sign * 0.0;
       if (r == 1) return sign * kDenormal * static_cast<double>(g() % 5 + 1);
       if (r < 4) return sign * kDenormal * static_cast<double>(g() % (1ull << 52));
       return normal(g) * 1e-308;
     }},
    {"infinities among huge and tiny magnitudes",
     [](std::mt19937_64& g, int, int) {
       const std::uint64_t r = g() % 10;
       if (r == 0) return kInf;
       if (r == 1) return -kInf;
       if (r == 2) return std::numeric_limits<double>::max() * (g() % 2 ? 1 : -1);
       if (r == 3) return std::numeric_limits<double>::lowest() / 2;
       const int e = static_cast<int>(g() % 2046) - 1022;
       return (g() % 2 ? 1.0 : -1.0) * std::ldexp(1.0 + uniform(g), e);
     }},
    {"magnitudes from 2^-1074 to 2^1023, either sign",
     [](std::mt19937_64& g, int, int) {
       const int e = static_cast<int>(g() % 2096) - 1073;
       return (g() % 2 ? 1.0 : -1.0) * std::ldexp(uniform(g) + 0.5, e);
     }},
    {"one key repeated", [](std::mt19937_64&, int, int) { return 0.25; }},
    {"ascending", [](std::mt19937_64&, int k, int) { return k * 0.5; }},
    {"descending with pairs tied", [](std::mt19937_64&, int k, int n) { return (n - k) / 2; }},
    // Zeros too sparse to become splitters: a class between two splitters holds both.
    {"normal keys with scattered zeros of both signs",
     [](std::mt19937_64& g, int, int) {
       const std::uint64_t r = g() % 1000;
       return r == 0 ? 0.0 : r == 1 ? -0.0 : normal(g);
     }},
    // Zeros of both signs among positive denormals: the class holding them spans few
    // images, so it is sorted by its radix words, where -0 must count as +0.
    {"zeros of both signs among positive denormals",
     [](std::mt19937_64& g, int, int) {
       const std::uint64_t r = g() % 100;
       return r == 0 ? 0.0 : r == 1 ? -0.0 : kDenormal * static_cast<double>(g() % (1ull << 40));
     }},
    // Keys a few ulps apart in each of many binades, either sign: classes whose image
    // range is wider than a word beside the slot, holding keys that tie on the image's
    // top bits but not on the whole image.
    {"keys a few ulps apart over many binades",
     [](std::mt19937_64& g, int, int) {
       const double m = 1.0 + static_cast<double>(g() % 8) * std::ldexp(1.0, -52);
       return (g() % 2 ? 1.0 : -1.0) * std::ldexp(m, static_cast<int>(g() % 64) - 32);
     }},
    // Two keys in three within 1e-12 of 1, the rest spread over [1, 2]: the class at
    // the cluster's edge puts its cluster keys into one long bucket of the radix pass.
    {"a tight cluster inside a spread",
     [](std::mt19937_64& g, int, int) {
       return g() % 3 ? 1.0 + uniform(g) * 1e-12 : 1.0 + uniform(g);
     }},
    // The splitters come from the keys at positions 1 + 1024 s when n = 393216 (24
    // classes of 2^14 keys, 16 sample keys each); here those positions hold spread-out
    // values and every other key falls below them all, so that one class is far larger
    // than the sample promised and than the buffers.
    {"a sample that misjudges the keys",
     [](std::mt19937_64& g, int k, int) {
       return (k - 1) % 1024 == 0 ? k * 1.0 : 0.5 + uniform(g) * 1e-3;
     }},
    // Two clusters far apart and a class spanning them: image ranges wider than a word
    // once the slot bits are added.
    {"wide classes",
     [](std::mt19937_64& g, int k, int) {
       return k % 3 == 0 ? normal(g) * 1e300 : k % 3 == 1 ? normal(g) * 1e-300 : normal(g);
     }},
};

// Around the introsort's end (2^17 keys), and two chunks of 2^18 keys with a class above
// the buffers' 2^17 slots (the misjudged sample at 393216 keys).
const int kSizes[] = {1, 2, 3, 5, 17, 1000, 131071, 131072, 393216};

TEST(AscendingIndexOrder, EqualsTheStableOrderOfPositionsOnEveryThreadCount) {
  for (const KeyFamily& family : kFamilies) {
    for (int n : kSizes) {
      SCOPED_TRACE(std::string(family.name) + ", n = " + std::to_string(n));
      std::mt19937_64 g(20261220 + n);
      std::vector<double> key(n);
      for (int k = 0; k < n; ++k) key[k] = family.draw(g, k + 1, n);
      const std::vector<int> want = reference_order(key);
      for (int threads : sweep_tables::pick({1, 2, 3, 8}, {3})) {
        SCOPED_TRACE(threads);
        const std::vector<int> got = library_order(key, threads);
        ASSERT_TRUE(got == want) << "first difference at rank "
                                 << (std::mismatch(got.begin(), got.end(), want.begin()).first -
                                     got.begin() + 1);
      }
    }
  }
}

// NaN keys are outside the contract, yet the order stays a permutation (no read or
// write outside the arrays) and the numbers among the keys still ascend.
TEST(AscendingIndexOrder, NanKeysStillGiveAPermutation) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (int n : {50, 200000}) {
    SCOPED_TRACE(n);
    std::mt19937_64 g(11);
    std::vector<double> key(n);
    for (int k = 0; k < n; ++k) key[k] = k % 7 == 3 ? (k % 2 ? nan : -nan) : normal(g);
    std::vector<int> got = library_order(key, 3);
    std::vector<double> numbers;
    for (int k : got)
      if (!std::isnan(key[k - 1])) numbers.push_back(key[k - 1]);
    EXPECT_TRUE(std::is_sorted(numbers.begin(), numbers.end()));
    std::sort(got.begin(), got.end());
    for (int k = 0; k < n; ++k) ASSERT_EQ(got[k], k + 1);
  }
}

TEST(AscendingIndexOrder, NoKeysWriteNothing) {
  std::vector<int> index(3, -7);
  std::vector<double> key(3, 1.0);
  tavik::toolkit::ascending_index_order(0, key.data(), index.data());
  tavik::toolkit::ascending_index_order(-4, key.data(), index.data());
  EXPECT_EQ(index, std::vector<int>(3, -7));
}

// Every request of a long sort may fail: the report is printed, the call is abandoned
// by abandon_call, and nothing it requested stays allocated.
TEST(AscendingIndexOrder, AFailedRequestAbandonsTheCallAndReleasesEverything) {
  const int n = 300000;
  std::mt19937_64 g(5);
  std::vector<double> key(n);
  for (double& x : key) x = normal(g);
  std::vector<int> index(n + 1);
  for (int threads : {1, 3}) {
    SCOPED_TRACE(threads);
    tavik::parallel::set_thread_count(threads);
    counting_heap::reset();
    tavik::toolkit::ascending_index_order(n, key.data() - 1, index.data());
    const long requests = counting_heap::requests();
    ASSERT_GT(requests, 0);
    for (long k = 1; k <= requests; ++k) {
      SCOPED_TRACE(k);
      fake_host::reset();
      counting_heap::reset();
      counting_heap::fail_request(k);
      EXPECT_THROW(tavik::toolkit::ascending_index_order(n, key.data() - 1, index.data()),
                   tavik::abandon_call);
      EXPECT_NE(fake_host::output().find("allocation failure in "), std::string::npos);
      EXPECT_EQ(counting_heap::live_blocks(), 0);
    }
    tavik::parallel::set_thread_count(1);
  }
  counting_heap::reset();
  fake_host::reset();
}

}  // namespace
