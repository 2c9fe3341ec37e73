// Psi scores: neighbourhoods from the q-value cut (at most M highest-scoring neighbours
// per variable), then for every pair the Fisher transform of -P12/sqrt(P11 P22), with P
// the inverse of the ridged covariance sub-matrix on the pair and the smaller list.
// Exports psi_calculation.
#include "corz/psi_scores.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "arrays/arrays.h"
#include "corz/pair_scores.h"
#include "corz/pairs_above.h"
#include "corz/pipeline.h"
#include "corz/result_files.h"
#include "corz/psi_kernel.h"
#include "corz/small_lu.h"
#include "corz/tie_order.h"
#include "host/entry_guard.h"
#include "host/host.h"
#include "tavik.h"
#include "parallel/parallel.h"

namespace tavik {
namespace corz {

namespace {

// Pairs per chunk of the parallel loop: a few milliseconds of work at M = 10, so that
// the calling thread polls for an interrupt often enough between its chunks.
constexpr std::int64_t kPairChunk = 4096;
// How many pairs ahead the covariance rows of a later pair are prefetched.
constexpr int kAhead = 4;
// Elements between two workers' scratch: 16 doubles are two cache lines.
constexpr int kPadding = 16;
// Rows and columns of a tile of pairs (see compute_psi_scores).
constexpr int kTileRows = 8;
constexpr int kTileColumns = 64;

}  // namespace

int neighbour_entries(int p, const int* sizes) {
  std::int64_t total = 0;
  for (int i = 1; i <= p; ++i) total += sizes[i];
  if (total > INT_MAX) {
    host::print("Too many pairs above the cut for the neighbour lists: nothing was written\n");
    throw abandon_call{};
  }
  return static_cast<int>(total);
}

neighbour_lists::neighbour_lists(int p_, const int* sizes)
    : p(p_),
      count(1, p_),
      start(1, p_),
      node(1, std::max(1, neighbour_entries(p_, sizes))),
      filled_(1, p_),
      score_(1, std::max(1, neighbour_entries(p_, sizes))) {
  int total = 0;
  for (int i = 1; i <= p; ++i) {
    count[i] = sizes[i];
    filled_[i] = 0;
    start[i] = total;
    total += sizes[i];
  }
}

void neighbour_lists::add(int i, int j, double score) {
  const int at_i = start[i] + ++filled_[i], at_j = start[j] + ++filled_[j];
  node[at_i] = j;
  score_[at_i] = score;
  node[at_j] = i;
  score_[at_j] = score;
}

void neighbour_lists::finish(int keep, const int* rank) {
  int widest = 1;
  for (int i = 1; i <= p; ++i) widest = std::max(widest, count[i]);
  offset_vector<int> sorted(1, widest), moved(1, widest);
  // Keep the M highest-scoring neighbours: without ranks in indexx order (ties fall as it
  // puts them), with ranks the higher score first and, between equal scores, the
  // neighbour of the smaller tie rank.
  for (int i = 1; i <= p; ++i) {
    const int c = count[i];
    if (c <= keep) continue;
    if (keep > 0) {
      const int* list = node.get() + start[i];
      const double* score = score_.get() + start[i];
      if (rank) {
        for (int t = 1; t <= c; ++t) sorted[t] = t;
        std::sort(sorted.get() + 1, sorted.get() + 1 + c, [&](int a, int b) {
          return score[a] > score[b] ||
                 (score[a] == score[b] && rank[list[a]] < rank[list[b]]);
        });
        for (int t = 1; t <= keep; ++t) moved[t] = list[sorted[t]];
      } else {
        indexx(c, score, sorted.get());
        for (int t = 1; t <= keep; ++t) moved[t] = list[sorted[c - keep + t]];
      }
      for (int t = 1; t <= keep; ++t) node[start[i] + t] = moved[t];
    }
    count[i] = keep;
  }
  // The conditioning set takes a list in ascending tie rank (node order without ranks);
  // a list's order is not read again, so ordering each list once gives every pair the
  // same set as ordering its copy would.
  for (int i = 1; i <= p; ++i) {
    int* list = node.get() + start[i];
    if (rank)
      std::sort(list + 1, list + 1 + count[i], [&](int a, int b) { return rank[a] < rank[b]; });
    else
      std::sort(list + 1, list + 1 + count[i]);
  }
}

bool q_threshold_cut(double** table, int rows, double alpha, double* cut) {
  const host::reason r = threshold_scan(table, rows, alpha, cut);
  report_threshold(r);
  return r == host::reason::done;
}

psi_outcome compute_psi_scores(int M, int n, int p, int rows, double** table, double** cov,
                               double alpha, const int* first, const int* second,
                               const double* normal, double* psi,
                               host::interrupt_poll& interrupt, const int* rank) {
  double cut = 0.0;
  if (!q_threshold_cut(table, rows, alpha, &cut)) return psi_outcome::no_cut;
  psi_scores_at_cut(M, n, p, cut, cov, first, second, normal, psi, interrupt, rank);
  return psi_outcome::filled;
}

void psi_scores_at_cut(int M, int n, int p, double cut, double** cov, const int* first,
                       const int* second, const double* normal, double* psi,
                       host::interrupt_poll& interrupt, const int* rank) {
  const int keep = M < 0 ? 0 : M;
  const int largest_set = std::min(std::min(keep, p - 1) + 2, p);

  // Every pair above the cut, in pair order (pairs_above), and its two nodes: stepped
  // along the rows from the last pair found, or the caller's node arrays when given.
  const pairs_above found(1, pair_count(p), normal, 0, cut, &interrupt);
  const int above = found.count();
  offset_vector<int> listed(1, above > 0 ? above : 1);
  found.fill([&](int e, std::int64_t k, double) { listed[e + 1] = static_cast<int>(k); });
  auto for_each_above_cut = [&](auto&& visit) {
    int i = 1, j = 2;  // the nodes of the last pair found,
    int at = 1;        // and its pair index
    for (int t = 1; t <= above; ++t) {
      const int k = listed[t];
      if (first && second) {
        visit(k, first[k], second[k]);
        continue;
      }
      if (j + (k - at) <= p)
        j += k - at;  // the same row as the last pair found
      else
        pair_nodes(k, p, &i, &j);
      at = k;
      visit(k, first ? first[k] : i, second ? second[k] : j);
    }
  };
  const std::unique_ptr<neighbour_lists> owned = neighbour_lists_of(p, keep, rank, [&](auto&& add) {
    for_each_above_cut([&](int k, int i, int j) { add(i, j, normal[k]); });
  });
  const neighbour_lists& lists = *owned;
  const int* count = lists.count.get();
  const int* start = lists.start.get();
  const offset_vector<int>& node = lists.node;
  list_view view;
  view.p = p;
  view.count = count;
  view.node = node.get();
  view.start = start;
  view.rank = rank;

  // When cov is symmetric to the bit, C[x][i] = C[i][x], so a pair's matrix on
  // S = (i, j, neighbours of the chosen variable v) comes from row i and row j of cov and
  // from one block per variable holding cov on its own list: a few cache lines per pair
  // instead of |S| scattered rows. Same values, so the same bits; otherwise (or when
  // the blocks would be large) the matrix is gathered from cov's rows directly.
  auto exactly_symmetric = [&] {
    constexpr int tile = 64;  // compared tile by tile, so both sides stay in cache
    // A row of tiles per chunk on the library's threads; the answer does not depend on
    // which chunk sees a difference first.
    std::atomic<bool> differs{false};
    parallel::for_chunks(
        parallel::chunks_of(p, tile),
        [&](int c, int) {
          const int a0 = 1 + c * tile;
          for (int b0 = a0; b0 <= p && !differs.load(std::memory_order_relaxed); b0 += tile)
            for (int a = a0; a < std::min(a0 + tile, p + 1); ++a)
              for (int b = std::max(b0, a + 1); b < std::min(b0 + tile, p + 1); ++b)
                if (std::memcmp(&cov[a][b], &cov[b][a], sizeof(double)) != 0) {
                  differs.store(true, std::memory_order_relaxed);
                  return;
                }
        },
        [&] { interrupt.poll(); });
    return !differs.load();
  };
  std::int64_t block_total = 0;
  for (int v = 1; v <= p; ++v) block_total += static_cast<std::int64_t>(count[v]) * count[v];
  // At most a quarter of a double per pair (at least 2^16 doubles), so that the blocks
  // never weigh on the stage's memory.
  const std::int64_t block_bound = std::max<std::int64_t>(pair_count(p) / 4, 1 << 16);
  const bool use_blocks = block_total <= block_bound && exactly_symmetric();
  // Within the bound, so every offset fits an int (the pairs do).
  offset_vector<int> block_at(1, p);
  offset_vector<double> blocks(1, use_blocks && block_total > 0 ? static_cast<int>(block_total) : 1);
  if (use_blocks) {
    int next = 0;
    for (int v = 1; v <= p; ++v) {
      block_at[v] = next;
      next += count[v] * count[v];
    }
    constexpr int kBlockVariables = 64;  // variables per chunk of the copy
    parallel::for_chunks(parallel::chunks_of(p, kBlockVariables), [&](int chunk, int) {
      const int last = std::min(p, (chunk + 1) * kBlockVariables);
      for (int v = chunk * kBlockVariables + 1; v <= last; ++v) {
        // Column-major: block[t + u * c] = cov[list[t]][list[u]], 0-based positions.
        const int c = count[v];
        const int* list = node.get() + start[v] + 1;
        double* block = blocks.get() + 1 + block_at[v];
        for (int u = 0; u < c; ++u)
          for (int t = 0; t < c; ++t) block[t + u * c] = cov[list[t]][list[u]];
      }
    });
  }

  // Every pair independently of the others, in fixed chunks of pairs on the library's
  // threads; each worker has its own set, list positions, pivots and work space (matrix,
  // row scales, two solutions), allocated here on the calling thread before any worker
  // starts.
  const std::int64_t pairs = pair_count(p);
  // ludcmp reports a row with no entry above 0 in absolute value, and no report may come
  // from a worker. The diagonal of a pair's matrix is cov[v][v] + ridge, so a report is
  // possible only when that sum is 0 or NaN for some v (NaN in the data, or a given
  // covariance with a diagonal of -ridge): then every pair runs on the calling thread, in
  // order.
  bool report_possible = false;
  for (int v = 1; v <= p; ++v)
    report_possible = report_possible || !(std::fabs(cov[v][v] + kRidge) > 0.0);
  // Without a possible report the order in which pairs are computed reaches no output
  // (each pair writes its own score), so the pairs go in tiles: kTileRows rows i against
  // kTileColumns columns j at a time, which reuses the covariance rows j and the blocks
  // of a tile from cache kTileRows times instead of fetching them for every pair. Chunk c
  // is the tile rows kTileRows c + 1 .. kTileRows (c + 1). With a possible report the
  // pairs go in pair order, so the reports come out as the serial loop prints them.
  const bool tiled = !report_possible;
  const int chunks = tiled ? parallel::chunks_of(p - 1, kTileRows)
                           : parallel::chunks_of(pairs, kPairChunk);
  const int workers = report_possible ? 1 : parallel::workers_for(chunks);
  // Each worker's slices start kPadding elements past the previous worker's end, so
  // that no two workers write into one cache line.
  const int stride = largest_set + kPadding;
  const int room = stride * workers;
  offset_vector<int> set(1, room), pivot(1, room), position(1, room);
  // Per worker: the column-major matrix, its row scales and the two solutions
  // (ridged_inverse_corner's n * n + 3 * n doubles), then the padding.
  // Tiled, pairs of one set size also go in lanes (psi_lanes), with its storage after the
  // single pair's; the same scores.
  const bool lanes = tiled && psi_lanes::worthwhile();
  const std::int64_t single_size = static_cast<std::int64_t>(largest_set) * largest_set +
                                   3 * static_cast<std::int64_t>(largest_set);
  const std::int64_t work_size =
      single_size + (lanes ? psi_lanes::storage_for(largest_set) : 0) + kPadding;
  if (work_size > INT_MAX) {
    host::print("The neighbourhood bound is too large for the psi scores' work space: "
                "nothing was written\n");
    throw abandon_call{};
  }
  offset_matrix<double> work(1, workers, 1, static_cast<int>(work_size));

  auto psi_of_pairs = [&](int c, int worker) {
    const int offset = stride * worker;
    int* const s = set.get() + offset;
    int* const piv = pivot.get() + offset + 1;
    int* const at = position.get() + offset;
    double* const scratch = work[worker + 1] + 1;
    psi_lanes batches(scratch + single_size, lanes ? largest_set : 0, n);
    auto psi_of_pair = [&](std::int64_t m, int i, int j) {
      // Row j + kAhead of cov is a cache miss when its pair comes: ask for the lines that
      // pair will read (its entries at columns i, j + kAhead and i's neighbours, its list
      // and block) now. A prefetch reads nothing into the computation.
      if (j + kAhead <= p) {
        const int later = j + kAhead;
        const double* row = cov[later];
        __builtin_prefetch(row + i);
        __builtin_prefetch(row + later);
        const int* list_i = node.get() + start[i];
        for (int t = 1; t <= count[i]; ++t) __builtin_prefetch(row + list_i[t]);
        __builtin_prefetch(node.get() + start[later] + 1);
        if (use_blocks) __builtin_prefetch(blocks.get() + 1 + block_at[later]);
      }
      int chosen = 0;
      const int size = conditioning_set(i, j, view, &chosen, s + 1, at + 1);
      // The pair's matrix in tie-rank order of (i, j): P11 and P22 trade places, and r
      // is the same in either order.
      if (pair_reversed(i, j, rank)) {
        std::swap(i, j);
        std::swap(s[1], s[2]);
      }
      const bool batched = batches.takes(size);
      if (use_blocks) {
        // a(r, c) = Q[r][c] = cov[S_r][S_c], 0-based: a[r + c * size] for the pair alone,
        // every step()-th double of its lane's slot when it waits for lanes.
        double* const a = batched ? batches.slot(size) : scratch;
        const int step = batched ? batches.step() : 1;
        auto entry = [a, size, step](int r, int col) -> double& { return a[(r + col * size) * step]; };
        const double* ri = cov[i];
        const double* rj = cov[j];
        const int c = count[chosen];
        const double* block = blocks.get() + 1 + block_at[chosen];
        entry(0, 0) = ri[i];
        entry(1, 0) = rj[i];
        entry(0, 1) = ri[j];
        entry(1, 1) = rj[j];
        for (int col = 2; col < size; ++col) {
          const int x = s[col + 1];
          const double qi = ri[x], qj = rj[x];
          entry(0, col) = qi;  // cov[i][x]
          entry(1, col) = qj;  // cov[j][x]
          entry(col, 0) = qi;  // cov[x][i], equal to cov[i][x]
          entry(col, 1) = qj;  // cov[x][j], equal to cov[j][x]
          const double* bcol = block + at[col + 1] * c;
          for (int row = 2; row < size; ++row) entry(row, col) = bcol[at[row + 1]];
        }
        if (batched)
          batches.commit(size, &psi[m]);
        else
          psi[m] = psi_from_matrix(a, size, n, piv);
      } else if (batched) {
        // The matrix gathered from cov's rows into the lane; ridged when the lanes run.
        double* const a = batches.slot(size);
        for (int r = 0; r < size; ++r) {
          const double* crow = cov[s[r + 1]];
          for (int col = 0; col < size; ++col) a[(r + col * size) * batches.step()] = crow[s[col + 1]];
        }
        batches.commit(size, &psi[m]);
      } else {
        // The matrix gathered from cov's rows, ridged and factored in one pass.
        double y[4];
        ridged_inverse_corner(cov, s + 1, size, kRidge, scratch, piv, y);
        psi[m] = psi_from_corner(y, n, size);
      }
    };
    if (!tiled) {
      const std::int64_t first = c * kPairChunk + 1;
      const std::int64_t last = std::min(pairs, first + kPairChunk - 1);
      for_pair_range(p, first, last, psi_of_pair);
      return;
    }
    const int i0 = c * kTileRows + 1;
    const int i1 = std::min(p - 1, i0 + kTileRows - 1);
    for (int j0 = i0 + 1; j0 <= p; j0 += kTileColumns) {
      const int j1 = std::min(p, j0 + kTileColumns - 1);
      for (int i = i0; i <= i1; ++i) {
        const int from = std::max(j0, i + 1);
        std::int64_t m = pair_index(i, from, p);
        for (int j = from; j <= j1; ++j) psi_of_pair(m++, i, j);
      }
    }
    batches.flush();
  };
  parallel::for_chunks(chunks, psi_of_pairs, [&] { interrupt.poll(); }, workers);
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
