test_that("the library loads with dynamic lookup and no registered routines", {
  dll <- getLoadedDLLs()[["tavik"]]
  expect_false(is.null(dll))
  expect_true(dll[["dynamicLookup"]])
  routines <- getDLLRegisteredRoutines("tavik")
  expect_equal(sum(vapply(routines, length, integer(1))), 0)
  expect_true(is.loaded("tavik1", PACKAGE = "tavik"))
  expect_true(is.loaded("pcorsel1", PACKAGE = "tavik"))
})
