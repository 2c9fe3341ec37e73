// The pairs above a cut, in pair order: the one compaction of every driver (the
// neighbourhood lists of the correlation stage, the edges of the psi stage, a worker's
// range of pairs). The pairs first..last are scanned in fixed chunks on the library's
// threads, a count per chunk first; then each chunk writes its pairs from its offset, so
// the result is the same for every thread count.
#ifndef TAVIK_CORZ_PAIRS_ABOVE_H
#define TAVIK_CORZ_PAIRS_ABOVE_H

#include <algorithm>
#include <cstdint>
#include <vector>

#include "arrays/arrays.h"
#include "corz/pair_scores.h"
#include "host/host.h"
#include "parallel/parallel.h"

namespace tavik {
namespace corz {

// Pairs per chunk of a scan over the pairs.
constexpr std::int64_t kScanChunk = 1 << 16;

class pairs_above {
 public:
  // The pairs k = first..last whose score[k - base] > cut (a NaN score is never above).
  // Polls `interrupt` between chunks when one is given.
  pairs_above(std::int64_t first, std::int64_t last, const double* score, std::int64_t base,
              double cut, host::interrupt_poll* interrupt = nullptr)
      : first_(first),
        last_(last),
        score_(score),
        base_(base),
        cut_(cut),
        chunks_(parallel::chunks_of(last - first + 1, kScanChunk)),
        interrupt_(interrupt),
        at_(static_cast<std::size_t>(chunks_) + 1) {
    at_[0] = 0;
    run([&](int c, std::int64_t from, std::int64_t to) {
      std::int64_t found = 0;
      for (std::int64_t k = from; k <= to; ++k) found += score_[k - base_] > cut_;
      at_[c + 1] = found;
    });
    for (int c = 1; c <= chunks_; ++c) at_[c] += at_[c - 1];
  }

  std::int64_t count() const { return at_[chunks_]; }

  // emit(e, k, value) for the e-th pair above the cut (0-based, 64-bit), k its pair index.
  template <class Emit>
  void fill(Emit&& emit) const {
    run([&](int c, std::int64_t from, std::int64_t to) {
      std::int64_t e = at_[c];
      for (std::int64_t k = from; k <= to; ++k) {
        const double v = score_[k - base_];
        if (v > cut_) emit(e++, k, v);
      }
    });
  }

  // emit(e, k, i, j, value), with (i, j) the nodes of pair k among p variables.
  template <class Emit>
  void fill_with_nodes(int p, Emit&& emit) const {
    run([&](int c, std::int64_t from, std::int64_t to) {
      std::int64_t e = at_[c];
      for_pair_range(p, from, to, [&](std::int64_t k, int i, int j) {
        const double v = score_[k - base_];
        if (v > cut_) emit(e++, k, i, j, v);
      });
    });
  }

 private:
  template <class Body>
  void run(Body&& body) const {
    auto chunk = [&](int c, int) {
      const std::int64_t from = first_ + c * kScanChunk;
      body(c, from, std::min(last_, from + kScanChunk - 1));
    };
    if (interrupt_)
      parallel::for_chunks(chunks_, chunk, [&] { interrupt_->poll(); });
    else
      parallel::for_chunks(chunks_, chunk);
  }

  std::int64_t first_, last_;
  const double* score_;
  std::int64_t base_;
  double cut_;
  int chunks_;
  host::interrupt_poll* interrupt_;
  std::vector<std::int64_t> at_;  // the pairs found before chunk c
};

}  // namespace corz
}  // namespace tavik

#endif  // TAVIK_CORZ_PAIRS_ABOVE_H
