// The run sequence of the command-line program.
#include "cli/run.h"

#include <cmath>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "cli/printdesc.h"
#include "engine/engine.h"
#include "engine/report.h"
#include "prep/prep.h"
#include "start/start.h"

namespace zelmoran {

namespace {

// The four column statistics of the nobs x cols matrix a, before any standardization.
void colstats(const std::vector<double>& a, int nobs, int cols, std::vector<double>& m,
              std::vector<double>& sd, std::vector<double>& minv, std::vector<double>& maxv) {
  const std::size_t n = static_cast<std::size_t>(cols);
  m.assign(n, 0.0);
  sd.assign(n, 0.0);
  minv.assign(n, 0.0);
  maxv.assign(n, 0.0);
  if (cols > 0) descripc(a, nobs, cols, m, sd, minv, maxv);
}

// The whole content of a file, or false when it cannot be read.
bool readall(const char* name, std::string& out) {
  std::FILE* f = std::fopen(name, "rb");
  if (!f) return false;
  out.clear();
  char buf[65536];
  std::size_t got;
  while ((got = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, got);
  const bool ok = !std::ferror(f);
  std::fclose(f);
  return ok;
}

// True when both names exist and refer to the same file.
bool samefile(const std::string& a, const char* b) {
  std::error_code ec;
  return std::filesystem::equivalent(a, b, ec) && !ec;
}

}  // namespace

void prepare(const settings& st, prepared& pr) {
  // Intercept bookkeeping: the counts as read, then the column counts with the intercepts.
  pr.pold = st.p;
  pr.rold = st.r;
  pr.sold = st.s;
  pr.p = st.p + (st.pnint != 1 ? 1 : 0);
  pr.r = st.r + (st.rnint != 1 ? 1 : 0);
  pr.s = st.s + (st.snint != 1 ? 1 : 0);
  pr.ns = st.ncov + 1;
  // The starting-value steps need a column in every sub-model and one of the three scale layouts.
  if (st.p < 0 || st.r < 0 || st.s < 0 || pr.p < 1 || pr.r < 1 || pr.s < 1 || st.ncov < 0 ||
      st.ncov > 2)
    throw runerror(
        "settings not usable: every sub-model needs a column and ncov must be 0, 1 or 2");

  readat(st, pr.md);
  modeldata& md = pr.md;
  const int nobs = md.nobs;
  const int nc2 = md.nc2;

  // Subject summaries from the raw outcome; non-finite ones would poison the scale start values.
  std::vector<double> idmv(2 * static_cast<std::size_t>(nc2));
  submandv(md.y, md.idni, nc2, idmv, pr.rcorrin, pr.sdlvin);
  pr.rcorr = pr.rcorrin;
  pr.sdlv = pr.sdlvin;
  // rcorr enters the starting values only when the WS variance depends on the location effect.
  const bool changed = guardstart(pr.rcorr, pr.sdlv);
  pr.guarded = changed && (!(std::isfinite(pr.sdlvin) && pr.sdlvin > 0) || st.ncov >= 1);

  // Statistics of y, by the same formulas as the covariate columns; y is never standardized.
  double ys[4] = {0, 0, 0, 0};
  descripc(md.y, nobs, 1, std::span<double>(ys, 1), std::span<double>(ys + 1, 1),
           std::span<double>(ys + 2, 1), std::span<double>(ys + 3, 1));
  pr.meany = ys[0];
  pr.stdy = ys[1];
  pr.miny = ys[2];
  pr.maxy = ys[3];

  // Covariate statistics before standardization, then standardization in place.
  colstats(md.x, nobs, pr.p, pr.meanx, pr.stdx, pr.minx, pr.maxx);
  if (st.ncent == 1 && pr.p > 0) standz(md.x, nobs, pr.p, pr.meanx, pr.stdx);
  colstats(md.u, nobs, pr.r, pr.meanu, pr.stdu, pr.minu, pr.maxu);
  if (st.ncent == 1 && pr.r > 0) standz(md.u, nobs, pr.r, pr.meanu, pr.stdu);
  colstats(md.w, nobs, pr.s, pr.meanw, pr.stdw, pr.minw, pr.maxw);
  if (st.ncent == 1 && pr.s > 0) standz(md.w, nobs, pr.s, pr.meanw, pr.stdw);

  // Least-squares starting values, then the random-intercept EM, which refines beta and takes
  // alpha(1) and tau(1) as its log BS and log WS variances.
  pr.beta.assign(static_cast<std::size_t>(pr.p), 0.0);
  startbeta(md.y, md.x, nobs, pr.p, pr.beta);
  pr.tau.assign(static_cast<std::size_t>(pr.s), 0.0);
  pr.spar.assign(static_cast<std::size_t>(pr.ns), 0.0);
  pr.alpha.assign(static_cast<std::size_t>(pr.r), 0.0);
  {
    std::vector<double> tempr2(static_cast<std::size_t>(nobs));
    starttau(md.y, md.x, md.w, nobs, pr.p, pr.s, pr.ns, pr.sdlv, pr.rcorr, pr.tau, tempr2, pr.errv,
             pr.spar, pr.beta);
    startalpha(md.u, tempr2, pr.errv, nobs, pr.r, pr.alpha);
  }
  pr.thetaem.assign(static_cast<std::size_t>(nc2), 0.0);
  pr.pvarem.assign(static_cast<std::size_t>(nc2), 0.0);
  randintem(md.y, md.x, md.idni, nc2, nobs, pr.p, pr.beta, pr.alpha[0], pr.tau[0], pr.thetaem,
            pr.pvarem);
}

void estimate(const settings& st, prepared& pr) {
  engineio io;
  io.blab = st.blab;
  io.alab = st.alab;
  io.tlab = st.tlab;
  io.pnint = st.pnint;
  io.rnint = st.rnint;
  io.snint = st.snint;
  io.idni = pr.md.idni;
  io.nc2 = pr.md.nc2;
  const enginesettings set{.conv = st.conv,
                           .nq = st.nq,
                           .aquad = st.aquad,
                           .maxit = st.maxit,
                           .ncent = st.ncent,
                           .ncov = st.ncov,
                           .ridgein = 0.0,
                           .reset3 = resetprog};
  reportopen(io);
  int s = pr.s;
  zelmoranest(pr.md.idni, pr.md.y, pr.md.x, pr.md.u, pr.md.w, pr.md.nc2, pr.p, pr.r, s, set,
              pr.thetaem, pr.pvarem, pr.beta, pr.alpha, pr.tau, pr.spar, io);
  reportclose(io);
}

void joinreport(const std::string& fileout) {
  const std::string name = trimname(fileout);
  std::string first, second;
  if (!readall(half1name, first))
    throw runerror(std::string("cannot read the report half ") + half1name + "; report file '" +
                   name + "' not written");
  if (!readall(half2name, second))
    throw runerror(std::string("cannot read the report half ") + half2name + "; report file '" +
                   name + "' not written");
  const std::string kept = std::string("; ") + half1name + " and " + half2name + " kept";
  if (name.empty()) throw runerror("the report file name is empty" + kept);

  // A report named after one of the halves replaces that half; it must then not be removed.
  const bool same1 = samefile(name, half1name);
  const bool same2 = samefile(name, half2name);

  std::FILE* f = std::fopen(name.c_str(), "wb");
  if (!f)
    throw runerror("cannot write the report file '" + name + "': " + std::strerror(errno) + kept);
  bool ok = std::fwrite(first.data(), 1, first.size(), f) == first.size() &&
            std::fwrite(second.data(), 1, second.size(), f) == second.size();
  int werr = ok ? 0 : errno;
  if (std::fclose(f) != 0) {
    if (ok) werr = errno;
    ok = false;
  }
  if (!ok) {
    if (!same1 && !same2) std::remove(name.c_str());  // no partial report under that name
    throw runerror("cannot write the report file '" + name +
                   "': " + std::strerror(werr ? werr : EIO) + kept);
  }
  if (!same1) std::remove(half1name);
  if (!same2) std::remove(half2name);
}

void runprogram(const std::string& defpath) {
  settings st;
  deflines lines;
  readdef(defpath, st, lines);
  checkdef(st, defpath, lines);
  writedef(st);
  prepared pr;
  prepare(st, pr);
  printdesc(st, pr);
  estimate(st, pr);
  joinreport(st.fileout);
}

}  // namespace zelmoran
