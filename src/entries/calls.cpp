// The .Call entries behind the R functions: R vectors in, R values out, no file and no
// console text to search. Each entry allocates and protects its outputs first, runs the
// pipeline under the guard with R's memory lent to it (so a long jump can skip no C++
// owner), and only once every owner is gone builds what is left and returns the reason
// as a number; the R functions turn reasons into conditions.
#include <R.h>
#include <Rinternals.h>
#include <R_ext/Print.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#ifndef _WIN32
#include <pthread.h>
#include <signal.h>
#endif

#include "continuization/continuization.h"
#include "corsel/corsel.h"
#include "corsel/screening_engine.h"
#include "corz/pair_scores.h"
#include "corz/pairs_above.h"
#include "corz/pipeline.h"
#include "corz/psi_scores.h"
#include "corz/ranged_pipeline.h"
#include "corz/score_normalisation.h"
#include "corz/tie_order.h"
#include "entries/arguments.h"
#include "host/console.h"
#include "host/console_progress.h"
#include "host/entry_guard.h"
#include "host/reason.h"
#include "parallel/parallel.h"
#include "random/variates.h"
#include "tavik.h"

namespace tavik {
namespace host {
namespace {

using entries::flag_at;
using entries::int_at;
using entries::real_at;
using entries::require;

// The selected mixture as an R list: k, signal, criterion, null share and the one-based
// parameters as vectors of length k (in fit order).
SEXP fit_list(const corsel::mixture_fit& fit) {
  const int k = std::min(std::max(fit.k, 0), corsel::kMaxReportedComponents);
  const char* names[] = {"k", "signal", "criterion", "null_share", "weight", "mean", "scale",
                         "shape", "criteria", "null_mean", "null_sd", "null", ""};
  SEXP out = PROTECT(Rf_mkNamed(VECSXP, names));
  SET_VECTOR_ELT(out, 0, Rf_ScalarInteger(fit.k));
  SET_VECTOR_ELT(out, 1, Rf_ScalarInteger(fit.signal));
  SET_VECTOR_ELT(out, 2, Rf_ScalarReal(fit.criterion));
  SET_VECTOR_ELT(out, 3, Rf_ScalarReal(fit.null_share));
  const double* parts[] = {fit.weight, fit.mean, fit.scale, fit.shape};
  for (int t = 0; t < 4; ++t) {
    SEXP v = Rf_allocVector(REALSXP, k);
    SET_VECTOR_ELT(out, 4 + t, v);
    for (int c = 1; c <= k; ++c) REAL(v)[c - 1] = parts[t][c];
  }
  SEXP criteria = Rf_allocVector(REALSXP, corsel::kMaxReportedComponents);
  SET_VECTOR_ELT(out, 8, criteria);
  for (int c = 1; c <= corsel::kMaxReportedComponents; ++c) REAL(criteria)[c - 1] = fit.criteria[c];
  SET_VECTOR_ELT(out, 9, Rf_ScalarReal(fit.empirical ? fit.null_mean : NA_REAL));
  SET_VECTOR_ELT(out, 10, Rf_ScalarReal(fit.empirical ? fit.null_sd : NA_REAL));
  SEXP null = Rf_allocVector(LGLSXP, k);
  SET_VECTOR_ELT(out, 11, null);
  for (int c = 1; c <= k; ++c) LOGICAL(null)[c - 1] = fit.null_component[c] ? TRUE : FALSE;
  UNPROTECT(1);
  return out;
}

SEXP stage_list(const corz::stage_result& r, bool ran) {
  const char* names[] = {"reason", "rows", "cut", "fit", ""};
  SEXP out = PROTECT(Rf_mkNamed(VECSXP, names));
  SET_VECTOR_ELT(out, 0, Rf_ScalarInteger(ran ? reason_code(r.reason) : NA_INTEGER));
  SET_VECTOR_ELT(out, 1, Rf_ScalarInteger(r.rows));
  SET_VECTOR_ELT(out, 2, Rf_ScalarReal(r.cut));
  // k = 0 with an empirical null is the theoretical null: no mixture, but a null.
  SET_VECTOR_ELT(out, 3, ran && (r.fit.k > 0 || r.fit.empirical) ? fit_list(r.fit) : R_NilValue);
  UNPROTECT(1);
  return out;
}

}  // namespace

SEXP mixture_list(const corsel::mixture_fit& fit) { return fit_list(fit); }

corsel::screen_options options_for(bool exact, bool empirical_null) {
  corsel::screen_options o;
  o.series = exact ? corsel::series_form::term_by_term : corsel::series_form::closed;
  // The R functions offer K_min = 1, the null-only fit; K_min >= 2 runs as before.
  o.null_only = true;
  o.empirical_null = empirical_null;
  return o;
}

corz::normal_form normal_form_for(bool exact, bool chain) {
  return exact || chain ? corz::normal_form::chain : corz::normal_form::direct;
}

// The settings both graph entries read, checked: x an n x p double matrix; ints
// max_neighbours, k_max, k_min, sweeps, the theoretical null's bound and, optionally, the
// most pairs the subsample of a stage holds (100,000 without it, into *subsample_rows);
// reals alpha1, alpha2; flags exact, verbose, progress, psi stage, empirical null and,
// optionally, the chain for the normal scores under the defaults (a test option's).
corz::graph_settings graph_call_settings(SEXP x, SEXP ints, SEXP reals, SEXP flags,
                                         int* subsample_rows) {
  require(TYPEOF(x) == REALSXP && Rf_isMatrix(x), "x must be a double matrix");
  require(TYPEOF(ints) == INTSXP && (XLENGTH(ints) == 5 || XLENGTH(ints) == 6),
          "5 or 6 integer settings expected");
  require(TYPEOF(reals) == REALSXP && XLENGTH(reals) == 2, "2 real settings expected");
  require(TYPEOF(flags) == LGLSXP && (XLENGTH(flags) == 5 || XLENGTH(flags) == 6),
          "5 or 6 flags expected");
  *subsample_rows = XLENGTH(ints) == 6 ? int_at(ints, 5) : corz::kSubsampleLimit;
  require(*subsample_rows >= corz::kSubsampleLimit && *subsample_rows <= corsel::kEngineCapacity,
          "the subsample's rows must lie in 100000..2000000");
  corz::graph_settings settings;
  settings.max_neighbours = int_at(ints, 0);
  settings.k_max = int_at(ints, 1);
  settings.k_min = int_at(ints, 2);
  settings.sweeps = int_at(ints, 3);
  settings.alpha1 = real_at(reals, 0);
  settings.alpha2 = real_at(reals, 1);
  settings.options = options_for(flag_at(flags, 0), flag_at(flags, 4));
  settings.options.theoretical_below = int_at(ints, 4);
  settings.order_free = !flag_at(flags, 0);
  settings.tail_check = !flag_at(flags, 0);
  settings.normal = normal_form_for(flag_at(flags, 0), XLENGTH(flags) == 6 && flag_at(flags, 5));
  return settings;
}

}  // namespace host
}  // namespace tavik

