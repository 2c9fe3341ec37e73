// The force layout's steps against the same steps with the repulsion summed pair by pair
// in the test: the quadtree at a vanishing angle opens every cell and must agree to
// rounding, with clusters, a spot of coincident nodes (a leaf the tree cannot split) and
// isolated nodes; at the working angle the positions stay finite and edges stay shorter
// than the spread of the nodes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "layout/force_layout.h"

namespace {

using tavik::layout::Settings;

// One step by the formulas of the layout, every pair summed directly.
void direct_steps(int v, const std::vector<int>& from, const std::vector<int>& to,
                  const Settings& s, std::vector<double>& x, std::vector<double>& y) {
  const double root_v = std::sqrt(static_cast<double>(v));
  for (int it = 1; it <= s.iterations; ++it) {
    std::vector<double> fx(v, 0), fy(v, 0);
    for (int i = 0; i < v; ++i)
      for (int j = 0; j < v; ++j) {
        if (i == j) continue;
        const double dx = x[i] - x[j], dy = y[i] - y[j];
        const double push = 1 / std::max(dx * dx + dy * dy, 1e-6);
        fx[i] += dx * push;
        fy[i] += dy * push;
      }
    for (size_t e = 0; e < from.size(); ++e) {
      const double ex = x[from[e]] - x[to[e]], ey = y[from[e]] - y[to[e]];
      const double pull = std::sqrt(ex * ex + ey * ey);
      fx[from[e]] -= ex * pull;
      fy[from[e]] -= ey * pull;
      fx[to[e]] += ex * pull;
      fy[to[e]] += ey * pull;
    }
    const double step = s.start_step * (1 - static_cast<double>(it - 1) / s.iterations) + 0.01;
    for (int i = 0; i < v; ++i) {
      const double r = std::hypot(x[i], y[i]);
      const double gx = fx[i] - s.gravity * x[i] * r / root_v;
      const double gy = fy[i] - s.gravity * y[i] * r / root_v;
      const double len = std::sqrt(gx * gx + gy * gy);
      if (len > 0) {
        x[i] += gx * std::min(len, step) / len;
        y[i] += gy * std::min(len, step) / len;
      }
    }
  }
}

struct Cloud {
  std::vector<double> x, y;
  std::vector<int> from, to;
};

// 300 spread nodes, 60 in a tight cluster, 3 on one spot; a path through the first 300
// and 80 random chords; the last 10 spread nodes without edges.
Cloud make_cloud() {
  std::mt19937 gen(7);
  std::uniform_real_distribution<double> wide(0, 20);
  std::normal_distribution<double> tight(5, 0.05);
  Cloud c;
  for (int i = 0; i < 300; ++i) { c.x.push_back(wide(gen)); c.y.push_back(wide(gen)); }
  for (int i = 0; i < 60; ++i) { c.x.push_back(tight(gen)); c.y.push_back(tight(gen)); }
  for (int i = 0; i < 3; ++i) { c.x.push_back(3); c.y.push_back(3); }
  const int v = static_cast<int>(c.x.size());
  for (int i = 0; i + 1 < 290; ++i) { c.from.push_back(i); c.to.push_back(i + 1); }
  std::uniform_int_distribution<int> node(0, v - 1);
  while (c.from.size() < 289 + 80) {
    const int a = node(gen), b = node(gen);
    if (a == b || (a >= 290 && a < 300) || (b >= 290 && b < 300)) continue;
    c.from.push_back(a);
    c.to.push_back(b);
  }
  return c;
}

TEST(ForceLayout, QuadTreeAtVanishingAngleIsTheDirectSum) {
  const Cloud start = make_cloud();
  const int v = static_cast<int>(start.x.size());
  for (double theta : {0.0, 1e-300}) {
    SCOPED_TRACE(theta == 0 ? "all pairs" : "quadtree, every cell opened");
    const Settings s{3, theta, 0.02, 3};
    std::vector<double> x = start.x, y = start.y, rx = start.x, ry = start.y;
    tavik::layout::force_steps(v, start.from.data(), start.to.data(),
                               static_cast<int>(start.from.size()), s, x.data(), y.data());
    direct_steps(v, start.from, start.to, s, rx, ry);
    for (int i = 0; i < v; ++i) {
      ASSERT_NEAR(x[i], rx[i], 1e-9 * (1 + std::fabs(rx[i]))) << "node " << i;
      ASSERT_NEAR(y[i], ry[i], 1e-9 * (1 + std::fabs(ry[i]))) << "node " << i;
    }
  }
}

TEST(ForceLayout, WorkingAngleKeepsEdgesShort) {
  const Cloud start = make_cloud();
  const int v = static_cast<int>(start.x.size());
  std::vector<double> x = start.x, y = start.y;
  tavik::layout::force_steps(v, start.from.data(), start.to.data(),
                             static_cast<int>(start.from.size()), Settings{300, 0.8, 0.02, 2.4},
                             x.data(), y.data());
  double lo = x[0], hi = x[0], longest = 0, total = 0;
  for (int i = 0; i < v; ++i) {
    ASSERT_TRUE(std::isfinite(x[i]) && std::isfinite(y[i])) << "node " << i;
    lo = std::min(lo, x[i]);
    hi = std::max(hi, x[i]);
  }
  for (size_t e = 0; e < start.from.size(); ++e) {
    const double d = std::hypot(x[start.from[e]] - x[start.to[e]], y[start.from[e]] - y[start.to[e]]);
    longest = std::max(longest, d);
    total += d;
  }
  // The path's edges settle near the ideal length 1; chords may stretch, but no edge
  // spans the drawing.
  EXPECT_LT(total / start.from.size(), 0.15 * (hi - lo));
  EXPECT_LT(longest, hi - lo);
}

}  // namespace
