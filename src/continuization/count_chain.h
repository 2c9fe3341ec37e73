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

// The posterior mean of every value's latent normal score. On each of its sweeps the
// current rates of a column are ranked, and every rate gets the normal score of its rank,
// rank_scores[r - 1] for rank r of m; rates that tie (gamma draws of a tiny shape reach 0)
// share the mean of their block's scores, the expected score when the tie is broken at
// random. The mean over the sweeps, unlike the normal scores of the mean rates, does not
// rank counts that are equal (zeros above all) by Monte Carlo noise: equal counts of a
// column get nearly equal scores, which converge to one value as the sweeps grow. Draws
// nothing, so a chain that carries it consumes the same random numbers. Serial, so its
// sums do not depend on the thread count.
struct latent_scores {
  // rank_scores: m values, increasing. every: a sweep after the burn-in whose number is a
  // multiple of every is scored (kCollectEvery scores the sweeps whose rates are kept).
  latent_scores(int m, int n, const double* rank_scores, int every);

  bool scores_sweep(long long sweep) const { return sweep > kBurnIn && sweep % every == 0; }
  // Adds the normal scores of the chain's current rates, column by column, and the
  // current shapes.
  void add(const count_chain& chain);

  int m, n, every;
  offset_vector<double> rank_score;  // rank_score[r]: the score of rank r
  offset_vector<int> order;          // scratch: rows of a column in the order of their rates
  offset_matrix<double> sum;         // sum[j][k]: summed scores of row k, column j
  offset_vector<double> alpha_sum;   // alpha_sum[j]: the shapes of column j summed
  int scored;                        // sweeps scored so far
};

// Sweeps 1..total_sweeps (none when total_sweeps < 1), adding 1 to the prior rate after
// the first, so sweep 1 uses the rate the previous call left and later sweeps that plus 1.
// With a poll, the host is asked for an interrupt between sweeps and between columns.
// With latent, its sweeps are scored once they are complete.
void run_chain(count_chain& chain, double proposal_sd, long long total_sweeps,
               host::interrupt_poll* poll = nullptr, latent_scores* latent = nullptr);

// Writes "continuzed.dat": m lines, each the n values sum/collected as " %g", then
// "\n". Prints one line and writes nothing when the file cannot be opened.
void write_continuzed(const count_chain& chain);

}  // namespace continuization
}  // namespace tavik

#endif
