/*
 * Declares functions in the SEXP-only form R's .Call uses, where arguments are matched by
 * position, not name.
 */
#ifndef ZM_R_H
#define ZM_R_H
#include <Rinternals.h>
SEXP zm_fit_r(SEXP y, SEXP ids, SEXP x, SEXP u, SEXP w, SEXP z, SEXP skip, SEXP rows,
              SEXP settings, SEXP conv, SEXP verbose, SEXP labels);
/* Here ids comes after skip, whereas zm_fit_r takes it second. */
SEXP zm_predict_r(SEXP handle, SEXP x, SEXP u, SEXP w, SEXP z, SEXP skip, SEXP ids, SEXP model,
                  SEXP level, SEXP settings, SEXP conv);
SEXP zm_version_r(void);
SEXP zm_alive_r(SEXP handle);
#endif
