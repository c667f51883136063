// zm_fit, zm_predict and zm_loglik called with small calls chosen by the input bytes.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "fit/fit.h"
#include "fuzz/checks.h"
#include "fuzz/fuzzutil.h"
#include "lib/zelmoran.h"

namespace zelmoran {

namespace {

constexpr std::size_t guard = 16;  // bytes after the message size that must stay as they were
constexpr char guardbyte = '#';
constexpr std::size_t tailsize = 4;  // elements behind zm_predict's outputs that must stay unset

std::string real(double v) {
  char b[32];
  std::snprintf(b, sizeof b, "%.17g", v);
  return b;
}

// What the progress callback saw and when it asks to stop.
struct watch {
  int stopat = -1;  // the pass (counted over the whole fit, from 1) whose call returns non-zero
  int calls = 0, stopmodel = 0, lastmodel = 0, lastpass = 0;
  bool callsafterstop = false, badline = false, otherthread = false;
  std::thread::id thread = std::this_thread::get_id();
};

int progress(const zm_pass* pass, void* user) {
  watch& w = *static_cast<watch*>(user);
  if (w.stopmodel != 0) w.callsafterstop = true;
  if (std::this_thread::get_id() != w.thread) w.otherthread = true;
  ++w.calls;
  if (pass == nullptr || pass->model < w.lastmodel || pass->model > 3 || pass->kind < 0 || pass->kind > 2 ||
      (pass->model == w.lastmodel && pass->pass <= w.lastpass))
    w.badline = true;
  if (pass != nullptr) {
    w.lastmodel = pass->model;
    w.lastpass = pass->pass;
  }
  if (w.calls == w.stopat) {
    w.stopmodel = pass != nullptr ? pass->model : 0;
    return 1;
  }
  return 0;
}

// One call: data, settings and how the pointers are passed.
struct call {
  int n = 0, p = 0, r = 0, s = 0;
  std::vector<int> ids;
  std::vector<double> y, x, u, w;
  zm_settings st = zm_settings_default();
  bool nodata = false, nosettings = false, noresults = false, nullempty = false;
  int nullarray = -1;          // 0 y, 1 ids, 2 x, 3 u, 4 w passed as NULL; -1 none
  std::size_t msgsize = 0;     // 0 with msg: a buffer of size 0; nomsg: NULL
  bool nomsg = false, callback = false, rethread = false;
  int stopat = -1;
  // The random location effects: nz columns of z (read from the input's last bytes, so that an
  // input without them is a call of the one-effect model), their labels.
  int nz = 0;
  std::vector<double> z;
  bool nullz = false;
  int namemode = 0;  // 0 no names, 1 labels, 2 labels with a NULL entry (at nullname), 3 empty labels
  std::size_t nullname = 0;
  std::vector<std::string> labels;
  std::vector<const char*> names;
};

call choose(bytes& b) {
  call c;
  const std::uint8_t flags = b.next();
  const bool specials = flags & 1;
  c.nullempty = flags & 2;
  c.callback = flags & 4;
  c.rethread = (flags & 0x38) == 0x38;  // one call in eight is repeated with other threads
  const std::uint8_t bz = b.next();
  c.nodata = bz == 255;
  c.nosettings = bz == 254;
  c.noresults = bz == 253;
  c.nullarray = bz >= 240 && bz < 245 ? bz - 240 : -1;
  const std::uint8_t bn = b.next();
  // A repeated call has more observations, so that several threads get subjects (one per four).
  c.n = bn >= 252 ? (bn % 2 == 0 ? 0 : -1) : 1 + bn % (c.rethread ? 24 : 9);
  // The default settings fit in full (up to 200 passes per model on 11 x 11 points): two
  // observations keep that cheap.
  if (c.nosettings) c.n = std::min(c.n, 2);
  c.ids = identifiers(b, c.n);
  c.p = count(b.next());
  c.r = count(b.next());
  c.s = count(b.next());
  zm_settings& st = c.st;
  const std::uint8_t bq = b.next();
  const int nqs[8] = {0, 69, 70, -1, 68, 2, 3, 4};
  st.nq = bq >= 248 ? nqs[bq - 248] : 1 + bq % 6;
  st.adaptive = onoff(b.next());
  const double convs[8] = {1e-5, 1e-3, 1e-8, 0, -1, std::numeric_limits<double>::quiet_NaN(),
                           std::numeric_limits<double>::infinity(), 0.5};
  st.conv = convs[b.next() % 8];
  const std::uint8_t bm = b.next();
  st.maxit = bm >= 254 ? (bm == 254 ? -1 : 25) : bm % 5;
  if (st.nq > 7) st.maxit = std::min(st.maxit, 2);  // a large grid is costly: few passes
  const std::uint8_t bv = b.next();
  st.ncov = bv % 4 == 3 ? (bv & 4 ? -1 : 3) : bv % 4;
  st.center = onoff(b.next());
  st.mean_intercept = onoff(b.next());
  st.bs_intercept = onoff(b.next());
  st.ws_intercept = onoff(b.next());
  const std::uint8_t bt = b.next();
  st.threads = bt >= 250 ? -1 : bt % 3;
  const std::uint8_t bl = b.next();
  st.last_model = bl >= 250 ? (bl % 2 == 0 ? 0 : 4) : 1 + bl % 3;
  const std::uint8_t bs = b.next();
  c.stopat = c.callback && bs < 64 ? 1 + bs % 16 : -1;
  const std::uint8_t bg = b.next();
  const std::size_t sizes[8] = {256, 64, 8, 2, 1, 0, 256, 0};
  c.msgsize = sizes[bg % 8];
  c.nomsg = bg % 8 == 7;

  const long long n = std::max(c.n, 0);
  const auto fill = [&](std::vector<double>& v, long long len) {
    for (long long i = 0; i < len; ++i) v.push_back(value(b.next(), specials));
  };
  fill(c.y, n);
  fill(c.x, n * std::max(c.p, 0));
  fill(c.u, n * std::max(c.r, 0));
  fill(c.w, n * std::max(c.s, 0));
  return c;
}

// The random-effect part of a call, from the bytes after the rest of it (all 0: none beyond the
// intercept, today's route).
void choosez(bytes& b, call& c) {
  const std::uint8_t bz = b.next();
  c.nz = bz % 8 < 5 ? 0 : bz % 8 == 5 ? 1 : bz % 8 == 6 ? 2 : (bz & 8 ? -1 : 3);
  const std::uint8_t bi = b.next();
  c.st.re_intercept = bi % 4 == 0 || bi % 4 == 2 ? 1 : bi % 4 == 1 ? 0 : (bi & 4 ? 2 : -1);
  const std::uint8_t br = b.next();
  c.st.rotate = br % 8 < 6 ? 0 : br % 8 == 6 ? 1 : (br & 8 ? 2 : -1);
  const std::uint8_t bn = b.next();
  c.namemode = bn % 4;
  c.nullz = (bn & 0x80) != 0 && c.nz > 0;
  const long long labels = std::max(c.p, 0) + std::max(c.r, 0) + std::max(c.s, 0) + std::max(c.nz, 0);
  c.nullname = labels > 0 ? static_cast<std::size_t>(bn / 4 % 32 % labels) : 0;
  for (long long k = 0; k < labels; ++k) {
    std::string l;
    if (c.namemode != 3) {
      l = "c";
      l += std::to_string(k);
    }
    c.labels.push_back(l);
  }
  for (const std::string& l : c.labels) c.names.push_back(l.c_str());
  if (c.namemode == 2 && labels > 0) c.names[c.nullname] = nullptr;
  const bool specials = b.next() & 1;
  const long long n = std::max(c.n, 0);
  for (long long i = 0; i < n * std::max(c.nz, 0); ++i) c.z.push_back(value(b.next(), specials));
}

// The design check's refusal of a call (one subject, no repeated observations, a block not of full
// rank), on the design as the library builds it: subjects as runs of identifiers, intercepts first.
std::string designrefusal(const call& c, const zm_settings& st) {
  const std::size_t n = static_cast<std::size_t>(c.n);
  std::vector<int> runs;  // counts of the runs
  for (std::size_t i = 0; i < n; ++i) {
    if (i == 0 || c.ids[i] != c.ids[i - 1]) runs.push_back(0);
    ++runs.back();
  }
  std::vector<int> idni(2 * runs.size(), 0);
  std::copy(runs.begin(), runs.end(), idni.begin() + static_cast<std::ptrdiff_t>(runs.size()));
  const auto withone = [&](const std::vector<double>& a, int k, int one) {
    std::vector<double> b(n * static_cast<std::size_t>(k + one), 1.0);
    std::copy(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(n * static_cast<std::size_t>(k)),
              b.begin() + static_cast<std::ptrdiff_t>(one * n));
    return b;
  };
  const std::vector<double> x = withone(c.x, c.p, st.mean_intercept), u = withone(c.u, c.r, st.bs_intercept),
                            w = withone(c.w, c.s, st.ws_intercept), z = withone(c.z, c.nz, st.re_intercept);
  // The several-effect route checks z's block too.
  const bool several = c.nz > 0 || st.rotate == 1;
  return designmessage(checkdesign({idni, c.n, static_cast<int>(runs.size()), x, u, w, c.p + st.mean_intercept,
                                    c.r + st.bs_intercept, c.s + st.ws_intercept, several ? z : std::vector<double>{},
                                    several ? c.nz + st.re_intercept : 0}));
}

// The reason the data and settings of the call must be refused (by zm_fit and zm_loglik alike),
// or "".
std::string baddata(const call& c) {
  if (c.nodata) return "data NULL";
  if (c.n < 1) return "n < 1";
  const zm_settings st = c.nosettings ? zm_settings_default() : c.st;
  for (const int sw : {st.adaptive, st.center, st.mean_intercept, st.bs_intercept, st.ws_intercept, st.re_intercept,
                       st.rotate})
    if (sw != 0 && sw != 1) return "a switch not 0 or 1";
  if (st.threads < 0) return "threads < 0";
  if (st.last_model < 1 || st.last_model > 3) return "last_model not 1..3";
  if (c.p < 0 || c.r < 0 || c.s < 0) return "a negative count";
  if (st.ncov < 0 || st.ncov > 2) return "ncov not 0, 1 or 2";
  if (st.nq < 1 || st.nq > 69) return "nq outside 1..69";
  if (st.nq == 1 && st.adaptive == 1) return "nq = 1 with adaptive quadrature";
  if (c.p + st.mean_intercept < 1 || c.r + st.bs_intercept < 1 || c.s + st.ws_intercept < 1)
    return "a sub-model without a column";
  if (c.nz < 0) return "nz < 0";
  if (c.nz + st.re_intercept < 1 || c.nz + st.re_intercept > 3) return "not 1..3 random location effects";
  if (c.nullarray == 0 || c.nullarray == 1) return "y or ids NULL";
  if ((c.nullarray == 2 && c.p > 0) || (c.nullarray == 3 && c.r > 0) || (c.nullarray == 4 && c.s > 0) || c.nullz)
    return "a matrix NULL with columns";
  if (!(std::isfinite(st.conv) && st.conv > 0)) return "conv not finite and above 0";
  if (st.maxit < 0) return "maxit < 0";
  if (!allfinite(c.y) || !allfinite(c.x) || !allfinite(c.u) || !allfinite(c.w) || !allfinite(c.z))
    return "a non-finite value";
  if (c.namemode == 2 && !c.names.empty()) return "a NULL label";
  return "";
}

// The reason zm_fit must refuse the call, or "".
std::string refusable(const call& c) {
  if (c.noresults) return "results NULL";
  if (std::string why = baddata(c); !why.empty()) return why;
  if (std::all_of(c.y.begin(), c.y.end(), [&](double v) { return v == c.y[0]; })) return "y without spread";
  return designrefusal(c, c.nosettings ? zm_settings_default() : c.st);
}

std::string describe(const call& c) {
  const auto i = [](long long v) { return std::to_string(v); };
  const zm_settings& st = c.st;
  return " [n " + i(c.n) + " p r s " + i(c.p) + " " + i(c.r) + " " + i(c.s) + " nq " + i(st.nq) + " adaptive " +
         i(st.adaptive) + " maxit " + i(st.maxit) + " ncov " + i(st.ncov) + " center " + i(st.center) +
         " intercepts " + i(st.mean_intercept) + i(st.bs_intercept) + i(st.ws_intercept) + " threads " +
         i(st.threads) + " last " + i(st.last_model) + " stop " + i(c.stopat) + (c.nosettings ? " defaults" : "") +
         " nz " + i(c.nz) + " re_intercept " + i(st.re_intercept) + " rotate " + i(st.rotate) + " names " +
         i(c.namemode) + (c.nullz ? " z NULL" : "") + "]";
}

// The data of the call with its pointers as chosen.
zm_data dataof(const call& c) {
  const double* arr[5] = {c.y.data(), nullptr, c.x.data(), c.u.data(), c.w.data()};
  const int* ids = c.ids.data();
  static const double one = 0;
  static const int onei = 0;
  for (const double*& a : arr)
    if (a == nullptr) a = &one;  // an empty vector's data() may be null
  if (ids == nullptr) ids = &onei;
  if (c.nullempty) {
    if (c.p == 0) arr[2] = nullptr;
    if (c.r == 0) arr[3] = nullptr;
    if (c.s == 0) arr[4] = nullptr;
  }
  if (c.nullarray >= 0) arr[c.nullarray] = nullptr;
  if (c.nullarray == 1) ids = nullptr;
  const double* z = c.nullz ? nullptr : c.z.empty() ? (c.nullempty ? nullptr : &one) : c.z.data();
  return zm_data{c.n, arr[0], ids, c.p, arr[2], c.r, arr[3], c.s, arr[4], c.nz, z,
                 c.namemode == 0 ? nullptr : c.names.data()};
}

// The call with its pointers as chosen; settings st in place of the call's own.
int fit(const call& c, const zm_settings& st, zm_results** res, watch* w, char* msg, std::size_t size) {
  const zm_data d = dataof(c);
  return zm_fit(c.nodata ? nullptr : &d, c.nosettings ? nullptr : &st, c.noresults ? nullptr : res,
                w != nullptr ? progress : nullptr, w, msg, size);
}

// Elements of a packed lower triangle of order k.
std::size_t packed(int k) { return static_cast<std::size_t>(k) * static_cast<std::size_t>(k + 1) / 2; }

// True when the n doubles at a are the same bit for bit as those at b (both may be null).
bool samearray(const double* a, const double* b, std::size_t n) {
  if (a == nullptr || b == nullptr) return a == b;
  return std::memcmp(a, b, n * sizeof(double)) == 0;
}

// "" when two results blocks hold the same fit, bit for bit.
std::string samefit(const zm_results& a, const zm_results& b) {
  if (a.n != b.n || a.nsubj != b.nsubj || a.p != b.p || a.r != b.r || a.s != b.s) return "the sizes differ";
  for (int k = 0; k < 3; ++k) {
    const zm_model &x = a.model[k], &y = b.model[k];
    const auto np = static_cast<std::size_t>(x.npar), ns = static_cast<std::size_t>(a.nsubj);
    if (x.status != y.status || x.passes != y.passes || x.npar != y.npar ||
        std::bit_cast<std::uint64_t>(x.loglik) != std::bit_cast<std::uint64_t>(y.loglik) ||
        !samearray(x.estimates, y.estimates, np) || !samearray(x.se, y.se, np) ||
        !samearray(x.vcov, y.vcov, np * np) || !samearray(x.eb_mean, y.eb_mean, ns * static_cast<std::size_t>(x.neb)) ||
        !samearray(x.eb_var, y.eb_var, ns * packed(x.neb)) || !samearray(x.resid, y.resid, static_cast<std::size_t>(a.n)) ||
        !samearray(x.fitted, y.fitted, static_cast<std::size_t>(a.n)) ||
        !samearray(x.ws_var, y.ws_var, static_cast<std::size_t>(a.n)) ||
        !samearray(x.re_cor_se, y.re_cor_se, static_cast<std::size_t>(x.ncorr)))
      return "model " + std::to_string(k + 1) + " differs";
  }
  return "";
}

// The properties of an accepted call's results.
std::string goodresults(const call& c, const zm_settings& st, const zm_results& res, const watch& w) {
  const int P = c.p + st.mean_intercept, R = c.r + st.bs_intercept, S = c.s + st.ws_intercept;
  if (res.n != c.n || res.p != P || res.r != R || res.s != S) return "n, p, r or s of the results is wrong";
  if (res.nsubj != runs(c.ids)) return "nsubj is not the number of runs of ids";
  int row = 0;
  for (int j = 0; j < res.nsubj; ++j) {
    if (res.subject_nobs[j] < 1 || res.subject_ids[j] != c.ids[static_cast<std::size_t>(row)])
      return "subject " + std::to_string(j + 1) + " does not match the runs of ids";
    row += res.subject_nobs[j];
    if (row > c.n || (row < c.n && c.ids[static_cast<std::size_t>(row)] == res.subject_ids[j]))
      return "subject " + std::to_string(j + 1) + " ends inside a run";
  }
  if (row != c.n) return "the subjects' observations do not add up to n";

  bool fitted[3] = {true, S >= 2 && st.last_model >= 2, st.last_model == 3};
  for (int k = w.stopmodel; k >= 1 && k < 3; ++k) fitted[k] = false;  // models after a stop
  for (int k = 0; k < 3; ++k) {
    const zm_model& m = res.model[k];
    const std::string name = "model " + std::to_string(k + 1);
    if (m.model != k + 1) return name + " has the number " + std::to_string(m.model);
    if (!fitted[k]) {
      if (m.status != ZM_NOT_FITTED || m.npar != 0 || m.p != 0 || m.estimates != nullptr || m.se != nullptr || m.vcov != nullptr ||
          m.eb_mean != nullptr || m.eb_var != nullptr || m.resid != nullptr)
        return name + " should not have been fitted";
      continue;
    }
    if (m.status == ZM_NOT_FITTED) return name + " was not fitted";
    // A stopped model says so, unless it ended non-finite (which the engine puts first).
    const bool stopped = w.stopmodel == k + 1;
    if (stopped ? m.status != ZM_STOPPED && m.status != ZM_NONFINITE : m.status == ZM_STOPPED)
      return name + (stopped ? " was stopped" : " was not stopped") + " but has status " + std::to_string(m.status);
    if (m.status < ZM_CONVERGED || m.status > ZM_BOUNDARY) return name + " has an unknown status";
    // A note says why a model did not simply converge, and only then.
    if (m.note == nullptr || (m.note[0] == '\0') != (m.status == ZM_CONVERGED))
      return name + " has status " + std::to_string(m.status) + " with a note of \"" +
             (m.note == nullptr ? "(null)" : m.note) + "\"";
    const int q = c.nz + st.re_intercept, s = k == 0 ? 1 : S;
    const int ns = k < 2 ? 0 : st.ncov == 0 ? 1 : st.ncov == 1 ? q + 1 : q + 2;
    const int nalpha = R + q - 1, ncorr = q * (q - 1) / 2;
    if (m.q != q || m.p != P || m.r != R || m.nalpha != nalpha || m.ncorr != ncorr || m.s != s || m.ns != ns ||
        m.npar != P + nalpha + ncorr + s + ns || m.neb != q + (k == 2 ? 1 : 0))
      return name + " has wrong parameter counts";
    if (m.names == nullptr || m.re_sd == nullptr || (m.re_cor == nullptr) != (q == 1) ||
        (m.re_cor_se == nullptr) != (q == 1) || m.fitted == nullptr || m.ws_var == nullptr)
      return name + " lacks a 3.0 array";
    // The names follow the layout's blocks.
    for (int e = 0; e < m.npar; ++e) {
      const char* want = e < P ? "mean:" : e < P + nalpha + ncorr ? "bs:" : e < P + nalpha + ncorr + s ? "ws:" : "scale:";
      if (m.names[e] == nullptr || std::strncmp(m.names[e], want, std::strlen(want)) != 0)
        return name + ": parameter " + std::to_string(e + 1) + " is named " +
               printable(m.names[e] == nullptr ? "(null)" : m.names[e]) + ", not " + want + "...";
    }
    if (m.passes < 1) return name + " made no pass";
    if (m.estimates == nullptr || m.se == nullptr || m.vcov == nullptr || m.eb_mean == nullptr ||
        m.eb_var == nullptr || m.resid == nullptr)
      return name + " lacks an array";
    if (!(m.deviance == -2 * m.loglik) && !(std::isnan(m.deviance) && std::isnan(m.loglik)))
      return name + ": deviance is not -2 loglik";
    // A standard error is the root of its sampling variance, or NaN where that is not positive
    // or the information matrix could not be inverted; a NaN comes with a status that says so
    // (or one that the engine puts first).
    const auto np = static_cast<std::size_t>(m.npar);
    bool usable = true;
    for (std::size_t i = 0; i < np; ++i) {
      for (std::size_t j = 0; j < i; ++j)
        if (std::bit_cast<std::uint64_t>(m.vcov[i + j * np]) != std::bit_cast<std::uint64_t>(m.vcov[j + i * np]))
          return name + ": vcov is not symmetric";
      const double v = m.vcov[i + i * np];
      if (std::isnan(m.se[i]) ? false : !(v > 0 && m.se[i] == std::sqrt(v)))
        return name + ": standard error " + std::to_string(i + 1) + " is " + real(m.se[i]) +
               ", its sampling variance " + real(v);
      usable = usable && !std::isnan(m.se[i]);
    }
    if (!usable && m.status != ZM_NOT_POSITIVE_DEFINITE && m.status != ZM_NONFINITE && m.status != ZM_STOPPED &&
        m.status != ZM_BELOW_NESTED)
      return name + ": a standard error is NaN, but the status is " + std::to_string(m.status);
    // Every element is read, so that a short array is caught.
    double sum = 0;
    for (std::size_t i = 0; i < np; ++i) sum += m.estimates[i];
    const auto ns2 = static_cast<std::size_t>(res.nsubj);
    for (std::size_t i = 0; i < ns2 * static_cast<std::size_t>(m.neb); ++i) sum += m.eb_mean[i];
    for (std::size_t i = 0; i < ns2 * packed(m.neb); ++i) sum += m.eb_var[i];
    for (int i = 0; i < c.n; ++i) sum += m.resid[i] + m.fitted[i] + m.ws_var[i];
    for (int i = 0; i < m.q; ++i) sum += m.re_sd[i];
    for (int i = 0; i < m.ncorr; ++i) sum += m.re_cor[i] + m.re_cor_se[i];
    if (sum == 1.2345e300) return "";  // keeps the reads
  }
  return "";
}

// zm_predict on the data of an accepted fit: at level 1 each model's fitted means and WS
// variances to the bit (a fit whose identifiers name several subjects is refused, the outputs
// untouched), at level 0 accepted; nothing written past n.
std::string predictions(const call& c, const zm_settings& st, const zm_results& res) {
  const zm_data d = dataof(c);
  const std::size_t n = static_cast<std::size_t>(c.n);
  std::vector<int> seen(res.subject_ids, res.subject_ids + res.nsubj);
  std::sort(seen.begin(), seen.end());
  const bool unique = std::adjacent_find(seen.begin(), seen.end()) == seen.end();
  for (int k = 0; k < 3; ++k) {
    const zm_model& m = res.model[k];
    if (m.status == ZM_NOT_FITTED) continue;
    const std::string name = "zm_predict of model " + std::to_string(k + 1);
    for (int level = 0; level <= 1; ++level) {
      std::vector<double> mean(n + tailsize, unset), var(n + tailsize, unset);
      std::vector<int> unknown(n + tailsize, -7);
      char msg[256] = "";
      const int rc = zm_predict(&res, &st, k + 1, &d, level, mean.data(), var.data(), unknown.data(), msg, sizeof msg);
      const bool written = !std::all_of(mean.begin(), mean.end(), isunset) ||
                           !std::all_of(var.begin(), var.end(), isunset) ||
                           !std::all_of(unknown.begin(), unknown.end(), [](int v) { return v == -7; });
      if (level == 1 && !unique) {
        if (rc != ZM_EINVAL || std::strstr(msg, "names several subjects") == nullptr)
          return name + " accepted identifiers of several subjects (" + printable(msg) + ")";
        if (written) return name + " refused but wrote an output";
        continue;
      }
      if (rc != ZM_OK) return name + " at level " + std::to_string(level) + " refused: " + printable(msg);
      for (std::size_t e = n; e < n + tailsize; ++e)
        if (!isunset(mean[e]) || !isunset(var[e]) || unknown[e] != -7) return name + " wrote past n";
      if (std::any_of(unknown.begin(), unknown.begin() + static_cast<std::ptrdiff_t>(n), [](int v) { return v != 0; }))
        return name + " flags a subject of the fit as unknown";
      if (level == 1 && (!samearray(mean.data(), m.fitted, n) || !samearray(var.data(), m.ws_var, n)))
        return name + " at level 1 is not the fit's fitted means and WS variances";
    }
  }
  return "";
}

}  // namespace

std::string fuzzzmfit(fuzzinput in) {
  bytes b{in};
  call c = choose(b);
  choosez(b, c);
  const call before = c;
  const std::string what = describe(c);

  std::vector<char> msg(c.msgsize + guard, guardbyte);
  zm_results dummy{};
  zm_results* res = &dummy;
  watch w;
  w.stopat = c.stopat;
  const int rc = fit(c, c.st, &res, c.callback ? &w : nullptr, c.nomsg ? nullptr : msg.data(), c.msgsize);

  if (c.ids != before.ids || !samebits(c.y, before.y) || !samebits(c.x, before.x) || !samebits(c.u, before.u) ||
      !samebits(c.w, before.w) || !samebits(c.z, before.z))
    return "zm_fit changed its data" + what;
  if (!std::all_of(msg.begin() + static_cast<std::ptrdiff_t>(c.msgsize), msg.end(),
                   [](char ch) { return ch == guardbyte; }))
    return "zm_fit wrote its message past message_size" + what;
  const bool terminated = c.msgsize == 0 || std::memchr(msg.data(), '\0', c.msgsize) != nullptr;
  if (!c.nomsg && !terminated) return "zm_fit left its message without a NUL" + what;
  if (w.callsafterstop) return "the progress callback was called after it asked to stop" + what;
  if (w.badline) return "the progress callback got a line out of order" + what;
  if (w.otherthread) return "the progress callback ran on another thread" + what;

  const std::string why = refusable(c);
  if (!why.empty()) {
    if (rc != ZM_EINVAL) return "zm_fit returned " + std::to_string(rc) + " for a call with " + why + what;
    if (!c.noresults && res != nullptr) return "zm_fit refused without setting *results to NULL" + what;
    if (!c.nomsg && c.msgsize >= 2 && msg[0] == '\0') return "zm_fit refused with an empty message" + what;
    if (w.calls > 0) return "zm_fit refused but called the progress callback" + what;
    return "";
  }
  if (rc != ZM_OK) {
    const std::string text = c.nomsg || c.msgsize == 0 ? "" : std::string(msg.data());
    return "zm_fit returned " + std::to_string(rc) + " (" + printable(text) + ") for a call it must accept" + what;
  }
  if (res == nullptr || res == &dummy) return "zm_fit returned ZM_OK without results" + what;
  const zm_settings st = c.nosettings ? zm_settings_default() : c.st;
  std::string bad = goodresults(c, st, *res, w);
  if (bad.empty()) bad = predictions(c, st, *res);
  if (bad.empty() && c.rethread && !c.callback) {
    // The fit is the same for any number of threads.
    zm_settings other = st;
    other.threads = st.threads == 1 ? 4 : 1;
    zm_results* again = nullptr;
    call c2 = c;
    c2.nosettings = false;
    if (fit(c2, other, &again, nullptr, nullptr, 0) != ZM_OK || again == nullptr)
      bad = "the call with other threads was not accepted";
    else if (std::string d = samefit(*res, *again); !d.empty())
      bad = "threads " + std::to_string(st.threads) + " and " + std::to_string(other.threads) + ": " + d;
    zm_results_free(again);
  }
  zm_results_free(res);
  return bad.empty() ? "" : "zm_fit: " + bad + what;
}

}  // namespace zelmoran

