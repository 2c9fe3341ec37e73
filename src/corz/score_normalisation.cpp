// Normal scores on the log scale (the two-sided p-value never formed, so huge scores
// keep their precision) and the stratified subsample: one pair per block of Y ranks.
#include "corz/score_normalisation.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

#include "arrays/arrays.h"
#include "corz/pair_scores.h"
#include "host/host.h"
#include "parallel/parallel.h"
#include "tavik.h"
#include "toolkit/sorting.h"

namespace tavik {
namespace corz {

namespace {
constexpr double kLn2 = 0.6931471805599453;
// Above this log-probability the quantile takes its upper tail through ln(e^-L - 1),
// which is 0 or unusable once e^-L rounds to 1.
constexpr double kUpperTailLog = -0.02454887;
// Scores per chunk of the parallel conversion.
constexpr std::int64_t kScoreChunk = 1 << 15;
// Rows of the working set per chunk when their pairs are looked up.
constexpr int kRowChunk = 1 << 13;

// Whether normal_score(z) surely prints nothing: ln Phi(-|z|) comes from the incomplete
// gamma function at z^2/2, whose continued fraction reports no convergence from |z| of
// about 1.6e77 on (a grid test keeps the margin), and NaN reports too. Scores of data
// stay far below the bound; the few beyond it are converted on the calling thread.
constexpr double kPrintlessBound = 1e70;
inline bool printless(double z) { return std::fabs(z) < kPrintlessBound; }
}  // namespace

namespace {
// The formula as it stands: -inverse_normal_cdf_log(gauss_cdf_ln(-|z|) + ln 2).
double formula_normal_score(double z) {
  const double log_p = gauss_cdf_ln(-std::fabs(z)) + kLn2;
  if (log_p >= 0.0) return kNormalScoreFloor;
  const double s = -inverse_normal_cdf_log(log_p);
  if (log_p > kUpperTailLog && !std::isfinite(s)) return kNormalScoreFloor;
  return s;
}

// Beyond |z| = kFarScore the formula fails: the quantile's tail rational N(q)/D(q) (q =
// sqrt(-2 L), which equals |z| to double precision there) overflows its numerator
// c1 q^5 from q of about 1.2e62 on, and z^2/2 itself overflows from about 1.3e154. Data
// give scores far below (a Fisher score of a correlation is at most about 19 sqrt(n)),
// so only such inputs change. There the rational is its limit -(c1/d1) q, its two
// leading coefficients (Acklam's lower-tail c1 and d1), capped at the largest double and
// never below the formula's value at kFarScore: finite, and monotone across the bound.
constexpr double kFarScore = 1e61;
constexpr double kFarSlope = 0.007784894002430293 / 0.007784695709041462;
}  // namespace

double normal_score(double z) {
  const double a = std::fabs(z);
  if (a > kFarScore && a <= DBL_MAX) {
    return std::max(formula_normal_score(kFarScore), std::min(kFarSlope * a, DBL_MAX));
  }
  return formula_normal_score(z);
}

void normal_scores(std::int64_t n, const double* in, double* out,
                   host::interrupt_poll& interrupt) {
  const int chunks = parallel::chunks_of(n, kScoreChunk);
  if (chunks == 0) return;
  offset_vector<int> deferred(0, chunks - 1);
  auto range = [n](int c, std::int64_t* first, std::int64_t* last) {
    *first = c * kScoreChunk + 1;
    *last = std::min<std::int64_t>(n, (c + 1) * kScoreChunk);
  };
  parallel::for_chunks(
      chunks,
      [&](int c, int) {
        std::int64_t first, last;
        range(c, &first, &last);
        deferred[c] = 0;
        for (std::int64_t k = first; k <= last; ++k)
          if (!printless(in[k])) {
            deferred[c] = 1;
            return;
          }
        for (std::int64_t k = first; k <= last; ++k) out[k] = normal_score(in[k]);
      },
      [&] { interrupt.poll(); });
  for (int c = 0; c < chunks; ++c) {
    if (!deferred[c]) continue;
    std::int64_t first, last;
    range(c, &first, &last);
    for (std::int64_t k = first; k <= last; ++k) out[k] = normal_score(in[k]);
    interrupt.poll();
  }
}

void normal_scores(std::int64_t n, double* scores, host::interrupt_poll& interrupt) {
  normal_scores(n, scores, scores, interrupt);
}

int stratified_subsample(int pair_count, int width, const double* normal, int p, int* order,
                         int* set_first, int* set_second, double* set_score,
                         host::interrupt_poll* interrupt) {
  const int n = pair_count;
  if (width <= 1) {
    int k = 0;
    for (int i = 1; i < p && k < n; ++i)
      for (int j = i + 1; j <= p && k < n; ++j) {
        ++k;
        set_first[k] = i;
        set_second[k] = j;
        set_score[k] = normal[k];
      }
    return n;
  }
  ascending_order(n, normal, order, interrupt);
  // The draws on the calling thread, each rank parked in its row; then the rows look up
  // their pairs (a cache miss or two each) on the library's threads.
  const int rows = draw_subsample_ranks(n, width, [&](int row, int rank) { set_first[row] = rank; });
  parallel::for_chunks(parallel::chunks_of(rows, kRowChunk), [&](int c, int) {
    const int last = std::min(rows, (c + 1) * kRowChunk);
    for (int row = c * kRowChunk + 1; row <= last; ++row) {
      const int k = order[set_first[row]];
      pair_nodes(k, p, &set_first[row], &set_second[row]);
      set_score[row] = normal[k];
    }
  });
  return rows;
}

int subsample_width(std::int64_t pair_count, int rows) {
  if (rows == kSubsampleLimit) return stratum_width(pair_count);
  if (pair_count <= rows) return pair_count > 0 ? 1 : 0;
  return static_cast<int>((pair_count + rows - 1) / rows);
}

int subsample_ranks(int pair_count, int width, int* rank) {
  if (width <= 1) return 0;
  return draw_subsample_ranks(pair_count, width, [&](int row, int r) { rank[row] = r; });
}

}  // namespace corz
}  // namespace tavik
