// The .Call entries of the graph stages split over processes: those a worker runs on
// its range of pairs (its normal scores, a pass of its keys into a selection tally, the
// pairs above a cut, psi scores of given pairs) and those the calling process runs
// between them (the subsample's draws, the selections that plan the passes and absorb
// their tallies, the screening of the working set, the neighbourhood lists and the
// edges' q-values). Outputs are R vectors allocated while no native owner is alive, as
// in calls.cpp: what a pass finds waits in a buffer of this file until R has made room.
#include <R.h>
#include <Rinternals.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstring>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>

#include "corsel/corsel.h"
#include "corsel/screening_engine.h"
#include "corz/pair_ranges.h"
#include "corz/pair_scores.h"
#include "corz/pairs_above.h"
#include "corz/pipeline.h"
#include "corz/psi_scores.h"
#include "corz/rank_selection.h"
#include "corz/score_normalisation.h"
#include "corz/tie_order.h"
#include "entries/arguments.h"
#include "host/console.h"
#include "host/entry_guard.h"
#include "host/reason.h"
#include "parallel/parallel.h"

namespace tavik {
namespace host {

// The selected mixture as the R list of calls.cpp, and the screening options of the R
// functions.
SEXP mixture_list(const corsel::mixture_fit& fit);
corsel::screen_options options_for(bool exact, bool empirical_null);

namespace {

using entries::named_list;
using entries::require;

// A fit from the list fit_list builds (k, signal, criterion, null_share, weight, mean,
// scale, shape, criteria, null_mean, null_sd, null); a null_mean that is NA means the
// mixture's own null.
corsel::mixture_fit fit_from(SEXP list) {
  require(TYPEOF(list) == VECSXP && XLENGTH(list) == 12, "a fitted mixture list expected");
  corsel::mixture_fit fit;
  fit.k = Rf_asInteger(VECTOR_ELT(list, 0));
  fit.signal = Rf_asInteger(VECTOR_ELT(list, 1));
  fit.criterion = Rf_asReal(VECTOR_ELT(list, 2));
  fit.null_share = Rf_asReal(VECTOR_ELT(list, 3));
  // k = 0: the theoretical null, no mixture fitted.
  require(fit.k >= 0 && fit.k <= corsel::kMaxReportedComponents, "component count out of range");
  double* parts[] = {fit.weight, fit.mean, fit.scale, fit.shape};
  for (int t = 0; t < 4; ++t) {
    SEXP v = VECTOR_ELT(list, 4 + t);
    require(TYPEOF(v) == REALSXP && XLENGTH(v) == fit.k, "mixture parameters of length k expected");
    for (int c = 1; c <= fit.k; ++c) parts[t][c] = REAL(v)[c - 1];
  }
  SEXP criteria = VECTOR_ELT(list, 8);
  require(TYPEOF(criteria) == REALSXP && XLENGTH(criteria) == corsel::kMaxReportedComponents,
          "a criterion per component count expected");
  for (int c = 1; c <= corsel::kMaxReportedComponents; ++c) fit.criteria[c] = REAL(criteria)[c - 1];
  const double mu = Rf_asReal(VECTOR_ELT(list, 9)), sd = Rf_asReal(VECTOR_ELT(list, 10));
  fit.empirical = !ISNA(mu);
  if (fit.empirical) {
    fit.null_mean = mu;
    fit.null_sd = sd;
  }
  SEXP null = VECTOR_ELT(list, 11);
  require(TYPEOF(null) == LGLSXP && XLENGTH(null) == fit.k, "a null flag per component expected");
  for (int c = 1; c <= fit.k; ++c) fit.null_component[c] = LOGICAL(null)[c - 1] == TRUE;
  return fit;
}

// The rows of a range from c(first_row, last_row); errors in R when they are not rows of p.
corz::pair_rows rows_from(SEXP rows, int p) {
  require(TYPEOF(rows) == INTSXP && XLENGTH(rows) == 2, "rows must be two integers");
  corz::pair_rows r;
  require(corz::rows_of(p, INTEGER(rows)[0], INTEGER(rows)[1], &r), "rows outside the pair list");
  return r;
}

// Tie ranks from R: NULL (index order) or a permutation of 1..p; one-based, or null.
const int* ranks_from(SEXP rank, int p) {
  if (rank == R_NilValue) return nullptr;
  require(TYPEOF(rank) == INTSXP && XLENGTH(rank) == p, "a tie rank per variable expected");
  // R's transient memory: an error below leaves nothing to release.
  char* seen = R_alloc(p + 1, 1);
  std::fill(seen, seen + p + 1, 0);
  for (int v = 0; v < p; ++v) {
    const int r = INTEGER(rank)[v];
    require(r >= 1 && r <= p && !seen[r], "tie ranks must be a permutation of 1..p");
    seen[r] = 1;
  }
  return INTEGER(rank) - 1;
}

// Lists from count[1..p] and the concatenated nodes, checked so that no read leaves them.
struct lists_from {
  lists_from(SEXP count, SEXP node, SEXP rank, int p) : start(1, p) {
    require(TYPEOF(count) == INTSXP && XLENGTH(count) == p, "a count per variable expected");
    require(TYPEOF(node) == INTSXP, "integer list nodes expected");
    std::int64_t total = 0;
    for (int v = 1; v <= p; ++v) {
      const int c = INTEGER(count)[v - 1];
      require(c >= 0 && c <= p - 1, "list count out of range");
      start[v] = static_cast<int>(total);
      total += c;
      require(total <= INT_MAX, "too many list nodes");
    }
    require(total == XLENGTH(node), "list nodes do not match their counts");
    for (R_xlen_t t = 0; t < XLENGTH(node); ++t)
      require(INTEGER(node)[t] >= 1 && INTEGER(node)[t] <= p, "list node out of range");
    view.p = p;
    view.count = INTEGER(count) - 1;
    view.node = INTEGER(node) - 1;
    view.start = start.get();
    view.rank = ranks_from(rank, p);
  }
  offset_vector<int> start;
  corz::list_view view;
};

}  // namespace
}  // namespace host
}  // namespace tavik

