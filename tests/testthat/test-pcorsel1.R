# pcorsel1 through .C: the layout of "aaa.fdr", reproducibility, untouched arguments,
# replacement of an earlier file and the size limit.

run_pcorsel1 <- function(first, second, score, K_max = 3L, K_min = 2L, sweeps = 2L) {
  .C("pcorsel1", as.integer(first), as.integer(second), as.double(score),
     as.integer(length(score)), as.integer(K_max), as.integer(K_min), as.integer(sweeps),
     PACKAGE = "tavik")
}

test_that("aaa.fdr has one formatted line per score in ascending order, then an empty line", {
  # R reports any write outside a .C argument (the entry writes none).
  old <- options(CBoundsCheck = TRUE)
  on.exit(options(old))
  in_scratch_dir({
    set.seed(3)
    score <- c(rnorm(270), rnorm(30, mean = 4))
    first <- c(1L, 123456L, -7L, seq_len(297))
    second <- seq_len(300) + 10L
    args <- list(first, second, score, 300L, 3L, 2L, 2L)
    result <- run_pcorsel1(first, second, score)
    expect_identical(unname(result), lapply(args, function(a) if (is.double(a)) as.double(a) else a))

    text <- readLines("aaa.fdr")
    expect_length(text, 301)
    expect_identical(text[301], "")
    body <- text[1:300]
    fields <- read.table(text = body, colClasses = c("integer", "integer", "numeric", "character", "character"))
    ord <- order(score)
    # Ties are impossible here, so the ascending order is R's own; the line is rebuilt
    # field by field with the same conversions.
    expect_identical(body, sprintf(" %5d %5d %g %s %s", first[ord], second[ord], score[ord],
                                   fields[[4]], fields[[5]]))
    fields[[4]] <- as.numeric(fields[[4]])
    fields[[5]] <- as.numeric(fields[[5]])
    expect_identical(fields[[3]], as.numeric(sprintf("%g", score[ord])))
    expect_identical(fields[[1]], first[ord])
    expect_identical(fields[[2]], second[ord])
    # Node numbers keep their sign and widen beyond five digits; one-digit ones get five spaces.
    expect_true(any(grepl("^ 123456 ", body)))
    expect_true(any(grepl("^    -7 ", body)))
    expect_true(any(grepl("^     1 ", body)))
    expect_identical(fields[[5]][1], fields[[4]][1])
    expect_true(all(diff(fields[[5]]) <= 0))
    expect_true(all(fields[[5]] <= cummin(fields[[4]]) * (1 + 1e-5)))
    expect_true(all(fields[[4]] >= 0 & fields[[4]] <= 1))
  })
})

test_that("the same seed gives the same file, and a second run replaces it", {
  in_scratch_dir({
    set.seed(8)
    score <- c(rnorm(180), rnorm(20, mean = 3))
    set.seed(100)
    expect_output(run_pcorsel1(1:200, 2:201, score), NA)
    once <- readLines("aaa.fdr")
    set.seed(100)
    run_pcorsel1(1:200, 2:201, score)
    expect_identical(readLines("aaa.fdr"), once)
    run_pcorsel1(1:5, 2:6, c(0.1, -0.3, 2.5, 0.7, 1.9), K_max = 2L)
    expect_length(readLines("aaa.fdr"), 6)
  })
})

test_that("refused calls print their line and leave no file", {
  in_scratch_dir({
    expect_output(run_pcorsel1(rep(1L, 200001), rep(2L, 200001), rep(0, 200001)),
                  "The dataset is too big", fixed = TRUE)
    expect_false(file.exists("aaa.fdr"))
    expect_output(run_pcorsel1(1:2, 1:2, c(0.5, 1)),
                  "pcorsel1 needs at least 3 scores and 2 <= K_min <= K_max (N=2, K_max=3, K_min=2): nothing was written",
                  fixed = TRUE)
    expect_output(run_pcorsel1(1:9, 1:9, 1:9, K_max = 2L, K_min = 3L), "nothing was written", fixed = TRUE)
    expect_false(file.exists("aaa.fdr"))
  })
})
