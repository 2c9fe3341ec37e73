// Random permutations and subsets of 1..n: random_order, permut_sample, subset_sample.
// The j-th value drawn is the k-th smallest value not drawn yet, k = floor(u*r) + 1 over
// the r values left; the undrawn set is a bitmap under a Fenwick tree of block counts,
// so finding and removing the k-th smallest costs O(log n) instead of shifting a
// sorted list.
#include "random/permutations.h"

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#include <immintrin.h>
#define TAVIK_SELECT_BMI2 1
#endif

#include "arrays/arrays.h"
#include "host/entry_guard.h"
#include "host/host.h"
#include "tavik.h"

namespace tavik {
namespace random {
namespace {

constexpr int kBlockBits = 32;

int bit_count(unsigned x) {
#if defined(__GNUC__)
  return __builtin_popcount(x);
#else
  int c = 0;
  for (; x; x &= x - 1) ++c;
  return c;
#endif
}

// Position (0..31) of the k-th set bit of x, 1 <= k <= count(x): halve the window
// while the lower half holds fewer than k set bits. `count` is the population count.
template <class Count>
inline int select_bit_by(unsigned x, int k, Count count) {
  int bit = 0;
  for (int width = 16; width >= 1; width /= 2) {
    const int low = count(x & ((1u << width) - 1u));
    if (k > low) {
      k -= low;
      x >>= width;
      bit += width;
    }
  }
  return bit;
}

int select_bit(unsigned x, int k) { return select_bit_by(x, k, bit_count); }

#if defined(TAVIK_SELECT_BMI2)
// The same position in two instructions: pdep deposits the k-th set bit of x alone (x
// has at least k), the trailing-zero count finds it.
__attribute__((target("bmi2,popcnt"))) inline int select_bit_bmi2(unsigned x, int k) {
  return __builtin_ctz(_pdep_u32(1u << (k - 1), x));
}
// The halving of select_bit with the processor's population count inlined (the
// builtin is expanded in this function, compiled for popcnt).
__attribute__((target("popcnt"))) inline int select_bit_popcnt(unsigned x, int k) {
  return select_bit_by(x, k, [](unsigned v) { return __builtin_popcount(v); });
}
#endif

}  // namespace

int undrawn_values::best_select() {
#if defined(TAVIK_SELECT_BMI2)
  __builtin_cpu_init();
  if (!__builtin_cpu_supports("popcnt")) return kSelectPlain;
  // pdep is microcoded on AMD's family 17h (Zen 1 and 2): hundreds of cycles.
  if (__builtin_cpu_supports("bmi2") && !__builtin_cpu_is("amdfam17h")) return kSelectDeposit;
  return kSelectCount;
#else
  return kSelectPlain;
#endif
}

bool undrawn_values::fast_available() { return best_select() != kSelectPlain; }

undrawn_values::undrawn_values(int n) : undrawn_values(n, fast_available()) {}

undrawn_values::undrawn_values(int n, bool fast)
    : n_(n),
      select_(fast ? best_select() : kSelectPlain),
      blocks_((n - 1) / kBlockBits + 1),
      size_(tree_size(blocks_)),
      store_(1, size_ + blocks_) {
  refill();
}

void undrawn_values::refill() {
  int* tree = store_.get();
  for (int b = 1; b <= size_; ++b) {
    const int count = b < blocks_ ? kBlockBits : b == blocks_ ? n_ - kBlockBits * (blocks_ - 1) : 0;
    tree[b] = count;
    if (b <= blocks_) mask(b) = count == kBlockBits ? ~0u : (1u << count) - 1u;
  }
  for (int b = 1; b < size_; ++b) tree[b + (b & -b)] += tree[b];  // partial sums in place
}

int undrawn_values::take(int k) {
  if (select_ == kSelectDeposit) return take_bmi2(k);
  if (select_ == kSelectCount) return take_popcnt(k);
  return take_plain(k);
}

inline int undrawn_values::descend(int& k) const {
  const int* tree = store_.get();
  int b = 0;  // the last block whose prefix count stays below k
  for (int step = size_ / 2; step > 0; step /= 2) {
    const int t = tree[b + step];
    const int go = t < k;
    b += go * step;
    k -= go * t;
  }
  return b + 1;
}

inline int undrawn_values::remove(int b, int bit) {
  mask(b) &= ~(1u << bit);
  for (int i = b; i <= size_; i += i & -i) --store_[i];
  return (b - 1) * kBlockBits + bit + 1;
}

#if defined(TAVIK_SELECT_BMI2)
__attribute__((target("bmi2,popcnt"))) int undrawn_values::take_bmi2(int k) {
  const int b = descend(k);
  return remove(b, select_bit_bmi2(mask(b), k));
}
__attribute__((target("popcnt"))) int undrawn_values::take_popcnt(int k) {
  const int b = descend(k);
  return remove(b, select_bit_popcnt(mask(b), k));
}
#else
int undrawn_values::take_bmi2(int k) { return take_plain(k); }
int undrawn_values::take_popcnt(int k) { return take_plain(k); }
#endif

int undrawn_values::take_plain(int k) {
  const int b = descend(k);
  return remove(b, select_bit(mask(b), k));
}

void undrawn_values::write_rest(int* out) {
  int j = 0;
  for (int b = 1; b <= blocks_; ++b)
    for (unsigned m = mask(b); m; m &= m - 1u) out[++j] = (b - 1) * kBlockBits + select_bit(m, 1) + 1;
}

int undrawn_values::tree_size(int blocks) {
  int size = 1;
  while (size < blocks) size *= 2;
  return size;
}

int random_order(int* out, int n, undrawn_values& list) {
  if (n <= 0) return 0;
  list.refill();
  host::draw_block block;  // the n draws of a permutation share one bracket
  for (int j = 1; j <= n; ++j) out[j] = list.take(host::draw_index(n - j + 1));
  return 0;
}

void draw_codes(int* codes, int n) {
  if (n <= 0) return;
  host::draw_block block;
  for (int j = 1; j <= n; ++j) codes[j] = host::draw_index(n - j + 1);
}

void decode_order(int* codes, int n, undrawn_values& list) {
  if (n <= 0) return;
  list.refill();
  for (int j = 1; j <= n; ++j) codes[j] = list.take(codes[j]);
}

int random_order(int* out, int n) {
  if (n <= 0) return 0;
  undrawn_values list(n);
  return random_order(out, n, list);
}

int permut_sample(int* out, int n) { return random_order(out, n); }

int subset_sample(int* chosen, int* rest, int m, int n) {
  if (m < 0 || n < 0 || m > n || n == 0) return 0;
  undrawn_values list(n);
  host::draw_block block(m > 0);
  for (int j = 1; j <= m; ++j) chosen[j] = list.take(host::draw_index(n - j + 1));
  if (n - m > 0) list.write_rest(rest);
  return 0;
}

}  // namespace random
}  // namespace tavik

// The exported shells: after a failed allocation (already reported) nothing was drawn
// or written, and 0 is returned as always.
extern "C" int random_order(int* out, int n) {
  return tavik::host::run_exported([&] { return tavik::random::random_order(out, n); }, [&] {
    return 0;
  });
}

extern "C" int permut_sample(int* out, int n) {
  return tavik::host::run_exported([&] { return tavik::random::permut_sample(out, n); }, [&] {
    return 0;
  });
}

extern "C" int subset_sample(int* chosen, int* rest, int m, int n) {
  return tavik::host::run_exported([&] { return tavik::random::subset_sample(chosen, rest, m, n); }, [&] {
    return 0;
  });
}
