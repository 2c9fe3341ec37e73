// Data sets the native tests share.
#ifndef TAVIK_TESTS_SUPPORT_TEST_DATA_H
#define TAVIK_TESTS_SUPPORT_TEST_DATA_H

#include <cstddef>
#include <random>
#include <vector>

namespace test_data {

// A chain 1 - 2 - ... - p, observation after observation: each variable is 0.8 times the
// previous one plus standard normal noise.
inline std::vector<double> chain_data(int n, int p, unsigned seed) {
  std::mt19937_64 gen(seed);
  std::normal_distribution<double> normal;
  std::vector<double> values(static_cast<std::size_t>(n) * p);
  for (int r = 0; r < n; ++r) {
    double prev = normal(gen);
    for (int k = 0; k < p; ++k) {
      values[static_cast<std::size_t>(r) * p + k] = prev;
      prev = 0.8 * prev + normal(gen);
    }
  }
  return values;
}

}  // namespace test_data

#endif
