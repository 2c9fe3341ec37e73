# Every error, warning and message of the package is a condition with a class: callers
# and tests catch the class (tavik_input_error, tavik_memory_error, ...), never the text.
# Each class sits under tavik_error, tavik_warning or tavik_message, and under R's own
# error, warning or message, so handlers written for R's classes keep working.

tavik_condition <- function(message, class, kind, call = NULL, data = list()) {
  structure(class = c(class, paste0("tavik_", kind), kind, "condition"),
            c(list(message = message, call = call), data))
}

# stop() with a classed condition; `data` adds fields to the condition object (for
# example a backend's own diagnostic, kept out of the message).
tavik_abort <- function(message, class = "tavik_input_error", data = list()) {
  stop(tavik_condition(message, class, "error", data = data))
}

# immediate = TRUE prints the warning at once (as warning(immediate. = TRUE) does), for
# one that announces a long run.
tavik_warn <- function(message, class = "tavik_data_warning", data = list(), immediate = FALSE) {
  if (immediate) {
    old <- options(warn = max(1, getOption("warn")))
    on.exit(options(old))
  }
  warning(tavik_condition(message, class, "warning", data = data))
}

# A message condition's text carries its own line end, as message() adds one.
tavik_inform <- function(message, class = "tavik_progress_message", data = list()) {
  message(tavik_condition(paste0(message, "\n"), class, "message", data = data))
}
