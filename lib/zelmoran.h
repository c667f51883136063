/* zelmoran: the C API of the shared library zelmoran3.
 *
 * Fits the three mixed-effects location scale models of zelmoran to data held in memory and
 * returns, per model, its status, estimates, standard errors, the full sampling covariance matrix,
 * the empirical Bayes (EB) estimates and standardized residuals. Usable from C and C++.
 *
 * Conventions
 *   - Integers are int (32-bit), reals double. Matrices are column-major with one row per
 *     observation (x[k * n + i] is covariate k of observation i).
 *   - A subject is a run of equal consecutive identifiers: a host sorts its data by subject first.
 *   - Parameters are ordered beta (mean model, p), alpha (log BS variance, r, then the log variance
 *     of each further random location effect), eta (the correlations' unconstrained parameters,
 *     q(q-1)/2), tau (log WS variance, s) and, in model 3, the scale parameters (the location effects
 *     on the WS variance, then the random-scale SD last). zm_model.names names them; with one
 *     random location effect the order is beta, alpha, tau and the scale parameters as in 2.0.
 *   - The library keeps no state between calls; concurrent calls from several threads are safe.
 *   - Nothing is printed, no file is written and the process is never ended.
 *
 * Lifetime: zm_fit allocates the results, which the caller releases with zm_results_free. Every
 * pointer inside zm_results stays valid until then. A refused call allocates nothing.
 */
#ifndef ZELMORAN_H
#define ZELMORAN_H

#include <stddef.h>

#if defined(__GNUC__)
#define ZM_EXPORT __attribute__((visibility("default")))
#else
#define ZM_EXPORT
#endif

#define ZM_VERSION_MAJOR 3
#define ZM_VERSION_MINOR 0
#define ZM_VERSION_PATCH 0
#define ZM_VERSION_STRING "3.0.0"
/* One number for comparisons: major * 10000 + minor * 100 + patch. */
#define ZM_VERSION_NUMBER (ZM_VERSION_MAJOR * 10000 + ZM_VERSION_MINOR * 100 + ZM_VERSION_PATCH)

