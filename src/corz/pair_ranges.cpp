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

// Rows per chunk of the correlation scores: eight rows share one pass over the data.
constexpr int kScoreRows = 8;
// Rows and pairs at most in a chunk of the psi scores: a chunk takes about a tenth of a
// second on one thread, so that an interrupt is answered soon at any p.
constexpr int kMostChunkRows = 64;
constexpr std::int64_t kMostChunkPairs = 1 << 19;
// Pairs per chunk when pairs are computed one by one.
constexpr int kPairChunk = 1024;

int packed_size(int n, int count) {
  const std::int64_t size = static_cast<std::int64_t>((count + 3) / 4) * 4 * n;
  if (size > INT_MAX) {
    host::print("The data are too large for the covariance (n p above 2^31 values): "
                "nothing was written\n");
    throw abandon_call{};
  }
  return static_cast<int>(size > 0 ? size : 1);
}

int largest_list(const list_view& lists) {
  int widest = 0;
  for (int v = 1; v <= lists.p; ++v) widest = std::max(widest, lists.count[v]);
  return widest;
}

}  // namespace

centred_data::centred_data(const double* by_variable, int n, int p)
    : n_(n), p_(p), packed_(0, packed_size(n, p) - 1) {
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
      const double* in =
          packed_.get() + static_cast<std::int64_t>((nodes[a] - 1) / 4) * n_ * 4 + (nodes[a] - 1) % 4;
      for (int r = 0; r < n_; ++r) out[4 * r] = in[4 * r];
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
                              host::interrupt_poll& interrupt) {
  const int n = data.n(), p = data.p();
  offset_vector<double> diag(1, p);
  for (int v = 1; v <= p; ++v) diag[v] = data.entry(v, v);
  const int row_count = rows.last_row - rows.first_row + 1;
  const int chunks = parallel::chunks_of(row_count, kScoreRows);
  const int workers = parallel::workers_for(chunks);
  offset_matrix<double> buffer(1, workers * kScoreRows, 1, p);
  const int pack_size = packed_size(n, kScoreRows);
  offset_matrix<double> packs(1, workers, 1, pack_size);
  const double root = std::sqrt(static_cast<double>(n - 3));
  parallel::for_chunks(
      chunks,
      [&](int c, int worker) {
        const int i0 = rows.first_row + c * kScoreRows;
        const int i1 = std::min(rows.last_row, i0 + kScoreRows - 1);
        int nodes[kScoreRows];
        const int count = i1 - i0 + 1;
        for (int a = 0; a < count; ++a) nodes[a] = i0 + a;
        double* rows_packed = packs[worker + 1] + 1;
        data.pack(nodes, count, rows_packed);
        double* const* out = buffer.get() + 1 + worker * kScoreRows;
        detail::covariance_rows(rows_packed, count, data.packed(), n, p, i0 + 1, out);
        for (int a = 0; a < count; ++a) {
          const int i = i0 + a;
          const double* cov_i = out[a];
          double* s = score + (pair_index(i, i + 1, p) - rows.first_pair + 1) - (i + 1);
          for (int j = i + 1; j <= p; ++j) s[j] = fisher_score(cov_i[j], diag[i], diag[j], root);
        }
      },
      [&] { interrupt.poll(); }, workers);
  normal_scores(rows.pairs(), score, interrupt);
}

