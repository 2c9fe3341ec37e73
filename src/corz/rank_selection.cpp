// Exact order statistics by counting passes over order-preserving images: the plan and
// tally types, the refining partition of the image line that both drivers share, the rank
// selection and the capped minimum over ranks.
#include "corz/rank_selection.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <thread>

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
// end; beyond it the counters are shared and atomic.
constexpr std::int64_t kPrivateCounters = std::int64_t{1} << 17;
// The cells a minimum's refinement pass makes at most: the cells it still has to look into
// are few, and every cell it keeps costs 48 bytes besides its counter.
constexpr std::int64_t kMinimumCells = std::int64_t{1} << 21;
constexpr std::int64_t kLeastBudget = std::int64_t{1} << 20;
constexpr int kMaxSlots = 1024;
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
  // Regions meeting the images with top bits b: dir_first[b] .. dir_first[b] + dir_count[b] - 1.
  std::vector<std::int32_t> dir_first, dir_count;
  bool whole_line = false;  // one count region: the first pass's histogram
  bool collects = false;

  void index() {
    bitmap.assign(static_cast<std::size_t>((bits + 63) / 64), 0);
    for (std::int64_t b : set_bits) bitmap[b >> 6] |= std::uint64_t{1} << (b & 63);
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
    whole_line = regions.size() == 1 && !regions[0].collect && regions[0].first == 0 &&
                 regions[0].last >= kHighestImage;
  }

  const plan_region* find(std::uint64_t u) const {
    const std::uint64_t b = u >> kTopShift;
    const int n = dir_count[b];
    if (n == 0) return nullptr;
    const plan_region* r = regions.data() + dir_first[b];
    if (n > 1) {
      int lo = 0, hi = n - 1;  // the last region whose first image is at most u
      while (lo < hi) {
        const int mid = lo + (hi - lo + 1) / 2;
        if (r[mid].first <= u) lo = mid; else hi = mid - 1;
      }
      r += lo;
    }
    return (u >= r->first && u <= r->last) ? r : nullptr;
  }

  bool bit(std::int64_t b) const { return (bitmap[b >> 6] >> (b & 63)) & 1; }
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
  std::vector<double> keys;
  std::int64_t nan = 0, added = 0;
};

}  // namespace

