/* Registration of the native routines of the zelmoran package. */
#include <R.h>
#include <Rinternals.h>
#include <R_ext/Rdynload.h>

#include "zm_r.h"

/* Each count must equal the routine's number of SEXP parameters, since R checks .Call arguments
   against it; the NULL row ends the table. */
static const R_CallMethodDef call_methods[] = {
  {"zm_fit_r", (DL_FUNC)&zm_fit_r, 12},
  {"zm_predict_r", (DL_FUNC)&zm_predict_r, 11},
  {"zm_version_r", (DL_FUNC)&zm_version_r, 0},
  {"zm_alive_r", (DL_FUNC)&zm_alive_r, 1},
  {NULL, NULL, 0}
};

void R_init_zelmoran(DllInfo* dll) {
  R_registerRoutines(dll, NULL, call_methods, NULL, NULL);
  R_useDynamicSymbols(dll, FALSE);
  /* R code must then pass .Call the registered symbol objects; a name in quotes is refused. */
  R_forceSymbols(dll, TRUE);
}