namespace tavik {
namespace host {
namespace {

// The kernels' pair index type.
using pair_id = decltype(corz::pair_index(1, 2, 3));

// Pairs a worker that recomputes its keys forms per block of whole rows: 2^25 (256 MB of
// scores), so that the psi stage's set-up per call (the entries among every list and its
// variable) is paid a few times a pass, not once for every few rows.
constexpr std::int64_t kBlockPairs = std::int64_t{1} << 25;
// Keys per chunk when a block is fed to a tally or scanned on the library's threads.
constexpr std::int64_t kFeedChunk = std::int64_t{1} << 18;

// Where a pass finds a worker's keys: the normal scores it holds, or its data, from which
// every block of rows is recomputed with the single-process bits.
struct range_keys {
  corz::pair_rows rows;
  int stage = 1;
  const double* held = nullptr;  // 0-based, rows.pairs() entries
  const corz::centred_data* data = nullptr;
  const corz::list_view* lists = nullptr;
  corz::normal_form form = corz::normal_form::chain;
};

// visit(score, m, first) for consecutive blocks of the range: score[0..m) the normal
// scores of the pairs first..first + m - 1 of the stage.
template <class Visit>
void for_key_blocks(const range_keys& keys, interrupt_poll& interrupt, Visit&& visit) {
  const corz::pair_rows& r = keys.rows;
  if (keys.held) {
    visit(keys.held, static_cast<std::int64_t>(r.pairs()), static_cast<std::int64_t>(r.first_pair));
    return;
  }
  const int p = keys.data->p();
  const std::int64_t most = std::max<std::int64_t>(1, std::min<std::int64_t>(r.pairs(), kBlockPairs));
  offset_vector<double> scratch(1, static_cast<int>(most));
  for (int row = r.first_row; row <= r.last_row;) {
    int last = row;
    std::int64_t m = p - row;
    while (last < r.last_row && m + (p - last - 1) <= most) {
      ++last;
      m += p - last;
    }
    corz::pair_rows block;
    corz::rows_of(p, row, last, &block);
    if (keys.stage == 1) {
      corz::range_correlation_scores(*keys.data, block, scratch.get(), interrupt, keys.form);
    } else {
      corz::range_psi_scores(*keys.data, block, *keys.lists, scratch.get(), interrupt);
      corz::normal_scores(block.pairs(), scratch.get(), interrupt, keys.form);
    }
    visit(static_cast<const double*>(scratch.get() + 1), m, static_cast<std::int64_t>(block.first_pair));
    row = last + 1;
  }
}

// body(from, to) over [0, m) in fixed chunks on the library's threads; true when a
// score[from..to) is NaN.
template <class Body>
bool scan_chunks(const double* score, std::int64_t m, interrupt_poll& interrupt, Body&& body) {
  std::atomic<bool> nan{false};
  parallel::for_chunks(
      parallel::chunks_of(m, kFeedChunk),
      [&](int c, int) {
        const std::int64_t from = c * kFeedChunk, to = std::min(m, from + kFeedChunk);
        body(from, to);
        if (nan.load(std::memory_order_relaxed)) return;
        for (std::int64_t k = from; k < to; ++k)
          if (std::isnan(score[k])) {
            nan.store(true, std::memory_order_relaxed);
            return;
          }
      },
      [&] { interrupt.poll(); });
  return nan.load();
}

// What a pass found, kept here between the native work and R's allocation of its result
// (a failed allocation leaves it to the next pass, which starts by dropping it).
struct pass_buffer {
  std::vector<double> first, second;
  std::vector<unsigned char> bytes;
  void clear() {
    std::vector<double>().swap(first);
    std::vector<double>().swap(second);
    std::vector<unsigned char>().swap(bytes);
  }
};
pass_buffer pending;

// ---- plans and tallies on the wire ----------------------------------------------------
// A flat plan or tally holds whole numbers below 2^53 only, apart from a tally's collected
// keys, so both travel as bytes: LEB128 varints (7 bits a byte), which is exact for every
// such number. A plan's numbers are sent as zigzag differences from the number one region
// record (11 numbers) before, since neighbouring regions differ little: a fine pass's plan
// takes about a fifth of its 8 bytes a number. A tally sends only its nonzero counters, as
// (gap, count) pairs, and its keys as their 8 bytes; its flat form is rebuilt on arrival,
// where the selection checks it as before.
constexpr double kMostWhole = 9007199254740992.0;  // 2^53
constexpr std::int64_t kPlanStride = 11;

void put_varint(std::vector<unsigned char>& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<unsigned char>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<unsigned char>(v));
}

// The varint at `at` (advanced past it); throws std::invalid_argument when cut short.
std::uint64_t get_varint(const unsigned char* bytes, std::size_t length, std::size_t& at) {
  std::uint64_t v = 0;
  for (int shift = 0; shift < 64; shift += 7) {
    if (at >= length) throw std::invalid_argument("cut short");
    const unsigned char b = bytes[at++];
    v |= static_cast<std::uint64_t>(b & 0x7f) << shift;
    if (!(b & 0x80)) return v;
  }
  throw std::invalid_argument("a varint too long");
}

// The whole number v (0 <= v <= 2^53) as an integer; throws std::invalid_argument otherwise.
std::int64_t whole_of(double v) {
  if (!(v >= 0 && v <= kMostWhole) || v != std::floor(v)) throw std::invalid_argument("not whole");
  return static_cast<std::int64_t>(v);
}

std::vector<unsigned char> encode_plan(const std::vector<double>& v) {
  std::vector<unsigned char> out;
  out.reserve(v.size() * 2 + 16);
  put_varint(out, v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    const std::int64_t here = whole_of(v[i]);
    const std::int64_t before = i >= static_cast<std::size_t>(kPlanStride) ? whole_of(v[i - kPlanStride]) : 0;
    const std::int64_t d = here - before;
    put_varint(out, d >= 0 ? static_cast<std::uint64_t>(d) << 1 : (static_cast<std::uint64_t>(-d) << 1) - 1);
  }
  return out;
}

std::vector<double> decode_plan(const unsigned char* bytes, std::size_t length) {
  std::size_t at = 0;
  const std::uint64_t m = get_varint(bytes, length, at);
  if (m > length) throw std::invalid_argument("more numbers than bytes");
  std::vector<double> v(static_cast<std::size_t>(m));
  for (std::size_t i = 0; i < v.size(); ++i) {
    const std::uint64_t z = get_varint(bytes, length, at);
    const std::int64_t d = (z & 1) ? -static_cast<std::int64_t>((z + 1) >> 1) : static_cast<std::int64_t>(z >> 1);
    const std::int64_t before = i >= static_cast<std::size_t>(kPlanStride)
                                    ? static_cast<std::int64_t>(v[i - kPlanStride]) : 0;
    const std::int64_t here = before + d;
    if (here < 0 || static_cast<double>(here) > kMostWhole) throw std::invalid_argument("out of range");
    v[i] = static_cast<double>(here);
  }
  if (at != length) throw std::invalid_argument("bytes left over");
  return v;
}

// A flat tally: tag, pass, counters C, the C counts, NaN keys, keys added, collected K, the
// K keys.
std::vector<unsigned char> encode_tally(const std::vector<double>& v) {
  if (v.size() < 3) throw std::invalid_argument("not a tally");
  const std::int64_t counters = whole_of(v[2]);
  if (static_cast<std::int64_t>(v.size()) < 6 + counters) throw std::invalid_argument("not a tally");
  const std::int64_t keys = whole_of(v[5 + counters]);
  if (static_cast<std::int64_t>(v.size()) != 6 + counters + keys) throw std::invalid_argument("not a tally");
  std::int64_t nonzero = 0;
  for (std::int64_t c = 0; c < counters; ++c) nonzero += v[3 + c] != 0;
  std::vector<unsigned char> out;
  out.reserve(static_cast<std::size_t>(32 + nonzero * 4 + keys * 8));
  for (int h = 0; h < 3; ++h) put_varint(out, whole_of(v[h]));
  put_varint(out, nonzero);
  std::int64_t last = -1;
  for (std::int64_t c = 0; c < counters; ++c) {
    if (v[3 + c] == 0) continue;
    put_varint(out, c - last - 1);
    put_varint(out, whole_of(v[3 + c]));
    last = c;
  }
  for (int h = 3; h < 6; ++h) put_varint(out, whole_of(v[h + counters]));
  const std::size_t at = out.size();
  out.resize(at + static_cast<std::size_t>(keys) * 8);
  if (keys > 0) std::memcpy(out.data() + at, v.data() + 6 + counters, static_cast<std::size_t>(keys) * 8);
  return out;
}

// Adds the tally `bytes` to the flat tally `sum` (empty: the first of a pass): counts,
// NaN keys and keys added summed, collected keys appended, so that the workers' tallies
// of a pass reach the selection as one flat tally. Sums stay exact: they count keys.
void add_tally(const unsigned char* bytes, std::size_t length, std::vector<double>& sum) {
  std::size_t at = 0;
  double head[3];
  for (double& h : head) h = static_cast<double>(get_varint(bytes, length, at));
  if (head[2] > kMostWhole / 16) throw std::invalid_argument("too many counters");
  const std::int64_t counters = static_cast<std::int64_t>(head[2]);
  if (sum.empty()) {
    sum.assign(static_cast<std::size_t>(6 + counters), 0.0);
    std::copy(head, head + 3, sum.begin());
  } else if (sum[0] != head[0] || sum[1] != head[1] || sum[2] != head[2]) {
    throw std::invalid_argument("tallies of different plans");
  }
  const std::uint64_t nonzero = get_varint(bytes, length, at);
  if (nonzero > static_cast<std::uint64_t>(counters)) throw std::invalid_argument("too many counts");
  std::int64_t c = -1;
  for (std::uint64_t t = 0; t < nonzero; ++t) {
    const std::uint64_t gap = get_varint(bytes, length, at);
    if (gap >= static_cast<std::uint64_t>(counters - c - 1)) throw std::invalid_argument("counter out of range");
    c += static_cast<std::int64_t>(gap) + 1;
    sum[3 + c] += static_cast<double>(get_varint(bytes, length, at));
  }
  sum[3 + counters] += static_cast<double>(get_varint(bytes, length, at));  // NaN keys
  sum[4 + counters] += static_cast<double>(get_varint(bytes, length, at));  // keys added
  const std::uint64_t keys = get_varint(bytes, length, at);
  if (keys > length / 8 || keys * 8 != length - at) throw std::invalid_argument("keys cut short");
  sum[5 + counters] += static_cast<double>(keys);
  const std::size_t end = sum.size();
  sum.resize(end + static_cast<std::size_t>(keys));
  if (keys > 0) std::memcpy(sum.data() + end, bytes + at, length - at);
}

SEXP raw_vector_of(const std::vector<unsigned char>& v) {
  SEXP out = PROTECT(Rf_allocVector(RAWSXP, static_cast<R_xlen_t>(v.size())));
  if (!v.empty()) std::memcpy(RAW(out), v.data(), v.size());
  UNPROTECT(1);
  return out;
}

SEXP real_vector_of(const std::vector<double>& v) {
  SEXP out = PROTECT(Rf_allocVector(REALSXP, static_cast<R_xlen_t>(v.size())));
  std::copy(v.begin(), v.end(), REAL(out));
  UNPROTECT(1);
  return out;
}

// Lists from R's list(count, node, rank), or none (NULL) for the correlation stage.
std::unique_ptr<lists_from> lists_of(SEXP lists, int p, int stage) {
  if (stage != 2) return nullptr;
  require(TYPEOF(lists) == VECSXP && XLENGTH(lists) >= 3, "the neighbourhood lists expected");
  return std::make_unique<lists_from>(VECTOR_ELT(lists, 0), VECTOR_ELT(lists, 1),
                                      VECTOR_ELT(lists, 2), p);
}

// The normal form of a worker's keys: 1 normal_score_direct (the R functions' defaults),
// 0 the chain; the calling process sends its own, so that the workers' keys have its bits.
corz::normal_form normal_form_of(SEXP form) {
  const int f = Rf_asInteger(form);
  require(f == 0 || f == 1, "normal form 0 or 1 expected");
  return f == 1 ? corz::normal_form::direct : corz::normal_form::chain;
}

int stage_of(SEXP stage) {
  const int s = Rf_asInteger(stage);
  require(s == 1 || s == 2, "stage 1 or 2 expected");
  return s;
}

// A selection or minimum of the calling process between its passes, behind an external
// pointer; the fit of a minimum lives here, since its null tail refers to it.
struct selection_driver {
  std::unique_ptr<corz::rank_selection> selection;
  std::unique_ptr<corz::rank_minimum> minimum;
  corsel::mixture_fit fit;
  std::unique_ptr<corsel::null_tail> tail;
  std::vector<std::int64_t> ranks;
  bool done() const { return selection ? selection->done() : minimum->done(); }
  const corz::selection_plan& plan() const { return selection ? selection->plan() : minimum->plan(); }
  void absorb(const corz::selection_tally& t) {
    if (selection) selection->absorb(t);
    else minimum->absorb(t);
  }
};

void release_driver(SEXP ptr) {
  delete static_cast<selection_driver*>(R_ExternalPtrAddr(ptr));
  R_ClearExternalPtr(ptr);
}

selection_driver& driver_of(SEXP ptr) {
  require(TYPEOF(ptr) == EXTPTRSXP && R_ExternalPtrAddr(ptr) != nullptr,
          "a selection of this session expected");
  return *static_cast<selection_driver*>(R_ExternalPtrAddr(ptr));
}

// An external pointer that owns nothing yet, with the finalizer that releases a driver.
SEXP new_driver_pointer() {
  SEXP ptr = PROTECT(R_MakeExternalPtr(nullptr, R_NilValue, R_NilValue));
  R_RegisterCFinalizerEx(ptr, release_driver, TRUE);
  UNPROTECT(1);
  return ptr;
}

const char* failure_text(reason why) {
  switch (why) {
    case reason::interrupted: return "interrupted";
    case reason::allocation_failure:
    case reason::out_of_memory: return "out of memory";
    default: return "an internal fault; please report it";
  }
}

std::int64_t budget_of(SEXP budget) {
  const double b = Rf_asReal(budget);
  require(b >= 1 && b <= 9e15, "a budget in bytes expected");
  return static_cast<std::int64_t>(b);
}

}  // namespace
}  // namespace host
}  // namespace tavik

