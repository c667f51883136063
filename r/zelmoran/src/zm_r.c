/* .Call glue between R and the C API of the zelmoran library (zelmoran.h). */
#include <R.h>
#include <Rinternals.h>
#include <R_ext/Utils.h>
#include <limits.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "lib/zelmoran.h"

#include "zm_r.h"

/* Releases the results held by an external pointer; also its finalizer. */
static void results_release(SEXP ptr) {
  zm_results* res = (zm_results*)R_ExternalPtrAddr(ptr);
  if (res) {
    zm_results_free(res);
    R_ClearExternalPtr(ptr);
  }
}

typedef struct progress_state {
  int verbose;
  int model;       /* model of the last header printed */
  int interrupted; /* the user asked to stop */
} progress_state;

static void check_interrupt(void* unused) {
  (void)unused;
  R_CheckUserInterrupt();
}

static const char* const titles[3] = {"Model without Scale Parameters", "Model WITH Scale Parameters",
                                      "Model WITH RANDOM Scale"};

static void print_header(int model) {
  const char* title = titles[model - 1];
  size_t len = strlen(title);
  char dash[64];
  memset(dash, '-', len);
  dash[len] = '\0';
  Rprintf("\n %s\n %s\n %s\n", dash, title, dash);
}

/* The shortest decimal text that reads back as v, as the program's free-form lines print it. */
static void shortest(char* buf, size_t size, double v) {
  for (int prec = 1; prec <= 17; prec++) {
    snprintf(buf, size, "%.*g", prec, v);
    if (strtod(buf, NULL) == v) return;
  }
}

/* Prints the iteration lines of a pass as the program does, and stops the fit on an interrupt. */
static int progress(const zm_pass* pass, void* user) {
  progress_state* st = (progress_state*)user;
  if (st->verbose) {
    if (pass->model != st->model) {
      print_header(pass->model);
      st->model = pass->model;
    }
    if (pass->kind == 1 || pass->kind == 2) {
      Rprintf(" %s Iteration %5d with ridge %8.4f\n", pass->kind == 1 ? "Newton-Raphson" : "BHHH",
              pass->pass, pass->ridge);
      char corr[32], der[32];
      shortest(corr, sizeof corr, pass->maxcorr);
      shortest(der, sizeof der, pass->maxder);
      Rprintf("   maximum correction and derivative\n    %s %s\n", corr, der);
    }
    Rprintf("   -2 Log-Likelihood = %14.5f\n", -2.0 * pass->loglik);
  }
  /* R_CheckUserInterrupt jumps; run it at top level so that the jump ends here. */
  if (!R_ToplevelExec(check_interrupt, NULL)) {
    st->interrupted = 1;
    return 1;
  }
  return 0;
}

/* Copies of result arrays; NULL for an array the library did not return. */
static SEXP real_vector(const double* v, R_xlen_t n) {
  if (v == NULL) return R_NilValue;
  SEXP out = PROTECT(Rf_allocVector(REALSXP, n));
  if (n > 0) memcpy(REAL(out), v, (size_t)n * sizeof(double));
  UNPROTECT(1);
  return out;
}

static SEXP real_matrix(const double* v, int nrow, int ncol) {
  if (v == NULL) return R_NilValue;
  SEXP out = PROTECT(Rf_allocMatrix(REALSXP, nrow, ncol));
  if ((R_xlen_t)nrow * ncol > 0) memcpy(REAL(out), v, (size_t)nrow * (size_t)ncol * sizeof(double));
  UNPROTECT(1);
  return out;
}

/* The rows the library was given in subject order: rows[i] is the data row (0-based) of the i-th,
 * or NULL when the data are already in subject order. */
typedef struct row_order {
  int n;
  const int* rows;
} row_order;

/* A per-observation result (residuals, fitted values) back in the data's order: out[rows[i]] =
 * resid[i]. */
static SEXP resid_vector(const double* resid, row_order order) {
  if (resid == NULL) return R_NilValue;
  if (order.rows == NULL) return real_vector(resid, order.n);
  SEXP out = PROTECT(Rf_allocVector(REALSXP, order.n));
  double* o = REAL(out);
  for (int i = 0; i < order.n; i++) o[order.rows[i]] = resid[i];
  UNPROTECT(1);
  return out;
}

