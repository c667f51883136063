// The C API of lib/zelmoran.h: the checks of a call (the settings through checkset, the same
// check as the program's), the library's design (cluster index, intercept columns,
// standardization), the fit through prepstart and fitmodels with a progress-reporting output
// side, the results in one allocated block, and one likelihood pass over a range of subjects.
// The 44-argument zelmoranr (zelmoran3.cpp) goes through zm_fit.
#include "lib/zelmoran.h"
#include "lib/zmapi.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <span>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/pool.h"
#include "fit/fit.h"
#include "kernel/kernel.h"
#include "lib/libout.h"
#include "prep/prep.h"

namespace zelmoran {
namespace {

using sz = std::size_t;
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// Input refused: why is the message the caller receives.
struct refused {
  std::string why;
};

void putmessage(char* message, size_t size, const std::string& text) {
  if (message == nullptr || size == 0) return;
  const sz n = std::min(text.size(), size - 1);
  std::memcpy(message, text.data(), n);
  message[n] = '\0';
}

std::string is(const char* name, long long v) { return std::string(name) + " = " + std::to_string(v); }

// The settings of a call as checkset judges them.
fitsettings fitof(const zm_data& d, const zm_settings& st) {
  return {.p = d.p,
          .r = d.r,
          .s = d.s,
          .pnint = st.mean_intercept == 1 ? 0 : 1,
          .rnint = st.bs_intercept == 1 ? 0 : 1,
          .snint = st.ws_intercept == 1 ? 0 : 1,
          .conv = st.conv,
          .nq = st.nq,
          .aquad = st.adaptive,
          .maxit = st.maxit,
          .ncov = st.ncov};
}

// The first non-finite element of the n x k matrix a, as a message naming it (a matrix also by
// observation and column), or "".
std::string nonfinite(const char* name, const double* a, int n, int k, bool matrix) {
  const sz len = static_cast<sz>(n) * static_cast<sz>(k);
  for (sz e = 0; e < len; ++e)
    if (!std::isfinite(a[e])) {
      std::string at = std::string(name) + "[" + std::to_string(e) + "]";
      if (matrix)
        at += " (observation " + std::to_string(e % static_cast<sz>(n) + 1) + ", column " +
              std::to_string(e / static_cast<sz>(n) + 1) + ")";
      return at + " is not finite";
    }
  return "";
}

// Checks a call's data and settings; throws refused with the first problem found.
void checkcall(const zm_data* data, const zm_settings& st) {
  if (data == nullptr) throw refused{"data is NULL"};
  const zm_data& d = *data;
  if (d.n < 1) throw refused{is("n", d.n) + ": a fit needs at least one observation"};
  const struct {
    const char* name;
    int v;
  } switches[] = {{"adaptive", st.adaptive},         {"center", st.center},
                  {"mean_intercept", st.mean_intercept}, {"bs_intercept", st.bs_intercept},
                  {"ws_intercept", st.ws_intercept}};
  for (const auto& sw : switches)
    if (sw.v != 0 && sw.v != 1) throw refused{is(sw.name, sw.v) + " is not 0 or 1"};
  if (st.threads < 0) throw refused{is("threads", st.threads) + " is negative"};
  if (st.last_model < 1 || st.last_model > 3)
    throw refused{is("last_model", st.last_model) + " is not 1, 2 or 3"};
  if (const std::string why = checkset(fitof(d, st)); !why.empty()) throw refused{why};
  if (d.y == nullptr) throw refused{"y is NULL"};
  if (d.ids == nullptr) throw refused{"ids is NULL"};
  const struct {
    const char* name;
    const double* a;
    int k;
  } mats[] = {{"x", d.x, d.p}, {"u", d.u, d.r}, {"w", d.w, d.s}};
  for (const auto& m : mats)
    if (m.k > 0 && m.a == nullptr) throw refused{std::string(m.name) + " is NULL with " + std::to_string(m.k) + " columns"};
  if (std::string why = nonfinite("y", d.y, d.n, 1, false); !why.empty()) throw refused{why};
  for (const auto& m : mats)
    if (m.k > 0)
      if (std::string why = nonfinite(m.name, m.a, d.n, m.k, true); !why.empty()) throw refused{why};
}

// Cluster index of idin by two passes: clusters are runs of equal consecutive values. nsize
// receives the length of idin, idnic the nc2c x 2 index (identifiers, then counts).
void idnobs(std::span<const int> idin, int& nsize, std::vector<int>& idnic, int& nc2c) {
  nsize = static_cast<int>(idin.size());
  nc2c = 0;
  for (int pass = 1; pass <= 2; ++pass) {
    if (pass == 2) idnic.assign(2 * static_cast<sz>(nc2c), 0);
    const sz rows = static_cast<sz>(nc2c);
    int c = 0, count = 0;
    for (sz i = 0; i < idin.size(); ++i) {
      if (i > 0 && idin[i] != idin[i - 1]) {
        if (pass == 2) {
          idnic[static_cast<sz>(c)] = idin[i - 1];
          idnic[rows + static_cast<sz>(c)] = count;
        }
        ++c;
        count = 0;
      }
      ++count;
    }
    if (!idin.empty()) {
      if (pass == 2) {
        idnic[static_cast<sz>(c)] = idin.back();
        idnic[rows + static_cast<sz>(c)] = count;
      }
      ++c;
    }
    nc2c = c;
  }
}

// The nobs x (k + intercept) working copy of the nobs x k host matrix a (NULL when k = 0).
std::vector<double> workcopy(const double* a, int nobs, int k, bool intercept) {
  const sz len = static_cast<sz>(nobs) * static_cast<sz>(k);
  const std::span<const double> src(k > 0 ? a : nullptr, k > 0 ? len : 0);
  if (!intercept) return std::vector<double>(src.begin(), src.end());
  std::vector<double> b(static_cast<sz>(nobs) * (static_cast<sz>(k) + 1));
  addone(src, nobs, k, b);
  return b;
}

// The data as the engine fits them: cluster index, design matrices with their intercept
// columns, standardized as the settings say.
struct design {
  std::span<const double> y;
  std::vector<int> idni;
  int nobs = 0, nc2 = 0;
  std::vector<double> x, u, w;
  int p = 0, r = 0, s = 0;  // columns, intercepts included
};

// The warnings of a fit's data (ZM_WARN_* flags) and their text, one line each.
struct datawarnings {
  unsigned int flags = 0;
  std::string text;
};

// ZM_WARN_IDS_RETURN: a subject (a run of equal identifiers) whose identifier an earlier subject
// had, named by the first such identifier and the observation (1-based) that starts its run again.
void idsreturn(std::span<const int> ids, datawarnings& out) {
  std::vector<int> starts;  // identifiers of the runs, in data order
  std::vector<sz> at;       // their first observations
  for (sz i = 0; i < ids.size(); ++i)
    if (i == 0 || ids[i] != ids[i - 1]) {
      starts.push_back(ids[i]);
      at.push_back(i);
    }
  std::vector<sz> order(starts.size());
  for (sz k = 0; k < order.size(); ++k) order[k] = k;
  std::stable_sort(order.begin(), order.end(), [&](sz a, sz b) { return starts[a] < starts[b]; });
  sz reused = 0, first = starts.size();  // runs whose identifier came before; the earliest such run
  for (sz k = 1; k < order.size(); ++k)
    if (starts[order[k]] == starts[order[k - 1]]) {
      ++reused;
      first = std::min(first, order[k]);
    }
  if (reused == 0) return;
  out.flags |= ZM_WARN_IDS_RETURN;
  out.text += "observation " + std::to_string(at[first] + 1) + ": identifier " + std::to_string(starts[first]) +
              " appears again after other identifiers and starts a new subject (" + std::to_string(reused) +
              (reused == 1 ? " subject reuses" : " subjects reuse") +
              " an identifier); the data should be sorted by subject\n";
}

// ZM_WARN_THREADS: fewer threads started than planned.
void threadsshort(int planned, int started, datawarnings& out) {
  if (started >= planned) return;
  out.flags |= ZM_WARN_THREADS;
  out.text += "only " + std::to_string(started) + " of " + std::to_string(planned) +
              " threads could be started: the passes ran on " + std::to_string(started) +
              " (the results do not depend on it)\n";
}

// The design of a checked call, standardized (when the settings say so) only with standardize:
// otherwise prepstart does it with the rest of the preparation.
void makedesign(const zm_data& d, const zm_settings& st, design& g, bool standardize) {
  g.y = std::span<const double>(d.y, static_cast<sz>(d.n));
  idnobs(std::span<const int>(d.ids, static_cast<sz>(d.n)), g.nobs, g.idni, g.nc2);
  g.x = workcopy(d.x, d.n, d.p, st.mean_intercept == 1);
  g.u = workcopy(d.u, d.n, d.r, st.bs_intercept == 1);
  g.w = workcopy(d.w, d.n, d.s, st.ws_intercept == 1);
  g.p = d.p + st.mean_intercept;
  g.r = d.r + st.bs_intercept;
  g.s = d.s + st.ws_intercept;
  if (standardize) {
    fitstart stats;
    prepcolumns(g.x, g.u, g.w, g.nobs, g.p, g.r, g.s, st.center, stats);
  }
}

// The library's output side with the host's progress callback: each pass's lines make one
// zm_pass, handed over at the pass's log-likelihood line. A non-zero return stops the fit; the
// callback is not called again. Models after last_model are not started.
struct apiout final : libout {
  zm_progress_fn progress = nullptr;
  void* user = nullptr;
  int lastmodel = 3;
  int s = 1;  // columns of the WS model: model 2 is fitted only when s >= 2
  int threads = 1;  // threads the passes were asked to run on
  bool stop = false;

