// "sim0.pcor.est.ini" and "sim0.mat", formatted exactly as the entries have always
// written them.
#include "corz/result_files.h"

#include <cstdio>

#include "corz/pair_scores.h"
#include "host/host.h"

namespace tavik {
namespace corz {

void report_threshold(host::reason r) {
  if (r == host::reason::too_small) host::print("The given q-threshold value is too small\n");
  if (r == host::reason::too_big) host::print("The given q-threshold value is too big\n");
}

bool write_psi_file(int p, const double* psi) {
  host::result_file file("sim0.pcor.est.ini");
  if (!file.ok()) return false;
  std::FILE* f = file.get();
  for_each_pair(p, [&](int k, int i, int j) { std::fprintf(f, " %d %d %g\n", i, j, psi[k]); });
  return file.close();
}

bool write_adjacency_file(int p, const double* normal, double cut) {
  // An edge is a pair whose psi normal score is strictly above the cut; row i lists the
  // pairs (min(i, j), max(i, j)).
  host::result_file file("sim0.mat");
  if (!file.ok()) return false;
  std::FILE* f = file.get();
  for (int i = 1; i <= p; ++i) {
    for (int j = 1; j <= p; ++j) {
      int edge = 0;
      if (i != j) edge = normal[i < j ? pair_index(i, j, p) : pair_index(j, i, p)] > cut ? 1 : 0;
      std::fprintf(f, " %d", edge);
    }
    std::fputc('\n', f);
  }
  return file.close();
}

}  // namespace corz
}  // namespace tavik