/* A copy of the library's names, or NULL. */
static SEXP string_vector(const char* const* v, int n) {
  if (v == NULL) return R_NilValue;
  SEXP out = PROTECT(Rf_allocVector(STRSXP, n));
  for (int i = 0; i < n; i++) SET_STRING_ELT(out, i, Rf_mkCharCE(v[i] ? v[i] : "", CE_UTF8));
  UNPROTECT(1);
  return out;
}

/* The four design matrices x, u, w, z (double, n rows each) and the columns each passes to the
 * library: its columns less the leading skip[k] ones. Raises an R error otherwise. */
static void check_designs(SEXP* mats, SEXP skip, int n, int* cols) {
  for (int k = 0; k < 4; k++) {
    if (TYPEOF(mats[k]) != REALSXP || !Rf_isMatrix(mats[k]) || Rf_nrows(mats[k]) != n)
      Rf_error("zelmoran: design matrices must be double matrices with one row per observation");
    int lead = INTEGER(skip)[k];
    if (lead < 0 || lead > Rf_ncols(mats[k]))
      Rf_error("zelmoran: skip[%d] = %d is outside the columns of its design", k + 1, lead);
    cols[k] = Rf_ncols(mats[k]) - lead;
  }
}

static SEXP model_list(const zm_model* m, int nsubj, row_order order) {
  static const char* names[] = {"model",  "status", "status_text", "passes",   "loglik",
                                "deviance", "ridge", "maxder",     "sizes",    "estimates",
                                "se",     "vcov",   "eb_mean",     "eb_var",   "resid",
                                "note",   "nqcheck", "devcheck",   "names",    "re_sd",
                                "re_cor", "re_cor_se", "fitted",   "ws_var",   ""};
  SEXP out = PROTECT(Rf_mkNamed(VECSXP, names));
  SET_VECTOR_ELT(out, 0, Rf_ScalarInteger(m->model));
  SET_VECTOR_ELT(out, 1, Rf_ScalarInteger((int)m->status));
  SET_VECTOR_ELT(out, 2, Rf_mkString(zm_status_string(m->status)));
  if (m->status == ZM_NOT_FITTED || m->estimates == NULL) {
    UNPROTECT(1);
    return out;
  }
  SET_VECTOR_ELT(out, 3, Rf_ScalarInteger(m->passes));
  SET_VECTOR_ELT(out, 4, Rf_ScalarReal(m->loglik));
  SET_VECTOR_ELT(out, 5, Rf_ScalarReal(m->deviance));
  SET_VECTOR_ELT(out, 6, Rf_ScalarReal(m->ridge));
  SET_VECTOR_ELT(out, 7, Rf_ScalarReal(m->maxder));
  /* The layout: p, r (the whole BS block), s, ns, q, nalpha, ncorr. */
  const int q = m->q, nalpha = m->nalpha, ncorr = m->ncorr;
  SEXP sizes = PROTECT(Rf_allocVector(INTSXP, 7));
  INTEGER(sizes)[0] = m->p;
  INTEGER(sizes)[1] = m->r;
  INTEGER(sizes)[2] = m->s;
  INTEGER(sizes)[3] = m->ns;
  INTEGER(sizes)[4] = q;
  INTEGER(sizes)[5] = nalpha;
  INTEGER(sizes)[6] = ncorr;
  SET_VECTOR_ELT(out, 8, sizes);
  UNPROTECT(1);
  const int neb = m->neb;
  SET_VECTOR_ELT(out, 9, real_vector(m->estimates, m->npar));
  SET_VECTOR_ELT(out, 10, real_vector(m->se, m->npar));
  SET_VECTOR_ELT(out, 11, real_matrix(m->vcov, m->npar, m->npar));
  SET_VECTOR_ELT(out, 12, real_matrix(m->eb_mean, nsubj, neb));
  SET_VECTOR_ELT(out, 13, real_matrix(m->eb_var, nsubj, neb * (neb + 1) / 2));
  SET_VECTOR_ELT(out, 14, resid_vector(m->resid, order));
  SET_VECTOR_ELT(out, 15, Rf_mkString(m->note ? m->note : ""));
  SET_VECTOR_ELT(out, 16, Rf_ScalarInteger(m->nqcheck));
  SET_VECTOR_ELT(out, 17, Rf_ScalarReal(m->devcheck));
  SET_VECTOR_ELT(out, 18, string_vector(m->names, m->npar));
  SET_VECTOR_ELT(out, 19, real_vector(m->re_sd, q));
  SET_VECTOR_ELT(out, 20, real_vector(m->re_cor, ncorr));
  SET_VECTOR_ELT(out, 21, real_vector(m->re_cor_se, ncorr));
  SET_VECTOR_ELT(out, 22, resid_vector(m->fitted, order));
  SET_VECTOR_ELT(out, 23, resid_vector(m->ws_var, order));
  UNPROTECT(1);
  return out;
}

