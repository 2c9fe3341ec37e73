// Force-directed node positions for drawing a graph (Fruchterman and Reingold 1991, the
// repulsion summed through Barnes and Hut's quadtree on large graphs): the steps of the layout that plot() and write_html() use, started
// from positions the caller gives.
#ifndef TAVIK_LAYOUT_FORCE_LAYOUT_H
#define TAVIK_LAYOUT_FORCE_LAYOUT_H

namespace tavik {
namespace layout {

struct Settings {
  int iterations;     // steps, the step length cooling linearly over them
  double theta;       // Barnes-Hut opening angle; 0 sums the repulsion over all pairs
  double gravity;     // pull to the centre, gravity * |x| * x / sqrt(v)
  double start_step;  // the longest move of a node in the first step
};

// Moves the v nodes at (x[i], y[i]) under the forces of the edges from[e]-to[e] (zero-based
// node numbers, no loops), ideal edge length 1. Throws std::bad_alloc when out of memory.
void force_steps(int v, const int* from, const int* to, int edges, const Settings& settings,
                 double* x, double* y);

}  // namespace layout
}  // namespace tavik

#endif
