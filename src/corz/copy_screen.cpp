// The candidate screen of the near-copy check (R/checks.R, near_copy_pairs): pairs of
// unit columns that may have |r| above a threshold, found in time linear in n p, with
// no pair of |r| > threshold ever missed.
//
// Why nothing is missed. With unit columns a and b, ||a - s b||^2 = 2 - 2 s r (s = +-1),
// so |r| > t puts one of a - b, a + b within delta = sqrt(2 (1 - t)). The first B m rows
// are cut into B blocks of m rows; the squared distance is at least the sum of the
// blocks' squared distances, so the pair is within rho = delta / sqrt(B) in some block
// (pigeonhole), and there within rho on every axis. In a block each column is turned to
// a non-negative first coordinate; one whose first coordinate is below rho enters with
// both signs, so a and -b meet whatever their signs. Each entry goes into every cell of
// a grid of side 6 rho that meets the box of half-width rho / 2 around it; two points
// within rho on every axis have overlapping boxes, so they share a cell. Entries are
// sorted by their exact cell tuple (packed into 128 bits when it fits; otherwise a mix
// of it, whose collisions only add candidates), and columns that share a cell are the
// candidates. rho is taken a hair wider than the bound, so that rounding in the cell
// numbers cannot lose a pair.
//
// Deterministic and independent of the thread count: blocks are the chunks, each gives
// its own sorted set of pairs, and the union is built in block order. When the union
// grows past the limit (many tied values put whole columns in one cell), or one block
// would need more cell entries than the limit, the screen reports an overflow and the
// caller computes every correlation instead: the answer is the union, or nothing.
#include "corz/copy_screen.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <vector>

#include "host/entry_guard.h"
#include "host/host.h"
#include "parallel/parallel.h"

