# Runs one native entry in a private temporary directory and reads its result files
# back, so that nothing is left in, or overwritten in, the user's working directory.
# The entries report only through console lines and files; this is where those become
# R values, R errors and R interrupts.

kInterruptedLine <- "Interrupted by the user: nothing was written"
kTooSmallLine <- "The given q-threshold value is too small"
kTooBigLine <- "The given q-threshold value is too big"

# `readers` maps result file names to functions of the file's path; a file the entry did
# not write reads as NULL. Returns the console lines, the threshold outcome ("cut",
# "too small" or "too big") and the values read. The console lines are shown live with
# verbose = TRUE and captured either way.
run_native <- function(entry, args, readers, verbose = FALSE, output_dir = NULL) {
  workdir <- tempfile("tavik-")
  if (!dir.create(workdir)) {
    stop(sprintf("cannot create a temporary directory for %s: nothing was run", entry),
         call. = FALSE)
  }
  old_wd <- setwd(workdir)
  on.exit({
    setwd(old_wd)
    unlink(workdir, recursive = TRUE, force = TRUE)
  }, add = TRUE)

  console <- character()
  sink_to <- textConnection("console", "w", local = TRUE)
  sunk <- TRUE
  on.exit(if (sunk) {
    sink()
    close(sink_to)
  }, add = TRUE, after = FALSE)
  sink(sink_to, split = verbose)
  do.call(.C, c(list(entry), args, list(PACKAGE = "tavik")))
  sink()
  close(sink_to)
  sunk <- FALSE

  # A line may follow a message printed without its newline ("choldc failed"), so the
  # known lines are looked for anywhere in a console line.
  printed <- function(line) any(grepl(line, console, fixed = TRUE))
  if (printed(kInterruptedLine)) user_interrupted()

  written <- names(readers)[file.exists(names(readers))]
  if (!is.null(output_dir) && length(written) > 0) {
    file.copy(written, output_dir, overwrite = TRUE)
  }
  outcome <- if (printed(kTooSmallLine)) "too small"
             else if (printed(kTooBigLine)) "too big"
             else "cut"
  values <- lapply(setNames(names(readers), names(readers)), function(file) {
    if (file %in% written) readers[[file]](file) else NULL
  })
  list(console = console, outcome = outcome, values = values)
}

# What R itself does on Ctrl-C: handlers of class "interrupt" run first (tryCatch and
# withCallingHandlers see it), then control returns to the top level. The entry has
# already released its storage and written nothing; the temporary directory goes as
# this call unwinds.
user_interrupted <- function() {
  signalCondition(structure(class = c("interrupt", "condition"),
                            list(message = "interrupted by the user", call = NULL)))
  invokeRestart("abort")
}

# An entry that returned without its result file and without a threshold message: an
# allocation failure, an unwritable file or a fault. Its own lines say which.
native_failure <- function(entry, console) {
  shown <- console[nzchar(console) & !grepl("^working subdata size=", console)]
  stop(sprintf("the native routine %s wrote no result%s", entry,
               if (length(shown)) paste0(":\n  ", paste(shown, collapse = "\n  ")) else ""),
       call. = FALSE)
}

# Result readers. scan() with typed fields reads a million lines in well under a
# second; the %g text of a value that is not a number ("nan", "-nan", "inf") reads back
# as NaN or +-Inf.
read_psi_file <- function(path) {
  scan(path, what = list(NULL, NULL, double()), quiet = TRUE)[[3]]
}

read_adjacency_file <- function(path, p) {
  values <- scan(path, what = integer(), quiet = TRUE)
  if (length(values) != p * p) {
    stop(sprintf("the adjacency file holds %d values, not p * p = %d", length(values), p * p),
         call. = FALSE)
  }
  matrix(values, p, p, byrow = TRUE)
}

read_fdr_file <- function(path) {
  fields <- scan(path, what = list(integer(), NULL, NULL, double(), double()), quiet = TRUE)
  list(index = fields[[1]], fdr = fields[[4]], qvalue = fields[[5]])
}

read_continuized_file <- function(path, m, n) {
  values <- scan(path, what = double(), quiet = TRUE)
  if (length(values) != m * n) {
    stop(sprintf("the continuized file holds %d values, not %d x %d", length(values), m, n),
         call. = FALSE)
  }
  matrix(values, m, n, byrow = TRUE)
}

# The pairs i < j of p nodes in row-major upper-triangle order, (1,2), (1,3), ...,
# (p-1,p): the order of every per-pair result of the graph-learning routines.
pair_index <- function(p) {
  counts <- (p - 1):1
  list(i = rep.int(seq_len(p - 1), counts), j = sequence(counts, from = 2:p))
}