using tavik::host::reason;

extern "C" {

// x: the standardised n x p data; rows: c(first_row, last_row); stage 1 (correlation) or
// 2 (psi, from lists = list(count, node, rank)); keep = c(scores, raw); form: the normal
// form (normal_form_of). Returns
// list(reason, score, raw, nan): the range's normal scores of the stage (when kept), its
// raw psi scores (when kept, stage 2) and whether a formed score is NaN.
SEXP tavik_range_scores_call(SEXP x, SEXP rows, SEXP stage_, SEXP lists_, SEXP keep, SEXP form_) {
  using namespace tavik;
  host::require(TYPEOF(x) == REALSXP && Rf_isMatrix(x), "x must be a double matrix");
  host::require(TYPEOF(keep) == LGLSXP && XLENGTH(keep) == 2, "two flags expected");
  const int n = Rf_nrows(x), p = Rf_ncols(x);
  const corz::pair_rows r = host::rows_from(rows, p);
  const int stage = host::stage_of(stage_);
  const corz::normal_form form = host::normal_form_of(form_);
  const bool want_score = LOGICAL(keep)[0] == TRUE;
  const bool want_raw = stage == 2 && LOGICAL(keep)[1] == TRUE;
  SEXP score = PROTECT(Rf_allocVector(REALSXP, want_score ? r.pairs() : 0));
  SEXP raw = PROTECT(Rf_allocVector(REALSXP, want_raw ? r.pairs() : 0));
  const std::unique_ptr<host::lists_from> lists = host::lists_of(lists_, p, stage);
  bool nan = false;
  const reason why = host::run_guarded([&] {
    if (!want_score && !want_raw) return;
    host::interrupt_poll interrupt;
    corz::centred_data data(REAL(x), n, p);
    const std::int64_t m = r.pairs();
    double* out = want_score ? REAL(score) - 1 : REAL(raw) - 1;
    if (stage == 1) {
      corz::range_correlation_scores(data, r, out, interrupt, form);
    } else {
      corz::range_psi_scores(data, r, lists->view, out, interrupt);
      if (want_score) {
        if (want_raw) std::copy(out + 1, out + 1 + m, REAL(raw));
        corz::normal_scores(m, out, interrupt, form);
      }
    }
    nan = host::scan_chunks(out + 1, m, interrupt, [](std::int64_t, std::int64_t) {});
  });
  const char* names[] = {"reason", "score", "raw", "nan", ""};
  SEXP out = PROTECT(host::named_list(names));
  SET_VECTOR_ELT(out, 0, Rf_ScalarInteger(host::reason_code(why)));
  SET_VECTOR_ELT(out, 1, want_score ? score : R_NilValue);
  SET_VECTOR_ELT(out, 2, want_raw ? raw : R_NilValue);
  SET_VECTOR_ELT(out, 3, Rf_ScalarLogical(nan));
  UNPROTECT(3);
  return out;
}

// One pass over the range's keys of the stage: the normal scores `held` (the worker's
// own, 0-based) or, with held NULL, recomputed from x (and the lists at stage 2) block
// by block. what = "tally": every key into a tally of the plan `arg` (a selection plan as
// bytes, encode_plan), the tally returned as bytes (encode_tally); what = "above": the
// pairs whose key is above the cut `arg`, in pair order, pair indices as doubles; what =
// "both": both in one sweep of the keys, arg = list(plan, cut); form as for
// tavik_range_scores_call. Returns list(reason, nan, tally, index, value), the parts not
// asked for NULL.
SEXP tavik_range_pass_call(SEXP x, SEXP rows, SEXP stage_, SEXP lists_, SEXP held, SEXP what,
                           SEXP arg, SEXP form_) {
  using namespace tavik;
  host::require(TYPEOF(x) == REALSXP && Rf_isMatrix(x), "x must be a double matrix");
  const int n = Rf_nrows(x), p = Rf_ncols(x);
  const corz::pair_rows r = host::rows_from(rows, p);
  const int stage = host::stage_of(stage_);
  const corz::normal_form form = host::normal_form_of(form_);
  host::require(held == R_NilValue || (TYPEOF(held) == REALSXP && XLENGTH(held) == r.pairs()),
                "a held score per pair of the range expected");
  host::require(TYPEOF(what) == STRSXP && XLENGTH(what) == 1, "a pass kind expected");
  const char* kind = CHAR(STRING_ELT(what, 0));
  const bool both = std::strcmp(kind, "both") == 0;
  const bool tally_pass = both || std::strcmp(kind, "tally") == 0;
  const bool above_pass = both || std::strcmp(kind, "above") == 0;
  host::require(tally_pass || above_pass, "pass kind \"tally\", \"above\" or \"both\" expected");
  host::require(!both || (TYPEOF(arg) == VECSXP && XLENGTH(arg) == 2), "a plan and a cut expected");
  SEXP plan_bytes = both ? VECTOR_ELT(arg, 0) : arg;
  SEXP cut_value = both ? VECTOR_ELT(arg, 1) : arg;
  host::require(!tally_pass || TYPEOF(plan_bytes) == RAWSXP, "a selection plan (bytes) expected");
  host::require(!above_pass || (TYPEOF(cut_value) == REALSXP && XLENGTH(cut_value) == 1), "a cut expected");
  host::pending.clear();
  bool nan = false;
  bool bad_plan = false;
  reason why = reason::done;
  {
    // The lists end before R allocates the result.
    const std::unique_ptr<host::lists_from> lists =
        held == R_NilValue ? host::lists_of(lists_, p, stage) : nullptr;
    why = host::run_guarded([&] {
    host::interrupt_poll interrupt;
    std::unique_ptr<corz::centred_data> data;
    if (held == R_NilValue) data = std::make_unique<corz::centred_data>(REAL(x), n, p);
    host::range_keys keys;
    keys.rows = r;
    keys.stage = stage;
    keys.held = held == R_NilValue ? nullptr : REAL(held);
    keys.data = data.get();
    keys.lists = lists ? &lists->view : nullptr;
    keys.form = form;
    corz::selection_plan plan;
    if (tally_pass) {
      try {
        const std::vector<double> flat =
            host::decode_plan(RAW(plan_bytes), static_cast<std::size_t>(XLENGTH(plan_bytes)));
        plan = corz::selection_plan::from_vector(flat.data(), static_cast<std::int64_t>(flat.size()));
      } catch (const std::invalid_argument&) {
        bad_plan = true;
        return;
      }
    }
    const double cut = above_pass ? REAL(cut_value)[0] : 0.0;
    // One sweep of the keys serves both: a worker that recomputes its keys forms them once.
    std::vector<double> flat;
    {
      std::unique_ptr<corz::selection_tally> tally;
      if (tally_pass) tally = std::make_unique<corz::selection_tally>(plan);
      host::for_key_blocks(keys, interrupt, [&](const double* score, std::int64_t m, std::int64_t first) {
        nan = host::scan_chunks(score, m, interrupt, [&](std::int64_t from, std::int64_t to) {
          if (tally) tally->add(score + from, to - from);
        }) || nan;
        if (!above_pass) return;
        const corz::pairs_above above(first, first + m - 1, score, first, cut, &interrupt);
        const std::size_t at = host::pending.first.size();
        host::pending.first.resize(at + above.count());
        host::pending.second.resize(at + above.count());
        above.fill([&](int e, std::int64_t k, double v) {
          host::pending.first[at + e] = static_cast<double>(k);
          host::pending.second[at + e] = v;
        });
      });
      if (tally) flat = tally->to_vector();
    }
    if (tally_pass) host::pending.bytes = host::encode_tally(flat);
  });
  }
  host::require(!bad_plan, "the plan is not a selection plan");
  const char* names[] = {"reason", "nan", "tally", "index", "value", ""};
  SEXP out = PROTECT(host::named_list(names));
  if (tally_pass) SET_VECTOR_ELT(out, 2, host::raw_vector_of(host::pending.bytes));
  if (above_pass) {
    SET_VECTOR_ELT(out, 3, host::real_vector_of(host::pending.first));
    SET_VECTOR_ELT(out, 4, host::real_vector_of(host::pending.second));
  }
  host::pending.clear();
  SET_VECTOR_ELT(out, 0, Rf_ScalarInteger(host::reason_code(why)));
  SET_VECTOR_ELT(out, 1, Rf_ScalarLogical(nan));
  UNPROTECT(1);
  return out;
}

// The selection of the values at `ranks` (1-based, as doubles) among `keys` keys within
// `budget` bytes: an external pointer for the passes (tavik_selection_plan_call,
// tavik_selection_absorb_call, tavik_selection_result_call).
SEXP tavik_rank_selection_call(SEXP keys, SEXP ranks, SEXP budget) {
  using namespace tavik;
  const double total = Rf_asReal(keys);
  host::require(total >= 1 && total <= 9e15, "a key count expected");
  host::require(TYPEOF(ranks) == REALSXP && XLENGTH(ranks) <= INT_MAX, "ranks as doubles expected");
  for (R_xlen_t t = 0; t < XLENGTH(ranks); ++t)
    host::require(REAL(ranks)[t] >= 1 && REAL(ranks)[t] <= total && REAL(ranks)[t] == std::floor(REAL(ranks)[t]),
                  "ranks must be whole numbers in 1..keys");
  const std::int64_t bytes = host::budget_of(budget);
  SEXP ptr = PROTECT(host::new_driver_pointer());
  const reason why = host::run_guarded([&] {
    auto d = std::make_unique<host::selection_driver>();
    d->ranks.resize(static_cast<std::size_t>(XLENGTH(ranks)));
    for (R_xlen_t t = 0; t < XLENGTH(ranks); ++t) d->ranks[t] = static_cast<std::int64_t>(REAL(ranks)[t]);
    d->selection = std::make_unique<corz::rank_selection>(static_cast<std::int64_t>(total), d->ranks.data(),
                                                          static_cast<int>(d->ranks.size()), bytes);
    R_SetExternalPtrAddr(ptr, d.release());
  });
  if (why != reason::done) {
    UNPROTECT(1);
    Rf_error("tavik: the selection could not be set up (%s)", host::failure_text(why));
  }
  UNPROTECT(1);
  return ptr;
}

// The smallest capped fdr min(1, N S0(x_r)/(N - r + 1)) over the ranks r of the N = keys
// keys whose value x_r is at most `upper`, S0 the null tail of fit, as
// non_edge_fdr_minimum forms it; from the histograms of `from` (a selection of the same
// keys, or NULL). An external pointer for the passes, as tavik_rank_selection_call's.
SEXP tavik_rank_minimum_call(SEXP fit, SEXP keys, SEXP upper, SEXP budget, SEXP from) {
  using namespace tavik;
  const double total = Rf_asReal(keys);
  host::require(total >= 1 && total <= 9e15, "a key count expected");
  const std::int64_t bytes = host::budget_of(budget);
  const double cut = Rf_asReal(upper);
  const corz::rank_selection* histograms = nullptr;
  if (from != R_NilValue) {
    host::selection_driver& d = host::driver_of(from);
    host::require(d.selection != nullptr, "a selection expected");
    histograms = d.selection.get();
  }
  SEXP ptr = PROTECT(host::new_driver_pointer());
  const corsel::mixture_fit f = host::fit_from(fit);
  const reason why = host::run_guarded([&] {
    auto d = std::make_unique<host::selection_driver>();
    d->fit = f;
    d->tail = std::make_unique<corsel::null_tail>(d->fit);
    const corsel::null_tail* tail = d->tail.get();
    const double N = total;
    // The in-memory minimum's bits: N S0(x) divided by the exact count N - r + 1.
    corz::rank_minimum::bound g = [tail, N](std::int64_t r, double x) {
      return N * (*tail)(x) / (N - static_cast<double>(r) + 1);
    };
    if (histograms)
      d->minimum = std::make_unique<corz::rank_minimum>(*histograms, std::move(g), 1.0, cut, bytes);
    else
      d->minimum = std::make_unique<corz::rank_minimum>(static_cast<std::int64_t>(total), std::move(g),
                                                        1.0, cut, bytes);
    R_SetExternalPtrAddr(ptr, d.release());
  });
  if (why != reason::done) {
    UNPROTECT(1);
    Rf_error("tavik: the minimum could not be set up (%s)", host::failure_text(why));
  }
  UNPROTECT(1);
  return ptr;
}

// The next pass's plan as bytes (encode_plan), or NULL when the selection is done.
SEXP tavik_selection_plan_call(SEXP ptr) {
  using namespace tavik;
  host::selection_driver& d = host::driver_of(ptr);
  if (d.done()) return R_NilValue;
  host::pending.clear();
  const reason why = host::run_guarded([&] { host::pending.bytes = host::encode_plan(d.plan().to_vector()); });
  if (why != reason::done) Rf_error("tavik: the selection's plan could not be formed (%s)", host::failure_text(why));
  SEXP out = PROTECT(host::raw_vector_of(host::pending.bytes));
  host::pending.clear();
  UNPROTECT(1);
  return out;
}

// The tallies of one pass (a list of tallies as bytes, encode_tally, one per range) merged
// and absorbed.
SEXP tavik_selection_absorb_call(SEXP ptr, SEXP tallies) {
  using namespace tavik;
  host::selection_driver& d = host::driver_of(ptr);
  host::require(TYPEOF(tallies) == VECSXP && XLENGTH(tallies) >= 1, "a list of tallies expected");
  for (R_xlen_t t = 0; t < XLENGTH(tallies); ++t)
    host::require(TYPEOF(VECTOR_ELT(tallies, t)) == RAWSXP, "tallies as bytes expected");
  bool refused = false;
  const reason why = host::run_guarded([&] {
    try {
      std::vector<double> flat;
      for (R_xlen_t t = 0; t < XLENGTH(tallies); ++t) {
        SEXP v = VECTOR_ELT(tallies, t);
        host::add_tally(RAW(v), static_cast<std::size_t>(XLENGTH(v)), flat);
      }
      corz::selection_tally merged(d.plan());
      merged.merge_vector(flat.data(), static_cast<std::int64_t>(flat.size()));
      std::vector<double>().swap(flat);
      d.absorb(merged);
    } catch (const std::invalid_argument&) {
      refused = true;
    }
  });
  host::require(!refused, "the tallies do not belong to the selection's pass or miss keys");
  if (why != reason::done) Rf_error("tavik: the selection's tallies could not be absorbed (%s)", host::failure_text(why));
  return R_NilValue;
}

// When done: a selection's values at its ranks (in the order given), or a minimum's value.
SEXP tavik_selection_result_call(SEXP ptr) {
  using namespace tavik;
  host::selection_driver& d = host::driver_of(ptr);
  host::require(d.done(), "the selection is not done");
  if (d.minimum) return Rf_ScalarReal(d.minimum->value());
  const R_xlen_t m = static_cast<R_xlen_t>(d.ranks.size());
  SEXP out = PROTECT(Rf_allocVector(REALSXP, m));
  for (R_xlen_t t = 0; t < m; ++t) REAL(out)[t] = d.selection->value(static_cast<int>(t));
  UNPROTECT(1);
  return out;
}

// Raw psi scores of the given pairs (pair indices as doubles) from the lists:
// list(reason, psi).
SEXP tavik_pairs_psi_call(SEXP x, SEXP count, SEXP node, SEXP rank, SEXP pairs) {
  using namespace tavik;
  host::require(TYPEOF(x) == REALSXP && Rf_isMatrix(x), "x must be a double matrix");
  const int n = Rf_nrows(x), p = Rf_ncols(x);
  host::require(TYPEOF(pairs) == REALSXP && XLENGTH(pairs) <= INT_MAX, "pair indices expected");
  const int m = static_cast<int>(XLENGTH(pairs));
  const double all = static_cast<double>(corz::pair_count(p));
  for (int e = 0; e < m; ++e)
    host::require(REAL(pairs)[e] >= 1 && REAL(pairs)[e] <= all, "pair index out of range");
  SEXP psi = PROTECT(Rf_allocVector(REALSXP, m));
  host::lists_from lists(count, node, rank, p);
  const reason why = host::run_guarded([&] {
    host::interrupt_poll interrupt;
    corz::centred_data data(REAL(x), n, p);
    std::vector<host::pair_id> index(static_cast<std::size_t>(m));
    for (int e = 0; e < m; ++e) index[e] = static_cast<host::pair_id>(REAL(pairs)[e]);
    corz::psi_of_pairs(data, lists.view, index.data(), m, REAL(psi), interrupt);
  });
  const char* names[] = {"reason", "psi", ""};
  SEXP out = PROTECT(host::named_list(names));
  SET_VECTOR_ELT(out, 0, Rf_ScalarInteger(host::reason_code(why)));
  SET_VECTOR_ELT(out, 1, psi);
  UNPROTECT(2);
  return out;
}

// The ranks (1-based, ascending score, as doubles) that the stratified subsample of at
// most `subsample_rows` of `pairs` pairs takes, drawn from R's generator as the
// single-process subsample draws them; empty when no subsample is drawn.
SEXP tavik_subsample_ranks_call(SEXP pairs, SEXP subsample_rows) {
  using namespace tavik;
  const double total = Rf_asReal(pairs);
  tavik::host::require(total >= 0 && total <= 9e15, "pair count out of range");
  const int most = Rf_asInteger(subsample_rows);
  tavik::host::require(most >= corz::kSubsampleLimit && most <= corsel::kEngineCapacity,
                       "the subsample's rows must lie in 100000..2000000");
  const std::int64_t N = static_cast<std::int64_t>(total);
  const int width = corz::subsample_width(N, most);
  const std::int64_t rows = width > 1 ? N / width + (N % width > 0 ? 1 : 0) : 0;
  SEXP rank = PROTECT(Rf_allocVector(REALSXP, rows));
  if (rows > 0) {
    double* out = REAL(rank);
    corz::draw_subsample_ranks(N, width, [&](int row, std::int64_t r) { out[row - 1] = static_cast<double>(r); });
  }
  UNPROTECT(1);
  return rank;
}

// The screening of a drawn working set (first, second, score) by corsel (stage 1) or
// pcorsel (stage 2) and the cut at alpha. ints: k_max, k_min, sweeps, stage, the theoretical
// null's bound. flags:
// exact, verbose, empirical null. Returns list(reason, rows, cut, fit, table_min), table_min the
// running minimum at the last row not above the cut (used when every pair was screened).
SEXP tavik_screen_rows_call(SEXP first, SEXP second, SEXP score, SEXP ints, SEXP alpha,
                            SEXP flags) {
  using namespace tavik;
  const R_xlen_t rows = XLENGTH(score);
  host::require(TYPEOF(first) == INTSXP && TYPEOF(second) == INTSXP && TYPEOF(score) == REALSXP &&
                    XLENGTH(first) == rows && XLENGTH(second) == rows &&
                    rows <= corsel::kEngineCapacity,
                "a working set of at most 2000000 rows expected");
  host::require(TYPEOF(ints) == INTSXP && XLENGTH(ints) == 5, "5 integer settings expected");
  host::require(TYPEOF(flags) == LGLSXP && XLENGTH(flags) == 3, "3 flags expected");
  corz::graph_settings settings;
  settings.k_max = INTEGER(ints)[0];
  settings.k_min = INTEGER(ints)[1];
  settings.sweeps = INTEGER(ints)[2];
  const int stage = INTEGER(ints)[3];
  host::require(settings.k_max <= corsel::kMaxReportedComponents, "too many components");
  settings.options = host::options_for(LOGICAL(flags)[0] == TRUE, LOGICAL(flags)[2] == TRUE);
  settings.options.theoretical_below = INTEGER(ints)[4];
  settings.order_free = LOGICAL(flags)[0] != TRUE;
  settings.tail_check = LOGICAL(flags)[0] != TRUE;
  const double a = Rf_asReal(alpha);
  corz::stage_result result;
  double table_min = INFINITY;
  const int n = static_cast<int>(rows);
  {
    host::console_scope console(LOGICAL(flags)[1] != TRUE);
    const reason why = host::run_guarded([&] {
      offset_matrix<double> table(1, std::max(1, n), 1, 4);
      corz::screen_rows(n, INTEGER(first) - 1, INTEGER(second) - 1, REAL(score) - 1, table.get(),
                        stage, settings, a, result);
      if (result.reason == reason::done)
        table_min = corz::table_fdr_minimum(table.get(), n, result.cut);
    });
    if (why != reason::done) result.reason = why;
  }
  const char* names[] = {"reason", "rows", "cut", "fit", "table_min", ""};
  SEXP out = PROTECT(host::named_list(names));
  SET_VECTOR_ELT(out, 0, Rf_ScalarInteger(host::reason_code(result.reason)));
  SET_VECTOR_ELT(out, 1, Rf_ScalarInteger(result.rows));
  SET_VECTOR_ELT(out, 2, Rf_ScalarReal(result.cut));
  SET_VECTOR_ELT(out, 3, result.fit.k > 0 || result.fit.empirical ? host::mixture_list(result.fit)
                                                                 : R_NilValue);
  SET_VECTOR_ELT(out, 4, Rf_ScalarReal(table_min));
  UNPROTECT(1);
  return out;
}

// The neighbourhood lists from the pairs above the cut (pair indices in pair order and
// their scores), cut to M per variable, with the tie ranks (NULL: index order):
// list(count, node, rank).
SEXP tavik_neighbour_lists_call(SEXP p_, SEXP max_neighbours, SEXP index, SEXP score, SEXP rank) {
  using namespace tavik;
  const int p = Rf_asInteger(p_);
  host::require(p >= 2, "p must be at least 2");
  const int* tie = host::ranks_from(rank, p);
  host::require(TYPEOF(index) == REALSXP && TYPEOF(score) == REALSXP &&
                    XLENGTH(index) == XLENGTH(score),
                "pair indices (doubles) and scores expected");
  const R_xlen_t m = XLENGTH(index);
  const double all = static_cast<double>(corz::pair_count(p));
  for (R_xlen_t t = 0; t < m; ++t)
    host::require(REAL(index)[t] >= 1 && REAL(index)[t] <= all &&
                      REAL(index)[t] == std::floor(REAL(index)[t]) &&
                      (t == 0 || REAL(index)[t] > REAL(index)[t - 1]),
                  "pair indices must be ascending pairs of p variables");
  const int keep = std::max(0, Rf_asInteger(max_neighbours));
  SEXP count = PROTECT(Rf_allocVector(INTSXP, p));
  SEXP node = R_NilValue;
  int listed = 0;
  // The lists are built twice (sizes, then nodes) so that no native owner is alive when
  // R allocates the node vector.
  for (int pass = 0; pass < 2; ++pass) {
    const reason why = host::run_guarded([&] {
      const std::unique_ptr<corz::neighbour_lists> owned =
          corz::neighbour_lists_of(p, keep, tie, [&](auto&& add) {
            int i = 0, j = 0;
            for (R_xlen_t t = 0; t < m; ++t) {
              corz::pair_nodes(static_cast<host::pair_id>(REAL(index)[t]), p, &i, &j);
              add(i, j, REAL(score)[t]);
            }
          });
      const corz::neighbour_lists& lists = *owned;
      int at = 0;
      for (int v = 1; v <= p; ++v) {
        INTEGER(count)[v - 1] = lists.count[v];
        if (pass == 1)
          for (int t = 1; t <= lists.count[v]; ++t) INTEGER(node)[at + t - 1] = lists.node[lists.start[v] + t];
        at += lists.count[v];
      }
      listed = at;
    });
    if (why != reason::done) {
      UNPROTECT(pass == 0 ? 1 : 2);
      Rf_error("tavik: the neighbourhood lists could not be built (%s)",
               why == reason::interrupted ? "interrupted" : "out of memory");
    }
    if (pass == 0) node = PROTECT(Rf_allocVector(INTSXP, listed));
  }
  const char* names[] = {"count", "node", "rank", ""};
  SEXP out = PROTECT(host::named_list(names));
  SET_VECTOR_ELT(out, 0, count);
  SET_VECTOR_ELT(out, 1, node);
  SET_VECTOR_ELT(out, 2, rank);
  UNPROTECT(3);
  return out;
}

// The columns' tie ranks (column_tie_ranks) of the n x p double matrix x.
SEXP tavik_column_ranks_call(SEXP x) {
  using namespace tavik;
  host::require(TYPEOF(x) == REALSXP && Rf_isMatrix(x), "x must be a double matrix");
  const int n = Rf_nrows(x), p = Rf_ncols(x);
  SEXP rank = PROTECT(Rf_allocVector(INTSXP, p));
  const reason why = host::run_guarded([&] { corz::column_tie_ranks(REAL(x), n, p, INTEGER(rank) - 1); });
  UNPROTECT(1);
  if (why != reason::done) Rf_error("tavik: the columns' tie ranks could not be formed");
  return rank;
}

// The q-values of the edges (their psi normal scores in pair order) among N pairs (a
// double).
SEXP tavik_edge_qvalues_call(SEXP fit, SEXP pairs, SEXP normal, SEXP non_edge_min) {
  using namespace tavik;
  const corsel::mixture_fit f = host::fit_from(fit);
  host::require(TYPEOF(normal) == REALSXP && XLENGTH(normal) <= INT_MAX, "edge scores expected");
  const int edges = static_cast<int>(XLENGTH(normal));
  SEXP q = PROTECT(Rf_allocVector(REALSXP, edges));
  const reason why = host::run_guarded([&] {
    corz::edge_qvalues(static_cast<host::pair_id>(Rf_asReal(pairs)), edges, REAL(normal), f,
                       Rf_asReal(non_edge_min), REAL(q));
  });
  UNPROTECT(1);
  if (why != reason::done) Rf_error("tavik: the edges' q-values could not be formed");
  return q;
}

}  // extern "C"
