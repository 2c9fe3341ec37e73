// The graph-learning pipeline as computation only: its working storage and its stages,
// each returning a reason instead of printing it, so that the .C entries (files and
// console lines) and the .Call entries (R values) share every computed bit.
#ifndef TAVIK_CORZ_PIPELINE_H
#define TAVIK_CORZ_PIPELINE_H

#include <cstdint>

#include "arrays/arrays.h"
#include "corsel/screening_engine.h"
#include "corz/psi_scores.h"
#include "corz/result_files.h"
#include "corz/score_normalisation.h"
#include "host/reason.h"

namespace tavik {
namespace corz {

// A per-pair array that a caller may lend (one-based, for example an R vector shifted
// back by one); without a loan the array is owned. A loan keeps a one-element owner, so
// the storage has the same shape either way. A large loan gets the huge-page advice an
// owned block gets (a fresh R vector is as untouched as a fresh heap block).
template <class T>
class pair_array {
 public:
  pair_array(int size, T* lent) : own_(1, lent ? 1 : (size > 0 ? size : 1)), p_(lent ? lent : own_.get()) {
    if (lent && size > 0) tavik::detail::advise_huge_pages(lent + 1, static_cast<std::size_t>(size) * sizeof(T));
  }
  T* get() const { return p_; }
  T& operator[](int i) const { return p_[i]; }

 private:
  offset_vector<T> own_;
  T* p_;
};

// Arrays of N = p(p - 1)/2 entries lent by the caller; null members are owned.
struct graph_loans {
  double* score = nullptr;  // Fisher scores, then the normal scores of the current stage
  double* psi = nullptr;    // the raw psi scores
};

// Every array of one call, allocated up front. The screening working set and table hold
// the most rows a subsample at stratum width `width` can give (at least min(N, 100000)); the sort index is needed only when
// the pairs are subsampled. Per pair: the score (Fisher, then normal scores of either
// stage), the psi score and, when subsampling, the sort index (20 bytes); nodes follow
// from the pair index. The psi stage writes its normal scores into the score array, so
// the raw psi scores survive the call.
struct graph_storage {
  graph_storage(int n, int p, int width, const graph_loans& loans = {});
  int n, p, pairs, width, rows_capacity;
  offset_matrix<double> data, cov;
  pair_array<double> score, psi;
  offset_vector<int> order;
  offset_vector<int> set_first, set_second;
  offset_vector<double> set_score;
  offset_matrix<double> table;
};

// Bytes that graph_storage and the psi stage's work take for n observations and p
// variables, lent arrays excluded, with the fixed subsample of at most 100,000 pairs
// (a larger one adds 56 bytes a row: working set and table); the R functions check this
// before they call.
std::int64_t graph_storage_bytes(int n, int p, int max_neighbours);

// The settings of both screened stages.
struct graph_settings {
  int max_neighbours = 0;
  double alpha1 = 0.05, alpha2 = 0.05;
  int k_max = 3, k_min = 2, sweeps = 1;
  corsel::screen_options options{};
  // The R functions' order-free rules (off in the .C entries): the working set goes to the
  // engine in ascending score and, with
  // column_rank[1..p] (column_tie_ranks), the neighbourhoods break ties by it.
  bool order_free = false;
  const int* column_rank = nullptr;
  // The R functions' tail check (off in the .C entries and under exact = TRUE): when the
  // null-only fit wins under the central empirical null, central_null_tail_signal looks
  // at the upper tail of the screened scores before the stage gives up.
  bool tail_check = false;
  // How both stages form their normal scores: the chain in the .C entries and under
  // exact = TRUE, normal_score_direct under the R functions' defaults.
  normal_form normal = normal_form::chain;
};

// The settings of a .C graph entry from its arguments (tavik_sub has no alpha2).
inline graph_settings entry_settings(int max_neighbours, double alpha1, double alpha2, int k_max,
                                     int k_min, int sweeps) {
  graph_settings s;
  s.max_neighbours = max_neighbours;
  s.alpha1 = alpha1;
  s.alpha2 = alpha2;
  s.k_max = k_max;
  s.k_min = k_min;
  s.sweeps = sweeps;
  return s;
}

// How the caller's data are laid out: observation after observation (the .C entries)
// or variable after variable (an R matrix).
enum class data_layout { by_observation, by_variable };

// What one screened stage found: its reason, the rows screened, the cut on the normal
// scores (when reason is done) and the selected mixture.
struct stage_result {
  host::reason reason = host::reason::done;
  int rows = 0;
  double cut = 0.0;
  corsel::mixture_fit fit{};
};

// Stage boundaries for a progress display, called on the calling thread only.
class stage_progress {
 public:
  virtual void stage(int index, const char* name) = 0;
  // The share of the running pass done, for a pass made of many loops (the ranged
  // stages' ranges); the display then ignores the loops' own fractions until the next
  // stage.
  virtual void pass_fraction(double fraction) { (void)fraction; }

