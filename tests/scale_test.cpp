// The random scale on data where it is hard to find: most of the variance between subjects (the
// start of the scale SD, and model 3 never left at the saddle SD = 0), and tiny data where the
// fallback starts must reach the maximum.
#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "engine/engine.h"
#include "fit/fit.h"
#include "start/start.h"
#include "tests/rng.h"
#include "tests/testhooks.h"

namespace zelmoran {
namespace {

// A data set in the engine's layout.
struct dataset {
  std::vector<int> idni;
  std::vector<double> y, x, u, w;
  int nc2 = 0, nobs = 0, p = 2, r = 2, s = 3;
};

// Tiny data, 20 subjects of 2: x = w = (1, x1), u = (1, g) with g binary by subject; BS variance
// exp(-1 + 2 g), WS variance exp(0.3 x1 + 0.5 omega), mean 1 + 0.5 x1.
dataset tiny(std::uint64_t seed) {
  rng g{seed};
  dataset d;
  d.nc2 = 20;
  d.nobs = 40;
  d.s = 2;
  const size_t n = 40;
  d.idni.assign(40, 2);
  d.y.assign(n, 0);
  d.x.assign(2 * n, 1);
  d.u.assign(2 * n, 1);
  d.w.assign(2 * n, 1);
  size_t k = 0;
  for (int i = 0; i < 20; ++i) {
    d.idni[static_cast<size_t>(i)] = i + 1;
    const double grp = i % 2, theta = g.norm(), omega = g.norm();
    for (int j = 0; j < 2; ++j, ++k) {
      const double x1 = g.norm();
      d.x[n + k] = d.w[n + k] = x1;
      d.u[n + k] = grp;
      d.y[k] = 1 + 0.5 * x1 + std::sqrt(std::exp(-1 + 2 * grp)) * theta +
               std::sqrt(std::exp(0.3 * x1 + 0.5 * omega)) * g.norm();
    }
  }
  return d;
}

// x = (1, w1), u = (1, g), w = (1, w1, w2). High-ICC data: BS variance exp(log 10 + 0.3 g) with g binary by subject, WS variance
// exp(-0.3 + 0.3 w1 - 0.2 w2 + 0.2 theta + 0.5 omega) with w1, w2 standard normal by observation,
// mean 1 + 0.5 w1 + sqrt(BS variance) theta; theta, omega standard normal by subject.
dataset highicc(int nsub, int nobs, std::uint64_t seed) {
  rng g{seed};
  dataset d;
  d.nc2 = nsub;
  d.nobs = nsub * nobs;
  d.idni.assign(2 * static_cast<size_t>(nsub), nobs);
  const size_t n = static_cast<size_t>(d.nobs);
  d.y.assign(n, 0);
  d.x.assign(2 * n, 1);
  d.u.assign(2 * n, 1);
  d.w.assign(3 * n, 1);
  size_t k = 0;
  for (int i = 0; i < nsub; ++i) {
    d.idni[static_cast<size_t>(i)] = i + 1;
    const double grp = i % 2, theta = g.norm(), omega = g.norm();
    const double bsvar = std::exp(std::log(10.0) + 0.3 * grp);
    for (int j = 0; j < nobs; ++j, ++k) {
      const double w1 = g.norm(), w2 = g.norm();
      d.x[n + k] = w1;
      d.u[n + k] = grp;
      d.w[n + k] = w1;
      d.w[2 * n + k] = w2;
      const double wsvar = std::exp(-0.3 + 0.3 * w1 - 0.2 * w2 + 0.2 * theta + 0.5 * omega);
      d.y[k] = 1 + 0.5 * w1 + std::sqrt(bsvar) * theta + std::sqrt(wsvar) * g.norm();
    }
  }
  return d;
}

// Starting values and the three models as both drivers run them. sdstart >= 0 replaces the start
// of the random-scale SD; the passes over `partitions` partitions of the subjects.
recorder fitall(const dataset& d, int ncov, fitstart* start = nullptr, double sdstart = -1, int partitions = 1) {
  fitstart fs;
  std::vector<double> x = d.x, u = d.u, w = d.w;
  prepstart(d.y, d.idni, d.nobs, d.nc2, x, u, w, d.p, d.r, d.s, ncov, 0, fs);
  if (sdstart >= 0) fs.spar.back() = sdstart;
  if (start != nullptr) *start = fs;
  enginesettings set;
  set.ncov = ncov;
  set.conv = 1e-5;
  set.partitions = partitions;
  set.mergereversed = partitions % 2 == 1;
  recorder io;
  int s = d.s;
  zelmoranest(d.idni, d.y, x, u, w, d.nc2, d.p, d.r, s, set, fs.thetaem, fs.pvarem, fs.beta, fs.alpha,
              fs.tau, fs.spar, io);
  return io;
}

TEST(Scale, HighIccFindsTheRandomScale) {
  for (std::uint64_t seed : {1, 2, 3, 4, 5}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    fitstart fs;
    const recorder io = fitall(highicc(150, 30, seed), 1, &fs);
    ASSERT_EQ(io.fits.size(), 3u);
    const fitcopy& m3 = io.fits[2];
    EXPECT_EQ(m3.fit.status, fitstatus::converged);
    EXPECT_GT(m3.spar[1], 0.25);
  }
}

// Started at (or next to) the saddle SD = 0, model 3 is fitted again from a positive SD and ends at
// the maximum; the restart's passes are numbered on from the first attempt's and counted in the
// model's passes.
TEST(Scale, RestartLeavesTheSaddle) {
  const dataset d = highicc(150, 30, 4);
  const recorder good = fitall(d, 1);
  ASSERT_EQ(good.fits.size(), 3u);
  ASSERT_EQ(good.fits[2].fit.status, fitstatus::converged);
  for (double sd0 : {0.0, 0.01}) {
    SCOPED_TRACE("SD start " + std::to_string(sd0));
    const recorder io = fitall(d, 1, nullptr, sd0);
    ASSERT_EQ(io.fits.size(), 3u);
    const fitcopy& m3 = io.fits[2];
    EXPECT_EQ(m3.fit.status, fitstatus::converged);
    EXPECT_NEAR(m3.spar[1], good.fits[2].spar[1], 1e-4);
    EXPECT_NEAR(m3.fit.logl, good.fits[2].fit.logl, 1e-5);
    std::vector<int> numbers;
    for (size_t k = 0; k < io.lines.size(); ++k)
      if (io.linemodel[k] == 3 && io.lines[k].kind == passkind::loglik) numbers.push_back(io.lines[k].iter);
    ASSERT_EQ(static_cast<int>(numbers.size()), m3.fit.iter - 1);
    for (size_t k = 0; k < numbers.size(); ++k) EXPECT_EQ(numbers[k], static_cast<int>(k) + 1);
  }
}

// Model 3's restarts over partitions of the subjects (the posteriors of every attempt gathered
// from the partitions, the kept attempt's handed back): the bits of the fit over one partition,
// from the saddle and from the usual start, also on the tiny data whose fallback start wins.
TEST(Scale, RestartsOverPartitionsAreTheSameBits) {
  const dataset d = highicc(150, 30, 4), small = tiny(77);
  for (auto [data, sd0, parts] : {std::tuple{&d, 0.0, 3}, {&d, 0.0, 8}, {&d, -1.0, 5}, {&small, -1.0, 4}}) {
    const std::string tag = std::to_string(data->nc2) + " subjects, SD start " + std::to_string(sd0) + ", " +
                            std::to_string(parts) + " partitions";
    expectsamefits(fitall(*data, 1, nullptr, sd0, parts), fitall(*data, 1, nullptr, sd0), tag);
  }
}

// On tiny data the maximum of model 3 can lie where the BS variance of one group has collapsed
// (here alpha(1) -> -34, group 0 without a random location; deviance 140.928 with 61 adaptive
// points per dimension), while the start from model 2 converges at SD = 0 with an interior point
// 0.94 above it (141.873, the same with 11 to 61 points); 60 random starts (SD 0..4, lambda
// -1..1) found nothing better. The fit from the usual start must end at the best of distant starts.
TEST(Scale, TinyDataFallbackFindsTheMaximum) {
  const dataset d = tiny(77);
  double best = INFINITY;
  for (double sd0 : {0.1, 1.0, 2.5, 4.0}) {
    const recorder io = fitall(d, 1, nullptr, sd0);
    ASSERT_EQ(io.fits.size(), 3u);
    if (std::isfinite(io.fits[2].fit.logl)) best = std::min(best, -2 * io.fits[2].fit.logl);
  }
  const recorder io = fitall(d, 1);
  ASSERT_EQ(io.fits.size(), 3u);
  EXPECT_LE(-2 * io.fits[2].fit.logl, best + 1e-3);
  EXPECT_LT(-2 * io.fits[2].fit.logl, 141.5);
}

}  // namespace
}  // namespace zelmoran