namespace tavik {
namespace corz {
namespace {

// One slot of a block's table of cells: the cell's key and the newest entry in it
// (-1: empty); entries of a cell are chained from newest to oldest through `next`.
struct cell_slot {
  std::uint64_t hi, lo;
  int head;
};

// Per-worker storage of the block pass, reused from block to block.
struct block_scratch {
  std::vector<cell_slot> table;
  std::vector<int> next, column;
  std::vector<std::size_t> touched;  // the table's occupied slots
  std::vector<std::uint64_t> pairs;
};

std::uint64_t mix(std::uint64_t h, std::uint64_t v) {
  // A fixed mixing of the running value with the next number (splitmix64's finaliser):
  // deterministic, nothing drawn; a collision only merges two cells.
  h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  h ^= h >> 30;
  h *= 0xbf58476d1ce4e5b9ULL;
  h ^= h >> 27;
  h *= 0x94d049bb133111ebULL;
  h ^= h >> 31;
  return h;
}

struct grid {
  int n, p, m, blocks;
  const double* u;  // column-major n x p
  double rho, side, half;
  int bits;          // bits per axis when exact
  bool exact;        // the whole tuple fits in 128 bits
  std::int64_t top;  // largest offset cell number kept (clamped beyond: cells only merge)
  double limit;
};

// Offset cell number f + 2, clamped to [0, top] before the conversion: clamping is
// monotone, so two points that share a cell still share one; off the grid cells only merge.
std::int64_t clamp_cell(const grid& g, double v) {
  if (!(v >= 0)) return 0;
  if (v > static_cast<double>(g.top)) return g.top;
  return static_cast<std::int64_t>(v);
}

// The key of one cell tuple (offset cell numbers in [0, top]): exact, 64 / bits fields
// to a word, when the tuple fits in two words; else a mix of it.
void pack(const grid& g, const std::int64_t* cell, std::uint64_t* hi, std::uint64_t* lo) {
  if (g.exact) {
    std::uint64_t w[2] = {0, 0};
    const int per = 64 / g.bits;
    for (int t = 0; t < g.m; ++t)
      w[t / per] |= static_cast<std::uint64_t>(cell[t]) << ((t % per) * g.bits);
    *hi = w[1];
    *lo = w[0];
    return;
  }
  std::uint64_t a = 1, b = 2;
  for (int t = 0; t < g.m; ++t) {
    a = mix(a, static_cast<std::uint64_t>(cell[t]));
    b = mix(b, static_cast<std::uint64_t>(cell[t]) + 0x51ed2705ULL);
  }
  *hi = a;
  *lo = b;
}

// Adds pair codes (i p + j, 0-based, i < j) to `pairs`; repeated pairs (a pair sharing
// several cells) are folded when the list doubles past the limit. False when the block
// alone has more distinct pairs than the limit.
bool add_pair(const grid& g, int a, int c, std::vector<std::uint64_t>& pairs) {
  if (a == c) return true;  // a column entered with both signs
  const int i = a < c ? a : c, j = a < c ? c : a;
  pairs.push_back(static_cast<std::uint64_t>(i) * static_cast<std::uint64_t>(g.p) +
                  static_cast<std::uint64_t>(j));
  if (static_cast<double>(pairs.size()) > 2 * g.limit) {
    std::sort(pairs.begin(), pairs.end());
    pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
    if (static_cast<double>(pairs.size()) > g.limit) return false;
  }
  return true;
}

std::size_t slot_of(std::uint64_t hi, std::uint64_t lo, std::size_t mask) {
  return static_cast<std::size_t>(mix(hi, lo)) & mask;
}

// Doubles the table, keeping every cell's chain.
void grow(block_scratch& s) {
  std::vector<cell_slot> old;
  old.swap(s.table);
  s.table.assign(old.size() * 2, cell_slot{0, 0, -1});
  const std::size_t mask = s.table.size() - 1;
  for (std::size_t& slot : s.touched) {
    const cell_slot& e = old[slot];
    std::size_t k = slot_of(e.hi, e.lo, mask);
    while (s.table[k].head >= 0) k = (k + 1) & mask;
    s.table[k] = e;
    slot = k;
  }
}

// The sorted distinct pairs of block b in s.pairs, or false when the block alone
// overflows (more cell entries, or more distinct pairs, than the limit).
bool block_pairs(const grid& g, int b, block_scratch& s) {
  s.next.clear();
  s.column.clear();
  s.pairs.clear();
  if (s.table.empty()) {
    std::size_t size = 1024;
    while (size < 16 * static_cast<std::size_t>(g.p)) size *= 2;
    s.table.assign(size, cell_slot{0, 0, -1});
  }
  for (std::size_t slot : s.touched) s.table[slot].head = -1;
  s.touched.clear();
  const int m = g.m;
  double y[16];
  std::int64_t cell[16], base[16], moved[16];
  int spill[16];
  std::uint64_t delta_hi[16], delta_lo[16];
  for (int c = 0; c < g.p; ++c) {
    const double* col = g.u + static_cast<std::size_t>(c) * g.n + static_cast<std::size_t>(b) * m;
    const double sign = col[0] < 0 ? -1.0 : 1.0;
    for (int t = 0; t < m; ++t) y[t] = col[t] * sign;
    const int signs = y[0] < g.rho ? 2 : 1;
    for (int sg = 0; sg < signs; ++sg) {
      int k = 0;
      for (int t = 0; t < m; ++t) {
        const double v = sg == 0 ? y[t] : -y[t];
        const double pos = (v + 1) / g.side;
        const double f = std::floor(pos);
        const int st = (std::floor(pos + g.half) > f) - (std::floor(pos - g.half) < f);
        base[t] = clamp_cell(g, f + 2);
        if (st != 0) {
          moved[k] = clamp_cell(g, f + 2 + st);
          spill[k++] = t;
        }
      }
      if (static_cast<double>(s.column.size()) + std::ldexp(1.0, k) > g.limit) return false;
      std::uint64_t hi0, lo0;
      pack(g, base, &hi0, &lo0);
      if (g.exact)
        for (int q = 0; q < k; ++q) {
          // The change of one field of the packed tuple, modulo 2^64 (fields never carry).
          const int t = spill[q];
          const int per = 64 / g.bits, word = t / per, shift = (t % per) * g.bits;
          const std::uint64_t d = (static_cast<std::uint64_t>(moved[q]) << shift) -
                                  (static_cast<std::uint64_t>(base[t]) << shift);
          delta_hi[q] = word == 1 ? d : 0;
          delta_lo[q] = word == 0 ? d : 0;
        }
      for (std::uint32_t mask = 0; mask < (1u << k); ++mask) {
        std::uint64_t hi = hi0, lo = lo0;
        if (g.exact) {
          for (int q = 0; q < k; ++q)
            if (mask >> q & 1u) {
              hi += delta_hi[q];
              lo += delta_lo[q];
            }
        } else if (mask != 0) {
          for (int t = 0; t < m; ++t) cell[t] = base[t];
          for (int q = 0; q < k; ++q)
            if (mask >> q & 1u) cell[spill[q]] = moved[q];
          pack(g, cell, &hi, &lo);
        }
        const std::size_t tmask = s.table.size() - 1;
        std::size_t slot = slot_of(hi, lo, tmask);
        while (s.table[slot].head >= 0 && (s.table[slot].hi != hi || s.table[slot].lo != lo))
          slot = (slot + 1) & tmask;
        cell_slot& cs = s.table[slot];
        const int entry = static_cast<int>(s.column.size());
        if (cs.head < 0) {
          cs.hi = hi;
          cs.lo = lo;
          s.next.push_back(-1);
          s.touched.push_back(slot);
        } else {
          for (int e = cs.head; e >= 0; e = s.next[e])
            if (!add_pair(g, s.column[e], c, s.pairs)) return false;
          s.next.push_back(cs.head);
        }
        cs.head = entry;
        s.column.push_back(c);
        if (2 * s.touched.size() > s.table.size()) grow(s);
      }
    }
  }
  std::sort(s.pairs.begin(), s.pairs.end());
  s.pairs.erase(std::unique(s.pairs.begin(), s.pairs.end()), s.pairs.end());
  return static_cast<double>(s.pairs.size()) <= g.limit;
}

}  // namespace

reason copy_screen(const double* u, int n, int p, double threshold, int rows,
                   std::vector<std::uint64_t>& pairs, bool& overflow) {
  grid g;
  g.n = n;
  g.p = p;
  g.m = rows;
  g.blocks = n / rows;
  g.u = u;
  g.rho = std::sqrt(2 * (1 - threshold) / g.blocks) * (1 + 1e-9);
  g.side = 6 * g.rho;
  g.half = 0.5 * g.rho / g.side;
  // Coordinates of unit columns lie in [-1, 1], cell numbers in [0, 2 / side]; with the
  // offset of 2 and a step either way, in [1, 2 / side + 3].
  const double cells = std::floor(2 / g.side) + 5;
  if (!(cells < 4e18)) return reason::refused;
  g.top = static_cast<std::int64_t>(cells) - 1;
  g.bits = 1;
  while (g.bits < 63 && (std::int64_t{1} << g.bits) <= g.top) ++g.bits;
  g.exact = rows <= 2 * (64 / g.bits);
  g.limit = copy_screen_limit(p);
  pairs.clear();
  overflow = false;
  return host::run_guarded([&] {
    host::interrupt_poll interrupt;
    const int round = parallel::workers_for(g.blocks);
    std::vector<block_scratch> scratch(round);
    std::vector<char> ok(round);
    std::vector<std::uint64_t> merged;
    for (int first = 0; first < g.blocks && !overflow; first += round) {
      const int chunks = std::min(round, g.blocks - first);
      parallel::for_chunks(
          chunks, [&](int c, int) { ok[c] = block_pairs(g, first + c, scratch[c]); },
          [&] { interrupt.poll(); });
      for (int c = 0; c < chunks && !overflow; ++c) {
        if (!ok[c]) {
          overflow = true;
          break;
        }
        merged.clear();
        std::set_union(pairs.begin(), pairs.end(), scratch[c].pairs.begin(),
                       scratch[c].pairs.end(), std::back_inserter(merged));
        pairs.swap(merged);
        if (static_cast<double>(pairs.size()) > g.limit) overflow = true;
      }
      interrupt.poll();
    }
    if (overflow) pairs.clear();
  });
}

}  // namespace corz
}  // namespace tavik
