// Not built yet: the count chain.
#include "continuization/continuization.h"
#include "host/host.h"
namespace tavik { namespace continuization {
void run_count_entry(const int*, int, int, int, double) {
  host::print("allR is not built yet: nothing was written\n");
}
}}
