// The tail check of a screen whose null-only fit won (corz/tail_signal.h).
#include "corz/tail_signal.h"

#include <cmath>

#include "arrays/arrays.h"
#include "corsel/empirical_null.h"

namespace tavik {
namespace corz {

bool central_null_tail_signal(double** table, int rows, corsel::mixture_fit* fit) {
  if (rows < kTailSignalCount || fit->k != 1) return false;
  offset_vector<double> sorted(1, rows);
  for (int r = 1; r <= rows; ++r) sorted[r] = table[r][3];
  double mean = 0.0, sd = 0.0;
  if (!corsel::central_null(sorted.get(), rows, &mean, &sd)) return false;
  // The scores are ascending: count from the top while the null expects fewer than one
  // score at or above them (rows S0(x) < 1).
  int above = 0;
  for (int r = rows; r >= 1; --r) {
    if (!(rows * corsel::normal_upper_tail(sorted[r], mean, sd) < 1.0)) break;
    ++above;
  }
  if (above < kTailSignalCount) return false;
  double q = 1.0;
  for (int r = 1; r <= rows; ++r) {
    double f = rows * corsel::normal_upper_tail(sorted[r], mean, sd) / (rows - r + 1);
    if (f > 1.0) f = 1.0;
    q = r == 1 || f < q ? f : q;
    table[r][4] = q;
  }
  fit->empirical = true;
  fit->null_mean = mean;
  fit->null_sd = sd;
  return true;
}

}  // namespace corz
}  // namespace tavik