struct tally_data {
  selection_plan plan;
  const plan_data* regions = nullptr;  // plan's, for the hot loop
  bool private_counts = true;
  std::unique_ptr<std::atomic<std::uint64_t>[]> shared;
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
        if (private_counts) s->counts.assign(static_cast<std::size_t>(plan.counters()), 0);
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
      for (std::size_t i = 0; i < c.size(); ++i) c[i] += shared[i].load(std::memory_order_relaxed);
    } else {
      each_slot([&](const tally_slot& s) {
        for (std::size_t i = 0; i < s.counts.size(); ++i) c[i] += s.counts[i];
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
  std::atomic<std::uint64_t>* shared = t.shared.get();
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
  } else {
    for (std::int64_t i = 0; i < m; ++i) {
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
      } else {
        shared[cell].fetch_add(static_cast<std::uint64_t>(each), std::memory_order_relaxed);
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
    data_->shared.reset(new std::atomic<std::uint64_t>[static_cast<std::size_t>(plan.counters())]());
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

selection_tally selection_tally::from_vector(const selection_plan& plan, const double* v,
                                             std::int64_t length) {
  const char* what = "not a tally of this plan";
  constexpr double kMost = 9007199254740992.0;
  if (length < 3 || v[0] != kTallyTag || v[1] != plan.pass() ||
      v[2] != static_cast<double>(plan.counters()))
    bad(what);
  const std::int64_t counters = plan.counters();
  if (length < 6 + counters) bad(what);
  selection_tally t(plan);
  tally_data& d = *t.data_;
  d.base_counts.resize(static_cast<std::size_t>(counters));
  for (std::int64_t i = 0; i < counters; ++i)
    d.base_counts[i] = static_cast<std::uint64_t>(whole(v[3 + i], 0, kMost, what));
  d.base_nan = whole(v[3 + counters], 0, kMost, what);
  d.base_added = whole(v[4 + counters], 0, kMost, what);
  const std::int64_t keys = whole(v[5 + counters], 0, kMost, what);
  if (length != 6 + counters + keys) bad(what);
  d.base_keys.assign(v + 6 + counters, v + 6 + counters + keys);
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
    while (counter_limit_ * 2 * 8 <= b / 2) counter_limit_ *= 2;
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

  // Images of a collected cell, ascending (-0 before +0).
  const std::uint64_t* stored_at(std::int64_t at) const { return stored_.data() + at; }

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
      r.shift = 63;
      r.collect = true;
      r.base = 0;
      r.cells = 2;
      r.offset = 0;
      p->bits = 2;
      p->set_bits = {0, 1};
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
                  std::int64_t cell_limit) {
    // All or none: collecting the small cells first would spend the room that the refined
    // cells need a pass later, and leave them to be refined to single images.
    std::int64_t total = 0;
    for (std::size_t i : wanted) total += cells_[i].count;
    std::vector<char> collect(cells_.size(), total <= available ? 1 : 0);
    // No more cells than keys to tell apart: more would only cost memory.
    cell_limit = std::max<std::int64_t>(2, std::min(cell_limit, total));
    std::int64_t refined = 0;
    for (std::size_t i : wanted)
      if (!collect[i]) refined += cells_[i].count;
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
        const double share = static_cast<double>(cell_limit) * static_cast<double>(c.count) /
                             static_cast<double>(refined);
        const std::uint64_t allot = std::max<std::uint64_t>(2, static_cast<std::uint64_t>(share));
        int shift = 0;
        while (((c.hi - c.lo) >> shift) + 1 > allot) ++shift;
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

  // Takes in the whole pass's tally. keep(cell) says which new cells a later pass may name;
  // runs of the others are merged into one cell each.
  template <class Keep>
  void absorb(const selection_tally& merged, Keep&& keep) {
    const tally_data& t = *merged.data_;
    if (plan_.pass() == 0 || t.plan.pass() != plan_.pass() ||
        (t.plan.data_ != plan_.data_ && t.plan.to_vector() != plan_.to_vector()))
      bad("a tally of another pass");
    if (t.added() != keys_) bad("a tally that does not hold every key once");
    const std::int64_t nan = t.nan();
    if (started() && nan != nan_) bad("a tally whose NaN keys differ from the first pass's");
    std::vector<std::uint64_t> collected;
    {
      const std::vector<double> k = t.keys();
      collected.resize(k.size());
      for (std::size_t i = 0; i < k.size(); ++i) collected[i] = raw_image(k[i]);
    }
    std::sort(collected.begin(), collected.end());
    const std::vector<std::uint64_t> counts = t.counts();
    std::vector<cell> next;
    std::int64_t merged_at = -1;  // index in next of an open run of unkept cells
    auto emit = [&](cell c) {
      if (c.keys_at >= 0 || keep(c)) {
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
    if (!started()) {
      nan_ = nan;
      const std::int64_t numbers = keys_ - nan;
      if (first_collects_) {
        if (static_cast<std::int64_t>(collected.size()) != numbers) bad("a tally of other keys");
        stored_ = std::move(collected);
        if (numbers > 0) {
          grids_.push_back({0, 63});
          next.push_back({kLowestImage, kHighestImage, 0, numbers, 0, -1});
        }
      } else {
        grids_.push_back({0, kTopShift});
        std::int64_t below = 0;
        for (std::int64_t b = 0; b < static_cast<std::int64_t>(counts.size()); ++b) {
          if (counts[b] == 0) continue;
          const std::uint64_t start = static_cast<std::uint64_t>(b) << kTopShift;
          cell c{std::max(start, kLowestImage), std::min(cell_end(start, kTopShift), kHighestImage),
                 below, static_cast<std::int64_t>(counts[b]), -1, 0};
          below += c.count;
          emit(c);
        }
        if (below != numbers) bad("a tally of other keys");
      }
    } else {
      std::size_t next_collect = 0, next_refine = 0, taken = 0;
      for (std::size_t i = 0; i < cells_.size(); ++i) {
        cell c = cells_[i];
        if (next_collect < collect_cells_.size() && collect_cells_[next_collect] == i) {
          ++next_collect;
          if (taken + c.count > collected.size()) bad("a tally of other keys");
          c.keys_at = static_cast<std::int64_t>(stored_.size());
          for (std::int64_t j = 0; j < c.count; ++j) {
            const std::uint64_t u = collected[taken + j];
            const std::uint64_t image = numeric_image(raw_value(u));
            if (image < c.lo || image > c.hi) bad("a tally of other keys");
            stored_.push_back(u);
          }
          taken += c.count;
          next.push_back(c);
          merged_at = -1;
        } else if (next_refine < refine_.size() && refine_[next_refine].cell == i) {
          const refined& f = refine_[next_refine++];
          const grid& g = grids_[f.grid];
          std::int64_t below = c.below;
          for (std::int64_t k = 0; k < f.cells; ++k) {
            const std::uint64_t n = counts[f.offset + k];
            if (n == 0) continue;
            const std::uint64_t start = g.origin + (static_cast<std::uint64_t>(k) << g.shift);
            cell s{std::max(start, c.lo), std::min(cell_end(start, g.shift), c.hi), below,
                   static_cast<std::int64_t>(n), -1, f.grid};
            below += s.count;
            emit(s);
          }
          if (below != c.below + c.count) bad("a tally of other keys");
        } else {
          emit(c);
        }
      }
      if (taken != collected.size()) bad("a tally of other keys");
    }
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
  std::size_t t = 0;
  const std::size_t n = targets_.size();
  // The cells that hold a target (they arrive in ascending order).
  engine_->absorb(merged, [&](const cell& c) {
    while (t < n && targets_[t] <= c.below) ++t;
    return t < n && targets_[t] <= c.below + c.count;
  });
  resolve();
}

void rank_selection::resolve() {
  const refinement& e = *engine_;
  const std::int64_t numbers = e.keys() - e.nan();
  values_.assign(targets_.size(), 0.0);
  std::vector<std::size_t> wanted;
  for (std::size_t t = 0; t < targets_.size(); ++t) {
    const std::int64_t r = targets_[t];
    if (r > numbers) {
      values_[t] = std::numeric_limits<double>::quiet_NaN();
      continue;
    }
    const std::size_t i = e.cell_of_rank(r);
    const cell& c = e.cells()[i];
    if (c.keys_at >= 0) {
      values_[t] = raw_value(e.stored_at(c.keys_at)[r - c.below - 1]);
    } else if (c.lo == c.hi) {
      values_[t] = image_value(c.lo);
    } else if (wanted.empty() || wanted.back() != i) {
      wanted.push_back(i);
    }
  }
  if (wanted.empty()) {
    done_ = true;
    engine_->clear_plan();
    return;
  }
  engine_->plan_cells(wanted, e.collect_limit() - e.stored(), e.counter_limit());
}

double rank_selection::value(int t) const {
  if (!done_ || t < 0 || t >= static_cast<int>(ranks_.size())) bad("no such value yet");
  const std::size_t k = static_cast<std::size_t>(
      std::lower_bound(targets_.begin(), targets_.end(), ranks_[t]) - targets_.begin());
  return values_[k];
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
    const std::uint64_t* k = engine_->stored_at(it->keys_at);
    std::int64_t j = 0;
    while (j < it->count && numeric_image(raw_value(k[j])) <= u) ++j;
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
  engine_->absorb(merged, [](const cell&) { return true; });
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
  // Per cell: 0 left out, 1 exact (contribution known), 2 every rank at the cap, 3 bounded.
  std::vector<char> kind;
  std::vector<double> lower, exact;
  double best = INFINITY;  // the smallest known upper bound of the minimum
  double first_f = 0.0;    // f(1, x_1)
  bool first_known = false;  // rank 1 qualifies and f there is known
  auto take = [&](double v) {
    if (v < best) best = v;
  };
  std::size_t n = 0;
  while (n < cells.size() && cells[n].lo <= top) ++n;
  kind.assign(n, 0);
  lower.assign(n, 0.0);
  exact.assign(n, INFINITY);
  for (std::size_t i = 0; i < n; ++i) {
    const cell& c = cells[i];
    const bool full = c.hi <= top;
    if (c.keys_at >= 0) {
      // f at each qualifying rank; within a run of equal values the first rank is the
      // run's smallest (f does not fall with r at fixed x).
      const std::uint64_t* k = e.stored_at(c.keys_at);
      double q = INFINITY, prev = 0.0;
      for (std::int64_t j = 0; j < c.count; ++j) {
        const double x = raw_value(k[j]);
        if (numeric_image(x) > top) break;
        if (j > 0 && x == prev) continue;
        prev = x;
        const double v = f(c.below + 1 + j, x);
        if (c.below == 0 && j == 0) {
          first_f = v;
          first_known = true;
        }
        if (v < q) q = v;
      }
      exact[i] = q;
      kind[i] = 1;
      take(q);
    } else if (c.lo == c.hi) {
      const double v = f(c.below + 1, image_value(c.lo));
      if (c.below == 0) {
        first_f = v;
        first_known = true;
      }
      exact[i] = v;
      kind[i] = 1;
      take(v);
    } else {
      const double hi_value = image_value(std::min(c.hi, top));
      const double raw_lower = g_(c.below + 1, hi_value);
      lower[i] = raw_lower > cap ? cap : raw_lower;
      if (full && i != 0 && raw_lower >= reach) {
        kind[i] = 2;
        take(cap);
      } else {
        kind[i] = 3;
        if (full) take(f(c.below + c.count, image_value(c.lo)));
      }
    }
  }
  const double margin = best + std::fabs(best) * kBoundMargin;
  std::vector<std::size_t> wanted;
  for (std::size_t i = 0; i < n; ++i) {
    if (kind[i] != 3) continue;
    // The lowest cell is always looked into: f(1, x_1) decides a NaN result.
    if (i == 0 || lower[i] != lower[i] || lower[i] <= margin) wanted.push_back(i);
  }
  if (!wanted.empty()) {
    engine_->plan_cells(wanted, e.collect_limit() - (e.stored() - stored_base_),
                        std::min(e.counter_limit(), kMinimumCells));
    return;
  }
  if (!first_known) {
    value_ = INFINITY;  // not even the smallest key is at most `upper`
  } else if (first_f != first_f) {
    value_ = first_f;
  } else {
    double q = first_f;
    for (std::size_t i = 0; i < n; ++i) {
      const double v = kind[i] == 1 ? exact[i] : kind[i] == 2 ? cap : INFINITY;
      if (v < q) q = v;
    }
    value_ = q;
  }
  done_ = true;
  engine_->clear_plan();
}

}  // namespace corz
}  // namespace tavik
