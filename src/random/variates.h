// Random variate generators, internal interface. The standard normal stream shared by
// the whole library is the exported gasdev() (it allocates nothing); call it wherever a
// standard normal deviate is needed, never a copy of its steps. The two generators that
// own working storage have versions here that let abandon_call propagate; their exported
// shells catch it and return 0 with nothing drawn or written.
#ifndef TAVIK_RANDOM_VARIATES_H
#define TAVIK_RANDOM_VARIATES_H

namespace tavik {
namespace random {

// out[1..d] = mean + L z, sigma = L L^T, z the next d deviates of gasdev().
int RNORM(double* out, const double* mean, double** sigma, int d);

// w = L (B^T B) L^T, sigma = L L^T, B upper triangular from d*d deviates of gasdev()
// (column by column) and d chi-square(df) deviates of Rgamma.
int Rwishart(double** w, double df, double** sigma, int d);

// Empties both spare normal deviates (the shared one and Rgasdev's). The R functions do
// this before every call, so that set.seed alone reproduces their results: a spare left
// by an earlier call would otherwise change the first deviate of every chain, and with
// it the number of acceptance uniforms the chains draw and everything after them.
void clear_spare_deviates();

}  // namespace random
}  // namespace tavik

#endif
