// "sim0.pcor.est.ini" and "sim0.mat", formatted exactly as the entries have always
// written them.
#include "corz/result_files.h"

#include <cstdio>

#include "corz/pair_scores.h"
#include "host/host.h"
#include "parallel/parallel.h"
#include "parallel/text_format.h"

namespace tavik {
namespace corz {

void report_threshold(host::reason r) {
  if (r == host::reason::too_small) host::print("The given q-threshold value is too small\n");
  if (r == host::reason::too_big) host::print("The given q-threshold value is too big\n");
}

namespace {

// The longest line of the psi file: " %d %d %g\n" with two ints of at most 11 characters
// and a %g of at most 13 ("-1.79769e+308"), rounded up.
constexpr int kPsiLineBytes = 48;

// One line " %d %d %g\n" at out; returns its length.
int format_psi_line(char* out, int i, int j, double psi) {
  char* at = out;
  *at++ = ' ';
  at += parallel::append_int(at, i);
  *at++ = ' ';
  at += parallel::append_int(at, j);
  *at++ = ' ';
  at += parallel::append_g(at, psi);
  *at++ = '\n';
  return static_cast<int>(at - out);
}

}  // namespace

bool write_psi_file(int p, const double* psi) {
  // Chunks of lines formatted on the library's threads and written in order: the bytes
  // of fprintf(" %d %d %g\n") line by line. The buffers come first, so that a failed
  // allocation touches no file; no interrupt poll while the file is open, so a file is
  // either written whole or not touched.
  parallel::line_buffers buffers(pair_count(p), kPsiLineBytes);
  host::result_file file("sim0.pcor.est.ini");
  if (!file.ok()) return false;
  const bool written = buffers.write(
      file.get(),
      [&](std::int64_t first, std::int64_t count, char* out) {
        char* at = out;
        for_pair_range(p, first + 1, first + count, [&](std::int64_t k, int i, int j) {
          at += format_psi_line(at, i, j, psi[k]);
        });
        return static_cast<std::size_t>(at - out);
      },
      [] {});
  const bool closed = file.close();
  return written && closed;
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