  void header(int cycles) override {
    current = cycles;
    fresh();
  }
  void pass(const passline& line) override {
    switch (line.kind) {
      case passkind::rejected:
      case passkind::newton:
      case passkind::bhhh:
        cur.kind = line.kind == passkind::rejected ? 0 : line.kind == passkind::newton ? 1 : 2;
        cur.ridge = line.ridge;
        haveridge = true;
        break;
      case passkind::maxcorr:
        cur.maxcorr = line.a;
        cur.maxder = line.b;
        break;
      case passkind::loglik:
        cur.pass = line.iter;
        cur.loglik = line.a;
        if (!haveridge) cur.ridge = line.ridge;
        if (progress != nullptr && !stop && progress(&cur, user) != 0) stop = true;
        fresh();
        break;
    }
  }
  void model(const modelfit& fit) override {
    libout::model(fit);
    between = true;
  }
  bool proceed() override {
    if (stop) return false;
    if (!between) return true;
    between = false;
    const int next = current == 1 && s >= 2 ? 2 : 3;
    return next <= lastmodel;
  }

 private:
  // A pass line without a method line is the final pass, whose correction is Newton-Raphson's.
  void fresh() {
    cur = zm_pass{current, 0, 1, 0.0, nan, nan, nan};
    haveridge = false;
  }
  int current = 1;
  bool between = false, haveridge = false;
  zm_pass cur{};
};

// Status of model m of a fit, as the engine decided it.
zm_status statusof(const libmodel& m) {
  switch (m.status) {
    case fitstatus::converged: return ZM_CONVERGED;
    case fitstatus::iterlimit: return ZM_ITERATION_LIMIT;
    case fitstatus::nonfinite: return ZM_NONFINITE;
    case fitstatus::notposdef: return ZM_NOT_POSITIVE_DEFINITE;
    case fitstatus::belownested: return ZM_BELOW_NESTED;
    case fitstatus::stopped: return ZM_STOPPED;
    case fitstatus::boundary: return ZM_BOUNDARY;
  }
  return ZM_NONFINITE;
}

// Bytes of the results block: the header, then the doubles of every fitted model, then the ints,
// then the characters of the texts (each ending in NUL).
struct blocklayout {
  sz doubles = 0, ints = 0, chars = 0;
  sz bytes() const { return sizeof(zm_results) + doubles * sizeof(double) + ints * sizeof(int) + chars; }
};

// Copies text with its NUL to *at and moves *at past it; returns where it went.
const char* placetext(const std::string& text, char*& at) {
  char* start = at;
  std::memcpy(at, text.c_str(), text.size() + 1);
  at += text.size() + 1;
  return start;
}

sz modeldoubles(const libmodel& m) {
  return m.se.size() * 2 + m.vcov.size() + m.thet.size() + m.pvar.size() + m.zerr.size();
}

// Copies v to *at and moves *at past it; returns where it went.
template <class T>
const T* place(const std::vector<T>& v, T*& at) {
  T* start = at;
  std::copy(v.begin(), v.end(), at);
  at += v.size();
  return start;
}

struct freeblock {
  void operator()(zm_results* r) const { std::free(r); }
};

// The results block of a finished fit.
zm_results* publish(const design& g, const apiout& io, const datawarnings& warn) {
  blocklayout lay;
  lay.ints = 2 * static_cast<sz>(g.nc2);
  lay.chars = 1 + warn.text.size() + 1;  // the empty text, the warnings
  for (const libmodel& m : io.models)
    if (m.ran) {
      lay.doubles += modeldoubles(m);
      lay.chars += m.note.size() + 1;
    }
  void* mem = std::malloc(lay.bytes());
  if (mem == nullptr) throw std::bad_alloc();
  zm_results* res = new (mem) zm_results{};
  double* dat = reinterpret_cast<double*>(reinterpret_cast<char*>(mem) + sizeof(zm_results));
  int* ints = reinterpret_cast<int*>(dat + lay.doubles);
  char* text = reinterpret_cast<char*>(ints + lay.ints);
  const char* empty = placetext("", text);
  const sz nc2 = static_cast<sz>(g.nc2);
  res->n = g.nobs;
  res->nsubj = g.nc2;
  std::copy(g.idni.begin(), g.idni.begin() + static_cast<std::ptrdiff_t>(nc2), ints);
  std::copy(g.idni.begin() + static_cast<std::ptrdiff_t>(nc2), g.idni.end(), ints + nc2);
  res->subject_ids = ints;
  res->subject_nobs = ints + nc2;
  res->p = g.p;
  res->r = g.r;
  res->s = g.s;
  res->warnings = warn.flags;
  res->warning_text = placetext(warn.text, text);
  res->threads = io.threadsstarted > 0 ? io.threadsstarted : io.threads;
  for (int k = 0; k < 3; ++k) {
    const libmodel& m = io.models[static_cast<sz>(k)];
    zm_model& z = res->model[k];
    z = zm_model{};
    z.model = k + 1;
    z.status = ZM_NOT_FITTED;
    z.loglik = z.deviance = z.ridge = z.maxder = nan;
    z.note = empty;
    z.devcheck = nan;
    if (!m.ran) continue;
    z.status = statusof(m);
    z.note = placetext(m.note, text);
    if (m.nqcheck > 0) {
      z.nqcheck = m.nqcheck;
      z.devcheck = m.devcheck;
    }
    z.passes = m.passes;
    z.loglik = m.logl;
    z.deviance = m.dev;
    z.ridge = m.oridge;
    z.maxder = m.maxder;
    z.p = static_cast<int>(m.beta.size());
    z.r = static_cast<int>(m.alpha.size());
    z.s = static_cast<int>(m.tau.size());
    z.ns = static_cast<int>(m.spar.size());
    z.npar = z.p + z.r + z.s + z.ns;
    double* est = dat;
    for (const auto* v : {&m.beta, &m.alpha, &m.tau, &m.spar}) place(*v, dat);
    z.estimates = est;
    z.se = place(m.se, dat);
    z.vcov = place(m.vcov, dat);
    z.neb = k == 2 ? 2 : 1;
    z.eb_mean = place(m.thet, dat);
    z.eb_var = place(m.pvar, dat);
    z.resid = place(m.zerr, dat);
  }
  return res;
}

// Threads of the passes: as the settings say, else as ZELMORAN_THREADS says, else the caller's.
int apithreads(const zm_settings& st) { return st.threads > 0 ? st.threads : std::max(1, envthreads()); }

// The whole of zm_fit for a checked call.
zm_results* fitchecked(const zm_data& d, const zm_settings& st, zm_progress_fn progress, void* user,
                       bool designcheck) {
  design g;
  makedesign(d, st, g, false);
  if (std::all_of(g.y.begin(), g.y.end(), [&](double v) { return v == g.y[0]; }))
    throw refused{"y has one value throughout: there is no variance to fit"};
  if (designcheck) {
    const designfault fault = checkdesign({g.idni, g.nobs, g.nc2, g.x, g.u, g.w, g.p, g.r, g.s});
    if (fault.what != designfault::kind::none) throw refused{designmessage(fault)};
  }
  fitstart fs;
  prepstart(g.y, g.idni, g.nobs, g.nc2, g.x, g.u, g.w, g.p, g.r, g.s, st.ncov, st.center, fs, apithreads(st));
  apiout io;
  io.progress = progress;
  io.user = user;
  io.lastmodel = st.last_model;
  io.s = g.s;
  // threads: the fit is the same for any count
  const enginesettings set{.conv = st.conv,
                           .nq = st.nq,
                           .aquad = st.adaptive,
                           .maxit = st.maxit,
                           .ncent = st.center,
                           .ncov = st.ncov,
                           .ridgein = 0.0,
                           .threads = apithreads(st),
                           .quadcheck = true};
  int s = g.s;
  fitmodels(g.idni, g.y, g.x, g.u, g.w, g.nc2, g.p, g.r, s, set, fs, io);
  datawarnings warn;
  idsreturn(std::span<const int>(d.ids, static_cast<sz>(d.n)), warn);
  threadsshort(io.threadsplanned, io.threadsstarted, warn);
  return publish(g, io, warn);
}

// Runs body, turning its failures into a return code and a message.
template <class F>
int guarded(char* message, size_t message_size, F body) {
  try {
    body();
    putmessage(message, message_size, "");
    return ZM_OK;
  } catch (const refused& e) {
    putmessage(message, message_size, e.why);
    return ZM_EINVAL;
  } catch (const std::bad_alloc&) {
    putmessage(message, message_size, "Allocation would exceed memory limit");
    return ZM_ENOMEM;
  } catch (const std::exception& e) {
    putmessage(message, message_size, std::string("internal fault: ") + e.what());
    return ZM_EINTERNAL;
  } catch (...) {
    putmessage(message, message_size, "internal fault");
    return ZM_EINTERNAL;
  }
}

// One pass of a checked call over subjects first .. first + count - 1.
void loglikchecked(const zm_data& d, const zm_settings& st, int model, const double* params, int first, int count,
                   double* loglik, double* gradient, double* der2a, double* der2b) {
  design g;
  makedesign(d, st, g, true);
  if (first < 0 || count < 0 || first > g.nc2 - count)
    throw refused{"subjects " + std::to_string(first) + " .. " + std::to_string(static_cast<long long>(first) + count - 1) +
                  " are not within the " + std::to_string(g.nc2) + " subjects (0-based)"};
  const int s = model == 1 ? 1 : g.s, ns = model == 3 ? st.ncov + 1 : 0;
  const sz npar = static_cast<sz>(g.p + g.r + s + ns), npar2 = packedsize(npar);
  passresult pr;
  pr.der.assign(npar, 0.0);
  pr.der2a.assign(npar2, 0.0);
  pr.der2b.assign(npar2, 0.0);
  if (count > 0) {
    // The engine's pass over the range, on the whole design (standardized over all subjects).
    const std::span<const double> par(params, npar);
    const sz p = static_cast<sz>(g.p), r = static_cast<sz>(g.r);
    passopts opt;
    opt.threads = apithreads(st);
    opt.first = first;
    opt.count = count;
    onepass(g.idni, g.y, g.x, g.u, g.w, g.nc2, g.p, g.r, g.s, model, st.nq, st.ncov, par.subspan(0, p),
            par.subspan(p, r), par.subspan(p + r, static_cast<sz>(s)), par.subspan(p + r + static_cast<sz>(s)), pr,
            opt);
  }
  if (loglik != nullptr) *loglik = pr.logl;
  if (gradient != nullptr) std::copy(pr.der.begin(), pr.der.end(), gradient);
  if (der2a != nullptr) std::copy(pr.der2a.begin(), pr.der2a.end(), der2a);
  if (der2b != nullptr) std::copy(pr.der2b.begin(), pr.der2b.end(), der2b);
}

}  // namespace

int fitcall(const zm_data* data, const zm_settings* settings, zm_results** results, zm_progress_fn progress,
            void* user, char* message, size_t message_size, bool designcheck) {
  if (results != nullptr) *results = nullptr;
  return guarded(message, message_size, [&] {
    if (results == nullptr) throw refused{"results is NULL"};
    const zm_settings st = settings != nullptr ? *settings : zm_settings_default();
    checkcall(data, st);
    *results = fitchecked(*data, st, progress, user, designcheck);
  });
}

}  // namespace zelmoran

