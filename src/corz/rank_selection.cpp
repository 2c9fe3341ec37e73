// Exact order statistics by counting passes over order-preserving images: the plan and
// tally types, the refining partition of the image line that both drivers share, the rank
// selection and the capped minimum over ranks.
#include "corz/rank_selection.h"

#include "parallel/parallel.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <thread>

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace tavik {
namespace corz {

namespace {

constexpr std::uint64_t kSign = std::uint64_t{1} << 63;
constexpr std::uint64_t kNanImage = ~std::uint64_t{0};
constexpr std::uint64_t kLowestImage = 0x000FFFFFFFFFFFFFull;   // -inf
constexpr std::uint64_t kHighestImage = 0xFFF0000000000000ull;  // +inf
// The first pass counts the top 16 image bits: sign, exponent and 4 mantissa bits.
constexpr int kTopShift = 48;
constexpr std::int64_t kTopCells = std::int64_t{1} << 16;
// Up to this many counters each slot of a tally counts privately (1 MB), summed once at the
// end. Beyond it the counters are shared, 16 bits each, in parts of 2^16 counters (128 KB):
// a slot queues each key's counter number under its part and, once a part's queue is full
// (kQueueWords entries a slot in all, 64 to 4096 a part), adds them to the part under its
// lock, the counters fetched ahead. An increment then costs a queue entry and an unlocked
// add whose miss overlaps others, not a locked add that waits for its line; few parts keep
// the queues' open ends in cache, deep queues bring more increments to a part's lines.
constexpr std::int64_t kPrivateCounters = std::int64_t{1} << 17;
constexpr int kPartShift = 16;
constexpr std::size_t kQueueWords = std::size_t{1} << 18;
// The cells a minimum's refinement pass makes at most: the cells it still has to look into
// are few, and every cell it keeps costs 48 bytes besides its counter.
constexpr std::int64_t kMinimumCells = std::int64_t{1} << 21;
constexpr std::int64_t kLeastBudget = std::int64_t{1} << 20;
// Keys a cell of a taken tail holds (rank_minimum's start from known keys), and where
// their places start (they are held apart from the collected keys).
constexpr std::int64_t kTailCell = 256;
constexpr std::int64_t kTailAt = std::int64_t{1} << 62;
constexpr int kMaxSlots = 1024;
constexpr std::int64_t kGatherBlock = std::int64_t{1} << 16;
// Counters of a refined cell read by one chunk of an absorb.
constexpr std::int64_t kPieceCounters = std::int64_t{1} << 16;
constexpr double kPlanTag = 22001.0;
constexpr double kTallyTag = 22002.0;

// The order-preserving map on the bits as they are: -0 lands just below +0, NaNs at both
// ends. Flipping every bit of a negative number and the sign bit of a positive one makes
// unsigned order the numeric order.
inline std::uint64_t raw_image(double v) {
  std::uint64_t b;
  std::memcpy(&b, &v, sizeof b);
  const std::uint64_t mask = static_cast<std::uint64_t>(static_cast<std::int64_t>(b) >> 63) | kSign;
  return b ^ mask;
}

inline double raw_value(std::uint64_t image) {
  const std::uint64_t b = (image & kSign) ? (image ^ kSign) : ~image;
  double v;
  std::memcpy(&v, &b, sizeof v);
  return v;
}

// -0 + 0 is +0 in round-to-nearest, so adding 0 gives both zeros one image for the cost of
// one addition.
inline std::uint64_t numeric_image(double v) { return raw_image(v + 0.0); }

std::uint64_t halves_to_image(double high, double low) {
  return (static_cast<std::uint64_t>(high) << 32) | static_cast<std::uint64_t>(low);
}

void push_image(std::vector<double>& out, std::uint64_t image) {
  out.push_back(static_cast<double>(image >> 32));
  out.push_back(static_cast<double>(image & 0xFFFFFFFFull));
}

[[noreturn]] void bad(const char* what) { throw std::invalid_argument(what); }

// An integer carried as a double: in range and whole, or the vector is not ours.
std::int64_t whole(double v, double least, double most, const char* what) {
  if (!(v >= least && v <= most) || v != std::floor(v)) bad(what);
  return static_cast<std::int64_t>(v);
}

}  // namespace

std::uint64_t key_image(double v) { return v != v ? kNanImage : numeric_image(v); }

double image_value(std::uint64_t image) {
  if (image == kNanImage) return std::numeric_limits<double>::quiet_NaN();
  return raw_value(image);
}

// ---------------------------------------------------------------------------------------
// Plans

// Images first..last, cut into cells of 2^shift images counted from `origin`; a cell's
// number within the pass is offset + ((u - origin) >> shift) - base, a counter (count
// regions) or a bit saying whether to keep the cell's keys (collect regions).
struct plan_region {
  std::uint64_t origin, first, last;
  int shift;
  bool collect;
  std::int64_t base, offset, cells;
};

struct plan_data {
  int pass = 0;
  std::vector<plan_region> regions;  // ascending, disjoint
  std::int64_t counters = 0, bits = 0;
  std::vector<std::int64_t> set_bits;  // ascending
  std::vector<std::uint64_t> bitmap;
  // Bit k: bits 8k .. 8k + 7 of the bitmap are not all zero. An eighth of the bitmap, so
  // that it stays in a core's cache where the bitmap would not; most keys are turned away
  // by it.
  std::vector<std::uint64_t> summary;
  std::vector<std::int64_t> before;  // set bits in the bitmap words before each word
  // Regions meeting the images with top bits b: dir_first[b] .. dir_first[b] + dir_count[b] - 1.
  std::vector<std::int32_t> dir_first, dir_count;
  // Where several regions meet top bits b, the same for the next sub_bits[b] bits: regions
  // sub_first[k] .. sub_first[k] + sub_count[k] - 1 meet the images of sub-bucket k, for k
  // from sub_at[b] on (about two sub-buckets a region), so that a key's region is found by
  // two table reads and a search among the few regions of its sub-bucket: refined passes
  // keep up to a region per target rank, hundreds under one top-bits bucket, and a search
  // through all of them costs a miss a step.
  std::vector<std::uint32_t> sub_at;
  std::vector<std::uint8_t> sub_bits;
  std::vector<std::int32_t> sub_first, sub_count;
  bool whole_line = false;     // one count region: the first pass's histogram
  bool whole_collect = false;  // one collect region keeping every number
  bool collects = false;

  void index() {
    bitmap.assign(static_cast<std::size_t>((bits + 63) / 64), 0);
    for (std::int64_t b : set_bits) bitmap[b >> 6] |= std::uint64_t{1} << (b & 63);
    before.assign(bitmap.size(), 0);
    for (std::size_t w = 1; w < bitmap.size(); ++w)
      before[w] = before[w - 1] + static_cast<std::int64_t>(__builtin_popcountll(bitmap[w - 1]));
    summary.assign((bitmap.size() + 7) / 8, 0);
    for (std::int64_t b : set_bits) summary[b >> 9] |= std::uint64_t{1} << ((b >> 3) & 63);
    dir_first.assign(kTopCells, 0);
    dir_count.assign(kTopCells, 0);
    for (std::size_t r = 0; r < regions.size(); ++r) {
      const std::uint64_t a = regions[r].first >> kTopShift, z = regions[r].last >> kTopShift;
      for (std::uint64_t b = a; b <= z; ++b) {
        if (dir_count[b] == 0) dir_first[b] = static_cast<std::int32_t>(r);
        ++dir_count[b];
      }
      if (regions[r].collect) collects = true;
    }
    sub_at.assign(kTopCells, 0);
    sub_bits.assign(kTopCells, 0);
    sub_first.clear();
    sub_count.clear();
    for (std::size_t b = 0; b < static_cast<std::size_t>(kTopCells); ++b) {
      const int n = dir_count[b];
      if (n <= 2) continue;
      int bits = 1;
      while (bits < 24 && (std::int64_t{1} << bits) < 2 * static_cast<std::int64_t>(n)) ++bits;
      const int shift = kTopShift - bits;
      const std::size_t at = sub_first.size();
      sub_at[b] = static_cast<std::uint32_t>(at);
      sub_bits[b] = static_cast<std::uint8_t>(bits);
      sub_first.resize(at + (std::size_t{1} << bits), 0);
      sub_count.resize(at + (std::size_t{1} << bits), 0);
      const std::uint64_t lo = static_cast<std::uint64_t>(b) << kTopShift;
      const std::uint64_t hi = lo | ((std::uint64_t{1} << kTopShift) - 1);
      const std::uint64_t mask = (std::uint64_t{1} << bits) - 1;
      for (int r = dir_first[b]; r < dir_first[b] + n; ++r) {
        const std::uint64_t ka = (std::max(regions[r].first, lo) >> shift) & mask;
        const std::uint64_t kz = (std::min(regions[r].last, hi) >> shift) & mask;
        for (std::uint64_t k = ka; k <= kz; ++k) {
          if (sub_count[at + k] == 0) sub_first[at + k] = r;
          ++sub_count[at + k];
        }
      }
    }
    whole_line = regions.size() == 1 && !regions[0].collect && regions[0].first == 0 &&
                 regions[0].last >= kHighestImage;
    whole_collect = regions.size() == 1 && regions[0].collect && regions[0].first == 0 &&
                    regions[0].last >= kHighestImage &&
                    static_cast<std::int64_t>(set_bits.size()) == regions[0].cells;
  }

  const plan_region* find(std::uint64_t u) const {
    const std::uint64_t b = u >> kTopShift;
    int n = dir_count[b];
    if (n == 0) return nullptr;
    const plan_region* r = regions.data() + dir_first[b];
    if (const int bits = sub_bits[b]) {
      const std::size_t k = sub_at[b] + static_cast<std::size_t>((u >> (kTopShift - bits)) & ((std::uint64_t{1} << bits) - 1));
      n = sub_count[k];
      if (n == 0) return nullptr;
      r = regions.data() + sub_first[k];
    }
    // The last region whose first image is at most u, by a search without branches on the
    // keys (a conditional move a step): refined regions sharing top bits are many, and a
    // key's place among them is unpredictable.
    for (int len = n; len > 1;) {
      const int half = len / 2;
      r = r[half].first <= u ? r + half : r;
      len -= half;
    }
    return (u >= r->first && u <= r->last) ? r : nullptr;
  }

  // The place of set bit b among the set bits.
  std::int64_t set_rank(std::int64_t b) const {
    const std::uint64_t below = bitmap[b >> 6] & ((std::uint64_t{1} << (b & 63)) - 1);
    return before[b >> 6] + __builtin_popcountll(below);
  }

  bool bit(std::int64_t b) const {
    return ((summary[b >> 9] >> ((b >> 3) & 63)) & 1) && ((bitmap[b >> 6] >> (b & 63)) & 1);
  }
};

selection_plan::selection_plan() : data_(std::make_shared<plan_data>()) {
  std::const_pointer_cast<plan_data>(data_)->index();
}

int selection_plan::pass() const { return data_->pass; }
std::int64_t selection_plan::counters() const { return data_->counters; }
bool selection_plan::collects() const { return data_->collects; }

std::vector<double> selection_plan::to_vector() const {
  const plan_data& p = *data_;
  std::vector<double> out;
  out.reserve(6 + p.regions.size() * 11 + p.set_bits.size());
  out.push_back(kPlanTag);
  out.push_back(p.pass);
  out.push_back(static_cast<double>(p.regions.size()));
  out.push_back(static_cast<double>(p.counters));
  out.push_back(static_cast<double>(p.bits));
  out.push_back(static_cast<double>(p.set_bits.size()));
  for (const plan_region& r : p.regions) {
    push_image(out, r.origin);
    push_image(out, r.first);
    push_image(out, r.last);
    out.push_back(r.shift);
    out.push_back(r.collect ? 1.0 : 0.0);
    out.push_back(static_cast<double>(r.base));
    out.push_back(static_cast<double>(r.offset));
    out.push_back(static_cast<double>(r.cells));
  }
  for (std::int64_t b : p.set_bits) out.push_back(static_cast<double>(b));
  return out;
}

selection_plan selection_plan::from_vector(const double* v, std::int64_t length) {
  const char* what = "not a selection plan";
  if (length < 6 || v[0] != kPlanTag) bad(what);
  constexpr double kMost = 9007199254740992.0;  // 2^53
  auto p = std::make_shared<plan_data>();
  p->pass = static_cast<int>(whole(v[1], 0, 1e9, what));
  const std::int64_t regions = whole(v[2], 0, kMost, what);
  p->counters = whole(v[3], 0, kMost, what);
  p->bits = whole(v[4], 0, kMost, what);
  const std::int64_t set = whole(v[5], 0, kMost, what);
  if (length != 6 + regions * 11 + set) bad(what);
  const double* q = v + 6;
  std::int64_t counted = 0, marked = 0;
  for (std::int64_t i = 0; i < regions; ++i, q += 11) {
    for (int h = 0; h < 6; ++h) whole(q[h], 0, 4294967295.0, what);
    plan_region r;
    r.origin = halves_to_image(q[0], q[1]);
    r.first = halves_to_image(q[2], q[3]);
    r.last = halves_to_image(q[4], q[5]);
    r.shift = static_cast<int>(whole(q[6], 0, 63, what));
    r.collect = whole(q[7], 0, 1, what) == 1;
    r.base = whole(q[8], 0, kMost, what);
    r.offset = whole(q[9], 0, kMost, what);
    r.cells = whole(q[10], 1, kMost, what);
    if (r.first < r.origin || r.last < r.first || ((r.first - r.origin) >> r.shift) != static_cast<std::uint64_t>(r.base) ||
        ((r.last - r.origin) >> r.shift) - r.base + 1 != static_cast<std::uint64_t>(r.cells))
      bad(what);
    if (!p->regions.empty() && r.first <= p->regions.back().last) bad(what);
    std::int64_t& used = r.collect ? marked : counted;
    if (r.offset != used) bad(what);
    used += r.cells;
    p->regions.push_back(r);
  }
  if (counted != p->counters || marked != p->bits) bad(what);
  for (std::int64_t i = 0; i < set; ++i) {
    const std::int64_t b = whole(q[i], 0, static_cast<double>(p->bits) - 1, what);
    if (i > 0 && b <= p->set_bits.back()) bad(what);
    p->set_bits.push_back(b);
  }
  p->index();
  selection_plan plan;
  plan.data_ = std::move(p);
  return plan;
}

// ---------------------------------------------------------------------------------------
// Tallies

namespace {

struct tally_slot {
  std::mutex busy;
  std::vector<std::uint64_t> counts;  // private counters, when the plan has few
  std::vector<std::uint32_t> queue;   // else counter numbers queued per part, `depth` a part
  std::vector<std::uint32_t> queued;
  std::vector<double> keys;
  std::int64_t nan = 0, added = 0;
};

}  // namespace

struct tally_data {
  selection_plan plan;
  const plan_data* regions = nullptr;  // plan's, for the hot loop
  bool private_counts = true;
  // The shared counters, part by part under part_lock: 16 bits each, so that four times as
  // many stay in cache as at 64 (the misses on them are a pass's cost); a counter passing
  // 2^16 carries into its part's high words, made on the first carry, under the same lock.
  std::vector<std::uint16_t> shared;
  std::unique_ptr<std::mutex[]> part_lock;
  std::unique_ptr<std::unique_ptr<std::uint64_t[]>[]> high;
  std::size_t parts = 0;
  std::uint32_t depth = 0;  // queue entries a part, per slot

  // Adds `carried` x 2^16 to counter `cell`, of part `part`, whose lock is held.
  void carry(std::size_t part, std::uint32_t cell, std::uint64_t carried) {
    std::unique_ptr<std::uint64_t[]>& h = high[part];
    if (!h) h.reset(new std::uint64_t[std::size_t{1} << kPartShift]());
    h[cell & ((std::uint32_t{1} << kPartShift) - 1)] += carried;
  }
  void flush(tally_slot& s, std::size_t part) {
    std::uint32_t& n = s.queued[part];
    const std::uint32_t* q = s.queue.data() + part * depth;
    std::uint16_t* c = shared.data();
    std::lock_guard<std::mutex> hold(part_lock[part]);
    // The counters a flush touches are far apart: ask for them ahead, so that the misses
    // overlap.
    constexpr std::uint32_t kAhead = 32;
    std::uint32_t k = 0;
    for (; k + kAhead < n; ++k) {
#if defined(__GNUC__)
      __builtin_prefetch(c + q[k + kAhead], 1);
#endif
      if (__builtin_expect(++c[q[k]] == 0, 0)) carry(part, q[k], 1);
    }
    for (; k < n; ++k)
      if (++c[q[k]] == 0) carry(part, q[k], 1);
    n = 0;
  }
  void add_shared(std::size_t cell, std::uint64_t each) {
    const std::size_t part = cell >> kPartShift;
    std::lock_guard<std::mutex> hold(part_lock[part]);
    const std::uint64_t sum = shared[cell] + each;
    shared[cell] = static_cast<std::uint16_t>(sum);
    if (sum >> 16) carry(part, static_cast<std::uint32_t>(cell), sum >> 16);
  }
  // Adds what the slots still queue; only while no thread adds.
  void settle() const {
    auto& self = const_cast<tally_data&>(*this);
    self.each_slot([&](const tally_slot& s) {
      for (std::size_t part = 0; part < s.queued.size(); ++part)
        if (s.queued[part]) self.flush(const_cast<tally_slot&>(s), part);
    });
  }
  // What merge and from_vector bring in.
  std::vector<std::uint64_t> base_counts;
  std::vector<double> base_keys;
  std::int64_t base_nan = 0, base_added = 0;
  std::array<std::atomic<tally_slot*>, kMaxSlots> slots{};
  std::atomic<int> made{0};
  std::mutex making;

  ~tally_data() {
    for (auto& s : slots) delete s.load();
  }

  // A slot no other thread holds: the first free one, a new one, or (all kMaxSlots busy)
  // one waited for.
  tally_slot* acquire() {
    const int n = made.load(std::memory_order_acquire);
    for (int i = 0; i < n; ++i) {
      tally_slot* s = slots[i].load(std::memory_order_acquire);
      if (s->busy.try_lock()) return s;
    }
    {
      std::lock_guard<std::mutex> hold(making);
      const int m = made.load(std::memory_order_relaxed);
      if (m < kMaxSlots) {
        auto* s = new tally_slot;
        if (private_counts) {
          s->counts.assign(static_cast<std::size_t>(plan.counters()), 0);
        } else {
          s->queue.resize(parts * depth);
          s->queued.assign(parts, 0);
        }
        s->busy.lock();
        slots[m].store(s, std::memory_order_release);
        made.store(m + 1, std::memory_order_release);
        return s;
      }
    }
    const std::size_t h = std::hash<std::thread::id>()(std::this_thread::get_id());
    tally_slot* s = slots[h % kMaxSlots].load(std::memory_order_acquire);
    s->busy.lock();
    return s;
  }

  template <class Each> void each_slot(Each&& each) const {
    const int n = made.load(std::memory_order_acquire);
    for (int i = 0; i < n; ++i) each(*slots[i].load(std::memory_order_acquire));
  }

  std::vector<std::uint64_t> counts() const {
    std::vector<std::uint64_t> c = base_counts;
    c.resize(static_cast<std::size_t>(plan.counters()), 0);
    if (!private_counts) {
      settle();
      for (std::size_t i = 0; i < c.size(); ++i) c[i] += shared[i];
      for (std::size_t part = 0; part < parts; ++part) {
        const std::uint64_t* h = high[part].get();
        if (!h) continue;
        const std::size_t first = part << kPartShift;
        const std::size_t last = std::min(c.size(), first + (std::size_t{1} << kPartShift));
        for (std::size_t i = first; i < last; ++i) c[i] += h[i - first] << 16;
      }
    } else {
      each_slot([&](const tally_slot& s) {
        for (std::size_t i = 0; i < s.counts.size(); ++i) c[i] += s.counts[i];
      });
    }
    return c;
  }
  // Counter i as counts() has it, without forming the whole array (a finer pass's
  // counters are tens of MB); the queues must be settled.
  std::uint64_t count(std::size_t i) const {
    std::uint64_t c = i < base_counts.size() ? base_counts[i] : 0;
    if (!private_counts) {
      c += shared[i];
      const std::uint64_t* h = high[i >> kPartShift].get();
      if (h) c += h[i & ((std::size_t{1} << kPartShift) - 1)] << 16;
    } else {
      each_slot([&](const tally_slot& s) {
        if (i < s.counts.size()) c += s.counts[i];
      });
    }
    return c;
  }
  std::int64_t nan() const {
    std::int64_t n = base_nan;
    each_slot([&](const tally_slot& s) { n += s.nan; });
    return n;
  }
  std::int64_t added() const {
    std::int64_t n = base_added;
    each_slot([&](const tally_slot& s) { n += s.added; });
    return n;
  }
  std::vector<double> keys() const {
    std::vector<double> k = base_keys;
    each_slot([&](const tally_slot& s) { k.insert(k.end(), s.keys.begin(), s.keys.end()); });
    return k;
  }
};

namespace {

// The hot loop. Each key: its image, its region (a table look-up by the top 16 bits, a
// short binary search only where refined regions share those bits), its cell, then one
// increment or a test of one bit.
template <bool kPrivate>
void add_keys(tally_data& t, tally_slot& s, const double* v, std::int64_t m,
              std::int64_t each) {
  const plan_data& p = *t.regions;
  std::uint64_t* own = s.counts.data();
  std::uint32_t* queue = s.queue.data();
  std::uint32_t* queued = s.queued.data();
  const std::uint32_t depth = t.depth;
  std::int64_t nan = 0;
  if (p.whole_line && kPrivate) {
    const std::uint64_t origin = p.regions[0].origin;
    const int shift = p.regions[0].shift;
    for (std::int64_t i = 0; i < m; ++i) {
      const double x = v[i];
      if (x != x) {
        ++nan;
        continue;
      }
      own[(numeric_image(x) - origin) >> shift] += static_cast<std::uint64_t>(each);
    }
  } else if (p.whole_collect) {
    for (std::int64_t i = 0; i < m; ++i) {
      const double x = v[i];
      if (x != x) ++nan;
      else s.keys.insert(s.keys.end(), static_cast<std::size_t>(each), x);
    }
  } else if (p.counters == 0 && each == 1) {
    // A collecting pass: whether a key is kept is as unpredictable as the cells are many,
    // so it is kept without a branch, written to a buffer whose end moves by the key's bit;
    // the loads of the summary and the bitmap then overlap across keys.
    constexpr std::int64_t kChunk = 1024;
    double kept[kChunk];
    const std::uint64_t* summary = p.summary.data();
    const std::uint64_t* bitmap = p.bitmap.data();
    for (std::int64_t i0 = 0; i0 < m; i0 += kChunk) {
      const std::int64_t n = std::min(kChunk, m - i0);
      std::int64_t k = 0;
      for (std::int64_t i = i0; i < i0 + n; ++i) {
#if defined(__GNUC__)
        // The keys are read once: fetched without displacing the bitmap from the caches.
        if ((i & 7) == 0) __builtin_prefetch(v + i + 256, 0, 0);
#endif
        const double x = v[i];
        if (x != x) {
          ++nan;
          continue;
        }
        const std::uint64_t u = numeric_image(x);
        const plan_region* r = p.find(u);
        if (!r) continue;
        const std::uint64_t b = static_cast<std::uint64_t>(
            r->offset + static_cast<std::int64_t>((u - r->origin) >> r->shift) - r->base);
        kept[k] = x;
        k += static_cast<std::int64_t>((summary[b >> 9] >> ((b >> 3) & 63)) & (bitmap[b >> 6] >> (b & 63)) & 1);
      }
      s.keys.insert(s.keys.end(), kept, kept + k);
    }
  } else {
    for (std::int64_t i = 0; i < m; ++i) {
#if defined(__GNUC__)
      // The keys are read once: fetched without displacing the counters from the caches.
      if ((i & 7) == 0) __builtin_prefetch(v + i + 256, 0, 0);
#endif
      const double x = v[i];
      if (x != x) {
        ++nan;
        continue;
      }
      const std::uint64_t u = numeric_image(x);
      const plan_region* r = p.find(u);
      if (!r) continue;
      const std::int64_t cell = r->offset + static_cast<std::int64_t>((u - r->origin) >> r->shift) - r->base;
      if (r->collect) {
        if (p.bit(cell)) s.keys.insert(s.keys.end(), static_cast<std::size_t>(each), x);
      } else if (kPrivate) {
        own[cell] += static_cast<std::uint64_t>(each);
      } else if (each == 1) {
        const std::size_t part = static_cast<std::size_t>(cell) >> kPartShift;
        queue[part * depth + queued[part]] = static_cast<std::uint32_t>(cell);
        if (++queued[part] == depth) t.flush(s, part);
      } else {
        t.add_shared(static_cast<std::size_t>(cell), static_cast<std::uint64_t>(each));
      }
    }
  }
  s.nan += nan * each;
  s.added += m * each;
}

}  // namespace

selection_tally::selection_tally(const selection_plan& plan) : data_(new tally_data) {
  data_->plan = plan;
  data_->regions = plan.data_.get();
  data_->private_counts = plan.counters() <= kPrivateCounters;
  if (!data_->private_counts) {
    data_->shared.assign(static_cast<std::size_t>(plan.counters()), 0);
    data_->parts = (static_cast<std::size_t>(plan.counters()) >> kPartShift) + 1;
    data_->depth = static_cast<std::uint32_t>(std::min<std::size_t>(4096, std::max<std::size_t>(64, kQueueWords / data_->parts)));
    data_->part_lock.reset(new std::mutex[data_->parts]);
    data_->high.reset(new std::unique_ptr<std::uint64_t[]>[data_->parts]);
  }
}

selection_tally::~selection_tally() = default;
selection_tally::selection_tally(selection_tally&&) noexcept = default;
selection_tally& selection_tally::operator=(selection_tally&&) noexcept = default;

void selection_tally::add(const double* v, std::int64_t m) {
  if (m <= 0) return;
  tally_slot* s = data_->acquire();
  std::lock_guard<std::mutex> release(s->busy, std::adopt_lock);
  if (data_->private_counts) add_keys<true>(*data_, *s, v, m, 1);
  else add_keys<false>(*data_, *s, v, m, 1);
}

void selection_tally::add_repeated(double v, std::int64_t multiplicity) {
  if (multiplicity <= 0) return;
  tally_slot* s = data_->acquire();
  std::lock_guard<std::mutex> release(s->busy, std::adopt_lock);
  if (data_->private_counts) add_keys<true>(*data_, *s, &v, 1, multiplicity);
  else add_keys<false>(*data_, *s, &v, 1, multiplicity);
}

void selection_tally::merge(const selection_tally& other) {
  if (other.data_->plan.data_ != data_->plan.data_ &&
      other.data_->plan.to_vector() != data_->plan.to_vector())
    bad("a tally of another plan");
  tally_data& t = *data_;
  const std::vector<std::uint64_t> c = other.data_->counts();
  t.base_counts.resize(c.size(), 0);
  for (std::size_t i = 0; i < c.size(); ++i) t.base_counts[i] += c[i];
  const std::vector<double> k = other.data_->keys();
  t.base_keys.insert(t.base_keys.end(), k.begin(), k.end());
  t.base_nan += other.data_->nan();
  t.base_added += other.data_->added();
}

std::vector<double> selection_tally::to_vector() const {
  const std::vector<std::uint64_t> c = data_->counts();
  const std::vector<double> k = data_->keys();
  std::vector<double> out;
  out.reserve(6 + c.size() + k.size());
  out.push_back(kTallyTag);
  out.push_back(data_->plan.pass());
  out.push_back(static_cast<double>(c.size()));
  for (std::uint64_t x : c) out.push_back(static_cast<double>(x));
  out.push_back(static_cast<double>(data_->nan()));
  out.push_back(static_cast<double>(data_->added()));
  out.push_back(static_cast<double>(k.size()));
  out.insert(out.end(), k.begin(), k.end());
  return out;
}

void selection_tally::merge_vector(const double* v, std::int64_t length) {
  const char* what = "not a tally of this plan";
  constexpr double kMost = 9007199254740992.0;
  const selection_plan& plan = data_->plan;
  const std::int64_t counters = plan.counters();
  if (length < 6 + counters || v[0] != kTallyTag || v[1] != plan.pass() ||
      v[2] != static_cast<double>(counters))
    bad(what);
  const std::int64_t keys = whole(v[5 + counters], 0, kMost, what);
  if (length != 6 + counters + keys) bad(what);
  // Checked whole before anything is added, so that a refused vector leaves the tally as it
  // was.
  for (std::int64_t i = 0; i < counters + 2; ++i) whole(v[3 + i], 0, kMost, what);
  tally_data& d = *data_;
  d.base_counts.resize(static_cast<std::size_t>(counters), 0);
  for (std::int64_t i = 0; i < counters; ++i) d.base_counts[i] += static_cast<std::uint64_t>(v[3 + i]);
  d.base_nan += static_cast<std::int64_t>(v[3 + counters]);
  d.base_added += static_cast<std::int64_t>(v[4 + counters]);
  d.base_keys.insert(d.base_keys.end(), v + 6 + counters, v + 6 + counters + keys);
}

void selection_tally::merge_counts(const std::int64_t* cell, const std::uint64_t* count,
                                   std::int64_t m, std::int64_t nan, std::int64_t added,
                                   const double* keys, std::int64_t k) {
  const std::int64_t counters = data_->plan.counters();
  for (std::int64_t t = 0; t < m; ++t)
    if (cell[t] < 0 || cell[t] >= counters) bad("a counter outside this plan");
  if (nan < 0 || added < 0 || k < 0) bad("not a tally of this plan");
  tally_data& d = *data_;
  d.base_counts.resize(static_cast<std::size_t>(counters), 0);
  for (std::int64_t t = 0; t < m; ++t) d.base_counts[static_cast<std::size_t>(cell[t])] += count[t];
  d.base_nan += nan;
  d.base_added += added;
  d.base_keys.insert(d.base_keys.end(), keys, keys + k);
}

selection_tally selection_tally::from_vector(const selection_plan& plan, const double* v,
                                             std::int64_t length) {
  selection_tally t(plan);
  t.merge_vector(v, length);
  return t;
}

std::int64_t selection_tally::keys() const { return data_->added(); }
const selection_plan& selection_tally::plan() const { return data_->plan; }

// ---------------------------------------------------------------------------------------
// The refining partition

namespace {

// Images lo..hi holding `count` keys, `below` keys under lo; the keys themselves from
// stored[keys_at] on when collected (-1: not); grid: the pass grid whose cell it is (-1: a
// merged run of cells), by which a later pass names it.
struct cell {
  std::uint64_t lo, hi;
  std::int64_t below, count, keys_at;
  std::int32_t grid;
};

struct grid {
  std::uint64_t origin;
  int shift;
};

// Sorts images: a counting pass by the top 16 bits of each image's distance from the
// smallest (the top bit being that of the span), then each part the same way (std::sort
// once a part is short). Equal keys end it at once, so ties cost one scan.
void sort_images(std::uint64_t* a, std::size_t n, std::vector<std::uint64_t>& scratch) {
  constexpr std::size_t kShort = 2048;
  if (n < kShort) {
    std::sort(a, a + n);
    return;
  }
  std::uint64_t lo = a[0], hi = a[0];
  for (std::size_t i = 1; i < n; ++i) {
    lo = std::min(lo, a[i]);
    hi = std::max(hi, a[i]);
  }
  if (lo == hi) return;
  int top = 63;
  while (!(((hi - lo) >> top) & 1)) --top;
  const int shift = top >= 15 ? top - 15 : 0;
  std::vector<std::size_t> start((std::size_t{1} << 16) + 1, 0);
  auto digit = [&](std::uint64_t u) { return static_cast<std::size_t>((u - lo) >> shift); };
  for (std::size_t i = 0; i < n; ++i) ++start[digit(a[i]) + 1];
  for (std::size_t d = 1; d < start.size(); ++d) start[d] += start[d - 1];
  scratch.resize(n);
  std::vector<std::size_t> at(start.begin(), start.end() - 1);
  for (std::size_t i = 0; i < n; ++i) scratch[at[digit(a[i])]++] = a[i];
  std::copy(scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(n), a);
  for (std::size_t d = 0; d + 1 < start.size(); ++d)
    if (start[d + 1] - start[d] > 1) sort_images(a + start[d], start[d + 1] - start[d], scratch);
}

// The keys of blocks[...] as raw images (-0 before +0), ascending, into out[0..]: a counting
// pass by the top 12 bits of each image's distance from the smallest, each fixed chunk of
// blocks placing its own keys, then each digit's part sorted on its own (sort_images), all
// on the library's threads. A sorted array is one array whatever the chunks and threads.
// The blocks of one group (one array they were cut from) are consecutive; release(group) is
// called once that group's keys are placed, so that its array can go before the next one's
// are.
struct key_span {
  const double* v;
  std::int64_t m;
  int group;
};

template <class Release>
void sort_blocks_into(const std::vector<key_span>& blocks, std::uint64_t* out, Release&& release) {
  constexpr int kDigitBits = 12;
  constexpr std::size_t kDigits = std::size_t{1} << kDigitBits;
  const std::int64_t count = static_cast<std::int64_t>(blocks.size());
  if (count == 0) return;
  // Chunks of at most `per` consecutive blocks of one group: at most 64 plus the groups.
  const std::int64_t per = std::max<std::int64_t>(1, count / 64);
  std::vector<std::int64_t> first = {0};
  for (std::int64_t k = 1; k < count; ++k)
    if (blocks[k].group != blocks[k - 1].group || k - first.back() >= per) first.push_back(k);
  const int chunks = static_cast<int>(first.size());
  first.push_back(count);
  std::vector<std::uint64_t> low(static_cast<std::size_t>(chunks), ~std::uint64_t{0});
  std::vector<std::uint64_t> high(static_cast<std::size_t>(chunks), 0);
  parallel::for_chunks(chunks, [&](int c, int) {
    std::uint64_t lo = ~std::uint64_t{0}, hi = 0;
    for (std::int64_t b = first[c]; b < first[c + 1]; ++b)
      for (std::int64_t i = 0; i < blocks[b].m; ++i) {
        const std::uint64_t u = raw_image(blocks[b].v[i]);
        lo = std::min(lo, u);
        hi = std::max(hi, u);
      }
    low[c] = lo;
    high[c] = hi;
  });
  const std::uint64_t lo = *std::min_element(low.begin(), low.end());
  const std::uint64_t hi = *std::max_element(high.begin(), high.end());
  if (lo > hi) return;  // no keys
  int top = 63;
  while (top > 0 && !(((hi - lo) >> top) & 1)) --top;
  const int shift = top >= kDigitBits - 1 ? top - (kDigitBits - 1) : 0;
  auto digit = [&](std::uint64_t u) { return static_cast<std::size_t>((u - lo) >> shift); };
  std::vector<std::int64_t> place(static_cast<std::size_t>(chunks) * kDigits, 0);
  parallel::for_chunks(chunks, [&](int c, int) {
    std::int64_t* mine = place.data() + static_cast<std::size_t>(c) * kDigits;
    for (std::int64_t b = first[c]; b < first[c + 1]; ++b)
      for (std::int64_t i = 0; i < blocks[b].m; ++i) ++mine[digit(raw_image(blocks[b].v[i]))];
  });
  std::vector<std::int64_t> start(kDigits + 1, 0);
  std::int64_t at = 0;
  for (std::size_t d = 0; d < kDigits; ++d) {
    start[d] = at;
    for (int c = 0; c < chunks; ++c) {
      std::int64_t& p = place[static_cast<std::size_t>(c) * kDigits + d];
      const std::int64_t k = p;
      p = at;
      at += k;
    }
  }
  start[kDigits] = at;
  // Group by group: the chunks of one group placed on the threads, then the group let go.
  for (int c0 = 0; c0 < chunks;) {
    int c1 = c0 + 1;
    while (c1 < chunks && blocks[first[c1]].group == blocks[first[c0]].group) ++c1;
    parallel::for_chunks(c1 - c0, [&](int r, int) {
      const int c = c0 + r;
      std::int64_t* mine = place.data() + static_cast<std::size_t>(c) * kDigits;
      for (std::int64_t b = first[c]; b < first[c + 1]; ++b)
        for (std::int64_t i = 0; i < blocks[b].m; ++i) {
          const std::uint64_t u = raw_image(blocks[b].v[i]);
          out[mine[digit(u)]++] = u;
        }
    });
    release(blocks[first[c0]].group);
    c0 = c1;
  }
  // Runs of digits holding about 2^16 keys each, sorted digit by digit.
  std::vector<std::size_t> run_start = {0};
  for (std::size_t d = 0; d < kDigits; ++d)
    if (start[d + 1] - start[run_start.back()] >= (std::int64_t{1} << 16) && d + 1 < kDigits)
      run_start.push_back(d + 1);
  run_start.push_back(kDigits);
  parallel::for_chunks(static_cast<int>(run_start.size()) - 1, [&](int r, int) {
    std::vector<std::uint64_t> scratch;
    for (std::size_t d = run_start[r]; d < run_start[r + 1]; ++d)
      if (start[d + 1] - start[d] > 1)
        sort_images(out + start[d], static_cast<std::size_t>(start[d + 1] - start[d]), scratch);
  });
}

// Frees v, its pages given back to the system first: a slot's keys were allocated on a
// worker thread, whose arena would keep them resident (no other thread reuses them) while
// their filed copy is formed beside them. Whatever the allocator writes into a dropped
// page afterwards finds it zeroed, as after any such advice.
void drop_keys(std::vector<double>& v) {
#if defined(__linux__)
  const std::uintptr_t page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  const std::uintptr_t begin = reinterpret_cast<std::uintptr_t>(v.data());
  const std::uintptr_t a = (begin + page - 1) / page * page;
  const std::uintptr_t z = (begin + v.capacity() * sizeof(double)) / page * page;
  if (page > 0 && z > a) madvise(reinterpret_cast<void*>(a), z - a, MADV_DONTNEED);
#endif
  std::vector<double>().swap(v);
}

// Sorts v[0..n-1] in place by raw image (-0 before +0): the values are moved in place into
// the parts of their top 12 bits of image distance from the smallest (an in-place counting
// sort, its cycles on the calling thread), then each part is sorted on its own on the
// library's threads. A sorted array is one array whatever the threads.
void sort_values_in_place(double* v, std::size_t n) {
  if (n < 2) return;
  constexpr int kDigitBits = 12;
  constexpr std::size_t kDigits = std::size_t{1} << kDigitBits;
  std::uint64_t lo = ~std::uint64_t{0}, hi = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t u = raw_image(v[i]);
    lo = std::min(lo, u);
    hi = std::max(hi, u);
  }
  if (lo == hi) return;
  int top = 63;
  while (!(((hi - lo) >> top) & 1)) --top;
  const int shift = top >= kDigitBits - 1 ? top - (kDigitBits - 1) : 0;
  auto digit = [&](double x) { return static_cast<std::size_t>((raw_image(x) - lo) >> shift); };
  std::vector<std::size_t> start(kDigits + 1, 0);
  for (std::size_t i = 0; i < n; ++i) ++start[digit(v[i]) + 1];
  for (std::size_t d = 1; d <= kDigits; ++d) start[d] += start[d - 1];
  std::vector<std::size_t> head(start.begin(), start.end() - 1);
  for (std::size_t d = 0; d < kDigits; ++d)
    while (head[d] < start[d + 1]) {
      double x = v[head[d]];
      std::size_t e = digit(x);
      while (e != d) {
        std::swap(x, v[head[e]++]);
        e = digit(x);
      }
      v[head[d]++] = x;
    }
  std::vector<std::size_t> run_start = {0};
  for (std::size_t d = 0; d < kDigits; ++d)
    if (start[d + 1] - start[run_start.back()] >= (std::size_t{1} << 16) && d + 1 < kDigits)
      run_start.push_back(d + 1);
  run_start.push_back(kDigits);
  parallel::for_chunks(static_cast<int>(run_start.size()) - 1, [&](int r, int) {
    for (std::size_t d = run_start[r]; d < run_start[r + 1]; ++d)
      if (start[d + 1] - start[d] > 1)
        std::sort(v + start[d], v + start[d + 1],
                  [](double a, double b) { return raw_image(a) < raw_image(b); });
  });
}

std::uint64_t cell_end(std::uint64_t start, int shift) {
  const std::uint64_t end = start + ((std::uint64_t{1} << shift) - 1);
  return end < start ? ~std::uint64_t{0} : end;
}

}  // namespace

class refinement {
 public:
  refinement(std::int64_t keys, std::int64_t budget_bytes) : keys_(keys) { set_budget(budget_bytes); }

  void set_budget(std::int64_t budget_bytes) {
    const std::int64_t b = std::max(budget_bytes, kLeastBudget);
    // Half the budget, as a power of two, to counters (8 bytes each, their bit and the
    // directory besides); the rest to collected keys at 16 bytes each (the tally's copy and
    // the sorted images).
    counter_limit_ = 2;
    while (counter_limit_ * 2 * 8 <= b / 2 && counter_limit_ < (std::int64_t{1} << 31)) counter_limit_ *= 2;
    collect_limit_ = (b - counter_limit_ * 8) / 16;
  }

  std::int64_t keys() const { return keys_; }
  std::int64_t nan() const { return nan_; }
  bool started() const { return nan_ >= 0; }
  int passes() const { return passes_; }
  std::int64_t counter_limit() const { return counter_limit_; }
  std::int64_t collect_limit() const { return collect_limit_; }
  std::int64_t stored() const { return static_cast<std::int64_t>(stored_.size()); }
  const std::vector<cell>& cells() const { return cells_; }
  const selection_plan& plan() const { return plan_; }
  void clear_plan() { plan_ = selection_plan(); }

  // The values of a collected cell's keys, ascending (-0 before +0): read from the
  // collected images, or from a taken tail, which is held as the values it was given.
  struct key_values {
    const std::uint64_t* image;
    const double* value;
    double operator[](std::int64_t j) const { return image ? raw_value(image[j]) : value[j]; }
  };
  key_values stored_at(std::int64_t at) const {
    if (at >= kTailAt) return {nullptr, tail_.data() + (at - kTailAt)};
    return {stored_.data() + at, nullptr};
  }

  // The cell holding rank r (1 <= r <= numbers).
  std::size_t cell_of_rank(std::int64_t r) const {
    std::size_t lo = 0, hi = cells_.size() - 1;  // the last cell with below < r
    while (lo < hi) {
      const std::size_t mid = lo + (hi - lo + 1) / 2;
      if (cells_[mid].below < r) lo = mid; else hi = mid - 1;
    }
    return lo;
  }

  void plan_first() {
    auto p = std::make_shared<plan_data>();
    p->pass = passes_ + 1;
    plan_region r;
    r.origin = 0;
    r.first = 0;
    r.last = kHighestImage;
    if (keys_ <= collect_limit_) {
      // Every number, filed by its top bits.
      r.shift = kTopShift;
      r.collect = true;
      r.base = 0;
      r.cells = static_cast<std::int64_t>(kHighestImage >> kTopShift) + 1;
      r.offset = 0;
      p->bits = r.cells;
      for (std::int64_t b = 0; b < r.cells; ++b) p->set_bits.push_back(b);
      first_collects_ = true;
    } else {
      r.shift = kTopShift;
      r.collect = false;
      r.base = 0;
      r.cells = static_cast<std::int64_t>(kHighestImage >> kTopShift) + 1;
      r.offset = 0;
      p->counters = r.cells;
      first_collects_ = false;
    }
    p->regions.push_back(r);
    p->index();
    install(std::move(p));
  }

  // Plans a pass over the cells `wanted` (ascending indices; none of a single image, none
  // collected): their keys are collected when they all fit in `available`; otherwise they
  // are counted at finer cells, `cell_limit` counters shared out in proportion to their
  // counts.
  void plan_cells(const std::vector<std::size_t>& wanted, std::int64_t available,
                  std::int64_t cell_limit, std::int64_t pieces) {
    // All or none: collecting the small cells first would spend the room that the refined
    // cells need a pass later, and leave them to be refined to single images.
    std::int64_t total = 0;
    for (std::size_t i : wanted) total += cells_[i].count;
    std::vector<char> collect(cells_.size(), total <= available ? 1 : 0);
    // No more cells than keys to tell apart, and, when the cells hold `pieces` things
    // sought (0: not known), no more than make the next pass's keys (about pieces * total /
    // cells, the cells cut evenly) a quarter of the room: fewer counters stay in cache, and
    // a tally adds faster.
    std::int64_t fits = cell_limit;
    if (pieces > 0) {
      const double enough = 4.0 * static_cast<double>(pieces) * static_cast<double>(total) /
                            static_cast<double>(std::max<std::int64_t>(available, 1));
      fits = kTopCells;
      while (static_cast<double>(fits) < enough && fits < cell_limit) fits *= 2;
    }
    cell_limit = std::max<std::int64_t>(2, std::min({cell_limit, total, fits}));
    std::int64_t refined = 0;
    for (std::size_t i : wanted)
      if (!collect[i]) refined += cells_[i].count;
    // Cells of 2^shift images, so a cell's share of the counters, rounded down to a power
    // of two where a span is one; then the cells holding most keys a cell are halved again
    // while the counters last, so that the keys a cell end up about even.
    std::vector<int> shift_of(wanted.size(), 0);
    if (refined > 0) {
      auto cells_at = [&](std::size_t w, int shift) {
        return static_cast<std::int64_t>((cells_[wanted[w]].hi - cells_[wanted[w]].lo) >> shift) + 1;
      };
      std::int64_t used = 0;
      std::vector<std::size_t> order;
      for (std::size_t w = 0; w < wanted.size(); ++w) {
        const cell& c = cells_[wanted[w]];
        if (collect[wanted[w]]) continue;
        const double share = static_cast<double>(cell_limit) * static_cast<double>(c.count) /
                             static_cast<double>(refined);
        const std::uint64_t allot = std::max<std::uint64_t>(2, static_cast<std::uint64_t>(share));
        int shift = 0;
        while (((c.hi - c.lo) >> shift) + 1 > allot) ++shift;
        shift_of[w] = shift;
        used += cells_at(w, shift);
        order.push_back(w);
      }
      std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return static_cast<double>(cells_[wanted[a]].count) / static_cast<double>(cells_at(a, shift_of[a])) >
               static_cast<double>(cells_[wanted[b]].count) / static_cast<double>(cells_at(b, shift_of[b]));
      });
      for (std::size_t w : order) {
        if (shift_of[w] == 0) continue;
        const std::int64_t more = cells_at(w, shift_of[w] - 1) - cells_at(w, shift_of[w]);
        if (used + more > cell_limit) continue;
        --shift_of[w];
        used += more;
      }
    }
    auto p = std::make_shared<plan_data>();
    p->pass = passes_ + 1;
    collect_cells_.clear();
    refine_.clear();
    for (std::size_t w = 0; w < wanted.size(); ++w) {
      const std::size_t i = wanted[w];
      const cell& c = cells_[i];
      if (collect[i]) {
        collect_cells_.push_back(i);
        // A run of collected cells of one grid is one region: its cells are told apart by
        // their bits, and whatever lies between them is of that grid's span and unmarked.
        const bool joins = c.grid >= 0 && !p->regions.empty() && p->regions.back().collect &&
                           w > 0 && collect[wanted[w - 1]] && cells_[wanted[w - 1]].grid == c.grid;
        if (joins) {
          plan_region& r = p->regions.back();
          const std::int64_t old_cells = r.cells;
          r.last = c.hi;
          r.cells = static_cast<std::int64_t>((r.last - r.origin) >> r.shift) - r.base + 1;
          p->bits += r.cells - old_cells;
        } else {
          plan_region r;
          if (c.grid >= 0) {
            r.origin = grids_[c.grid].origin;
            r.shift = grids_[c.grid].shift;
          } else {
            r.origin = c.lo;
            r.shift = 63;
          }
          r.first = c.lo;
          r.last = c.hi;
          r.collect = true;
          r.base = static_cast<std::int64_t>((r.first - r.origin) >> r.shift);
          r.cells = static_cast<std::int64_t>((r.last - r.origin) >> r.shift) - r.base + 1;
          r.offset = p->bits;
          p->bits += r.cells;
          p->regions.push_back(r);
        }
        const plan_region& r = p->regions.back();
        const std::int64_t first_bit = r.offset + static_cast<std::int64_t>((c.lo - r.origin) >> r.shift) - r.base;
        const std::int64_t last_bit = r.offset + static_cast<std::int64_t>((c.hi - r.origin) >> r.shift) - r.base;
        for (std::int64_t b = first_bit; b <= last_bit; ++b)
          if (p->set_bits.empty() || p->set_bits.back() < b) p->set_bits.push_back(b);
      } else {
        const int shift = shift_of[w];
        plan_region r;
        r.origin = c.lo;
        r.first = c.lo;
        r.last = c.hi;
        r.shift = shift;
        r.collect = false;
        r.base = 0;
        r.cells = static_cast<std::int64_t>((c.hi - c.lo) >> shift) + 1;
        r.offset = p->counters;
        p->counters += r.cells;
        p->regions.push_back(r);
        refine_.push_back({i, static_cast<std::int32_t>(grids_.size()), r.offset, r.cells});
        grids_.push_back({c.lo, shift});
      }
    }
    p->index();
    install(std::move(p));
  }

  // The smallest cell edge v (a number, never -0) such that at most `most` keys have a
  // value above it, from the cells absorbed so far; +inf before the first pass.
  double tail_bound(std::int64_t most) const {
    if (!started()) return INFINITY;
    std::int64_t above = 0;
    for (std::size_t i = cells_.size(); i-- > 0;) {
      if (above + cells_[i].count > most) {
        // raw(-0) would leave the zeros out of "above" while its cell counts them.
        const std::uint64_t edge = cells_[i].hi == ~kSign ? cells_[i].hi - 1 : cells_[i].hi;
        return raw_value(edge);
      }
      above += cells_[i].count;
    }
    return -INFINITY;
  }

  // Takes the keys of value above `bound` (a number; every such key once, in any order) as
  // collected: a cell reaching above the bound is cut at it (the part below keeps its
  // count less the keys above), and everything above becomes collected cells of about
  // kTailCell keys, unless a cell across the bound is collected already, which stays as
  // it is.
  void take_tail(double bound, std::vector<double>& given) {
    const double* above = given.data();
    const std::int64_t count = static_cast<std::int64_t>(given.size());
    if (!started() || bound != bound) bad("a tail without histograms or bound");
    std::uint64_t floor = numeric_image(bound);
    std::vector<cell> next;
    std::size_t i = 0;
    for (; i < cells_.size() && cells_[i].hi <= floor; ++i) next.push_back(cells_[i]);
    std::int64_t below = 0, cut_count = 0;
    bool cut = false;
    cell part{};
    std::int64_t inside = 0;  // the keys of a kept collected cell that lie above the bound
    if (i < cells_.size() && cells_[i].lo <= floor) {
      if (cells_[i].keys_at >= 0) {
        next.push_back(cells_[i]);
        const key_values k = stored_at(cells_[i].keys_at);
        for (std::int64_t j = 0; j < cells_[i].count; ++j) inside += numeric_image(k[j]) > floor;
        floor = cells_[i].hi;
      } else {
        cut = true;
        part = cells_[i];
        part.hi = floor;
        part.grid = -1;
      }
      if (!cut) ++i;
    }
    // The tail is held apart from the collected keys (no growth of that array, which would
    // copy it), in the given values' own storage: those above the floor are moved to its
    // front and sorted there, and the vector is taken whole.
    std::vector<double>().swap(tail_);
    std::uint64_t lo = ~std::uint64_t{0}, hi = 0;
    std::int64_t in_cut = 0, m = 0;
    double* front = given.data();
    for (std::int64_t k = 0; k < count; ++k) {
      const double x = above[k];
      if (x != x || !(x > bound)) bad("a tail key not above its bound");
      const std::uint64_t u = numeric_image(x);
      if (u <= floor) {
        --inside;
        continue;
      }
      if (cut && u <= cells_[i].hi) ++in_cut;
      lo = std::min(lo, u);
      hi = std::max(hi, u);
      front[m++] = x;
    }
    std::int64_t expected = 0;
    for (std::size_t j = i; j < cells_.size(); ++j) expected += cells_[j].count;
    if (cut) {
      part.count = cells_[i].count - in_cut;
      cut_count = part.count;
      expected -= part.count;
      if (part.count > 0) next.push_back(part);
    }
    if (part.count < 0 || expected != m || inside != 0) bad("a tail of other keys");
    below = (i < cells_.size() ? cells_[i].below : keys_ - nan_) + cut_count;
    sort_values_in_place(front, static_cast<std::size_t>(m));
    given.resize(static_cast<std::size_t>(m));
    tail_ = std::move(given);
    given = std::vector<double>();
    const double* tail = tail_.data();
    // Cells of about kTailCell keys, cut between keys of different values only, so that
    // each cell's bounds on the minimum are as tight as those of a refined pass.
    for (std::int64_t a = 0; a < m;) {
      std::int64_t z = std::min(m, a + kTailCell);
      while (z < m && numeric_image(tail[z]) == numeric_image(tail[z - 1])) ++z;
      next.push_back({a == 0 ? lo : numeric_image(tail[a]), z == m ? hi : numeric_image(tail[z - 1]),
                      below + a, z - a, kTailAt + a, -1});
      a = z;
    }
    cells_ = std::move(next);
  }

  // Takes in the whole pass's tally. A new cell that holds one of `targets` (ascending
  // ranks; null: every cell) is kept, for a later pass may name it; runs of the others are
  // merged into one cell each.
  // With `owned` (the merged tally's own data, given up by the caller), each array of its
  // collected keys is freed once they are filed.
  void absorb(const selection_tally& merged, const std::vector<std::int64_t>* targets,
              tally_data* owned = nullptr) {
    auto keep = [&](const cell& c) {
      if (!targets) return true;
      const auto it = std::upper_bound(targets->begin(), targets->end(), c.below);
      return it != targets->end() && *it <= c.below + c.count;
    };
    const tally_data& t = *merged.data_;
    if (plan_.pass() == 0 || t.plan.pass() != plan_.pass() ||
        (t.plan.data_ != plan_.data_ && t.plan.to_vector() != plan_.to_vector()))
      bad("a tally of another pass");
    if (t.added() != keys_) bad("a tally that does not hold every key once");
    const std::int64_t nan = t.nan();
    if (started() && nan != nan_) bad("a tally whose NaN keys differ from the first pass's");
    const std::vector<key_block> sources = key_blocks(t);
    std::vector<std::uint64_t> counts;
    std::vector<cell> next;
    std::vector<std::size_t> gather;  // cells of next whose keys this pass collected
    std::int64_t merged_at = -1;  // index in next of an open run of unkept cells
    auto emit_known = [&](cell c, bool kept) {
      if (kept) {
        next.push_back(c);
        merged_at = -1;
      } else if (merged_at >= 0) {
        cell& m = next[merged_at];
        m.hi = c.hi;
        m.count += c.count;
        m.grid = -1;
      } else {
        merged_at = static_cast<std::int64_t>(next.size());
        next.push_back(c);
      }
    };
    auto emit = [&](cell c) { emit_known(c, c.keys_at >= 0 || keep(c)); };
    if (!started()) {
      nan_ = nan;
      const std::int64_t numbers = keys_ - nan;
      grids_.push_back({0, kTopShift});
      // Collected at once, the keys are still kept per top-bits cell: each is sorted on
      // its own, on the library's threads.
      counts = first_collects_ ? top_counts(sources) : t.counts();
      std::int64_t below = 0;
      for (std::int64_t b = 0; b < static_cast<std::int64_t>(counts.size()); ++b) {
        if (counts[b] == 0) continue;
        const std::uint64_t start = static_cast<std::uint64_t>(b) << kTopShift;
        cell c{std::max(start, kLowestImage), std::min(cell_end(start, kTopShift), kHighestImage),
               below, static_cast<std::int64_t>(counts[b]), -1, 0};
        below += c.count;
        if (first_collects_) {
          gather.push_back(next.size());
          next.push_back(c);
        } else {
          emit(c);
        }
      }
      if (below != numbers) bad("a tally of other keys");
    } else {
      // A collecting pass keeps every cell as it is: the new cells are as many as the old,
      // so room for them at once spares the copies of a growing array.
      if (!t.plan.data_->counters) next.reserve(cells_.size());
      if (!t.private_counts) t.settle();
      // The refined cells' counters, in pieces of at most kPieceCounters counters of one
      // cell, are read and turned into cells on the library's threads; each piece merges
      // its own runs of cells holding no target, and the pieces are joined in order below
      // as one serial walk would have merged them.
      struct piece {
        std::size_t refine;
        std::int64_t from, to, below = 0, keys = 0;
        std::vector<cell> made;
        std::vector<char> kept;
      };
      std::vector<piece> pieces;
      for (std::size_t r = 0; r < refine_.size(); ++r)
        for (std::int64_t a = 0; a < refine_[r].cells; a += kPieceCounters)
          pieces.push_back({r, a, std::min(refine_[r].cells, a + kPieceCounters)});
      const int chunks = static_cast<int>(pieces.size());
      parallel::for_chunks(chunks, [&](int q, int) {
        piece& e = pieces[static_cast<std::size_t>(q)];
        const std::int64_t offset = refine_[e.refine].offset;
        std::int64_t sum = 0;
        for (std::int64_t k = e.from; k < e.to; ++k) sum += static_cast<std::int64_t>(t.count(static_cast<std::size_t>(offset + k)));
        e.keys = sum;
      });
      for (std::size_t q = 0, r = refine_.size(); q < pieces.size(); ++q) {
        piece& e = pieces[q];
        if (e.refine != r) {
          r = e.refine;
          e.below = cells_[refine_[r].cell].below;
        } else {
          e.below = pieces[q - 1].below + pieces[q - 1].keys;
        }
        if (q + 1 == pieces.size() || pieces[q + 1].refine != r) {
          const cell& c = cells_[refine_[r].cell];
          if (e.below + e.keys != c.below + c.count) bad("a tally of other keys");
        }
      }
      parallel::for_chunks(chunks, [&](int q, int) {
        piece& e = pieces[static_cast<std::size_t>(q)];
        const refined& f = refine_[e.refine];
        const cell& c = cells_[f.cell];
        const grid& g = grids_[f.grid];
        std::int64_t below = e.below;
        // The first target above the piece's first rank, then walked up with the cells.
        std::size_t at = targets ? static_cast<std::size_t>(std::upper_bound(targets->begin(), targets->end(), below) - targets->begin()) : 0;
        std::int64_t open = -1;  // an open run of this piece's cells holding no target
        for (std::int64_t k = e.from; k < e.to; ++k) {
          const std::uint64_t n = t.count(static_cast<std::size_t>(f.offset + k));
          if (n == 0) continue;
          const std::uint64_t start = g.origin + (static_cast<std::uint64_t>(k) << g.shift);
          cell s{std::max(start, c.lo), std::min(cell_end(start, g.shift), c.hi), below,
                 static_cast<std::int64_t>(n), -1, f.grid};
          below += s.count;
          bool kept = true;
          if (targets) {
            while (at < targets->size() && (*targets)[at] <= s.below) ++at;
            kept = at < targets->size() && (*targets)[at] <= s.below + s.count;
          }
          if (kept) {
            e.made.push_back(s);
            e.kept.push_back(1);
            open = -1;
          } else if (open >= 0) {
            cell& m = e.made[static_cast<std::size_t>(open)];
            m.hi = s.hi;
            m.count += s.count;
            m.grid = -1;
          } else {
            open = static_cast<std::int64_t>(e.made.size());
            e.made.push_back(s);
            e.kept.push_back(0);
          }
        }
      });
      std::size_t room = cells_.size();
      for (const piece& e : pieces) room += e.made.size();
      next.reserve(room);
      std::size_t next_collect = 0, next_refine = 0, next_piece = 0;
      for (std::size_t i = 0; i < cells_.size(); ++i) {
        const cell& c = cells_[i];
        if (next_collect < collect_cells_.size() && collect_cells_[next_collect] == i) {
          ++next_collect;
          gather.push_back(next.size());
          next.push_back(c);
          merged_at = -1;
        } else if (next_refine < refine_.size() && refine_[next_refine].cell == i) {
          for (; next_piece < pieces.size() && pieces[next_piece].refine == next_refine; ++next_piece) {
            piece& e = pieces[next_piece];
            for (std::size_t m = 0; m < e.made.size(); ++m) emit_known(e.made[m], e.kept[m] != 0);
            std::vector<cell>().swap(e.made);
            std::vector<char>().swap(e.kept);
          }
          ++next_refine;
        } else {
          emit(c);
        }
      }
    }
    gather_keys(sources, next, gather, owned);
    cells_ = std::move(next);
    ++passes_;
    clear_plan();
  }

 private:
  struct refined {
    std::size_t cell;
    std::int32_t grid;
    std::int64_t offset, cells;
  };
  using key_block = key_span;

  // The tally's collected keys as blocks of at most 2^16, wherever they sit: group 0 the
  // merged keys, group k the keys of slot k - 1.
  static std::vector<key_block> key_blocks(const tally_data& t) {
    std::vector<key_block> out;
    int group = 0;
    auto cut = [&](const std::vector<double>& k) {
      const std::int64_t n = static_cast<std::int64_t>(k.size());
      for (std::int64_t a = 0; a < n; a += kGatherBlock) out.push_back({k.data() + a, std::min(kGatherBlock, n - a), group});
      ++group;
    };
    cut(t.base_keys);
    t.each_slot([&](const tally_slot& s) { cut(s.keys); });
    return out;
  }

  // The top-bits histogram of collected keys, counted in chunks on the library's threads.
  static std::vector<std::uint64_t> top_counts(const std::vector<key_block>& sources) {
    const int chunks = std::min<int>(64, static_cast<int>(sources.size()));
    std::vector<std::vector<std::uint64_t>> part(static_cast<std::size_t>(chunks));
    parallel::for_chunks(chunks, [&](int c, int) {
      std::vector<std::uint64_t>& h = part[c];
      h.assign(static_cast<std::size_t>(kTopCells), 0);
      const std::int64_t a = parallel::chunk_begin(0, static_cast<std::int64_t>(sources.size()) - 1, chunks, c);
      const std::int64_t z = parallel::chunk_begin(0, static_cast<std::int64_t>(sources.size()) - 1, chunks, c + 1);
      for (std::int64_t b = a; b < z; ++b)
        for (std::int64_t i = 0; i < sources[b].m; ++i) ++h[numeric_image(sources[b].v[i]) >> kTopShift];
    });
    std::vector<std::uint64_t> counts(static_cast<std::size_t>(kTopCells), 0);
    for (const auto& h : part)
      for (std::size_t b = 0; b < h.size(); ++b) counts[b] += h[b];
    return counts;
  }

  // Files the collected keys under their cells (cells[gather[...]], ascending, their counts
  // exact): the keys, sorted as images (-0 before +0), are the gathered cells' keys one
  // cell after another, since the cells ascend and do not overlap; each cell's share is
  // then checked to lie within it, which with the total checked proves every count.
  void gather_keys(const std::vector<key_block>& sources, std::vector<cell>& cells,
                   const std::vector<std::size_t>& gather, tally_data* owned) {
    std::int64_t total = 0, have = 0;
    for (const key_block& b : sources) have += b.m;
    const std::int64_t base = static_cast<std::int64_t>(stored_.size());
    for (std::size_t g : gather) {
      cells[g].keys_at = base + total;
      total += cells[g].count;
    }
    if (total != have) bad("a tally of other keys");
    if (gather.empty()) return;
    stored_.resize(static_cast<std::size_t>(base + total));
    sort_blocks_into(sources, stored_.data() + base, [&](int group) {
      if (!owned) return;
      drop_keys(group == 0 ? owned->base_keys : owned->slots[group - 1].load()->keys);
    });
    const std::size_t n = gather.size();
    const int chunks = parallel::chunks_of(static_cast<std::int64_t>(n), 4096);
    std::atomic<bool> stray{false};
    parallel::for_chunks(chunks, [&](int c, int) {
      const std::size_t a = static_cast<std::size_t>(c) * 4096, z = std::min(n, a + 4096);
      for (std::size_t j = a; j < z; ++j) {
        const cell& g = cells[gather[j]];
        if (g.count <= 0) continue;
        const std::uint64_t* k = stored_.data() + g.keys_at;
        // Sorted: the first and the last key bound the rest.
        if (numeric_image(raw_value(k[0])) < g.lo || numeric_image(raw_value(k[g.count - 1])) > g.hi)
          stray.store(true);
      }
    });
    if (stray.load()) bad("a tally of other keys");
  }

  void install(std::shared_ptr<plan_data> p) {
    plan_ = selection_plan();
    plan_.data_ = std::move(p);
  }

  std::int64_t keys_;
  std::int64_t counter_limit_ = 0, collect_limit_ = 0;
  std::int64_t nan_ = -1;
  int passes_ = 0;
  bool first_collects_ = false;
  std::vector<cell> cells_;
  std::vector<grid> grids_;
  std::vector<std::uint64_t> stored_;
  std::vector<double> tail_;  // a taken tail's values, sorted as images (keys_at from kTailAt)
  selection_plan plan_;
  std::vector<std::size_t> collect_cells_;
  std::vector<refined> refine_;
};

