// The pair stages over one range of rows of the upper triangle, for a process that holds
// the data but not the p x p covariance: every covariance entry is formed from the
// centred data with the bits of pair_scores (n products added in observation order,
// divided by n), so a range's scores equal the single-process arrays on its pairs.
#ifndef TAVIK_CORZ_PAIR_RANGES_H
#define TAVIK_CORZ_PAIR_RANGES_H

#include <cstdint>

#include "arrays/arrays.h"
#include "corz/psi_kernel.h"
#include "corz/score_normalisation.h"
#include "host/host.h"

namespace tavik {
namespace corz {

// The columns of an R matrix (variable after variable) centred as pair_scores centres
// them (the mean summed in observation order, divided by n), packed in panels of four
// columns for the covariance kernels. The matrix is read again when a few columns are
// packed (each value minus its column's mean, the same subtraction), so it must outlive
// this object.
class centred_data {
 public:
  centred_data(const double* by_variable, int n, int p);
  int n() const { return n_; }
  int p() const { return p_; }
  const double* packed() const { return packed_.get(); }
  double value(int r, int k) const {  // D[r][k], r in 1..n, k in 1..p
    const int b = (k - 1) / 4, x = (k - 1) % 4;
    return packed_[(static_cast<std::int64_t>(b) * n_ + (r - 1)) * 4 + x];
  }
  // C[a][b], the same bits as pair_scores's covariance entry.
  double entry(int a, int b) const;
  // The centred columns of nodes[0..count) packed in panels (zeros past count) into
  // rows[0 .. 4 ceil(count / 4) n).
  void pack(const int* nodes, int count, double* rows) const;

 private:
  int n_, p_;
  const double* columns_;
  offset_vector<double> mean_;    // mean_[1..p]
  offset_vector<double> packed_;  // 0-based
};

// Rows first_row..last_row of the pair list of p variables: the pairs (i, j), i in the
// rows, j > i, a contiguous block of pair indices (64-bit: the pair list of p = 100,000
// variables has 5e9 pairs).
struct pair_rows {
  int first_row = 0, last_row = 0;
  std::int64_t first_pair = 0, last_pair = 0;
  std::int64_t pairs() const { return last_pair - first_pair + 1; }
};
// Refused (false) unless 1 <= first_row <= last_row <= p - 1.
bool rows_of(int p, int first_row, int last_row, pair_rows* out);

// Normal scores of the Fisher scores of the range's pairs into score[1..m] (m = pairs,
// local index = pair index - first_pair + 1), in fixed chunks of rows on the library's
// threads; the same bits as the single-process scores of those pairs in the same form.
void range_correlation_scores(const centred_data& data, const pair_rows& rows, double* score,
                              host::interrupt_poll& interrupt,
                              normal_form form = normal_form::chain);

// The entries among each variable and its list, formed once per stage from the data and
// the lists and read by every range of the stage: variable v's block is C on (v, its
// list) x (v, its list), column-major with v at position 0 and the list in list order (a
// node named twice, twice), every entry a sum of n products in observation order divided
// by n, as pair_scores forms it. The lists are viewed, not copied: they outlive the blocks.
class psi_blocks {
 public:
  psi_blocks(const centred_data& data, const list_view& lists, host::interrupt_poll& interrupt);
  const list_view& lists() const { return lists_; }
  int widest() const { return widest_; }
  const double* block(int v) const { return values_.get() + at_[v]; }
  double variance(int v) const { return values_[at_[v]]; }  // C[v][v]

 private:
  list_view lists_;
  int widest_ = 0;
  offset_vector<int> at_;
  offset_vector<double> values_;  // 0-based
};

// Raw psi scores of the range's pairs into psi[1..m], from the stage's blocks and their
// lists: the same bits as compute_psi_scores gives those pairs. Chunks of consecutive rows
// and a segment of columns go to the library's threads; a chunk forms, one tile of columns
// after another, the covariance of its rows (with the columns just around the tile and
// those its pairs' lists name) and of its rows' other neighbours against the tile, so that
// the entries a tile's pairs read stay in cache.
void range_psi_scores(const centred_data& data, const pair_rows& rows, const psi_blocks& blocks,
                      double* psi, host::interrupt_poll& interrupt);
// The same for one range on its own: the blocks are formed for this call.
void range_psi_scores(const centred_data& data, const pair_rows& rows, const list_view& lists,
                      double* psi, host::interrupt_poll& interrupt);

// Raw psi scores of the given pairs (pair indices pair[0..count)) into psi[0..count),
// every entry a dot product of its own: for a few pairs, such as the edges.
void psi_of_pairs(const centred_data& data, const list_view& lists, const int* pair, int count,
                  double* psi, host::interrupt_poll& interrupt);
void psi_of_pairs(const centred_data& data, const list_view& lists, const std::int64_t* pair,
                  int count, double* psi, host::interrupt_poll& interrupt);

}  // namespace corz
}  // namespace tavik

#endif
