#ifndef ZM_R_H
#define ZM_R_H
#include <Rinternals.h>
SEXP zm_fit_r(SEXP y, SEXP ids, SEXP x, SEXP u, SEXP w, SEXP z, SEXP skip, SEXP rows,
              SEXP settings, SEXP conv, SEXP verbose, SEXP labels);
SEXP zm_version_r(void);
#endif
