// Exact order statistics of keys produced pass by pass, never held: the values at given
// ranks (rank_selection) and the smallest of a capped bound over ranks (rank_minimum), from
// counting passes over the keys' order-preserving 64-bit images, as a radix select does by
// counts: a histogram of the top 16 image bits, a finer histogram of only the buckets that
// hold what is sought, then the keys of the few cells that do.
//
// The protocol. A driver (rank_selection, rank_minimum) says what the next pass counts or
// collects (its plan, which serialises to a flat vector of doubles, so that it can travel to
// another process); each pass feeds every key exactly once to tallies of that plan, in
// blocks, from any thread, in any order, in any number of tallies (one per worker process,
// say), which are then merged and absorbed. A tally holds integer counts and collected keys
// only, so the outcome never depends on the thread count, the block split, the order of
// blocks or how the keys were shared out among tallies.
//
// Ranks are 1-based, of the ascending order of the keys' values: the r-th smallest value is
// the answer for rank r, whatever the positions of tied keys. -0 and +0 share one image (they
// compare equal), so among keys equal to zero the -0s are counted with the +0s; the value
// returned for a rank inside such a tie is -0 for the lower ranks and +0 for the upper ones
// when both are among the keys collected (the -0s are sorted first), and either otherwise.
// A NaN key, whatever its sign or payload, ranks above every number (+inf included): with m
// NaN keys among N, ranks N - m + 1 .. N have the value NaN. NaN keys are counted apart.
#ifndef TAVIK_CORZ_RANK_SELECTION_H
#define TAVIK_CORZ_RANK_SELECTION_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace tavik {
namespace corz {

// The order-preserving image: a < b as numbers iff key_image(a) < key_image(b); -0 and +0
// map to one image (that of +0), every NaN to UINT64_MAX, above +inf's image.
std::uint64_t key_image(double v);
// The number whose image is `image` (+0 for the zero image); NaN for UINT64_MAX and for the
// images between +inf's and UINT64_MAX or below -inf's, which no number has.
double image_value(std::uint64_t image);

// The memory a driver plans its passes within when the caller has no figure of its own:
// 768 MB. Half of it at most goes to the counters of a pass (8 bytes each, a power of two of
// them, 2^25 here; never more than the keys to be told apart, and, for a selection, no more
// than keep the next pass's collected keys near a quarter of their room), the rest to
// collected keys at 16 bytes each (the tally's copy and the sorted images; 3.3e7 keys here).
// Outside it: per thread adding to a tally, 1 MB (a private top-bits histogram or a queue
// of counter numbers); per driver, 48 bytes a cell it keeps (about two a target rank).
constexpr std::int64_t kDefaultSelectionBudget = std::int64_t{768} << 20;

// Relative margin of a bound that may still hold the minimum: floating point bounds are not
// exactly monotone, so a bucket whose lower bound is within this of the smallest upper bound
// is looked into (the in-memory minimum over a sorted array keeps the same margin).
constexpr double kBoundMargin = 1e-9;

struct plan_data;
struct tally_data;

// What one pass counts or collects: disjoint intervals of images, each cut into cells of
// 2^shift images, whose cells are counted or whose keys are collected. Cheap to copy (shared,
// immutable). The flat vector holds integers only (64-bit images as two 32-bit halves), so it
// survives a trip through R's double vectors bit for bit.
class selection_plan {
 public:
  selection_plan();
  std::vector<double> to_vector() const;
  // Rebuilds a plan from to_vector's output; throws std::invalid_argument when `v` is not one.
  static selection_plan from_vector(const double* v, std::int64_t length);
  // The pass this plan is for, counted from 1 by its driver (0: no pass, the driver is done).
  int pass() const;
  // The counters a tally of this plan holds (cells counted), and whether it collects keys.
  std::int64_t counters() const;
  bool collects() const;

 private:
  friend class selection_tally;
  friend class refinement;
  std::shared_ptr<const plan_data> data_;
};

// The counts and the collected keys of one pass over some of the keys, for one plan.
// add() and add_repeated() may be called from any number of threads at once; each call
// takes one of the tally's slots (a private histogram and key buffer, made on first need),
// so a thread adding a block pays no atomic operation per key: the top-bits histogram is
// private to the slot, and the finer histograms (up to the budget's counters, shared) are
// added to from per-slot queues of counter numbers, a part of the counters at a time under
// that part's lock. merge, to_vector and the driver's absorb must not run while a thread
// still adds. A call costs a slot look-up (a try-lock): feed blocks of thousands of keys.
class selection_tally {
 public:
  explicit selection_tally(const selection_plan& plan);
  ~selection_tally();
  selection_tally(selection_tally&&) noexcept;
  selection_tally& operator=(selection_tally&&) noexcept;
  selection_tally(const selection_tally&) = delete;
  selection_tally& operator=(const selection_tally&) = delete;

