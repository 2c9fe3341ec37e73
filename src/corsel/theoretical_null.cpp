// Under no edge a pair's Fisher-transformed (partial) correlation, scaled by the root of
// its degrees of freedom, is close to N(0, 1) once n is large against the conditioning
// set, and so is the normal score of its two-sided p-value. With a few hundred pairs a
// mixture fit cannot separate a signal component from that null, so the null is taken as
// known.
#include "corsel/theoretical_null.h"

#include <cmath>
#include <limits>

#include "corsel/empirical_null.h"
#include "tavik.h"

namespace tavik {
namespace corsel {

void theoretical_screen(int n, const double* score, int* ord, double* fdr, double* q,
                        mixture_fit* fit) {
  indexx(n, score, ord);
  for (int r = 1; r <= n; ++r) {
    double f = n * normal_upper_tail(score[ord[r]], 0.0, 1.0) / (n - r + 1);
    if (f > 1.0) f = 1.0;
    fdr[r] = f;
  }
  q[1] = fdr[1];
  for (int r = 2; r <= n; ++r) q[r] = fdr[r] < q[r - 1] ? fdr[r] : q[r - 1];
  if (fit) {
    *fit = mixture_fit{};
    fit->k = 0;
    fit->null_share = 1.0;
    for (int k = 0; k <= kMaxReportedComponents; ++k)
      fit->criteria[k] = std::numeric_limits<double>::quiet_NaN();
    fit->empirical = true;
    fit->null_mean = 0.0;
    fit->null_sd = 1.0;
  }
}

}  // namespace corsel
}  // namespace tavik
