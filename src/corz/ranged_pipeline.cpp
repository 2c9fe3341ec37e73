// The ranged stages: every pass visits the ranges in pair order and either reads a
// range's keys from the held array or forms them again from the centred data. What the
// in-memory stages read from a sorted array of every pair (the subsample's values at its
// drawn ranks, the fdr minimum over the non-edges) is read here from the keys' values
// and ranks alone, so the order in which ranges and threads form their keys never shows.
#include "corz/ranged_pipeline.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <limits>
#include <new>
#include <utility>
#include <type_traits>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "arrays/arrays.h"
#include "corsel/corsel.h"
#include "corz/pair_scores.h"
#include "corz/pairs_above.h"
#include "corz/rank_selection.h"
#include "corz/score_normalisation.h"
#include "host/host.h"
#include "parallel/parallel.h"

namespace tavik {
namespace corz {

namespace {

// One-based storage of n doubles, left unwritten: every entry is written before it is
// read, so no page is touched twice.
std::unique_ptr<double[]> unwritten_doubles(std::int64_t n) {
  std::unique_ptr<double[]> out(new double[static_cast<std::size_t>(n) + 1]);
  if (n > (1 << 20)) tavik::detail::advise_huge_pages(out.get() + 1, static_cast<std::size_t>(n) * 8);
  return out;
}

// The selection's budget for counters and collected keys. A pass is cheap over held keys
// and a full recomputation of a stage otherwise, so the budget is what lets the passes
// stay at three (a top-bits histogram, finer cells of the cells holding ranks, their
// keys): the finer pass's counters and the keys it leaves to collect both grow as
// sqrt(ranks x keys), and 40 sqrt(ranks x keys) bytes gave three passes from 2e8 keys
// and 1e5 ranks (p = 20,000; 179 MB) to 5e9 keys and 5e5 ranks (p = 100,000; the 2 GB
// cap), where 64 MB took four and five. At least 64 MB, which spares small calls the
// serial sort of a fully collected pass.
std::int64_t selection_budget(std::int64_t pairs, std::int64_t rows) {
  const double want = 40.0 * std::sqrt(static_cast<double>(pairs) * static_cast<double>(rows));
  const double least = static_cast<double>(std::int64_t{64} << 20);
  const double most = static_cast<double>(std::int64_t{2} << 30);
  return static_cast<std::int64_t>(std::min(most, std::max(least, want)));
}

// Gives the pages of freed blocks back to the system. glibc keeps a freed block's pages in
// its arena, and the arena of a worker thread serves no other thread, so the tallies,
// collected keys and sorted cells that one selection pass frees (about 50 MB at
// p = 20,000, much of it on the worker threads) would otherwise stay resident under the
// next pass's and the edge stage's, all above the held scores.
void release_free_pages() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

// Keys per block fed to a selection tally.
constexpr std::int64_t kFeedBlock = 1 << 16;

// Rows of the working set at stratum width `width`, as graph_storage sizes it: every pair
// at width 1, else one a full block and one from the shorter last, never fewer than the
// fixed subsample's min(N, 100000).
int rows_at_width(std::int64_t pairs, int width) {
  const std::int64_t least = std::min<std::int64_t>(pairs, kSubsampleLimit);
  if (width <= 1) return static_cast<int>(pairs);
  const std::int64_t drawn = pairs / width + (pairs % width > 0 ? 1 : 0);
  return static_cast<int>(std::max(drawn, least));
}

std::int64_t packed_bytes(int n, int count) {
  return static_cast<std::int64_t>((count + 3) / 4) * 4 * n * 8;
}

}  // namespace

std::int64_t tail_pairs_of(int p, int max_neighbours) {
  const std::int64_t listed = static_cast<std::int64_t>(p) * (4 * std::max(max_neighbours, 0) + 40);
  return std::min(pair_count(p), std::max<std::int64_t>(listed, std::int64_t{1} << 16));
}

std::int64_t tail_values_of(int p, std::int64_t tail_pairs) {
  const std::int64_t pairs = pair_count(p);
  return std::min(pairs, std::max(tail_pairs, std::min(pairs / 64, std::int64_t{1} << 24)));
}

std::int64_t range_pairs_target(int p, int threads) {
  const std::int64_t wanted = std::max<std::int64_t>(std::int64_t{1} << 24,
                                                     std::int64_t{24} * std::max(threads, 1) * p);
  return std::min<std::int64_t>(wanted, std::int64_t{1} << 30);
}

std::vector<pair_rows> pair_ranges_of(int p, int rows_per_range, std::int64_t target) {
  std::vector<pair_rows> out;
  int first = 1;
  while (first <= p - 1) {
    int last = first;
    if (rows_per_range > 0) {
      last = std::min(p - 1, first + rows_per_range - 1);
    } else {
      std::int64_t pairs = p - first;
      while (last < p - 1 && pairs + (p - last - 1) <= target) {
        ++last;
        pairs += p - last;
      }
    }
    pair_rows r;
    rows_of(p, first, last, &r);
    out.push_back(r);
    first = last + 1;
  }
  return out;
}

std::int64_t ranged_storage_bytes(int n, int p, int max_neighbours, pair_storage storage,
                                  int subsample_rows) {
  const std::int64_t pairs = pair_count(p);
  const std::int64_t rows = pairs < kSubsampleLimit ? pairs : kSubsampleLimit;
  const std::int64_t pointer = sizeof(void*);
  const std::int64_t threads = parallel::thread_count();
  const std::int64_t p64 = p, m = std::max(max_neighbours, 0);
  std::int64_t bytes = packed_bytes(n, p) + 16 * p64;  // the centred data, diagonals
  // The range kernels' rows per thread: eight covariance rows (correlation), or a
  // chunk's rows and its neighbours' (psi), and their packed columns; the blocks among
  // each list and its variable.
  const std::int64_t room = (m <= 15 ? 4 : 1) * (m + 1);
  bytes += threads * std::max<std::int64_t>(8, room) * (p64 * 8 + pointer) +
           threads * packed_bytes(n, static_cast<int>(std::max<std::int64_t>(8, room)));
  bytes += p64 * (m + 1) * (m + 1) * 8 + p64 * 4 * threads;
  if (storage == pair_storage::hold) {
    bytes += pairs * 8;
  } else {
    bytes += 8 * std::min<std::int64_t>(pairs, range_pairs_target(p, static_cast<int>(threads)) + p64);
  }
  bytes += rows * (4 + 4 + 8) + rows * (4 * 8 + pointer) + rows * (3 * 4 + 8 + 8);  // working set
  // The counting selection: its budget (counters and collected keys, at most 25 bytes a
  // key), a top-bits histogram per thread and the drawn ranks.
  // Beside it, the pairs above a bound that its passes keep (index and score, a block's
  // copy of them, and the psi stage's sorted images of their keys).
  if (stratum_width(pairs) > 1)
    bytes += std::min<std::int64_t>(selection_budget(pairs, std::min<std::int64_t>(pairs, subsample_rows)),
                                    25 * pairs) +
             threads * (1LL << 19) + rows * 16 + 48 * tail_pairs_of(p, max_neighbours) +
             32 * tail_values_of(p, tail_pairs_of(p, max_neighbours));
  // The pairs above the correlation cut (index and score) and the lists they give, as
  // graph_storage_bytes allows for them; the edges (index, nodes, three values) as many
  // again.
  const std::int64_t listed = p64 * (4 * m + 40);
  bytes += 16 * std::min(listed / 2, pairs) + 12 * std::min(listed, 2 * pairs) + p64 * 20;
  bytes += 40 * std::min(listed / 2, pairs);
  return bytes;
}

// The pairs whose keys lie above a bound, kept by a selection pass while it feeds the
// keys (in cache, once per block of a range) for the cut that follows the selection:
// when the cut is at or above the bound, the pairs above the cut are among them and the
// pass that would collect them is spared. Beside them, the values above a lower bound,
// where the psi stage's fdr minimum over the non-edges is sought (the keys nearest below
// the cut and some way under it), so that the minimum needs no pass when its candidates
// lie there. The bounds come from the histograms of the passes before, so that what is
// kept stays within its counts.
struct pair_tail {
  static constexpr double none = std::numeric_limits<double>::quiet_NaN();
  double bound = none;         // pairs above it kept; NaN: none kept
  double value_bound = none;   // values above it kept (at most `bound`); NaN: none
  std::vector<std::int64_t> pair;  // ascending
  std::vector<double> value;       // the pairs' keys
  std::vector<double> lower;       // the values above value_bound and not above bound
  // Per block of the range being fed, what it keeps, joined in block order.
  std::vector<std::vector<std::pair<std::int64_t, double>>> block;
  std::vector<std::vector<double>> block_lower;