// ---------------------------------------------------------------------------------------
// Rank selection

rank_selection::rank_selection(std::int64_t keys, const std::int64_t* ranks, int count,
                               std::int64_t budget_bytes)
    : engine_(new refinement(keys, budget_bytes)), ranks_(ranks, ranks + (count > 0 ? count : 0)) {
  for (std::int64_t r : ranks_)
    if (r < 1 || r > keys) bad("a rank outside 1..keys");
  targets_ = ranks_;
  std::sort(targets_.begin(), targets_.end());
  targets_.erase(std::unique(targets_.begin(), targets_.end()), targets_.end());
  if (targets_.empty()) {
    done_ = true;
    return;
  }
  engine_->plan_first();
}

rank_selection::~rank_selection() = default;
rank_selection::rank_selection(rank_selection&&) noexcept = default;
rank_selection& rank_selection::operator=(rank_selection&&) noexcept = default;

bool rank_selection::done() const { return done_; }
const selection_plan& rank_selection::plan() const {
  static const selection_plan none;
  return engine_ ? engine_->plan() : none;
}
int rank_selection::passes() const { return engine_ ? engine_->passes() : 0; }
std::int64_t rank_selection::nan_keys() const { return engine_ ? engine_->nan() : -1; }

void rank_selection::absorb(const selection_tally& merged) {
  if (done_) bad("a selection that is done");
  engine_->absorb(merged, &targets_);
  resolve();
}

