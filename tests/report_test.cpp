// The program's output step: model headers, progress lines, the results block of the report and
// the result files, driven with hand-made model records and compared byte for byte with the files
// under tests/data/report_<case>/. Setting ZELMORAN_REGOLD=1 rewrites those files instead (the
// tests are then skipped); review every changed line before keeping it.
#include "cli/report.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "kernel/writer.h"
#include "tests/support.h"

namespace zelmoran {
namespace {

namespace fs = std::filesystem;

// Deterministic fixture values: val in [-20/7, 20/7], pos in [3/11, 19/11]. Sevenths and elevenths
// never fall on a rounding tie of the printed fields.
double val(int seed, int k) { return ((seed * 37 + k * 53) % 41 - 20) / 7.0; }
double pos(int seed, int k) { return ((seed * 29 + k * 31) % 17 + 3) / 11.0; }

// A parameter whose estimate and standard error replace the generated ones (0-based position).
struct pset {
  int l;
  double est, se;
};

// One model of a run: sizes and scalars of its record, the progress lines written before it, and
// the seed of its generated arrays.
struct modelcase {
  int cycles, p, r, s, ns;
  int iter, maxit, ncent, ncov;
  double conv, logl, oridge, maxder;
  int seed;
  std::vector<pset> sets;
  std::vector<passline> passes;
};

// A run: intercept switches, labels, clusters, screen switch and the models in order.
struct runcase {
  std::string name;
  int pnint, rnint, snint;
  std::vector<std::string> blab, alab, tlab;
  std::vector<int> idni;  // nc2 x 2 column-major
  bool screen;
  std::vector<modelcase> models;
};

void PrintTo(const runcase& rc, std::ostream* os) { *os << rc.name; }

int nc2of(const runcase& rc) { return static_cast<int>(rc.idni.size() / 2); }
int nobsof(const runcase& rc) {
  int n = 0;
  for (int i = 0; i < nc2of(rc); ++i) n += rc.idni[nc2of(rc) + i];
  return n;
}
int nparof(const modelcase& m) { return m.p + m.r + m.s + m.ns; }

// Storage behind one modelfit record.
struct fitstore {
  std::vector<double> est, se, der, corec, vcov, theta, psd, theta2, thetav, zerr;
  modelfit fit;
};

// Fills st for model m of run rc and points st.fit at it. The estimates are stored in parameter
// order and the variance diagonal holds se squared, as the engine leaves them.
void makefit(const runcase& rc, const modelcase& m, fitstore& st) {
  const int npar = nparof(m), nc2 = nc2of(rc), nobs = nobsof(rc), sd = m.seed;
  st.est.assign(npar, 0);
  st.se.assign(npar, 0);
  st.der.assign(npar, 0);
  st.corec.assign(npar, 0);
  for (int l = 0; l < npar; ++l) {
    st.est[l] = val(sd, l);
    st.se[l] = pos(sd + 1, l);
    st.der[l] = m.maxder * val(sd + 2, l) / 3.0;
    st.corec[l] = val(sd + 3, l) / 1000.0;
  }
  for (const pset& q : m.sets) {
    st.est[q.l] = q.est;
    st.se[q.l] = q.se;
  }
  st.vcov.assign(npar * (npar + 1) / 2, 0);
  for (int i = 1; i <= npar; ++i)
    for (int j = 1; j <= i; ++j)
      st.vcov[i * (i - 1) / 2 + j - 1] = i == j ? st.se[i - 1] * st.se[i - 1] : val(sd + 4, i * 7 + j) / 50.0;
  st.theta.clear();
  st.psd.clear();
  st.theta2.clear();
  st.thetav.clear();
  if (m.r > 0) {
    if (m.cycles == 3) {
      for (int i = 0; i < 2 * nc2; ++i) st.theta2.push_back(val(sd + 5, i));
      for (int i = 0; i < 3 * nc2; ++i) st.thetav.push_back(i / nc2 == 1 ? val(sd + 6, i) / 10.0 : pos(sd + 6, i));
    } else {
      for (int i = 0; i < nc2; ++i) st.theta.push_back(val(sd + 5, i));
      for (int i = 0; i < nc2; ++i) st.psd.push_back(pos(sd + 6, i));
    }
  }
  st.zerr.assign(nobs, 0);
  for (int n = 0; n < nobs; ++n) st.zerr[n] = val(sd + 7, n);

  modelfit& f = st.fit;
  f = modelfit{};
  f.cycles = m.cycles;
  f.p = m.p, f.r = m.r, f.s = m.s, f.ns = m.ns, f.npar = npar;
  f.nc2 = nc2, f.nobs = nobs;
  f.iter = m.iter, f.maxit = m.maxit, f.ncent = m.ncent, f.ncov = m.ncov;
  f.conv = m.conv, f.logl = m.logl, f.oridge = m.oridge, f.maxder = m.maxder;
  const std::span<const double> e(st.est);
  f.beta = e.subspan(0, m.p);
  f.alpha = e.subspan(m.p, m.r);
  f.tau = e.subspan(m.p + m.r, m.s);
  f.spar = e.subspan(m.p + m.r + m.s, m.ns);
  f.se = st.se, f.der = st.der, f.corec = st.corec, f.vcov = st.vcov;
  f.theta = st.theta, f.psd = st.psd, f.theta2 = st.theta2, f.thetav = st.thetav;
  f.zerr = st.zerr;
  f.haveeb = m.r > 0;
}

passline nr(int iter, double ridge) { return {passkind::newton, iter, ridge}; }
passline bh(int iter, double ridge) { return {passkind::bhhh, iter, ridge}; }
passline bad(int iter, double ridge) { return {passkind::rejected, iter, ridge}; }
passline mc(double maxcorr, double maxder) { return {passkind::maxcorr, 0, 0, maxcorr, maxder}; }
passline ll(double logl) { return {passkind::loglik, 0, 0, logl}; }

// Intercepts in all sub-models, standardized covariates, s = 3 and ncov = 0: models 1, 2, 3 with
// npar 6, 8, 9. Model 1 shows a rejected pass and a BHHH pass; model 2 a z-value too wide for its
// field and a large derivative below maxit (no note).
runcase fullrun() {
  runcase rc{"full", 0, 0, 0, {"Age     ", "Dose    "}, {"Group   "}, {"Time    ", "Weight  "},
             {101, 7, 101, 2, 1, 3}, true, {}};
  rc.models.push_back({1, 3, 2, 1, 0, 6, 200, 1, 0, 1e-5, -1234.56789, 0.0, 3.5e-6, 1, {},
                       {nr(1, 0), mc(0.75, 12.5), ll(-1300.25), nr(2, 0), mc(0.125, 0.5), ll(-1240.5),
                        bad(3, 0.1), ll(-1241.0), bh(4, 0.1), mc(0.015625, 0.0625), ll(-1234.6),
                        mc(1.5e-7, 3.5e-6), ll(-1234.56789)}});
  rc.models.push_back({2, 3, 2, 3, 0, 4, 200, 1, 0, 1e-5, -1200.125, 0.1, 2e-5, 2, {{1, 12345.678, 0.001}},
                       {nr(1, 0.1), mc(0.5, 3.25), ll(-1210.5), nr(2, 0.1), mc(0.03125, 2e-3), ll(-1200.2),
                        mc(1e-6, 2e-5), ll(-1200.125)}});
  rc.models.push_back({3, 3, 2, 3, 1, 4, 200, 1, 0, 1e-5, -1190.0625, 0.2, 1e-6, 3, {},
                       {nr(1, 0.2), mc(0.25, 1.5), ll(-1195.75), nr(2, 0.2), mc(0.001, 4e-4), ll(-1190.1),
                        mc(2.5e-7, 1e-6), ll(-1190.0625)}});
  return rc;
}

// A WS model of one column (models 1 and 3 only), a mean model of seven covariates without
// intercept (EST record 2 on two lines), ncov = 2 and no standardization. Model 1 stops at
// iter = maxit with a small derivative (no note); model 3 does not converge (note) and has zero
// standard errors: -Infinity, Infinity and NaN z-values. No screen output.
runcase scalerun() {
  runcase rc{"scale1", 1, 0, 0,
             {"Age     ", "Sex     ", "Dose    ", "Week    ", "Site    ", "Height  ", "Smoker  "}, {}, {},
             {1, 2, 3, 2}, false, {}};
  rc.models.push_back({1, 7, 1, 1, 0, 20, 20, 0, 2, 1e-5, -456.75, 0.0, 4e-6, 4, {},
                       {nr(1, 0), mc(1.25, 40.5), ll(-470.0), mc(3e-7, 4e-6), ll(-456.75)}});
  rc.models.push_back({3, 7, 1, 1, 3, 22, 20, 0, 2, 1e-5, -441.375, 0.3, 0.25, 5,
                       {{0, -1.25, 0.0}, {3, 0.375, 0.0}, {10, 0.0, 0.0}},
                       {bh(18, 0.2), mc(0.5, 0.75), ll(-441.5), bad(19, 0.3), ll(-442.0), nr(20, 0.3),
                        mc(0.25, 0.5), ll(-441.4), mc(0.125, 0.25), ll(-441.375)}});
  return rc;
}

// No BS variance column (r = 0: no empirical Bayes file), a mean model of the intercept alone
// with ncent = 1 (no STANDARDIZED title), a WS model of two covariates without intercept, ncov = 1.
runcase noalpharun() {
  runcase rc{"noalpha", 0, 1, 1, {}, {}, {"Time    ", "Stress  "}, {5, 6, 7, 8, 1, 1, 1, 1}, false, {}};
  rc.models.push_back({1, 1, 0, 1, 0, 3, 50, 1, 1, 1e-5, -80.5, 0.0, 2e-6, 6, {},
                       {nr(1, 0), mc(0.5, 2.0), ll(-81.0), mc(1e-7, 2e-6), ll(-80.5)}});
  rc.models.push_back({2, 1, 0, 2, 0, 3, 50, 1, 1, 1e-5, -78.25, 0.1, 3e-6, 7, {},
                       {nr(1, 0.1), mc(0.25, 1.0), ll(-79.0), mc(2e-7, 3e-6), ll(-78.25)}});
  rc.models.push_back({3, 1, 0, 2, 2, 3, 50, 1, 1, 1e-5, -77.125, 0.2, 4e-6, 8, {},
                       {nr(1, 0.2), mc(0.125, 0.5), ll(-77.5), mc(3e-7, 4e-6), ll(-77.125)}});
  return rc;
}

using testsupport::readfile;

std::vector<std::string> splitlines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Names of the regular files in a folder, sorted.
std::vector<std::string> filesin(const fs::path& dir) {
  std::vector<std::string> out;
  if (fs::is_directory(dir))
    for (const auto& e : fs::directory_iterator(dir))
      if (e.is_regular_file()) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Compares every file of got with the file of the same name in want, byte for byte, and the two
// folders' file lists; names the first differing line. With ZELMORAN_REGOLD set, replaces want.
void comparedir(const fs::path& got, const fs::path& want) {
  if (std::getenv("ZELMORAN_REGOLD") != nullptr) {
    fs::remove_all(want);
    fs::create_directories(want);
    for (const std::string& n : filesin(got)) fs::copy_file(got / n, want / n);
    GTEST_SKIP() << "golden files rewritten in " << want;
  }
  ASSERT_EQ(filesin(want), filesin(got)) << "files of " << want;
  for (const std::string& n : filesin(got)) {
    const std::string a = readfile(want / n), b = readfile(got / n);
    if (a == b) continue;
    const auto la = splitlines(a), lb = splitlines(b);
    size_t i = 0;
    while (i < la.size() && i < lb.size() && la[i] == lb[i]) ++i;
    ADD_FAILURE() << n << " differs at line " << i + 1 << "\n  want: "
                  << (i < la.size() ? la[i] : "<end>") << "\n  got:  " << (i < lb.size() ? lb[i] : "<end>");
  }
}

// Runs each test in a fresh temporary folder, the working directory of the output step.
using ReportDir = testsupport::TempFolder;

// Drives the output step through run rc in the working directory, as the engine does: open,
// then per model the header, the progress lines and the results, then close. The screen text
// goes to "SCREEN".
void drive(const runcase& rc) {
  reportout io;
  io.blab = rc.blab, io.alab = rc.alab, io.tlab = rc.tlab;
  io.pnint = rc.pnint, io.rnint = rc.rnint, io.snint = rc.snint;
  io.idni = rc.idni;
  io.nc2 = nc2of(rc);
  io.screen = rc.screen;
  ::testing::internal::CaptureStdout();
  reportopen(io);
  fitstore st;
  for (const modelcase& m : rc.models) {
    io.header(m.cycles);
    for (const passline& l : m.passes) io.pass(l);
    makefit(rc, m, st);
    io.model(st.fit);
  }
  reportclose(io);
  std::ofstream("SCREEN", std::ios::binary) << ::testing::internal::GetCapturedStdout();
}

class ReportGolden : public ReportDir, public ::testing::WithParamInterface<runcase> {};

TEST_P(ReportGolden, FilesMatch) {
  drive(GetParam());
  comparedir(dir, fs::path(ZELMORAN_TESTDATA) / ("report_" + GetParam().name));
}

// A number as printed: its value and half a unit in its last printed digit (5e-9 for
// "0.12345678", 5e-7 for "1.234568e+05" times 10^5).
struct reading {
  double v = 0, half = 0;
};

reading readnumber(const std::string& t, const std::string& where) {
  char* end = nullptr;
  const double v = std::strtod(t.c_str(), &end);
  EXPECT_EQ(end, t.c_str() + t.size()) << where << ": \"" << t << "\"";
  const size_t e = t.find_first_of("eE"), point = t.find('.');
  const int decimals = point == std::string::npos ? 0 : static_cast<int>(std::min(e, t.size()) - point - 1);
  const int exp10 = e == std::string::npos ? 0 : std::atoi(t.c_str() + e + 1);
  return {v, 0.5 * std::pow(10.0, exp10 - decimals)};
}

// The value of a fixed-width field, which never holds asterisks.
double num(const std::string& field) {
  if (field.find('*') != std::string::npos) {
    ADD_FAILURE() << "asterisks: " << field;
    return std::nan("");
  }
  return std::stod(field);
}

// The fields of width w of a line, from column `from` (0-based) on.
std::vector<double> fields(const std::string& line, size_t from, size_t w) {
  std::vector<double> out;
  for (size_t k = from; k + w <= line.size(); k += w) out.push_back(num(line.substr(k, w)));
  return out;
}

// Expects the printed field to show v within tol (or within its printed digits, when it is in
// exponent form): the same non-finite value when v is not finite.
void near(double v, const std::string& field, double tol, const std::string& where) {
  const double printed = num(field);
  if (field.find('e') != std::string::npos) {
    const size_t from = field.find_first_not_of(' ');
    tol = std::max(tol, readnumber(field.substr(from), where).half);
  }
  if (std::isfinite(v)) {
    EXPECT_NEAR(v, printed, tol) << where;
  } else if (std::isnan(v)) {
    EXPECT_TRUE(std::isnan(printed)) << where;
  } else {
    EXPECT_EQ(v, printed) << where;
  }
}

// Checks the report text against the result files of the same run: the fit criteria, z-values
// and p-values printed in the report are recomputed from the deviance and the estimates and
// standard errors read back from "ZELMORAN.EST" (within the printed precision), the iteration
// counts agree, and the squared standard errors are the absolute diagonal of the symmetric
// matrices of "ZELMORAN.VAR". npars: the models' parameter counts in order; nc2: the clusters.
void agree(const std::string& report, const std::string& esttext, const std::string& vartext, int nc2,
           const std::vector<int>& npars) {
  // EST: a model's first record is the only 31-column line (F15.6, 2I8); all else is F15.8 fields.
  std::vector<std::vector<double>> est;
  for (const std::string& line : splitlines(esttext)) {
    if (line.size() == 31) {
      est.push_back({num(line.substr(0, 15)), num(line.substr(15, 8)), num(line.substr(23, 8))});
    } else {
      ASSERT_FALSE(est.empty()) << line;
      for (double v : fields(line, 0, 15)) est.back().push_back(v);
    }
  }
  // VAR: a "Model" line, then rows of 1X, 6F13.7.
  std::vector<std::vector<double>> var;
  for (const std::string& line : splitlines(vartext)) {
    if (line.rfind("Model", 0) == 0) {
      var.emplace_back();
    } else {
      ASSERT_FALSE(var.empty()) << line;
      for (double v : fields(line, 1, 13)) var.back().push_back(v);
    }
  }
  ASSERT_EQ(npars.size(), est.size());
  ASSERT_EQ(npars.size(), var.size());
  const auto out = splitlines(report);
  size_t ko = 0;
  for (size_t m = 0; m < npars.size(); ++m) {
    SCOPED_TRACE("model block " + std::to_string(m + 1));
    const int npar = npars[m];
    ASSERT_EQ(static_cast<size_t>(3 + 2 * npar), est[m].size());
    const double dev = est[m][0];
    const std::vector<double> e(est[m].begin() + 3, est[m].begin() + 3 + npar);
    const std::vector<double> se(est[m].begin() + 3 + npar, est[m].end());

    while (ko < out.size() && out[ko].find(" Total  Iterations =") != 0) ++ko;
    ASSERT_LT(ko + 16, out.size());
    EXPECT_EQ(est[m][1], num(out[ko].substr(20))) << out[ko];
    const double logl = -dev / 2, pen = 0.5 * npar * std::log(static_cast<double>(nc2));
    const double crit[6] = {logl, logl - npar, logl - pen, dev, dev + 2 * npar, dev + 2 * pen};
    const size_t at[6] = {3, 4, 5, 8, 9, 10};
    for (int c = 0; c < 6; ++c) near(crit[c], out[ko + at[c]].substr(34), 6e-4, out[ko + at[c]]);

    // Parameter rows: 1X, A8, four 5X, F12.5 fields, after the table head (and any NOTE lines).
    while (ko < out.size() && out[ko].rfind(" --------", 0) != 0) ++ko;
    ++ko;
    int l = 0;
    for (; ko < out.size() && l < npar; ++ko) {
      const std::string& row = out[ko];
      if (row.size() != 77 || row.compare(9, 5, "     ") != 0) continue;  // a section title
      auto field = [&](int f) { return row.substr(14 + 17 * f, 12); };
      near(e[l], field(0), 5.1e-6, row);
      near(se[l], field(1), 5.1e-6, row);
      const double z = e[l] / se[l];
      if (std::isfinite(z)) {
        near(z, field(2), 5.1e-6 + 5e-9 * (1 + std::fabs(z)) / se[l], row);  // rounded e and se
        near(std::erfc(std::fabs(z) / std::sqrt(2.0)), field(3), 1e-5, row);
      } else if (se[l] == 0) {
        EXPECT_FALSE(std::isfinite(std::stod(field(2)))) << row;  // a zero standard error
      }
      ++l;
    }
    EXPECT_EQ(npar, l);

    const std::vector<double>& v = var[m];
    ASSERT_EQ(static_cast<size_t>(npar) * npar, v.size());
    for (int i = 0; i < npar; ++i) {
      const double d = std::fabs(v[i * npar + i]);
      if (std::isfinite(se[i]) && !std::isnan(d)) {
        EXPECT_NEAR(se[i] * se[i], d, 5.1e-8 + 1e-8 * se[i]) << "VAR diagonal " << i + 1;
      }
      for (int j = 0; j < i; ++j) {
        if (!std::isnan(v[i * npar + j])) {
          EXPECT_EQ(v[i * npar + j], v[j * npar + i]) << i + 1 << "," << j + 1;
        }
      }
    }
  }
}

TEST_P(ReportGolden, ReportAgreesWithResultFiles) {
  const runcase& rc = GetParam();
  drive(rc);
  std::vector<int> npars;
  for (const modelcase& m : rc.models) npars.push_back(nparof(m));
  agree(readfile("ZELMORAN2.OUT"), readfile("ZELMORAN.EST"), readfile("ZELMORAN.VAR"), nc2of(rc), npars);
}

INSTANTIATE_TEST_SUITE_P(Runs, ReportGolden, ::testing::Values(fullrun(), scalerun(), noalpharun()),
                         [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------------
// Several random effects: records of the several-effect route, filled by hand in the layout of
// their description.

// A run of the several-effect route: the one-effect run's labels and models (p, r, s of each
// model; ns and the sizes of the arrays follow from q and ncov), and the random effects.
struct slopecase {
  runcase rc;
  int q = 2, znint = 0;
  std::vector<std::string> zlab;
  std::vector<double> umean;  // the BS variance columns' means as fitted
};

void PrintTo(const slopecase& sc, std::ostream* os) { *os << sc.rc.name; }

modeldesc descof(const slopecase& sc, const modelcase& m) {
  return {.cycles = m.cycles, .q = sc.q, .p = m.p, .r = m.r, .s = m.s, .ncov = m.ncov};
}

// Storage behind a several-effect record.
struct severalstore {
  std::vector<double> params, se, der, corec, vcov, ebmean, ebcov, cor, corse, zerr;
  modelfit fit;
};

// Fills st for model m of sc as the several-effect route leaves it: params in layout order, the
// variance diagonal se squared with small covariances, the posteriors of the neb latent values
// (packed covariances with positive variances), the correlations inside (-1, 1).
void makeseveral(const slopecase& sc, const modelcase& m, severalstore& st) {
  const runcase& rc = sc.rc;
  const modeldesc d = descof(sc, m);
  const int npar = d.npar(), nc2 = nc2of(rc), nobs = nobsof(rc), sd = m.seed, neb = d.neb();
  const int npk = neb * (neb + 1) / 2;
  st.params.assign(npar, 0);
  st.se.assign(npar, 0);
  st.der.assign(npar, 0);
  st.corec.assign(npar, 0);
  for (int l = 0; l < npar; ++l) {
    st.params[l] = val(sd, l);
    st.se[l] = pos(sd + 1, l);
    st.der[l] = m.maxder * val(sd + 2, l) / 3.0;
    st.corec[l] = val(sd + 3, l) / 1000.0;
  }
  for (const pset& q : m.sets) {
    st.params[q.l] = q.est;
    st.se[q.l] = q.se;
  }
  st.vcov.assign(npar * (npar + 1) / 2, 0);
  for (int i = 1; i <= npar; ++i)
    for (int j = 1; j <= i; ++j)
      st.vcov[i * (i - 1) / 2 + j - 1] = i == j ? st.se[i - 1] * st.se[i - 1] : val(sd + 4, i * 7 + j) / 50.0;
  st.ebmean.assign(static_cast<std::size_t>(nc2 * neb), 0);
  st.ebcov.assign(static_cast<std::size_t>(nc2 * npk), 0);
  for (int k = 0; k < nc2 * neb; ++k) st.ebmean[k] = val(sd + 5, k);
  for (int i = 0; i < nc2; ++i)
    for (int a = 0, e = 0; a < neb; ++a)
      for (int b = 0; b <= a; ++b, ++e) st.ebcov[e * nc2 + i] = a == b ? pos(sd + 6, i + a) : val(sd + 6, i + e) / 10.0;
  st.cor.clear();
  st.corse.clear();
  for (int e = 0; e < d.ncorr(); ++e) {
    st.cor.push_back(val(sd + 8, e) / 3.0);
    st.corse.push_back(pos(sd + 9, e) / 10.0);
  }
  st.zerr.assign(nobs, 0);
  for (int n = 0; n < nobs; ++n) st.zerr[n] = val(sd + 7, n);

  modelfit& f = st.fit;
  f = modelfit{};
  f.cycles = m.cycles;
  f.p = d.p, f.r = d.nalpha(), f.s = d.s, f.ns = d.ns(), f.npar = npar;
  f.nc2 = nc2, f.nobs = nobs;
  f.iter = m.iter, f.maxit = m.maxit, f.ncent = m.ncent, f.ncov = m.ncov;
  f.conv = m.conv, f.logl = m.logl, f.oridge = m.oridge, f.maxder = m.maxder;
  f.desc = d;
  const std::span<const double> e(st.params);
  f.params = e;
  f.beta = e.subspan(d.obeta(), d.p);
  f.alpha = e.subspan(d.oalpha(), d.nalpha());
  f.tau = e.subspan(d.otau(), d.s);
  f.spar = e.subspan(d.ospar(), d.ns());
  f.se = st.se, f.der = st.der, f.corec = st.corec, f.vcov = st.vcov;
  f.ebmean = st.ebmean, f.ebcov = st.ebcov, f.cor = st.cor, f.corse = st.corse;
  f.zerr = st.zerr;
  f.haveeb = true;
}

void driveseveral(const slopecase& sc) {
  const runcase& rc = sc.rc;
  reportout io;
  io.blab = rc.blab, io.alab = rc.alab, io.tlab = rc.tlab;
  io.pnint = rc.pnint, io.rnint = rc.rnint, io.snint = rc.snint;
  io.zlab = sc.zlab, io.znint = sc.znint, io.umean = sc.umean;
  io.idni = rc.idni;
  io.nc2 = nc2of(rc);
  io.screen = rc.screen;
  ::testing::internal::CaptureStdout();
  reportopen(io);
  severalstore st;
  for (const modelcase& m : rc.models) {
    io.header(m.cycles);
    for (const passline& l : m.passes) io.pass(l);
    makeseveral(sc, m, st);
    io.model(st.fit);
  }
  reportclose(io);
  std::ofstream("SCREEN", std::ios::binary) << ::testing::internal::GetCapturedStdout();
}

// A random intercept and a slope, a BS covariate, models 1, 2, 3 with ncov = 2 (the linear effect
// of each location effect and the first one's square); model 3 stops at maxit (the note lists
// all 15 derivatives).
slopecase slope2run() {
  slopecase sc;
  sc.rc = {"slope2", 0, 0, 0, {"Time    "}, {"Trait   "}, {"Stress  "}, {11, 12, 13, 3, 2, 4}, true, {}};
  sc.rc.models.push_back({1, 2, 2, 1, 0, 5, 200, 0, 2, 1e-5, -321.25, 0.0, 2e-6, 11, {},
                          {nr(1, 0), mc(0.5, 4.0), ll(-330.5), mc(1e-7, 2e-6), ll(-321.25)}});
  sc.rc.models.push_back({2, 2, 2, 2, 0, 4, 200, 0, 2, 1e-5, -318.5, 0.0, 3e-6, 12, {},
                          {nr(1, 0), mc(0.25, 2.0), ll(-319.0), mc(2e-7, 3e-6), ll(-318.5)}});
  sc.rc.models.push_back({3, 2, 2, 2, 0, 9, 9, 0, 2, 1e-5, -310.75, 0.1, 0.5, 13, {},
                          {bh(8, 0.1), mc(0.5, 0.75), ll(-311.0), mc(0.25, 0.5), ll(-310.75)}});
  sc.q = 2;
  sc.zlab = {"Time    "};
  sc.umean = {1.0, 0.625};
  return sc;
}

// Three effects, none of them the intercept, standardized covariates; model 3 with ncov = 1.
slopecase slope3run() {
  slopecase sc;
  sc.rc = {"slope3", 0, 0, 0, {"Time    ", "Dose    "}, {}, {}, {1, 2, 3, 4, 2, 2, 3, 2}, false, {}};
  sc.rc.models.push_back({1, 3, 1, 1, 0, 6, 100, 1, 1, 1e-5, -512.5, 0.0, 1e-6, 21, {},
                          {nr(1, 0), mc(0.5, 1.0), ll(-520.0), mc(1e-7, 1e-6), ll(-512.5)}});
  sc.rc.models.push_back({3, 3, 1, 1, 0, 7, 100, 1, 1, 1e-5, -500.25, 0.0, 2e-6, 22, {},
                          {nr(1, 0), mc(0.25, 0.5), ll(-505.0), mc(1e-7, 2e-6), ll(-500.25)}});
  sc.q = 3;
  sc.znint = 1;
  sc.zlab = {"Time    ", "Dose    ", "Week    "};
  sc.umean = {1.0};
  return sc;
}

// One effect on the rotated rule: the layout, labels and files of the one-effect route.
slopecase rotate1run() {
  slopecase sc;
  sc.rc = {"rotate1", 0, 0, 0, {"Time    "}, {}, {}, {5, 6, 7, 2, 3, 2}, false, {}};
  sc.rc.models.push_back({1, 2, 1, 1, 0, 4, 50, 0, 1, 1e-5, -90.5, 0.0, 1e-6, 31, {},
                          {nr(1, 0), mc(0.5, 1.0), ll(-91.0), mc(1e-7, 1e-6), ll(-90.5)}});
  sc.rc.models.push_back({3, 2, 1, 1, 0, 5, 50, 0, 1, 1e-5, -88.25, 0.0, 2e-6, 32, {},
                          {nr(1, 0), mc(0.25, 0.5), ll(-89.0), mc(1e-7, 2e-6), ll(-88.25)}});
  sc.q = 1;
  sc.umean = {1.0};
  return sc;
}

class SeveralGolden : public ReportDir, public ::testing::WithParamInterface<slopecase> {};

TEST_P(SeveralGolden, FilesMatch) {
  driveseveral(GetParam());
  comparedir(dir, fs::path(ZELMORAN_TESTDATA) / ("report_" + GetParam().rc.name));
}

// The report agrees with EST and VAR (criteria, z and p, standard errors); RE2 holds each
// subject's neb means and packed covariance; the random-effect block's SDs and their standard
// errors follow from the estimates and covariances printed in EST and VAR (delta method), its
// correlations are the fit's.
TEST_P(SeveralGolden, FilesAgree) {
  const slopecase& sc = GetParam();
  driveseveral(sc);
  std::vector<int> npars;
  for (const modelcase& m : sc.rc.models) npars.push_back(descof(sc, m).npar());
  agree(readfile("ZELMORAN2.OUT"), readfile("ZELMORAN.EST"), readfile("ZELMORAN.VAR"), nc2of(sc.rc), npars);

  const int nc2 = nc2of(sc.rc);
  const auto re2 = splitlines(readfile("ZELMORAN.RE2"));
  const auto out = splitlines(readfile("ZELMORAN2.OUT"));
  const auto est = splitlines(readfile("ZELMORAN.EST"));
  const auto var = splitlines(readfile("ZELMORAN.VAR"));
  std::size_t k2 = 0, ko = 0, ke = 0, kv = 0;
  severalstore st;
  for (const modelcase& m : sc.rc.models) {
    SCOPED_TRACE("model " + std::to_string(m.cycles));
    makeseveral(sc, m, st);
    const modeldesc d = st.fit.desc;
    const int neb = d.neb(), npk = neb * (neb + 1) / 2, npar = d.npar();
    ASSERT_LT(k2, re2.size());
    EXPECT_EQ(re2[k2++], neb == 1 ? "ID, nobs, EB mean, EB var" : "ID, nobs, EB mean vector, EB variance-covariance");
    for (int i = 0; i < nc2; ++i) {
      ASSERT_LT(k2 + (neb == 1 ? 0 : 1), re2.size());
      const std::string& line = re2[k2++];
      ASSERT_EQ(line.size(), 24 + 15 * static_cast<std::size_t>(neb == 1 ? 2 : neb)) << line;
      EXPECT_EQ(std::stoi(line.substr(0, 12)), sc.rc.idni[i]);
      EXPECT_EQ(std::stoi(line.substr(12, 12)), sc.rc.idni[nc2 + i]);
      const std::vector<double> mean = fields(line, 24, 15);
      for (int a = 0; a < neb; ++a) EXPECT_NEAR(mean[a], st.ebmean[a * nc2 + i], 5.1e-9) << line;
      std::vector<double> cov;
      if (neb == 1) {
        cov.push_back(mean[1]);
      } else {
        ASSERT_EQ(re2[k2].size(), 24 + 15 * static_cast<std::size_t>(npk));
        EXPECT_EQ(re2[k2].substr(0, 24), std::string(24, ' '));
        cov = fields(re2[k2++], 24, 15);
      }
      for (int e = 0; e < npk; ++e) EXPECT_NEAR(cov[e], st.ebcov[e * nc2 + i], 5.1e-9);
    }

    // The model's estimates and covariance as printed.
    std::vector<double> e;
    while (ke < est.size() && est[ke].size() != 31) ++ke;
    for (++ke; ke < est.size() && est[ke].size() != 31 && e.size() < static_cast<std::size_t>(2 * npar); ++ke)
      for (double v : fields(est[ke], 0, 15)) e.push_back(v);
    ASSERT_EQ(e.size(), static_cast<std::size_t>(2 * npar));
    std::vector<double> v;
    while (kv < var.size() && var[kv].rfind("Model", 0) != 0) ++kv;
    for (++kv; kv < var.size() && var[kv].rfind("Model", 0) != 0; ++kv)
      for (double x : fields(var[kv], 1, 13)) v.push_back(x);
    ASSERT_EQ(v.size(), static_cast<std::size_t>(npar * npar));

    while (ko < out.size() && out[ko].rfind(" RANDOM EFFECTS", 0) != 0) ++ko;
    if (d.q == 1) {
      EXPECT_EQ(ko, out.size()) << "no random-effect block with one effect";
      ko = 0;
      continue;
    }
    ASSERT_LT(ko + 2 + d.q + d.ncorr(), out.size());
    ko += 3;
    const auto label = [&](int k) { return sc.znint == 1 ? sc.zlab[k] : k == 0 ? std::string("Intercpt") : sc.zlab[k - 1]; };
    for (int k = 0; k < d.q; ++k, ++ko) {
      const std::string& row = out[ko];
      ASSERT_EQ(row.size(), 53u) << row;
      EXPECT_EQ(row.substr(1, 8), label(k));
      EXPECT_EQ(row.substr(11, 8), std::string(8, ' '));
      // log SD = (ubar' alpha) / 2 for the first, alpha_k / 2 for the others; the gradient g.
      std::vector<double> g(npar, 0.0);
      double logsd = 0;
      if (k == 0) {
        for (int j = 0; j < d.r; ++j) logsd += sc.umean[j] * e[d.oalpha() + j] / 2, g[d.oalpha() + j] = sc.umean[j] / 2;
      } else {
        logsd = e[d.oalpha() + d.r + k - 1] / 2, g[d.oalpha() + d.r + k - 1] = 0.5;
      }
      const double sdv = std::exp(logsd);
      double vg = 0;
      for (int a = 0; a < npar; ++a)
        for (int b = 0; b < npar; ++b) vg += g[a] * v[a * npar + b] * g[b];
      near(sdv, row.substr(24, 12), 1e-6 * sdv + 5.1e-6, row);
      near(sdv * std::sqrt(vg), row.substr(41, 12), 1e-6 * sdv + 5.1e-6, row);
    }
    for (int a = 1, c = 0; a < d.q; ++a)
      for (int b = 0; b < a; ++b, ++c, ++ko) {
        const std::string& row = out[ko];
        EXPECT_EQ(row.substr(1, 8), label(b)) << row;
        EXPECT_EQ(row.substr(11, 8), label(a)) << row;
        near(st.cor[c], row.substr(24, 12), 5.1e-6, row);
        near(st.corse[c], row.substr(41, 12), 5.1e-6, row);
      }
  }
  EXPECT_EQ(k2, re2.size());
}

INSTANTIATE_TEST_SUITE_P(Runs, SeveralGolden, ::testing::Values(slope2run(), slope3run(), rotate1run()),
                         [](const auto& info) { return info.param.rc.name; });

// One effect on the several-effect route writes what the one-effect route writes for the same
// estimates and posteriors, byte for byte (the screen, the report and every result file).
TEST_F(ReportDir, OneEffectWritesTheSameOnEitherRoute) {
  const slopecase sc = rotate1run();
  const runcase& rc = sc.rc;
  const int nc2 = nc2of(rc);
  const auto run = [&](bool asone) {
    reportout io;
    io.blab = rc.blab, io.alab = rc.alab, io.tlab = rc.tlab;
    io.pnint = rc.pnint, io.rnint = rc.rnint, io.snint = rc.snint;
    io.idni = rc.idni;
    io.nc2 = nc2;
    ::testing::internal::CaptureStdout();
    reportopen(io);
    severalstore st;
    std::vector<double> psd;
    for (const modelcase& m : rc.models) {
      io.header(m.cycles);
      for (const passline& l : m.passes) io.pass(l);
      makeseveral(sc, m, st);
      modelfit f = st.fit;
      if (asone) {
        f.params = {}, f.ebmean = {}, f.ebcov = {}, f.desc = {};
        f.r = 1;
        if (m.cycles == 3) {
          f.theta2 = st.ebmean, f.thetav = st.ebcov;
        } else {
          psd.clear();
          for (double v : st.ebcov) psd.push_back(std::sqrt(v));
          f.theta = st.ebmean, f.psd = psd;
        }
      }
      io.model(f);
    }
    reportclose(io);
    std::ofstream("SCREEN", std::ios::binary) << ::testing::internal::GetCapturedStdout();
  };
  run(false);
  const fs::path several = dir / "several";
  fs::create_directory(several);
  for (const std::string& n : filesin(dir)) fs::rename(dir / n, several / n);
  run(true);
  for (const std::string& n : filesin(dir)) {
    SCOPED_TRACE(n);
    EXPECT_EQ(readfile(several / n), readfile(dir / n));
  }
  EXPECT_EQ(filesin(several), filesin(dir));
}

// A several-effect record shorter than its description is refused before anything is written.
TEST_F(ReportDir, SeveralRecordTooShortIsRefused) {
  const slopecase sc = slope2run();
  struct Case {
    const char* name;
    std::function<void(severalstore&, reportout&)> cut;
  };
  const Case cases[] = {
      {"params", [](severalstore& st, reportout&) { st.fit.params = st.fit.params.first(5); }},
      {"ebmean", [](severalstore& st, reportout&) { st.fit.ebmean = st.fit.ebmean.first(3); }},
      {"ebcov", [](severalstore& st, reportout&) { st.fit.ebcov = st.fit.ebcov.first(5); }},
      {"cor", [](severalstore& st, reportout&) { st.fit.cor = {}; }},
      {"corse", [](severalstore& st, reportout&) { st.fit.corse = {}; }},
      {"umean", [](severalstore&, reportout& io) { io.umean = {1.0}; }},
      {"zlab", [](severalstore&, reportout& io) { io.zlab.clear(); }},
      {"zlab without the intercept", [](severalstore&, reportout& io) { io.znint = 1; }},
      {"q", [](severalstore& st, reportout&) { st.fit.desc.q = 4; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reportout io;
    io.alab = sc.rc.alab, io.zlab = sc.zlab, io.umean = sc.umean, io.idni = sc.rc.idni, io.nc2 = 3;
    io.blab = sc.rc.blab, io.tlab = sc.rc.tlab, io.screen = false;
    reportopen(io);
    severalstore st;
    makeseveral(sc, sc.rc.models[0], st);
    c.cut(st, io);
    EXPECT_THROW(io.model(st.fit), std::invalid_argument);
    reportclose(io);
    EXPECT_FALSE(fs::exists("ZELMORAN.EST"));
  }
}

// A file that cannot be created (a folder stands under its name) ends the run with fileerror
// naming it, from the routine that creates it.
TEST_F(ReportDir, UncreatableFileNamesIt) {
  const char* names[] = {"ZELMORAN2.OUT", "ZELMORAN.ITS", "ZELMORAN.RE2",
                         "ZELMORAN.EST",  "ZELMORAN.RE1", "ZELMORAN.VAR"};
  const runcase rc = fullrun();
  for (const char* name : names) {
    SCOPED_TRACE(name);
    fs::create_directory(name);
    reportout io;
    io.blab = rc.blab, io.alab = rc.alab, io.tlab = rc.tlab;
    io.idni = rc.idni;
    io.nc2 = nc2of(rc);
    io.screen = false;
    fitstore st;
    makefit(rc, rc.models[0], st);
    const bool atopen = std::string(name).ends_with(".OUT") || std::string(name).ends_with(".ITS");
    try {
      reportopen(io);
      EXPECT_FALSE(atopen) << "reportopen succeeded";
      io.header(1);
      io.model(st.fit);
      ADD_FAILURE() << "no fileerror";
    } catch (const fileerror& e) {
      EXPECT_NE(std::string(e.what()).find(name), std::string::npos) << e.what();
    }
    reportclose(io);
    fs::remove(name);
  }
}


// A write of a model's result blocks that fails while the next model goes on (the residual file
// on a full device, every line written at once) is the failure reported, by whichever routine
// comes next: header and pass even when their own write fails too (the log on a full device),
// model, reportclose.
TEST_F(ReportDir, FailedBlockWriteComesFirst) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full here";
  const runcase rc = fullrun();
  for (const char* next : {"header", "pass", "model", "reportclose"}) {
    SCOPED_TRACE(next);
    reportout io;
    io.blab = rc.blab, io.alab = rc.alab, io.tlab = rc.tlab;
    io.idni = rc.idni;
    io.nc2 = nc2of(rc);
    io.screen = false;
    reportopen(io);
    wopen(io.re2, "ZELMORAN.RE2");
    wopen(io.est, "ZELMORAN.EST");
    wopen(io.re1, "/dev/full", "ZELMORAN.RE1");
    io.re1.linebuffered();
    wopen(io.var, "ZELMORAN.VAR");
    io.resultsopen = true;
    fitstore st;
    makefit(rc, rc.models[0], st);
    io.header(1);
    io.model(st.fit);
    const std::string what(next);
    if (what == "header" || what == "pass") {
      wopen(io.its, "/dev/full", "ZELMORAN.ITS");
      io.its.linebuffered();
    }
    makefit(rc, rc.models[1], st);
    try {
      if (what == "header") io.header(2);
      if (what == "pass") io.pass(nr(1, 0));
      if (what == "model") io.model(st.fit);
      if (what == "reportclose") reportclose(io);
      ADD_FAILURE() << "no fileerror";
    } catch (const fileerror& e) {
      EXPECT_EQ(std::string(e.what()), "cannot write ZELMORAN.RE1: No space left on device");
    }
    try {
      reportclose(io);
    } catch (const fileerror&) {  // the files on the full device fail again as they close
    }
  }
}

#ifdef ZELMORAN_BIN
// Complete runs of the program: definition file and data written here, the program started in the
// test's folder, and every file it leaves (inputs, echo, report, result files, console text in
// "SCREEN") compared with tests/data/report_run_<case>/. The report halves must be gone.

// Deterministic pseudo-random numbers by integer arithmetic only, so that the data files are the
// same on every platform: a 64-bit linear congruential generator.
double uniform(unsigned long long& state) {
  state = state * 6364136223846793005ULL + 1442695040888963407ULL;
  return static_cast<double>(state >> 11) / 9007199254740992.0;  // [0, 1), 53 bits
}

// Approximately standard normal: twelve uniforms, centred.
double gauss(unsigned long long& state) {
  double t = 0;
  for (int k = 0; k < 12; ++k) t += uniform(state);
  return t - 6;
}

// Writes "data.dat": nc2 clusters of nper records "id y x1 x2 x3": x1 in thirds of 0..9 and x3 in
// {0, 1} per record, x2 in {0, 1} per cluster;
//   y = mu + 2 x1 - 0.5 x2 + (1 + 0.5 x2) b + sd (1 + 0.5 x3) e
// with a random intercept b (sd 1.5) and the cluster's own WS standard deviation sd: a random
// scale from {0.5, 1, 1.5, 2} times 1 + 0.2 b + 0.05 b^2 (positive), so that the WS variance
// depends on the location effect.
void writedata(int nc2, int nper, double mu, unsigned long long seed) {
  std::ofstream f("data.dat", std::ios::binary);
  unsigned long long st = seed;
  char line[128];
  for (int i = 1; i <= nc2; ++i) {
    const double b = 1.5 * gauss(st);
    const double sd = 0.5 * (1 + static_cast<int>(uniform(st) * 4)) * (1 + 0.2 * b + 0.05 * b * b);
    const int x2 = uniform(st) < 0.5 ? 0 : 1;
    for (int j = 0; j < nper; ++j) {
      const double x1 = static_cast<int>(uniform(st) * 10) / 3.0;
      const int x3 = uniform(st) < 0.5 ? 0 : 1;
      const double y = mu + 2 * x1 - 0.5 * x2 + (1 + 0.5 * x2) * b + sd * (1 + 0.5 * x3) * gauss(st);
      std::snprintf(line, sizeof line, "%d %.4f %.4f %d %d\n", i * 10, y, x1, x2, x3);
      f << line;
    }
  }
}

// One program run: the definition file text, the data and what the report checks need.
struct progcase {
  std::string name;
  std::string def;
  int nc2, nper;
  double mu;
  unsigned long long seed;
  std::vector<int> npars;  // parameter counts of the models run, in order
  int exitcode = 0;        // 3: some model did not converge
};

// (a) intercepts everywhere: x1 in the mean model, x2 in the BS and x3 in the WS variance model
//     (s = 2), ncov = 0, standardized covariates, adaptive quadrature: models 1, 2, 3.
// (b) WS model of the intercept alone (s = 1: models 1 and 3), ncov = 2, a mean model of x1 and x2
//     without intercept, BS variance model of the intercept, non-adaptive quadrature.
// (c) as (a) with ncov = 1 and maxit = 2: every model stops there with the convergence note and
//     its status NOTE; the program ends with status 3 and one stderr line per model.
std::vector<progcase> progcases() {
  return {
      {"a",
       "Run a: intercepts everywhere, s = 2, ncov = 0, ncent = 1\n"
       "twenty clusters of ten\n"
       "data.dat\nrun.out\nrun.def\n"
       "5 1 1 1 0 0 0 1e-5 7 1 50 0 1 0\n1 2\n3\n4\n5\nY\nX1\nX2\nX3\n",
       20, 10, 10.0, 12, {5, 6, 7}},
      {"b",
       "Run b: s = 1, ncov = 2, mean model without intercept\n"
       "\n"
       "data.dat\nrun.out\nrun.def\n"
       "5 2 0 0 1 0 0 1e-5 7 0 50 0 0 2\n1 2\n3 4\nY\nX1      X2\n",
       20, 10, 0.0, 23, {4, 7}},
      {"c",
       "Run c: maxit = 2, not converged\n"
       "\n"
       "data.dat\nrun.out\nrun.def\n"
       "5 1 1 1 0 0 0 1e-5 5 1 2 0 0 1\n1 2\n3\n4\n5\nY\nX1\nX2\nX3\n",
       10, 5, 10.0, 37, {5, 6, 8}, 3},
  };
}

void PrintTo(const progcase& pc, std::ostream* os) { *os << pc.name; }

class ProgramGolden : public ReportDir, public ::testing::WithParamInterface<progcase> {};

TEST_P(ProgramGolden, FilesMatch) {
  const progcase& pc = GetParam();
  std::ofstream("zelmoran.def", std::ios::binary) << pc.def;
  writedata(pc.nc2, pc.nper, pc.mu, pc.seed);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "SCREEN", O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, "stderr.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
  char bin[] = ZELMORAN_BIN;
  char* argv[] = {bin, nullptr};
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, bin, &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  ASSERT_EQ(0, rc) << "cannot start " << bin;
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == pc.exitcode) << "status " << status << "\n"
                                                                        << readfile("stderr.txt");
  // one stderr line per NOTE line of a model's status, with the same text
  std::string want;
  for (const std::string& l : splitlines(readfile("run.out")))
    if (l.rfind(" NOTE: model ", 0) == 0) want += "zelmoran: " + l.substr(7) + "\n";
  EXPECT_EQ(want, readfile("stderr.txt"));
  EXPECT_EQ(pc.exitcode == 0, want.empty());
  fs::remove("stderr.txt");

  agree(readfile("run.out"), readfile("ZELMORAN.EST"), readfile("ZELMORAN.VAR"), pc.nc2, pc.npars);
  comparedir(dir, fs::path(ZELMORAN_TESTDATA) / ("report_run_" + pc.name));
}

INSTANTIATE_TEST_SUITE_P(Runs, ProgramGolden, ::testing::ValuesIn(progcases()),
                         [](const auto& info) { return info.param.name; });

// Runs the program in folder `at` (which holds zelmoran.def and its data); returns its exit status.
int runin(const fs::path& at) {
  const fs::path back = fs::current_path();
  fs::current_path(at);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "SCREEN", O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, "stderr.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
  char bin[] = ZELMORAN_BIN;
  char* argv[] = {bin, nullptr};
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, bin, &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  int status = -1;
  if (rc == 0) waitpid(pid, &status, 0);
  fs::current_path(back);
  return rc == 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The numbers of the lines of a result file split at blanks, one list per model: lines that
// start with a letter ("Model 2 ...", "ID, nobs, ...") begin a model's block (EST, which has no
// such lines, gives one list). Every other token must read as a number in full.
std::vector<std::vector<reading>> numbersof(const std::string& text, const std::string& name) {
  std::vector<std::vector<reading>> out(1);
  bool any = false;
  for (const std::string& line : splitlines(text)) {
    if (!line.empty() && std::isalpha(static_cast<unsigned char>(line[0]))) {
      if (any) out.emplace_back();
      any = false;
      continue;
    }
    std::istringstream in(line);
    for (std::string t; in >> t;) {
      out.back().push_back(readnumber(t, name + " line \"" + line + "\""));
      any = true;
    }
  }
  return out;
}

// The significant digits of a printed number: those of its mantissa from the first non-zero on.
int significant(const std::string& t) {
  int n = 0;
  for (char c : t.substr(0, t.find_first_of("eE")))
    if (c >= '0' && c <= '9' && (n > 0 || c != '0')) ++n;
  return n;
}

// One outcome transformed a + c y, on the bundled example.
struct unitcase {
  const char* name;
  double a, c;
};

// The bundled example with its outcome transformed to an income-like scale (40000 + 3000 y; WS
// variances beyond 1e5), to units of 1e6 (an intercept in the millions) and of 1e-4 (estimates
// of 5e-5): every file keeps its numbers. No asterisk anywhere; every field of the result files
// reads back at blanks; every estimate, standard error, variance, EB value and residual is the
// unscaled fit's value transformed, to the printed precision of both; the report's estimates and
// standard errors keep three significant digits.
TEST_F(ReportDir, EveryNumberKeptOnAnyScaleOfTheOutcome) {
  const fs::path src = fs::path(ZELMORAN_SOURCE) / "examples";
  const std::string def = readfile(src / "zelmoran.def"), data = readfile(src / "ema.dat");
  ASSERT_FALSE(def.empty() || data.empty());
  // The example's models: p = 3, r = 2; s = 1 (model 1) or 3; model 3 has two scale parameters.
  const int nmodel = 3, p = 3, r = 2, ss[] = {1, 3, 3}, ns[] = {0, 0, 2};
  const std::string files[] = {"ema.out", "SCREEN", "ZELMORAN.ITS", "ZELMORAN.EST",
                               "ZELMORAN.VAR", "ZELMORAN.RE1", "ZELMORAN.RE2"};
  struct fit {
    std::vector<std::vector<reading>> est, var, re1, re2;
    std::string report;
  };
  const auto runcase = [&](const unitcase& u) {
    fs::create_directory(u.name);
    std::ofstream(fs::path(u.name) / "zelmoran.def", std::ios::binary) << def;
    std::ofstream out(fs::path(u.name) / "ema.dat", std::ios::binary);
    for (const std::string& line : splitlines(data)) {  // id, prompt, female, stress, mood
      std::istringstream in(line);
      std::string id, prompt, female, stress;
      double y = 0;
      in >> id >> prompt >> female >> stress >> y;
      char ytext[40];
      std::snprintf(ytext, sizeof ytext, "%.17g", y == -999 ? y : u.a + u.c * y);  // -999: missing
      out << id << ' ' << prompt << ' ' << female << ' ' << stress << ' ' << ytext << '\n';
    }
    out.close();
    fit f;
    EXPECT_EQ(0, runin(u.name)) << u.name << ": " << readfile(fs::path(u.name) / "stderr.txt");
    for (const std::string& n : files) {
      const std::string text = readfile(fs::path(u.name) / n);
      EXPECT_FALSE(text.empty()) << u.name << " " << n;
      EXPECT_EQ(text.find('*'), std::string::npos) << u.name << " " << n;
    }
    f.report = readfile(fs::path(u.name) / "ema.out");
    f.est = numbersof(readfile(fs::path(u.name) / "ZELMORAN.EST"), "ZELMORAN.EST");
    f.var = numbersof(readfile(fs::path(u.name) / "ZELMORAN.VAR"), "ZELMORAN.VAR");
    f.re1 = numbersof(readfile(fs::path(u.name) / "ZELMORAN.RE1"), "ZELMORAN.RE1");
    f.re2 = numbersof(readfile(fs::path(u.name) / "ZELMORAN.RE2"), "ZELMORAN.RE2");
    return f;
  };
  const fit base = runcase({"unscaled", 0, 1});
  ASSERT_EQ(1u, base.est.size());
  ASSERT_EQ(static_cast<size_t>(nmodel), base.var.size());
  ASSERT_EQ(static_cast<size_t>(nmodel), base.re1.size());
  ASSERT_EQ(static_cast<size_t>(nmodel), base.re2.size());
  const double nobs = static_cast<double>(base.re1[0].size());

  for (const unitcase& u : {unitcase{"income", 40000, 3000}, unitcase{"millions", 0, 1e6},
                            unitcase{"tenthousandths", 0, 1e-4}}) {
    SCOPED_TRACE(u.name);
    const fit f = runcase(u);
    ASSERT_EQ(base.est[0].size(), f.est[0].size());
    ASSERT_EQ(base.var.size(), f.var.size());
    ASSERT_EQ(base.re1.size(), f.re1.size());
    ASSERT_EQ(base.re2.size(), f.re2.size());
    // Expects the printed value got to be the printed value want times factor (plus shift),
    // within the rounding of both prints. The fits of different units take different paths to
    // the maximum: one more unit of the unscaled print's last digit is allowed for that.
    const auto agrees = [](const reading& want, double factor, double shift, const reading& got,
                           const std::string& what) {
      const double tol = got.half + std::fabs(factor) * 3 * want.half;
      EXPECT_NEAR(shift + factor * want.v, got.v, tol * (1 + 1e-9)) << what;
    };
    std::vector<std::string> rows;  // the report's parameter rows, in model order
    for (const std::string& l : splitlines(f.report))
      if (l.size() == 77 && l.compare(9, 5, "     ") == 0 && l[1] != '-' && l.rfind(" Variable", 0) != 0)
        rows.push_back(l);
    size_t at = 0, row = 0;
    for (int m = 0; m < nmodel; ++m) {
      SCOPED_TRACE("model " + std::to_string(m + 1));
      const int npar = p + r + ss[m] + ns[m];
      // Parameter l under y -> a + c y: the beta intercept becomes a + c beta, another beta
      // c beta; the alpha and tau intercepts gain 2 log c; the rest stays.
      const auto factor = [&](int l) { return l < p ? u.c : 1.0; };
      const auto shift = [&](int l) { return l == 0 ? u.a : l == p || l == p + r ? 2 * std::log(u.c) : 0.0; };
      const std::vector<reading>& b = base.est[0];
      const std::vector<reading>& e = f.est[0];
      agrees(b[at], 1, 2 * nobs * std::log(u.c), e[at], "deviance");
      for (int l = 0; l < npar; ++l) {
        const reading& est = e[at + 3 + l];
        const reading& se = e[at + 3 + npar + l];
        agrees(b[at + 3 + l], factor(l), shift(l), est, "estimate " + std::to_string(l + 1));
        agrees(b[at + 3 + npar + l], factor(l), 0, se, "standard error " + std::to_string(l + 1));
        // The report's row: the estimate and standard error of the result file, with three
        // significant digits at least.
        ASSERT_LT(row, rows.size());
        const std::string& text = rows[row++];
        std::istringstream in(text.substr(9));
        std::string te, tse;
        in >> te >> tse;
        agrees(est, 1, 0, readnumber(te, text), text);
        agrees(se, 1, 0, readnumber(tse, text), text);
        EXPECT_GE(significant(te), 3) << text;
        EXPECT_GE(significant(tse), 3) << text;
      }
      at += 3 + 2 * npar;
      ASSERT_EQ(static_cast<size_t>(npar * npar), f.var[m].size());
      for (int i = 0; i < npar; ++i)
        for (int j = 0; j < npar; ++j)
          agrees(base.var[m][i * npar + j], factor(i) * factor(j), 0, f.var[m][i * npar + j],
                 "variance " + std::to_string(i + 1) + "," + std::to_string(j + 1));
      ASSERT_EQ(base.re1[m].size(), f.re1[m].size());
      for (size_t k = 0; k < f.re1[m].size(); ++k)
        agrees(base.re1[m][k], 1, 0, f.re1[m][k], "residual " + std::to_string(k + 1));
      ASSERT_EQ(base.re2[m].size(), f.re2[m].size());
      for (size_t k = 0; k < f.re2[m].size(); ++k)
        agrees(base.re2[m][k], 1, 0, f.re2[m][k], "EB value " + std::to_string(k + 1));
    }
    EXPECT_EQ(rows.size(), row);
  }
}
#endif  // ZELMORAN_BIN
}  // namespace
}  // namespace zelmoran
