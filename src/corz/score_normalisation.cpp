// Normal scores on the log scale (the two-sided p-value never formed, so huge scores
// keep their precision) and the stratified subsample: one pair per block of Y ranks.
#include "corz/score_normalisation.h"

#include <cmath>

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

int stratum_width(std::int64_t pair_count) {
  return static_cast<int>(std::ceil(static_cast<double>(pair_count) / 100000.0));
}

int stratified_subsample(int pair_count, int width, const double* normal, const int* first,
                         const int* second, int* order, int* set_first, int* set_second,
                         double* set_score) {
  const int n = pair_count;
  if (width <= 1) {
    for (int k = 1; k <= n; ++k) {
      set_first[k] = first[k];
      set_second[k] = second[k];
      set_score[k] = normal[k];
    }
    return n;
  }
  indexx(n, normal, order);
  const int blocks = n / width;
  const int rest = n - blocks * width;
  auto take = [&](int row, int base, int span) {
    const int k = order[base + host::draw_index(span)];
    set_first[row] = first[k];
    set_second[row] = second[k];
    set_score[row] = normal[k];
  };
  for (int i = 1; i <= blocks; ++i) take(i, (i - 1) * width, width);
  if (rest > 0) take(blocks + 1, blocks * width, rest);
  return rest > 0 ? blocks + 1 : blocks;
}

}  // namespace corz
}  // namespace tavik
