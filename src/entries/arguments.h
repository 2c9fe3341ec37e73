// What every .Call entry does with its arguments before the library runs: the one check
// of what R handed over, and the readers of single values. A failed check is an R error
// (a long jump), raised before any native owner exists, so nothing is skipped.
#ifndef TAVIK_ENTRIES_ARGUMENTS_H
#define TAVIK_ENTRIES_ARGUMENTS_H

#include <R.h>
#include <Rinternals.h>

namespace tavik {
namespace entries {

inline void require(bool ok, const char* what) {
  if (!ok) Rf_error("tavik: %s", what);
}

inline int int_at(SEXP v, int i) { return INTEGER(v)[i]; }
inline double real_at(SEXP v, int i) { return REAL(v)[i]; }
inline bool flag_at(SEXP v, int i) { return LOGICAL(v)[i] == TRUE; }

// A list with these element names (the last one empty), unprotected.
inline SEXP named_list(const char** names) { return Rf_mkNamed(VECSXP, names); }

}  // namespace entries
}  // namespace tavik

#endif  // TAVIK_ENTRIES_ARGUMENTS_H
