// Model 3 on long series: passes, status and deviance of each model, model 3's estimates and wall
// time for the data of tests/longdata.h; --trace adds model 3's iteration trace (largest
// derivative, largest correction, log-likelihood and ridge per pass), --check the brute-force
// deviance at model 3's estimates (slow: about 5 s per 1,000 subjects).
// Usage: bench_long [subjects] [observations per subject] [threads] [seed] [--trace] [--check]
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "engine/engine.h"
#include "fit/fit.h"
#include "tests/longdata.h"

namespace {

using namespace zelmoran;

// -2 log L of the data at the given parameters (ncov = 1) by brute force: per subject the moment
// sums of the log posterior (as in the engine's pass, but written out here on their own), its mode
// by a coarse scan, and a 2-D trapezoid rule over +-10 SDs (from finite-difference curvatures).
double brutedeviance(const longdata& d, const std::vector<double>& beta, const std::vector<double>& alpha,
                     const std::vector<double>& tau, const std::vector<double>& spar) {
  const std::size_t n = static_cast<std::size_t>(d.nobs);
  const double lam = spar[0], sd = spar[1], lpi2 = std::log(2 * 3.141592653589793);
  double dev = 0;
  std::size_t k = 0;
  for (int i = 0; i < d.nc2; ++i) {
    const int ni = d.idni[static_cast<std::size_t>(d.nc2 + i)];
    double s0 = 0, s1 = 0, s2 = 0, swt = 0;
    const double sb = std::sqrt(std::exp(alpha[0]));
    for (int j = 0; j < ni; ++j, ++k) {
      const double wt = tau[0] + tau[1] * d.w[n + k], a = std::exp(-wt);
      const double res = d.y[k] - beta[0] - beta[1] * d.x[n + k];
      s0 += a * res * res;
      s1 += a * res * sb;
      s2 += a * sb * sb;
      swt += wt;
    }
    const double cnt = ni;
    const auto h = [&](double t1, double t2) {
      const double l = lam * t1 + sd * t2;
      const double q = s0 - t1 * (2 * s1 - t1 * s2);
      return -0.5 * (cnt * lpi2 + swt + cnt * l + q * std::exp(-l)) - 0.5 * (t1 * t1 + t2 * t2) - lpi2;
    };
    double b1 = 0, b2 = 0, bh = h(0, 0);
    for (double step : {0.05, 0.005, 0.0005, 0.00005})
      for (int rep = 0; rep < 2; ++rep) {
        const double c1 = b1, c2 = b2;
        const int m = step == 0.05 ? 160 : 20;
        for (int a = -m; a <= m; ++a)
          for (int b = -m; b <= m; ++b) {
            const double v = h(c1 + a * step, c2 + b * step);
            if (v > bh) {
              bh = v;
              b1 = c1 + a * step;
              b2 = c2 + b * step;
            }
          }
      }
    const double e = 1e-4;
    const double k11 = -(h(b1 + e, b2) - 2 * bh + h(b1 - e, b2)) / (e * e);
    const double k22 = -(h(b1, b2 + e) - 2 * bh + h(b1, b2 - e)) / (e * e);
    const double w1 = 10 / std::sqrt(k11), w2 = 10 / std::sqrt(k22);
    const int m = 200;
    double sum = 0;
    for (int a = -m; a <= m; ++a)
      for (int b = -m; b <= m; ++b) sum += std::exp(h(b1 + a * w1 / m, b2 + b * w2 / m) - bh);
    dev += -2 * (bh + std::log(sum * (w1 / m) * (w2 / m)));
  }
  return dev;
}

struct traceout : engineout {
  bool trace = false;
  int cycles = 0;
  double ridge = 0, maxcorr = 0, maxder = 0;
  std::vector<int> passes;
  std::vector<double> spar;
  void header(int c) override { cycles = c; }
  void pass(const passline& l) override {
    if (l.kind == passkind::maxcorr) {
      ridge = l.ridge;
      maxcorr = l.a;
      maxder = l.b;
    } else if (l.kind == passkind::rejected) {
      if (trace && cycles == 3) std::printf("  pass %3d rejected (ridge %.2f)\n", l.iter, l.ridge);
    } else if (l.kind == passkind::loglik && trace && cycles == 3) {
      std::printf("  pass %3d  ridge %.2f  maxder %10.3e  maxcorr %10.3e  logl %.6f\n", l.iter, ridge, maxder,
                  maxcorr, l.a);
    }
  }
  std::vector<double> beta, alpha, tau, sparfin;
  void model(const modelfit& fit) override {
    beta.assign(fit.beta.begin(), fit.beta.end());
    alpha.assign(fit.alpha.begin(), fit.alpha.end());
    tau.assign(fit.tau.begin(), fit.tau.end());
    sparfin.assign(fit.spar.begin(), fit.spar.end());
    passes.push_back(fit.iter - 1);
    std::printf("model %d: %d passes, status %d, -2 log L %.6f, maxder %.2e\n", fit.cycles, fit.iter - 1,
                static_cast<int>(fit.status), -2 * fit.logl, fit.maxder);
    if (fit.cycles == 3) {
      std::printf("  beta");
      for (double v : fit.beta) std::printf(" %.9f", v);
      std::printf("  alpha");
      for (double v : fit.alpha) std::printf(" %.9f", v);
      std::printf("  tau");
      for (double v : fit.tau) std::printf(" %.9f", v);
      std::printf("  spar");
      for (double v : fit.spar) std::printf(" %.9f", v);
      std::printf("\n");
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<const char*> pos;
  bool trace = false, check = false;
  for (int k = 1; k < argc; ++k) {
    if (std::strcmp(argv[k], "--trace") == 0)
      trace = true;
    else if (std::strcmp(argv[k], "--check") == 0)
      check = true;
    else
      pos.push_back(argv[k]);
  }
  const int nsub = pos.size() > 0 ? std::atoi(pos[0]) : 1000;
  const int nper = pos.size() > 1 ? std::atoi(pos[1]) : 500;
  const int threads = pos.size() > 2 ? std::atoi(pos[2]) : 4;
  const unsigned long long seed = pos.size() > 3 ? std::strtoull(pos[3], nullptr, 10) : 1;
  longdata d = longseries(nsub, nper, seed);
  fitstart fs;
  prepstart(editof(d), {.ncov = 1}, fs);
  fitsettings set;
  set.ncov = 1;
  set.threads = threads;
  traceout io;
  io.trace = trace;
  const auto t0 = std::chrono::steady_clock::now();
  zelmoranest(viewof(d), set, {fs.beta, fs.alpha, fs.tau, fs.spar, fs.thetaem, fs.pvarem}, io);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("%d x %d: %.1f s\n", nsub, nper, secs);
  if (check) std::printf("brute-force -2 log L at the estimates: %.6f\n", brutedeviance(d, io.beta, io.alpha, io.tau, io.sparfin));
  return 0;
}
