// The C API of lib/zelmoran.h: the checks of a call (the settings through checkset, the same
// check as the program's), the library's design (cluster index, intercept columns, the random
// effects' columns, standardization), the fit with a progress-reporting output side (one random
// intercept: prepstart and fitmodels, today's route; several effects or the rotated rule:
// fitseveral), the results in one allocated block, predictions from them, and one likelihood pass
// over a range of subjects. The 44-argument zelmoranr (zelmoran3.cpp) goes through zm_fit.
#include "lib/zelmoran.h"
#include "lib/zmapi.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <new>
#include <span>
#include <stdexcept>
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

// Random location effects of a call: the intercept (when the settings put it first) and nz
// columns of z.
int effects(const zm_data& d, const zm_settings& st) { return d.nz + st.re_intercept; }

// The covariate matrices of d: a NULL matrix with columns, else the first non-finite element, as
// a message (null first, then finite: with y checked between them, as a fit checks them); "".
struct columns {
  const char* name;
  const double* a;
  int k;
};
std::array<columns, 4> matrices(const zm_data& d) {
  return {columns{"x", d.x, d.p}, columns{"u", d.u, d.r}, columns{"w", d.w, d.s}, columns{"z", d.z, d.nz}};
}
std::string nullcolumns(const zm_data& d) {
  for (const columns& m : matrices(d))
    if (m.k > 0 && m.a == nullptr)
      return std::string(m.name) + " is NULL with " + std::to_string(m.k) + (m.k == 1 ? " column" : " columns");
  return "";
}
std::string nonfinitecolumns(const zm_data& d) {
  for (const columns& m : matrices(d))
    if (m.k > 0)
      if (std::string why = nonfinite(m.name, m.a, d.n, m.k, true); !why.empty()) return why;
  return "";
}

// The random-effect settings and columns of a call: nz not negative, 1..maxre effects in all.
void checkeffects(const zm_data& d, const zm_settings& st) {
  if (d.nz < 0) throw refused{is("nz", d.nz) + " is negative (the number of columns of z)"};
  const long long q = static_cast<long long>(d.nz) + st.re_intercept;
  if (q < 1)
    throw refused{is("nz", d.nz) + " with re_intercept = 0: there are no random location effects (no column of z "
                                   "and no intercept)"};
  if (q > maxre)
    throw refused{is("nz", d.nz) + " with " + is("re_intercept", st.re_intercept) + ": at most " +
                  std::to_string(maxre) + " random location effects"};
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
                  {"ws_intercept", st.ws_intercept}, {"re_intercept", st.re_intercept},
                  {"rotate", st.rotate}};
  for (const auto& sw : switches)
    if (sw.v != 0 && sw.v != 1) throw refused{is(sw.name, sw.v) + " is not 0 or 1"};
  if (st.threads < 0) throw refused{is("threads", st.threads) + " is negative"};
  if (st.last_model < 1 || st.last_model > 3)
    throw refused{is("last_model", st.last_model) + " is not 1, 2 or 3"};
  if (const std::string why = checkset(fitof(d, st)); !why.empty()) throw refused{why};
  checkeffects(d, st);
  if (d.y == nullptr) throw refused{"y is NULL"};
  if (d.ids == nullptr) throw refused{"ids is NULL"};
  if (std::string why = nullcolumns(d); !why.empty()) throw refused{why};
  if (std::string why = nonfinite("y", d.y, d.n, 1, false); !why.empty()) throw refused{why};
  if (std::string why = nonfinitecolumns(d); !why.empty()) throw refused{why};
  if (d.names != nullptr) {
    const long long labels = static_cast<long long>(d.p) + d.r + d.s + d.nz;
    for (long long k = 0; k < labels; ++k)
      if (d.names[k] == nullptr) throw refused{"names[" + std::to_string(k) + "] is NULL"};
  }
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
// columns (x, u, w standardized as the settings say; z never), the labels of their columns.
struct design {
  std::span<const double> y;
  std::vector<int> idni;
  int nobs = 0, nc2 = 0;
  std::vector<double> x, u, w, z;
  int p = 0, r = 0, s = 0, q = 1;  // columns, intercepts included
  designlabels labels;
};

// The labels of a design's columns: "Intercept" for an intercept column, the host's label, or
// the block's letter and the host's column number (x1, u2, ...).
designlabels labelsof(const zm_data& d, const zm_settings& st) {
  designlabels l;
  int at = 0;  // index into d.names
  const auto block = [&](std::vector<std::string>& out, int intercept, int k, const char* letter) {
    if (intercept == 1) out.emplace_back("Intercept");
    for (int j = 0; j < k; ++j, ++at) {
      const char* given = d.names != nullptr ? d.names[at] : nullptr;
      out.emplace_back(given != nullptr && given[0] != '\0' ? std::string(given) : letter + std::to_string(j + 1));
    }
  };
  block(l.x, st.mean_intercept, d.p, "x");
  block(l.u, st.bs_intercept, d.r, "u");
  block(l.w, st.ws_intercept, d.s, "w");
  block(l.z, st.re_intercept, d.nz, "z");
  return l;
}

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

