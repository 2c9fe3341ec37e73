// The steps of the force layout: attraction d^2 / k along the edges, repulsion k^2 / d
// between nodes (all pairs, or through a Barnes-Hut quadtree), a pull to the centre, and
// a step that cools linearly. The same formulas as the R reference in
// R/layout.R, which the tests compare step by step.
#include "layout/force_layout.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace tavik {
namespace layout {
namespace {

constexpr double kEdgeLength = 1.0;       // k, the ideal edge length
constexpr double kClosest = 1e-6;         // squared distances below this count as this
constexpr double kLeastStep = 0.01;       // the step never cools below this

void all_repulsion(int v, const double* x, const double* y, double* fx, double* fy) {
  const double k2 = kEdgeLength * kEdgeLength;
  for (int i = 0; i < v; ++i) {
    double sx = 0, sy = 0;
    for (int j = 0; j < v; ++j) {
      if (j == i) continue;
      const double dx = x[i] - x[j], dy = y[i] - y[j];
      const double push = k2 / std::max(dx * dx + dy * dy, kClosest);
      sx += dx * push;
      sy += dy * push;
    }
    fx[i] = sx;
    fy[i] = sy;
  }
}

// Barnes and Hut's quadtree (Nature 1986): a cell seen from a node at distance d under an
// angle size / d below theta pushes as one body of its nodes' count at their centre of
// mass; theta = 0 opens every cell, the exact sum over all pairs. Built anew each step by
// splitting index ranges in place; a cell of one node, or of nodes too close to split
// further, is a leaf whose nodes push one by one.
class QuadTree {
 public:
  void repulsion(int v, const double* x, const double* y, double theta, double* fx, double* fy) {
    build(v, x, y);
    const double k2 = kEdgeLength * kEdgeLength;
    std::vector<int>& stack = stack_;
    for (int i = 0; i < v; ++i) {
      double sx = 0, sy = 0;
      stack.clear();
      stack.push_back(0);
      while (!stack.empty()) {
        const Cell& c = cells_[stack.back()];
        stack.pop_back();
        const double dx = x[i] - c.mass_x, dy = y[i] - c.mass_y;
        const double d2 = dx * dx + dy * dy;
        if (c.first_child < 0) {
          for (int m = c.begin; m < c.end; ++m) {
            const int j = order_[m];
            if (j == i) continue;
            const double ex = x[i] - x[j], ey = y[i] - y[j];
            const double push = k2 / std::max(ex * ex + ey * ey, kClosest);
            sx += ex * push;
            sy += ey * push;
          }
        } else if (c.size * c.size < theta * theta * d2) {
          const double push = (c.end - c.begin) * k2 / std::max(d2, kClosest);
          sx += dx * push;
          sy += dy * push;
        } else {
          for (int q = 0; q < 4; ++q) {
            if (cells_[c.first_child + q].end > cells_[c.first_child + q].begin) {
              stack.push_back(c.first_child + q);
            }
          }
        }
      }
      fx[i] = sx;
      fy[i] = sy;
    }
  }

 private:
  struct Cell {
    double x0, y0, size;    // the square [x0, x0 + size) x [y0, y0 + size)
    double mass_x, mass_y;  // centre of mass of its nodes
    int begin, end;         // its nodes: order_[begin..end)
    int first_child;        // its four quarters, or -1 for a leaf
  };
  static constexpr double kSmallestCell = 1e-9;

  void build(int v, const double* x, const double* y) {
    double min_x = x[0], min_y = y[0], max_x = x[0], max_y = y[0];
    for (int i = 1; i < v; ++i) {
      min_x = std::min(min_x, x[i]);
      max_x = std::max(max_x, x[i]);
      min_y = std::min(min_y, y[i]);
      max_y = std::max(max_y, y[i]);
    }
    order_.resize(v);
    for (int i = 0; i < v; ++i) order_[i] = i;
    cells_.clear();
    const double size = std::max(max_x - min_x, max_y - min_y) * (1 + 1e-9) + kSmallestCell;
    cells_.push_back(Cell{min_x, min_y, size, 0, 0, 0, v, -1});
    split(0, x, y);
  }

  void split(int index, const double* x, const double* y) {
    Cell c = cells_[index];
    double sx = 0, sy = 0;
    for (int m = c.begin; m < c.end; ++m) {
      sx += x[order_[m]];
      sy += y[order_[m]];
    }
    cells_[index].mass_x = sx / (c.end - c.begin);
    cells_[index].mass_y = sy / (c.end - c.begin);
    if (c.end - c.begin <= 1 || c.size < kSmallestCell) return;
    const double half = c.size / 2, mid_x = c.x0 + half, mid_y = c.y0 + half;
    // Partition by y then, within each half, by x: quarters (low y: low x, high x), (high
    // y: low x, high x).
    int* first = order_.data() + c.begin;
    int* last = order_.data() + c.end;
    int* by_y = std::stable_partition(first, last, [&](int i) { return y[i] < mid_y; });
    int* low = std::stable_partition(first, by_y, [&](int i) { return x[i] < mid_x; });
    int* high = std::stable_partition(by_y, last, [&](int i) { return x[i] < mid_x; });
    const int bounds[5] = {c.begin, static_cast<int>(low - order_.data()),
                           static_cast<int>(by_y - order_.data()),
                           static_cast<int>(high - order_.data()), c.end};
    const int child = static_cast<int>(cells_.size());
    cells_[index].first_child = child;
    for (int q = 0; q < 4; ++q) {
      cells_.push_back(Cell{q % 2 ? mid_x : c.x0, q / 2 ? mid_y : c.y0, half, 0, 0,
                            bounds[q], bounds[q + 1], -1});
    }
    for (int q = 0; q < 4; ++q) {
      if (cells_[child + q].end > cells_[child + q].begin) split(child + q, x, y);
    }
  }

  std::vector<Cell> cells_;
  std::vector<int> order_;
  std::vector<int> stack_;
};

}  // namespace

void force_steps(int v, const int* from, const int* to, int edges, const Settings& settings,
                 double* x, double* y) {
  if (v < 2) return;
  std::vector<double> fx(v), fy(v);
  QuadTree tree;
  const double root_v = std::sqrt(static_cast<double>(v));
  for (int it = 1; it <= settings.iterations; ++it) {
    if (settings.theta > 0) tree.repulsion(v, x, y, settings.theta, fx.data(), fy.data());
    else all_repulsion(v, x, y, fx.data(), fy.data());
    for (int e = 0; e < edges; ++e) {
      const int a = from[e], b = to[e];
      const double ex = x[a] - x[b], ey = y[a] - y[b];
      const double pull = std::sqrt(ex * ex + ey * ey) / kEdgeLength;
      fx[a] -= ex * pull;
      fy[a] -= ey * pull;
      fx[b] += ex * pull;
      fy[b] += ey * pull;
    }
    const double step =
        settings.start_step * (1 - static_cast<double>(it - 1) / settings.iterations) + kLeastStep;
    for (int i = 0; i < v; ++i) {
      const double r = std::sqrt(x[i] * x[i] + y[i] * y[i]);
      const double gx = fx[i] - settings.gravity * x[i] * r / root_v;
      const double gy = fy[i] - settings.gravity * y[i] * r / root_v;
      const double len = std::sqrt(gx * gx + gy * gy);
      if (len > 0) {
        const double move = std::min(len, step) / len;
        x[i] += gx * move;
        y[i] += gy * move;
      }
    }
  }
}

}  // namespace layout
}  // namespace tavik