/* The columns of a design matrix the library reads: all but the `skip` leading ones (the
 * intercept), in place when the rows are in subject order, else gathered into `order`. The copy
 * lives until the .Call returns. */
static const double* design_columns(SEXP mat, int skip, int cols, row_order order) {
  if (cols == 0) return NULL;
  const double* src = REAL(mat) + (size_t)skip * (size_t)order.n;
  if (order.rows == NULL) return src;
  double* out = (double*)R_alloc((size_t)order.n * (size_t)cols, sizeof(double));
  for (int j = 0; j < cols; j++) {
    const double* from = src + (size_t)j * (size_t)order.n;
    double* to = out + (size_t)j * (size_t)order.n;
    for (int i = 0; i < order.n; i++) to[i] = from[order.rows[i]];
  }
  return out;
}

static zm_settings settings_of(SEXP settings, SEXP conv);

/* The library's labels of the columns it reads (x, u, w, z in that order), as UTF-8 texts that
 * live until the .Call returns; NULL when labels is NULL. */
static const char* const* column_labels(SEXP labels, int count) {
  if (labels == R_NilValue) return NULL;
  if (TYPEOF(labels) != STRSXP || Rf_length(labels) != count)
    Rf_error("zelmoran: labels must be NULL or %d texts", count);
  const char** out = (const char**)R_alloc((size_t)(count > 0 ? count : 1), sizeof(char*));
  for (int i = 0; i < count; i++) out[i] = Rf_translateCharUTF8(STRING_ELT(labels, i));
  return out;
}

/* zm_fit_r(y, ids, x, u, w, z, skip, rows, settings, conv, verbose, labels): y double and ids
 * integer (the subject of each row), both in the data's order; x, u, w, z the double design
 * matrices of the mean, BS and WS models and of the random location effects with one row per
 * observation, of which the library reads all columns but the skip[k] leading ones (the
 * intercept); rows NULL when each subject's rows are consecutive, else the permutation (1-based)
 * that puts them so. Attributes of y (names) are not read. settings holds the integers nq,
 * adaptive, maxit, ncov, center, mean_intercept, bs_intercept, ws_intercept, threads,
 * last_model, re_intercept, rotate in this order; labels NULL or the names of the columns the
 * library reads. The per-observation results come back in the data's order. */