void rank_selection::absorb(selection_tally&& merged) {
  if (done_) bad("a selection that is done");
  engine_->absorb(merged, &targets_, merged.data_.get());
  resolve();
}

void rank_selection::resolve() {
  const refinement& e = *engine_;
  const std::int64_t numbers = e.keys() - e.nan();
  values_.assign(targets_.size(), 0.0);
  std::vector<std::size_t> wanted;
  std::int64_t pieces = 0;  // targets in the wanted cells
  for (std::size_t t = 0; t < targets_.size(); ++t) {
    const std::int64_t r = targets_[t];
    if (r > numbers) {
      values_[t] = std::numeric_limits<double>::quiet_NaN();
      continue;
    }
    const std::size_t i = e.cell_of_rank(r);
    const cell& c = e.cells()[i];
    if (c.keys_at >= 0) {
      values_[t] = e.stored_at(c.keys_at)[r - c.below - 1];
    } else if (c.lo == c.hi) {
      values_[t] = image_value(c.lo);
    } else {
      if (wanted.empty() || wanted.back() != i) wanted.push_back(i);
      ++pieces;
    }
  }
  if (wanted.empty()) {
    done_ = true;
    engine_->clear_plan();
    return;
  }
  engine_->plan_cells(wanted, e.collect_limit() - e.stored(), e.counter_limit(), pieces);
}

