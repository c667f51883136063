// The data file through readat, in one chunk and in many, and the cluster index it builds.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "cli/readat.h"
#include "cli/settings.h"
#include "fuzz/checks.h"
#include "fuzz/fuzzutil.h"
#include "kernel/kernel.h"

namespace zelmoran {

namespace {

constexpr int maxvar = 40;  // largest nvar of a fuzz input, so that records stay short
constexpr int maxcount = 6;  // largest p, r, s

// The settings line: nvar p r s pnint rnint snint miss id2ind yind, the p + r + s positions, and
// when miss = 1 ymiss and the p + r + s codes; optionally then the random-effect columns: the word
// RANDOM, nz, znint, the nz positions and when miss = 1 their nz codes. False when it does not hold them.
bool readhead(const std::string& line, settings& st) {
  std::istringstream is(line);
  std::vector<std::string> tok;
  for (std::string t; is >> t;) tok.push_back(t);
  std::size_t k = 0;
  const auto integer = [&](int& v, int lo, int hi) {
    if (k >= tok.size()) return false;
    char* end = nullptr;
    const long x = std::strtol(tok[k].c_str(), &end, 10);
    if (*end != '\0' || x < lo || x > hi) return false;
    v = static_cast<int>(x);
    ++k;
    return true;
  };
  const auto real = [&](double& v) {
    if (k >= tok.size()) return false;
    char* end = nullptr;
    v = std::strtod(tok[k].c_str(), &end);
    if (*end != '\0') return false;
    ++k;
    return true;
  };
  constexpr int big = 1000000;
  if (!integer(st.nvar, -1, maxvar) || !integer(st.p, -1, maxcount) || !integer(st.r, -1, maxcount) ||
      !integer(st.s, -1, maxcount) || !integer(st.pnint, -1, 2) || !integer(st.rnint, -1, 2) ||
      !integer(st.snint, -1, 2) || !integer(st.miss, 0, 1) || !integer(st.id2ind, -big, big) ||
      !integer(st.yind, -big, big))
    return false;
  const auto list = [&](std::vector<int>& v, int n) {
    v.assign(static_cast<std::size_t>(std::max(n, 0)), 0);
    for (int& x : v)
      if (!integer(x, -big, big)) return false;
    return true;
  };
  if (!list(st.xind, st.p) || !list(st.uind, st.r) || !list(st.wind, st.s)) return false;
  if (st.miss == 1) {
    if (!real(st.ymiss)) return false;
    for (auto [m, n] : {std::pair{&st.xmiss, st.p}, {&st.umiss, st.r}, {&st.wmiss, st.s}}) {
      m->assign(static_cast<std::size_t>(std::max(n, 0)), 0.0);
      for (double& x : *m)
        if (!real(x)) return false;
    }
  }
  if (k < tok.size() && tok[k] == "RANDOM") {
    ++k;
    st.random = true;
    if (!integer(st.nz, -1, maxcount) || !integer(st.znint, -1, 2) || !list(st.zind, st.nz)) return false;
    if (st.miss == 1) {
      st.zmiss.assign(static_cast<std::size_t>(std::max(st.nz, 0)), 0.0);
      for (double& x : st.zmiss)
        if (!real(x)) return false;
    }
  }
  return true;
}

// True when a value of column col (0-based) of the nobs-row matrix m holds code.
bool holds(const std::vector<double>& m, std::size_t nobs, std::size_t col, double code) {
  for (std::size_t i = 0; i < nobs; ++i)
    if (fp_equal(m[col * nobs + i], code)) return true;
  return false;
}

// "" when every row of cluster c has trunc(m[col]) equal to the cluster's identifier.
std::string idcolumn(const modeldata& md, const std::vector<double>& m, std::size_t col, const char* what) {
  const auto nobs = static_cast<std::size_t>(md.nobs), nc2 = static_cast<std::size_t>(md.nc2);
  std::size_t row = 0;
  for (std::size_t c = 0; c < nc2; ++c)
    for (int k = 0; k < md.idni[nc2 + c]; ++k, ++row)
      if (std::trunc(m[col * nobs + row]) != md.idni[c])
        return "row " + std::to_string(row + 1) + " is in cluster " + std::to_string(c + 1) + " (identifier " +
               std::to_string(md.idni[c]) + ") but its identifier, also " + what + ", is " +
               std::to_string(m[col * nobs + row]);
  return "";
}

// The properties of a successful read.
std::string goodread(const settings& st, const modeldata& md) {
  if (md.nobs < 1 || md.nc2 < 1 || md.nc2 > md.nobs) return "nobs or nc2 out of range";
  const auto nobs = static_cast<std::size_t>(md.nobs), nc2 = static_cast<std::size_t>(md.nc2);
  const std::size_t x0 = st.pnint != 1, u0 = st.rnint != 1, w0 = st.snint != 1;
  const std::size_t z0 = st.random && st.znint != 1;
  const std::size_t zcols = st.random ? static_cast<std::size_t>(st.nz) + z0 : 0;
  const auto cols = [](int n, std::size_t one) { return static_cast<std::size_t>(n) + one; };
  if (md.y.size() != nobs || md.x.size() != nobs * cols(st.p, x0) || md.u.size() != nobs * cols(st.r, u0) ||
      md.w.size() != nobs * cols(st.s, w0) || md.z.size() != nobs * zcols || md.idni.size() != 2 * nc2)
    return "an array is not at its exact size";
  long long sum = 0;
  int maxk = 0;
  for (std::size_t c = 0; c < nc2; ++c) {
    const int k = md.idni[nc2 + c];
    if (k < 1) return "cluster " + std::to_string(c + 1) + " has " + std::to_string(k) + " observations";
    sum += k;
    maxk = std::max(maxk, k);
  }
  if (sum != md.nobs)
    return "the cluster counts sum to " + std::to_string(sum) + ", nobs is " + std::to_string(md.nobs);
  if (maxk != md.maxk) return "maxk is " + std::to_string(md.maxk) + ", the largest cluster " + std::to_string(maxk);
  const bool hasbs = st.r > 0 || st.rnint != 1;
  for (std::size_t c = 1; c < nc2; ++c) {
    if (hasbs && md.idni[c] == md.idni[c - 1])
      return "clusters " + std::to_string(c) + " and " + std::to_string(c + 1) + " are adjacent with identifier " +
             std::to_string(md.idni[c]);
  }
  if (!hasbs && maxk != 1) return "without a BS variance model a cluster holds more than one record";

  for (const auto* m : {&md.y, &md.x, &md.u, &md.w, &md.z})
    if (!std::all_of(m->begin(), m->end(), [](double v) { return std::isfinite(v); }))
      return "a kept value is not finite";
  // The three covariate matrices with their positions, codes and intercept column.
  struct block {
    const std::vector<double>& m;
    const std::vector<int>& ind;
    const std::vector<double>& codes;
    std::size_t one;
  };
  const block blocks[4] = {{md.x, st.xind, st.xmiss, x0},
                           {md.u, st.uind, st.umiss, u0},
                           {md.w, st.wind, st.wmiss, w0},
                           {md.z, st.zind, st.zmiss, z0}};
  for (const block& bl : blocks)
    if (bl.one && !std::all_of(bl.m.begin(), bl.m.begin() + static_cast<std::ptrdiff_t>(nobs),
                               [](double v) { return v == 1.0; }))
      return "an intercept column holds a value other than 1";

  if (st.miss == 1) {
    if (holds(md.y, nobs, 0, st.ymiss)) return "a kept record holds ymiss";
    for (const block& bl : blocks)
      for (std::size_t k = 0; k < bl.codes.size(); ++k)
        if (holds(bl.m, nobs, k + bl.one, bl.codes[k])) return "a kept record holds a covariate's missing-value code";
  }

  // Where the identifier is also read as a value, the runs can be checked against the data.
  if (hasbs) {
    if (st.yind == st.id2ind)
      if (std::string bad = idcolumn(md, md.y, 0, "the dependent variable"); !bad.empty()) return bad;
    for (const block& bl : blocks)
      for (std::size_t k = 0; k < bl.ind.size(); ++k)
        if (bl.ind[k] == st.id2ind)
          if (std::string bad = idcolumn(md, bl.m, k + bl.one, "a covariate"); !bad.empty()) return bad;
  }
  return "";
}

}  // namespace

std::string fuzzdatafile(fuzzinput in) {
  const auto text = reinterpret_cast<const char*>(in.data());
  const auto eol = std::find(text, text + in.size(), '\n');
  if (eol == text + in.size()) return "";
  settings st;
  if (!readhead(std::string(text, eol), st)) return "";

  const std::string path = fuzzdir() + "/data.dat";
  if (!putfile(path, in.subspan(static_cast<std::size_t>(eol + 1 - text)))) return "cannot write " + path;
  st.filedat = path;

  // Chunks of a few bytes on three threads give what one chunk on one thread gives.
  modeldata chunked;
  std::string chunkedrefusal;
  try {
    readat(st, chunked, readopts{3, 7});
  } catch (const runerror& e) {
    chunkedrefusal = e.what();
  } catch (const std::exception& e) {
    return "readat in chunks failed with an exception that is not a refusal: " + printable(e.what());
  }
  modeldata md;
  md.nobs = -7;
  md.y = {42.0};
  try {
    readat(st, md);
  } catch (const runerror& e) {
    if (md.nobs != -7 || md.y != std::vector<double>{42.0} || !md.x.empty() || !md.idni.empty())
      return "readat refused but changed its result: " + printable(e.what());
    if (chunkedrefusal != e.what())
      return "readat in chunks says " + printable(chunkedrefusal) + ", in one " + printable(e.what());
    return refusal("readat", e.what(), path);
  } catch (const std::exception& e) {
    return "readat failed with an exception that is not a refusal: " + printable(e.what());
  }
  if (!chunkedrefusal.empty()) return "readat in chunks refused, in one not: " + printable(chunkedrefusal);
  if (chunked.y != md.y || chunked.x != md.x || chunked.u != md.u || chunked.w != md.w ||
      chunked.z != md.z || chunked.idni != md.idni || chunked.nobs != md.nobs || chunked.nc2 != md.nc2 ||
      chunked.maxk != md.maxk || chunked.warnings != md.warnings)
    return "readat in chunks reads other data than in one";
  if (std::string bad = goodread(st, md); !bad.empty()) return "readat: " + bad;
  return "";
}

}  // namespace zelmoran
