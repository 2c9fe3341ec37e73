// The huge-page advice on large blocks: it never changes what a block holds, touches
// nothing outside it, and is skipped for small blocks.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "arrays/arrays.h"

namespace {

using tavik::detail::advise_huge_pages;
using tavik::detail::kHugePageAdviceBytes;

TEST(HugePageAdvice, LeavesEveryBlockUsableWithItsContents) {
  struct {
    std::size_t bytes;
    std::size_t offset;  // a block start off the 2 MB grid, as malloc gives it
    bool zeroed;         // a fresh zeroed block stays zero; a filled one keeps its bytes
  } cases[] = {
      {kHugePageAdviceBytes - 8, 0, false}, {kHugePageAdviceBytes, 16, false},
      {3 * kHugePageAdviceBytes + 24, 4096 + 8, false}, {2 * kHugePageAdviceBytes, 8, true},
  };
  for (const auto& c : cases) {
    const std::size_t guard = 64;
    unsigned char* raw =
        static_cast<unsigned char*>(std::calloc(c.bytes + c.offset + 2 * guard, 1));
    ASSERT_NE(raw, nullptr);
    unsigned char* block = raw + guard + c.offset;
    if (!c.zeroed)
      for (std::size_t k = 0; k < c.bytes; ++k) block[k] = static_cast<unsigned char>(k * 131 + 7);
    std::memset(raw, 0xA5, guard + c.offset);
    std::memset(block + c.bytes, 0x5A, guard);
    const bool advised = advise_huge_pages(block, c.bytes);
    if (c.bytes < kHugePageAdviceBytes) {
      EXPECT_FALSE(advised) << c.bytes;
    }
    bool same = true;
    for (std::size_t k = 0; k < c.bytes && same; ++k)
      same = block[k] == (c.zeroed ? 0 : static_cast<unsigned char>(k * 131 + 7));
    EXPECT_TRUE(same) << c.bytes;
    for (std::size_t k = 0; k < guard + c.offset; ++k) ASSERT_EQ(raw[k], 0xA5) << k;
    for (std::size_t k = 0; k < guard; ++k) ASSERT_EQ(block[c.bytes + k], 0x5A) << k;
    // Still ordinary writable memory after the advice.
    for (std::size_t k = 0; k < c.bytes; k += 4096) block[k] = 1;
    block[c.bytes - 1] = 2;
    EXPECT_EQ(block[c.bytes - 1], 2);
    std::free(raw);
  }
}

TEST(HugePageAdvice, NothingToAdviseForNullOrEmpty) {
  EXPECT_FALSE(advise_huge_pages(nullptr, 8 * kHugePageAdviceBytes));
  int x = 3;
  EXPECT_FALSE(advise_huge_pages(&x, 0));
  EXPECT_FALSE(advise_huge_pages(&x, sizeof x));
  EXPECT_EQ(x, 3);
}

}  // namespace