double rank_selection::value(int t) const {
  if (!done_ || t < 0 || t >= static_cast<int>(ranks_.size())) bad("no such value yet");
  const std::size_t k = static_cast<std::size_t>(
      std::lower_bound(targets_.begin(), targets_.end(), ranks_[t]) - targets_.begin());
  return values_[k];
}

double rank_selection::tail_bound(std::int64_t most) const {
  return engine_ ? engine_->tail_bound(std::max<std::int64_t>(most, 0)) : INFINITY;
}

std::int64_t rank_selection::count_at_most(double v) const {
  if (v != v || !engine_ || !engine_->started()) return -1;
  const std::uint64_t u = numeric_image(v);
  const std::vector<cell>& cells = engine_->cells();
  // The first cell reaching above u.
  const auto it = std::lower_bound(cells.begin(), cells.end(), u,
                                   [](const cell& c, std::uint64_t x) { return c.hi <= x; });
  if (it == cells.end()) return engine_->keys() - engine_->nan();
  if (it->lo > u) return it->below;
  if (it->keys_at >= 0) {
    const auto k = engine_->stored_at(it->keys_at);
    std::int64_t j = 0;
    while (j < it->count && numeric_image(k[j]) <= u) ++j;
    return it->below + j;
  }
  return -1;
}