using tavik::host::reason;

extern "C" {

// x: an n x p double matrix. ints: max_neighbours, k_max, k_min, sweeps, the theoretical
// null's bound (screen_options::theoretical_below) and, optionally, the most pairs the
// subsample of a stage holds (100,000 without it). reals: alpha1,
// alpha2. flags: exact, verbose, progress, psi stage (FALSE: the correlation stage
// alone), empirical null (the central null in both stages).
// Returns list(reason, correlation, psi, psi_scores, edge_i, edge_j, edge_q, list_count,
// list_node): the last two are the correlation stage's neighbourhood lists (count per
// variable, then the nodes of every list in turn), from which any pair's psi score can
// be formed again; empty when that stage ended without a cut.
SEXP tavik_graph_call(SEXP x, SEXP ints, SEXP reals, SEXP flags) {
  using namespace tavik;
  int subsample_rows = 0;
  corz::graph_settings settings = host::graph_call_settings(x, ints, reals, flags, &subsample_rows);
  const int n = Rf_nrows(x), p = Rf_ncols(x);
  const bool both_stages = host::flag_at(flags, 3);
  const bool verbose = host::flag_at(flags, 1);

  reason overall = corz::graph_arguments_reason(n, p);
  if (settings.k_max > corsel::kMaxReportedComponents) overall = reason::refused;
  const R_xlen_t pairs = overall == reason::done ? static_cast<R_xlen_t>(corz::pair_count(p)) : 0;

  // Outputs first: the psi scores, and for the psi stage the normal-score scratch that
  // the storage borrows; nothing native exists yet.
  SEXP psi = PROTECT(Rf_allocVector(REALSXP, pairs));
  SEXP scratch = PROTECT(Rf_allocVector(REALSXP, both_stages ? pairs : 0));
  SEXP rank = PROTECT(Rf_allocVector(INTSXP, settings.order_free && pairs > 0 ? p : 0));
  // The lists hold at most min(M, p - 1) nodes a variable; cut to their length below.
  const int list_keep = std::max(0, std::min(settings.max_neighbours, p - 1));
  SEXP list_count = PROTECT(Rf_allocVector(INTSXP, pairs > 0 ? p : 0));
  SEXP list_node = PROTECT(Rf_allocVector(INTSXP, pairs > 0 ? static_cast<R_xlen_t>(p) * list_keep : 0));
  std::fill(INTEGER(list_count), INTEGER(list_count) + XLENGTH(list_count), 0);
  R_xlen_t listed = 0;

  corz::stage_result correlation, psi_stage;
  bool correlation_ran = false, psi_ran = false;
  corz::edge_summary edges;
  host::console_progress progress(host::flag_at(flags, 2));
  if (overall == reason::done) {
    host::console_scope console(!verbose);
    correlation_ran = true;
    overall = host::run_guarded([&] {
      corz::graph_loans loans;
      loans.psi = REAL(psi) - 1;
      if (both_stages) loans.score = REAL(scratch) - 1;
      if (XLENGTH(rank) > 0) {
        corz::column_tie_ranks(REAL(x), n, p, INTEGER(rank) - 1);
        settings.column_rank = INTEGER(rank) - 1;
      }
      corz::graph_storage s(n, p, corz::subsample_width(corz::pair_count(p), subsample_rows),
                            loans);
      correlation = corz::run_correlation_stage(s, REAL(x), corz::data_layout::by_variable,
                                                settings, &progress);
      if (correlation.reason != reason::done) return correlation.reason;
      // The lists the psi scores were formed on, built again from the same normal scores,
      // cut and tie ranks (the psi pass keeps its own only while it runs).
      {
        // The pairs are found on the library's threads, then added in pair order, the
        // order the lists' ties depend on.
        const corz::pairs_above found(1, corz::pair_count(p), s.score.get(), 0, correlation.cut);
        const int above = found.count();
        offset_vector<int> first(0, std::max(above, 1)), second(0, std::max(above, 1));
        offset_vector<double> value(0, std::max(above, 1));
        found.fill_with_nodes(p, [&](int e, std::int64_t, int i, int j, double v) {
          first[e] = i;
          second[e] = j;
          value[e] = v;
        });
        const std::unique_ptr<corz::neighbour_lists> lists = corz::neighbour_lists_of(
            p, list_keep, settings.column_rank, [&](auto&& add) {
              for (int e = 0; e < above; ++e) add(first[e], second[e], value[e]);
            });
        for (int v = 1; v <= p; ++v) {
          INTEGER(list_count)[v - 1] = lists->count[v];
          for (int t = 1; t <= lists->count[v]; ++t)
            INTEGER(list_node)[listed++] = lists->node[lists->start[v] + t];
        }
      }
      if (!both_stages) return correlation.reason;
      psi_ran = true;
      psi_stage = corz::run_psi_stage(s, settings, &progress);
      if (psi_stage.reason != reason::done) return psi_stage.reason;
      edges = corz::edge_stage(s, psi_stage, &progress);
      return reason::done;
    });
  }
  // Every native owner is gone: what follows may allocate through R.

  const char* names[] = {"reason", "correlation", "psi", "psi_scores", "edge_i", "edge_j",
                         "edge_q", "list_count", "list_node", ""};
  SEXP out = PROTECT(Rf_mkNamed(VECSXP, names));
  SET_VECTOR_ELT(out, 7, list_count);
  SET_VECTOR_ELT(out, 8, Rf_xlengthgets(list_node, listed));
  SET_VECTOR_ELT(out, 0, Rf_ScalarInteger(host::reason_code(overall)));
  SET_VECTOR_ELT(out, 1, host::stage_list(correlation, correlation_ran));
  SET_VECTOR_ELT(out, 2, host::stage_list(psi_stage, psi_ran));
  SET_VECTOR_ELT(out, 3, psi);

  if (overall == reason::done && both_stages) {
    // The edges, allocated now that every native owner is gone; the psi normal scores
    // they are read from live on in the lent scratch.
    SEXP ei = PROTECT(Rf_allocVector(INTSXP, edges.edges));
    SEXP ej = PROTECT(Rf_allocVector(INTSXP, edges.edges));
    SEXP eq = PROTECT(Rf_allocVector(REALSXP, edges.edges));
    SEXP value = PROTECT(Rf_allocVector(REALSXP, edges.edges));
    const reason q_reason = host::run_guarded([&] {
      corz::fill_edges(p, REAL(scratch) - 1, psi_stage, edges, INTEGER(ei), INTEGER(ej),
                       REAL(value), REAL(eq));
    });
    if (q_reason != reason::done) SET_VECTOR_ELT(out, 0, Rf_ScalarInteger(host::reason_code(q_reason)));
    SET_VECTOR_ELT(out, 4, ei);
    SET_VECTOR_ELT(out, 5, ej);
    SET_VECTOR_ELT(out, 6, eq);
    UNPROTECT(4);
  }
  progress.finish(overall == reason::interrupted);
  UNPROTECT(6);
  return out;
}

namespace {

// The ranged stages' state outlives their guard in an external pointer, so that the
// results are copied into R vectors only once no exception can pass them; a long jump
// from an allocation leaves the state to R's collector.
void release_ranged(SEXP holder) {
  delete static_cast<tavik::corz::ranged_graph*>(R_ExternalPtrAddr(holder));
  R_ClearExternalPtr(holder);
}

}  // namespace

// The graph stages without the p x p covariance (ranged_pipeline.h): x, ints (with the
// subsample's rows, optionally), reals and flags as for tavik_graph_call; plan: storage (0 hold, 1 recompute), rows per range (0:
// chosen from p), keep the raw psi scores (0/1), and optionally the keys a selection pass
// may collect and the pairs a pass keeps above its bound (0: chosen; tests force small
// ones). Returns list(reason, correlation, psi,
// psi_scores (NULL unless kept), edge_i, edge_j, edge_q, edge_psi, list_count, list_node):
// the neighbourhood lists of the correlation stage, variable v's list_count[v] nodes
// following those of the variables before it.
SEXP tavik_ranged_graph_call(SEXP x, SEXP ints, SEXP reals, SEXP flags, SEXP plan) {
  using namespace tavik;
  host::require(TYPEOF(plan) == INTSXP && (XLENGTH(plan) == 3 || XLENGTH(plan) == 5),
                "3 or 5 plan entries expected");
  int subsample_rows = 0;
  corz::graph_settings settings = host::graph_call_settings(x, ints, reals, flags, &subsample_rows);
  const int n = Rf_nrows(x), p = Rf_ncols(x);
  const bool both_stages = host::flag_at(flags, 3);
  const bool verbose = host::flag_at(flags, 1);
  corz::ranged_plan how;
  how.subsample_rows = subsample_rows;
  how.storage = INTEGER(plan)[0] == 1 ? corz::pair_storage::recompute : corz::pair_storage::hold;
  how.rows_per_range = std::max(0, INTEGER(plan)[1]);
  const bool keep = INTEGER(plan)[2] == 1;
  if (XLENGTH(plan) == 5) {
    how.selection_bytes = 16 * static_cast<std::int64_t>(std::max(0, INTEGER(plan)[3]));
    how.tail_pairs = std::max(0, INTEGER(plan)[4]);
  }

  reason overall = corz::ranged_arguments_reason(n, p);
  if (settings.k_max > corsel::kMaxReportedComponents) overall = reason::refused;
  const R_xlen_t pairs = overall == reason::done ? static_cast<R_xlen_t>(corz::pair_count(p)) : 0;
  SEXP psi = PROTECT(Rf_allocVector(REALSXP, keep ? pairs : 0));
  SEXP rank = PROTECT(Rf_allocVector(INTSXP, settings.order_free && pairs > 0 ? p : 0));
  SEXP holder = PROTECT(R_MakeExternalPtr(nullptr, R_NilValue, R_NilValue));
  R_RegisterCFinalizer(holder, release_ranged);

  corz::stage_result correlation, psi_stage;
  bool correlation_ran = false, psi_ran = false;
  host::console_progress progress(host::flag_at(flags, 2));
  if (overall == reason::done) {
    host::console_scope console(!verbose);
    correlation_ran = true;
    overall = host::run_guarded([&] {
      if (keep) how.psi = REAL(psi) - 1;
      if (XLENGTH(rank) > 0) {
        corz::column_tie_ranks(REAL(x), n, p, INTEGER(rank) - 1);
        settings.column_rank = INTEGER(rank) - 1;
      }
      auto graph = std::make_unique<corz::ranged_graph>(REAL(x), n, p, settings, how);
      auto stages = [&] {
        correlation = graph->correlation_stage(&progress);
        if (correlation.reason != reason::done || !both_stages) return correlation.reason;
        psi_ran = true;
        psi_stage = graph->psi_stage(&progress);
        if (psi_stage.reason != reason::done) return psi_stage.reason;
        graph->edge_stage(&progress);
        return reason::done;
      };
      const reason r = stages();
      R_SetExternalPtrAddr(holder, graph.release());
      return r;
    });
  }
  // Every native owner but the holder's is gone: what follows may allocate through R.
  const auto* graph = static_cast<const corz::ranged_graph*>(R_ExternalPtrAddr(holder));
  const char* names[] = {"reason", "correlation", "psi", "psi_scores", "edge_i", "edge_j",
                         "edge_q", "edge_psi", "list_count", "list_node", ""};
  SEXP out = PROTECT(Rf_mkNamed(VECSXP, names));
  SET_VECTOR_ELT(out, 0, Rf_ScalarInteger(host::reason_code(overall)));
  SET_VECTOR_ELT(out, 1, host::stage_list(correlation, correlation_ran));
  SET_VECTOR_ELT(out, 2, host::stage_list(psi_stage, psi_ran));
  if (keep) SET_VECTOR_ELT(out, 3, psi);
  if (graph && graph->lists()) {
    const corz::neighbour_lists& lists = *graph->lists();
    SEXP count = PROTECT(Rf_allocVector(INTSXP, p));
    R_xlen_t total = 0;
    for (int v = 1; v <= p; ++v) total += INTEGER(count)[v - 1] = lists.count[v];
    SEXP node = PROTECT(Rf_allocVector(INTSXP, total));
    R_xlen_t at = 0;
    for (int v = 1; v <= p; ++v)
      for (int t = 1; t <= lists.count[v]; ++t) INTEGER(node)[at++] = lists.node[lists.start[v] + t];
    SET_VECTOR_ELT(out, 8, count);
    SET_VECTOR_ELT(out, 9, node);
    UNPROTECT(2);
  }
  if (graph && overall == reason::done && both_stages) {
    const corz::ranged_edges& e = graph->edges();
    const R_xlen_t m = static_cast<R_xlen_t>(e.first.size());
    SEXP ei = PROTECT(Rf_allocVector(INTSXP, m));
    SEXP ej = PROTECT(Rf_allocVector(INTSXP, m));
    SEXP eq = PROTECT(Rf_allocVector(REALSXP, m));
    SEXP ep = PROTECT(Rf_allocVector(REALSXP, m));
    std::copy(e.first.begin(), e.first.end(), INTEGER(ei));
    std::copy(e.second.begin(), e.second.end(), INTEGER(ej));
    std::copy(e.q.begin(), e.q.end(), REAL(eq));
    std::copy(e.raw.begin(), e.raw.end(), REAL(ep));
    SET_VECTOR_ELT(out, 4, ei);
    SET_VECTOR_ELT(out, 5, ej);
    SET_VECTOR_ELT(out, 6, eq);
    SET_VECTOR_ELT(out, 7, ep);
    UNPROTECT(4);
  }
  release_ranged(holder);
  progress.finish(overall == reason::interrupted);
  UNPROTECT(4);
  return out;
}

// Bytes of native storage the ranged stages take (storage 0 hold, 1 recompute).
SEXP tavik_ranged_bytes_call(SEXP n, SEXP p, SEXP max_neighbours, SEXP storage,
                             SEXP subsample_rows) {
  return Rf_ScalarReal(static_cast<double>(tavik::corz::ranged_storage_bytes(
      Rf_asInteger(n), Rf_asInteger(p), Rf_asInteger(max_neighbours),
      Rf_asInteger(storage) == 1 ? tavik::corz::pair_storage::recompute
                                 : tavik::corz::pair_storage::hold,
      Rf_asInteger(subsample_rows))));
}

// scores: doubles. ints: k_max, k_min, sweeps. flags: exact, verbose, empirical null.
// Returns list(reason, fdr, qvalue, rows, fit).
SEXP tavik_screen_call(SEXP scores, SEXP ints, SEXP flags) {
  using namespace tavik;
  host::require(TYPEOF(scores) == REALSXP, "scores must be doubles");
  host::require(XLENGTH(scores) <= INT_MAX, "more scores than 32-bit indices hold");
  host::require(TYPEOF(ints) == INTSXP && XLENGTH(ints) == 3, "3 integer settings expected");
  host::require(TYPEOF(flags) == LGLSXP && XLENGTH(flags) == 3, "3 flags expected");
  const int n = static_cast<int>(XLENGTH(scores));
  SEXP fdr = PROTECT(Rf_allocVector(REALSXP, n));
  SEXP q = PROTECT(Rf_allocVector(REALSXP, n));
  corsel::mixture_fit fit;
  int rows = 0;
  reason r;
  {
    host::console_scope console(!host::flag_at(flags, 1));
    r = host::run_guarded([&] {
      return corsel::screen_score_set(REAL(scores), n, host::int_at(ints, 0),
                                      host::int_at(ints, 1), host::int_at(ints, 2),
                                      host::options_for(host::flag_at(flags, 0),
                                                        host::flag_at(flags, 2)),
                                      REAL(fdr),
                                      REAL(q), &fit, &rows);
    });
  }
  const char* names[] = {"reason", "fdr", "qvalue", "rows", "fit", ""};
  SEXP out = PROTECT(Rf_mkNamed(VECSXP, names));
  SET_VECTOR_ELT(out, 0, Rf_ScalarInteger(host::reason_code(r)));
  SET_VECTOR_ELT(out, 1, fdr);
  SET_VECTOR_ELT(out, 2, q);
  SET_VECTOR_ELT(out, 3, Rf_ScalarInteger(rows));
  SET_VECTOR_ELT(out, 4, r == reason::done ? host::fit_list(fit) : R_NilValue);
  UNPROTECT(3);
  return out;
}

// counts: an m x n integer matrix. sweeps: integer; proposal_sd: double; verbose: flag.
// Returns list(reason, values).
SEXP tavik_continuize_call(SEXP counts, SEXP sweeps, SEXP proposal_sd, SEXP verbose) {
  using namespace tavik;
  host::require(TYPEOF(counts) == INTSXP && Rf_isMatrix(counts), "counts must be an integer matrix");
  host::require(TYPEOF(sweeps) == INTSXP && XLENGTH(sweeps) == 1, "sweeps must be one integer");
  host::require(TYPEOF(proposal_sd) == REALSXP && XLENGTH(proposal_sd) == 1,
                "proposal_sd must be one double");
  const int m = Rf_nrows(counts), n = Rf_ncols(counts);
  SEXP values = PROTECT(Rf_allocMatrix(REALSXP, m, n));
  reason r;
  {
    host::console_scope console(!(TYPEOF(verbose) == LGLSXP && LOGICAL(verbose)[0] == TRUE));
    r = host::run_guarded([&] {
      return continuization::continuize_counts(INTEGER(counts), m, n, INTEGER(sweeps)[0],
                                               REAL(proposal_sd)[0], REAL(values));
    });
  }
  const char* names[] = {"reason", "values", ""};
  SEXP out = PROTECT(Rf_mkNamed(VECSXP, names));
  SET_VECTOR_ELT(out, 0, Rf_ScalarInteger(host::reason_code(r)));
  SET_VECTOR_ELT(out, 1, values);
  UNPROTECT(2);
  return out;
}

// As tavik_continuize_call, with rank_scores (m doubles, the normal scores of the ranks
// 1..m) and every (integer: the sweeps scored). Returns list(reason, values, scores,
// shapes).
SEXP tavik_count_scores_call(SEXP counts, SEXP sweeps, SEXP proposal_sd, SEXP verbose,
                             SEXP rank_scores, SEXP every) {
  using namespace tavik;
  host::require(TYPEOF(counts) == INTSXP && Rf_isMatrix(counts), "counts must be an integer matrix");
  host::require(TYPEOF(sweeps) == INTSXP && XLENGTH(sweeps) == 1, "sweeps must be one integer");
  host::require(TYPEOF(proposal_sd) == REALSXP && XLENGTH(proposal_sd) == 1,
                "proposal_sd must be one double");
  host::require(TYPEOF(every) == INTSXP && XLENGTH(every) == 1, "every must be one integer");
  const int m = Rf_nrows(counts), n = Rf_ncols(counts);
  host::require(TYPEOF(rank_scores) == REALSXP && XLENGTH(rank_scores) == m,
                "rank_scores must hold one double per row");
  SEXP values = PROTECT(Rf_allocMatrix(REALSXP, m, n));
  SEXP scores = PROTECT(Rf_allocMatrix(REALSXP, m, n));
  SEXP shapes = PROTECT(Rf_allocVector(REALSXP, n));
  reason r;
  {
    host::console_scope console(!(TYPEOF(verbose) == LGLSXP && LOGICAL(verbose)[0] == TRUE));
    r = host::run_guarded([&] {
      return continuization::continuize_scores(INTEGER(counts), m, n, INTEGER(sweeps)[0],
                                               REAL(proposal_sd)[0], REAL(rank_scores),
                                               INTEGER(every)[0], REAL(values), REAL(scores),
                                               REAL(shapes));
    });
  }
  const char* names[] = {"reason", "values", "scores", "shapes", ""};
  SEXP out = PROTECT(Rf_mkNamed(VECSXP, names));
  SET_VECTOR_ELT(out, 0, Rf_ScalarInteger(host::reason_code(r)));
  SET_VECTOR_ELT(out, 1, values);
  SET_VECTOR_ELT(out, 2, scores);
  SET_VECTOR_ELT(out, 3, shapes);
  UNPROTECT(4);
  return out;
}

// Holds SIGINT on the calling thread (hold TRUE) or lets it through again; returns whether
// it was held before. R takes a pending interrupt inside every wait on a socket, even
// with interrupts suspended, which can cut a message to a future's worker in two and
// leave that connection out of step; a held signal reaches R's handler only once it is
// let through, after the message. Elsewhere than POSIX nothing is held (FALSE).
SEXP tavik_hold_interrupts_call(SEXP hold) {
#ifdef _WIN32
  (void)hold;
  return Rf_ScalarLogical(FALSE);
#else
  sigset_t interrupt, before;
  sigemptyset(&interrupt);
  sigaddset(&interrupt, SIGINT);
  pthread_sigmask(Rf_asLogical(hold) == TRUE ? SIG_BLOCK : SIG_UNBLOCK, &interrupt, &before);
  return Rf_ScalarLogical(sigismember(&before, SIGINT) == 1);
#endif
}

// Bytes of native storage a graph call takes for n observations, p variables and M
// neighbours (R's own vectors not included).
SEXP tavik_graph_bytes_call(SEXP n, SEXP p, SEXP max_neighbours) {
  return Rf_ScalarReal(static_cast<double>(tavik::corz::graph_storage_bytes(
      Rf_asInteger(n), Rf_asInteger(p), Rf_asInteger(max_neighbours))));
}

// Sets the library-wide thread count when `threads` is a number; returns the previous one.
SEXP tavik_threads_call(SEXP threads) {
  const int before = tavik_threads();
  if (!Rf_isNull(threads)) tavik_set_threads(Rf_asInteger(threads));
  return Rf_ScalarInteger(before);
}

SEXP tavik_available_cores_call(void) { return Rf_ScalarInteger(tavik_available_cores()); }

SEXP tavik_clear_spares_call(void) {
  tavik::random::clear_spare_deviates();
  return R_NilValue;
}

}  // extern "C"