using zelmoran::refused;

extern "C" {

const char* zm_version(void) { return ZM_VERSION_STRING; }

zm_settings zm_settings_default(void) {
  zm_settings st;
  st.nq = 11;
  st.adaptive = 1;
  st.conv = 1e-5;
  st.maxit = 200;
  st.ncov = 1;
  st.center = 0;
  st.mean_intercept = 1;
  st.bs_intercept = 1;
  st.ws_intercept = 1;
  st.threads = 0;
  st.last_model = 3;
  st.re_intercept = 1;
  st.rotate = 0;
  return st;
}

const char* zm_status_string(zm_status status) {
  switch (status) {
    case ZM_NOT_FITTED: return "not fitted";
    case ZM_CONVERGED: return "converged";
    case ZM_ITERATION_LIMIT: return "iteration limit reached";
    case ZM_NONFINITE: return "ended non-finite";
    case ZM_NOT_POSITIVE_DEFINITE: return "information matrix not positive definite";
    case ZM_BELOW_NESTED: return "log-likelihood below the nested model's";
    case ZM_STOPPED: return "stopped by the progress callback";
    case ZM_BOUNDARY: return "converged at a boundary";
  }
  return "unknown status";
}

int zm_fit(const zm_data* data, const zm_settings* settings, zm_results** results, zm_progress_fn progress,
           void* user, char* message, size_t message_size) {
  return zelmoran::fitcall(data, settings, results, progress, user, message, message_size, true);
}

void zm_results_free(zm_results* results) { std::free(results); }

int zm_loglik(const zm_data* data, const zm_settings* settings, int model, const double* params, int npar,
              int first_subject, int nsubj, double* loglik, double* gradient, double* der2a, double* der2b,
              char* message, size_t message_size) {
  return zelmoran::guarded(message, message_size, [&] {
    const zm_settings st = settings != nullptr ? *settings : zm_settings_default();
    zelmoran::checkcall(data, st);
    if (model < 1 || model > 3) throw refused{zelmoran::is("model", model) + " is not 1, 2 or 3"};
    const zm_data& d = *data;
    const long long want = static_cast<long long>(d.p) + st.mean_intercept + d.r + st.bs_intercept +
                           (model == 1 ? 1 : d.s + st.ws_intercept) + (model == 3 ? st.ncov + 1 : 0);
    if (npar != want)
      throw refused{zelmoran::is("npar", npar) + " is not the " + std::to_string(want) + " parameters of model " +
                    std::to_string(model)};
    if (params == nullptr) throw refused{"params is NULL"};
    zelmoran::loglikchecked(d, st, model, params, first_subject, nsubj, loglik, gradient, der2a, der2b);
  });
}

}  // extern "C"
