# write_html(): the page's embedded data is escaped for its context, and the page works in
# a real browser (headless Chromium): it draws, reports no error, and its search finds a
# node by name, hostile names included.

hostile <- c("<img src=x onerror=\"document.body.setAttribute('data-pwned','1')\">",
             "</script><script>document.body.setAttribute('data-pwned','2')</script>",
             "a&b \"quoted\" 'single' \\ back\u2028line", "<!--", "]]>", "\u00e9t\u00e9 \u4e2d")

small_graph <- function(names) {
  set.seed(8)
  x <- simulate_band(n = 120, p = 40)$x
  colnames(x)[seq_along(names)] <- names
  psi_learn(x)
}

test_that("data strings are escaped for JSON inside a script element", {
  json <- tavik:::json_strings(c(hostile, "\001\037", NA))
  expect_false(grepl("<", json, fixed = TRUE))
  expect_false(grepl(">", json, fixed = TRUE))
  expect_false(grepl("&", json, fixed = TRUE))
  expect_false(grepl("\u2028", json, fixed = TRUE))
  expect_false(grepl("[\001-\037]", json, useBytes = TRUE))
  skip_if_not_installed("jsonlite")
  expect_identical(jsonlite::fromJSON(json), c(hostile, "\001\037", "NA"))
  expect_identical(tavik:::html_escape("<a href=\"x\">&'</a>"),
                   "&lt;a href=&quot;x&quot;&gt;&amp;&#39;&lt;/a&gt;")
})

test_that("the page is one file whose only script elements are its own", {
  graph <- small_graph(hostile)
  file <- tempfile(fileext = ".html")
  expect_identical(write_html(graph, file, groups = rep(hostile[1:2], 20), title = hostile[2]),
                   file)
  page <- paste(readLines(file, encoding = "UTF-8"), collapse = "\n")
  # The error catcher, graphology, sigma, the data and the page's script.
  expect_identical(lengths(regmatches(page, gregexpr("<script", page, fixed = TRUE))), 5L)
  expect_identical(lengths(regmatches(page, gregexpr("</script>", page, fixed = TRUE))), 5L)
  expect_false(grepl("<img", page, fixed = TRUE))
  expect_false(grepl("https?://[^\"' ]*\\.(js|css)", page))
  expect_match(page, "<title>&lt;/script&gt;", fixed = TRUE)
  expect_error(write_html(graph, file, groups = 1:3), class = "tavik_input_error")
  expect_error(write_html(list(), file), class = "tavik_input_error")
})

test_that("headless Chromium draws the page, reports no error and finds nodes by name", {
  need_browser()
  graph <- small_graph(hostile)
  file <- tempfile(fileext = ".html")
  write_html(graph, file, groups = rep(c("first", hostile[1]), each = 20))
  # One run: the page opened on a search (#search=NAME) for a hostile name.
  name <- hostile[1]
  run <- run_browser(file_url(file, paste0("search=", name)))
  browser_started(run)
  dom <- run$out
  expect_match(dom, "data-ready=\"1\"", fixed = TRUE)
  expect_false(grepl("data-errors=", dom, fixed = TRUE))
  expect_identical(console_errors(run$err), character())
  # Neither the names nor the group labels ran or became elements.
  expect_false(grepl("<body[^>]*data-pwned", dom))
  expect_false(grepl("<img", dom, fixed = TRUE))
  # The result line names the node as text (the DOM serializer writes < > & as entities),
  # and the panel lists its neighbours.
  shown <- gsub("&", "&amp;", name, fixed = TRUE)
  shown <- gsub("<", "&lt;", gsub(">", "&gt;", shown, fixed = TRUE), fixed = TRUE)
  expect_match(dom, paste0("Found <strong>", shown, "</strong>"), fixed = TRUE)
  expect_match(dom, "Neighbours, strongest first", fixed = TRUE)

  skip_if_not_installed("png")
  shot <- tempfile(fileext = ".png")
  run <- run_browser(file_url(file), paste0("--screenshot=", shot))
  expect_identical(run$status, 0L)
  image <- png::readPNG(shot)
  # The drawing area (left of the 340 px panel) holds edges and nodes in more than one colour.
  area <- image[, seq_len(dim(image)[2] - 340), 1:3, drop = FALSE]
  inked <- area[, , 1] < 0.9 | area[, , 2] < 0.9 | area[, , 3] < 0.9
  expect_gt(mean(inked), 0.002)
  colours <- unique(round(matrix(area, ncol = 3)[as.vector(inked), , drop = FALSE], 1))
  expect_gt(nrow(colours), 3)
})

test_that("view() writes the page and hands it to the browser", {
  graph <- small_graph(character())
  opened <- NULL
  old <- options(browser = function(url) opened <<- url)
  on.exit(options(old))
  file <- view(graph)
  expect_identical(opened, file)
  expect_true(file.exists(file))
  unlink(file)
})
