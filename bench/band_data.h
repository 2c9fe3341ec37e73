// The benches' band data: an AR(2)-type chain along the variables,
// x_k = 0.5 x_{k-1} + 0.25 x_{k-2} + noise, one chain per observation, from a fixed seed.
#ifndef TAVIK_BENCH_BAND_DATA_H
#define TAVIK_BENCH_BAND_DATA_H

#include <cstddef>
#include <random>
#include <vector>

// n x p values observation by observation (row-major), or variable after variable (an R
// matrix's columns) with by_variable; the same draws either way.
inline std::vector<double> band_values(int n, int p, bool by_variable) {
  std::mt19937_64 gen(2026);
  std::normal_distribution<double> normal;
  std::vector<double> values(static_cast<std::size_t>(n) * p);
  for (int r = 0; r < n; ++r) {
    double a = 0, b = 0;
    for (int k = 0; k < p; ++k) {
      const double x = 0.5 * a + 0.25 * b + normal(gen);
      values[by_variable ? static_cast<std::size_t>(k) * n + r : static_cast<std::size_t>(r) * p + k] = x;
      b = a;
      a = x;
    }
  }
  return values;
}

#endif