// The design of a checked call, standardized (when the settings say so) only with standardize,
// the statistics in stats: otherwise prepstart does it with the rest of the preparation.
void makedesign(const zm_data& d, const zm_settings& st, design& g, bool standardize, fitstart& stats) {
  g.y = std::span<const double>(d.y, static_cast<sz>(d.n));
  idnobs(std::span<const int>(d.ids, static_cast<sz>(d.n)), g.nobs, g.idni, g.nc2);
  g.x = workcopy(d.x, d.n, d.p, st.mean_intercept == 1);
  g.u = workcopy(d.u, d.n, d.r, st.bs_intercept == 1);
  g.w = workcopy(d.w, d.n, d.s, st.ws_intercept == 1);
  g.z = workcopy(d.z, d.n, d.nz, st.re_intercept == 1);
  g.p = d.p + st.mean_intercept;
  g.r = d.r + st.bs_intercept;
  g.s = d.s + st.ws_intercept;
  g.q = effects(d, st);
  g.labels = labelsof(d, st);
  if (standardize) prepcolumns(g.x, g.u, g.w, g.nobs, g.p, g.r, g.s, st.center, stats);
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

// What zm_predict needs of a fit beyond zm_results: the settings that formed its design and, with
// center, the statistics its columns were standardized with. It lies in the results block just
// before subject_ids, where a copy of the zm_results record still finds it.
struct fitrecord {
  std::uint64_t magic = 0;
  int mean_intercept = 1, bs_intercept = 1, ws_intercept = 1, re_intercept = 1, center = 0;
  int p0 = 0, r0 = 0, s0 = 0, nz = 0;  // the host's column counts
  int ncov = 0;
  // center = 1: the design columns' means and SDs (p, r, s of the results), else NULL
  const double *meanx = nullptr, *stdx = nullptr, *meanu = nullptr, *stdu = nullptr, *meanw = nullptr,
               *stdw = nullptr;
};
constexpr std::uint64_t recordmagic = 0x7a6d666974333030ULL;  // "zmfit300"
static_assert(sizeof(fitrecord) % alignof(int) == 0);

const fitrecord* recordof(const zm_results& res) {
  if (res.subject_ids == nullptr) return nullptr;
  const auto* rec = reinterpret_cast<const fitrecord*>(reinterpret_cast<const char*>(res.subject_ids) - sizeof(fitrecord));
  return rec->magic == recordmagic ? rec : nullptr;
}

constexpr sz roundup(sz at, sz align) { return (at + align - 1) / align * align; }

// The results block: the header, the doubles of every fitted model and the column statistics, the
// name pointers, the fit record, the ints, then the characters of the texts (each ending in NUL).
struct blocklayout {
  sz doubles = 0, pointers = 0, ints = 0, chars = 0;
  sz odoubles() const { return roundup(sizeof(zm_results), alignof(double)); }
  sz opointers() const { return roundup(odoubles() + doubles * sizeof(double), alignof(const char*)); }
  sz orecord() const { return roundup(opointers() + pointers * sizeof(const char*), alignof(fitrecord)); }
  sz oints() const { return orecord() + sizeof(fitrecord); }
  sz ochars() const { return oints() + ints * sizeof(int); }
  sz bytes() const { return ochars() + chars; }
};

// Copies text with its NUL to *at and moves *at past it; returns where it went.
const char* placetext(const std::string& text, char*& at) {
  char* start = at;
  std::memcpy(at, text.c_str(), text.size() + 1);
  at += text.size() + 1;
  return start;
}

// Copies v to *at and moves *at past it; returns where it went (NULL for an empty v).
template <class T>
const T* place(const std::vector<T>& v, T*& at) {
  if (v.empty()) return nullptr;
  T* start = at;
  std::copy(v.begin(), v.end(), at);
  at += v.size();
  return start;
}

// The subject (index into the cluster index) of each observation of g.
std::vector<int> rowsubjects(const design& g) {
  std::vector<int> subj;
  subj.reserve(static_cast<sz>(g.nobs));
  const sz nc2 = static_cast<sz>(g.nc2);
  for (sz i = 0; i < nc2; ++i) subj.insert(subj.end(), static_cast<sz>(g.idni[nc2 + i]), static_cast<int>(i));
  return subj;
}

// A fitted model's outputs that the engine does not give: its parameter names, the SDs of its
// location effects, and the fitted means and WS variances of the observations at their subjects'
// EB values.
struct derived {
  std::vector<std::string> names;
  std::vector<double> resd, fitted, wsvar;
};

derived derive(const design& g, const libmodel& m, const std::vector<int>& subj) {
  derived out;
  const modeldesc& d = m.desc;
  out.names = paramnames(d, g.labels);
  if (out.names.size() != m.est.size()) throw std::logic_error("parameter names");
  // re_sd: the first effect's SD at the mean of u over the observations, sqrt(exp(ubar'alpha_1)),
  // then sqrt(exp(alpha_k)).
  const sz nobs = static_cast<sz>(g.nobs);
  double ua = 0;
  for (int k = 0; k < d.r; ++k) {
    double sum = 0;
    for (sz n = 0; n < nobs; ++n) sum += g.u[static_cast<sz>(k) * nobs + n];
    ua += sum / static_cast<double>(nobs) * m.alpha[static_cast<sz>(k)];
  }
  out.resd.push_back(std::sqrt(std::exp(ua)));
  for (int k = 1; k < d.q; ++k) out.resd.push_back(std::sqrt(std::exp(m.alpha[static_cast<sz>(d.r + k - 1)])));
  out.fitted.resize(nobs);
  out.wsvar.resize(nobs);
  fittedrows(d, m.est, {g.nobs, g.x, g.u, g.w, g.z}, m.ebmean, g.nc2, subj, out.fitted, out.wsvar);
  return out;
}

struct freeblock {
  void operator()(zm_results* r) const { std::free(r); }
};

// The results block of a finished fit; rec holds the settings of the fit, stats its column
// statistics (used with center = 1).
zm_results* publish(const design& g, const apiout& io, const datawarnings& warn, fitrecord rec,
                    const fitstart& stats) {
  const std::vector<int> subj = rowsubjects(g);
  std::array<derived, 3> more;
  blocklayout lay;
  lay.ints = 2 * static_cast<sz>(g.nc2);
  lay.chars = 1 + warn.text.size() + 1;  // the empty text, the warnings
  const bool center = rec.center == 1;
  if (center) lay.doubles += 2 * static_cast<sz>(g.p + g.r + g.s);
  for (sz k = 0; k < 3; ++k) {
    const libmodel& m = io.models[k];
    if (!m.ran) continue;
    more[k] = derive(g, m, subj);
    lay.doubles += m.est.size() + m.se.size() + m.vcov.size() + m.ebmean.size() + m.ebcov.size() + m.zerr.size() +
                   more[k].resd.size() + m.cor.size() + m.corse.size() + more[k].fitted.size() + more[k].wsvar.size();
    lay.pointers += more[k].names.size();
    for (const std::string& name : more[k].names) lay.chars += name.size() + 1;
    lay.chars += m.note.size() + 1;
  }
  void* mem = std::malloc(lay.bytes());
  if (mem == nullptr) throw std::bad_alloc();
  char* base = static_cast<char*>(mem);
  zm_results* res = new (mem) zm_results{};
  double* dat = reinterpret_cast<double*>(base + lay.odoubles());
  const char** ptrs = reinterpret_cast<const char**>(base + lay.opointers());
  int* ints = reinterpret_cast<int*>(base + lay.oints());
  char* text = base + lay.ochars();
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
  if (center) {
    rec.meanx = place(stats.meanx, dat);
    rec.stdx = place(stats.stdx, dat);
    rec.meanu = place(stats.meanu, dat);
    rec.stdu = place(stats.stdu, dat);
    rec.meanw = place(stats.meanw, dat);
    rec.stdw = place(stats.stdw, dat);
  }
  rec.magic = recordmagic;
  new (base + lay.orecord()) fitrecord(rec);
  for (int k = 0; k < 3; ++k) {
    const libmodel& m = io.models[static_cast<sz>(k)];
    const derived& e = more[static_cast<sz>(k)];
    zm_model& out = res->model[k];
    out = zm_model{};
    out.model = k + 1;
    out.status = ZM_NOT_FITTED;
    out.loglik = out.deviance = out.ridge = out.maxder = nan;
    out.note = empty;
    out.devcheck = nan;
    if (!m.ran) continue;
    out.status = statusof(m);
    out.note = placetext(m.note, text);
    if (m.nqcheck > 0) {
      out.nqcheck = m.nqcheck;
      out.devcheck = m.devcheck;
    }
    out.passes = m.passes;
    out.loglik = m.logl;
    out.deviance = m.dev;
    out.ridge = m.oridge;
    out.maxder = m.maxder;
    const modeldesc& d = m.desc;
    out.p = d.p;
    out.r = d.r;
    out.s = d.s;
    out.ns = d.ns();
    out.npar = d.npar();
    out.q = d.q;
    out.nalpha = d.nalpha();
    out.ncorr = d.ncorr();
    out.estimates = place(m.est, dat);
    out.se = place(m.se, dat);
    out.vcov = place(m.vcov, dat);
    out.neb = d.neb();
    out.eb_mean = place(m.ebmean, dat);
    out.eb_var = place(m.ebcov, dat);
    out.resid = place(m.zerr, dat);
    out.re_sd = place(e.resd, dat);
    out.re_cor = place(m.cor, dat);
    out.re_cor_se = place(m.corse, dat);
    out.fitted = place(e.fitted, dat);
    out.ws_var = place(e.wsvar, dat);
    out.names = ptrs;
    for (const std::string& name : e.names) *ptrs++ = placetext(name, text);
  }
  return res;
}

// Threads of the passes: as the settings say, else as ZELMORAN_THREADS says, else the caller's.
int apithreads(const zm_settings& st) { return st.threads > 0 ? st.threads : std::max(1, envthreads()); }

// The settings of a fit that zm_predict checks its call against.
fitrecord recordfor(const zm_data& d, const zm_settings& st) {
  fitrecord rec;
  rec.mean_intercept = st.mean_intercept;
  rec.bs_intercept = st.bs_intercept;
  rec.ws_intercept = st.ws_intercept;
  rec.re_intercept = st.re_intercept;
  rec.center = st.center;
  rec.p0 = d.p;
  rec.r0 = d.r;
  rec.s0 = d.s;
  rec.nz = d.nz;
  rec.ncov = st.ncov;
  return rec;
}

// The several-effect fit (fit/fit.h) of a design as the host gave it (fitseveral standardizes its
// own copy as the settings say), its refusal of the design as the call's: the message numbers the
// columns as the one-effect route's does, with "random effects model" for z's block.
void fitdesign(const design& g, const zm_settings& st, const enginesettings& set, apiout& io) {
  const severalinput in{.idni = g.idni,
                        .nobs = g.nobs,
                        .nsubj = g.nc2,
                        .y = g.y,
                        .x = g.x,
                        .u = g.u,
                        .w = g.w,
                        .z = g.z,
                        .p = g.p,
                        .r = g.r,
                        .s = g.s,
                        .q = g.q,
                        .ncov = st.ncov,
                        .ncent = st.center,
                        .labels = {}};
  try {
    fitseveral(in, set, io);
  } catch (const std::invalid_argument& e) {
    throw refused{e.what()};
  }
}

// The whole of zm_fit for a checked call. One random intercept with today's rule goes through
// prepstart and fitmodels, as every fit before several effects did; several effects, a single
// effect that is not the intercept, or the rotated rule through fitseveral.
zm_results* fitchecked(const zm_data& d, const zm_settings& st, zm_progress_fn progress, void* user,
                       bool designcheck) {
  const bool several = d.nz > 0 || st.rotate == 1;
  design g;
  fitstart fs;
  makedesign(d, st, g, false, fs);
  if (std::all_of(g.y.begin(), g.y.end(), [&](double v) { return v == g.y[0]; }))
    throw refused{"y has one value throughout: there is no variance to fit"};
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
                           .quadcheck = true,
                           .rotate = st.rotate == 1};
  if (several) {
    fitdesign(g, st, set, io);
    // The design as fitseveral fitted it, for the outputs computed here.
    prepcolumns(g.x, g.u, g.w, g.nobs, g.p, g.r, g.s, st.center, fs);
  } else {
    if (designcheck) {
      const designfault fault = checkdesign({g.idni, g.nobs, g.nc2, g.x, g.u, g.w, g.p, g.r, g.s});
      if (fault.what != designfault::kind::none) throw refused{designmessage(fault)};
    }
    prepstart(g.y, g.idni, g.nobs, g.nc2, g.x, g.u, g.w, g.p, g.r, g.s, st.ncov, st.center, fs, apithreads(st));
    int s = g.s;
    fitmodels(g.idni, g.y, g.x, g.u, g.w, g.nc2, g.p, g.r, s, set, fs, io);
  }
  datawarnings warn;
  idsreturn(std::span<const int>(d.ids, static_cast<sz>(d.n)), warn);
  threadsshort(io.threadsplanned, io.threadsstarted, warn);
  return publish(g, io, warn, recordfor(d, st), fs);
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
  fitstart stats;
  makedesign(d, st, g, true, stats);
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

// The layout of a fitted model of zm_results.
modeldesc descof(const zm_model& out, const fitrecord& rec) {
  return modeldesc{.cycles = out.model, .q = out.q, .p = out.p, .r = out.r, .s = out.s, .ncov = rec.ncov};
}

// The checks of a zm_predict call; throws refused with the first problem found.
void checkpredict(const zm_results* results, const zm_settings& st, int model, const zm_data* newdata, int level) {
  if (results == nullptr) throw refused{"results is NULL"};
  const fitrecord* rec = recordof(*results);
  if (rec == nullptr) throw refused{"results is not a block from zm_fit"};
  const struct {
    const char* name;
    int v, fit;
  } same[] = {{"mean_intercept", st.mean_intercept, rec->mean_intercept},
              {"bs_intercept", st.bs_intercept, rec->bs_intercept},
              {"ws_intercept", st.ws_intercept, rec->ws_intercept},
              {"re_intercept", st.re_intercept, rec->re_intercept},
              {"center", st.center, rec->center}};
  for (const auto& c : same)
    if (c.v != c.fit)
      throw refused{is(c.name, c.v) + " is not the fit's " + std::to_string(c.fit) + " (the settings must be the fit's)"};
  if (model < 1 || model > 3) throw refused{is("model", model) + " is not 1, 2 or 3"};
  const zm_model& out = results->model[model - 1];
  if (out.status == ZM_NOT_FITTED) throw refused{"model " + std::to_string(model) + " was not fitted"};
  if (descof(out, *rec).npar() != out.npar) throw refused{"results is not a block from zm_fit"};
  if (level != 0 && level != 1) throw refused{is("level", level) + " is not 0 (population) or 1 (subjects)"};
  if (newdata == nullptr) throw refused{"newdata is NULL"};
  const zm_data& d = *newdata;
  if (d.n < 1) throw refused{is("n", d.n) + ": a prediction needs at least one observation"};
  const struct {
    const char* name;
    int k, fit;
  } counts[] = {{"p", d.p, rec->p0}, {"r", d.r, rec->r0}, {"s", d.s, rec->s0}, {"nz", d.nz, rec->nz}};
  for (const auto& c : counts)
    if (c.k != c.fit) throw refused{is(c.name, c.k) + " is not the fit's " + std::to_string(c.fit)};
  if (level == 1 && d.ids == nullptr) throw refused{"ids is NULL (level 1 finds each observation's subject by it)"};
  if (std::string why = nullcolumns(d); !why.empty()) throw refused{why};
  if (std::string why = nonfinitecolumns(d); !why.empty()) throw refused{why};
}

// Predictions of a checked model of a fit for the rows of newdata (zm_predict): the design of
// newdata formed as the fit's was (its statistics when centred), each row at its subject's EB
// values (level 1) or at the population level. Writes the outputs only once all is computed.
void predictchecked(const zm_results& res, const fitrecord& rec, const zm_model& out, const zm_data& nd, int level,
                    double* mean, double* wsvar, int* unknown) {
  const modeldesc d = descof(out, rec);
  const sz n = static_cast<sz>(nd.n);
  std::vector<double> x = workcopy(nd.x, nd.n, nd.p, rec.mean_intercept == 1),
                      u = workcopy(nd.u, nd.n, nd.r, rec.bs_intercept == 1),
                      w = workcopy(nd.w, nd.n, nd.s, rec.ws_intercept == 1),
                      z = workcopy(nd.z, nd.n, nd.nz, rec.re_intercept == 1);
  if (rec.center == 1) {
    const auto stats = [](const double* a, int k) { return std::span<const double>(a, static_cast<sz>(k)); };
    standz(x, nd.n, res.p, stats(rec.meanx, res.p), stats(rec.stdx, res.p));
    standz(u, nd.n, res.r, stats(rec.meanu, res.r), stats(rec.stdu, res.r));
    standz(w, nd.n, res.s, stats(rec.meanw, res.s), stats(rec.stdw, res.s));
  }
  // The subject of each row: its identifier's among the fit's subjects (level 1), else -1.
  std::vector<int> subj(n, -1);
  std::vector<int> unk(n, 0);
  if (level == 1) {
    std::map<int, int> index;  // identifier -> subject; -2 when several subjects have it
    for (int i = 0; i < res.nsubj; ++i) {
      const auto [at, fresh] = index.emplace(res.subject_ids[i], i);
      if (!fresh) at->second = -2;
    }
    for (sz k = 0; k < n; ++k) {
      const auto at = index.find(nd.ids[k]);
      if (at == index.end()) {
        unk[k] = 1;
      } else if (at->second == -2) {
        throw refused{"ids[" + std::to_string(k) + "] = " + std::to_string(nd.ids[k]) +
                      " names several subjects of the fit (its observations were not consecutive): its EB "
                      "values are not one subject's"};
      } else {
        subj[k] = at->second;
      }
    }
  }
  std::vector<double> fitted(mean != nullptr ? n : 0), var(wsvar != nullptr ? n : 0);
  fittedrows(d, std::span<const double>(out.estimates, static_cast<sz>(out.npar)), {nd.n, x, u, w, z},
             std::span<const double>(out.eb_mean, static_cast<sz>(res.nsubj) * static_cast<sz>(out.neb)), res.nsubj,
             subj, fitted, var);
  if (mean != nullptr) std::copy(fitted.begin(), fitted.end(), mean);
  if (wsvar != nullptr) std::copy(var.begin(), var.end(), wsvar);
  if (unknown != nullptr) std::copy(unk.begin(), unk.end(), unknown);
}

// The number of parameters of model with design columns p, r, s and ncov.
long long nparof(int p, int r, int s, int model, int ncov) {
  return static_cast<long long>(p) + r + (model == 1 ? 1 : s) + (model == 3 ? ncov + 1 : 0);
}

// The key of a partition's data and settings: FNV-1a over the settings that shape a pass, the
// whole design's sizes and every byte of its cluster index and columns, so that buffers of other
// data or settings are told apart.
struct fnv {
  std::uint64_t h = 0xcbf29ce484222325ull;
  void bytes(const void* p, sz n) {
    const unsigned char* b = static_cast<const unsigned char*>(p);
    for (sz i = 0; i < n; ++i) h = (h ^ b[i]) * 0x100000001b3ull;
  }
  void num(long long v) {
    for (int k = 0; k < 8; ++k) {
      const unsigned char c = static_cast<unsigned char>(static_cast<unsigned long long>(v) >> (8 * k));
      bytes(&c, 1);
    }
  }
  // Doubles by their values' bit patterns, least significant byte first.
  void reals(std::span<const double> v) {
    for (double x : v) num(static_cast<long long>(std::bit_cast<std::uint64_t>(x)));
  }
};

// A buffer of sums:
//   "ZMPS", form 1, the model, two zero bytes; the key and the parameters' key (8 bytes each:
//   FNV-1a of the data and settings, of the parameters' bits); npar, the data's subjects and
//   the number of ranges (4 bytes each); the ranges (first, count; 4 bytes each, in increasing
//   order, disjoint and not adjacent); then the 1 + npar + 2 npar(npar+1)/2 exact sums in their
//   serial form (kernel/exactsum.h). Integers least significant byte first.
constexpr unsigned char sumsmark[4] = {'Z', 'M', 'P', 'S'};
constexpr unsigned char sumsform = 1;
struct sumsbuffer {
  int model = 0, npar = 0, nsubj = 0;  // nsubj: the data's subjects
  std::uint64_t key = 0, at = 0;
  std::vector<std::pair<int, int>> ranges;
  std::vector<exactsum> sums;
};

void put32(std::vector<unsigned char>& out, std::uint32_t v) {
  for (int k = 0; k < 4; ++k) out.push_back(static_cast<unsigned char>(v >> (8 * k)));
}

std::vector<unsigned char> writesums(const sumsbuffer& b) {
  std::vector<unsigned char> out(sumsmark, sumsmark + 4);
  out.push_back(sumsform);
  out.push_back(static_cast<unsigned char>(b.model));
  out.push_back(0);
  out.push_back(0);
  for (std::uint64_t v : {b.key, b.at})
    for (int k = 0; k < 8; ++k) out.push_back(static_cast<unsigned char>(v >> (8 * k)));
  put32(out, static_cast<std::uint32_t>(b.npar));
  put32(out, static_cast<std::uint32_t>(b.nsubj));
  put32(out, static_cast<std::uint32_t>(b.ranges.size()));
  for (auto [f, n] : b.ranges) {
    put32(out, static_cast<std::uint32_t>(f));
    put32(out, static_cast<std::uint32_t>(n));
  }
  for (const exactsum& e : b.sums) exactwrite(e, out);
  return out;
}

// Reads a whole buffer; throws refused (naming `which`) when it is not one.
sumsbuffer readsums(const unsigned char* data, size_t size, const char* which) {
  const auto bad = [&](const std::string& why) {
    return refused{std::string(which) + " is not a buffer of sums: " + why};
  };
  if (data == nullptr) throw refused{std::string(which) + " is NULL"};
  const std::span<const unsigned char> in(data, size);
  sz at = 0;
  const auto get32 = [&]() {
    if (in.size() - at < 4) throw bad("it ends early");
    std::uint32_t v = 0;
    for (int k = 0; k < 4; ++k) v |= static_cast<std::uint32_t>(in[at + static_cast<sz>(k)]) << (8 * k);
    at += 4;
    return v;
  };
  if (in.size() < 24 || !std::equal(sumsmark, sumsmark + 4, in.begin())) throw bad("no mark");
  if (in[4] != sumsform) throw bad("form " + std::to_string(in[4]) + ", not " + std::to_string(sumsform));
  sumsbuffer b;
  b.model = in[5];
  if (b.model < 1 || b.model > 3 || in[6] != 0 || in[7] != 0) throw bad("a broken header");
  for (int k = 0; k < 8; ++k) {
    b.key |= static_cast<std::uint64_t>(in[8 + static_cast<sz>(k)]) << (8 * k);
    b.at |= static_cast<std::uint64_t>(in[16 + static_cast<sz>(k)]) << (8 * k);
  }
  at = 24;
  const std::uint32_t npar = get32(), nsubj = get32(), nranges = get32();
  constexpr std::uint32_t most = 1u << 30;
  if (npar < 1 || npar > 4096 || nsubj > most || nranges < 1 || nranges > nsubj) throw bad("a broken header");
  b.npar = static_cast<int>(npar);
  b.nsubj = static_cast<int>(nsubj);
  long long end = -1;  // one past the last range so far
  for (std::uint32_t k = 0; k < nranges; ++k) {
    const std::uint32_t f = get32(), n = get32();
    if (n < 1 || static_cast<long long>(f) <= end || static_cast<long long>(f) + n > nsubj) throw bad("broken ranges");
    end = static_cast<long long>(f) + n;
    b.ranges.emplace_back(static_cast<int>(f), static_cast<int>(n));
  }
  const sz nsums = 1 + npar + 2 * packedsize(npar);
  b.sums.assign(nsums, exactsum{});
  for (exactsum& e : b.sums) {
    const sz used = exactread(in.subspan(at), e);
    if (used == 0) throw bad("a broken sum");
    at += used;
  }
  if (at != in.size()) throw bad(std::to_string(in.size() - at) + " bytes after its sums");
  return b;
}

// The buffer handed to the caller (malloc'd: zm_sums_free releases it).
void handout(const std::vector<unsigned char>& bytes, unsigned char** buffer, size_t* size) {
  unsigned char* out = static_cast<unsigned char*>(std::malloc(std::max<sz>(1, bytes.size())));
  if (out == nullptr) throw std::bad_alloc();
  std::memcpy(out, bytes.data(), bytes.size());
  *buffer = out;
  *size = bytes.size();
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

// A partition: its subjects' design rows (column-major over its observations) and cluster index,
// the settings, the whole data's subject count and the key of the data and settings.
struct zm_part {
  zm_settings st{};
  int first = 0, nsubj = 0, nc2 = 0, nobs = 0, p = 0, r = 0, s = 0;
  std::vector<int> idni;
  std::vector<double> y, x, u, w;
  std::uint64_t key = 0;
};

namespace zelmoran {
namespace {

zm_part* makepart(const zm_data& d, const zm_settings& st, int first, int count) {
  if (d.nz > 0)
    throw refused{is("nz", d.nz) +
                  ": a partition evaluates the model with one random intercept (nz = 0, re_intercept = 1)"};
  design g;
  fitstart stats;
  makedesign(d, st, g, true, stats);
  if (first < 0 || count < 1 || first > g.nc2 - count)
    throw refused{"subjects " + std::to_string(first) + " .. " +
                  std::to_string(static_cast<long long>(first) + count - 1) + " are not a range of at least one of the " + std::to_string(g.nc2) + " subjects (0-based)"};
  auto part = std::make_unique<zm_part>();
  part->st = st;
  part->first = first;
  part->nsubj = count;
  part->nc2 = g.nc2;
  part->p = g.p;
  part->r = g.r;
  part->s = g.s;
  const sz c2 = static_cast<sz>(g.nc2), f = static_cast<sz>(first), n = static_cast<sz>(count);
  sz o0 = 0;
  for (sz i = 0; i < f; ++i) o0 += static_cast<sz>(g.idni[c2 + i]);
  sz o1 = o0;
  part->idni.assign(2 * n, 0);
  for (sz i = 0; i < n; ++i) {
    part->idni[i] = g.idni[f + i];
    part->idni[n + i] = g.idni[c2 + f + i];
    o1 += static_cast<sz>(part->idni[n + i]);
  }
  const sz nall = static_cast<sz>(g.nobs), nobs = o1 - o0;
  part->nobs = static_cast<int>(nobs);
  const auto take = [&](std::span<const double> from, int cols, std::vector<double>& to) {
    to.resize(static_cast<sz>(cols) * nobs);
    for (sz k = 0; k < static_cast<sz>(cols); ++k)
      std::copy(from.begin() + static_cast<std::ptrdiff_t>(k * nall + o0),
                from.begin() + static_cast<std::ptrdiff_t>(k * nall + o1),
                to.begin() + static_cast<std::ptrdiff_t>(k * nobs));
  };
  take(g.y, 1, part->y);
  take(g.x, g.p, part->x);
  take(g.u, g.r, part->u);
  take(g.w, g.s, part->w);
  fnv h;
  for (long long v : {static_cast<long long>(st.nq), static_cast<long long>(st.ncov), static_cast<long long>(st.center),
                      static_cast<long long>(st.mean_intercept), static_cast<long long>(st.bs_intercept),
                      static_cast<long long>(st.ws_intercept), static_cast<long long>(g.nc2),
                      static_cast<long long>(g.nobs), static_cast<long long>(g.p), static_cast<long long>(g.r),
                      static_cast<long long>(g.s)})
    h.num(v);
  for (int v : g.idni) h.num(v);
  for (auto col : {std::span<const double>(g.y), std::span<const double>(g.x), std::span<const double>(g.u),
                   std::span<const double>(g.w)})
    h.reals(col);
  part->key = h.h;
  return part.release();
}

// The partition's pass of model at params into its buffer.
std::vector<unsigned char> partpass(const zm_part& part, int model, const double* params, int npar) {
  if (model < 1 || model > 3) throw refused{is("model", model) + " is not 1, 2 or 3"};
  const long long want = nparof(part.p, part.r, part.s, model, part.st.ncov);
  if (npar != want)
    throw refused{is("npar", npar) + " is not the " + std::to_string(want) + " parameters of model " +
                  std::to_string(model)};
  if (params == nullptr) throw refused{"params is NULL"};
  const int s = model == 1 ? 1 : part.s;
  const std::span<const double> par(params, static_cast<sz>(npar));
  const sz p = static_cast<sz>(part.p), r = static_cast<sz>(part.r);
  passopts opt;
  opt.threads = apithreads(part.st);
  passresult pr;
  onepass(part.idni, part.y, part.x, part.u, part.w, part.nsubj, part.p, part.r, part.s, model, part.st.nq,
          part.st.ncov, par.subspan(0, p), par.subspan(p, r), par.subspan(p + r, static_cast<sz>(s)),
          par.subspan(p + r + static_cast<sz>(s)), pr, opt);
  sumsbuffer b;
  b.model = model;
  b.npar = npar;
  b.nsubj = part.nc2;
  b.key = part.key;
  fnv h;
  h.reals(par);
  b.at = h.h;
  b.ranges = {{part.first, part.nsubj}};
  b.sums = std::move(pr.sums);
  return writesums(b);
}

std::vector<unsigned char> mergesums(const unsigned char* a, size_t na, const unsigned char* b, size_t nb) {
  const sumsbuffer x = readsums(a, na, "a"), y = readsums(b, nb, "b");
  if (x.key != y.key || x.nsubj != y.nsubj)
    throw refused{"a and b come from different data or settings"};
  if (x.model != y.model || x.npar != y.npar)
    throw refused{"a is of model " + std::to_string(x.model) + ", b of model " + std::to_string(y.model)};
  if (x.at != y.at) throw refused{"a and b are passes at different parameters"};
  sumsbuffer m;
  m.model = x.model;
  m.npar = x.npar;
  m.nsubj = x.nsubj;
  m.key = x.key;
  m.at = x.at;
  std::vector<std::pair<int, int>> all = x.ranges;
  all.insert(all.end(), y.ranges.begin(), y.ranges.end());
  std::sort(all.begin(), all.end());
  for (auto [f, n] : all) {
    if (!m.ranges.empty()) {
      auto& last = m.ranges.back();
      const long long end = static_cast<long long>(last.first) + last.second;
      if (f < end)
        throw refused{"a and b both hold subject " + std::to_string(f) + " (their subjects overlap)"};
      if (f == end) {
        last.second += n;
        continue;
      }
    }
    m.ranges.emplace_back(f, n);
  }
  m.sums = x.sums;
  for (sz e = 0; e < m.sums.size(); ++e) exactmerge(m.sums[e], y.sums[e]);
  return writesums(m);
}

}  // namespace
}  // namespace zelmoran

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

int zm_predict(const zm_results* results, const zm_settings* settings, int model, const zm_data* newdata, int level,
               double* mean, double* ws_var, int* unknown, char* message, size_t message_size) {
  return zelmoran::guarded(message, message_size, [&] {
    const zm_settings st = settings != nullptr ? *settings : zm_settings_default();
    zelmoran::checkpredict(results, st, model, newdata, level);
    zelmoran::predictchecked(*results, *zelmoran::recordof(*results), results->model[model - 1], *newdata, level, mean,
                             ws_var, unknown);
  });
}

void zm_results_free(zm_results* results) { std::free(results); }

int zm_loglik(const zm_data* data, const zm_settings* settings, int model, const double* params, int npar,
              int first_subject, int nsubj, double* loglik, double* gradient, double* der2a, double* der2b,
              char* message, size_t message_size) {
  return zelmoran::guarded(message, message_size, [&] {
    const zm_settings st = settings != nullptr ? *settings : zm_settings_default();
    zelmoran::checkcall(data, st);
    const zm_data& d = *data;
    if (d.nz > 0)
      throw refused{zelmoran::is("nz", d.nz) +
                    ": zm_loglik evaluates the model with one random intercept (nz = 0, re_intercept = 1)"};
    if (model < 1 || model > 3) throw refused{zelmoran::is("model", model) + " is not 1, 2 or 3"};
    const long long want = static_cast<long long>(d.p) + st.mean_intercept + d.r + st.bs_intercept +
                           (model == 1 ? 1 : d.s + st.ws_intercept) + (model == 3 ? st.ncov + 1 : 0);
    if (npar != want)
      throw refused{zelmoran::is("npar", npar) + " is not the " + std::to_string(want) + " parameters of model " +
                    std::to_string(model)};
    if (params == nullptr) throw refused{"params is NULL"};
    zelmoran::loglikchecked(d, st, model, params, first_subject, nsubj, loglik, gradient, der2a, der2b);
  });
}

int zm_part_new(const zm_data* data, const zm_settings* settings, int first_subject, int nsubj, zm_part** part,
                char* message, size_t message_size) {
  return zelmoran::guarded(message, message_size, [&] {
    if (part == nullptr) throw refused{"part is NULL"};
    const zm_settings st = settings != nullptr ? *settings : zm_settings_default();
    zelmoran::checkcall(data, st);
    *part = zelmoran::makepart(*data, st, first_subject, nsubj);
  });
}

void zm_part_free(zm_part* part) { delete part; }

int zm_part_pass(zm_part* part, int model, const double* params, int npar, unsigned char** buffer, size_t* size,
                 char* message, size_t message_size) {
  return zelmoran::guarded(message, message_size, [&] {
    if (part == nullptr) throw refused{"part is NULL"};
    if (buffer == nullptr || size == nullptr) throw refused{"buffer or size is NULL"};
    zelmoran::handout(zelmoran::partpass(*part, model, params, npar), buffer, size);
  });
}

int zm_sums_merge(const unsigned char* a, size_t size_a, const unsigned char* b, size_t size_b,
                  unsigned char** merged, size_t* size, char* message, size_t message_size) {
  return zelmoran::guarded(message, message_size, [&] {
    if (merged == nullptr || size == nullptr) throw refused{"merged or size is NULL"};
    zelmoran::handout(zelmoran::mergesums(a, size_a, b, size_b), merged, size);
  });
}

int zm_sums_read(const unsigned char* buffer, size_t size, int npar, double* loglik, double* gradient,
                 double* der2a, double* der2b, int* nsubj_covered, int* nsubj_data, char* message,
                 size_t message_size) {
  return zelmoran::guarded(message, message_size, [&] {
    const zelmoran::sumsbuffer b = zelmoran::readsums(buffer, size, "buffer");
    if (npar != b.npar)
      throw refused{zelmoran::is("npar", npar) + " is not the buffer's " + std::to_string(b.npar) + " parameters"};
    const std::size_t n = static_cast<std::size_t>(npar), n2 = zelmoran::packedsize(n);
    int covered = 0;
    for (auto [f, c] : b.ranges) covered += c;
    if (loglik != nullptr) *loglik = zelmoran::exactvalue(b.sums[0]);
    for (std::size_t a = 0; gradient != nullptr && a < n; ++a) gradient[a] = zelmoran::exactvalue(b.sums[1 + a]);
    for (std::size_t e = 0; e < n2; ++e) {
      if (der2a != nullptr) der2a[e] = zelmoran::exactvalue(b.sums[1 + n + e]);
      if (der2b != nullptr) der2b[e] = zelmoran::exactvalue(b.sums[1 + n + n2 + e]);
    }
    if (nsubj_covered != nullptr) *nsubj_covered = covered;
    if (nsubj_data != nullptr) *nsubj_data = b.nsubj;
  });
}

void zm_sums_free(unsigned char* buffer) { std::free(buffer); }

}  // extern "C"
