// Psi scores: neighbourhoods from the q-value cut (at most M highest-scoring neighbours
// per variable), then for every pair the Fisher transform of -P12/sqrt(P11 P22), with P
// the inverse of the ridged covariance sub-matrix on the pair and the smaller list.
// Exports psi_calculation.
#include "corz/psi_scores.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>

#include "arrays/arrays.h"
#include "corz/pair_scores.h"
#include "corz/pipeline.h"
#include "corz/result_files.h"
#include "host/entry_guard.h"
#include "host/host.h"
#include "tavik.h"
#include "parallel/parallel.h"
#include "toolkit/linear_algebra.h"

namespace tavik {
namespace corz {

namespace {

constexpr double kRidge = 0.001;
// Pairs per chunk of the parallel loop: a few milliseconds of work at M = 10, so that
// the calling thread polls for an interrupt often enough between its chunks.
constexpr std::int64_t kPairChunk = 4096;
// Elements between two workers' scratch: 16 doubles are two cache lines.
constexpr int kPadding = 16;

}  // namespace

bool q_threshold_cut(double** table, int rows, double alpha, double* cut) {
  const host::reason r = threshold_scan(table, rows, alpha, cut);
  report_threshold(r);
  return r == host::reason::done;
}

psi_outcome compute_psi_scores(int M, int n, int p, int rows, double** table, double** cov,
                               double alpha, const int* first, const int* second,
                               const double* normal, double* psi,
                               host::interrupt_poll& interrupt) {
  const int keep = M < 0 ? 0 : M;
  const int largest_set = std::min(std::min(keep, p - 1) + 2, p);

  offset_vector<int> count(1, p), filled(1, p), start(1, p), sorted(1, p), moved(1, p);

  double cut = 0.0;
  if (!q_threshold_cut(table, rows, alpha, &cut)) return psi_outcome::no_cut;

  // Neighbour lists, appended in pair order: variable i's list is
  // node[start[i] + 1 .. start[i] + count[i]], with the pair's normal score beside it.
  for (int i = 1; i <= p; ++i) count[i] = filled[i] = 0;
  // Every pair above the cut, in pair order, with its two nodes.
  auto for_each_above_cut = [&](auto&& visit) {
    int k = 0;
    for (int i = 1; i < p; ++i)
      for (int j = i + 1; j <= p; ++j)
        if (normal[++k] > cut) visit(k, first ? first[k] : i, second ? second[k] : j);
  };
  for_each_above_cut([&](int, int i, int j) {
    ++count[i];
    ++count[j];
  });
  std::int64_t total = 0;
  for (int i = 1; i <= p; ++i) {
    start[i] = static_cast<int>(total);
    total += count[i];
  }
  if (total > INT_MAX) {
    host::print("Too many pairs above the cut for the neighbour lists: nothing was written\n");
    throw abandon_call{};
  }
  const int entries = total > 0 ? static_cast<int>(total) : 1;
  offset_vector<int> node(1, entries);
  offset_vector<double> node_score(1, entries);
  for_each_above_cut([&](int k, int i, int j) {
    const int at_i = start[i] + ++filled[i], at_j = start[j] + ++filled[j];
    node[at_i] = j;
    node_score[at_i] = normal[k];
    node[at_j] = i;
    node_score[at_j] = normal[k];
  });

  // Keep the M highest-scoring neighbours (indexx order, so ties fall as it puts them).
  for (int i = 1; i <= p; ++i) {
    const int c = count[i];
    if (c <= keep) continue;
    if (keep > 0) {
      indexx(c, node_score.get() + start[i], sorted.get());
      for (int t = 1; t <= keep; ++t) moved[t] = node[start[i] + sorted[c - keep + t]];
      for (int t = 1; t <= keep; ++t) node[start[i] + t] = moved[t];
    }
    count[i] = keep;
  }
  // The conditioning set takes a list in ascending node order; a list's order is not read
  // again, so ordering each list once gives every pair the same set as ordering its copy
  // would.
  for (int i = 1; i <= p; ++i) {
    int* list = node.get() + start[i];
    std::sort(list + 1, list + 1 + count[i]);
  }

  // Every pair independently of the others, in fixed chunks of pairs on the library's
  // threads; each worker has its own set, pivots, row scales, column and Q, allocated
  // here on the calling thread before any worker starts.
  const std::int64_t pairs = pair_count(p);
  const int chunks = parallel::chunks_of(pairs, kPairChunk);
  // ludcmp reports a row with no entry above 0 in absolute value. With the ridge on the
  // diagonal only a NaN diagonal of cov (NaN in the data) can give one, and no report
  // may come from a worker: then every pair runs on the calling thread, in order.
  bool nan_diagonal = false;
  for (int v = 1; v <= p; ++v) nan_diagonal = nan_diagonal || std::isnan(cov[v][v]);
  const int workers = nan_diagonal ? 1 : parallel::workers_for(chunks);
  // Each worker's slices start kPadding elements past the previous worker's end, so
  // that no two workers write into one cache line.
  const int stride = largest_set + kPadding;
  const int room = stride * workers;
  offset_vector<int> set(1, room), pivot(1, room);
  offset_vector<double> scale(1, room), column(1, room);
  offset_matrix<double> q(1, room, 1, largest_set + kPadding);

  auto psi_of_pairs = [&](int c, int worker) {
    const int offset = stride * worker;
    int* const s = set.get() + offset;
    int* const piv = pivot.get() + offset;
    double* const row_scale = scale.get() + offset;
    double* const col = column.get() + offset;
    double** const a = q.get() + offset;
    const std::int64_t first = c * kPairChunk + 1;
    const std::int64_t last = std::min(pairs, first + kPairChunk - 1);
    for_pair_range(p, first, last, [&](std::int64_t m, int i, int j) {
      const int chosen = count[i] < count[j] ? i : j;
      const int* list = node.get() + start[chosen];
      int size = 2;
      s[1] = i;
      s[2] = j;
      // Each entry is also compared with the one before it: node arrays that name a pair
      // twice put a neighbour twice in a list, and it must enter S once (S never holds
      // more than p distinct nodes, the room the set and Q have).
      for (int t = 1; t <= count[chosen]; ++t)
        if (list[t] != i && list[t] != j && (t == 1 || list[t] != list[t - 1]))
          s[++size] = list[t];

      for (int x = 1; x <= size; ++x) {
        const double* crow = cov[s[x]];
        double* arow = a[x];
        for (int y = 1; y <= size; ++y) arow[y] = crow[s[y]];
      }
      for (int x = 1; x <= size; ++x) a[x][x] = a[x][x] + kRidge;

      // Only P11, P22 and P12 are needed: the first two columns of the inverse,
      // symmetrised as matrix_inverse symmetrises them.
      double parity;
      toolkit::ludcmp(a, size, piv, &parity, row_scale);
      for (int x = 1; x <= size; ++x) col[x] = 0.0;
      col[1] = 1.0;
      lubksb(a, size, piv, col);
      const double y11 = col[1], y21 = col[2];
      for (int x = 1; x <= size; ++x) col[x] = 0.0;
      col[2] = 1.0;
      lubksb(a, size, piv, col);
      const double y12 = col[1], y22 = col[2];
      const double p11 = (y11 + y11) * 0.5;
      double p12 = (y12 + y21) * 0.5;
      p12 = (p12 + p12) * 0.5;  // the second visit, at (2, 1), of the symmetrising pass
      const double p22 = (y22 + y22) * 0.5;

      const double r = -p12 / std::sqrt(p11 * p22);
      psi[m] = 0.5 * std::log((1.0 + r) / (1.0 - r)) * std::sqrt(static_cast<double>(n - size - 1));
    });
  };
  parallel::for_chunks(chunks, psi_of_pairs, [&] { interrupt.poll(); }, workers);

  return psi_outcome::filled;
}

psi_outcome psi_calculation(int M, int n, int p, int rows, double** table, double** cov,
                            double alpha, const int* first, const int* second,
                            const double* normal, double* psi, host::interrupt_poll& interrupt) {
  const psi_outcome computed =
      compute_psi_scores(M, n, p, rows, table, cov, alpha, first, second, normal, psi, interrupt);
  if (computed != psi_outcome::filled) return computed;
  return write_psi_file(p, psi) ? psi_outcome::written : psi_outcome::not_written;
}

}  // namespace corz
}  // namespace tavik

extern "C" int psi_calculation(int M, int n, int p, int N1, double** T, double** C, double alpha,
                               const int* first, const int* second, const double* s,
                               double* psi) {
  tavik::host::run_entry([&] {
    tavik::host::interrupt_poll interrupt;
    tavik::corz::psi_calculation(M, n, p, N1, T, C, alpha, first, second, s, psi, interrupt);
  });
  return 0;
}
