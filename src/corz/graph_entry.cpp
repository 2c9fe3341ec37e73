// Not built yet: the graph-learning pipeline.
#include "corz/corz.h"
#include "host/host.h"
namespace tavik { namespace corz {
void run_graph_entry(const double*, int, int, int, double, double, int, int, int) {
  host::print("tavik1 is not built yet: nothing was written\n");
}
}}
