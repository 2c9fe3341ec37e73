// Empirical-Bayes screening: internal interface of the standalone testing entry.
#ifndef TAVIK_CORSEL_CORSEL_H
#define TAVIK_CORSEL_CORSEL_H

namespace tavik {
namespace corsel {

// pcorsel1: tests the n given scores and writes "aaa.fdr".
void run_testing_entry(const int* first, const int* second, const double* score, int n, int k_max,
                       int k_min, int sweeps);

}  // namespace corsel
}  // namespace tavik

#endif
