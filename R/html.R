# A learned graph as one self-contained web page: the layout of plot() computed here, the
# drawing by sigma (WebGL) on a graphology graph, both embedded from inst/js/ with the
# page's own script, so the page opens with no network. Everything taken from the data
# (node names, group labels, the title) is escaped for the place it lands in.

#' Explore a learned graph in the browser
#'
#' \code{write_html} writes the graph as one web page that needs no network
#' access: the nodes placed by the layout of \code{\link{plot.tavik_graph}},
#' drawn with WebGL (the sigma library), smooth up to some 20,000 nodes.  The
#' page finds a node by name, shows a node's degree and strongest edges under
#' the pointer, lists a node's neighbours with their psi scores and q-values
#' on a click, hides edges above a q-value set with a slider, and colours the
#' nodes by \code{groups}.  A link to \code{page.html#search=NAME} opens the
#' page on the node \code{NAME}.  \code{view} writes the page to a temporary
#' file and opens it in the browser.
#'
#' @param graph a \code{"tavik_graph"} from \code{\link{psi_learn}}.
#' @param file the path of the page to write.
#' @param groups \code{NULL}, or a factor (or vector) of one value per node,
#'   such as sectors or taxa: the nodes are coloured by group, with a legend.
#' @param title the page's title; by default the numbers of nodes and edges.
#' @param isolated include the nodes without edges (so that a search finds
#'   every variable).
#' @return \code{write_html} returns \code{file}, \code{view} the path of the
#'   temporary page, both invisibly.
#' @examples
#' set.seed(1)
#' graph <- psi_learn(simulate_band(n = 100, p = 30)$x)
#' page <- write_html(graph, tempfile(fileext = ".html"),
#'                    groups = rep(c("A", "B", "C"), each = 10))
#' file.size(page)
#' \dontrun{
#' view(graph)
#' }
#' @export
write_html <- function(graph, file, groups = NULL, title = NULL, isolated = TRUE) {
  if (!inherits(graph, "tavik_graph")) {
    arg_error("`graph` must be a \"tavik_graph\" from psi_learn(), not %s", show_value(graph))
  }
  if (!is.character(file) || length(file) != 1 || is.na(file) || !nzchar(file)) {
    arg_error("`file` must be one path, not %s", show_value(file))
  }
  isolated <- check_flag(isolated, "isolated")
  p <- graph$p
  groups <- check_groups(groups, p)
  edges <- graph$edges
  degree <- node_degree(graph)
  if (is.null(title)) title <- sprintf("%d nodes, %d edges", p, nrow(edges))
  if (!is.character(title) || length(title) != 1 || is.na(title)) {
    arg_error("`title` must be one string, not %s", show_value(title))
  }
  shown <- if (isolated) rep(TRUE, p) else degree > 0
  position <- graph_positions(p, edges$i, edges$j, shown, "spring")$position
  keep <- which(shown)
  index <- cumsum(shown)
  drawn <- shown[edges$i] & shown[edges$j]
  e <- edges[drawn, , drop = FALSE]
  strength <- if (nrow(e)) edge_look(e$qvalue, e$psi, sum(shown), NULL, drawn, nrow(e))$strength
              else numeric()
  data <- list(
    names = json_strings(node_names(graph)[keep]),
    # The page's y axis points up, as R's does.
    x = json_numbers(position[keep, 1], 5),
    y = json_numbers(position[keep, 2], 5),
    degree = json_numbers(degree[keep], 0),
    group = if (is.null(groups)) "null" else json_numbers(as.integer(groups)[keep] - 1L, 0),
    groupNames = if (is.null(groups)) "[]" else json_strings(levels(groups)),
    groupColours = if (is.null(groups)) "[]" else json_strings(group_colours(nlevels(groups))),
    from = json_numbers(index[e$i] - 1L, 0),
    to = json_numbers(index[e$j] - 1L, 0),
    psi = json_numbers(e$psi, 4),
    q = json_numbers(e$qvalue, 4, significant = TRUE),
    strength = json_numbers(strength, 3))
  json <- paste0("{", paste0('"', names(data), '":', unlist(data), collapse = ","), "}")
  page <- c(
    "<!DOCTYPE html>",
    "<html lang=\"en\"><head><meta charset=\"utf-8\">",
    "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">",
    sprintf("<title>%s</title>", html_escape(title)),
    "<style>", read_js("tavik-view.css"), "</style>",
    script_block(read_js("tavik-errors.js")),
    "</head><body>",
    "<div id=\"graph\"></div>",
    "<div id=\"panel\">",
    sprintf("<h1>%s</h1>", html_escape(title)),
    "<form id=\"search-form\" autocomplete=\"off\"><input id=\"search\" type=\"search\" placeholder=\"Find a node by name\" aria-label=\"Find a node by name\"><button type=\"submit\">Find</button></form>",
    "<div id=\"search-result\" role=\"status\"></div>",
    "<label for=\"qvalue\" id=\"qvalue-label\">Edges with q-value up to</label>",
    "<input id=\"qvalue\" type=\"range\" min=\"0\" max=\"100\" value=\"100\"><div id=\"qvalue-shown\"></div>",
    "<div id=\"legend\"></div>",
    "<div id=\"hover\"></div>",
    "<div id=\"selected\"></div>",
    "<div id=\"status\" role=\"status\"></div>",
    "<pre id=\"errors\"></pre>",
    "</div>",
    script_block(read_js("graphology.umd.min.js")),
    script_block(read_js("sigma.min.js")),
    sprintf("<script type=\"application/json\" id=\"tavik-data\">%s</script>", json),
    script_block(read_js("tavik-view.js")),
    "</body></html>")
  con <- file(file, open = "wb", encoding = "UTF-8")
  on.exit(close(con))
  writeLines(enc2utf8(page), con, useBytes = TRUE)
  invisible(file)
}

