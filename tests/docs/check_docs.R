# The user's first steps, run against the installed package: the vignette is there for
# vignette(), and the README's quick start (its first ```r block) runs line by line as
# written. Every expression whose value the README shows (a line that prints) must give
# an object: NULL, or a table with no rows, means the README promises what the package
# does not give. Errors and warnings fail too. Usage: Rscript check_docs.R README.md
args <- commandArgs(trailingOnly = TRUE)
readme <- if (length(args)) args[1] else "README.md"
failures <- character()
fail <- function(...) failures <<- c(failures, sprintf(...))

found <- vignette("getting-started", package = "tavik")
if (!inherits(found, "vignette") || !nzchar(found$PDF) ||
    !file.exists(file.path(found$Dir, "doc", found$PDF))) {
  fail("vignette(\"getting-started\", package = \"tavik\") finds no installed vignette")
} else {
  cat(sprintf("docs: vignette \"getting-started\" installed (%s)\n", found$PDF))
}

text <- readLines(readme, warn = FALSE)
start <- grep("^```r\\s*$", text)[1]
if (is.na(start)) stop("no ```r block in ", readme)
end <- start + grep("^```\\s*$", text[-seq_len(start)])[1]
block <- text[(start + 1):(end - 1)]
exprs <- parse(text = block, keep.source = TRUE)
lines <- vapply(attr(exprs, "srcref"), function(r) paste(as.character(r), collapse = "\n"),
                character(1))
grDevices::png(tempfile(fileext = ".png"))
env <- new.env(parent = globalenv())
for (k in seq_along(exprs)) {
  cat("> ", lines[k], "\n", sep = "")
  result <- tryCatch(
    withCallingHandlers(withVisible(eval(exprs[[k]], env)),
                        warning = function(w) {
                          fail("README line `%s` warns: %s", lines[k], conditionMessage(w))
                          invokeRestart("muffleWarning")
                        }),
    error = function(e) {
      fail("README line `%s` fails: %s", lines[k], conditionMessage(e))
      NULL
    })
  if (is.null(result) || !result$visible) next
  value <- result$value
  if (is.null(value)) {
    fail("README line `%s` prints NULL", lines[k])
  } else if (is.data.frame(value) && nrow(value) == 0) {
    fail("README line `%s` prints a table with no rows", lines[k])
  } else {
    print(value)
  }
}
invisible(grDevices::dev.off())
if (length(failures)) {
  cat(paste0("docs: ", failures, "\n"), sep = "")
  quit(status = 1)
}
cat(sprintf("docs: the README's quick start ran, %d expressions\n", length(exprs)))