// ---------------------------------------------------------------------------------------
// The minimum over ranks

rank_minimum::rank_minimum(std::int64_t keys, bound g, double cap, double upper,
                           std::int64_t budget_bytes)
    : engine_(new refinement(keys, budget_bytes)), g_(std::move(g)), cap_(cap), upper_(upper) {
  start(budget_bytes);
}

rank_minimum::rank_minimum(const rank_selection& histograms, bound g, double cap, double upper,
                           std::int64_t budget_bytes)
    : engine_(new refinement(*histograms.engine_)), g_(std::move(g)), cap_(cap), upper_(upper) {
  start(budget_bytes);
}

rank_minimum::rank_minimum(rank_selection&& histograms, bound g, double cap, double upper,
                           std::int64_t budget_bytes)
    : engine_(std::move(histograms.engine_)), g_(std::move(g)), cap_(cap), upper_(upper) {
  start(budget_bytes);
}

rank_minimum::rank_minimum(rank_selection&& histograms, double above_bound,
                           std::vector<double>&& above, bound g, double cap, double upper,
                           std::int64_t budget_bytes)
    : engine_(std::move(histograms.engine_)), g_(std::move(g)), cap_(cap), upper_(upper) {
  engine_->take_tail(above_bound, above);
  start(budget_bytes);
}

