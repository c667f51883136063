// The report's first half: heading, settings, descriptives and starting values.
#include "cli/printdesc.h"

#include <cmath>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "kernel/writer.h"

namespace zelmoran {

namespace {

// A text field of fixed width: cut, or padded with blanks on the right, so that an A-code prints it
// left-aligned as a fixed-length text would be.
std::string field(const std::string& text, std::size_t width) {
  // The width counts bytes. field("AGE", 8) gives "AGE" and five blanks; a text of ten bytes loses
  // its last two.
  std::string f = text.substr(0, width);
  f.resize(width, ' ');
  return f;
}

// Copies the values one by one into the list type that wput takes; an empty span gives an empty
// list.
std::vector<fitem> items(std::span<const double> v) { return {v.begin(), v.end()}; }

// The column heading of every statistics block.
void statshead(writer& w) {
  // The headings end in columns 21, 33, 45 and 57, where the numbers of the row format
  // "1X,A8,4F12.4" end: 1 + 8 + 12 = 21, then 12 more each. Change the two together.
  wtext(w, "                 mean         min         max     std dev");
  wtext(w, " --------------------------------------------------------");
}

// One covariate block: title, heading, one row per covariate, empty line. The statistics have
// one entry per column; with an intercept (nint != 1) column 1 is skipped and column i carries
// label i - 1.
void covblock(writer& w, const char* title, const std::vector<std::string>& lab, int nint, int cols,
              const std::vector<double>& mean, const std::vector<double>& minv,
              const std::vector<double>& maxv, const std::vector<double>& sd) {
  wtext(w, title);
  statshead(w);
  const int first = nint == 1 ? 0 : 1;
  for (int i = first; i < cols; ++i) {
    const std::size_t k = static_cast<std::size_t>(i - first);
    // A label list that is too short leaves the name blank. The statistics have no such test: each
    // vector must hold at least cols entries.
    const std::string label = k < lab.size() ? lab[k] : std::string();
    wput(w, "1X,A8,4F12.4", {field(label, 8), mean[i], minv[i], maxv[i], sd[i]});
  }
  wtext(w, "");
}

// The note on replaced subject summaries, naming what was replaced.
std::string guardnote(const settings& st, const prepared& pr) {
  // Repeats the tests on the values as they were before replacement. With ncov = 1, rcorrin NaN
  // and sdlvin 0 it gives "rcorr not finite: 0 used; sdlv not positive: 0.1 used". The 0 and 0.1
  // are fixed text, not read from pr, so they must agree with the code that replaces the values.
  std::string what;
  if (!std::isfinite(pr.rcorrin) && st.ncov >= 1) what += "rcorr not finite: 0 used";
  if (!(std::isfinite(pr.sdlvin) && pr.sdlvin > 0)) {
    if (!what.empty()) what += "; ";
    // This branch holds both failures, so finiteness is tested again to tell them apart: -0.2 is
    // "not positive", NaN or infinity "not finite".
    what += std::isfinite(pr.sdlvin) ? "sdlv not positive: 0.1 used" : "sdlv not finite: 0.1 used";
  }
  return " NOTE: starting values of the random scale parameters replaced (" + what + ")";
}

// Writes the sections in report order. A model with several random effects leaves early, before
// the lists of starting values.
void writeall(writer& w, const settings& st, const prepared& pr) {
  const modeldata& md = pr.md;

  wtext(w, "ZELMORAN: Mixed-effects Location Scale Model with BS and WS variance models");
  wtext(w, "");
  wtext(w, "---------------------------");
  wtext(w, "ZELMORAN.DEF specifications");
  wtext(w, "---------------------------");
  // The format has room for one text, so the second starts it again on a new line, as in Fortran.
  wput(w, "1X,A72", {field(st.head1, 72), field(st.head2, 72)});
  wtext(w, "");
  wtext(w, " data and output files:");
  wput(w, "1X,A80", {field(st.filedat, 80)});
  wput(w, "1X,A80", {field(st.fileout, 80)});
  wtext(w, "");
  wput(w, R"(" CONVERGENCE CRITERION = ",F11.8)", {st.conv});
  wput(w, R"(" NQ         = ",I4)", {st.nq});
  // The x in the raw string delimiter is needed: the text itself contains a parenthesis followed
  // by a quote, which would end a plain raw string.
  wput(w, R"x(" QUADRATURE = ",I4," (0=non-adaptive, 1=adaptive)")x", {st.aquad});
  wput(w, R"(" MAXIT      = ",I4)", {st.maxit});
  if (st.several()) {
    wput(w, R"x(" RANDOM EFFECTS = ",I4," (location effects: the intercept unless znint = 1, then the columns below)")x",
         {pr.q});
    wput(w, R"x(" ROTATE     = ",I4," (0=standard rule, 1=rotated by the posterior covariance)")x", {st.rotate});
  }
  wtext(w, "");
  wtext(w, "");

  wtext(w, "------------");
  wtext(w, "Descriptives");
  wtext(w, "------------");
  wtext(w, "");
  wput(w, R"(" Number of level-1 observations = ",I8)", {md.nobs});
  wtext(w, "");
  wput(w, R"(" Number of level-2 clusters     = ",I8)", {md.nc2});
  wtext(w, "");
  wtext(w, " Number of level-1 observations for each level-2 cluster");
  std::vector<fitem> sizes;
  sizes.reserve(static_cast<std::size_t>(md.nc2));
  // idni holds nc2 identifiers followed by nc2 cluster sizes. With nc2 = 3 the sizes are entries
  // 3, 4 and 5.
  for (int c = 0; c < md.nc2; ++c)
    sizes.emplace_back(md.idni[static_cast<std::size_t>(md.nc2 + c)]);
  // Thirteen sizes to a line: 30 clusters take lines of 13, 13 and 4.
  wput(w, "1X,13I6", sizes);
  wtext(w, "");

  wtext(w, " Dependent variable");
  statshead(w);
  wput(w, "1X,A8,4F12.4", {field(st.ylabel, 8), pr.meany, pr.miny, pr.maxy, pr.stdy});
  wtext(w, "");
  if (st.ncent == 1) {
    wtext(w, " ==> Standardization of covariates has been selected");
    wtext(w, " ==> All covariates have mean=0 and std dev=1");
    wtext(w, " ==> Means and std devs listed below are pre-standardization");
    wtext(w, "");
  }
  // pold decides whether the block appears, while p counts the columns, intercept included. With p
  // = 3 and an intercept, covblock lists columns 1 and 2 under blab[0] and blab[1]. The two
  // variance blocks below work the same way.
  if (pr.pold > 0)
    covblock(w, " Mean model covariates", st.blab, st.pnint, pr.p, pr.meanx, pr.minx, pr.maxx,
             pr.stdx);
  if (pr.rold > 0)
    covblock(w, " BS variance model covariates", st.alab, st.rnint, pr.r, pr.meanu, pr.minu,
             pr.maxu, pr.stdu);
  if (pr.sold > 0)
    covblock(w, " WS variance model covariates", st.tlab, st.snint, pr.s, pr.meanw, pr.minw,
             pr.maxw, pr.stdw);
  // Needs named covariates as well: with a random intercept alone, nz is 0 and there is nothing to
  // list.
  if (st.several() && st.nz > 0)
    covblock(w, " Random effect covariates", st.zlab, st.znint, pr.q, pr.meanz, pr.minz, pr.maxz, pr.stdz);
  wtext(w, "");
  if (!md.warnings.empty()) {
    for (const std::string& note : md.warnings) wtext(w, " NOTE: " + note);
    wtext(w, "");
  }

  wtext(w, "---------------");
  wtext(w, "Starting Values");
  wtext(w, "---------------");
  wtext(w, "");
  if (st.several()) {
    wtext(w, " Computed by the fit of the random effects model (least squares, then an EM for the");
    wtext(w, " random location effects with their full covariance); not listed");
    // Nothing after this applies to such a model, so the note on replaced values is left out too.
    return;
  }
  wtext(w, " BETA: mean model regression coefficients");
  // Eight coefficients to a line, so ten of them take two lines.
  wput(w, "8F10.4", items(pr.beta));
  wtext(w, "");
  wtext(w, " ALPHA: BS variance log-linear model regression coefficients");
  wput(w, "8F10.4", items(pr.alpha));
  wtext(w, "");
  wtext(w, " TAU: WS variance log-linear model regression coefficients");
  wput(w, "8F10.4", items(pr.tau));
  wtext(w, "");
  const std::vector<double>& sp = pr.spar;
  // ns selects the layout of spar: the scale standard deviation is its last entry, sp[ns - 1],
  // after the ns - 1 location effects. The size tests keep the reads inside the vector; for
  // another ns, or a shorter vector, nothing is printed here.
  if (pr.ns == 1 && sp.size() >= 1) {
    wtext(w, " Scale standard deviation");
    wput(w, "F10.4", {sp[0]});
  } else if (pr.ns == 2 && sp.size() >= 2) {
    wtext(w, " Random location (mean) effect on WS variance");
    wput(w, "F10.4", {sp[0]});
    wtext(w, " Scale standard deviation");
    wput(w, "F10.4", {sp[1]});
  } else if (pr.ns == 3 && sp.size() >= 3) {
    wtext(w, " Random linear & quadratic location (mean) effects on WS variance");
    wput(w, "2F10.4", {sp[0], sp[1]});
    wtext(w, " Scale standard deviation");
    wput(w, "F10.4", {sp[2]});
  }
  if (pr.guarded) wtext(w, guardnote(st, pr));
}

}  // namespace

// path is the file written, shown the name that error messages give, so a report built under a
// temporary name can still be reported under its final one.
void printdesc(const settings& st, const prepared& pr, const std::string& path,
               const std::string& shown) {
  writer w;
  wopen(w, path, shown);
  writeall(w, st, pr);  // on an exception w closes the file; the caller discards it
  wclose(w);
}

}  // namespace zelmoran
