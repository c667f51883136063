// The report's first half, written from definition and data files made here, compared byte for
// byte with saved files; and the preparation steps behind it.
#include "cli/printdesc.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cli/run.h"
#include "cli/settings.h"
#include "prep/prep.h"
#include "tests/support.h"

namespace fs = std::filesystem;
using namespace zelmoran;

namespace {

using testsupport::readfile;
using testsupport::TempFolder;
using testsupport::writefile;

// Deterministic pseudo-random numbers: a 32-bit linear congruential generator.
struct lcg {
  std::uint32_t state;
  double uniform() {
    state = state * 1664525u + 1013904223u;
    return (state + 0.5) / 4294967296.0;
  }
  double normal() {  // sum of twelve uniforms: mean 0, variance 1
    double t = -6.0;
    for (int k = 0; k < 12; ++k) t += uniform();
    return t;
  }
};

std::string num(double v) {
  char b[32];
  std::snprintf(b, sizeof b, "%.3f", v);
  return b;
}

// Fixture A: 27 subjects of 2 to 6 prompts, a time-varying covariate (stress) and a subject-level
// binary one (female); records 5 and 77 lose y, record 40 loses stress to the code -999.
// Columns: id, prompt, y, stress, female. rawstress collects the stress values kept.
std::string dataa(std::vector<double>* rawstress) {
  lcg g{20240611u};
  std::string out;
  int rec = 0;
  for (int c = 0; c < 27; ++c) {
    const int n = 2 + (7 * c) % 5;
    const double female = c % 3 == 0 ? 1.0 : 0.0;
    const double b = 0.8 * g.normal();
    for (int j = 0; j < n; ++j, ++rec) {
      double stress = std::round(100.0 * g.uniform()) / 10.0;
      double y = 5.0 + 0.3 * stress - female + b + (0.5 + 0.5 * female) * g.normal();
      y = std::round(1000.0 * y) / 1000.0;
      if (rec == 5 || rec == 77) y = -999;
      if (rec == 40) stress = -999;
      if (rawstress && y != -999 && stress != -999) rawstress->push_back(stress);
      out += std::to_string(101 + c) + " " + std::to_string(j + 1) + " " + num(y) + " " +
             num(stress) + " " + num(female) + "\n";
    }
  }
  return out;
}

const char* defa =
    "Printdesc fixture A: intercepts in all three sub-models, standardized\n"
    "27 subjects, missing-value codes, ncov = 1\n"
    "fixa.dat\n"
    "fixa.out\n"
    "fixa.def\n"
    "5 2 1 2 0 0 0 0.00001 11 1 200 1 1 1\n"
    "1 3\n"
    "4 5\n"
    "5\n"
    "4 5\n"
    "Mood\n"
    "Stress  Female\n"
    "Female\n"
    "Stress  Female\n"
    "-999\n"
    "-999 -999\n"
    "-999\n"
    "-999 -999\n";

// Fixture B: 9 subjects (one of them with a single record); the mean model has two covariates
// and no intercept, the BS and WS variance models only their intercepts. Columns: id, y, time,
// dose.
std::string datab() {
  lcg g{77u};
  std::string out;
  const int sizes[9] = {4, 1, 6, 3, 5, 2, 7, 4, 3};
  for (int c = 0; c < 9; ++c) {
    const double dose = 10.0 * (c % 4);
    const double b = g.normal();
    for (int j = 0; j < sizes[c]; ++j) {
      const double time = j;
      const double y = 2.0 + 0.5 * time + 0.05 * dose + b + 0.7 * g.normal();
      out += std::to_string(c + 1) + "," + num(y) + "," + num(time) + "," + num(dose) + "\n";
    }
  }
  return out;
}

const char* defb =
    "Printdesc fixture B: no mean-model intercept, ncov = 2\n"
    "\n"
    "fixb.dat\n"
    "fixb.out\n"
    "fixb.def\n"
    "4 2 0 0 1 0 1 0.0005 7 0 50 0 0 2\n"
    "1 2\n"
    "3 4\n"
    "Outcome\n"
    "Time    Dose\n";

// Reads the definition in the working folder and runs the preparation steps and printdesc.
void runsteps(settings& st, prepared& pr) {
  readdef("zelmoran.def", st);
  checkdef(st, "zelmoran.def");
  prepare(st, pr);
  printdesc(st, pr);
}

struct goldencase {
  const char* name;
  const char* def;
  const char* datname;
  std::string (*data)();
  const char* golden;
};

void PrintTo(const goldencase& gc, std::ostream* os) { *os << gc.golden; }

std::string dataa0() { return dataa(nullptr); }

class FirstHalfGolden : public TempFolder, public ::testing::WithParamInterface<goldencase> {};

TEST_P(FirstHalfGolden, WholeFirstHalf) {
  const goldencase& gc = GetParam();
  writefile("zelmoran.def", gc.def);
  writefile(gc.datname, gc.data());
  settings st;
  prepared pr;
  runsteps(st, pr);
  const fs::path want = fs::path(ZELMORAN_TESTDATA) / gc.golden;
  const std::string got = readfile(half1name);
  if (std::getenv("ZELMORAN_WRITE_GOLDEN")) writefile(want.string(), got);
  EXPECT_EQ(got, readfile(want)) << "output kept in " << (dir / half1name).string();
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, FirstHalfGolden,
    ::testing::Values(goldencase{"a", defa, "fixa.dat", dataa0, "printdesc_a.out"},
                      goldencase{"b", defb, "fixb.dat", datab, "printdesc_b.out"}),
    [](const auto& info) { return std::string(info.param.name); });

using PrepSteps = TempFolder;

// Statistics are taken before standardization, and the matrices the engine gets are standardized
// except their intercept column.
TEST_F(PrepSteps, StatisticsBeforeStandardization) {
  std::vector<double> raw;
  writefile("zelmoran.def", defa);
  writefile("fixa.dat", dataa(&raw));
  settings st;
  prepared pr;
  runsteps(st, pr);
  ASSERT_EQ(pr.md.nobs, static_cast<int>(raw.size()));
  ASSERT_EQ(pr.p, 3);
  double sum = 0;
  for (double v : raw) sum += v;
  EXPECT_NEAR(pr.meanx[1], sum / raw.size(), 1e-12);
  EXPECT_EQ(pr.meanx[0], 1.0);
  EXPECT_EQ(pr.stdx[0], 0.0);

  const int n = pr.md.nobs;
  std::vector<double> m(3), sd(3), mn(3), mx(3);
  descripc(pr.md.x, n, 3, m, sd, mn, mx);
  EXPECT_EQ(mn[0], 1.0);
  EXPECT_EQ(mx[0], 1.0);
  for (int k = 1; k < 3; ++k) {
    EXPECT_NEAR(m[k], 0.0, 1e-12) << "column " << k + 1;
    EXPECT_NEAR(sd[k], 1.0, 1e-12) << "column " << k + 1;
  }
  // y is never standardized.
  EXPECT_GT(pr.meany, 4.0);
}

// Settings that leave a sub-model without any column, or an unknown scale layout, are refused
// (the data file itself is readable).
TEST_F(PrepSteps, RefusesUnusableSettings) {
  struct row {
    const char* what;
    int p, pnint, r, rnint, ncov;
  };
  writefile("ok.dat", "1 2.5 0.1\n1 3.5 0.7\n2 1.0 0.2\n2 4.0 0.9\n3 2.0 0.4\n");
  for (const row& c :
       {row{"no mean-model column", 0, 1, 1, 0, 0}, row{"no BS column", 1, 0, 0, 1, 0},
        row{"ncov = 3", 1, 0, 1, 0, 3}, row{"ncov = -1", 1, 0, 1, 0, -1}}) {
    settings st;
    st.nvar = 3;
    st.p = c.p;
    st.pnint = c.pnint;
    st.r = c.r;
    st.rnint = c.rnint;
    st.ncov = c.ncov;
    st.id2ind = 1;
    st.yind = 2;
    st.xind.assign(c.p, 3);
    st.blab.assign(c.p, "X");
    st.uind.assign(c.r, 3);
    st.alab.assign(c.r, "X");
    st.filedat = "ok.dat";
    prepared pr;
    EXPECT_THROW(prepare(st, pr), runerror) << c.what;
  }
}

// Every subject has one record but the last, which has the same record twice: the subject
// variances are all 0, so rcorr is 0/0 and sdlv is 0. Both are replaced, the starting values
// show the replacements and a note follows them.
TEST_F(PrepSteps, GuardNote) {
  writefile("zelmoran.def",
            "Guard fixture\n"
            "one record per subject\n"
            "g.dat\n"
            "g.out\n"
            "g.def\n"
            "3 1 0 0 0 0 0 0.00001 5 1 50 0 0 1\n"
            "1 2\n"
            "3\n"
            "Y\n"
            "X\n");
  std::string dat;
  for (int i = 1; i <= 12; ++i)
    dat += std::to_string(i) + " " + num(0.37 * i * i - i) + " " + num(0.5 * i) + "\n";
  dat += dat.substr(dat.rfind('\n', dat.size() - 2) + 1);
  writefile("g.dat", dat);
  settings st;
  prepared pr;
  runsteps(st, pr);
  EXPECT_TRUE(std::isnan(pr.rcorrin));
  EXPECT_EQ(pr.sdlvin, 0.0);
  EXPECT_TRUE(pr.guarded);

  std::vector<std::string> lines;
  std::istringstream in(readfile(half1name));
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ASSERT_GE(lines.size(), 5u);
  const std::vector<std::string> tail(lines.end() - 5, lines.end());
  EXPECT_EQ(tail, (std::vector<std::string>{" Random location (mean) effect on WS variance",
                                            "    0.0000", " Scale standard deviation", "    0.1000",
                                            " NOTE: starting values of the random scale parameters "
                                            "replaced (rcorr not finite: 0 used; "
                                            "sdlv not positive: 0.1 used)"}));
}

// Equal subject means make rcorr 0/0 while sdlv is fine: rcorr enters the starting values only
// when the WS variance depends on the location effect (ncov >= 1), and only then is it noted.
TEST_F(PrepSteps, GuardNoteOnlyWhatIsUsed) {
  for (int ncov : {0, 1}) {
    SCOPED_TRACE(ncov);
    writefile("zelmoran.def", "Guard fixture\nequal means\ng.dat\ng.out\ng.def\n"
                              "3 1 0 0 0 0 0 0.00001 5 1 50 0 0 " + std::to_string(ncov) +
                              "\n1 2\n3\nY\nX\n");
    writefile("g.dat", "1 1 0.1\n1 3 0.2\n2 0 0.3\n2 4 0.5\n3 -1 0.4\n3 5 0.9\n4 1.5 0.2\n4 2.5 0.1\n");
    settings st;
    prepared pr;
    runsteps(st, pr);
    EXPECT_TRUE(std::isnan(pr.rcorrin));
    EXPECT_GT(pr.sdlvin, 0.0);
    EXPECT_EQ(pr.guarded, ncov == 1);
    const std::string half = readfile(half1name);
    EXPECT_EQ(half.find("NOTE") != std::string::npos, ncov == 1);
    if (ncov == 1) {
      EXPECT_NE(half.find(" NOTE: starting values of the random scale parameters replaced (rcorr "
                          "not finite: 0 used)\n"),
                std::string::npos);
    }
  }
}

}  // namespace