SEXP zm_fit_r(SEXP y, SEXP ids, SEXP x, SEXP u, SEXP w, SEXP z, SEXP skip, SEXP rows,
              SEXP settings, SEXP conv, SEXP verbose, SEXP labels) {
  R_xlen_t nlong = Rf_xlength(y);
  if (nlong > INT_MAX) Rf_error("zelmoran: more than %d observations", INT_MAX);
  int n = (int)nlong;
  if (TYPEOF(y) != REALSXP || TYPEOF(ids) != INTSXP || Rf_xlength(ids) != nlong)
    Rf_error("zelmoran: y must be double and ids integer, of equal lengths");
  if (TYPEOF(skip) != INTSXP || Rf_length(skip) != 4)
    Rf_error("zelmoran: skip must be 4 integers");
  SEXP mats[4] = {x, u, w, z};
  int cols[4];
  check_designs(mats, skip, n, cols);
  row_order order = {n, NULL};
  if (rows != R_NilValue) {
    if (TYPEOF(rows) != INTSXP || Rf_xlength(rows) != nlong)
      Rf_error("zelmoran: rows must be NULL or an integer permutation of the observations");
    /* 0-based, each row once: the gathers and the residuals' scatter stay within the arrays. */
    int* zero = (int*)R_alloc((size_t)n, sizeof(int));
    char* seen = (char*)R_alloc((size_t)n, 1);
    memset(seen, 0, (size_t)n);
    const int* one = INTEGER(rows);
    for (int i = 0; i < n; i++) {
      int r = one[i];
      if (r == NA_INTEGER || r < 1 || r > n || seen[r - 1])
        Rf_error("zelmoran: rows must be NULL or an integer permutation of the observations");
      seen[r - 1] = 1;
      zero[i] = r - 1;
    }
    order.rows = zero;
  }
  const zm_settings st = settings_of(settings, conv);

  zm_data data;
  data.n = n;
  data.names = column_labels(labels, cols[0] + cols[1] + cols[2] + cols[3]);
  if (order.rows == NULL) {
    data.y = REAL(y);
    data.ids = INTEGER(ids);
  } else {
    double* ys = (double*)R_alloc((size_t)n, sizeof(double));
    int* idrows = (int*)R_alloc((size_t)n, sizeof(int));
    const double* yv = REAL(y);
    const int* iv = INTEGER(ids);
    for (int i = 0; i < n; i++) {
      ys[i] = yv[order.rows[i]];
      idrows[i] = iv[order.rows[i]];
    }
    data.y = ys;
    data.ids = idrows;
  }
  data.p = cols[0];
  data.x = design_columns(x, INTEGER(skip)[0], cols[0], order);
  data.r = cols[1];
  data.u = design_columns(u, INTEGER(skip)[1], cols[1], order);
  data.s = cols[2];
  data.w = design_columns(w, INTEGER(skip)[2], cols[2], order);
  data.nz = cols[3];
  data.z = design_columns(z, INTEGER(skip)[3], cols[3], order);

  SEXP holder = PROTECT(R_MakeExternalPtr(NULL, R_NilValue, R_NilValue));
  R_RegisterCFinalizerEx(holder, results_release, TRUE);

  progress_state ps = {Rf_asLogical(verbose) == TRUE, 0, 0};
  zm_results* res = NULL;
  char message[1024];
  message[0] = '\0';
  int rc = zm_fit(&data, &st, &res, progress, &ps, message, sizeof message);
  if (rc != ZM_OK) {
    UNPROTECT(1);
    if (rc == ZM_EINVAL) Rf_error("zelmoran: %s", message);
    if (rc == ZM_ENOMEM) Rf_error("zelmoran: out of memory: %s", message);
    Rf_error("zelmoran: internal error: %s", message);
  }
  R_SetExternalPtrAddr(holder, res);
  if (ps.interrupted) {
    results_release(holder);
    UNPROTECT(1);
    Rf_error("zelmoran: the fit was interrupted");
  }

  static const char* names[] = {"n",      "nsubj",    "subject_ids",  "subject_nobs", "models",
                                "warnings", "warning_text", "threads", "handle", ""};
  SEXP out = PROTECT(Rf_mkNamed(VECSXP, names));
  SET_VECTOR_ELT(out, 0, Rf_ScalarInteger(res->n));
  SET_VECTOR_ELT(out, 1, Rf_ScalarInteger(res->nsubj));
  SEXP sid = PROTECT(Rf_allocVector(INTSXP, res->nsubj));
  SEXP snobs = PROTECT(Rf_allocVector(INTSXP, res->nsubj));
  for (int i = 0; i < res->nsubj; i++) {
    INTEGER(sid)[i] = res->subject_ids[i];
    INTEGER(snobs)[i] = res->subject_nobs[i];
  }
  SET_VECTOR_ELT(out, 2, sid);
  SET_VECTOR_ELT(out, 3, snobs);
  UNPROTECT(2);
  SEXP models = PROTECT(Rf_allocVector(VECSXP, 3));
  for (int k = 0; k < 3; k++) SET_VECTOR_ELT(models, k, model_list(&res->model[k], res->nsubj, order));
  SET_VECTOR_ELT(out, 4, models);
  UNPROTECT(1);
  SET_VECTOR_ELT(out, 5, Rf_ScalarInteger((int)res->warnings));
  SET_VECTOR_ELT(out, 6, Rf_mkString(res->warning_text ? res->warning_text : ""));
  SET_VECTOR_ELT(out, 7, Rf_ScalarInteger(res->threads));
  /* The library's block stays for zm_predict, released with the last reference to it. */
  SET_VECTOR_ELT(out, 8, holder);
  UNPROTECT(2);
  return out;
}