  // Adds the m keys v[0..m-1].
  void add(const double* v, std::int64_t m);
  // Adds `multiplicity` copies of v, as add() would `multiplicity` times: for sources that
  // know their keys by value and count (and for tests of ranks beyond 2^31).
  void add_repeated(double v, std::int64_t multiplicity);
  // Adds another tally of the same plan (its keys a disjoint share of the pass's keys).
  // Throws std::invalid_argument for a tally of another plan.
  void merge(const selection_tally& other);

  // Flat form for a trip through R: the plan's pass, the counts (as doubles, exact below
  // 2^53), the NaN count, the number of keys added and the collected keys, as they are.
  std::vector<double> to_vector() const;
  // The tally that to_vector gave, for `plan`; throws std::invalid_argument when `v` is not
  // a tally of that plan.
  static selection_tally from_vector(const selection_plan& plan, const double* v,
                                     std::int64_t length);
  // merge(from_vector(plan(), v, length)) without the copy: a driver taking workers' tallies
  // one at a time holds one histogram, not two. Throws as from_vector does, adding nothing.
  void merge_vector(const double* v, std::int64_t length);
  // Adds a tally of this plan that travelled as its nonzero counters: count[t] to counter
  // cell[t] (t < m, each in 0..counters()-1), its NaN keys, its keys added and its k
  // collected keys; callable once per part of its counters (nan = added = k = 0 for all
  // but one). merge_vector without the flat form. Throws std::invalid_argument, adding
  // nothing, for a counter outside the plan.
  void merge_counts(const std::int64_t* cell, const std::uint64_t* count, std::int64_t m,
                    std::int64_t nan, std::int64_t added, const double* keys, std::int64_t k);

  // Keys added so far (NaN keys included); valid once no thread adds.
  std::int64_t keys() const;
  const selection_plan& plan() const;

 private:
  friend class refinement;
  friend class rank_selection;
  friend class rank_minimum;
  std::unique_ptr<tally_data> data_;
};

class refinement;  // the counting engine shared by the two drivers (rank_selection.cpp)

// The values at 1-based ranks among `keys` keys. Pass 1 collects every key when they fit the
// budget and counts the top 16 image bits otherwise; each later pass counts finer cells of
// only the cells that hold target ranks (counters shared out in proportion to their counts)
// or, once all their keys fit the budget, collects those keys. A cell of a single image
// needs no collecting: its value is known. Three passes whenever ranks x keys / counters
// (about the keys left in the cells of the targets after pass 2) fits the collected keys'
// room: with the default budget, N = 5e9 keys and 1e5 ranks leave about 1.5e7 of 3.3e7.
// Heavy ties cost no more passes than that (a tied value fills cells of one image); keys
// crowded into far fewer images than their cells were planned for may take a pass more.
class rank_selection {
 public:
  // ranks[0..count-1] in 1..keys, in any order, repeats allowed; `budget_bytes` bounds the
  // driver's counters and collected keys (at least 1 MB is used whatever is asked).
  // Throws std::invalid_argument for a rank outside 1..keys.
  rank_selection(std::int64_t keys, const std::int64_t* ranks, int count,
                 std::int64_t budget_bytes = kDefaultSelectionBudget);
  ~rank_selection();
  rank_selection(rank_selection&&) noexcept;
  rank_selection& operator=(rank_selection&&) noexcept;

  bool done() const;
  // The next pass (pass() == 0 once done).
  const selection_plan& plan() const;
  // The merged tally of the whole pass: every key fed once. Plans the next pass. Throws
  // std::invalid_argument when the tally is of another plan or does not hold `keys` keys.
  void absorb(const selection_tally& merged);
  // The same, letting go of the tally's collected keys as they are filed, so that they and
  // the driver's copy are not held whole together (the tally keeps its counts only).
  void absorb(selection_tally&& merged);
  // Passes absorbed so far.
  int passes() const;

  // When done: the value at ranks[t] (t 0-based, as passed).
  double value(int t) const;
  // Known after the first pass: the NaN keys.
  std::int64_t nan_keys() const;
  // After a pass: the lowest edge of the cells so far above which lie at most `most` keys
  // (a number, never -0; -inf when every number fits, +inf before the first pass). A pass
  // that also keeps the keys above it keeps at most `most`; the keys are the same in every
  // pass, so the bound holds for the passes to come.
  double tail_bound(std::int64_t most) const;
  // The number of keys whose value is at most v (NaN keys never), when the passes so far
  // settle it (v at or between cells' edges, or inside a collected cell); -1 otherwise.
  std::int64_t count_at_most(double v) const;

