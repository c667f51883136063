// The run sequence of the command-line program.
#include "cli/run.h"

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

namespace zelmoran {

namespace {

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
  if (const std::string why = checkset(fitof(st)); !why.empty())
    throw runerror("settings not usable: " + why);

  readat(st, pr.md);
  modeldata& md = pr.md;
  prepstart(md.y, md.idni, md.nobs, md.nc2, md.x, md.u, md.w, pr.p, pr.r, pr.s, st.ncov, st.ncent, pr);
  if (!(pr.stdy > 0)) {
    std::string label = st.ylabel;
    while (!label.empty() && label.back() == ' ') label.pop_back();
    throw runerror(trimname(st.filedat) + ": the outcome " + label +
                   " does not vary (one value in every record): there is no variance to fit");
  }
}

std::vector<std::string> estimate(const settings& st, prepared& pr) {
  reportout io;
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
  return io.failures;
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

std::vector<std::string> runprogram(const std::string& defpath) {
  settings st;
  deflines lines;
  readdef(defpath, st, lines);
  checkdef(st, defpath, lines);
  writedef(st);
  prepared pr;
  prepare(st, pr);
  printdesc(st, pr);
  const std::vector<std::string> failures = estimate(st, pr);
  joinreport(st.fileout);
  return failures;
}

}  // namespace zelmoran