  void clear() {
    bound = value_bound = none;
    std::vector<std::int64_t>().swap(pair);
    std::vector<double>().swap(value);
    std::vector<double>().swap(lower);
    decltype(block)().swap(block);
    decltype(block_lower)().swap(block_lower);
  }
  // Whether every key above `cut` is among the pairs kept.
  bool covers(double cut) const { return bound == bound && cut == cut && cut >= bound; }
  // The block's keys v[0..size-1], of pairs first.. on.
  void keep(int c, const double* v, std::int64_t size, std::int64_t first) {
    auto& out = block[static_cast<std::size_t>(c)];
    out.clear();
    for (std::int64_t k = 0; k < size; ++k)
      if (v[k] > bound) out.emplace_back(first + k, v[k]);
    if (!(value_bound < bound)) return;
    auto& low = block_lower[static_cast<std::size_t>(c)];
    low.clear();
    for (std::int64_t k = 0; k < size; ++k)
      if (v[k] > value_bound && !(v[k] > bound)) low.push_back(v[k]);
  }
  void join(int chunks) {
    for (int c = 0; c < chunks; ++c) {
      for (const auto& e : block[static_cast<std::size_t>(c)]) {
        pair.push_back(e.first);
        value.push_back(e.second);
      }
      if (value_bound < bound) {
        const auto& low = block_lower[static_cast<std::size_t>(c)];
        lower.insert(lower.end(), low.begin(), low.end());
      }
    }
  }
};

struct ranged_graph::state {
  state(const double* x, int n_, int p_, const graph_settings& g, const ranged_plan& plan_)
      : n(n_),
        p(p_),
        pairs(pair_count(p_)),
        settings(g),
        plan(plan_),
        data(x, n_, p_),
        ranges(pair_ranges_of(p_, plan_.rows_per_range,
                              range_pairs_target(p_, parallel::thread_count()))),
        width(subsample_width(pairs, plan_.subsample_rows)),
        rows_capacity(rows_at_width(pairs, width)),
        set_first(1, rows_capacity),
        set_second(1, rows_capacity),
        set_score(1, rows_capacity),
        table(1, rows_capacity, 1, 4),
        budget(plan_.selection_bytes > 0 ? plan_.selection_bytes
                                         : selection_budget(pairs, rows_capacity)),
        tail_most(plan_.tail_pairs > 0 ? plan_.tail_pairs : tail_pairs_of(p_, g.max_neighbours)),
        value_most(tail_values_of(p_, tail_most)) {
    std::int64_t widest = 1;
    for (const pair_rows& r : ranges) widest = std::max(widest, r.pairs());
    if (plan.storage == pair_storage::hold)
      held = unwritten_doubles(pairs);
    else
      buffer = unwritten_doubles(widest);
  }

