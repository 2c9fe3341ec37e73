// The gamma-Poisson chain behind allR, split into its state, one sweep, the run of sweeps
// and the writer so that each can be driven on its own (the entry strings them together).
#ifndef TAVIK_CONTINUIZATION_COUNT_CHAIN_H
#define TAVIK_CONTINUIZATION_COUNT_CHAIN_H

#include "arrays/arrays.h"
#include "host/host.h"

namespace tavik {
namespace continuization {

// Rate of the gamma priors on every column's shape and rate. Starts at 1e8 when the
// library is loaded and grows by 1 after the first sweep of every call that runs one.
double prior_rate();

// Burn-in sweeps before the first collected draw.
constexpr int kBurnIn = 500;
// After burn-in, every sweep whose number is a multiple of this is collected.
constexpr int kCollectEvery = 10;

// One call's chain, stored by column (j = 1..n) and then by row (k = 1..m), so that a
// column is contiguous. Allocated in the order x, lambda, sum, collected, log_alpha,
// alpha, beta; a failed allocation prints its report and throws abandon_call.
struct count_chain {
  // counts: m*n values, column after column. Sets ln(alpha) = 0, alpha = beta = 1,
  // lambda = (x + 1)/2, sum = 0, collected = 0.
  count_chain(const int* counts, int m, int n);

  int m, n;
  offset_matrix<int> x;          // x[j][k]: the count in row k, column j
  offset_matrix<double> lambda;  // current Poisson rates
  offset_matrix<double> sum;     // sums of the collected rates
  offset_vector<int> collected;  // number of collected draws per column
  offset_vector<double> log_alpha, alpha, beta;
};

// Sweep number `sweep` over columns 1..n: a random-walk Metropolis step on ln(alpha)
// (normal deviate from the shared spare-normal stream, a bracketed uniform only when
// the log-target difference is not positive, a difference that is not a number
// rejected after that draw), then exact gamma draws of beta and of every lambda, then
// collection when sweep > kBurnIn and sweep is a multiple of kCollectEvery. Reads
// prior_rate() and leaves it alone. All the sweep's uniforms share one draw_block. With a
// poll, the host is asked for an interrupt before every column after the first, and
// within a column before every count of 10,000 or more and every 4096th element (one
// gamma draw at shape a takes about sqrt(a) rejection trials); user_interrupt leaves the
// chain part-way through the sweep.
void run_sweep(count_chain& chain, double proposal_sd, long long sweep,
               host::interrupt_poll* poll = nullptr);

// Sweeps 1..total_sweeps (none when total_sweeps < 1), adding 1 to the prior rate after
// the first, so sweep 1 uses the rate the previous call left and later sweeps that plus 1.
// With a poll, the host is asked for an interrupt between sweeps and between columns.
void run_chain(count_chain& chain, double proposal_sd, long long total_sweeps,
               host::interrupt_poll* poll = nullptr);

// Writes "continuzed.dat": m lines, each the n values sum/collected as " %g", then
// "\n". Prints one line and writes nothing when the file cannot be opened.
void write_continuzed(const count_chain& chain);

}  // namespace continuization
}  // namespace tavik

#endif