 private:
  friend class rank_minimum;
  void resolve();
  std::unique_ptr<refinement> engine_;
  std::vector<std::int64_t> ranks_;    // as passed
  std::vector<std::int64_t> targets_;  // ascending, distinct
  std::vector<double> values_;         // per target, once done
  bool done_ = false;
};

// The smallest f(r, x_r) = min(cap, g(r, x_r)) over the ranks r whose value x_r is at most
// `upper` (x_r <= upper as numbers; NaN keys never qualify; a NaN `upper` admits every
// number), x_r the value at rank r, for g non-increasing in x, non-decreasing in r, and
// non-decreasing in r at fixed x also in floating point (N S0(x) / (N - r + 1) is: a
// correctly rounded division by a falling exact integer does not fall). The capped fdr of
// the non-edges is g(r, x) = N S0(x) / (N - r + 1) with cap 1.
//
// The result is the in-memory minimum's: f(1, x_1) when that is NaN; else the smallest of
// f over the qualifying ranks, NaN values of f ignored; +inf when no rank qualifies. Each
// cell of the known histograms (ranks first..last, values lo..hi) is bounded below by
// f(first, hi) and above by f(last, lo); cells whose lower bound cannot come within
// kBoundMargin of the smallest upper bound are left out, cells whose g provably reaches the
// cap at every rank add the cap itself, the rest are collected in one pass (refined by a
// count pass first when their keys would not fit the budget) and f is evaluated at their
// exact ranks. Built on a rank_selection's histograms it needs one pass more.
class rank_minimum {
 public:
  using bound = std::function<double(std::int64_t rank, double value)>;
  rank_minimum(std::int64_t keys, bound g, double cap, double upper,
               std::int64_t budget_bytes = kDefaultSelectionBudget);
  // Starts from the cells and collected keys of `histograms` (any number of its passes
  // absorbed, same keys); `histograms` is not needed afterwards. The collected keys it
  // starts from are copied (or taken, from an rvalue, whose values stay readable) and are
  // held beside this driver's own budget.
  rank_minimum(const rank_selection& histograms, bound g, double cap, double upper,
               std::int64_t budget_bytes = kDefaultSelectionBudget);
  rank_minimum(rank_selection&& histograms, bound g, double cap, double upper,
               std::int64_t budget_bytes = kDefaultSelectionBudget);
  // As from an rvalue selection, with the keys of value above `above_bound` known as well:
  // `above` holds each of them once (a pass of the selection kept them, in any order; its
  // storage is taken and it is left empty). They are held as collected cells (8 bytes a
  // key, beside the budget, sorted where they were given), so that a minimum whose
  // candidates lie above the bound needs no pass. Throws std::invalid_argument when they
  // are not those keys (a count that differs from the histograms', a key not above the
  // bound).
  rank_minimum(rank_selection&& histograms, double above_bound, std::vector<double>&& above,
               bound g, double cap, double upper,
               std::int64_t budget_bytes = kDefaultSelectionBudget);
  ~rank_minimum();
  rank_minimum(rank_minimum&&) noexcept;
  rank_minimum& operator=(rank_minimum&&) noexcept;

  bool done() const;
  const selection_plan& plan() const;
  void absorb(const selection_tally& merged);
  void absorb(selection_tally&& merged);  // as rank_selection's
  int passes() const;
  // When done: the minimum.
  double value() const;

 private:
  void start(std::int64_t budget_bytes);
  void plan_next();
  std::unique_ptr<refinement> engine_;
  bound g_;
  double cap_, upper_;
  double value_ = 0.0;
  bool done_ = false;
  int passes_ = 0;
  std::int64_t stored_base_ = 0;
};

// Drives a protocol object (rank_selection, rank_minimum) to the end in this process:
// feed_all(selection_tally&) must add every key exactly once per call (from any threads).
// Returns the passes made.
template <class Driver, class FeedAll>
int run_passes(Driver& driver, FeedAll&& feed_all) {
  int passes = 0;
  while (!driver.done()) {
    selection_tally tally(driver.plan());
    feed_all(tally);
    driver.absorb(tally);
    ++passes;
  }
  return passes;
}

// The values at ranks[0..count-1] among `keys` keys fed by feed_all, in the order given.
template <class FeedAll>
std::vector<double> values_at_ranks(std::int64_t keys, const std::int64_t* ranks, int count,
                                    FeedAll&& feed_all,
                                    std::int64_t budget_bytes = kDefaultSelectionBudget) {
  rank_selection selection(keys, ranks, count, budget_bytes);
  run_passes(selection, feed_all);
  std::vector<double> out(static_cast<std::size_t>(count));
  for (int t = 0; t < count; ++t) out[static_cast<std::size_t>(t)] = selection.value(t);
  return out;
}

// rank_minimum's value for keys fed by feed_all.
template <class FeedAll>
double minimum_over_ranks(std::int64_t keys, rank_minimum::bound g, double cap, double upper,
                          FeedAll&& feed_all,
                          std::int64_t budget_bytes = kDefaultSelectionBudget) {
  rank_minimum minimum(keys, std::move(g), cap, upper, budget_bytes);
  run_passes(minimum, feed_all);
  return minimum.value();
}

}  // namespace corz
}  // namespace tavik

#endif