  // visit(rows, keys) for every range in pair order, keys[1..m] the range's normal
  // scores of the given stage (1: correlation, 2: psi).
  template <class Visit>
  void for_each_range(int stage, Visit&& visit) {
    for (const pair_rows& r : ranges) {
      const std::int64_t shift = r.first_pair - 1;
      const double* keys = nullptr;
      if (held) {
        keys = held.get() + shift;
      } else {
        double* b = buffer.get();
        if (stage == 1) {
          range_correlation_scores(data, r, b, interrupt, settings.normal);
        } else if (plan.psi) {
          normal_scores(r.pairs(), plan.psi + shift, b, interrupt, settings.normal);
        } else {
          range_psi_scores(data, r, *blocks, b, interrupt);
          normal_scores(r.pairs(), b, interrupt, settings.normal);
        }
        keys = b;
      }
      visit(r, keys);
      advance(r);
    }
  }

  // The share of the pair list up to the end of range r, to the progress display.
  void advance(const pair_rows& r) {
    if (progress) progress->pass_fraction(static_cast<double>(r.last_pair) / pairs);
  }

  void announce(stage_progress* shown, int index, const char* name) {
    progress = shown;
    if (progress) progress->stage(index, name);
  }

  // Drives a selection protocol to its end over the stage's keys, each pass announced as
  // "<what> pass <k>"; also(rows, keys), when given, sees every range of every pass. With
  // `kept` (a rank_selection's passes), every pass after the first also keeps the pairs
  // above the bound its histograms give, in place of the last pass's.
  template <class Driver, class Also>
  void run_passes(Driver& driver, int stage, int index, const char* what,
                  stage_progress* shown, Also&& also, pair_tail* kept = nullptr) {
    while (!driver.done()) {
      release_free_pages();  // the last pass's tally is gone
      std::snprintf(pass_name, sizeof pass_name, "%s pass %d", what, driver.passes() + 1);
      announce(shown, index, pass_name);
      selection_tally tally(driver.plan());
      pair_tail* tail = nullptr;
      if constexpr (std::is_same_v<Driver, rank_selection>) {
        if (kept && driver.passes() >= 1) {
          kept->clear();
          // The psi stage's edges are far fewer than the correlation stage's pairs above
          // its cut (a list's worth against a few a variable): an eighth of the pairs,
          // and the values below them for the minimum at half the bytes.
          const std::int64_t most = stage == 2 ? std::max<std::int64_t>(tail_most / 8, 1) : tail_most;
          kept->bound = driver.tail_bound(most);
          kept->value_bound = stage == 2 ? driver.tail_bound(value_most) : kept->bound;
          if (!(kept->value_bound < kept->bound)) kept->value_bound = kept->bound;
          // At most `most` pairs and value_most values lie above the bounds: room for
          // them at once, so that the sets never regrow (a regrowth holds the old and the
          // new array together); nothing is written ahead, so a freshly mapped block costs
          // only the pages the set fills.
          kept->pair.reserve(static_cast<std::size_t>(most));
          kept->value.reserve(static_cast<std::size_t>(most));
          if (kept->value_bound < kept->bound)
            kept->lower.reserve(static_cast<std::size_t>(value_most));
          tail = kept;
        }
      }
      for_each_range(stage, [&](const pair_rows& r, const double* keys) {
        const std::int64_t m = r.pairs();
        const int chunks = parallel::chunks_of(m, kFeedBlock);
        if (tail) {
          tail->block.resize(static_cast<std::size_t>(chunks));
          tail->block_lower.resize(static_cast<std::size_t>(chunks));
        }
        parallel::for_chunks(
            chunks,
            [&](int c, int) {
              const std::int64_t from = static_cast<std::int64_t>(c) * kFeedBlock;
              const std::int64_t size = std::min(kFeedBlock, m - from);
              const double* v = keys + 1 + from;
              tally.add(v, size);
              if (tail) tail->keep(c, v, size, r.first_pair + from);
            },
            [&] { interrupt.poll(); });
        if (tail) tail->join(chunks);
        if constexpr (!std::is_same_v<std::decay_t<Also>, std::nullptr_t>) also(r, keys);
      });
      if (tail) {
        decltype(tail->block)().swap(tail->block);
        decltype(tail->block_lower)().swap(tail->block_lower);
      }
      driver.absorb(std::move(tally));
    }
    release_free_pages();
  }

