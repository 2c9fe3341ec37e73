// Generalized-normal components: the log density dlogGnormal, the upper tail through the
// regularized incomplete gamma function, and MCMCGnormal, a random-walk Metropolis chain
// on one component whose proposals come from the library's shared normal stream.
#include "corsel/gnormal_mixture.h"

#include <cmath>

#include "host/host.h"
#include "tavik.h"

namespace tavik {
namespace corsel {

double gnormal_upper_tail(double x, double mu, double scale, double shape) {
  if (x == mu) return 0.5;
  const double d = std::fabs(x - mu);
  const double p = gammp(1.0 / shape, std::exp(shape * std::log(d / scale)));
  return x < mu ? 0.5 + 0.5 * p : 0.5 - 0.5 * p;
}

}  // namespace corsel
}  // namespace tavik

namespace {

constexpr int kBurnIn = 50;

}  // namespace

extern "C" double dlogGnormal(double x, double mu, double scale, double shape) {
  const double d = std::fabs(x - mu);
  double l = tavik::corsel::gnormal_log_normaliser(scale, shape);
  if (d >= tavik::corsel::kPowerCut) l -= std::exp(shape * std::log(d / scale));
  return l;
}

extern "C" double MCMCGnormal(double mu, double scale, double shape, int n, double* out) {
  double x = mu + 0.5 * scale;
  double l = dlogGnormal(x, mu, scale, shape);
  // long long: n + 50 must not overflow for n near INT_MAX.
  const long long steps = static_cast<long long>(n) + kBurnIn;
  // The chain's normal deviates and acceptance uniforms share one bracket.
  tavik::host::draw_block block(steps > 0);
  for (long long i = 1; i <= steps; ++i) {
    const double z = gasdev();
    const double proposal = x + scale * z;
    const double lp = dlogGnormal(proposal, mu, scale, shape);
    const double diff = lp - l;
    bool accept = diff > 0.0;
    if (!accept) {
      const double u = tavik::host::draw_uniform_until([](double v) { return v > 0.0; });
      accept = std::exp(diff) > u;
    }
    if (accept) {
      x = proposal;
      l = lp;
    }
    if (i > kBurnIn) out[i - kBurnIn] = x;
  }
  return 0.0;
}
