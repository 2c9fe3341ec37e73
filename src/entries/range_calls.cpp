// The .Call entries of the graph stages split over processes: those a worker runs on
// its range of pairs (scores, psi scores, keys in brackets, pairs above a cut) and those
// the calling process runs between them (the subsample's draws, the screening of the
// working set, the neighbourhood lists, fdr values and the edges' q-values). Outputs
// are R vectors allocated before any native owner exists, as in calls.cpp.
#include <R.h>
#include <Rinternals.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>

#include "corsel/corsel.h"
#include "corsel/screening_engine.h"
#include "corz/pair_ranges.h"
#include "corz/pair_scores.h"
#include "corz/pairs_above.h"
#include "corz/pipeline.h"
#include "corz/psi_scores.h"
#include "corz/score_normalisation.h"
#include "corz/tie_order.h"
#include "entries/arguments.h"
#include "host/console.h"
#include "host/entry_guard.h"
#include "host/reason.h"

namespace tavik {
namespace host {

// The selected mixture as the R list of calls.cpp, and the screening options of the R
// functions.
SEXP mixture_list(const corsel::mixture_fit& fit);
corsel::screen_options options_for(bool exact, bool empirical_null);

namespace {

using entries::named_list;
using entries::require;

bool any_nan(const double* x, int m) {  // x[1..m]
  for (int k = 1; k <= m; ++k)
    if (std::isnan(x[k])) return true;
  return false;
}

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

using tavik::host::reason;

extern "C" {

// x: the standardised n x p data; rows: c(first_row, last_row). Returns list(reason,
// score, order, nan): the normal scores of the range's correlation scores and their
// ascending order (not formed when a score is NaN).
SEXP tavik_range_correlation_call(SEXP x, SEXP rows) {
  using namespace tavik;
  host::require(TYPEOF(x) == REALSXP && Rf_isMatrix(x), "x must be a double matrix");
  const int n = Rf_nrows(x), p = Rf_ncols(x);
  const corz::pair_rows r = host::rows_from(rows, p);
  SEXP score = PROTECT(Rf_allocVector(REALSXP, r.pairs()));
  SEXP order = PROTECT(Rf_allocVector(INTSXP, r.pairs()));
  bool nan = false;
  const reason why = host::run_guarded([&] {
    host::interrupt_poll interrupt;
    corz::centred_data data(REAL(x), n, p);
    corz::range_correlation_scores(data, r, REAL(score) - 1, interrupt);
    nan = host::any_nan(REAL(score) - 1, r.pairs());
    if (!nan) corz::ascending_order(r.pairs(), REAL(score) - 1, INTEGER(order) - 1, &interrupt);
  });
  const char* names[] = {"reason", "score", "order", "nan", ""};
  SEXP out = PROTECT(host::named_list(names));
  SET_VECTOR_ELT(out, 0, Rf_ScalarInteger(host::reason_code(why)));
  SET_VECTOR_ELT(out, 1, score);
  SET_VECTOR_ELT(out, 2, order);
  SET_VECTOR_ELT(out, 3, Rf_ScalarLogical(nan));
  UNPROTECT(3);
  return out;
}

// The psi scores of the range from the lists (count, node), written over the range's
// score vector as their normal scores, with their ascending order written over `order`:
// both are the worker's own state vectors, referenced nowhere else. keep_raw: also
// return the raw psi scores. Returns list(reason, raw, nan).
SEXP tavik_range_psi_call(SEXP x, SEXP rows, SEXP count, SEXP node, SEXP rank, SEXP score,
                          SEXP order, SEXP keep_raw) {
  using namespace tavik;
  host::require(TYPEOF(x) == REALSXP && Rf_isMatrix(x), "x must be a double matrix");
  const int n = Rf_nrows(x), p = Rf_ncols(x);
  const corz::pair_rows r = host::rows_from(rows, p);
  host::require(TYPEOF(score) == REALSXP && XLENGTH(score) == r.pairs(), "a score per pair expected");
  host::require(TYPEOF(order) == INTSXP && XLENGTH(order) == r.pairs(), "an order entry per pair expected");
  const bool raw_wanted = Rf_asLogical(keep_raw) == TRUE;
  host::lists_from lists(count, node, rank, p);
  SEXP raw = PROTECT(Rf_allocVector(REALSXP, raw_wanted ? r.pairs() : 0));
  bool nan = false;
  const reason why = host::run_guarded([&] {
    host::interrupt_poll interrupt;
    corz::centred_data data(REAL(x), n, p);
    double* s = REAL(score) - 1;
    corz::range_psi_scores(data, r, lists.view, s, interrupt);
    if (raw_wanted) std::copy(s + 1, s + 1 + r.pairs(), REAL(raw));
    corz::normal_scores(r.pairs(), s, interrupt);
    nan = host::any_nan(s, r.pairs());
    if (!nan) corz::ascending_order(r.pairs(), s, INTEGER(order) - 1, &interrupt);
  });
  const char* names[] = {"reason", "raw", "nan", ""};
  SEXP out = PROTECT(host::named_list(names));
  SET_VECTOR_ELT(out, 0, Rf_ScalarInteger(host::reason_code(why)));
  SET_VECTOR_ELT(out, 1, raw_wanted ? raw : R_NilValue);
  SET_VECTOR_ELT(out, 2, Rf_ScalarLogical(nan));
  UNPROTECT(2);
  return out;
}

// Keys of a range in brackets [lo, hi) of (value, pair index): for bracket g, a[g] and
// b[g] count the range's keys below lo and below hi, and the keys at sorted positions
// a + o + s d (s = 0, 1, ... while below b) come back with their value, pair index and
// position, d = 1 when b - a <= most, else ceil((b - a) / most), and the offset
// o = floor(phase d) (phase in [0, 1)), so that ranges given different phases return
// keys at different fractions of their share of a bracket.
// Returns list(a, b, d, o, value, index, position).
SEXP tavik_range_brackets_call(SEXP score, SEXP order, SEXP first_pair, SEXP lo_value,
                               SEXP lo_index, SEXP hi_value, SEXP hi_index, SEXP most,
                               SEXP phase) {
  using namespace tavik;
  host::require(TYPEOF(score) == REALSXP && TYPEOF(order) == INTSXP &&
                    XLENGTH(score) == XLENGTH(order) && XLENGTH(score) <= INT_MAX,
                "scores and their order expected");
  const R_xlen_t g = XLENGTH(lo_value);
  host::require(TYPEOF(lo_value) == REALSXP && TYPEOF(hi_value) == REALSXP &&
                    TYPEOF(lo_index) == INTSXP && TYPEOF(hi_index) == INTSXP &&
                    XLENGTH(hi_value) == g && XLENGTH(lo_index) == g && XLENGTH(hi_index) == g,
                "brackets expected");
  const int m = static_cast<int>(XLENGTH(score));
  for (int k = 0; k < m; ++k)
    host::require(INTEGER(order)[k] >= 1 && INTEGER(order)[k] <= m, "order out of range");
  const int cap = std::max(1, Rf_asInteger(most));
  const double shift = Rf_asReal(phase);
  host::require(shift >= 0 && shift < 1, "a phase in [0, 1) expected");
  corz::sorted_keys keys{REAL(score) - 1, INTEGER(order) - 1, Rf_asInteger(first_pair), m};
  SEXP a = PROTECT(Rf_allocVector(INTSXP, g));
  SEXP b = PROTECT(Rf_allocVector(INTSXP, g));
  SEXP d = PROTECT(Rf_allocVector(INTSXP, g));
  SEXP o = PROTECT(Rf_allocVector(INTSXP, g));
  double total = 0;
  for (R_xlen_t t = 0; t < g; ++t) {
    const int lo = keys.count_below(REAL(lo_value)[t], INTEGER(lo_index)[t]);
    int hi = keys.count_below(REAL(hi_value)[t], INTEGER(hi_index)[t]);
    if (hi < lo) hi = lo;
    const int width = hi - lo;
    const int step = width <= cap ? 1 : static_cast<int>((static_cast<std::int64_t>(width) + cap - 1) / cap);
    const int offset = width == 0 ? 0 : std::min(width - 1, static_cast<int>(std::floor(shift * step)));
    INTEGER(a)[t] = lo;
    INTEGER(b)[t] = hi;
    INTEGER(d)[t] = step;
    INTEGER(o)[t] = offset;
    total += width == 0 ? 0 : (width - offset + step - 1) / step;
  }
  host::require(total <= INT_MAX, "too many keys asked for");
  const R_xlen_t size = static_cast<R_xlen_t>(total);
  SEXP value = PROTECT(Rf_allocVector(REALSXP, size));
  SEXP index = PROTECT(Rf_allocVector(INTSXP, size));
  SEXP position = PROTECT(Rf_allocVector(INTSXP, size));
  R_xlen_t at = 0;
  for (R_xlen_t t = 0; t < g; ++t)
    for (int s = INTEGER(a)[t] + INTEGER(o)[t]; s < INTEGER(b)[t]; s += INTEGER(d)[t]) {
      REAL(value)[at] = keys.value(s);
      INTEGER(index)[at] = keys.index(s);
      INTEGER(position)[at] = s;
      ++at;
    }
  const char* names[] = {"a", "b", "d", "o", "value", "index", "position", ""};
  SEXP out = PROTECT(host::named_list(names));
  SEXP parts[] = {a, b, d, o, value, index, position};
  for (int t = 0; t < 7; ++t) SET_VECTOR_ELT(out, t, parts[t]);
  UNPROTECT(8);
  return out;
}

// How many of the range's keys lie below each key (value[t], index[t]): an integer
// vector, each entry a binary search in the range's sorted keys.
SEXP tavik_range_counts_call(SEXP score, SEXP order, SEXP first_pair, SEXP value, SEXP index) {
  using namespace tavik;
  host::require(TYPEOF(score) == REALSXP && TYPEOF(order) == INTSXP &&
                    XLENGTH(score) == XLENGTH(order) && XLENGTH(score) <= INT_MAX,
                "scores and their order expected");
  host::require(TYPEOF(value) == REALSXP && TYPEOF(index) == INTSXP &&
                    XLENGTH(value) == XLENGTH(index),
                "keys expected");
  const int m = static_cast<int>(XLENGTH(score));
  for (int k = 0; k < m; ++k)
    host::require(INTEGER(order)[k] >= 1 && INTEGER(order)[k] <= m, "order out of range");
  corz::sorted_keys keys{REAL(score) - 1, INTEGER(order) - 1, Rf_asInteger(first_pair), m};
  const R_xlen_t g = XLENGTH(value);
  SEXP count = PROTECT(Rf_allocVector(INTSXP, g));
  for (R_xlen_t t = 0; t < g; ++t) INTEGER(count)[t] = keys.count_below(REAL(value)[t], INTEGER(index)[t]);
  UNPROTECT(1);
  return count;
}

// The range's pairs whose score is above cut, in pair order: list(index, value).
SEXP tavik_range_above_call(SEXP score, SEXP first_pair, SEXP cut) {
  using namespace tavik;
  host::require(TYPEOF(score) == REALSXP, "scores expected");
  const R_xlen_t m = XLENGTH(score);
  const double c = Rf_asReal(cut);
  const int first = Rf_asInteger(first_pair);
  host::require(m <= INT_MAX, "a range of at most 2^31 - 1 pairs expected");
  // The compaction of the pipeline on this range (scores 0-based, pair first at 0). The
  // outputs are sized by a counting pass with no native owner alive, then filled.
  int count = 0;
  reason why = host::run_guarded([&] {
    count = corz::pairs_above(first, first + m - 1, REAL(score), first, c).count();
  });
  if (why != reason::done) Rf_error("tavik: the pairs above the cut could not be counted");
  SEXP index = PROTECT(Rf_allocVector(INTSXP, count));
  SEXP value = PROTECT(Rf_allocVector(REALSXP, count));
  why = host::run_guarded([&] {
    corz::pairs_above(first, first + m - 1, REAL(score), first, c)
        .fill([&](int e, std::int64_t k, double v) {
          INTEGER(index)[e] = static_cast<int>(k);
          REAL(value)[e] = v;
        });
  });
  if (why != reason::done) {
    UNPROTECT(2);
    Rf_error("tavik: the pairs above the cut could not be listed");
  }
  const char* names[] = {"index", "value", ""};
  SEXP out = PROTECT(host::named_list(names));
  SET_VECTOR_ELT(out, 0, index);
  SET_VECTOR_ELT(out, 1, value);
  UNPROTECT(3);
  return out;
}

// Raw psi scores of the given pairs (pair indices) from the lists: list(reason, psi).
SEXP tavik_pairs_psi_call(SEXP x, SEXP count, SEXP node, SEXP rank, SEXP pairs) {
  using namespace tavik;
  host::require(TYPEOF(x) == REALSXP && Rf_isMatrix(x), "x must be a double matrix");
  const int n = Rf_nrows(x), p = Rf_ncols(x);
  host::require(TYPEOF(pairs) == INTSXP && XLENGTH(pairs) <= INT_MAX, "pair indices expected");
  const int m = static_cast<int>(XLENGTH(pairs));
  const std::int64_t all = corz::pair_count(p);
  for (int e = 0; e < m; ++e)
    host::require(INTEGER(pairs)[e] >= 1 && INTEGER(pairs)[e] <= all, "pair index out of range");
  host::lists_from lists(count, node, rank, p);
  SEXP psi = PROTECT(Rf_allocVector(REALSXP, m));
  const reason why = host::run_guarded([&] {
    host::interrupt_poll interrupt;
    corz::centred_data data(REAL(x), n, p);
    corz::psi_of_pairs(data, lists.view, INTEGER(pairs), m, REAL(psi), interrupt);
  });
  const char* names[] = {"reason", "psi", ""};
  SEXP out = PROTECT(host::named_list(names));
  SET_VECTOR_ELT(out, 0, Rf_ScalarInteger(host::reason_code(why)));
  SET_VECTOR_ELT(out, 1, psi);
  UNPROTECT(2);
  return out;
}

// The ranks (1-based, ascending score) that the stratified subsample of at most
// `subsample_rows` of `pairs` pairs takes, drawn from R's generator as the
// single-process subsample draws them; empty when no subsample is drawn.
SEXP tavik_subsample_ranks_call(SEXP pairs, SEXP subsample_rows) {
  using namespace tavik;
  const double total = Rf_asReal(pairs);
  tavik::host::require(total >= 0 && total <= INT_MAX, "pair count out of range");
  const int most = Rf_asInteger(subsample_rows);
  tavik::host::require(most >= corz::kSubsampleLimit && most <= corsel::kEngineCapacity,
                       "the subsample's rows must lie in 100000..2000000");
  const int N = static_cast<int>(total);
  const int width = corz::subsample_width(N, most);
  const int rows = width > 1 ? N / width + (N % width > 0 ? 1 : 0) : 0;
  SEXP rank = PROTECT(Rf_allocVector(INTSXP, rows));
  if (rows > 0) corz::subsample_ranks(N, width, INTEGER(rank) - 1);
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
  host::require(TYPEOF(index) == INTSXP && TYPEOF(score) == REALSXP &&
                    XLENGTH(index) == XLENGTH(score),
                "pair indices and scores expected");
  const R_xlen_t m = XLENGTH(index);
  const std::int64_t all = corz::pair_count(p);
  for (R_xlen_t t = 0; t < m; ++t)
    host::require(INTEGER(index)[t] >= 1 && INTEGER(index)[t] <= all &&
                      (t == 0 || INTEGER(index)[t] > INTEGER(index)[t - 1]),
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
              corz::pair_nodes(INTEGER(index)[t], p, &i, &j);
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

// min(1, N S0(value)/(N - rank + 1)) for every (rank, value), S0 the null tail of fit.
SEXP tavik_fdr_call(SEXP fit, SEXP pairs, SEXP rank, SEXP value) {
  using namespace tavik;
  const corsel::mixture_fit f = host::fit_from(fit);
  const int N = Rf_asInteger(pairs);
  host::require(TYPEOF(rank) == INTSXP && TYPEOF(value) == REALSXP && XLENGTH(rank) == XLENGTH(value),
                "ranks and values expected");
  const R_xlen_t m = XLENGTH(rank);
  SEXP out = PROTECT(Rf_allocVector(REALSXP, m));
  const corsel::null_tail tail(f);
  for (R_xlen_t t = 0; t < m; ++t) {
    double q = N * tail(REAL(value)[t]) / (N - INTEGER(rank)[t] + 1);
    if (q > 1.0) q = 1.0;
    REAL(out)[t] = q;
  }
  UNPROTECT(1);
  return out;
}

// The q-values of the edges (their psi normal scores in pair order) among N pairs.
SEXP tavik_edge_qvalues_call(SEXP fit, SEXP pairs, SEXP normal, SEXP non_edge_min) {
  using namespace tavik;
  const corsel::mixture_fit f = host::fit_from(fit);
  host::require(TYPEOF(normal) == REALSXP && XLENGTH(normal) <= INT_MAX, "edge scores expected");
  const int edges = static_cast<int>(XLENGTH(normal));
  SEXP q = PROTECT(Rf_allocVector(REALSXP, edges));
  const reason why = host::run_guarded([&] {
    corz::edge_qvalues(Rf_asInteger(pairs), edges, REAL(normal), f, Rf_asReal(non_edge_min), REAL(q));
  });
  UNPROTECT(1);
  if (why != reason::done) Rf_error("tavik: the edges' q-values could not be formed");
  return q;
}

}  // extern "C"
