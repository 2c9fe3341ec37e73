// Library initialisation: the .Call entries are registered; the .C entries stay found by
// name (dynamic lookup), as they always have been.
#include <R.h>
#include <R_ext/Rdynload.h>
#include <Rinternals.h>

extern "C" {
// These prototypes are kept by hand and must agree with the definitions in the other sources. C
// linkage leaves the parameters out of the symbol, so a wrong count here still links. A new entry
// needs a prototype here and a row in kCallEntries.
SEXP tavik_graph_call(SEXP, SEXP, SEXP, SEXP);
SEXP tavik_screen_call(SEXP, SEXP, SEXP);
SEXP tavik_continuize_call(SEXP, SEXP, SEXP, SEXP);
SEXP tavik_count_scores_call(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP tavik_graph_bytes_call(SEXP, SEXP, SEXP);
SEXP tavik_ranged_graph_call(SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP tavik_ranged_bytes_call(SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP tavik_threads_call(SEXP);
// No arguments, so its table row has count 0.
SEXP tavik_available_cores_call(void);
SEXP tavik_clear_spares_call(void);
SEXP tavik_range_scores_call(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP tavik_range_pass_call(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP tavik_rank_selection_call(SEXP, SEXP, SEXP);
SEXP tavik_rank_minimum_call(SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP tavik_selection_plan_call(SEXP);
SEXP tavik_selection_absorb_call(SEXP, SEXP);
SEXP tavik_selection_result_call(SEXP);
SEXP tavik_pairs_psi_call(SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP tavik_subsample_ranks_call(SEXP, SEXP);
SEXP tavik_screen_rows_call(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP tavik_neighbour_lists_call(SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP tavik_column_ranks_call(SEXP);
SEXP tavik_edge_qvalues_call(SEXP, SEXP, SEXP, SEXP);
// From here to tavik_standardise_call a pass that did not finish is reported in two ways. Copy
// screen, column flags and pair index return a list whose first element is the reason. The other
// four return a bare integer in place of their double matrix or list, so the caller must test the
// type of the result.
SEXP tavik_copy_screen_call(SEXP, SEXP, SEXP);
SEXP tavik_column_flags_call(SEXP);
SEXP tavik_column_arith_call(SEXP, SEXP, SEXP);
SEXP tavik_leading_products_call(SEXP, SEXP, SEXP);
SEXP tavik_column_products_call(SEXP, SEXP, SEXP);
// The pair count is formed in 64 bits: 4 nodes give 6 pairs, but 65537 give 2147516416, past the
// int range.
SEXP tavik_pair_index_call(SEXP);
SEXP tavik_standardise_call(SEXP, SEXP);
// The count comes as a double because an R integer stops at 2^31 - 1; a fraction is cut off.
SEXP tavik_reserve_call(SEXP);
SEXP tavik_hold_interrupts_call(SEXP);
// Failure here is an R error, not a reason code. Nodes are one-based and an edge may not join a
// node to itself; of the four settings the first is cut to an int.
SEXP tavik_layout_call(SEXP, SEXP, SEXP, SEXP);
}

namespace {
const R_CallMethodDef kCallEntries[] = {
    {"tavik_graph_call", reinterpret_cast<DL_FUNC>(&tavik_graph_call), 4},
    {"tavik_screen_call", reinterpret_cast<DL_FUNC>(&tavik_screen_call), 3},
    {"tavik_continuize_call", reinterpret_cast<DL_FUNC>(&tavik_continuize_call), 4},
    {"tavik_count_scores_call", reinterpret_cast<DL_FUNC>(&tavik_count_scores_call), 6},
    {"tavik_graph_bytes_call", reinterpret_cast<DL_FUNC>(&tavik_graph_bytes_call), 3},
    {"tavik_ranged_graph_call", reinterpret_cast<DL_FUNC>(&tavik_ranged_graph_call), 5},
    {"tavik_ranged_bytes_call", reinterpret_cast<DL_FUNC>(&tavik_ranged_bytes_call), 5},
    {"tavik_threads_call", reinterpret_cast<DL_FUNC>(&tavik_threads_call), 1},
    {"tavik_available_cores_call", reinterpret_cast<DL_FUNC>(&tavik_available_cores_call), 0},
    {"tavik_clear_spares_call", reinterpret_cast<DL_FUNC>(&tavik_clear_spares_call), 0},
    {"tavik_range_scores_call", reinterpret_cast<DL_FUNC>(&tavik_range_scores_call), 6},
    {"tavik_range_pass_call", reinterpret_cast<DL_FUNC>(&tavik_range_pass_call), 8},
    {"tavik_rank_selection_call", reinterpret_cast<DL_FUNC>(&tavik_rank_selection_call), 3},
    {"tavik_rank_minimum_call", reinterpret_cast<DL_FUNC>(&tavik_rank_minimum_call), 5},
    {"tavik_selection_plan_call", reinterpret_cast<DL_FUNC>(&tavik_selection_plan_call), 1},
    {"tavik_selection_absorb_call", reinterpret_cast<DL_FUNC>(&tavik_selection_absorb_call), 2},
    {"tavik_selection_result_call", reinterpret_cast<DL_FUNC>(&tavik_selection_result_call), 1},
    {"tavik_pairs_psi_call", reinterpret_cast<DL_FUNC>(&tavik_pairs_psi_call), 5},
    {"tavik_subsample_ranks_call", reinterpret_cast<DL_FUNC>(&tavik_subsample_ranks_call), 2},
    {"tavik_screen_rows_call", reinterpret_cast<DL_FUNC>(&tavik_screen_rows_call), 6},
    {"tavik_neighbour_lists_call", reinterpret_cast<DL_FUNC>(&tavik_neighbour_lists_call), 5},
    {"tavik_column_ranks_call", reinterpret_cast<DL_FUNC>(&tavik_column_ranks_call), 1},
    {"tavik_edge_qvalues_call", reinterpret_cast<DL_FUNC>(&tavik_edge_qvalues_call), 4},
    {"tavik_copy_screen_call", reinterpret_cast<DL_FUNC>(&tavik_copy_screen_call), 3},
    {"tavik_column_flags_call", reinterpret_cast<DL_FUNC>(&tavik_column_flags_call), 1},
    {"tavik_column_arith_call", reinterpret_cast<DL_FUNC>(&tavik_column_arith_call), 3},
    {"tavik_leading_products_call", reinterpret_cast<DL_FUNC>(&tavik_leading_products_call), 3},
    {"tavik_column_products_call", reinterpret_cast<DL_FUNC>(&tavik_column_products_call), 3},
    {"tavik_pair_index_call", reinterpret_cast<DL_FUNC>(&tavik_pair_index_call), 1},
    {"tavik_standardise_call", reinterpret_cast<DL_FUNC>(&tavik_standardise_call), 2},
    {"tavik_reserve_call", reinterpret_cast<DL_FUNC>(&tavik_reserve_call), 1},
    {"tavik_hold_interrupts_call", reinterpret_cast<DL_FUNC>(&tavik_hold_interrupts_call), 1},
    {"tavik_layout_call", reinterpret_cast<DL_FUNC>(&tavik_layout_call), 4},
    {nullptr, nullptr, 0}};
}  // namespace

// R runs this on loading the library and finds it by name, R_init_ plus the library's name, so it
// needs C linkage and must stay outside the unnamed namespace.
extern "C" void R_init_tavik(DllInfo* info) {
  // The tables go in the order .C, .Call, .Fortran, .External; null means none of that kind.
  R_registerRoutines(info, nullptr, kCallEntries, nullptr, nullptr);
  // With TRUE, a name with no row is still searched for among the exported symbols, but then
  // without an argument count check.
  R_useDynamicSymbols(info, TRUE);
}
