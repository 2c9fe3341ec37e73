# Time to read back a psi-score file of a million pairs (p = 1415), the format the
# graph-learning entries write: " %d %d %g" per pair.
library(tavik)
p <- 1415
pairs <- tavik:::pair_index(p)
file <- tempfile(fileext = ".ini")
writeLines(sprintf(" %d %d %g", pairs$i, pairs$j, stats::rnorm(length(pairs$i))), file)
seconds <- system.time(psi <- tavik:::read_psi_file(file))[["elapsed"]]
cat(sprintf("read %d psi scores in %.2f s\n", length(psi), seconds))
unlink(file)