  int n, p;
  std::int64_t pairs;
  graph_settings settings;
  ranged_plan plan;
  centred_data data;
  std::vector<pair_rows> ranges;
  int width, rows_capacity;
  std::unique_ptr<double[]> held, buffer;
  offset_vector<int> set_first, set_second;
  offset_vector<double> set_score;
  offset_matrix<double> table;
  // The counting selection of the current stage's subsample; the psi stage's histograms
  // start the fdr minimum of the edge stage.
  std::unique_ptr<rank_selection> selection;
  std::int64_t budget, tail_most, value_most;
  // The pairs above a bound kept by the current stage's selection.
  pair_tail tail;
  char pass_name[48] = "";
  stage_progress* progress = nullptr;
  list_view view;
  std::unique_ptr<psi_blocks> blocks;  // the psi stage's, formed once from the lists
  host::interrupt_poll interrupt;
};

ranged_graph::ranged_graph(const double* by_variable, int n, int p, const graph_settings& settings,
                           const ranged_plan& plan)
    : pairs_(pair_count(p)), s_(std::make_unique<state>(by_variable, n, p, settings, plan)) {}

ranged_graph::~ranged_graph() = default;

// The working set of a stage into set_first/set_second/set_score; returns its rows.
// Every pair in pair order when the pairs are not subsampled; otherwise the values at
// the drawn ranks. The engines copy a row's nodes into their table and read nothing but
// its score, and a rank's value is all a pass over keys gives, so subsampled rows carry
// no nodes (zeros).
int ranged_graph::stage_rows(int stage, int progress_index, stage_progress* progress) {
  state& s = *s_;
  if (s.width <= 1) {
    s.for_each_range(stage, [&](const pair_rows& r, const double* keys) {
      for_pair_range(s.p, r.first_pair, r.last_pair, [&](std::int64_t k, int i, int j) {
        const int row = static_cast<int>(k);
        s.set_first[row] = i;
        s.set_second[row] = j;
        s.set_score[row] = keys[k - r.first_pair + 1];
      });
    });
    return static_cast<int>(s.pairs);
  }
  // The ranks are drawn before any key is read (the draws do not depend on the scores),
  // then their values are found by counting passes over the keys.
  std::vector<std::int64_t> rank(static_cast<std::size_t>(s.rows_capacity) + 1);
  const int rows = draw_subsample_ranks(s.pairs, s.width, [&](int row, std::int64_t r) {
    rank[static_cast<std::size_t>(row - 1)] = r;
  });
  // The psi stage's selection also finds the smallest key, so that the lowest cell, which
  // the fdr minimum always looks into, is known when the selection is done.
  int targets = rows;
  if (stage == 2) rank[static_cast<std::size_t>(targets++)] = 1;
  s.selection = std::make_unique<rank_selection>(s.pairs, rank.data(), targets, s.budget);
  const char* what = stage == 1 ? "correlation" : "psi";
  s.tail.clear();
  s.run_passes(*s.selection, stage, progress_index, what, progress, nullptr, &s.tail);
  for (int row = 1; row <= rows; ++row) {
    s.set_first[row] = 0;
    s.set_second[row] = 0;
    s.set_score[row] = s.selection->value(row - 1);
  }
  return rows;
}

stage_result ranged_graph::correlation_stage(stage_progress* progress) {
  state& s = *s_;
  stage_result result;
  s.announce(progress, 1, "correlation scores");
  if (s.held)
    for (const pair_rows& r : s.ranges) {
      range_correlation_scores(s.data, r, s.held.get() + r.first_pair - 1, s.interrupt,
                               s.settings.normal);
      s.advance(r);
    }
  s.announce(progress, 2, "correlation screening");
  const int rows = stage_rows(1, 2, progress);
  s.selection.reset();
  screen_rows(rows, s.set_first.get(), s.set_second.get(), s.set_score.get(), s.table.get(), 1,
              s.settings, s.settings.alpha1, result);
  if (result.reason != host::reason::done) {
    s.tail.clear();
    return result;
  }

  s.announce(progress, 3, "psi scores");
  // The pairs above the cut in pair order, then the lists they give, as the in-memory
  // psi stage forms them from its array of correlation normal scores.
  std::vector<std::int64_t> above;
  std::vector<double> value;
  if (s.tail.covers(result.cut)) {
    // Taken from the pairs the selection's last pass kept.
    const std::size_t kept = s.tail.pair.size();
    std::size_t found = 0;
    for (std::size_t t = 0; t < kept; ++t) found += s.tail.value[t] > result.cut;
    above.reserve(found);
    value.reserve(found);
    for (std::size_t t = 0; t < kept; ++t)
      if (s.tail.value[t] > result.cut) {
        above.push_back(s.tail.pair[t]);
        value.push_back(s.tail.value[t]);
      }
    s.tail.clear();
  } else {
    s.tail.clear();
    s.for_each_range(1, [&](const pair_rows& r, const double* keys) {
      const pairs_above found(r.first_pair, r.last_pair, keys, r.first_pair - 1, result.cut,
                              &s.interrupt);
      const std::size_t at = above.size();
      above.resize(at + static_cast<std::size_t>(found.count()));
      value.resize(above.size());
      found.fill([&](std::int64_t e, std::int64_t k, double v) {
        above[at + e] = k;
        value[at + e] = v;
      });
    });
  }
  const int keep = s.settings.max_neighbours < 0 ? 0 : s.settings.max_neighbours;
  lists_ = neighbour_lists_of(s.p, keep, s.settings.column_rank, [&](auto&& add) {
    int i = 1, j = 2;
    std::int64_t at = 1;  // the last pair found and its nodes
    for (std::size_t t = 0; t < above.size(); ++t) {
      const std::int64_t k = above[t];
      if (j + (k - at) <= s.p)
        j += static_cast<int>(k - at);
      else
        pair_nodes(k, s.p, &i, &j);
      at = k;
      add(i, j, value[t]);
    }
  });
  std::vector<std::int64_t>().swap(above);
  std::vector<double>().swap(value);
  s.view.p = s.p;
  s.view.count = lists_->count.get();
  s.view.node = lists_->node.get();
  s.view.start = lists_->start.get();
  s.view.rank = s.settings.column_rank;
  s.blocks = std::make_unique<psi_blocks>(s.data, s.view, s.interrupt);

  // Raw psi scores into the caller's vector when kept; held: their normal scores.
  if (s.held || s.plan.psi) {
    for (const pair_rows& r : s.ranges) {
      const std::int64_t shift = r.first_pair - 1;
      double* raw = s.plan.psi ? s.plan.psi + shift : s.held.get() + shift;
      range_psi_scores(s.data, r, *s.blocks, raw, s.interrupt);
      if (s.held) normal_scores(r.pairs(), raw, s.held.get() + shift, s.interrupt, s.settings.normal);
      s.advance(r);
    }
    // Every later pass reads the psi scores (held or kept), never forms them again: the
    // blocks (p (M + 1)^2 doubles, 19 MB at p = 20,000) go before the psi stage's passes.
    s.blocks.reset();
  }
  return result;
}

stage_result ranged_graph::psi_stage(stage_progress* progress) {
  state& s = *s_;
  stage_result result;
  s.announce(progress, 4, "psi screening");
  const int rows = stage_rows(2, 4, progress);
  screen_rows(rows, s.set_first.get(), s.set_second.get(), s.set_score.get(), s.table.get(), 2,
              s.settings, s.settings.alpha2, result);
  if (result.reason != host::reason::done) s.tail.clear();
  psi_result_ = result;
  return result;
}

void ranged_graph::edge_stage(stage_progress* progress) {
  state& s = *s_;
  const stage_result& psi = psi_result_;
  s.announce(progress, 5, "edges and q-values");
  std::vector<std::int64_t> pair;
  // The pairs above the cut of one range, appended in pair order.
  auto collect = [&](const pair_rows& r, const double* keys) {
    const pairs_above found(r.first_pair, r.last_pair, keys, r.first_pair - 1, psi.cut,
                            &s.interrupt);
    const std::size_t at = pair.size(), count = static_cast<std::size_t>(found.count());
    pair.resize(at + count);
    edges_.first.resize(at + count);
    edges_.second.resize(at + count);
    edges_.normal.resize(at + count);
    found.fill_with_nodes(s.p, [&](std::int64_t e, std::int64_t k, int i, int j, double v) {
      pair[at + e] = k;
      edges_.first[at + e] = i;
      edges_.second[at + e] = j;
      edges_.normal[at + e] = v;
    });
  };
  double non_edge_min = 0.0;
  bool collected = false;
  if (s.width <= 1) {
    non_edge_min = table_fdr_minimum(s.table.get(), psi.rows, psi.cut);
  } else {
    pair_tail& kept = s.tail;
    if (kept.covers(psi.cut)) {
      // The edges are among the pairs the selection's last pass kept.
      int i = 1, j = 2;
      std::int64_t at = 1;  // the last pair walked to and its nodes
      for (std::size_t t = 0; t < kept.pair.size(); ++t) {
        if (!(kept.value[t] > psi.cut)) continue;
        const std::int64_t k = kept.pair[t];
        if (j + (k - at) <= s.p)
          j += static_cast<int>(k - at);
        else
          pair_nodes(k, s.p, &i, &j);
        at = k;
        pair.push_back(k);
        edges_.first.push_back(i);
        edges_.second.push_back(j);
        edges_.normal.push_back(kept.value[t]);
      }
      collected = true;
    }
    // The capped fdr N S0(x_r)/(N - r + 1) over the non-edge ranks, from the histograms
    // of the psi stage's selection and the keys its last pass kept; a pass it still
    // needs also collects the edges when they are not known yet.
    const corsel::null_tail tail(psi.fit);
    const std::int64_t N = s.pairs;
    auto g = [&](std::int64_t r, double x) {
      return static_cast<double>(N) * tail(x) / static_cast<double>(N - r + 1);
    };
    std::unique_ptr<rank_minimum> minimum;
    if (kept.value_bound == kept.value_bound) {
      // Every value above value_bound once: the pairs' and the lower ones.
      kept.lower.reserve(kept.lower.size() + kept.value.size());
      kept.lower.insert(kept.lower.end(), kept.value.begin(), kept.value.end());
      std::vector<std::int64_t>().swap(kept.pair);
      std::vector<double>().swap(kept.value);
      release_free_pages();  // what the fits freed, before the tail is sorted beside its values
      minimum = std::make_unique<rank_minimum>(std::move(*s.selection), kept.value_bound,
                                               std::move(kept.lower), g, 1.0, psi.cut, s.budget);
    } else {
      minimum = std::make_unique<rank_minimum>(std::move(*s.selection), g, 1.0, psi.cut, s.budget);
    }
    s.selection.reset();
    kept.clear();
    const bool known = collected;
    s.run_passes(*minimum, 2, 5, "edges", progress, [&](const pair_rows& r, const double* keys) {
      if (!known && minimum->passes() == 0) collect(r, keys);
    });
    collected = known || minimum->passes() > 0;
    non_edge_min = minimum->value();
  }
  if (!collected) s.for_each_range(2, collect);
  // No pass is left: the held keys and the range buffer go now, before the edges' raw psi
  // scores and the caller's result are formed (the caller keeps this object until then).
  s.held.reset();
  s.buffer.reset();
  const int edges = static_cast<int>(pair.size());
  edges_.raw.resize(pair.size());
  edges_.q.resize(pair.size());
  if (s.plan.psi) {
    for (int e = 0; e < edges; ++e) edges_.raw[e] = s.plan.psi[pair[e]];
  } else {
    psi_of_pairs(s.data, s.view, pair.data(), edges, edges_.raw.data(), s.interrupt);
  }
  edge_qvalues(s.pairs, edges, edges_.normal.data(), psi.fit, non_edge_min, edges_.q.data());
}

}  // namespace corz
}  // namespace tavik