rank_minimum::~rank_minimum() = default;
rank_minimum::rank_minimum(rank_minimum&&) noexcept = default;
rank_minimum& rank_minimum::operator=(rank_minimum&&) noexcept = default;

void rank_minimum::start(std::int64_t budget_bytes) {
  engine_->set_budget(budget_bytes);
  engine_->clear_plan();
  stored_base_ = engine_->stored();
  if (engine_->keys() <= 0) {
    value_ = INFINITY;
    done_ = true;
    return;
  }
  if (!engine_->started()) engine_->plan_first();
  else plan_next();
}

bool rank_minimum::done() const { return done_; }
const selection_plan& rank_minimum::plan() const { return engine_->plan(); }
int rank_minimum::passes() const { return passes_; }
double rank_minimum::value() const {
  if (!done_) bad("no minimum yet");
  return value_;
}

void rank_minimum::absorb(const selection_tally& merged) {
  if (done_) bad("a minimum that is done");
  engine_->absorb(merged, nullptr);
  ++passes_;
  plan_next();
}

void rank_minimum::absorb(selection_tally&& merged) {
  if (done_) bad("a minimum that is done");
  engine_->absorb(merged, nullptr, merged.data_.get());
  ++passes_;
  plan_next();
}

void rank_minimum::plan_next() {
  const refinement& e = *engine_;
  const std::vector<cell>& cells = e.cells();
  const std::uint64_t top = upper_ != upper_ ? kHighestImage : numeric_image(upper_);
  if (cells.empty() || cells[0].lo > top) {
    value_ = INFINITY;
    done_ = true;
    return;
  }
  const double cap = cap_;
  auto f = [&](std::int64_t r, double x) {
    const double v = g_(r, x);
    return v > cap ? cap : v;
  };
  const double reach = cap + std::fabs(cap) * kBoundMargin;
  auto within = [](double bound, double best) {
    return bound != bound || bound <= best + std::fabs(best) * kBoundMargin;
  };
  std::size_t n = 0;
  while (n < cells.size() && cells[n].lo <= top) ++n;
  // Per cell: its qualifying keys (collected cells), the kind of what is known and a lower
  // bound. Kinds: 0 nothing qualifies, 1 collected, 2 a single value, 3 every rank at the
  // cap, 4 bounded only.
  std::vector<char> kind(n, 0);
  std::vector<std::int64_t> qualifying(n, 0);
  std::vector<double> lower(n, 0.0);
  double best = INFINITY;  // the smallest upper bound of the minimum
  auto take = [&](double v) {
    if (v < best) best = v;
  };
  for (std::size_t i = 0; i < n; ++i) {
    const cell& c = cells[i];
    if (c.keys_at >= 0) {
      const auto k = e.stored_at(c.keys_at);
      std::int64_t q = c.count;
      if (c.hi > top) {
        q = 0;
        while (q < c.count && numeric_image(k[q]) <= top) ++q;
      }
      qualifying[i] = q;
      if (q == 0) continue;
      kind[i] = 1;
      // The rank below + q has a value at least the cell's smallest.
      lower[i] = f(c.below + 1, k[q - 1]);
      take(f(c.below + q, k[0]));
    } else if (c.lo == c.hi) {
      kind[i] = 2;
      lower[i] = f(c.below + 1, image_value(c.lo));
      take(lower[i]);
    } else {
      const bool full = c.hi <= top;
      const double raw_lower = g_(c.below + 1, image_value(std::min(c.hi, top)));
      lower[i] = raw_lower > cap ? cap : raw_lower;
      if (full && i != 0 && raw_lower >= reach) {
        kind[i] = 3;
        take(cap);
      } else {
        kind[i] = 4;
        if (full) take(f(c.below + c.count, image_value(c.lo)));
      }
    }
  }
  std::vector<std::size_t> wanted;
  for (std::size_t i = 0; i < n; ++i)
    // The lowest cell is always looked into: f(1, x_1) decides a NaN result.
    if (kind[i] == 4 && (i == 0 || within(lower[i], best))) wanted.push_back(i);
  if (!wanted.empty()) {
    engine_->plan_cells(wanted, e.collect_limit() - (e.stored() - stored_base_),
                        std::min(e.counter_limit(), kMinimumCells), 0);
    return;
  }
  done_ = true;
  engine_->clear_plan();
  if (kind[0] == 0) {
    value_ = INFINITY;  // not even the smallest key is at most `upper`
    return;
  }
  const double x1 = kind[0] == 1 ? e.stored_at(cells[0].keys_at)[0] : image_value(cells[0].lo);
  double q = f(1, x1);
  if (q != q) {
    value_ = q;
    return;
  }
  // As the in-memory scan: blocks of ranks whose bound cannot come within the margin of the
  // smallest so far are passed over; within a run of equal values the first rank is the
  // run's smallest (f does not fall with r at fixed x).
  constexpr std::int64_t kBlock = 256;
  for (std::size_t i = 0; i < n; ++i) {
    double v = INFINITY;
    if (kind[i] == 2) {
      v = lower[i];
    } else if (kind[i] == 3) {
      v = cap;
    } else if (kind[i] == 1 && within(lower[i], std::min(best, q))) {
      const cell& c = cells[i];
      const auto k = e.stored_at(c.keys_at);
      for (std::int64_t a = 0; a < qualifying[i]; a += kBlock) {
        const std::int64_t z = std::min(qualifying[i], a + kBlock);
        if (!within(f(c.below + 1 + a, k[z - 1]), std::min(best, std::min(q, v)))) continue;
        for (std::int64_t j = a; j < z; ++j) {
          const double x = k[j];
          if (j > a && x == k[j - 1]) continue;
          const double y = f(c.below + 1 + j, x);
          if (y < v) v = y;
        }
      }
    }
    if (v < q) q = v;
  }
  value_ = q;
}

}  // namespace corz
}  // namespace tavik