 protected:
  ~stage_progress() = default;
};
constexpr int kGraphStages = 5;

// refused when p < 3, n < 1 or the pairs overflow 32-bit indices; nothing printed.
host::reason graph_arguments_reason(int n, int p);
// The ranged stages' test: refused when p < 3 or n < 1 (p is bounded by memory alone).
host::reason ranged_arguments_reason(int n, int p);
// The same test with the .C entries' line ("... nothing was written") printed on refusal.
bool graph_arguments_usable(const char* entry, int n, int p);

// The q-value scan of q_threshold_cut without its lines: done with *cut set, too_small
// (rows <= 1 or alpha not above the last row's q-value) or too_big (the scan reached row 1).
host::reason threshold_scan(double** table, int rows, double alpha, double* cut);

// The correlation stage: pair scores, normal scores, the working set, corsel and, on a
// cut, the psi score of every pair into s.psi. The engine's own lines (its size line, a
// refusal, no selection) are printed as it prints them; the threshold reason is not.
stage_result run_correlation_stage(graph_storage& s, const double* values, data_layout layout,
                                   const graph_settings& settings, stage_progress* progress);

// The psi stage: normal scores of s.psi into s.score, a fresh working set, pcorsel, and
// the cut at alpha2 (a pair is an edge when its psi normal score is above it).
stage_result run_psi_stage(graph_storage& s, const graph_settings& settings,
                           stage_progress* progress);

// The edges and their q-values, the last stage: edge_stage, while the storage lives,
// counts the pairs above the psi stage's cut and finds the fdr minimum over the other
// pairs (non_edge_fdr_minimum); fill_edges, once the caller has made room for them,
// gives their nodes, psi normal scores and q-values in pair order (pairs_above_cut, then
// edge_qvalues). `normal` is s.score, the psi normal scores, which may outlive s as a loan.
struct edge_summary {
  int edges = 0;
  double non_edge_min = 0.0;
};
edge_summary edge_stage(const graph_storage& s, const stage_result& psi_stage,
                        stage_progress* progress);
void fill_edges(int p, const double* normal, const stage_result& psi_stage,
                const edge_summary& summary, int* first, int* second, double* value, double* q);

// The psi stage's mixture applied to every pair: the smallest capped fdr
// N S0(x_r)/(N - r + 1) over the ranks r of the pairs that are not edges (ascending
// normal score), the start of the q-value running minimum of the edges. NaN when the
// lowest-ranked fdr is NaN, as the engine's running minimum would be.
double non_edge_fdr_minimum(const graph_storage& s, const stage_result& psi_stage);
// The same from the psi normal scores x[1..n] and their ascending order order[1..n].
double ordered_fdr_minimum(std::int64_t n, const double* x, const int* order, double cut,
                           const corsel::mixture_fit& fit);

// The screening of a working set that is already drawn (rows of first, second, score):
// corsel (stage 1) or pcorsel (stage 2) into table, then the cut at alpha. Fills result
// as the pipeline's stages do. With settings.order_free the rows reach the engine in
// ascending score (equal scores in their given order), so that what it reads does not
// depend on the pair order.
void screen_rows(int rows, const int* first, const int* second, const double* score,
                 double** table, int stage, const graph_settings& settings, double alpha,
                 stage_result& result);

// With every pair screened: the running minimum of the table's q-values at its last row
// whose score is not above the cut (infinity when there is none).
double table_fdr_minimum(double** table, int rows, double cut);

// The pairs k = 1..N whose psi normal score normal[k] is above the cut: their count, and
// their nodes and scores in pair order into first/second/value[0..count), both in fixed
// chunks on the library's threads.
int count_above_cut(int p, const double* normal, double cut);
void pairs_above_cut(int p, const double* normal, double cut, int* first, int* second,
                     double* value);

// The q-values of the edges (normal[0..edges) their psi normal scores in pair order):
// the capped fdr N S0(x_r)/(N - r + 1) of each edge at its rank r among all N pairs, and
// the running minimum that starts at non_edge_min, into q_out[0..edges). Along a run
// of equal scores the fdr rises with the rank, so the running minimum stays and tied
// edges share their q-value whatever their pair order.
void edge_qvalues(std::int64_t pairs, int edges, const double* normal, const corsel::mixture_fit& fit,
                  double non_edge_min, double* q_out);

}  // namespace corz
}  // namespace tavik

#endif
