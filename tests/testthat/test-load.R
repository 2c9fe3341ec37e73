test_that("the .Call entries are registered and the .C entries found by name", {
  dll <- getLoadedDLLs()[["tavik"]]
  expect_false(is.null(dll))
  expect_true(dll[["dynamicLookup"]])
  routines <- getDLLRegisteredRoutines("tavik")
  expect_length(routines$.C, 0)
  expect_setequal(names(routines$.Call),
                  c("tavik_graph_call", "tavik_screen_call", "tavik_continuize_call",
                    "tavik_count_scores_call",
                    "tavik_graph_bytes_call", "tavik_ranged_graph_call", "tavik_ranged_bytes_call",
                    "tavik_threads_call", "tavik_available_cores_call",
                    "tavik_clear_spares_call", "tavik_range_scores_call",
                    "tavik_range_pass_call", "tavik_rank_selection_call", "tavik_rank_minimum_call",
                    "tavik_selection_plan_call", "tavik_selection_absorb_call",
                    "tavik_selection_result_call",
                    "tavik_pairs_psi_call", "tavik_subsample_ranks_call", "tavik_screen_rows_call",
                    "tavik_neighbour_lists_call", "tavik_column_ranks_call",
                    "tavik_edge_qvalues_call",
                    "tavik_copy_screen_call", "tavik_column_flags_call", "tavik_column_arith_call",
                    "tavik_leading_products_call", "tavik_column_products_call",
                    "tavik_pair_index_call", "tavik_standardise_call", "tavik_reserve_call",
                    "tavik_hold_interrupts_call", "tavik_layout_call"))
  for (entry in c("tavik1", "tavik_sub", "pcorsel1", "allR")) {
    expect_true(is.loaded(entry, PACKAGE = "tavik"), info = entry)
  }
  expect_gte(.Call("tavik_available_cores_call", PACKAGE = "tavik"), 1L)
})
