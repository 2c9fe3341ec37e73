# The final line of a run's progress display. The native display clears its own line
# when the native call ends; this line comes once the R function has its result, so it
# never shows "done" before the call returns or after an interrupt. Quick calls (under
# the display's half second) stay silent.
kProgressQuietSeconds <- 0.5

progress_done <- function(progress, started, what, result) {
  if (!progress) return(invisible(NULL))
  seconds <- as.double(difftime(Sys.time(), started, units = "secs"))
  if (seconds < kProgressQuietSeconds) return(invisible(NULL))
  tavik_inform(sprintf("%s: done in %.1f s%s", what, seconds, result))
}
