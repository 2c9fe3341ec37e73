// Library initialisation: the .Call entries are registered; the .C entries stay found by
// name (dynamic lookup), as they always have been.
#include <R.h>
#include <R_ext/Rdynload.h>
#include <Rinternals.h>

extern "C" {
// The parameter count here must match the count in kCallEntries, because the cast to DL_FUNC drops
// the signature and the compiler cannot notice a difference.
SEXP tavik_graph_call(SEXP, SEXP, SEXP, SEXP);
SEXP tavik_screen_call(SEXP, SEXP, SEXP);
SEXP tavik_continuize_call(SEXP, SEXP, SEXP, SEXP);
SEXP tavik_graph_bytes_call(SEXP, SEXP, SEXP);
SEXP tavik_threads_call(SEXP);
SEXP tavik_available_cores_call(void);
SEXP tavik_clear_spares_call(void);
}

namespace {
// R checks the number of .Call arguments against the last field. The null row ends the table, as
// no length is passed with it.
const R_CallMethodDef kCallEntries[] = {
    {"tavik_graph_call", reinterpret_cast<DL_FUNC>(&tavik_graph_call), 4},
    {"tavik_screen_call", reinterpret_cast<DL_FUNC>(&tavik_screen_call), 3},
    {"tavik_continuize_call", reinterpret_cast<DL_FUNC>(&tavik_continuize_call), 4},
    {"tavik_graph_bytes_call", reinterpret_cast<DL_FUNC>(&tavik_graph_bytes_call), 3},
    {"tavik_threads_call", reinterpret_cast<DL_FUNC>(&tavik_threads_call), 1},
    {"tavik_available_cores_call", reinterpret_cast<DL_FUNC>(&tavik_available_cores_call), 0},
    {"tavik_clear_spares_call", reinterpret_cast<DL_FUNC>(&tavik_clear_spares_call), 0},
    {nullptr, nullptr, 0}};
}  // namespace

// R finds this hook by its unmangled name, R_init_ plus the library's name, when it loads the
// library.
extern "C" void R_init_tavik(DllInfo* info) {
  R_registerRoutines(info, nullptr, kCallEntries, nullptr, nullptr);
  // With FALSE here, the .C entries, which are in no table, could not be found.
  R_useDynamicSymbols(info, TRUE);
}
