// Normal scores on the log scale (the two-sided p-value never formed, so huge scores
// keep their precision) and the stratified subsample: one pair per block of Y ranks.
#include "corz/score_normalisation.h"

#include <algorithm>
#include <cmath>

#include "corz/pair_scores.h"
#include "host/host.h"
#include "tavik.h"

namespace tavik {
namespace corz {

namespace {
constexpr double kLn2 = 0.6931471805599453;
// Above this log-probability the quantile takes its upper tail through ln(e^-L - 1),
// which is 0 or unusable once e^-L rounds to 1.
constexpr double kUpperTailLog = -0.02454887;
}  // namespace

double normal_score(double z) {
  const double log_p = gauss_cdf_ln(-std::fabs(z)) + kLn2;
  if (log_p >= 0.0) return kNormalScoreFloor;
  const double s = -inverse_normal_cdf_log(log_p);
  if (log_p > kUpperTailLog && !std::isfinite(s)) return kNormalScoreFloor;
  return s;
}

// When the keys are distinct numbers their ascending order is unique, so any sort finds
// indexx's permutation; an introsort is several times quicker than the heap sort on
// millions of keys, whose sift-downs jump across memory.
// A NaN (which no strict ordering admits) or a tie, whose place only indexx's own
// procedure decides, hands the keys to indexx.
void ascending_order(int n, const double* key, int* index) {
  for (int k = 1; k <= n; ++k)
    if (std::isnan(key[k])) {
      indexx(n, key, index);
      return;
    }
  for (int k = 1; k <= n; ++k) index[k] = k;
  std::sort(index + 1, index + n + 1, [key](int a, int b) { return key[a] < key[b]; });
  for (int r = 1; r < n; ++r)
    if (!(key[index[r]] < key[index[r + 1]])) {
      indexx(n, key, index);
      return;
    }
}

int stratum_width(std::int64_t pair_count) {
  return static_cast<int>(std::ceil(static_cast<double>(pair_count) / 100000.0));
}

int stratified_subsample(int pair_count, int width, const double* normal, int p, int* order,
                         int* set_first, int* set_second, double* set_score) {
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
  ascending_order(n, normal, order);
  const int blocks = n / width;
  const int rest = n - blocks * width;
  auto take = [&](int row, int base, int span) {
    const int k = order[base + host::draw_index(span)];
    pair_nodes(k, p, &set_first[row], &set_second[row]);
    set_score[row] = normal[k];
  };
  for (int i = 1; i <= blocks; ++i) take(i, (i - 1) * width, width);
  if (rest > 0) take(blocks + 1, blocks * width, rest);
  return rest > 0 ? blocks + 1 : blocks;
}

}  // namespace corz
}  // namespace tavik
