// pcorsel1: screens an arbitrary set of scores with the engine's algorithm and writes
// "aaa.fdr", one line per score in ascending order: both nodes, score, fdr, q-value.
#include <cstdio>

#include "arrays/arrays.h"
#include "corsel/corsel.h"
#include "corsel/screening_engine.h"
#include "host/host.h"

namespace tavik {
namespace corsel {

namespace {
constexpr int kEntryCapacity = 200000;
constexpr const char* kResultName = "aaa.fdr";
}  // namespace

void run_testing_entry(const int* first, const int* second, const double* score, int n, int k_max,
                       int k_min, int sweeps) {
  if (n > kEntryCapacity) {
    host::print("The dataset is too big\n");
    return;
  }
  if (!check_screen_arguments("pcorsel1", n, k_max, k_min, "nothing was written\n")) return;
  offset_vector<int> a(1, n), b(1, n);
  offset_vector<double> x(1, n);
  offset_vector<int> ord(1, n);
  offset_vector<double> fdr(1, n), q(1, n);
  for (int i = 1; i <= n; ++i) {
    a[i] = first[i - 1];
    b[i] = second[i - 1];
    x[i] = score[i - 1];
  }
  if (!screen_scores(n, x.get(), k_max, k_min, sweeps, ord.get(), fdr.get(), q.get())) {
    report_no_selection("pcorsel1", "\"aaa.fdr\" was not written\n");
    return;
  }
  host::result_file out(kResultName);
  if (!out.ok()) return;
  std::FILE* f = out.get();
  for (int r = 1; r <= n; ++r) {
    const int i = ord[r];
    std::fprintf(f, " %5d %5d %g %g %g\n", a[i], b[i], x[i], fdr[r], q[r]);
  }
  std::fputc('\n', f);
  out.close();
}

}  // namespace corsel
}  // namespace tavik
