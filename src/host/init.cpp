// Library initialisation: no routine tables, so that .C finds the entries by name.
#include <R.h>
#include <R_ext/Rdynload.h>
#include <Rinternals.h>

extern "C" void R_init_tavik(DllInfo* info) {
  R_registerRoutines(info, nullptr, nullptr, nullptr, nullptr);
  R_useDynamicSymbols(info, TRUE);
}
