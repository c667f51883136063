// The program and the library on the same data: the program's own steps (definition file, data
// reader, design check, preparation, its engine settings) against zm_fit, bit for bit, with the
// same statuses, notes and quadrature check.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "cli/run.h"
#include "cli/settings.h"
#include "lib/libout.h"
#include "lib/zelmoran.h"
#include "tests/support.h"

namespace zelmoran {
namespace {

using testsupport::TempFolder;
using testsupport::readfile;
using testsupport::writefile;

bool samebits(double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); }

// Records of identifier, x, g, y: x in the mean and WS models, g in the BS model.
struct records {
  std::vector<int> ids;
  std::vector<double> x, g, y;
};

records parse(const std::string& text) {
  records r;
  std::istringstream in(text);
  int id;
  std::string x, g, y;  // read as the data reader reads them: strtod of each field
  while (in >> id >> x >> g >> y) {
    r.ids.push_back(id);
    r.x.push_back(std::strtod(x.c_str(), nullptr));
    r.g.push_back(std::strtod(g.c_str(), nullptr));
    r.y.push_back(std::strtod(y.c_str(), nullptr));
  }
  return r;
}

// 40 subjects of 6 records (a fit that converges) and the boundary fixture of run_test.
std::string smooth() {
  std::string d;
  unsigned st = 2026u;
  const auto uni = [&st] {
    st = st * 1664525u + 1013904223u;
    return (st + 0.5) / 4294967296.0;
  };
  for (int i = 1; i <= 40; ++i) {
    const double b = 2 * uni() - 1, g = i % 2, sc = 0.5 + uni();
    for (int j = 0; j < 6; ++j) {
      const double x = 4 * uni(), e = sc * (uni() + uni() + uni() - 1.5) * (1 + 0.3 * x);
      char line[128];
      std::snprintf(line, sizeof line, "%d %.6f %.0f %.6f\n", i, x, g, 1 + 0.5 * x + g + b + e);
      d += line;
    }
  }
  return d;
}

class Agreement : public TempFolder {};

TEST_F(Agreement, LibraryFitIsTheProgramsToTheBit) {
  struct row {
    const char* what;
    std::string data;
    zm_status status3;
  };
  const std::vector<row> rows{{"converged", smooth(), ZM_CONVERGED},
                              {"BS variance at 0", readfile(std::string(ZELMORAN_TESTDATA) + "/boundary.dat"),
                               ZM_BOUNDARY}};
  for (const row& c : rows) {
    SCOPED_TRACE(c.what);
    writefile("zelmoran.def", "Agreement\n\nrun.dat\nrun.out\nrun.def\n4 1 1 1 0 0 0 0.00001 11 1 200 0 0 1\n"
                              "1 4\n2\n3\n2\nY\nX\nG\nX\n");
    writefile("run.dat", c.data);
    // The program's steps, its engine on one thread, the results kept as the library keeps them.
    settings st;
    readdef("zelmoran.def", st);
    checkdef(st, "zelmoran.def");
    prepared pr;
    prepare(st, pr);
    libout prog;
    fitmodels(onedesign(pr), fitof(st, 1), pr, prog);

    const records r = parse(c.data);
    const zm_data d{static_cast<int>(r.y.size()), r.y.data(), r.ids.data(), 1, r.x.data(), 1, r.g.data(), 1,
                    r.x.data(), 0, nullptr, nullptr};
    zm_settings set = zm_settings_default();
    set.threads = 3;  // the bits do not depend on it
    zm_results* res = nullptr;
    char msg[256];
    ASSERT_EQ(zm_fit(&d, &set, &res, nullptr, nullptr, msg, sizeof msg), ZM_OK) << msg;
    for (int k = 0; k < 3; ++k) {
      SCOPED_TRACE(k + 1);
      const libmodel& m = prog.models[static_cast<std::size_t>(k)];
      const zm_model& z = res->model[k];
      ASSERT_TRUE(m.ran);
      EXPECT_EQ(z.passes, m.passes);
      if (k == 2) {
        EXPECT_GT(z.passes, 10) << "model 3 ends before the ridge schedule matters";
      }
      EXPECT_TRUE(samebits(z.deviance, m.dev)) << z.deviance << " " << m.dev;
      std::vector<double> est;
      for (const auto* v : {&m.beta, &m.alpha, &m.tau, &m.spar}) est.insert(est.end(), v->begin(), v->end());
      ASSERT_EQ(z.npar, static_cast<int>(est.size()));
      for (int l = 0; l < z.npar; ++l) {
        EXPECT_TRUE(samebits(z.estimates[l], est[static_cast<std::size_t>(l)])) << "estimate " << l;
        EXPECT_TRUE(samebits(z.se[l], m.se[static_cast<std::size_t>(l)])) << "se " << l;
      }
      EXPECT_STREQ(z.note, m.note.c_str());
      EXPECT_EQ(z.nqcheck, m.nqcheck);
      if (k == 2) {
        EXPECT_EQ(z.status, c.status3);
        EXPECT_EQ(z.nqcheck, 21);  // nq + 10
        EXPECT_TRUE(samebits(z.devcheck, m.devcheck)) << z.devcheck << " " << m.devcheck;
      } else {
        EXPECT_EQ(z.nqcheck, 0);
        EXPECT_TRUE(std::isnan(z.devcheck));
      }
    }
    zm_results_free(res);
  }
}

// A random slope of x: the program's several-effect route (the definition file's RANDOM group,
// its reader, design check and engine settings, then fitseveral) against zm_fit with nz = 1.
TEST_F(Agreement, RandomSlopeFitIsTheProgramsToTheBit) {
  writefile("zelmoran.def", "Agreement\n\nrun.dat\nrun.out\nrun.def\n4 1 1 1 0 0 0 0.00001 11 1 200 0 0 1\n"
                            "1 4\n2\n3\n2\nY\nX\nG\nX\nRANDOM 1 0\n2\nX\n");
  const std::string data = smooth();
  writefile("run.dat", data);
  settings st;
  readdef("zelmoran.def", st);
  checkdef(st, "zelmoran.def");
  ASSERT_TRUE(st.several());
  prepared pr;
  prepare(st, pr);
  libout prog;
  const modeldata& md = pr.md;
  // The labels name the parameters only; the numbers are compared.
  const severalinput in{.design = {md.idni, md.y, md.x, md.u, md.w, md.nobs, md.nc2, pr.p, pr.r, pr.s, md.z, pr.q},
                        .labels = {}};
  fitseveral(in, fitof(st, 1), prog);

  const records r = parse(data);
  const zm_data d{static_cast<int>(r.y.size()), r.y.data(), r.ids.data(), 1, r.x.data(), 1, r.g.data(), 1,
                  r.x.data(), 1, r.x.data(), nullptr};
  zm_settings set = zm_settings_default();
  set.threads = 3;
  zm_results* res = nullptr;
  char msg[256];
  ASSERT_EQ(zm_fit(&d, &set, &res, nullptr, nullptr, msg, sizeof msg), ZM_OK) << msg;
  for (int k = 0; k < 3; ++k) {
    SCOPED_TRACE(k + 1);
    const libmodel& m = prog.models[static_cast<std::size_t>(k)];
    const zm_model& z = res->model[k];
    ASSERT_TRUE(m.ran);
    EXPECT_EQ(z.q, 2);
    EXPECT_EQ(z.passes, m.passes);
    EXPECT_TRUE(samebits(z.deviance, m.dev)) << z.deviance << " " << m.dev;
    ASSERT_EQ(z.npar, static_cast<int>(m.est.size()));
    for (int l = 0; l < z.npar; ++l) {
      EXPECT_TRUE(samebits(z.estimates[l], m.est[static_cast<std::size_t>(l)])) << "estimate " << l;
      EXPECT_TRUE(samebits(z.se[l], m.se[static_cast<std::size_t>(l)])) << "se " << l;
    }
    ASSERT_EQ(z.ncorr, 1);
    ASSERT_EQ(m.cor.size(), 1u);
    EXPECT_TRUE(samebits(z.re_cor[0], m.cor[0]));
    EXPECT_TRUE(samebits(z.re_cor_se[0], m.corse[0]));
    const std::size_t neb = static_cast<std::size_t>(z.neb);
    ASSERT_EQ(m.ebmean.size(), neb * static_cast<std::size_t>(res->nsubj));
    for (std::size_t e = 0; e < m.ebmean.size(); ++e) EXPECT_TRUE(samebits(z.eb_mean[e], m.ebmean[e])) << e;
    for (std::size_t e = 0; e < m.ebcov.size(); ++e) EXPECT_TRUE(samebits(z.eb_var[e], m.ebcov[e])) << e;
    EXPECT_STREQ(z.note, m.note.c_str());
  }
  zm_results_free(res);
}

}  // namespace
}  // namespace zelmoran
