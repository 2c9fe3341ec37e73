# Bioconductor containers as data. An ExpressionSet (Biobase) or a SummarizedExperiment
# keeps features in rows and samples in columns with a table of feature annotation; the
# graph functions take the features as variables and the samples as observations, as
# limma, DESeq2 and WGCNA users expect, and carry the annotation to the graph's nodes.
# Both packages are suggested only: the class is read from the object (an S4 object of a
# class they define implies their namespace is loaded), so a plain matrix loads neither.

# "an ExpressionSet", "a SummarizedExperiment".
with_article <- function(kind) paste(if (kind == "ExpressionSet") "an" else "a", kind)

container_kind <- function(x) {
  if (!isS4(x)) return(NULL)
  if (methods::is(x, "ExpressionSet")) return("ExpressionSet")
  if (methods::is(x, "SummarizedExperiment")) return("SummarizedExperiment")
  NULL
}

need_package <- function(package, kind) {
  if (!requireNamespace(package, quietly = TRUE)) {
    tavik_abort(sprintf("%s needs the %s package; install it first", with_article(kind), package),
                "tavik_dependency_error")
  }
}

# The names of a container's assays and the one `assay` chooses (a name or a position);
# an ExpressionSet's default is its exprs, a SummarizedExperiment's the first assay.
choose_assay <- function(x, kind, assay) {
  available <- if (kind == "ExpressionSet") Biobase::assayDataElementNames(x)
               else SummarizedExperiment::assayNames(x)
  count <- if (kind == "ExpressionSet") length(available)
           else length(SummarizedExperiment::assays(x))
  if (count == 0) arg_error("`x` (%s) holds no assay", with_article(kind))
  shown <- if (is.null(available) || all(available == "")) sprintf("%d unnamed", count)
           else paste(encodeString(available, quote = "\""), collapse = ", ")
  if (is.null(assay)) {
    assay <- if (kind == "ExpressionSet") "exprs" else 1L
  }
  if (is.character(assay) && length(assay) == 1 && !is.na(assay)) {
    if (!assay %in% available) {
      arg_error("`assay` %s is not an assay of `x` (%s); its assays: %s",
                encodeString(assay, quote = "\""), with_article(kind), shown)
    }
    return(list(index = match(assay, available), name = assay))
  }
  if (is.numeric(assay) && length(assay) == 1 && !is.na(assay) && assay == round(assay)) {
    if (assay < 1 || assay > count) {
      arg_error("`assay` = %s is not an assay of `x` (%s), which holds %d: %s",
                format(assay), with_article(kind), count, shown)
    }
    name <- if (is.null(available) || available[assay] == "") NULL else available[assay]
    return(list(index = as.integer(assay), name = name))
  }
  arg_error("`assay` must be the name or the position of an assay of `x`, not %s",
            show_value(assay))
}

# The data of a container as the graph functions take them: samples in rows, features
# in columns (feature names as column names), the feature annotation, and where they
# came from. NULL for anything else, which the numeric checks then judge; `assay` set
# for data that are not a container is refused.
container_data <- function(x, assay = NULL, name = "x") {
  kind <- container_kind(x)
  if (is.null(kind)) {
    if (!is.null(assay)) {
      arg_error("`assay` chooses an assay of an ExpressionSet or a SummarizedExperiment; `%s` is %s",
                name, show_value(x))
    }
    return(NULL)
  }
  if (kind == "ExpressionSet") {
    need_package("Biobase", kind)
    chosen <- choose_assay(x, kind, assay)
    values <- Biobase::assayDataElement(x, chosen$name)
    features <- Biobase::fData(x)
  } else {
    need_package("SummarizedExperiment", kind)
    chosen <- choose_assay(x, kind, assay)
    values <- SummarizedExperiment::assay(x, chosen$index, withDimnames = TRUE)
    features <- as.data.frame(SummarizedExperiment::rowData(x), optional = TRUE)
  }
  # Sparse or delayed assays become dense here: the graph's checks read every value.
  values <- as.matrix(values)
  if (!is.numeric(values)) {
    arg_error("the assay %s of `%s` (%s) must be numeric, not %s", assay_label(chosen),
              name, with_article(kind), typeof(values))
  }
  list(x = t(values), features = features,
       source = list(kind = kind, assay = chosen$name, index = chosen$index))
}

assay_label <- function(chosen) {
  if (is.null(chosen$name)) sprintf("number %d", chosen$index)
  else encodeString(chosen$name, quote = "\"")
}

# One row per node in node order: `name` first (the node names, or the node numbers),
# then the columns of the feature annotation. An annotation column that is itself called
# "name" becomes "name.1".
node_table <- function(labels, p, features = NULL) {
  name <- if (is.null(labels)) as.character(seq_len(p)) else labels
  table <- data.frame(name = name, stringsAsFactors = FALSE)
  if (!is.null(features) && ncol(features) > 0) {
    features <- as.data.frame(features, optional = TRUE, stringsAsFactors = FALSE)
    rownames(features) <- NULL
    names(features) <- make.unique(c("name", names(features)))[-1]
    table <- cbind(table, features)
  }
  table
}

# How the data reached the graph, for its printed header and its `data` field.
data_source <- function(n, p, container = NULL) {
  if (is.null(container)) return(list(kind = "matrix", assay = NULL, n = n, p = p))
  c(container$source[c("kind", "assay")], list(n = n, p = p))
}

describe_source <- function(source) {
  if (is.null(source) || identical(source$kind, "matrix")) {
    return(sprintf("data: %d observations (rows) of %d variables (columns)",
                   source$n, source$p))
  }
  assay <- if (is.null(source$assay)) "" else sprintf(", assay %s",
                                                      encodeString(source$assay, quote = "\""))
  sprintf("data: %d samples of %d features (%s%s)", source$n, source$p,
          with_article(source$kind), assay)
}

# A transform's result put back into the container it came from, features in rows. An
# ExpressionSet gets it as its exprs (the matrix that Biobase tools and psi_learn()
# read); a SummarizedExperiment as a new first assay named `label` (replacing an assay
# of that name), the others kept after it, so that psi_learn() takes it by default.
into_container <- function(x, container, values, label) {
  values <- t(values)
  kind <- container$source$kind
  if (kind == "ExpressionSet") {
    dimnames(values) <- dimnames(Biobase::exprs(x))
    Biobase::assayDataElement(x, "exprs") <- values
    return(x)
  }
  original <- SummarizedExperiment::assay(x, container$source$index, withDimnames = FALSE)
  dimnames(values) <- dimnames(original)
  others <- as.list(SummarizedExperiment::assays(x, withDimnames = FALSE))
  if (!is.null(names(others))) others <- others[names(others) != label]
  SummarizedExperiment::assays(x, withDimnames = FALSE) <-
    c(stats::setNames(list(values), label), others)
  x
}
