// The run sequence of the command-line program.
#include "cli/run.h"

#include <array>
#include <cstdio>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "cli/printdesc.h"
#include "cli/report.h"
#include "engine/engine.h"
#include "prep/prep.h"

namespace zelmoran {

namespace {

// The names of the design's columns for messages: "the intercept", then the labels (trimmed).
std::array<std::vector<std::string>, 4> designnames(const settings& st) {
  const auto labels = [](int nint, const std::vector<std::string>& labs) {
    std::vector<std::string> names;
    if (nint != 1) names.push_back("the intercept");
    for (std::string l : labs) {
      while (!l.empty() && l.back() == ' ') l.pop_back();
      names.push_back(l);
    }
    return names;
  };
  return {labels(st.pnint, st.blab), labels(st.rnint, st.alab), labels(st.snint, st.tlab),
          labels(st.znint, st.zlab)};
}

// The design check of the data read, with the definition file's labels in the message.
void checkdata(const settings& st, const prepared& pr, int threads) {
  const modeldata& md = pr.md;
  const int q = st.several() ? pr.q : 0;
  const designfault f = checkdesign({.idni = md.idni,
                                     .y = md.y,
                                     .x = md.x,
                                     .u = md.u,
                                     .w = md.w,
                                     .nobs = md.nobs,
                                     .nc2 = md.nc2,
                                     .p = pr.p,
                                     .r = pr.r,
                                     .s = pr.s,
                                     .z = q > 0 ? std::span<const double>(md.z) : std::span<const double>(),
                                     .q = q},
                                    threads);
  if (f.what == designfault::kind::none) return;
  throw runerror(trimname(st.filedat) + ": " + designmessage(f, designnames(st)));
}

}  // namespace

designedit onedesign(prepared& pr) {
  modeldata& md = pr.md;
  return {md.idni, md.y, md.x, md.u, md.w, md.nobs, md.nc2, pr.p, pr.r, pr.s};
}

void prepare(const settings& st, prepared& pr, const prepareopts& opt) {
  // Intercept bookkeeping: the counts as read, then the column counts with the intercepts.
  pr.pold = st.p;
  pr.rold = st.r;
  pr.sold = st.s;
  pr.p = st.p + (st.pnint != 1 ? 1 : 0);
  pr.r = st.r + (st.rnint != 1 ? 1 : 0);
  pr.s = st.s + (st.snint != 1 ? 1 : 0);
  pr.ns = st.ncov + 1;
  // The starting-value steps need a column in every sub-model and one of the three scale layouts.
  if (const setfault fault = checkset(fitof(st)); fault.what != setfault::kind::none)
    throw runerror("settings not usable: " + fault.why);

  readat(st, pr.md, opt.read);
  modeldata& md = pr.md;
  if (opt.printwarnings)
    for (const std::string& w : md.warnings) std::fprintf(stderr, "zelmoran: warning: %s\n", w.c_str());
  pr.q = st.q();
  checkdata(st, pr, opt.read.threads);
  if (st.several()) {
    // The statistics of y, x, u, w and z for the report; the fit prepares the rest itself.
    prepcolumns(md.x, md.u, md.w, md.nobs, pr.p, pr.r, pr.s, 0, pr);
    double ys[4] = {0, 0, 0, 0};
    descripc(md.y, md.nobs, 1, {ys, 1}, {ys + 1, 1}, {ys + 2, 1}, {ys + 3, 1});
    pr.meany = ys[0], pr.stdy = ys[1], pr.miny = ys[2], pr.maxy = ys[3];
    for (auto* v : {&pr.meanz, &pr.stdz, &pr.minz, &pr.maxz}) v->assign(static_cast<std::size_t>(pr.q), 0.0);
    descripc(md.z, md.nobs, pr.q, pr.meanz, pr.stdz, pr.minz, pr.maxz);
  } else {
    prepstart(onedesign(pr), fitof(st, opt.read.threads), pr);
  }
  if (!(pr.stdy > 0)) {
    std::string label = st.ylabel;
    while (!label.empty() && label.back() == ' ') label.pop_back();
    throw runerror(trimname(st.filedat) + ": the outcome " + label +
                   " does not vary (one value in every record): there is no variance to fit");
  }
}

runfiles stageall(const std::string& fileout) {
  runfiles rf;
  const std::string name = trimname(fileout);
  rf.report = {stagefile(name, "report file"), name};
  rf.half2 = stagefile(name, "report file");
  rf.its = {stagefile(itsname, "result file"), itsname};
  rf.est = {stagefile(estname, "result file"), estname};
  rf.var = {stagefile(varname, "result file"), varname};
  rf.re1 = {stagefile(re1name, "result file"), re1name};
  rf.re2 = {stagefile(re2name, "result file"), re2name};
  journalstaged({rf.report.temp, rf.half2, rf.its.temp, rf.est.temp, rf.var.temp, rf.re1.temp,
                 rf.re2.temp});
  return rf;
}

std::vector<double> fittedumean(const settings& st, const prepared& pr) {
  std::vector<double> m(pr.meanu);
  for (std::size_t k = 0; k < m.size(); ++k)
    if (st.ncent == 1 && k < pr.stdu.size() && pr.stdu[k] > 0.0) m[k] = 0.0;
  return m;
}

runnotes estimate(const settings& st, prepared& pr, const runfiles& rf, int threads) {
  reportout io;
  io.blab = st.blab;
  io.alab = st.alab;
  io.tlab = st.tlab;
  io.pnint = st.pnint;
  io.rnint = st.rnint;
  io.snint = st.snint;
  io.zlab = st.zlab;
  io.znint = st.znint;
  io.umean = fittedumean(st, pr);
  io.idni = pr.md.idni;
  io.nc2 = pr.md.nc2;
  io.out2path = rf.half2;
  io.out2shown = rf.report.final;
  io.itspath = rf.its.temp;
  io.estpath = rf.est.temp;
  io.varpath = rf.var.temp;
  io.re1path = rf.re1.temp;
  io.re2path = rf.re2.temp;
  const fitsettings set = fitof(st, threads);
  reportopen(io);
  try {
    commitfiles({rf.its});
  } catch (...) {
    reportclose(io);
    throw;
  }
  try {
    if (st.several()) {
      const modeldata& md = pr.md;
      const auto names = designnames(st);
      const severalinput in{.design = {md.idni, md.y, md.x, md.u, md.w, md.nobs, md.nc2, pr.p, pr.r, pr.s, md.z, pr.q},
                            .labels = {names[0], names[1], names[2], names[3]}};
      fitseveral(in, set, io);
    } else {
      // Nothing reads the data as given after this: the internal problem is made in its arrays.
      const designview d = onedesign(pr);
      modeldata& md = pr.md;
      fitmodels(d, {std::move(md.y), std::move(md.x), std::move(md.u), std::move(md.w)}, set, pr, io);
    }
  } catch (...) {
    reportsettle(io);  // a failed write of the result blocks came first
    throw;
  }
  reportclose(io);
  return {io.failures, io.unconverged};
}

void joinreport(const runfiles& rf) {
  appendfile(rf.report.temp, rf.half2, rf.report.final);
  discardfile(rf.half2);
}

runnotes runprogram(const std::string& defpath, int threads) {
  // The working folder is locked, and an interrupted commit found there completed or undone,
  // before anything else; the report's folder is locked once its name is known.
  folderlocks locks;
  locks.hold({"."});
  recover(locks);
  settings st;
  deflines lines;
  readdef(defpath, st, lines);
  checkdef(st, defpath, lines);
  checknames(st, defpath, lines);
  if (locks.hold({".", folderof(trimname(st.fileout))})) recover(locks);
  const stageguard guard;  // whatever ends the run, no temporary file stays behind
  const runfiles rf = stageall(st.fileout);
  writedef(st);
  prepared pr;
  prepare(st, pr, {.read = {.threads = threads}, .printwarnings = true});
  printdesc(st, pr, rf.report.temp, rf.report.final);
  const runnotes failures = estimate(st, pr, rf, threads);
  joinreport(rf);
  checkstdout();
  std::vector<staged> results{rf.est, rf.var};
  if (pr.r > 0)
    results.push_back(rf.re2);
  else
    discardfile(rf.re2.temp);
  results.push_back(rf.re1);
  results.push_back(rf.report);
  commitset(results);
  return failures;
}

}  // namespace zelmoran
