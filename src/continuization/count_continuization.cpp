// Count-data continuization (allR): every count becomes a Monte Carlo estimate of the
// posterior mean of its Poisson rate under a gamma-Poisson model with one gamma shape and
// rate per column, by Metropolis-within-Gibbs. Owns the library-wide prior rate.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>

#include "continuization/continuization.h"
#include "continuization/count_chain.h"
#include "host/host.h"
#include "tavik.h"

namespace tavik {
namespace continuization {

namespace {

// Library-wide on purpose: every call that runs a sweep leaves it 1 larger for the next
// call, so the prior sharpens from call to call. Nothing resets it. Not reentrant.
double g_prior_rate = 1e8;

// Shape of both gamma priors, on alpha and on beta.
constexpr double kPriorShape = 0.001;

// Counts from which a single gamma draw is slow enough to poll before it.
constexpr int kLargeCount = 10000;
constexpr int kElementPollMask = 4095;

// The exponent x + a - 1 of lambda in the gamma density, added left to right.
inline double count_term(int count, double shape) { return count + shape - 1.0; }

}  // namespace

double prior_rate() { return g_prior_rate; }

count_chain::count_chain(const int* counts, int m_, int n_)
    : m(m_),
      n(n_),
      x(1, n_, 1, m_),
      lambda(1, n_, 1, m_),
      sum(1, n_, 1, m_),
      collected(1, n_),
      log_alpha(1, n_),
      alpha(1, n_),
      beta(1, n_) {
  for (int j = 1; j <= n; ++j) {
    const int* column = counts + static_cast<std::size_t>(j - 1) * static_cast<std::size_t>(m);
    int* xj = x[j];
    double* lj = lambda[j];
    double* sj = sum[j];
    for (int k = 1; k <= m; ++k) {
      xj[k] = column[k - 1];
      // (x + alpha)/(beta + 1) at alpha = beta = 1.
      lj[k] = (xj[k] + 1.0) / 2.0;
      sj[k] = 0.0;
    }
    collected[j] = 0;
    log_alpha[j] = 0.0;
    alpha[j] = 1.0;
    beta[j] = 1.0;
  }
}

void run_sweep(count_chain& chain, double proposal_sd, long long sweep,
               host::interrupt_poll* poll) {
  const int m = chain.m;
  const double md = m;
  const double rate = g_prior_rate;
  const bool collect = sweep > kBurnIn && sweep % kCollectEvery == 0;
  // The sweep's uniforms in one bracket; the poll saves the seed before it asks.
  host::draw_block block(chain.n > 0);
  for (int j = 1; j <= chain.n; ++j) {
    if (poll && j > 1) poll->poll();
    const int* xj = chain.x[j];
    double* lj = chain.lambda[j];

    // Random walk on t = ln(alpha).
    const double t = chain.log_alpha[j];
    const double a_old = std::exp(t);
    const double z = gasdev();
    const double v = t + z * proposal_sd;
    const double a_new = std::exp(v);

    // F(a) = m(a ln beta - ln Gamma(a)) + sum_k (x_k + a - 1) ln lambda_k + 0.001 ln a
    //        - prior_rate a: the gamma log density of the lambdas in a, the gamma prior
    //        on alpha and the Jacobian of the log scale. Each F keeps its own full sum
    //        over k, in order; the lambda sum for beta's rate rides along (same lambdas).
    const double log_beta = std::log(chain.beta[j]);
    double sum_new = 0.0, sum_old = 0.0, lambda_sum = 0.0;
    for (int k = 1; k <= m; ++k) {
      const double log_lambda = std::log(lj[k]);
      sum_new += count_term(xj[k], a_new) * log_lambda;
      sum_old += count_term(xj[k], a_old) * log_lambda;
      lambda_sum += lj[k];
    }
    const double f_new =
        md * (a_new * log_beta - gammln(a_new)) + sum_new + kPriorShape * v - rate * a_new;
    const double f_old =
        md * (a_old * log_beta - gammln(a_old)) + sum_old + kPriorShape * t - rate * a_old;
    const double d = f_new - f_old;

    // A positive difference is accepted outright. Otherwise a uniform is drawn, and a
    // difference that is not a number (a zero lambda gives inf - inf) fails exp(d) > u.
    bool accept = d > 0.0;
    if (!accept) {
      const double u = host::draw_uniform();
      accept = std::exp(d) > u;
    }
    if (accept) {
      chain.log_alpha[j] = v;
      chain.alpha[j] = a_new;
    }

    const double alpha = chain.alpha[j];
    const double beta = Rgamma(md * alpha + kPriorShape, lambda_sum + rate);
    chain.beta[j] = beta;

    const double lambda_rate = beta + 1.0;
    for (int k = 1; k <= m; ++k) {
      // The rejection sampler needs about sqrt(shape) trials: a count of 1e6 costs a
      // thousand trials, so such elements are followed by a poll, as is every 4096th.
      if (poll && (xj[k] >= kLargeCount || (k & kElementPollMask) == 0)) poll->poll();
      lj[k] = Rgamma(xj[k] + alpha, lambda_rate);
    }

    if (collect) {
      double* sj = chain.sum[j];
      chain.collected[j] += 1;
      for (int k = 1; k <= m; ++k) sj[k] += lj[k];
    }
  }
}

latent_scores::latent_scores(int m_, int n_, const double* rank_scores, int every_)
    : m(m_),
      n(n_),
      every(every_),
      rank_score(1, m_),
      order(1, m_),
      sum(1, n_, 1, m_),
      alpha_sum(1, n_),
      scored(0) {
  for (int r = 1; r <= m; ++r) rank_score[r] = rank_scores[r - 1];
  for (int j = 1; j <= n; ++j) {
    for (int k = 1; k <= m; ++k) sum[j][k] = 0.0;
    alpha_sum[j] = 0.0;
  }
}

void latent_scores::add(const count_chain& chain) {
  int* rows = order.get() + 1;  // rows[0..m-1], one-based row numbers
  for (int j = 1; j <= n; ++j) {
    const double* lj = chain.lambda[j];
    double* sj = sum[j];
    for (int k = 1; k <= m; ++k) rows[k - 1] = k;
    // Ties are averaged below, so the order that sort leaves within a tie is immaterial.
    std::sort(rows, rows + m, [lj](int a, int b) { return lj[a] < lj[b]; });
    for (int first = 0; first < m;) {
      int last = first + 1;
      while (last < m && lj[rows[last]] == lj[rows[first]]) ++last;
      double score = rank_score[first + 1];
      if (last - first > 1) {
        double block = 0.0;
        for (int r = first + 1; r <= last; ++r) block += rank_score[r];
        score = block / (last - first);
      }
      for (int i = first; i < last; ++i) sj[rows[i]] += score;
      first = last;
    }
    alpha_sum[j] += chain.alpha[j];
  }
  ++scored;
}

void run_chain(count_chain& chain, double proposal_sd, long long total_sweeps,
               host::interrupt_poll* poll, latent_scores* latent) {
  for (long long i = 1; i <= total_sweeps; ++i) {
    if (poll && i > 1) poll->poll();
    run_sweep(chain, proposal_sd, i, poll);
    if (i == 1) g_prior_rate += 1.0;
    if (latent && latent->scores_sweep(i)) latent->add(chain);
  }
}

void write_continuzed(const count_chain& chain) {
  host::result_file out("continuzed.dat");
  if (!out.ok()) return;
  std::FILE* f = out.get();
  for (int k = 1; k <= chain.m; ++k) {
    for (int j = 1; j <= chain.n; ++j)
      // No draw collected leaves 0/0, written in printf's form of NaN.
      std::fprintf(f, " %g", chain.sum[j][k] / chain.collected[j]);
    std::fputc('\n', f);
  }
  out.close();
}

namespace {

// The first negative count, or false when all are non-negative.
bool negative_count(const int* counts, int m, int n, int* row, int* column, int* value) {
  for (int j = 1; j <= n; ++j) {
    const int* c = counts + static_cast<std::size_t>(j - 1) * static_cast<std::size_t>(m);
    for (int k = 1; k <= m; ++k) {
      if (c[k - 1] < 0) {
        *row = k;
        *column = j;
        *value = c[k - 1];
        return true;
      }
    }
  }
  return false;
}

}  // namespace

void run_count_entry(const int* counts, int m, int n, int sweeps, double proposal_sd) {
  // A negative dimension or count is outside the model: it would hand Rgamma a
  // non-positive shape. Refused before anything is drawn or allocated.
  if (m < 0 || n < 0) {
    host::print("allR: the numbers of rows and columns must not be negative: nothing was written\n");
    return;
  }
  int row = 0, column = 0, value = 0;
  if (negative_count(counts, m, n, &row, &column, &value)) {
    host::print("allR: the count in row %d, column %d is negative (%d): nothing was written\n",
                row, column, value);
    return;
  }

  count_chain chain(counts, m, n);
  host::interrupt_poll poll;
  run_chain(chain, proposal_sd, static_cast<long long>(sweeps) + kBurnIn, &poll);
  write_continuzed(chain);
}

host::reason continuize_counts(const int* counts, int m, int n, int sweeps, double proposal_sd,
                               double* out) {
  int row = 0, column = 0, value = 0;
  if (m < 0 || n < 0 || negative_count(counts, m, n, &row, &column, &value))
    return host::reason::refused;
  count_chain chain(counts, m, n);
  host::interrupt_poll poll;
  run_chain(chain, proposal_sd, static_cast<long long>(sweeps) + kBurnIn, &poll);
  for (int j = 1; j <= n; ++j)
    for (int k = 1; k <= m; ++k)
      // No draw collected leaves 0/0, NaN, as the file's text reads back.
      out[static_cast<std::size_t>(j - 1) * static_cast<std::size_t>(m) + (k - 1)] =
          chain.sum[j][k] / chain.collected[j];
  return host::reason::done;
}

host::reason continuize_scores(const int* counts, int m, int n, int sweeps, double proposal_sd,
                               const double* rank_scores, int every, double* out,
                               double* scores, double* shapes) {
  int row = 0, column = 0, value = 0;
  if (m < 0 || n < 0 || every < 1 || negative_count(counts, m, n, &row, &column, &value))
    return host::reason::refused;
  count_chain chain(counts, m, n);
  latent_scores latent(m, n, rank_scores, every);
  host::interrupt_poll poll;
  run_chain(chain, proposal_sd, static_cast<long long>(sweeps) + kBurnIn, &poll, &latent);
  for (int j = 1; j <= n; ++j)
    for (int k = 1; k <= m; ++k) {
      const std::size_t at =
          static_cast<std::size_t>(j - 1) * static_cast<std::size_t>(m) + (k - 1);
      out[at] = chain.sum[j][k] / chain.collected[j];
      // No sweep scored leaves 0/0, NaN, as for the rates.
      scores[at] = latent.sum[j][k] / latent.scored;
    }
  for (int j = 1; j <= n; ++j) shapes[j - 1] = latent.alpha_sum[j] / latent.scored;
  return host::reason::done;
}

}  // namespace continuization
}  // namespace tavik
