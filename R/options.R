# The options the package reads, each checked where it is read: a value outside what
# the option accepts stops the call with an error (class tavik_option_error) naming the
# option, its value and what it accepts, before any work. Unset options give NULL.

kOptions <- list(
  tavik.threads = list(
    accepts = "NULL or a whole number at least 1 (threads per call)",
    ok = function(v) is.numeric(v) && length(v) == 1 && is.finite(v) && v == round(v) && v >= 1),
  tavik.memory_limit = list(
    accepts = "NULL or a single positive number of bytes (Inf for no limit)",
    ok = function(v) is.numeric(v) && length(v) == 1 && !is.na(v) && v > 0),
  tavik.worker_hold = list(
    accepts = "NULL, TRUE or FALSE (whether a distributed worker holds its range's scores)",
    ok = function(v) is.logical(v) && length(v) == 1 && !is.na(v)),
  tavik.selection_keys = list(
    accepts = "NULL or a whole number at least 16 (keys a selection pass may collect)",
    ok = function(v) is.numeric(v) && length(v) == 1 && is.finite(v) && v == round(v) && v >= 16),
  tavik.pair_storage = list(
    accepts = "NULL, \"auto\", \"hold\", \"recompute\" or \"memory\"",
    ok = function(v) is.character(v) && length(v) == 1 && !is.na(v) &&
      v %in% c("auto", "hold", "recompute", "memory")),
  tavik.pair_rows = list(
    accepts = "NULL or a whole number at least 1 (rows of the pair list per range)",
    ok = function(v) is.numeric(v) && length(v) == 1 && is.finite(v) && v == round(v) && v >= 1 &&
      v <= .Machine$integer.max),
  tavik.tail_pairs = list(
    accepts = "NULL or a whole number at least 1 (pairs a selection pass keeps for the cut)",
    ok = function(v) is.numeric(v) && length(v) == 1 && is.finite(v) && v == round(v) && v >= 1 &&
      v <= .Machine$integer.max),
  tavik.normal_form = list(
    accepts = "NULL, \"direct\" or \"chain\" (tests: the normal scores of the defaults)",
    ok = function(v) is.character(v) && length(v) == 1 && !is.na(v) && v %in% c("direct", "chain")),
  tavik.trace_rounds = list(
    accepts = "NULL, TRUE or FALSE",
    ok = function(v) is.logical(v) && length(v) == 1 && !is.na(v)))

tavik_option <- function(name) {
  value <- getOption(name)
  if (is.null(value)) return(NULL)
  rule <- kOptions[[name]]
  if (!rule$ok(value)) {
    tavik_abort(sprintf("option %s must be %s, not %s", name, rule$accepts, show_value(value)),
                c("tavik_option_error", "tavik_input_error"),
                data = list(option = name, value = value))
  }
  value
}

# The address space this process may still map (Linux): the soft RLIMIT_AS ("Max
# address space" of /proc/self/limits, what getrlimit reports) less the address space
# already mapped (VmSize of /proc/self/status); Inf without a limit or elsewhere.
address_space_left <- function() {
  limits <- "/proc/self/limits"
  if (!file.exists(limits)) return(Inf)
  line <- grep("^Max address space", readLines(limits, warn = FALSE), value = TRUE)
  if (length(line) != 1) return(Inf)
  soft <- strsplit(trimws(sub("^Max address space", "", line)), "[[:space:]]+")[[1]][1]
  soft <- suppressWarnings(as.double(soft))
  if (is.na(soft)) return(Inf)  # "unlimited"
  status <- grep("^VmSize:", readLines("/proc/self/status", warn = FALSE), value = TRUE)
  mapped <- if (length(status) == 1) as.double(gsub("[^0-9]", "", status)) * 1024 else 0
  max(0, soft - mapped)
}