#ifdef __cplusplus
extern "C" {
#endif

/* Return codes of zm_fit and zm_loglik. */
enum {
  ZM_OK = 0,       /* done; for zm_fit: see each model's status */
  ZM_EINVAL = 1,   /* input refused; the message says why */
  ZM_ENOMEM = 2,   /* working storage could not be allocated */
  ZM_EINTERNAL = 3 /* an internal fault; please report it with the message */
};

/* Status of one model. */
typedef enum zm_status {
  ZM_NOT_FITTED = -1,      /* the model was not asked for, or the data have no WS covariates */
  ZM_CONVERGED = 0,        /* maximum derivative <= conv */
  ZM_ITERATION_LIMIT = 1,  /* maxit reached before convergence */
  ZM_NONFINITE = 2,        /* the fit ended at a non-finite log-likelihood or estimate */
  ZM_NOT_POSITIVE_DEFINITE = 3, /* some parameter's sampling variance is not positive */
  ZM_BELOW_NESTED = 4,     /* model 3 ended below the final log-likelihood of model 2 */
  ZM_STOPPED = 5,          /* the progress callback stopped the fit */
  ZM_BOUNDARY = 6          /* converged, but at a boundary of the parameter space: a variance went
                              to 0, or an estimate's sampling variance is far beyond any plausible
                              value (the model's note names the criterion; lib/HOSTS.md states
                              it) */
} zm_status;

/* Warnings about the data of a fit (bit flags of zm_results.warnings); the fit goes on. */
enum {
  ZM_WARN_IDS_RETURN = 1, /* an identifier comes back after other identifiers: it starts a new
                             subject (sort the data by subject) */
  ZM_WARN_THREADS = 2     /* fewer threads could be started than asked for (see zm_results.threads) */
};

/* Settings of a fit. Start from zm_settings_default() and change what is needed. */
typedef struct zm_settings {
  int nq;             /* quadrature points per dimension, 1..69 (default 11) */
  int adaptive;       /* 1 adaptive quadrature (needs nq >= 2), 0 fixed (default 1) */
  double conv;        /* convergence criterion on the maximum derivative, > 0 (default 1e-5) */
  int maxit;          /* iteration limit per model, >= 0 (default 200) */
  int ncov;           /* random location effect on the WS variance: 0 none, 1 linear, 2 linear
                         and quadratic (default 1) */
  int center;         /* 1 standardize the covariates before fitting (default 0) */
  int mean_intercept; /* 1 put an intercept column first in the mean model (default 1) */
  int bs_intercept;   /* likewise for the BS variance model (default 1) */
  int ws_intercept;   /* likewise for the WS variance model (default 1) */
  int threads;        /* worker threads; 0 = the library default: ZELMORAN_THREADS when set,
                         otherwise 1 (the calling thread) (default 0) */
  int last_model;     /* fit models 1 .. last_model, 1..3 (default 3; model 2 is skipped when the
                         WS model has a single column) */
  int re_intercept;   /* 1 put an intercept first among the random location effects (default 1) */
  int rotate;         /* 1 with a single random location effect: the rule rotated by each subject's
                         posterior covariance (always used with several effects) (default 0) */
} zm_settings;

/* The data: n observations, y and identifiers, and the covariates of the three sub-models without
 * intercept columns (those are added as the settings say). A matrix may be NULL when its column
 * count is 0. */
typedef struct zm_data {
  int n;              /* observations, >= 1 */
  const double* y;    /* n outcomes */
  const int* ids;     /* n subject identifiers; a subject is a run of equal consecutive values */
  int p;              /* columns of x (mean model) */
  const double* x;    /* n x p */
  int r;              /* columns of u (BS variance model) */
  const double* u;    /* n x r */
  int s;              /* columns of w (WS variance model) */
  const double* w;    /* n x s */
  /* Fields added in 3.0; zero (as a zero-initialized record has them) means today's model. */
  int nz;             /* columns of z: random location effects besides the intercept (random slopes);
                         with the intercept at most 3 effects in all */
  const double* z;    /* n x nz */
  const char* const* names; /* NULL, or p + r + s + nz column labels (x, u, w, z in that order) for
                         the parameter names; NULL labels the columns x1.., u1.., w1.., z1.. */
} zm_data;

/* The results of one model. Arrays are NULL when the model was not fitted. */
typedef struct zm_model {
  int model;           /* 1, 2 or 3 */
  zm_status status;
  int passes;          /* likelihood passes made, the final one included */
  double loglik;       /* log-likelihood of the final pass */
  double deviance;     /* -2 loglik */
  double ridge;        /* ridge in force when the convergence test was met */
  double maxder;       /* largest absolute first derivative at the final pass, of the fit's
                          internal unit-free parametrisation (the one conv applies to) */
  int p, r, s, ns;     /* columns of x, u, w as fitted, and the scale parameters (model 3: ncov + 1
                          with one random location effect, 1, q + 1 or q + 2 for ncov 0, 1, 2;
                          else 0) */
  int npar;            /* p + nalpha + ncorr + s + ns (p + r + s + ns with one effect) */
  const double* estimates; /* npar, in parameter order */
  const double* se;        /* npar standard errors; NaN where the sampling variance is not positive */
  const double* vcov;      /* npar x npar sampling covariance matrix, column-major, symmetric */
  int neb;             /* latent values per subject: q (models 1, 2), q + 1 (model 3: the location
                          effects, then the scale) */
  const double* eb_mean;   /* nsubj x neb EB means (standardized), column-major */
  const double* eb_var;    /* nsubj x neb(neb+1)/2 posterior covariances packed lower by rows
                              ((1,1), (2,1), (2,2), ...), column-major over subjects: with q = 1,
                              models 1, 2 the variance, model 3 (variance of the location,
                              covariance, variance of the scale) as in 2.0 */
  const double* resid;     /* n standardized residuals, data order */
  const char* note;    /* "" when converged (and when not fitted); otherwise the program's NOTE text,
                          "; what to try: " and the advice, e.g. "model 3 (random scale): converged
                          at a boundary: the random-scale SD is 3.2e-17 (below 0.0001: at 0); what to
                          try: ..." */
  int nqcheck;         /* points over the scale effect of the quadrature check's reference rule for
                          model 3 (nq + 10, at most 69; the location effect by an even grid over its
                          whole range) after it converged or converged at a boundary, 0 when no
                          check was made */
  double devcheck;     /* the deviance with that rule minus the model's deviance with nq points,
                          both at the final estimates; NaN when no check was made */
  /* Fields added in 3.0. */
  int q;               /* random location effects (1 .. 3) */
  int nalpha, ncorr;   /* BS block: r + q - 1 (the first effect's r coefficients, then the log
                          variance of each further effect); eta: q(q-1)/2 correlation parameters */
  const char* const* names; /* npar parameter names: "mean:<x>", "bs:<u>", "bs:var(<z>)",
                          "bs:cor(<za>,<zb>)", "ws:<w>", "scale:loc" or "scale:loc(<z>)",
                          "scale:loc2", "scale:sd"; the intercept is "Intercept" */
  const double* re_sd;     /* q SDs of the location effects (the first at the mean of u) */
  const double* re_cor;    /* q(q-1)/2 correlations, row-wise (2,1), (3,1), (3,2); NULL when q = 1 */
  const double* re_cor_se; /* their delta-method standard errors */
  const double* fitted;    /* n fitted means at the subjects' EB location effects, data order */
  const double* ws_var;    /* n WS variances at the subjects' EB values, data order */
} zm_model;

typedef struct zm_results {
  int n;                /* observations */
  int nsubj;            /* subjects */
  const int* subject_ids;   /* nsubj identifiers, in data order */
  const int* subject_nobs;  /* nsubj observation counts */
  int p, r, s;          /* column counts of the three design matrices, intercepts included */
  zm_model model[3];    /* model k at index k - 1 */
  unsigned int warnings;     /* ZM_WARN_* flags, 0 when none */
  const char* warning_text;  /* one line per warning, each ending in a newline; "" when none */
  int threads;               /* threads the passes ran on (at most one per four subjects) */
} zm_results;

/* One iteration line. kind: 0 a pass whose log-likelihood fell and was rejected, 1 a Newton-Raphson
 * step, 2 a BHHH step. maxcorr and maxder are NaN for a rejected pass. */
typedef struct zm_pass {
  int model;
  int pass;
  int kind;
  double ridge;
  double loglik;
  double maxcorr;
  double maxder;
} zm_pass;

/* Progress callback, called on the calling thread after each pass. A non-zero return stops the fit:
 * the current model ends with status ZM_STOPPED and the results so far, later models are not
 * fitted. */
typedef int (*zm_progress_fn)(const zm_pass* pass, void* user);

/* The library's version string, equal to ZM_VERSION_STRING of the header it was built with. */
ZM_EXPORT const char* zm_version(void);

/* The default settings listed above. */
ZM_EXPORT zm_settings zm_settings_default(void);

/* Text of a status, e.g. "converged", "iteration limit reached". */
ZM_EXPORT const char* zm_status_string(zm_status status);

/* Fits models 1 .. settings->last_model. On ZM_OK *results receives the results. Otherwise *results
 * is set to NULL, nothing is allocated, and message (when not NULL) receives a NUL-terminated
 * explanation cut to message_size bytes. settings NULL means the defaults; progress may be NULL.
 * A design block that is not of full rank is refused (ZM_EINVAL) with a message of the form
 *   "mean model: column 3 is a linear combination of columns 1, 2"
 *   "BS variance model: column 2 is a linear combination of column 1"
 *   "WS variance model: column 2 is zero"
 * ("mean", "BS variance" or "WS variance"; columns numbered from 1 in the design as fitted, the
 * intercept first when it is added), which a host may turn into its column names; so are data of
 * a single subject ("the data hold one subject: ...") and data in which every subject has one
 * observation ("every subject has one observation: ..."). */
ZM_EXPORT int zm_fit(const zm_data* data, const zm_settings* settings, zm_results** results,
                     zm_progress_fn progress, void* user, char* message, size_t message_size);

/* Predictions of model (1..3) of results for the n observations of newdata (its x, u, w, z as for
 * zm_fit, the same column counts): mean (n) the fitted means and ws_var (n) the WS variances, at
 * level 0 the population level (random effects at 0), at level 1 at the EB values of the subject
 * of each observation's identifier (an identifier not among results->subject_ids gets the
 * population level and its unknown[] entry 1, else 0). Any output pointer may be NULL. The settings
 * must be those of the fit (intercepts, centring). Refused (ZM_EINVAL, outputs untouched) when the
 * model was not fitted, the column counts or the settings differ from the fit's, or at level 1 an
 * identifier names several subjects of the fit (its observations were not consecutive). */
ZM_EXPORT int zm_predict(const zm_results* results, const zm_settings* settings, int model,
                         const zm_data* newdata, int level, double* mean, double* ws_var, int* unknown,
                         char* message, size_t message_size);

/* Releases results from zm_fit; NULL is allowed. */
ZM_EXPORT void zm_results_free(zm_results* results);

/* One likelihood pass of model (1..3) at the given parameters (npar of them, in parameter order,
 * for the design as zm_fit prepares it: intercepts added and covariates standardized as the
 * settings say), over the subjects first_subject .. first_subject + nsubj - 1 (0-based, in data
 * order), with the fixed (non-adaptive) quadrature rule of settings->nq. Writes the log-likelihood,
 * the gradient (npar), and the two second-derivative matrices in packed lower form (npar(npar+1)/2
 * each): der2a the sum over subjects of the outer products of the subject gradients, der2b the sum
 * over subjects of the posterior means of (second derivative + outer product of the derivatives) of
 * the conditional log-likelihood, so that the Hessian is der2b - der2a. Any output pointer may be
 * NULL.
 * Sums over disjoint subject ranges add up to the sum over their union. */
ZM_EXPORT int zm_loglik(const zm_data* data, const zm_settings* settings, int model,
                        const double* params, int npar, int first_subject, int nsubj, double* loglik,
                        double* gradient, double* der2a, double* der2b, char* message,
                        size_t message_size);

/* Partitions. A zm_part holds a contiguous range of whole subjects of a data set, their design
 * rows prepared as zm_loglik prepares them (over the whole data: intercepts added, covariates
 * standardized as the settings say) and copied in, so that the data may be released after
 * zm_part_new. zm_part_pass evaluates one likelihood pass of model (1..3) at the given parameters
 * over its subjects, with the fixed quadrature rule of settings->nq as zm_loglik, and returns its
 * sums (log-likelihood, gradient, der2a, der2b as zm_loglik defines them) as a byte buffer that
 * holds them exactly, before rounding, together with the subjects it covers and a key of the data
 * and settings it comes from. Buffers of the same data, settings, model and parameters over
 * disjoint subjects merge (zm_sums_merge, in any order and grouping) to the buffer of their union;
 * zm_sums_read rounds a buffer once, so that the partitions of a data set, wherever they were
 * evaluated, give zm_loglik's values over all of its subjects to the bit. A buffer is plain bytes,
 * the same on every platform: it may be stored or sent elsewhere.
 *
 * Lifetime: zm_part_new allocates the handle (zm_part_free releases it); zm_part_pass and
 * zm_sums_merge allocate the buffers (zm_sums_free releases them). A refused call allocates
 * nothing and leaves every output as it was. A handle may be used by one thread at a time. */
typedef struct zm_part zm_part;

/* A partition of subjects first_subject .. first_subject + nsubj - 1 (0-based, in data order,
 * nsubj >= 1) of data with settings (NULL: the defaults). One random location effect (nz = 0). */
ZM_EXPORT int zm_part_new(const zm_data* data, const zm_settings* settings, int first_subject, int nsubj,
                          zm_part** part, char* message, size_t message_size);

/* Releases a partition; NULL is allowed. */
ZM_EXPORT void zm_part_free(zm_part* part);

/* One pass of model at params (npar, in parameter order as for zm_loglik) over the partition's
 * subjects: *buffer receives the sums' buffer of *size bytes. */
ZM_EXPORT int zm_part_pass(zm_part* part, int model, const double* params, int npar, unsigned char** buffer,
                           size_t* size, char* message, size_t message_size);

/* The buffer of the union of a (size_a bytes) and b: refused when either is not a buffer of sums,
 * when they come from different data, settings, models or parameters, or when their subjects
 * overlap. */
ZM_EXPORT int zm_sums_merge(const unsigned char* a, size_t size_a, const unsigned char* b, size_t size_b,
                            unsigned char** merged, size_t* size, char* message, size_t message_size);

/* The sums of a buffer of npar parameters, each rounded once: the log-likelihood, gradient (npar),
 * der2a and der2b (npar(npar+1)/2 each, packed lower by rows), and the number of subjects the
 * buffer covers out of the data's (so a caller can see that every subject is in). Any output
 * pointer may be NULL. */
ZM_EXPORT int zm_sums_read(const unsigned char* buffer, size_t size, int npar, double* loglik, double* gradient,
                           double* der2a, double* der2b, int* nsubj_covered, int* nsubj_data, char* message,
                           size_t message_size);

/* Releases a buffer from zm_part_pass or zm_sums_merge; NULL is allowed. */
ZM_EXPORT void zm_sums_free(unsigned char* buffer);

#ifdef __cplusplus
}
#endif

#endif
