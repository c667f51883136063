// Model 3 on long series (hundreds to thousands of observations per subject, as in intensive
// longitudinal and wearable data): the posterior of each subject's random scale is narrow, and
// the fit must still converge in few passes, to the maximum. The reference deviances of the long
// shapes are brute-force values at the estimates (a 2-D trapezoid rule over +-10 posterior SDs of
// each subject, bench_long --check), which the fit before these changes missed: at 2,000
// observations per subject it ended after 59 and 65 passes, on 1,000 subjects at estimates whose
// deviance is 41.7 above the maximum's, reporting one 5,447 too high (two subjects' grids stuck
// at a single point); at 5,000 it reached the iteration limit.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "engine/engine.h"
#include "fit/fit.h"
#include "tests/longdata.h"
#include "tests/testhooks.h"

namespace zelmoran {
namespace {

struct longcase {
  const char* name;
  int nsub, nper;
  double deviance;                 // model 3's -2 log L
  std::vector<double> estimates;   // beta, alpha, tau, spar as before these changes (empty: none)
};

void PrintTo(const longcase& c, std::ostream* os) { *os << c.name; }

class LongSeries : public ::testing::TestWithParam<longcase> {};

TEST_P(LongSeries, ModelThreeConvergesInFewPassesToTheMaximum) {
  const longcase& c = GetParam();
  longdata d = longseries(c.nsub, c.nper, 1);
  fitstart fs;
  prepstart(editof(d), {.ncov = 1}, fs);
  fitsettings set;
  set.ncov = 1;
  set.threads = 4;
  recorder io;
  zelmoranest(viewof(d), set, {fs.beta, fs.alpha, fs.tau, fs.spar, fs.thetaem, fs.pvarem}, io);
  ASSERT_EQ(io.fits.size(), 3u);
  const fitcopy& m3 = io.fits[2];
  EXPECT_EQ(m3.fit.status, fitstatus::converged);
  EXPECT_LE(m3.fit.iter - 1, 20) << "passes of model 3";
  EXPECT_NEAR(-2 * m3.fit.logl, c.deviance, 1e-4);
  if (!c.estimates.empty()) {
    std::vector<double> est;
    for (const std::vector<double>* v : {&m3.beta, &m3.alpha, &m3.tau, &m3.spar})
      est.insert(est.end(), v->begin(), v->end());
    ASSERT_EQ(est.size(), c.estimates.size());
    for (size_t k = 0; k < est.size(); ++k) EXPECT_NEAR(est[k], c.estimates[k], 1e-6) << "estimate " << k;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, LongSeries,
    ::testing::Values(
        // short and medium series: the estimates and deviance as before, 14 and 22 passes then
        longcase{"s1000x50", 1000, 50, 132863.584997,
                 {0.981091477, 0.503474810, -0.029484978, -0.306481659, 0.303001889, 0.227567556, 0.504966714}},
        longcase{"s1000x500", 1000, 500, 1284305.312949,
                 {0.970307377, 0.501021313, 0.006368441, -0.291171300, 0.299040079, 0.208792950, 0.507868705}},
        // long series: brute-force deviances at the estimates
        longcase{"s1000x2000", 1000, 2000, 5044899.163102, {}},
        longcase{"s200x2000", 200, 2000, 1013633.369845, {}},
        longcase{"s200x5000", 200, 5000, 2561947.651183, {}}),
    [](const ::testing::TestParamInfo<longcase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace zelmoran