void range_psi_scores(const centred_data& data, const pair_rows& rows, const list_view& lists,
                      double* psi, host::interrupt_poll& interrupt) {
  const int n = data.n(), p = data.p();
  const int widest = largest_list(lists);
  // The covariance rows a chunk holds: four rows' and their lists' in full; with long lists
  // one row's, so that the neighbours' rows stay few.
  const int chunk_rows = widest <= 15 ? 4 : 1;
  offset_vector<double> diag(1, p);
  for (int v = 1; v <= p; ++v) diag[v] = data.entry(v, v);

  // Per variable v >= first_row: the entries among (v, its list), column-major with v
  // at position 0.
  offset_vector<int> block_at(1, p);
  std::int64_t total = 0;
  for (int v = 1; v <= p; ++v) {
    if (total > INT_MAX) break;
    block_at[v] = static_cast<int>(total);
    if (v >= rows.first_row) total += static_cast<std::int64_t>(lists.count[v] + 1) * (lists.count[v] + 1);
  }
  if (total > INT_MAX) {
    host::print("The neighbourhoods are too large for the psi scores: nothing was written\n");
    throw abandon_call{};
  }
  offset_vector<double> blocks(0, std::max<int>(1, static_cast<int>(total)) - 1);
  {
    const int first = rows.first_row, count = p - first + 1;
    parallel::for_chunks(
        parallel::chunks_of(count, 64),
        [&](int c, int) {
          const int v1 = std::min(p, first + (c + 1) * 64 - 1);
          for (int v = first + c * 64; v <= v1; ++v) {
            const int m = lists.count[v] + 1;
            const int* list = lists.node + lists.start[v];
            double* b = blocks.get() + block_at[v];
            auto node = [&](int t) { return t == 0 ? v : list[t]; };
            for (int u = 0; u < m; ++u)
              for (int t = 0; t <= u; ++t) b[t + u * m] = b[u + t * m] = data.entry(node(t), node(u));
          }
        },
        [&] { interrupt.poll(); });
  }

  const int room = chunk_rows * (widest + 1);  // the chunk's rows and their neighbours
  // Chunks of consecutive rows whose own rows and distinct neighbours fit `room` rows:
  // lists of nearby variables overlap (band data), and a neighbour's covariance row is
  // formed once for every row of its chunk. Planned on the calling thread from the lists
  // alone, so no chunk depends on the thread count; the scores do not depend on chunks.
  std::vector<int> chunk_first;  // the first row of every chunk, then last_row + 1
  {
    std::vector<int> seen(static_cast<std::size_t>(p) + 1, -1);
    int i = rows.first_row;
    while (i <= rows.last_row) {
      chunk_first.push_back(i);
      int used = 0, j = i;
      std::int64_t pairs = 0;
      while (j <= rows.last_row && j - i < kMostChunkRows) {
        if (j > i && pairs + (p - j) > kMostChunkPairs) break;
        const int* list = lists.node + lists.start[j];
        int fresh = 1;
        for (int t = 1; t <= lists.count[j]; ++t) fresh += seen[list[t]] != i;
        if (j > i && used + fresh > room) break;
        for (int t = 1; t <= lists.count[j]; ++t) seen[list[t]] = i;
        used += fresh;
        pairs += p - j;
        ++j;
      }
      i = j;
    }
    chunk_first.push_back(rows.last_row + 1);
  }
  const int chunks = static_cast<int>(chunk_first.size()) - 1;
  const int workers = parallel::workers_for(chunks);
  const int largest_set = std::min(widest, p - 1) + 2;
  offset_matrix<double> buffer(1, workers * room, 1, p);
  offset_matrix<double> packs(1, workers, 1, packed_size(n, room));
  // Per worker: one pair's matrix and work, then the lanes' storage (psi_lanes).
  const bool lanes = psi_lanes::worthwhile();
  const int single = largest_set * largest_set + 3 * largest_set;
  offset_matrix<double> work(1, workers, 1,
                             single + (lanes ? psi_lanes::storage_for(largest_set) : 0));
  offset_matrix<int> ints(1, workers, 1, 3 * largest_set + room + p);
  for (int w = 1; w <= workers; ++w)
    for (int v = 1; v <= p; ++v) ints[w][3 * largest_set + room + v] = -1;
  parallel::for_chunks(
      chunks,
      [&](int c, int worker) {
        const int i0 = chunk_first[c];
        const int i1 = chunk_first[c + 1] - 1;
        int* const s = ints[worker + 1] + 1;
        int* const at = s + largest_set;
        int* const piv = at + largest_set;
        int* const nodes = piv + largest_set;
        int* const slot = nodes + room - 1;  // slot[1..p]: a neighbour's row, or -1
        double* const a = work[worker + 1] + 1;
        psi_lanes batches(a + single, lanes ? largest_set : 0, n);
        double* const* out = buffer.get() + 1 + worker * room;
        double* rows_packed = packs[worker + 1] + 1;
        const int own = i1 - i0 + 1;
        for (int t = 0; t < own; ++t) nodes[t] = i0 + t;
        data.pack(nodes, own, rows_packed);
        detail::covariance_rows(rows_packed, own, data.packed(), n, p, 1, out);
        int count = 0;
        for (int i = i0; i <= i1; ++i) {
          const int* list = lists.node + lists.start[i];
          for (int t = 1; t <= lists.count[i]; ++t) {
            const int x = list[t];
            if (slot[x] >= 0) continue;
            slot[x] = count;
            nodes[count++] = x;
          }
        }
        data.pack(nodes, count, rows_packed);
        // C[x][j] is read for j > i >= i0 only.
        detail::covariance_rows(rows_packed, count, data.packed(), n, p, i0 + 1, out + own);
        for (int i = i0; i <= i1; ++i) {
          const double* row_i = out[i - i0];
          double* out_psi = psi + (pair_index(i, i + 1, p) - rows.first_pair + 1) - (i + 1);
          for (int j = i + 1; j <= p; ++j) {
            int chosen = 0;
            const int size = conditioning_set(i, j, lists, &chosen, s, at);
            const int m = lists.count[chosen] + 1;
            const double* block = blocks.get() + block_at[chosen];
            auto q = [&](int r, int col) -> double {
              if (r == col) return diag[s[r]];
              if (r > col) std::swap(r, col);  // C is symmetric to the bit
              if (r == 0) return row_i[s[col]];  // C[i][j] or C[i][x]
              if (r == 1) {
                // C[j][x]: from j's block when the list is j's, else from x's row
                if (chosen == j) return block[at[col] + 1];
                return out[own + slot[s[col]]][j];
              }
              return block[(at[r] + 1) + (at[col] + 1) * m];
            };
            const bool reversed = pair_reversed(i, j, lists.rank);
            // The matrix on (j, i, ...) when reversed, as the single-process driver forms it.
            auto flip = [](int x) { return x < 2 ? 1 - x : x; };
            if (batches.takes(size)) {
              double* const lane = batches.slot(size);
              for (int col = 0; col < size; ++col)
                for (int r = 0; r < size; ++r)
                  lane[(r + col * size) * kLuLanes] = reversed ? q(flip(r), flip(col)) : q(r, col);
              batches.commit(size, &out_psi[j]);
            } else if (reversed) {
              out_psi[j] = psi_from_entries(
                  n, size, [&](int r, int col) { return q(flip(r), flip(col)); }, a, piv);
            } else {
              out_psi[j] = psi_from_entries(n, size, q, a, piv);
            }
          }
        }
        batches.flush();
        for (int t = 0; t < count; ++t) slot[nodes[t]] = -1;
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
