// Pair stages over a range of rows from the centred data alone: correlation normal
// scores and psi scores with the single-process bits.
// Products commute in IEEE arithmetic, so C[a][b] and C[b][a] formed in either order of
// the factors are one value; every entry below is a sum of n products in observation
// order, as pair_scores forms it.
#include "corz/pair_ranges.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <vector>

#include "corz/pair_scores.h"
#include "corz/score_normalisation.h"
#include "corz/psi_kernel.h"
#include "parallel/parallel.h"

namespace tavik {
namespace corz {

namespace {

// Rows and columns per chunk of the correlation scores: 32 rows share one pass over a
// segment of the data (the pass, not the products, bounds the covariance when fewer
// rows share it), and a worker holds the rows' covariance on one segment only.
constexpr int kScoreRows = 32;
constexpr int kScoreColumns = 2048;
// Rows at most in a chunk of the psi scores, and the pairs a chunk's segment of columns
// is cut to: a chunk takes a few hundredths of a second on one thread, so that an
// interrupt is answered soon at any p and the threads share a range evenly.
constexpr int kMostChunkRows = 64;
constexpr std::int64_t kChunkPairs = 1 << 18;
// The covariance rows a chunk holds besides the widest list's: its own rows and their
// other neighbours.
constexpr int kRoomRows = 256;
// Columns per tile: the pairs formed from one tile's covariance, which stays in cache
// (own rows on the tile and the columns its lists name, other rows on the tile).
constexpr int kTileColumns = 256;
// Columns on each side of a tile that its own rows form with it: the near neighbours of
// band data's lists.
constexpr int kWindowPad = 4;
// Variables per chunk when the blocks are formed.
constexpr int kBlockVariables = 256;
// Pairs per chunk when pairs are computed one by one.
constexpr int kPairChunk = 1024;

// The first and last column of the panel (four columns of the packed data) holding k.
int panel_first(int k) { return (k - 1) / detail::kPackedPanel * detail::kPackedPanel + 1; }
int panel_last(int k) { return panel_first(k) + detail::kPackedPanel - 1; }

int packed_size(int n, int count) {
  const std::int64_t size = static_cast<std::int64_t>((count + 3) / 4) * 4 * n;
  if (size > INT_MAX) {
    host::print("The data are too large for the covariance (n p above 2^31 values): "
                "nothing was written\n");
    throw abandon_call{};
  }
  return static_cast<int>(size > 0 ? size : 1);
}

// Doubles of all the blocks (at least 1); refused past 2^31 - 1.
int block_entries(const list_view& lists) {
  std::int64_t total = 0;
  for (int v = 1; v <= lists.p && total <= INT_MAX; ++v)
    total += static_cast<std::int64_t>(lists.count[v] + 1) * (lists.count[v] + 1);
  if (total > INT_MAX) {
    host::print("The neighbourhoods are too large for the psi scores: nothing was written\n");
    throw abandon_call{};
  }
  return std::max<int>(1, static_cast<int>(total));
}

int largest_list(const list_view& lists) {
  int widest = 0;
  for (int v = 1; v <= lists.p; ++v) widest = std::max(widest, lists.count[v]);
  return widest;
}

}  // namespace

centred_data::centred_data(const double* by_variable, int n, int p)
    : n_(n), p_(p), columns_(by_variable), mean_(1, std::max(1, p)), packed_(0, packed_size(n, p) - 1) {
  const int panels = (p + 3) / 4;
  for (int b = 0; b < panels; ++b)
    for (int x = 0; x < 4; ++x) {
      const int k = 4 * b + x + 1;
      double* out = packed_.get() + static_cast<std::int64_t>(b) * n * 4 + x;
      if (k > p) {
        for (int r = 0; r < n; ++r) out[4 * r] = 0.0;
        continue;
      }
      const double* column = by_variable + static_cast<std::int64_t>(k - 1) * n;
      double sum = 0.0;
      for (int r = 0; r < n; ++r) sum += column[r];
      const double mean = sum / n;
      mean_[k] = mean;
      for (int r = 0; r < n; ++r) out[4 * r] = column[r] - mean;
    }
}

double centred_data::entry(int a, int b) const {
  const double* pa = packed_.get() + static_cast<std::int64_t>((a - 1) / 4) * n_ * 4 + (a - 1) % 4;
  const double* pb = packed_.get() + static_cast<std::int64_t>((b - 1) / 4) * n_ * 4 + (b - 1) % 4;
  double sum = pa[0] * pb[0];
  for (int r = 1; r < n_; ++r) sum = sum + pa[4 * r] * pb[4 * r];
  return sum / n_;
}

// From the matrix itself: a column is n consecutive doubles there, against n values four
// doubles apart in the panels, so a column far from the others costs a quarter of the
// memory traffic.
void centred_data::pack(const int* nodes, int count, double* rows) const {
  const int panels = (count + 3) / 4;
  for (int q = 0; q < panels; ++q)
    for (int x = 0; x < 4; ++x) {
      double* out = rows + static_cast<std::int64_t>(q) * n_ * 4 + x;
      const int a = 4 * q + x;
      if (a >= count) {
        for (int r = 0; r < n_; ++r) out[4 * r] = 0.0;
        continue;
      }
      const double* column = columns_ + static_cast<std::int64_t>(nodes[a] - 1) * n_;
      const double mean = mean_[nodes[a]];
      for (int r = 0; r < n_; ++r) out[4 * r] = column[r] - mean;
    }
}

bool rows_of(int p, int first_row, int last_row, pair_rows* out) {
  if (p < 2 || first_row < 1 || last_row < first_row || last_row > p - 1) return false;
  out->first_row = first_row;
  out->last_row = last_row;
  out->first_pair = pair_index(first_row, first_row + 1, p);
  out->last_pair = pair_index(last_row, p, p);
  return true;
}

void range_correlation_scores(const centred_data& data, const pair_rows& rows, double* score,
                              host::interrupt_poll& interrupt, normal_form form) {
  const int n = data.n(), p = data.p();
  offset_vector<double> diag(1, p);
  for (int v = 1; v <= p; ++v) diag[v] = data.entry(v, v);
  // Chunks: kScoreRows rows against a segment of kScoreColumns columns (from the panel
  // holding the segment's first column), planned from the range alone.
  struct score_chunk {
    int first_row, last_row, first_column, last_column;
  };
  std::vector<score_chunk> plan;
  for (int i0 = rows.first_row; i0 <= rows.last_row; i0 += kScoreRows) {
    const int i1 = std::min(rows.last_row, i0 + kScoreRows - 1);
    for (int c0 = i0 + 1; c0 <= p; c0 += kScoreColumns)
      plan.push_back({i0, i1, c0, std::min(p, c0 + kScoreColumns - 1)});
  }
  const int chunks = static_cast<int>(plan.size());
  const int workers = parallel::workers_for(chunks);
  const int stride = kScoreColumns + detail::kPackedPanel;
  offset_matrix<double> buffer(1, workers * kScoreRows, 1, stride);
  const int pack_size = packed_size(n, kScoreRows);
  offset_matrix<double> packs(1, workers, 1, pack_size);
  const double root = std::sqrt(static_cast<double>(n - 3));
  parallel::for_chunks(
      chunks,
      [&](int c, int worker) {
        const score_chunk& chunk = plan[static_cast<std::size_t>(c)];
        const int i0 = chunk.first_row;
        int nodes[kScoreRows];
        const int count = chunk.last_row - i0 + 1;
        for (int a = 0; a < count; ++a) nodes[a] = i0 + a;
        double* rows_packed = packs[worker + 1] + 1;
        data.pack(nodes, count, rows_packed);
        // Column lo + k - 1 of the segment's panels is column k of the rows formed.
        const int lo = panel_first(chunk.first_column);
        const double* window = data.packed() + static_cast<std::int64_t>(lo - 1) * n;
        double* const* out = buffer.get() + 1 + worker * kScoreRows;
        detail::covariance_rows(rows_packed, count, window, n, chunk.last_column - lo + 1, 1,
                                out);
        for (int a = 0; a < count; ++a) {
          const int i = i0 + a;
          const double* cov_i = out[a];
          double* s = score + (pair_index(i, i + 1, p) - rows.first_pair + 1) - (i + 1);
          for (int j = std::max(i + 1, chunk.first_column); j <= chunk.last_column; ++j)
            s[j] = fisher_score(cov_i[j - lo + 1], diag[i], diag[j], root);
        }
      },
      [&] { interrupt.poll(); }, workers);
  normal_scores(rows.pairs(), score, interrupt, form);
}

psi_blocks::psi_blocks(const centred_data& data, const list_view& lists,
                       host::interrupt_poll& interrupt)
    : lists_(lists),
      widest_(largest_list(lists)),
      at_(1, std::max(1, lists.p)),
      values_(0, block_entries(lists) - 1) {
  const int n = data.n(), p = lists.p;
  int total = 0;
  for (int v = 1; v <= p; ++v) {
    at_[v] = total;
    total += (lists.count[v] + 1) * (lists.count[v] + 1);
  }
  // Block v from the covariance rows of (v, its list) against the same nodes packed as
  // the columns: out[a][u + 1] = C[node a][node u].
  const int most = widest_ + 1;
  const int chunks = parallel::chunks_of(p, kBlockVariables);
  const int workers = parallel::workers_for(chunks);
  offset_matrix<double> packs(1, workers, 1, packed_size(n, most));
  offset_matrix<double> sums(1, workers, 1, most * (most + 1));
  offset_matrix<int> nodes(1, workers, 1, most);
  std::vector<double*> out(static_cast<std::size_t>(workers) * most);
  parallel::for_chunks(
      chunks,
      [&](int c, int worker) {
        double* const packed = packs[worker + 1] + 1;
        double* const sum = sums[worker + 1] + 1;
        int* const node = nodes[worker + 1] + 1;
        double** const row = out.data() + static_cast<std::size_t>(worker) * most;
        const int v1 = std::min(p, (c + 1) * kBlockVariables);
        for (int v = c * kBlockVariables + 1; v <= v1; ++v) {
          const int m = lists.count[v] + 1;
          const int* list = lists.node + lists.start[v];
          node[0] = v;
          for (int t = 1; t < m; ++t) node[t] = list[t];
          for (int a = 0; a < m; ++a) row[a] = sum + a * (m + 1);
          data.pack(node, m, packed);
          detail::covariance_rows(packed, m, packed, n, m, 1, row);
          double* b = values_.get() + at_[v];
          for (int u = 0; u < m; ++u)
            for (int t = 0; t < m; ++t) b[t + u * m] = row[t][u + 1];
        }
      },
      [&] { interrupt.poll(); }, workers);
}

namespace {

// The pair's matrix on S (i and j in tie-rank order when reversed), not yet ridged, into
// q[(r + col size) step]: the entries among the chosen variable and its list from its
// block, those of the other variable from the chunk's rows (row i at the tile's columns
// and the columns j's list names; a neighbour of i at column j), no branch per entry.
inline void gather_matrix(double* q, int step, int size, int i, int j, int chosen, bool reversed,
                          const int* s, const int* at, const psi_blocks& blocks,
                          const double* row_i, double* const* row, const int* row_of,
                          const int* column_of) {
  const int other = chosen == i ? j : i;
  const int first = reversed ? j : i;
  const int pc = chosen == first ? 0 : 1, po = 1 - pc;
  const double* const b = blocks.block(chosen);
  const int m = blocks.lists().count[chosen] + 1;
  auto put = [&](int r, int col, double v) { q[(r + col * size) * step] = v; };
  put(pc, pc, b[0]);
  put(po, po, blocks.variance(other));
  const double cij = row_i[column_of[j]];
  put(0, 1, cij);
  put(1, 0, cij);
  if (other == i) {  // j's list: C[i][x] from row i
    for (int t = 2; t < size; ++t) {
      const double v = row_i[column_of[s[t]]];
      put(po, t, v);
      put(t, po, v);
    }
  } else {  // i's list: C[x][j] from x's row
    const int cj = column_of[j];
    for (int t = 2; t < size; ++t) {
      const double v = row[row_of[s[t]]][cj];
      put(po, t, v);
      put(t, po, v);
    }
  }
  for (int t = 2; t < size; ++t) {
    const double* const bt = b + (at[t] + 1) * m;  // the block's column of s[t]
    put(pc, t, bt[0]);
    put(t, pc, bt[0]);
    for (int u = 2; u < size; ++u) put(u, t, bt[at[u] + 1]);
  }
}

// Where a chunk's pairs are: rows first_row..last_row against the columns of
// first_column..last_column (each row's pairs j > i among them).
struct psi_chunk {
  int first_row, last_row, first_column, last_column;
};

// Rows of chunks: consecutive rows, at most kMostChunkRows, whose own rows and their other
// neighbours (variables outside the rows met in their lists) are at most `room` rows:
// lists of nearby variables overlap (band data), so a neighbour's covariance is formed
// once for all rows of its chunk. Then each row group's columns in segments of whole tiles
// of about kChunkPairs pairs. Planned on the calling thread from the lists alone, so no
// chunk depends on the thread count; the scores do not depend on chunks.
std::vector<psi_chunk> psi_chunks_of(const pair_rows& rows, const list_view& lists, int room) {
  const int p = lists.p;
  std::vector<psi_chunk> chunks;
  std::vector<int> seen(static_cast<std::size_t>(p) + 1, 0);
  int i = rows.first_row;
  while (i <= rows.last_row) {
    int used = 0, j = i;
    while (j <= rows.last_row && j - i < kMostChunkRows) {
      const int* list = lists.node + lists.start[j];
      int fresh = seen[j] != i;  // the row itself, unless met as a neighbour before
      for (int t = 1; t <= lists.count[j]; ++t) fresh += seen[list[t]] != i;
      if (j > i && used + fresh > room) break;
      seen[j] = i;
      for (int t = 1; t <= lists.count[j]; ++t) seen[list[t]] = i;
      used += fresh;
      ++j;
    }
    const int i1 = j - 1, own = i1 - i + 1;
    const std::int64_t wanted = kChunkPairs / own;
    const int tiles = static_cast<int>(std::max<std::int64_t>(1, wanted / kTileColumns));
    const int segment = tiles * kTileColumns;
    for (int c0 = i + 1; c0 <= p; c0 += segment)
      chunks.push_back({i, i1, c0, static_cast<int>(std::min<std::int64_t>(p, std::int64_t{c0} + segment - 1))});
    i = j;
  }
  return chunks;
}

}  // namespace

void range_psi_scores(const centred_data& data, const pair_rows& rows, const list_view& lists,
                      double* psi, host::interrupt_poll& interrupt) {
  const psi_blocks blocks(data, lists, interrupt);
  range_psi_scores(data, rows, blocks, psi, interrupt);
}

void range_psi_scores(const centred_data& data, const pair_rows& rows, const psi_blocks& blocks,
                      double* psi, host::interrupt_poll& interrupt) {
  const list_view& lists = blocks.lists();
  const int n = data.n(), p = data.p();
  const int widest = blocks.widest();
  const int room = kRoomRows + widest + 1;
  const std::vector<psi_chunk> chunks = psi_chunks_of(rows, lists, room);
  const int chunk_count = static_cast<int>(chunks.size());
  const int workers = parallel::workers_for(chunk_count);
  const int largest_set = std::min(widest, p - 1) + 2;

  // Columns a tile's own rows form: the tile, its pad on both sides rounded out to whole
  // panels (`window`), then the other columns its lists name (at most widest a column).
  const int window = kTileColumns + 2 * kWindowPad + 2 * detail::kPackedPanel;
  const int named = std::max(1, std::min(kTileColumns * std::max(widest, 1), p));
  const int own_stride = 1 + window + named, other_stride = 1 + window;
  const std::int64_t per_worker =
      std::int64_t{kMostChunkRows} * own_stride + std::int64_t{room} * other_stride;
  if (per_worker > INT_MAX) {
    host::print("The neighbourhoods are too large for the psi scores: nothing was written\n");
    throw abandon_call{};
  }
  offset_matrix<double> tiles(1, workers, 1, static_cast<int>(per_worker));
  offset_matrix<double> own_packs(1, workers, 1, packed_size(n, kMostChunkRows));
  offset_matrix<double> other_packs(1, workers, 1, packed_size(n, room));
  offset_matrix<double> named_packs(1, workers, 1, packed_size(n, named));
  // Per worker: one pair's matrix and work, then the lanes' storage (psi_lanes).
  const bool lanes = psi_lanes::worthwhile();
  const int single = largest_set * largest_set + 3 * largest_set;
  offset_matrix<double> work(1, workers, 1,
                             single + (lanes ? psi_lanes::storage_for(largest_set) : 0));
  // Per worker: s, at, piv; the chunk's rows (own, then others); the tile's named
  // columns, the smallest list length that names each, the same columns in the order of
  // that length; where each length's columns start; row_of[1..p] (a variable's row in
  // the chunk, or -1); column_of[1..p] (a variable's column in the tile, or -1).
  const int int_head = 3 * largest_set + room + 3 * named + widest + 2;
  offset_matrix<int> ints(1, workers, 1, int_head + 2 * p);
  for (int w = 1; w <= workers; ++w)
    for (int v = 1; v <= 2 * p; ++v) ints[w][int_head + v] = -1;
  // Per worker: the covariance kernel's row pointers (own rows on the window, own rows on
  // the named columns, other rows on the window) and the gather's row pointers.
  const std::size_t pointer_rows = 2 * kMostChunkRows + 2 * static_cast<std::size_t>(room);
  std::vector<double*> pointers(static_cast<std::size_t>(workers) * pointer_rows);

  parallel::for_chunks(
      chunk_count,
      [&](int c, int worker) {
        const psi_chunk& chunk = chunks[c];
        const int i0 = chunk.first_row, i1 = chunk.last_row;
        int* const s = ints[worker + 1] + 1;
        int* const at = s + largest_set;
        int* const piv = at + largest_set;
        int* const nodes = piv + largest_set;
        int* const found = nodes + room;
        int* const need = found + named;
        int* const named_nodes = need + named;
        int* const level_at = named_nodes + named;  // level_at[0..widest + 1]
        int* const row_of = level_at + widest + 1;      // row_of[1..p]
        int* const column_of = row_of + p;             // column_of[1..p]
        double* const a = work[worker + 1] + 1;
        psi_lanes batches(a + single, lanes ? largest_set : 0, n);
        double* const tile = tiles[worker + 1] + 1;
        double** const own_window = pointers.data() + static_cast<std::size_t>(worker) * pointer_rows;
        double** const own_named = own_window + kMostChunkRows;
        double** const other_window = own_named + kMostChunkRows;
        double** const row = other_window + room;  // row[t][col]: C[nodes[t]][column col]

        // Own rows by descending list length (then index): the rows whose lists are at
        // least c long come first, and only they read the entries of columns named by lists
        // of length c (a pair conditions on j's list only when i's is at least as long).
        const int own = i1 - i0 + 1;
        for (int t = 0; t < own; ++t) nodes[t] = i0 + t;
        std::sort(nodes, nodes + own, [&](int u, int v) {
          return lists.count[u] != lists.count[v] ? lists.count[u] > lists.count[v] : u < v;
        });
        int count = own;
        for (int t = 0; t < own; ++t) row_of[nodes[t]] = t;
        for (int i = i0; i <= i1; ++i) {
          const int* list = lists.node + lists.start[i];
          for (int t = 1; t <= lists.count[i]; ++t) {
            const int x = list[t];
            if (row_of[x] >= 0) continue;
            row_of[x] = count;
            nodes[count++] = x;
          }
        }
        const int others = count - own;
        double* const own_packed = own_packs[worker + 1] + 1;
        double* const other_packed = other_packs[worker + 1] + 1;
        double* const named_packed = named_packs[worker + 1] + 1;
        data.pack(nodes, own, own_packed);
        if (others > 0) data.pack(nodes + own, others, other_packed);
        double* const other_tile = tile + static_cast<std::int64_t>(kMostChunkRows) * own_stride;
        for (int t = 0; t < own; ++t) {
          own_window[t] = tile + static_cast<std::int64_t>(t) * own_stride;
          row[t] = own_window[t] + 1;
        }
        for (int t = 0; t < others; ++t) {
          other_window[t] = other_tile + static_cast<std::int64_t>(t) * other_stride;
          row[own + t] = other_window[t] + 1;
        }

        for (int t0 = chunk.first_column; t0 <= chunk.last_column; t0 += kTileColumns) {
          const int t1 = std::min(chunk.last_column, t0 + kTileColumns - 1);
          if (t1 <= i0) continue;
          const int lo = panel_first(std::max(1, t0 - kWindowPad));
          const int hi = std::min(p, panel_last(std::min(p, t1 + kWindowPad)));
          const int width = hi - lo + 1;
          for (int k = lo; k <= hi; ++k) column_of[k] = k - lo;
          int extra = 0;
          for (int j = t0; j <= t1; ++j) {
            const int* list = lists.node + lists.start[j];
            const int length = lists.count[j];
            for (int t = 1; t <= length; ++t) {
              const int x = list[t];
              if (column_of[x] >= width) {
                int& least = need[column_of[x] - width];
                least = std::min(least, length);
              }
              if (column_of[x] >= 0) continue;
              column_of[x] = width + extra;
              need[extra] = length;
              found[extra++] = x;
            }
          }
          // The named columns in ascending order of the shortest list naming them.
          for (int c = 0; c <= widest + 1; ++c) level_at[c] = 0;
          for (int t = 0; t < extra; ++t) ++level_at[need[t] + 1];
          for (int c = 1; c <= widest + 1; ++c) level_at[c] += level_at[c - 1];
          for (int t = 0; t < extra; ++t) {
            const int at_level = level_at[need[t]]++;
            named_nodes[at_level] = found[t];
            column_of[found[t]] = width + at_level;
          }
          for (int c = widest + 1; c > 0; --c) level_at[c] = level_at[c - 1];
          level_at[0] = 0;
          const double* window_columns =
              data.packed() + static_cast<std::int64_t>((lo - 1) / detail::kPackedPanel) * n *
                                  detail::kPackedPanel;
          detail::covariance_rows(own_packed, own, window_columns, n, width, 1, own_window);
          if (extra > 0) {
            for (int t = 0; t < own; ++t) own_named[t] = own_window[t] + width;
            data.pack(named_nodes, extra, named_packed);
            // Columns named by lists of length c against the own rows of lists at least
            // that long (a panel shared with the level before is formed again, with the
            // same bits, for rows that level formed too).
            int rows_needed = own;
            for (int c = 1; c <= widest; ++c) {
              const int b0 = level_at[c], b1 = level_at[c + 1];
              while (rows_needed > 0 && lists.count[nodes[rows_needed - 1]] < c) --rows_needed;
              if (b1 > b0 && rows_needed > 0)
                detail::covariance_rows(own_packed, rows_needed, named_packed, n, b1, b0 + 1, own_named);
            }
          }
          if (others > 0)
            detail::covariance_rows(other_packed, others, window_columns, n, width, 1, other_window);

          for (int i = i0; i <= std::min(i1, t1 - 1); ++i) {
            const double* const row_i = row[row_of[i]];
            double* out_psi = psi + (pair_index(i, i + 1, p) - rows.first_pair + 1) - (i + 1);
            for (int j = std::max(t0, i + 1); j <= t1; ++j) {
              int chosen = 0;
              const int size = conditioning_set(i, j, lists, &chosen, s, at);
              const bool batched = batches.takes(size);
              double* const q = batched ? batches.slot(size) : a;
              const int step = batched ? batches.step() : 1;
              gather_matrix(q, step, size, i, j, chosen, pair_reversed(i, j, lists.rank), s, at,
                            blocks, row_i, row, row_of, column_of);
              if (batched)
                batches.commit(size, &out_psi[j]);
              else
                out_psi[j] = psi_from_matrix(a, size, n, piv);
            }
          }
          for (int k = lo; k <= hi; ++k) column_of[k] = -1;
          for (int t = 0; t < extra; ++t) column_of[named_nodes[t]] = -1;
        }
        batches.flush();
        for (int t = 0; t < count; ++t) row_of[nodes[t]] = -1;
      },
      [&] { interrupt.poll(); }, workers);
}

namespace {

template <class Index>
void psi_of_indexed_pairs(const centred_data& data, const list_view& lists, const Index* pair,
                          int count, double* psi, host::interrupt_poll& interrupt) {
  const int n = data.n(), p = data.p();
  const int largest_set = std::min(largest_list(lists), p - 1) + 2;
  const int chunks = parallel::chunks_of(count, kPairChunk);
  const int workers = parallel::workers_for(chunks);
  offset_matrix<double> work(1, workers, 1, largest_set * largest_set + 3 * largest_set);
  offset_matrix<int> ints(1, workers, 1, 3 * largest_set);
  parallel::for_chunks(
      chunks,
      [&](int c, int worker) {
        int* const s = ints[worker + 1] + 1;
        int* const at = s + largest_set;
        int* const piv = at + largest_set;
        double* const a = work[worker + 1] + 1;
        const int e1 = std::min(count, (c + 1) * kPairChunk);
        for (int e = c * kPairChunk; e < e1; ++e) {
          int i = 0, j = 0, chosen = 0;
          pair_nodes(pair[e], p, &i, &j);
          const int size = conditioning_set(i, j, lists, &chosen, s, at);
          if (pair_reversed(i, j, lists.rank)) std::swap(s[0], s[1]);
          psi[e] = psi_from_entries(n, size, [&](int r, int col) { return data.entry(s[r], s[col]); },
                                    a, piv);
        }
      },
      [&] { interrupt.poll(); }, workers);
}

}  // namespace

void psi_of_pairs(const centred_data& data, const list_view& lists, const int* pair, int count,
                  double* psi, host::interrupt_poll& interrupt) {
  psi_of_indexed_pairs(data, lists, pair, count, psi, interrupt);
}

void psi_of_pairs(const centred_data& data, const list_view& lists, const std::int64_t* pair,
                  int count, double* psi, host::interrupt_poll& interrupt) {
  psi_of_indexed_pairs(data, lists, pair, count, psi, interrupt);
}

}  // namespace corz
}  // namespace tavik