/* Settings from the 12 integers of zm_fit_r and conv. */
static zm_settings settings_of(SEXP settings, SEXP conv) {
  if (TYPEOF(settings) != INTSXP || Rf_length(settings) != 12)
    Rf_error("zelmoran: settings must be 12 integers");
  const int* is = INTEGER(settings);
  zm_settings st = zm_settings_default();
  st.nq = is[0];
  st.adaptive = is[1];
  st.maxit = is[2];
  st.ncov = is[3];
  st.center = is[4];
  st.mean_intercept = is[5];
  st.bs_intercept = is[6];
  st.ws_intercept = is[7];
  st.threads = is[8];
  st.last_model = is[9];
  st.re_intercept = is[10];
  st.rotate = is[11];
  st.conv = Rf_asReal(conv);
  return st;
}

/* zm_predict_r(handle, x, u, w, z, skip, ids, model, level, settings, conv): the fitted means and
 * WS variances (a list of two vectors) of model for the rows of x, u, w, z (design matrices as
 * for zm_fit_r, all but the skip[k] leading columns read) whose subjects are ids (the fit's
 * subject numbers, 0 for none), at level 0 (population) or 1 (subjects), from the library's
 * results held by handle (zm_fit_r's). settings and conv as given to the fit. */
SEXP zm_predict_r(SEXP handle, SEXP x, SEXP u, SEXP w, SEXP z, SEXP skip, SEXP ids, SEXP model,
                  SEXP level, SEXP settings, SEXP conv) {
  if (TYPEOF(handle) != EXTPTRSXP || R_ExternalPtrAddr(handle) == NULL)
    Rf_error("zelmoran: the library's results of this fit are not in this session");
  const zm_results* res = (const zm_results*)R_ExternalPtrAddr(handle);
  R_xlen_t nlong = Rf_xlength(ids);
  if (TYPEOF(ids) != INTSXP || nlong < 1 || nlong > INT_MAX)
    Rf_error("zelmoran: ids must be integers, one per row");
  int n = (int)nlong;
  if (TYPEOF(skip) != INTSXP || Rf_length(skip) != 4) Rf_error("zelmoran: skip must be 4 integers");
  SEXP mats[4] = {x, u, w, z};
  int cols[4];
  check_designs(mats, skip, n, cols);
  const zm_settings st = settings_of(settings, conv);
  row_order order = {n, NULL};
  zm_data data;
  data.n = n;
  data.y = NULL;
  data.ids = INTEGER(ids);
  data.names = NULL;
  data.p = cols[0];
  data.x = design_columns(x, INTEGER(skip)[0], cols[0], order);
  data.r = cols[1];
  data.u = design_columns(u, INTEGER(skip)[1], cols[1], order);
  data.s = cols[2];
  data.w = design_columns(w, INTEGER(skip)[2], cols[2], order);
  data.nz = cols[3];
  data.z = design_columns(z, INTEGER(skip)[3], cols[3], order);
  static const char* names[] = {"mean", "ws_var", ""};
  SEXP out = PROTECT(Rf_mkNamed(VECSXP, names));
  SEXP mean = PROTECT(Rf_allocVector(REALSXP, n));
  SEXP var = PROTECT(Rf_allocVector(REALSXP, n));
  char message[1024];
  message[0] = '\0';
  int rc = zm_predict(res, &st, Rf_asInteger(model), &data, Rf_asInteger(level), REAL(mean),
                      REAL(var), NULL, message, sizeof message);
  if (rc != ZM_OK) {
    UNPROTECT(3);
    Rf_error("zelmoran: %s", message);
  }
  SET_VECTOR_ELT(out, 0, mean);
  SET_VECTOR_ELT(out, 1, var);
  UNPROTECT(3);
  return out;
}

SEXP zm_version_r(void) { return Rf_mkString(zm_version()); }

/* TRUE while handle holds the library's results (a fit restored from a file has none). */
SEXP zm_alive_r(SEXP handle) {
  return Rf_ScalarLogical(TYPEOF(handle) == EXTPTRSXP && R_ExternalPtrAddr(handle) != NULL);
}