#' @rdname write_html
#' @param ... passed to \code{write_html}.
#' @export
view <- function(graph, groups = NULL, ...) {
  file <- tempfile("tavik-graph-", fileext = ".html")
  write_html(graph, file, groups = groups, ...)
  utils::browseURL(file)
  invisible(file)
}

read_js <- function(name) {
  path <- system.file("js", name, package = "tavik")
  if (!nzchar(path)) {
    tavik_abort(sprintf("the package's file js/%s is missing: reinstall tavik", name),
                "tavik_install_error")
  }
  paste(readLines(path, warn = FALSE, encoding = "UTF-8"), collapse = "\n")
}

# A script element for trusted code (the vendored libraries, the page's script): they hold
# no "</script", which fetch.sh checks; refused here too, since the page would break.
script_block <- function(code) {
  if (grepl("</script", code, ignore.case = TRUE)) {
    tavik_abort("an embedded script holds \"</script\"", "tavik_install_error")
  }
  paste0("<script>", code, "</script>")
}

# Text for HTML element content and attribute values.
html_escape <- function(text) {
  text <- enc2utf8(as.character(text))
  text <- gsub("&", "&amp;", text, fixed = TRUE)
  text <- gsub("<", "&lt;", text, fixed = TRUE)
  text <- gsub(">", "&gt;", text, fixed = TRUE)
  text <- gsub("\"", "&quot;", text, fixed = TRUE)
  gsub("'", "&#39;", text, fixed = TRUE)
}

# A JSON array of strings that is safe inside a <script> element too: besides JSON's own
# escapes, <, > and & are written as \u escapes (so no "</script" or "<!--" can end or
# change the element), and so are U+2028 and U+2029 (line ends to older JavaScript).
json_strings <- function(text) {
  text <- enc2utf8(as.character(text))
  text[is.na(text)] <- "NA"
  text <- gsub("\\", "\\\\", text, fixed = TRUE)
  text <- gsub("\"", "\\\"", text, fixed = TRUE)
  swaps <- c("<" = "\\u003c", ">" = "\\u003e", "&" = "\\u0026", "\u2028" = "\\u2028",
             "\u2029" = "\\u2029", "\n" = "\\n", "\r" = "\\r", "\t" = "\\t")
  for (s in names(swaps)) text <- gsub(s, swaps[[s]], text, fixed = TRUE)
  # The other control characters, which JSON strings may not hold raw.
  if (any(grepl("[\001-\037\177]", text, useBytes = TRUE))) {
    text <- vapply(text, function(t) {
      codes <- utf8ToInt(t)
      bad <- codes < 32L | codes == 127L
      if (!any(bad)) return(t)
      pieces <- ifelse(bad, sprintf("\\u%04x", codes), vapply(codes, intToUtf8, ""))
      paste(pieces, collapse = "")
    }, "", USE.NAMES = FALSE)
  }
  paste0("[", paste0('"', text, '"', collapse = ","), "]")
}

json_numbers <- function(x, digits, significant = FALSE) {
  if (!length(x)) return("[]")
  out <- if (significant) formatC(x, digits = digits, format = "g")
         else formatC(x, digits = digits, format = "f")
  out <- trimws(out)
  out[!is.finite(x)] <- "null"
  paste0("[", paste(out, collapse = ","), "]")
}
