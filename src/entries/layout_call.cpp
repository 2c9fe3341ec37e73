// The .Call entry of the force layout: a v x 2 matrix of start positions in, the moved
// positions out (a new matrix). The steps run on copies in C++ storage, so an R error can
// only come before or after them.
#include <R.h>
#include <Rinternals.h>

#include <algorithm>
#include <new>
#include <vector>

#include "entries/arguments.h"
#include "layout/force_layout.h"

extern "C" SEXP tavik_layout_call(SEXP start, SEXP from, SEXP to, SEXP settings) {
  using tavik::entries::require;
  require(Rf_isReal(start) && Rf_isInteger(from) && Rf_isInteger(to) && Rf_isReal(settings) &&
              XLENGTH(start) % 2 == 0 && XLENGTH(from) == XLENGTH(to) && XLENGTH(settings) == 4,
          "tavik_layout_call needs a double matrix of 2 columns, two integer vectors of equal length and 4 settings");
  const int v = static_cast<int>(XLENGTH(start) / 2);
  const int edges = static_cast<int>(XLENGTH(from));
  const int* f = INTEGER(from);
  const int* t = INTEGER(to);
  for (int e = 0; e < edges; ++e) {
    if (f[e] < 1 || f[e] > v || t[e] < 1 || t[e] > v || f[e] == t[e]) {
      Rf_error("tavik: tavik_layout_call: edge %d joins %d and %d, not two of nodes 1..%d", e + 1, f[e], t[e], v);
    }
  }
  const double* s = REAL(settings);
  tavik::layout::Settings set{static_cast<int>(s[0]), s[1], s[2], s[3]};
  SEXP out = PROTECT(Rf_allocMatrix(REALSXP, v, 2));
  bool ok = true;
  try {
    std::vector<double> x(REAL(start), REAL(start) + v), y(REAL(start) + v, REAL(start) + 2 * v);
    std::vector<int> a(edges), b(edges);
    for (int e = 0; e < edges; ++e) {
      a[e] = f[e] - 1;
      b[e] = t[e] - 1;
    }
    tavik::layout::force_steps(v, a.data(), b.data(), edges, set, x.data(), y.data());
    std::copy(x.begin(), x.end(), REAL(out));
    std::copy(y.begin(), y.end(), REAL(out) + v);
  } catch (const std::bad_alloc&) {
    ok = false;
  }
  UNPROTECT(1);
  if (!ok) Rf_error("tavik: not enough memory for the layout of %d nodes", v);
  return out;
}
