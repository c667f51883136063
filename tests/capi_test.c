/* The C API of zelmoran3 seen from a C host: the library is loaded with dlopen and called
 * through lib/zelmoran.h only. Checks the fit against the command-line program on the same data
 * (result files to their printed precision), the 44-argument zelmoranr against zm_fit (to the
 * bit), the refusals and their messages (the program's texts), a progress callback that stops
 * the fit, fitting fewer models, threads that cannot start, and zm_loglik over parts of the
 * subjects.
 * Arguments: the library, the program, a scratch folder. */
#define _GNU_SOURCE /* mallinfo2 */
#include <dlfcn.h>
#include <fcntl.h>
#include <malloc.h>
#include <math.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "lib/zelmoran.h"

static int failures = 0;

#define CHECK(cond, ...)                                      \
  do {                                                        \
    if (!(cond)) {                                            \
      fprintf(stderr, "%s:%d: %s: ", __FILE__, __LINE__, #cond); \
      fprintf(stderr, __VA_ARGS__);                           \
      fputc('\n', stderr);                                    \
      ++failures;                                             \
    }                                                         \
  } while (0)

/* The API as loaded from the library. */
static struct {
  const char* (*version)(void);
  zm_settings (*settings_default)(void);
  const char* (*status_string)(zm_status);
  int (*fit)(const zm_data*, const zm_settings*, zm_results**, zm_progress_fn, void*, char*, size_t);
  void (*results_free)(zm_results*);
  int (*loglik)(const zm_data*, const zm_settings*, int, const double*, int, int, int, double*, double*,
                double*, double*, char*, size_t);
  void (*zelmoranr)(const int*, const double*, const double*, const double*, const double*, const int*,
                    const int*, int*, int*, int*, const int*, const int*, const int*, const double*, const int*,
                    const int*, const int*, const int*, const int*, double*, double*, double*, double*, double*,
                    double*, double*, double*, double*, double*, double*, double*, double*, double*, double*,
                    double*, double*, double*, double*, double*, double*, double*, double*, double*, double*);
} api;

static void* need(void* lib, const char* name) {
  void* f = dlsym(lib, name);
  if (f == NULL) {
    fprintf(stderr, "symbol %s not found\n", name);
    exit(2);
  }
  return f;
}

static void load(const char* path) {
  void* lib = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (lib == NULL) {
    fprintf(stderr, "cannot load %s: %s\n", path, dlerror());
    exit(2);
  }
  /* POSIX guarantees that a data pointer from dlsym converts to a function pointer. */
#define LOAD(field, name)                      \
  do {                                         \
    void* f = need(lib, name);                 \
    memcpy(&api.field, &f, sizeof f);          \
  } while (0)
  LOAD(version, "zm_version");
  LOAD(settings_default, "zm_settings_default");
  LOAD(status_string, "zm_status_string");
  LOAD(fit, "zm_fit");
  LOAD(results_free, "zm_results_free");
  LOAD(loglik, "zm_loglik");
  LOAD(zelmoranr, "zelmoranr");
#undef LOAD
}

/* ------------------------------------------------------------------------------------------ */
/* Data: 40 subjects of 6 observations from a location scale model with a random scale.       */

enum { NSUB = 40, NPER = 6, N = NSUB * NPER };

static uint64_t rngstate = 20261221u;
static double uniform(void) {
  uint64_t z = (rngstate += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  z ^= z >> 31;
  return ((double)(z >> 11) + 0.5) / 9007199254740992.0;
}
static double normal(void) { return sqrt(-2 * log(uniform())) * cos(2 * 3.141592653589793 * uniform()); }

static int ids[N];
static double y[N], x[2 * N], u[N], w[N]; /* x = (x1, x2), u = x2, w = w1 */

static void simulate(void) {
  for (int i = 0; i < NSUB; ++i) {
    const double grp = i % 2, z1 = normal(), z2 = normal();
    const double sb = sqrt(exp(0.2 + 0.4 * grp));
    for (int j = 0; j < NPER; ++j) {
      const int k = i * NPER + j;
      const double a = normal(), b = normal();
      const double se = sqrt(exp(-0.3 + 0.4 * b + 0.3 * z1 + 0.4 * z2));
      ids[k] = 101 + i;
      x[k] = a;
      x[N + k] = grp;
      u[k] = grp;
      w[k] = b;
      y[k] = 1 + 0.5 * a - 0.4 * grp + sb * z1 + se * normal();
    }
  }
}

static zm_data standard(void) {
  zm_data d = {N, y, ids, 2, x, 1, u, 1, w, 0, NULL, NULL};
  return d;
}

/* ------------------------------------------------------------------------------------------ */
/* The program on the same data.                                                                */

static char scratch[2048];

static void path(char* out, const char* name) {
  if ((size_t)snprintf(out, 4096, "%s/%s", scratch, name) >= 4096) out[0] = '\0';
}

/* Runs the program in the scratch folder; its standard error goes to stderr.txt. Returns its
 * exit status. */
static int runprogram(const char* bin) {
  const pid_t pid = fork();
  if (pid == 0) {
    char err[4096], out[4096];
    path(err, "stderr.txt");
    path(out, "stdout.txt");
    const int fe = open(err, O_WRONLY | O_CREAT | O_TRUNC, 0644), fo = open(out, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fe < 0 || fo < 0 || chdir(scratch) != 0) _exit(126);
    dup2(fo, 1);
    dup2(fe, 2);
    execl(bin, bin, (char*)NULL);
    _exit(127);
  }
  int ws = 0;
  waitpid(pid, &ws, 0);
  return WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
}

/* Writes the data file and a definition file whose group 5 is line5. */
static void writeinput(const char* line5) {
  char name[4096];
  path(name, "data.dat");
  FILE* f = fopen(name, "w");
  for (int i = 0; i < N; ++i) fprintf(f, "%d %.17g %.17g %.17g %.17g\n", ids[i], y[i], x[i], x[N + i], w[i]);
  fclose(f);
  path(name, "zelmoran.def");
  f = fopen(name, "w");
  fprintf(f, "C API against program\nsynthetic location scale data\ndata.dat\nreport.out\necho.def\n%s\n", line5);
  fputs("1 2\n3 4\n4\n5\nY\nX1      X2\nX2\nW1\n", f);
  fclose(f);
}

/* The whole of a file of the scratch folder, NUL-terminated (NULL when it cannot be read). */
static char* slurp(const char* file) {
  char name[4096];
  path(name, file);
  FILE* f = fopen(name, "rb");
  if (f == NULL) return NULL;
  fseek(f, 0, SEEK_END);
  const long len = ftell(f);
  fseek(f, 0, SEEK_SET);
  char* s = malloc((size_t)len + 1);
  const size_t got = fread(s, 1, (size_t)len, f);
  s[got] = '\0';
  fclose(f);
  return s;
}

/* A reader of fixed-width fields, line by line. */
typedef struct {
  char* text;
  char* at;
  int ok;
} lines;

static lines openlines(const char* file) {
  lines l;
  l.text = slurp(file);
  l.at = l.text;
  l.ok = l.text != NULL;
  return l;
}

/* The next line (without its end), or "" past the end. */
static const char* nextline(lines* l, char* buf) {
  buf[0] = '\0';
  if (!l->ok || *l->at == '\0') {
    l->ok = 0;
    return buf;
  }
  size_t k = 0;
  while (*l->at != '\0' && *l->at != '\n' && k < 4000) buf[k++] = *l->at++;
  if (*l->at == '\n') ++l->at;
  buf[k] = '\0';
  return buf;
}

static double field(const char* line, size_t pos, size_t width, int* ok) {
  char f[64];
  if (strlen(line) < pos + width || width >= sizeof f) {
    *ok = 0;
    return 0;
  }
  memcpy(f, line + pos, width);
  f[width] = '\0';
  char* end = NULL;
  const double v = strtod(f, &end);
  if (end == f) *ok = 0;
  return v;
}

/* count values of width w, perline to a line, after skip columns. */
static void values(lines* l, double* out, int count, int perline, size_t width, size_t skip) {
  char buf[4096];
  int got = 0;
  while (got < count && l->ok) {
    nextline(l, buf);
    for (int k = 0; k < perline && got < count; ++k) out[got++] = field(buf, skip + (size_t)k * width, width, &l->ok);
  }
}

/* |a - printed| within half a unit of the printed last digit (decimals d), plus a little slack
 * for a value on a rounding boundary. */
static int asprinted(double a, double printed, int d) {
  const double half = 0.5 * pow(10.0, -d);
  return fabs(a - printed) <= half * (1 + 1e-6) + 1e-12 * fabs(printed);
}

static void checkprinted(const char* what, int model, const double* lib, const double* printed, int count, int d) {
  for (int i = 0; i < count; ++i)
    CHECK(asprinted(lib[i], printed[i], d), "model %d %s[%d]: library %.12g, printed %.12g", model, what, i, lib[i],
          printed[i]);
}

/* The fit against "ZELMORAN.EST", "ZELMORAN.VAR", "ZELMORAN.RE2" and "ZELMORAN.RE1". */
static void againstprogram(const char* bin) {
  writeinput("5 2 1 1 0 0 0 1e-9 11 1 200 0 0 1");
  /* 0: every model converged; 4: some at a boundary (whose NOTE the library's note equals) */
  const int status = runprogram(bin);
  CHECK(status == 0 || status == 4, "the program ended with status %d in %s", status, scratch);
  if (status != 0 && status != 4) return;

  zm_settings st = api.settings_default();
  st.conv = 1e-9;
  zm_data d = standard();
  zm_results* res = NULL;
  char msg[256];
  const int rc = api.fit(&d, &st, &res, NULL, NULL, msg, sizeof msg);
  CHECK(rc == ZM_OK, "zm_fit: %s", msg);
  if (rc != ZM_OK) return;

  lines est = openlines("ZELMORAN.EST"), var = openlines("ZELMORAN.VAR"), re2 = openlines("ZELMORAN.RE2"),
        re1 = openlines("ZELMORAN.RE1");
  char buf[4096];
  static double v[N * 3], full[64 * 64];
  const int nc = res->nsubj;
  char* report = slurp("report.out");
  int boundary = 0;
  for (int k = 0; k < 3; ++k) {
    const zm_model* m = &res->model[k];
    CHECK(m->status == ZM_CONVERGED || m->status == ZM_BOUNDARY, "model %d: %s", k + 1,
          api.status_string(m->status));
    if (m->status == ZM_BOUNDARY) {
      ++boundary;
      char line[1024];
      snprintf(line, sizeof line, " NOTE: %s\n", m->note);
      CHECK(report != NULL && strstr(report, line) != NULL, "model %d: the library's note \"%s\" is not the report's",
            k + 1, m->note);
    } else
      CHECK(*m->note == '\0', "model %d: note \"%s\" of a converged model", k + 1, m->note);
    /* ZELMORAN.EST: deviance, passes and maxit, then the estimates and standard errors */
    const char* head = nextline(&est, buf);
    CHECK(asprinted(m->deviance, field(head, 0, 15, &est.ok), 6), "model %d deviance %.9f", k + 1, m->deviance);
    /* the same passes as the program's */
    CHECK(m->passes == (int)field(head, 15, 8, &est.ok), "model %d passes %d", k + 1, m->passes);
    int at = 0;
    const int counts[4] = {m->p, m->r, m->s, m->ns};
    for (int b = 0; b < 4; ++b) {
      if (counts[b] == 0) continue;
      values(&est, v, counts[b], b == 3 ? counts[b] : 5, 15, 0);
      checkprinted("estimate", k + 1, m->estimates + at, v, counts[b], 8);
      at += counts[b];
    }
    values(&est, v, m->npar, 5, 15, 0);
    checkprinted("se", k + 1, m->se, v, m->npar, 8);
    /* ZELMORAN.VAR: the square covariance matrix, row by row */
    nextline(&var, buf);
    for (int i = 0; i < m->npar; ++i) values(&var, full + i * m->npar, m->npar, 6, 13, 1);
    for (int i = 0; i < m->npar; ++i)
      for (int j = 0; j < m->npar; ++j)
        CHECK(asprinted(m->vcov[i + j * m->npar], full[i * m->npar + j], 7), "model %d vcov(%d,%d) %.10f vs %.10f",
              k + 1, i, j, m->vcov[i + j * m->npar], full[i * m->npar + j]);
    /* ZELMORAN.RE2: identifier, count, EB means; model 3 the covariance on a second line */
    nextline(&re2, buf);
    for (int i = 0; i < nc; ++i) {
      const char* row = nextline(&re2, buf);
      CHECK((int)field(row, 0, 12, &re2.ok) == res->subject_ids[i], "model %d subject %d id", k + 1, i);
      CHECK((int)field(row, 12, 12, &re2.ok) == res->subject_nobs[i], "model %d subject %d nobs", k + 1, i);
      if (m->neb == 1) {
        CHECK(asprinted(m->eb_mean[i], field(row, 24, 15, &re2.ok), 8), "model %d eb mean %d", k + 1, i);
        CHECK(asprinted(m->eb_var[i], field(row, 39, 15, &re2.ok), 8), "model %d eb var %d", k + 1, i);
      } else {
        CHECK(asprinted(m->eb_mean[i], field(row, 24, 15, &re2.ok), 8), "model 3 eb location %d", i);
        CHECK(asprinted(m->eb_mean[nc + i], field(row, 39, 15, &re2.ok), 8), "model 3 eb scale %d", i);
        values(&re2, v, 3, 3, 15, 24);
        for (int j = 0; j < 3; ++j) CHECK(asprinted(m->eb_var[j * nc + i], v[j], 8), "model 3 eb var %d,%d", i, j);
      }
    }
    /* ZELMORAN.RE1: the standardized residuals */
    nextline(&re1, buf);
    values(&re1, v, N, 1, 15, 0);
    checkprinted("residual", k + 1, m->resid, v, N, 8);
  }
  CHECK((status == 4) == (boundary > 0), "exit status %d with %d models at a boundary", status, boundary);
  free(report);
  CHECK(est.ok && var.ok && re2.ok && re1.ok, "a result file ended early or could not be read");
  CHECK(*nextline(&var, buf) == '\0' && !var.ok, "ZELMORAN.VAR has more lines");
  free(est.text);
  free(var.text);
  free(re2.text);
  free(re1.text);
  api.results_free(res);
}

/* ------------------------------------------------------------------------------------------ */

/* zelmoranr's 25 outputs against zm_fit's results, bit for bit. */
static void adapterequalsfit(void) {
  zm_data d = standard();
  zm_results* res = NULL;
  CHECK(api.fit(&d, NULL, &res, NULL, NULL, NULL, 0) == ZM_OK, "zm_fit with the default settings");
  if (res == NULL) return;
  const zm_settings st = api.settings_default();
  int n = N, nclust = NSUB, p = 2, r = 1, s = 1, pnint = 0, rnint = 0, snint = 0, nq = st.nq, aquad = st.adaptive,
      maxit = st.maxit, ncent = st.center, ncov = st.ncov;
  double conv = st.conv;
  const int P = 3, R = 2, S = 2, ns = ncov + 1;
  static double dev[3], beta[3][3], alpha[3][2], tau[3][2], se[3][16], spar[3], thet[3][2 * NSUB],
      pvar[3][3 * NSUB], zerr[3][N];
  api.zelmoranr(ids, y, x, u, w, &n, &nclust, &p, &r, &s, &pnint, &rnint, &snint, &conv, &nq, &aquad, &maxit, &ncent,
                &ncov, &dev[0], beta[0], alpha[0], tau[0], se[0], thet[0], pvar[0], zerr[0], &dev[1], beta[1], alpha[1],
                tau[1], se[1], thet[1], pvar[1], zerr[1], &dev[2], beta[2], alpha[2], tau[2], se[2], spar, thet[2],
                pvar[2], zerr[2]);
  CHECK(p == P && r == R && s == S, "p, r, s on return %d %d %d", p, r, s);
  for (int k = 0; k < 3; ++k) {
    const zm_model* m = &res->model[k];
    const int sk = k == 0 ? 1 : S, nsk = k == 2 ? ns : 0;
    CHECK(memcmp(&dev[k], &m->deviance, sizeof(double)) == 0, "model %d deviance", k + 1);
    CHECK(memcmp(beta[k], m->estimates, sizeof(double) * P) == 0, "model %d beta", k + 1);
    CHECK(memcmp(alpha[k], m->estimates + P, sizeof(double) * R) == 0, "model %d alpha", k + 1);
    CHECK(memcmp(tau[k], m->estimates + P + R, sizeof(double) * (size_t)sk) == 0, "model %d tau", k + 1);
    if (k == 2) CHECK(memcmp(spar, m->estimates + P + R + S, sizeof(double) * (size_t)ns) == 0, "model 3 spar");
    CHECK(memcmp(se[k], m->se, sizeof(double) * (size_t)(P + R + sk + nsk)) == 0, "model %d se", k + 1);
    CHECK(memcmp(thet[k], m->eb_mean, sizeof(double) * NSUB * (k == 2 ? 2 : 1)) == 0, "model %d EB means", k + 1);
    CHECK(memcmp(pvar[k], m->eb_var, sizeof(double) * NSUB * (k == 2 ? 3 : 1)) == 0, "model %d EB variances", k + 1);
    CHECK(memcmp(zerr[k], m->resid, sizeof(double) * N) == 0, "model %d residuals", k + 1);
  }
  api.results_free(res);
  /* The frozen zelmoranr refuses what it refused before the design check: a mean model with a
   * column entered three times over is fitted as it stands (three passes a model, to be quick). */
  static double x3[2 * N];
  memcpy(x3, x, sizeof x);
  for (int i = 0; i < N; ++i) x3[N + i] = 3 * x[i];
  p = 2, r = 1, s = 1, maxit = 3;
  dev[0] = NAN;
  api.zelmoranr(ids, y, x3, u, w, &n, &nclust, &p, &r, &s, &pnint, &rnint, &snint, &conv, &nq, &aquad, &maxit, &ncent,
                &ncov, &dev[0], beta[0], alpha[0], tau[0], se[0], thet[0], pvar[0], zerr[0], &dev[1], beta[1], alpha[1],
                tau[1], se[1], thet[1], pvar[1], zerr[1], &dev[2], beta[2], alpha[2], tau[2], se[2], spar, thet[2],
                pvar[2], zerr[2]);
  CHECK(!isnan(dev[0]) && p == P, "zelmoranr refused a design only zm_fit refuses");
}

/* ------------------------------------------------------------------------------------------ */

/* A refused call returns ZM_EINVAL with the message, sets *results to NULL and allocates
 * nothing (LeakSanitizer checks the last in the sanitizer build). */
typedef struct {
  const char* name;
  void (*spoil)(zm_data*, zm_settings*);
  const char* message;
} refusal;

static double ynan[N];
static void noobs(zm_data* d, zm_settings* s) { (void)s, d->n = 0; }
static void ncov3(zm_data* d, zm_settings* s) { (void)d, s->ncov = 3; }
static void nq70(zm_data* d, zm_settings* s) { (void)d, s->nq = 70; }
static void adaptive2(zm_data* d, zm_settings* s) { (void)d, s->adaptive = 2; }
static void nq1adaptive(zm_data* d, zm_settings* s) { (void)d, s->nq = 1; }
static void nomean(zm_data* d, zm_settings* s) { d->p = 0, d->x = NULL, s->mean_intercept = 0; }
static void nobs(zm_data* d, zm_settings* s) { d->r = 0, d->u = NULL, s->bs_intercept = 0; }
static void nows(zm_data* d, zm_settings* s) { d->s = 0, d->w = NULL, s->ws_intercept = 0; }
static void negp(zm_data* d, zm_settings* s) { (void)s, d->p = -1; }
static void nully(zm_data* d, zm_settings* s) { (void)s, d->y = NULL; }
static void nullids(zm_data* d, zm_settings* s) { (void)s, d->ids = NULL; }
static void nullx(zm_data* d, zm_settings* s) { (void)s, d->x = NULL; }
static void nanin(zm_data* d, zm_settings* s) {
  (void)s;
  memcpy(ynan, y, sizeof y);
  ynan[7] = NAN;
  d->y = ynan;
}
static void infx(zm_data* d, zm_settings* s) {
  (void)s;
  static double xinf[2 * N];
  memcpy(xinf, x, sizeof x);
  xinf[N + 4] = -INFINITY;
  d->x = xinf;
}
static void convnan(zm_data* d, zm_settings* s) { (void)d, s->conv = NAN; }
static void convneg(zm_data* d, zm_settings* s) { (void)d, s->conv = -1e-5; }
static void maxitneg(zm_data* d, zm_settings* s) { (void)d, s->maxit = -1; }
static void yconstant(zm_data* d, zm_settings* s) {
  (void)s;
  for (int i = 0; i < N; ++i) ynan[i] = 2.5;
  d->y = ynan;
}
static void switch2(zm_data* d, zm_settings* s) { (void)d, s->ws_intercept = 2; }
static void center2(zm_data* d, zm_settings* s) { (void)d, s->center = 2; }
static void threadsneg(zm_data* d, zm_settings* s) { (void)d, s->threads = -1; }
static void last4(zm_data* d, zm_settings* s) { (void)d, s->last_model = 4; }
/* designs the one check refuses (zm_fit only: zm_loglik evaluates any design) */
static double xspoil[2 * N], uspoil[N];
static int idspoil[N];
static void xtwice(zm_data* d, zm_settings* s) {
  (void)s;
  memcpy(xspoil, x, sizeof x);
  for (int i = 0; i < N; ++i) xspoil[N + i] = 3 * x[i];
  d->x = xspoil;
}
static void uconstant(zm_data* d, zm_settings* s) {
  (void)s;
  for (int i = 0; i < N; ++i) uspoil[i] = 2.5;
  d->u = uspoil;
}
static void wzero(zm_data* d, zm_settings* s) {
  for (int i = 0; i < N; ++i) uspoil[i] = 0;
  d->w = uspoil;
  s->ws_intercept = 0;
}
static void onesubject(zm_data* d, zm_settings* s) {
  (void)s;
  for (int i = 0; i < N; ++i) idspoil[i] = 7;
  d->ids = idspoil;
}
static void singles(zm_data* d, zm_settings* s) {
  (void)s;
  for (int i = 0; i < N; ++i) idspoil[i] = i;
  d->ids = idspoil;
}
/* the random location effects' columns and settings */
static double zspoil[3 * N];
static void nzneg(zm_data* d, zm_settings* s) { (void)s, d->nz = -1; }
static void nzmany(zm_data* d, zm_settings* s) {
  (void)s;
  for (int i = 0; i < 3 * N; ++i) zspoil[i] = x[i % N] * (1 + i / N);
  d->nz = 3, d->z = zspoil;
}
static void noeffects(zm_data* d, zm_settings* s) { (void)d, s->re_intercept = 0; }
static void nullz(zm_data* d, zm_settings* s) { (void)s, d->nz = 1; }
static void znan(zm_data* d, zm_settings* s) {
  (void)s;
  memcpy(zspoil, x, sizeof(double) * N);
  zspoil[4] = NAN;
  d->nz = 1, d->z = zspoil;
}
static const char* const labels[] = {"x1", NULL, "u", "w"};
static void nulllabel(zm_data* d, zm_settings* s) { (void)s, d->names = labels; }
static void reint2(zm_data* d, zm_settings* s) { (void)d, s->re_intercept = 2; }
static void rotateneg(zm_data* d, zm_settings* s) { (void)d, s->rotate = -1; }
static void zconstant(zm_data* d, zm_settings* s) {
  (void)s;
  for (int i = 0; i < N; ++i) zspoil[i] = 2.5;
  d->nz = 1, d->z = zspoil;
}
static int fitonly(void (*spoil)(zm_data*, zm_settings*)) {
  return spoil == yconstant || spoil == xtwice || spoil == uconstant || spoil == wzero || spoil == onesubject ||
         spoil == singles || spoil == zconstant;
}

static const refusal refusals[] = {
    {"no observations", noobs, "n = 0: a fit needs at least one observation"},
    {"ncov", ncov3, "ncov = 3 is not 0, 1 or 2 (none, linear, linear and quadratic)"},
    {"nq", nq70, "nq = 70 is outside 1..69 (the number of quadrature points)"},
    {"adaptive", adaptive2, "adaptive = 2 is not 0 or 1"},
    {"nq 1 adaptive", nq1adaptive, "nq = 1 with aquad = 1: adaptive quadrature needs at least 2 points"},
    {"no mean model", nomean, "p = 0 with pnint = 1: there is no mean model (no covariate and no intercept)"},
    {"no BS model", nobs,
     "r = 0 with rnint = 1: the BS variance model needs at least one column (a covariate or the intercept)"},
    {"no WS model", nows,
     "s = 0 with snint = 1: the WS variance model needs at least one column (a covariate or the intercept)"},
    {"negative p", negp, "p = -1 is negative (the number of mean-model covariates)"},
    {"y NULL", nully, "y is NULL"},
    {"ids NULL", nullids, "ids is NULL"},
    {"x NULL", nullx, "x is NULL with 2 columns"},
    {"y NaN", nanin, "y[7] is not finite"},
    {"x infinite", infx, "x[244] (observation 5, column 2) is not finite"},
    {"conv NaN", convnan, "conv = nan: the convergence criterion must be a finite number above 0"},
    {"conv negative", convneg, "conv = -1e-05: the convergence criterion must be a finite number above 0"},
    {"maxit negative", maxitneg, "maxit = -1: the iteration limit must not be negative"},
    {"y constant", yconstant, "y has one value throughout: there is no variance to fit"},
    {"switch", switch2, "ws_intercept = 2 is not 0 or 1"},
    {"center", center2, "center = 2 is not 0 or 1"},
    {"threads", threadsneg, "threads = -1 is negative"},
    {"last model", last4, "last_model = 4 is not 1, 2 or 3"},
    {"mean covariate twice", xtwice, "mean model: column 3 is a linear combination of column 2"},
    {"BS covariate constant", uconstant, "BS variance model: column 2 is a linear combination of column 1"},
    {"WS covariate zero", wzero, "WS variance model: column 1 is zero"},
    {"one subject", onesubject,
     "the data hold one subject: the BS variance is not identified (a fit needs at least two subjects)"},
    {"one observation each", singles,
     "every subject has one observation: the BS and WS variances are not separately identified (a fit needs "
     "subjects with repeated observations)"},
    {"nz negative", nzneg, "nz = -1 is negative (the number of columns of z)"},
    {"four effects", nzmany, "nz = 3 with re_intercept = 1: at most 3 random location effects"},
    {"no effects", noeffects,
     "nz = 0 with re_intercept = 0: there are no random location effects (no column of z and no intercept)"},
    {"z NULL", nullz, "z is NULL with 1 column"},
    {"z NaN", znan, "z[4] (observation 5, column 1) is not finite"},
    {"a label NULL", nulllabel, "names[1] is NULL"},
    {"re_intercept", reint2, "re_intercept = 2 is not 0 or 1"},
    {"rotate", rotateneg, "rotate = -1 is not 0 or 1"},
    {"slope column constant", zconstant, "random effects model: column 2 is a linear combination of column 1"},
};

static int progresscalls = 0;
static int never(const zm_pass* pass, void* user) {
  (void)pass, (void)user;
  ++progresscalls;
  return 0;
}

/* Bytes of the heap in use; exact when the thread cache is off (the test runs with
 * GLIBC_TUNABLES=glibc.malloc.tcache_count=0), which would count its chunks as in use. */
static size_t inuse(void) {
  const struct mallinfo2 mi = mallinfo2();
  return mi.uordblks + mi.hblkhd;
}

static void refusesbadinput(void) {
  {
    /* the first refusal is the process's first C++ exception, whose handling sets up state of
     * its own once; the measured calls come after it */
    zm_data d = standard();
    d.n = 0;
    zm_results* res = NULL;
    api.fit(&d, NULL, &res, NULL, NULL, NULL, 0);
  }
  for (size_t c = 0; c < sizeof refusals / sizeof refusals[0]; ++c) {
    zm_data d = standard();
    zm_settings st = api.settings_default();
    refusals[c].spoil(&d, &st);
    zm_results* res = (zm_results*)&d; /* any non-NULL value: a refusal must set it to NULL */
    char msg[200];
    memset(msg, 'x', sizeof msg);
    progresscalls = 0;
    const size_t before = inuse();
    const int rc = api.fit(&d, &st, &res, never, NULL, msg, sizeof msg);
    CHECK(inuse() == before, "%s: memory in use changed by %ld", refusals[c].name, (long)(inuse() - before));
    CHECK(rc == ZM_EINVAL, "%s: return code %d", refusals[c].name, rc);
    CHECK(res == NULL, "%s: results not NULL", refusals[c].name);
    CHECK(strcmp(msg, refusals[c].message) == 0, "%s: message \"%s\"", refusals[c].name, msg);
    CHECK(progresscalls == 0, "%s: progress called", refusals[c].name);
    /* zm_loglik refuses the same input with the same message (a constant outcome and a design
     * the fit refuses have a likelihood all the same) */
    if (fitonly(refusals[c].spoil)) continue;
    double ll = 12345;
    const int rl = api.loglik(&d, &st, 1, NULL, 0, 0, 1, &ll, NULL, NULL, NULL, msg, sizeof msg);
    CHECK(rl == ZM_EINVAL && strcmp(msg, refusals[c].message) == 0 && ll == 12345, "%s: zm_loglik %d \"%s\"",
          refusals[c].name, rl, msg);
  }
  /* data NULL, results NULL; a short message buffer gets the beginning of the text */
  zm_results* res = NULL;
  char msg[12];
  CHECK(api.fit(NULL, NULL, &res, NULL, NULL, msg, sizeof msg) == ZM_EINVAL && res == NULL, "data NULL");
  CHECK(strcmp(msg, "data is NUL") == 0, "cut message \"%s\"", msg);
  zm_data d = standard();
  CHECK(api.fit(&d, NULL, NULL, NULL, NULL, NULL, 0) == ZM_EINVAL, "results NULL");
}

/* The settings refusals are the program's: its message for the same setting ends with the same
 * text, after the definition file and line. */
static void programsaysthesame(const char* bin) {
  static const struct {
    const char* line5;
    int which; /* index into refusals */
  } cases[] = {{"5 2 1 1 0 0 0 1e-5 11 1 200 0 0 3", 1},
               {"5 2 1 1 0 0 0 1e-5 70 1 200 0 0 1", 2},
               {"5 2 1 1 0 0 0 1e-5 1 1 200 0 0 1", 4},
               {"5 2 1 1 0 0 0 -1e-5 11 1 200 0 0 1", 15},
               {"5 2 1 1 0 0 0 1e-5 11 1 -1 0 0 1", 16}};
  for (size_t c = 0; c < sizeof cases / sizeof cases[0]; ++c) {
    writeinput(cases[c].line5);
    const int status = runprogram(bin);
    char* err = slurp("stderr.txt");
    const char* want = refusals[cases[c].which].message;
    char line[600];
    snprintf(line, sizeof line, "zelmoran: zelmoran.def, line 6: %s\n", want);
    CHECK(status != 0 && err != NULL && strcmp(err, line) == 0, "program status %d, said: %s", status,
          err ? err : "(nothing)");
    free(err);
  }
}

/* ------------------------------------------------------------------------------------------ */

typedef struct {
  int calls;
  zm_pass seen[8];
  pthread_t caller;
  int otherthread;
} stopper;

static int stopafterthree(const zm_pass* pass, void* user) {
  stopper* s = user;
  if (!pthread_equal(pthread_self(), s->caller)) s->otherthread = 1;
  if (s->calls < 8) s->seen[s->calls] = *pass;
  return ++s->calls == 3;
}

static void progressstops(void) {
  zm_data d = standard();
  stopper s = {0};
  s.caller = pthread_self();
  zm_results* res = NULL;
  CHECK(api.fit(&d, NULL, &res, stopafterthree, &s, NULL, 0) == ZM_OK, "zm_fit with a progress callback");
  if (res == NULL) return;
  CHECK(s.calls == 3, "the callback was called %d times", s.calls);
  CHECK(!s.otherthread, "the callback ran on another thread");
  for (int k = 0; k < 3 && k < s.calls; ++k) {
    CHECK(s.seen[k].model == 1 && s.seen[k].pass == k + 1, "pass %d: model %d pass %d", k, s.seen[k].model,
          s.seen[k].pass);
    CHECK(isfinite(s.seen[k].loglik) && s.seen[k].loglik < 0, "pass %d loglik %g", k, s.seen[k].loglik);
    CHECK(s.seen[k].kind == 1 && isfinite(s.seen[k].maxder) && isfinite(s.seen[k].maxcorr), "pass %d kind %d", k,
          s.seen[k].kind);
  }
  const zm_model* m = &res->model[0];
  CHECK(m->status == ZM_STOPPED, "model 1: %s", api.status_string(m->status));
  CHECK(m->passes == 4, "model 1 made %d passes (three and the final one)", m->passes);
  CHECK(m->estimates != NULL && m->vcov != NULL && isfinite(m->loglik) && isfinite(m->estimates[0]),
        "model 1 has its results so far");
  for (int k = 1; k < 3; ++k) {
    const zm_model* l = &res->model[k];
    CHECK(l->status == ZM_NOT_FITTED && l->estimates == NULL && l->se == NULL && l->vcov == NULL &&
              l->eb_mean == NULL && l->resid == NULL && l->npar == 0,
          "model %d is not fitted", k + 1);
  }
  api.results_free(res);

  /* without a stop every pass reaches the callback: one per pass of every model */
  zm_results* all = NULL;
  progresscalls = 0;
  CHECK(api.fit(&d, NULL, &all, never, NULL, NULL, 0) == ZM_OK, "zm_fit");
  if (all != NULL)
    CHECK(progresscalls == all->model[0].passes + all->model[1].passes + all->model[2].passes, "%d calls",
          progresscalls);
  api.results_free(all);
}

/* The fit is the same to the bit on one thread and on four; so is zm_loglik. */
static void threadcounts(void) {
  zm_data d = standard();
  zm_settings st = api.settings_default();
  st.threads = 1;
  zm_results *one = NULL, *four = NULL;
  CHECK(api.fit(&d, &st, &one, NULL, NULL, NULL, 0) == ZM_OK, "one thread");
  st.threads = 4;
  CHECK(api.fit(&d, &st, &four, NULL, NULL, NULL, 0) == ZM_OK, "four threads");
  if (one != NULL && four != NULL)
    CHECK(one->threads == 1 && four->threads == 4 && one->warnings == 0 && four->warnings == 0,
          "threads %d and %d, warnings %u and %u", one->threads, four->threads, one->warnings, four->warnings);
  if (one != NULL && four != NULL)
    for (int k = 0; k < 3; ++k) {
      const zm_model *a = &one->model[k], *b = &four->model[k];
      CHECK(a->passes == b->passes && memcmp(&a->loglik, &b->loglik, sizeof(double)) == 0, "model %d", k + 1);
      CHECK(memcmp(a->estimates, b->estimates, sizeof(double) * (size_t)a->npar) == 0 &&
                memcmp(a->vcov, b->vcov, sizeof(double) * (size_t)(a->npar * a->npar)) == 0 &&
                memcmp(a->resid, b->resid, sizeof(double) * N) == 0,
            "model %d results differ by thread count", k + 1);
      double l1, l4, g1[16], g4[16];
      st.threads = 1;
      api.loglik(&d, &st, k + 1, a->estimates, a->npar, 5, 30, &l1, g1, NULL, NULL, NULL, 0);
      st.threads = 4;
      api.loglik(&d, &st, k + 1, a->estimates, a->npar, 5, 30, &l4, g4, NULL, NULL, NULL, 0);
      CHECK(memcmp(&l1, &l4, sizeof l1) == 0 && memcmp(g1, g4, sizeof(double) * (size_t)a->npar) == 0,
            "model %d zm_loglik differs by thread count", k + 1);
    }
  api.results_free(one);
  api.results_free(four);
}

/* Data warnings: identifiers that come back (a subject's run of observations interrupted by
 * another's) give ZM_WARN_IDS_RETURN with the first such identifier and its observation; sorted
 * data give none. The thread count is the one the passes ran on (at most one per four subjects). */
static void datawarnings(void) {
  static int back[N];
  const struct {
    const char* what;
    unsigned int flags;
    const char* text;
  } rows[] = {{"sorted", 0, ""},
              {"one identifier back", ZM_WARN_IDS_RETURN,
               "observation 121: identifier 101 appears again after other identifiers and starts a new subject "
               "(1 subject reuses an identifier); the data should be sorted by subject\n"},
              {"two back", ZM_WARN_IDS_RETURN,
               "observation 121: identifier 101 appears again after other identifiers and starts a new subject "
               "(2 subjects reuse an identifier); the data should be sorted by subject\n"}};
  for (size_t c = 0; c < sizeof rows / sizeof rows[0]; ++c) {
    memcpy(back, ids, sizeof ids);
    /* the middle subject (observations 121..126, 1-based) takes the first one's identifier; in
     * the third row the last subject takes the second one's too */
    if (c >= 1)
      for (int j = 0; j < NPER; ++j) back[20 * NPER + j] = ids[0];
    if (c == 2)
      for (int j = 0; j < NPER; ++j) back[(NSUB - 1) * NPER + j] = ids[NPER];
    zm_data d = standard();
    d.ids = back;
    zm_settings st = api.settings_default();
    st.last_model = 1;
    st.threads = 64;
    zm_results* res = NULL;
    char msg[256];
    CHECK(api.fit(&d, &st, &res, NULL, NULL, msg, sizeof msg) == ZM_OK, "%s: %s", rows[c].what, msg);
    if (res == NULL) continue;
    CHECK(res->warnings == rows[c].flags, "%s: warnings %u", rows[c].what, res->warnings);
    CHECK(strcmp(res->warning_text, rows[c].text) == 0, "%s: warning text \"%s\"", rows[c].what, res->warning_text);
    CHECK(res->nsubj == NSUB, "%s: %d subjects", rows[c].what, res->nsubj);
    CHECK(res->threads == NSUB / 4, "%s: %d threads", rows[c].what, res->threads);
    api.results_free(res);
  }
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define CAPPED_AS 0 /* the sanitizers' shadow memory does not fit under a cap */
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define CAPPED_AS 0
#endif
#endif
#ifndef CAPPED_AS
#define CAPPED_AS 1
#endif

/* Threads the system will not start: in a child whose address space ends 24 MB above its present
 * size, 9 worker stacks (8 MB each or more) cannot all be mapped. zm_fit runs on the threads that
 * did start, says how many and sets the flag, and gives the bits of one thread; it returns (a hang
 * ends the child by its alarm). The stacks that do start take the room under the cap, so the
 * child first keeps 16 MB of heap mapped for the fit: otherwise the fit's own allocations would
 * compete with the stacks (and with the stacks glibc caches from earlier calls, which the child
 * inherits) and the outcome would depend on that race. */
static void threadsthatcannotstart(void) {
#if CAPPED_AS
  zm_data d = standard();
  zm_settings st = api.settings_default();
  st.threads = 1;
  zm_results* one = NULL;
  CHECK(api.fit(&d, &st, &one, NULL, NULL, NULL, 0) == ZM_OK, "one thread");
  if (one == NULL) return;
  fflush(stderr);
  const pid_t pid = fork();
  if (pid == 0) {
    alarm(120);
    /* 16 MB of heap that stays mapped once freed: from the main heap, never trimmed */
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 64 << 20);
    void* room = malloc(16u << 20);
    if (room == NULL) _exit(3);
    memset(room, 1, 16u << 20);
    free(room);
    long pages = 0;
    FILE* f = fopen("/proc/self/statm", "r");
    if (f == NULL || fscanf(f, "%ld", &pages) != 1) _exit(3);
    fclose(f);
    const rlim_t cap = (rlim_t)pages * (rlim_t)sysconf(_SC_PAGESIZE) + (24u << 20);
    const struct rlimit lim = {cap, cap};
    if (setrlimit(RLIMIT_AS, &lim) != 0) _exit(3);
    st.threads = 10; /* one per four of the 40 subjects */
    zm_results* res = NULL;
    char msg[256] = "";
    const int rc = api.fit(&d, &st, &res, NULL, NULL, msg, sizeof msg);
    CHECK(rc == ZM_OK && res != NULL, "zm_fit returned %d: %s", rc, msg);
    if (res == NULL) _exit(1);
    CHECK(res->threads >= 1 && res->threads < 10 && (res->warnings & ZM_WARN_THREADS) != 0,
          "threads %d, warnings %u", res->threads, res->warnings);
    for (int k = 0; k < 3; ++k) {
      const zm_model *a = &one->model[k], *b = &res->model[k];
      CHECK(a->status == b->status && a->passes == b->passes && memcmp(&a->loglik, &b->loglik, sizeof(double)) == 0 &&
                memcmp(a->estimates, b->estimates, sizeof(double) * (size_t)a->npar) == 0 &&
                memcmp(a->vcov, b->vcov, sizeof(double) * (size_t)(a->npar * a->npar)) == 0 &&
                memcmp(a->resid, b->resid, sizeof(double) * N) == 0,
            "model %d results differ from one thread's", k + 1);
    }
    fflush(stderr);
    _exit(failures > 0 ? 1 : 0);
  }
  int ws = 0;
  CHECK(pid > 0 && waitpid(pid, &ws, 0) == pid, "no child");
  CHECK(WIFEXITED(ws) && WEXITSTATUS(ws) == 0, "capped child: %s %d", WIFEXITED(ws) ? "exit" : "signal",
        WIFEXITED(ws) ? WEXITSTATUS(ws) : WTERMSIG(ws));
  api.results_free(one);
#endif
}

/* A fit that reaches maxit ends every model at the iteration limit, after maxit passes and the
 * final one. */
static void iterationlimit(void) {
  zm_data d = standard();
  zm_settings st = api.settings_default();
  st.maxit = 2;
  zm_results* res = NULL;
  CHECK(api.fit(&d, &st, &res, NULL, NULL, NULL, 0) == ZM_OK, "zm_fit");
  if (res == NULL) return;
  for (int k = 0; k < 3; ++k)
    CHECK(res->model[k].status == ZM_ITERATION_LIMIT && res->model[k].passes == 3 &&
              res->model[k].maxder > st.conv,
          "model %d: %s after %d passes", k + 1, api.status_string(res->model[k].status), res->model[k].passes);
  api.results_free(res);
}

/* last_model 2 fits models 1 and 2 as the full fit does, and not model 3. */
static void fewermodels(void) {
  zm_data d = standard();
  zm_settings st = api.settings_default();
  zm_results *full = NULL, *two = NULL;
  CHECK(api.fit(&d, &st, &full, NULL, NULL, NULL, 0) == ZM_OK, "full fit");
  st.last_model = 2;
  CHECK(api.fit(&d, &st, &two, NULL, NULL, NULL, 0) == ZM_OK, "models 1 and 2");
  if (full == NULL || two == NULL) return;
  CHECK(two->model[2].status == ZM_NOT_FITTED, "model 3 fitted");
  for (int k = 0; k < 2; ++k) {
    const zm_model *a = &full->model[k], *b = &two->model[k];
    CHECK(a->status == b->status && a->loglik == b->loglik && a->npar == b->npar, "model %d", k + 1);
    CHECK(memcmp(a->estimates, b->estimates, sizeof(double) * (size_t)a->npar) == 0, "model %d estimates", k + 1);
    CHECK(memcmp(a->vcov, b->vcov, sizeof(double) * (size_t)(a->npar * a->npar)) == 0, "model %d vcov", k + 1);
  }
  /* the covariance is square and symmetric, its diagonal the squared standard errors */
  const zm_model* m = &full->model[2];
  for (int i = 0; i < m->npar; ++i) {
    CHECK(fabs(sqrt(m->vcov[i + i * m->npar]) - m->se[i]) <= 1e-12 * m->se[i], "se %d", i);
    for (int j = 0; j < i; ++j) CHECK(m->vcov[i + j * m->npar] == m->vcov[j + i * m->npar], "vcov %d %d", i, j);
  }
  CHECK(full->n == N && full->nsubj == NSUB && full->subject_ids[3] == 104 && full->subject_nobs[39] == NPER &&
            full->p == 3 && full->r == 2 && full->s == 2,
        "results header");
  api.results_free(full);
  api.results_free(two);
}

/* ------------------------------------------------------------------------------------------ */

static int relclose(double a, double b, double tol) { return fabs(a - b) <= tol * fmax(fabs(b), 1e-300); }

/* zm_loglik over two parts of the subjects sums to the whole, for every model, at the
 * estimates of the fit; there its log-likelihood is the fit's (the fixed rule of the same
 * points), and its gradient and Hessian (der2b - der2a) are the central differences of the
 * log-likelihood and the gradient. */
static void loglikparts(void) {
  zm_data d = standard();
  zm_settings st = api.settings_default();
  st.adaptive = 0;
  st.nq = 15;
  zm_results* res = NULL;
  CHECK(api.fit(&d, &st, &res, NULL, NULL, NULL, 0) == ZM_OK, "fixed-rule fit");
  if (res == NULL) return;
  for (int k = 0; k < 3; ++k) {
    const zm_model* m = &res->model[k];
    const int np = m->npar, np2 = np * (np + 1) / 2;
    double l = 0, la = 0, lb = 0, g[16], ga[16], gb[16], a[136], aa[136], ab[136], b[136], ba[136], bb[136];
    char msg[200];
    int rc = api.loglik(&d, &st, k + 1, m->estimates, np, 0, NSUB, &l, g, a, b, msg, sizeof msg);
    CHECK(rc == ZM_OK, "model %d whole: %s", k + 1, msg);
    rc = api.loglik(&d, &st, k + 1, m->estimates, np, 0, 17, &la, ga, aa, ba, msg, sizeof msg);
    CHECK(rc == ZM_OK, "model %d first part: %s", k + 1, msg);
    rc = api.loglik(&d, &st, k + 1, m->estimates, np, 17, NSUB - 17, &lb, gb, ab, bb, msg, sizeof msg);
    CHECK(rc == ZM_OK, "model %d second part: %s", k + 1, msg);
    CHECK(relclose(la + lb, l, 1e-12), "model %d loglik %.17g + %.17g vs %.17g", k + 1, la, lb, l);
    CHECK(fabs(l - m->loglik) <= 1e-6 * fabs(l), "model %d loglik at the estimates %.12f, fit %.12f", k + 1, l,
          m->loglik);
    double scale = 0;
    for (int i = 0; i < np; ++i) scale = fmax(scale, fabs(ga[i]) + fabs(gb[i]));
    for (int i = 0; i < np; ++i) CHECK(fabs(ga[i] + gb[i] - g[i]) <= 1e-12 * scale, "model %d gradient %d", k + 1, i);
    for (int e = 0; e < np2; ++e) {
      CHECK(relclose(aa[e] + ab[e], a[e], 1e-12), "model %d der2a %d", k + 1, e);
      CHECK(relclose(ba[e] + bb[e], b[e], 1e-12), "model %d der2b %d", k + 1, e);
    }
    for (int i = 0; i < np; ++i) {
      const double h = 1e-5;
      double e[16], lp, lm, gp[16], gm[16];
      memcpy(e, m->estimates, sizeof(double) * (size_t)np);
      e[i] += h;
      api.loglik(&d, &st, k + 1, e, np, 0, NSUB, &lp, gp, NULL, NULL, NULL, 0);
      e[i] -= 2 * h;
      api.loglik(&d, &st, k + 1, e, np, 0, NSUB, &lm, gm, NULL, NULL, NULL, 0);
      const double fd = (lp - lm) / (2 * h);
      CHECK(fabs(g[i] - fd) <= 1e-6 * (1 + fabs(fd)), "model %d gradient %d: %g, differences %g", k + 1, i, g[i], fd);
      for (int j = 0; j < np; ++j) {
        const int at = i >= j ? i * (i + 1) / 2 + j : j * (j + 1) / 2 + i;
        const double fdh = (gp[j] - gm[j]) / (2 * h), exact = b[at] - a[at];
        CHECK(fabs(exact - fdh) <= 1e-6 * (1 + fabs(fdh)), "model %d Hessian %d,%d: %g, differences %g", k + 1, i, j,
              exact, fdh);
      }
    }
  }
  /* an empty range adds nothing; ranges and sizes outside the data are refused */
  const zm_model* m = &res->model[2];
  double l = 99, g[16];
  char msg[200];
  CHECK(api.loglik(&d, &st, 3, m->estimates, m->npar, NSUB, 0, &l, g, NULL, NULL, NULL, 0) == ZM_OK && l == 0,
        "empty range");
  CHECK(api.loglik(&d, &st, 3, m->estimates, m->npar, 30, 11, &l, NULL, NULL, NULL, msg, sizeof msg) == ZM_EINVAL,
        "range past the end");
  CHECK(strcmp(msg, "subjects 30 .. 40 are not within the 40 subjects (0-based)") == 0, "\"%s\"", msg);
  CHECK(api.loglik(&d, &st, 3, m->estimates, m->npar - 1, 0, 1, &l, NULL, NULL, NULL, msg, sizeof msg) == ZM_EINVAL,
        "short parameter vector");
  CHECK(strcmp(msg, "npar = 8 is not the 9 parameters of model 3") == 0, "\"%s\"", msg);
  CHECK(api.loglik(&d, &st, 4, m->estimates, m->npar, 0, 1, &l, NULL, NULL, NULL, msg, sizeof msg) == ZM_EINVAL,
        "model 4");
  /* the pass is the one-effect model's: columns of z are refused, the outputs untouched */
  zm_data withz = d;
  withz.nz = 1;
  withz.z = x;
  l = 99;
  CHECK(api.loglik(&withz, &st, 3, m->estimates, m->npar, 0, 1, &l, NULL, NULL, NULL, msg, sizeof msg) == ZM_EINVAL &&
            l == 99,
        "a column of z");
  CHECK(strcmp(msg, "nz = 1: zm_loglik evaluates the model with one random intercept (nz = 0, re_intercept = 1)") == 0,
        "\"%s\"", msg);
  api.results_free(res);
}

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: capi_test library program scratch-folder\n");
    return 2;
  }
  load(argv[1]);
  snprintf(scratch, sizeof scratch, "%s", argv[3]);
  mkdir(scratch, 0755);
  simulate();

  CHECK(strcmp(api.version(), ZM_VERSION_STRING) == 0, "version %s", api.version());
  CHECK(strcmp(api.status_string(ZM_STOPPED), "stopped by the progress callback") == 0, "status text");
  againstprogram(argv[2]);
  adapterequalsfit();
  refusesbadinput();
  programsaysthesame(argv[2]);
  progressstops();
  iterationlimit();
  threadcounts();
  datawarnings();
  threadsthatcannotstart();
  fewermodels();
  loglikparts();
  if (failures > 0) {
    fprintf(stderr, "%d failures\n", failures);
    return 1;
  }
  printf("all checks passed\n");
  return 0;
}
