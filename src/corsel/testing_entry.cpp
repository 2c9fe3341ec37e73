// Not built yet: the standalone testing entry.
#include "corsel/corsel.h"
#include "host/host.h"
namespace tavik { namespace corsel {
void run_testing_entry(const int*, const int*, const double*, int, int, int, int) {
  host::print("pcorsel1 is not built yet: nothing was written\n");
}
}}
