# The result files that a call writes on request (output_dir). Each is opened (created
# or emptied) before the computation, so that a name that cannot be written (a
# directory standing at that name, a link into a missing directory) is refused before
# any work; its lines are written once the result is known, and a write that fails then
# (a full device) leaves the result to the caller with a warning naming the file.

# Opens `names` in `dir` for writing: a list of connections named by file, with their
# paths in attribute "paths" (NULL when dir is NULL).
open_result_files <- function(dir, names) {
  if (is.null(dir)) return(NULL)
  files <- list()
  paths <- stats::setNames(file.path(dir, names), names)
  for (name in names) {
    opened <- open_for_writing(paths[[name]])
    if (inherits(opened, "character")) {
      close_result_files(structure(files, paths = paths), remove = TRUE)
      tavik_abort(sprintf("the result file '%s' cannot be written (%s): nothing was computed; remove what stands at that name or give another output_dir",
                          paths[[name]], opened),
                  c("tavik_output_error", "tavik_input_error"), data = list(file = paths[[name]]))
    }
    files[[name]] <- opened
  }
  structure(files, paths = paths)
}

# A connection open for writing, or the reason it could not be opened.
open_for_writing <- function(path) {
  if (dir.exists(path)) return("a directory has that name")
  reason <- NULL
  con <- tryCatch(withCallingHandlers(file(path, open = "w"), warning = function(w) {
    text <- conditionMessage(w)
    # A device (such as /dev/null) is opened as a stream; that is no failure.
    if (!grepl("is not a regular file", text, fixed = TRUE)) reason <<- text
    invokeRestart("muffleWarning")
  }), error = function(e) NULL)
  if (is.null(con)) {
    return(if (is.null(reason)) "it cannot be opened" else sub("^cannot open file '[^']*': ", "", reason))
  }
  con
}

# Writes `lines` to the open result file `name` and closes it, with a warning naming the
# file when the write or the close failed; returns the files still open.
write_result_file <- function(files, name, lines) {
  path <- attr(files, "paths")[[name]]
  problem <- write_and_close(files[[name]], lines)
  if (!is.null(problem)) {
    tavik_warn(sprintf("the result file '%s' could not be written (%s); the result is returned, the file is incomplete",
                       path, problem), "tavik_output_warning", data = list(file = path))
  }
  files[[name]] <- NULL
  files
}

# The reason the write or the close failed, or NULL.
write_and_close <- function(con, lines) {
  problem <- NULL
  note <- function(cnd) {
    if (is.null(problem)) problem <<- sub("^(Error writing to connection|Problem closing connection): *", "",
                                          conditionMessage(cnd))
  }
  tryCatch(withCallingHandlers(writeLines(lines, con), warning = function(w) {
    note(w)
    invokeRestart("muffleWarning")
  }), error = note)
  status <- tryCatch(withCallingHandlers(close(con), warning = function(w) {
    note(w)
    invokeRestart("muffleWarning")
  }), error = function(e) {
    note(e)
    -1L
  })
  if (is.null(problem) && is.numeric(status) && status != 0) problem <- "the close failed"
  problem
}

# Closes what is still open (a call stopped before its results): with remove = TRUE the
# files are removed, since they were only emptied.
close_result_files <- function(files, remove = FALSE) {
  for (name in names(files)) {
    con <- files[[name]]
    if (is_open(con)) try(close(con), silent = TRUE)
    if (remove) unlink(attr(files, "paths")[[name]])
  }
  invisible()
}

is_open <- function(con) tryCatch(isOpen(con), error = function(e) FALSE)