namespace zelmoran {

namespace {

constexpr std::size_t tail = 4;  // elements behind every output array that must stay unset

// A zm_loglik call on top of a call's data and settings.
struct passcall {
  int model = 1, npar = 0, first = 0, count = 0;
  int split = 0;  // the range is also passed in two parts, split at first + split % (count + 1)
  bool noparams = false, rethread = false;
  bool out[4] = {true, true, true, true};  // loglik, gradient, der2a, der2b passed
  std::vector<double> params;
};

// A parameter: mostly multiples of 1/16 in -4..4, else large, huge, tiny or not finite.
double parameter(std::uint8_t b) {
  constexpr double inf = std::numeric_limits<double>::infinity(), big = std::numeric_limits<double>::max();
  const double odd[16] = {40,   -40,    700, -700, 1e10, -1e10, 1e300, -1e300, big, -big, 1e-300,
                          -0.0, std::numeric_limits<double>::quiet_NaN(), inf, -inf, 0.5};
  return b >= 240 ? odd[b - 240] : (b % 128 - 64) / 16.0;
}

// Parameters of model 1..3 for the call's design.
long long modelpar(const call& c, const zm_settings& st, int model) {
  return static_cast<long long>(c.p) + st.mean_intercept + c.r + st.bs_intercept +
         (model == 1 ? 1 : c.s + st.ws_intercept) + (model == 3 ? st.ncov + 1 : 0);
}

passcall choosepass(bytes& b, const call& c, const zm_settings& st) {
  passcall q;
  const std::uint8_t bm = b.next();
  q.model = bm >= 250 ? (bm == 250 ? 0 : bm == 251 ? 4 : -1) : 1 + bm % 3;
  const long long want = modelpar(c, st, std::clamp(q.model, 1, 3));
  const std::uint8_t bp = b.next();
  q.npar = static_cast<int>(std::clamp(want + (bp == 252 ? -1 : bp == 253 ? 1 : bp == 254 ? -want : 0), -1LL, 64LL));
  q.noparams = bp == 255;
  const std::uint8_t bo = b.next();
  for (int k = 0; k < 4; ++k) q.out[k] = (bo >> k & 1) == 0;
  q.rethread = (bo & 0x70) == 0x70;  // one call in eight is repeated with another thread count
  const int nc2 = runs(c.ids);
  const std::uint8_t bf = b.next();
  const int firsts[6] = {-1, nc2, nc2 + 1, std::numeric_limits<int>::max(), std::numeric_limits<int>::min(), 0};
  q.first = bf >= 250 ? firsts[bf - 250] : bf % (nc2 + 1);
  const int room = nc2 - std::clamp(q.first, 0, nc2);
  const std::uint8_t bc = b.next();
  const int counts[6] = {-1, room + 1, std::numeric_limits<int>::max(), 0, std::numeric_limits<int>::min(), room};
  q.count = bc >= 250 ? counts[bc - 250] : bc % (room + 1);
  q.split = b.next();
  for (int k = 0; k < q.npar; ++k) q.params.push_back(parameter(b.next()));
  return q;
}

// The reason zm_loglik must refuse the call, or "".
std::string refusablepass(const call& c, const zm_settings& st, const passcall& q) {
  if (std::string why = baddata(c); !why.empty()) return why;
  if (c.nz > 0) return "columns of z";
  if (q.model < 1 || q.model > 3) return "model not 1, 2 or 3";
  if (q.npar != modelpar(c, st, q.model)) return "npar not the model's";
  if (q.noparams) return "params NULL";
  const long long nc2 = runs(c.ids);
  if (q.first < 0 || q.count < 0 || q.first + static_cast<long long>(q.count) > nc2) return "subjects out of range";
  return "";
}

std::string describepass(const passcall& q) {
  std::string s = " [model " + std::to_string(q.model) + " npar " + std::to_string(q.npar) + " subjects " +
                  std::to_string(q.first) + " +" + std::to_string(q.count) + " outputs ";
  for (const bool o : q.out) s += o ? '1' : '0';
  s += q.noparams ? " params NULL" : " params";
  for (const double v : q.params) {
    s += ' ';
    s += real(v);
  }
  s += ']';
  return s;
}

// Length of output k (0 loglik, 1 gradient, 2 der2a, 3 der2b) for npar parameters.
std::size_t outlen(int k, int npar) {
  const std::size_t n = static_cast<std::size_t>(std::max(npar, 0));
  return k == 0 ? 1 : k == 1 ? n : n * (n + 1) / 2;
}

const char* outname(int k) {
  static const char* const names[4] = {"loglik", "gradient", "der2a", "der2b"};
  return names[k];
}

// The outputs of one pass, each with its tail, unset before the call.
struct passout {
  std::vector<double> v[4];
};

// zm_loglik over subjects first .. first + count - 1 with the call's pointers (settings st, NULL
// when the call passes none), the outputs named by out.
int runpass(const call& c, const zm_settings* st, const passcall& q, int first, int count, const bool (&out)[4],
            passout& o, char* msg, std::size_t size) {
  double* at[4];
  for (int k = 0; k < 4; ++k) {
    o.v[k].assign(outlen(k, q.npar) + tail, unset);
    at[k] = out[k] ? o.v[k].data() : nullptr;
  }
  const zm_data d = dataof(c);
  static const double none = 0;
  const double* params = q.noparams ? nullptr : q.params.empty() ? &none : q.params.data();
  return zm_loglik(c.nodata ? nullptr : &d, st, q.model, params, q.npar, first, count, at[0], at[1], at[2], at[3], msg,
                   size);
}

// "" when a pass over a range agrees with the sum of the passes over its subjects subj[from .. to):
// within 1e-12 of the terms' magnitude where every term is finite, not finite where one is not.
std::string addsup(const passout& range, const std::vector<passout>& subj, std::size_t from, std::size_t to, int npar,
                   const std::string& what) {
  for (int k = 0; k < 4; ++k)
    for (std::size_t e = 0; e < outlen(k, npar); ++e) {
      double sum = 0, size = 0;
      bool finite = true;
      for (std::size_t i = from; i < to; ++i) {
        const double t = subj[i].v[k][e];
        finite = finite && std::isfinite(t);
        sum += t;
        size += std::fabs(t);
      }
      const double v = range.v[k][e];
      const std::string at = what + ": " + outname(k) + "[" + std::to_string(e) + "] = " + real(v);
      if (!finite) {
        if (std::isfinite(v)) return at + " although a subject's term is not finite";
      } else if (size < std::numeric_limits<double>::max() / 4 && !(std::fabs(v - sum) <= 1e-12 * size)) {
        return at + ", its subjects add up to " + real(sum);
      }
    }
  return "";
}

}  // namespace

std::string fuzzzmloglik(fuzzinput in) {
  bytes b{in};
  call c = choose(b);
  const zm_settings first = c.nosettings ? zm_settings_default() : c.st;
  const passcall q = choosepass(b, c, first);
  choosez(b, c);
  const zm_settings st = c.nosettings ? zm_settings_default() : c.st;
  const call before = c;
  const std::vector<double> params = q.params;
  const std::string what = describe(c) + describepass(q);
  const zm_settings* given = c.nosettings ? nullptr : &c.st;

  std::vector<char> msg(c.msgsize + guard, guardbyte);
  passout o;
  const int rc = runpass(c, given, q, q.first, q.count, q.out, o, c.nomsg ? nullptr : msg.data(), c.msgsize);

  if (c.ids != before.ids || !samebits(c.y, before.y) || !samebits(c.x, before.x) || !samebits(c.u, before.u) ||
      !samebits(c.w, before.w) || !samebits(q.params, params))
    return "zm_loglik changed its data or parameters" + what;
  if (!std::all_of(msg.begin() + static_cast<std::ptrdiff_t>(c.msgsize), msg.end(),
                   [](char ch) { return ch == guardbyte; }))
    return "zm_loglik wrote its message past message_size" + what;
  if (!c.nomsg && c.msgsize > 0 && std::memchr(msg.data(), '\0', c.msgsize) == nullptr)
    return "zm_loglik left its message without a NUL" + what;
  for (int k = 0; k < 4; ++k)
    for (std::size_t e = outlen(k, q.npar); e < o.v[k].size(); ++e)
      if (!isunset(o.v[k][e])) return std::string("zm_loglik wrote past the end of ") + outname(k) + what;

  const std::string why = refusablepass(c, st, q);
  if (!why.empty()) {
    if (rc != ZM_EINVAL) return "zm_loglik returned " + std::to_string(rc) + " for a call with " + why + what;
    for (int k = 0; k < 4; ++k)
      if (!std::all_of(o.v[k].begin(), o.v[k].end(), isunset))
        return std::string("zm_loglik refused but wrote ") + outname(k) + what;
    if (!c.nomsg && c.msgsize >= 2 && msg[0] == '\0') return "zm_loglik refused with an empty message" + what;
    return "";
  }
  if (rc != ZM_OK) {
    char text[256] = "";
    passout again;
    runpass(c, given, q, q.first, q.count, q.out, again, text, sizeof text);
    // A design that is not of full rank is refused as zm_fit refuses it, naming the column.
    if (rc == ZM_EINVAL && std::strstr(text, ": column ") != nullptr) return "";
    return "zm_loglik returned " + std::to_string(rc) + " (" + printable(text) + ") for a call it must accept" + what;
  }
  for (int k = 0; k < 4; ++k)
    if (q.out[k])
      for (std::size_t e = 0; e < outlen(k, q.npar); ++e)
        if (isunset(o.v[k][e])) return std::string("zm_loglik did not write ") + outname(k) + what;
  if (q.count == 0) {
    for (int k = 0; k < 4; ++k)
      if (q.out[k])
        for (std::size_t e = 0; e < outlen(k, q.npar); ++e)
          if (o.v[k][e] != 0)
            return std::string("the pass over no subjects gives ") + outname(k) + " = " + real(o.v[k][e]) + what;
    return "";
  }

  // The whole range with every output, each subject alone, and the range in two parts.
  const bool all[4] = {true, true, true, true};
  passout whole, part1, part2;
  std::vector<passout> subj(static_cast<std::size_t>(q.count));
  const int split = q.first + q.split % (q.count + 1);
  bool ok = runpass(c, given, q, q.first, q.count, all, whole, nullptr, 0) == ZM_OK &&
            runpass(c, given, q, q.first, split - q.first, all, part1, nullptr, 0) == ZM_OK &&
            runpass(c, given, q, split, q.first + q.count - split, all, part2, nullptr, 0) == ZM_OK;
  for (int i = 0; i < q.count && ok; ++i)
    ok = runpass(c, given, q, q.first + i, 1, all, subj[static_cast<std::size_t>(i)], nullptr, 0) == ZM_OK;
  if (!ok) return "zm_loglik refused a part of a range it accepted" + what;
  for (int k = 0; k < 4; ++k)
    if (q.out[k] && !samebits(o.v[k], whole.v[k]))
      return std::string("zm_loglik gave another ") + outname(k) + " when all outputs are asked for" + what;
  const std::size_t cut = static_cast<std::size_t>(split - q.first), n = subj.size();
  for (const auto& [range, from, to, name] : {std::tuple{&whole, std::size_t{0}, n, "the whole range"},
                                              std::tuple{&part1, std::size_t{0}, cut, "its first part"},
                                              std::tuple{&part2, cut, n, "its second part"}})
    if (std::string bad = addsup(*range, subj, from, to, q.npar, name); !bad.empty())
      return "zm_loglik: " + bad + " (split at " + std::to_string(split) + ")" + what;

  if (q.rethread) {
    // The pass is the same for any number of threads.
    zm_settings other = st;
    other.threads = st.threads == 1 ? 3 : 1;
    passout again;
    if (runpass(c, &other, q, q.first, q.count, all, again, nullptr, 0) != ZM_OK)
      return "the pass with other threads was refused" + what;
    for (int k = 0; k < 4; ++k)
      if (!samebits(again.v[k], whole.v[k]))
        return "threads " + std::to_string(st.threads) + " and " + std::to_string(other.threads) + " give another " +
               outname(k) + what;
  }
  return "";
}

}  // namespace zelmoran
