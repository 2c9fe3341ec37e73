// Log densities, internal interface: the two that own working storage, in versions that
// let abandon_call propagate. The scalar ones are called by their exported names.
#ifndef TAVIK_RANDOM_LOG_DENSITIES_H
#define TAVIK_RANDOM_LOG_DENSITIES_H

namespace tavik {
namespace random {

// Multivariate normal log density; sigma is overwritten by its LU factors.
double DLOGGAUSS(const double* x, const double* mean, double** sigma, int d);

// Wishart log density of w with nu degrees of freedom and scale s; w and s are kept.
double Dlogwishart(double** w, double nu, double** s, int d);

}  // namespace random
}  // namespace tavik

#endif
