# Headless Chromium for the tests of write_html() pages (and for bench/html_pages.R).
# TAVIK_REQUIRE_BROWSER=1 (set by make) turns a missing or failing browser into a test
# failure; elsewhere the browser tests are skipped without one.

browser_path <- function() {
  for (name in c("chromium", "chromium-browser", "google-chrome")) {
    path <- Sys.which(name)
    if (nzchar(path)) return(unname(path))
  }
  ""
}

# Runs the browser on `url` with --dump-dom (the page's DOM after its scripts ran) or
# --screenshot=<file>; returns list(status, out, err). LD_PRELOAD is cleared, so that a
# sanitizer runtime preloaded into R stays out of the browser.
run_browser <- function(url, action = "--dump-dom", width = 1280, height = 800,
                        budget_ms = 3000) {
  out <- tempfile(fileext = ".txt")
  err <- tempfile(fileext = ".txt")
  on.exit(unlink(c(out, err)))
  args <- c("90", browser_path(), "--headless", "--no-sandbox", "--disable-gpu-sandbox",
            "--use-angle=swiftshader", "--enable-unsafe-swiftshader", "--hide-scrollbars",
            "--no-first-run", "--disable-extensions", "--enable-logging=stderr", "--v=0",
            sprintf("--user-data-dir=%s", tempfile("chromium-profile-")),
            sprintf("--window-size=%d,%d", width, height),
            sprintf("--virtual-time-budget=%d", budget_ms), action, shQuote(url))
  status <- system2("timeout", args, stdout = out, stderr = err, env = "LD_PRELOAD=")
  list(status = status, out = paste(readLines(out, warn = FALSE), collapse = "\n"),
       err = readLines(err, warn = FALSE))
}

# Skips (or, under make, fails) when no browser is installed; browser_started() does the
# same for a browser that is installed but cannot start here (its first run printed no
# page), so that no extra run is spent on a probe.
browser_required <- function() identical(Sys.getenv("TAVIK_REQUIRE_BROWSER"), "1")
need_browser <- function() {
  if (nzchar(browser_path())) return(invisible(TRUE))
  if (browser_required()) testthat::fail("TAVIK_REQUIRE_BROWSER=1 but no chromium is installed")
  testthat::skip("no chromium here")
}
browser_started <- function(run) {
  if (run$status == 0 && grepl("<html", run$out, fixed = TRUE)) return(invisible(TRUE))
  message <- paste(c("chromium did not start:", utils::tail(run$err, 5)), collapse = "\n")
  if (browser_required()) testthat::fail(message)
  testthat::skip(message)
}

file_url <- function(path, fragment = NULL) {
  url <- paste0("file://", normalizePath(path, winslash = "/"))
  if (!is.null(fragment)) url <- paste0(url, "#", utils::URLencode(fragment, reserved = TRUE))
  url
}

# The browser's console lines that report an uncaught error.
console_errors <- function(err) grep("CONSOLE.*Uncaught", err, value = TRUE)
