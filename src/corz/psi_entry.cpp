// Not built yet: the psi-score pipeline.
#include "corz/corz.h"
#include "host/host.h"
namespace tavik { namespace corz {
void run_psi_entry(const double*, int, int, int, double, int, int, int) {
  host::print("tavik_sub is not built yet: nothing was written\n");
}
}}
