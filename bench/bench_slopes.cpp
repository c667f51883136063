// Random slopes: the whole fit (models 1, 2, 3) of a random intercept and a random time slope,
// correlated, with a random scale, on generated data; per model its passes, status, deviance and
// wall time, and the whole fit's time. The machine's load (the 1-minute load average) is printed
// with the figures.
// Usage: bench_slopes [subjects] [observations per subject] [threads] [ncov] [nq] [q]
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "fit/fit.h"

namespace {

using namespace zelmoran;
using clock_type = std::chrono::steady_clock;

// The data: y = 5 + 0.5 x - 0.6 s + b0 + b1 t (+ b2 s) + e, t = (j - 1) / (nper - 1) in [0, 1],
// sd(b0) = 0.9, sd(b1) = 0.5, sd(b2) = 0.3, corr(b0, b1) = 0.3; log var(e) = -0.5 + 0.25 s +
// 0.3 theta_1 + 0.4 omega.
struct slopedata {
  std::vector<int> idni;
  std::vector<double> y, x, u, w, z;
  int nobs = 0, nsubj = 0;
};

slopedata generate(int nsub, int nper, int q) {
  std::mt19937_64 eng(20261221u);
  std::normal_distribution<double> nd;
  std::bernoulli_distribution coin(0.5);
  slopedata d;
  d.nsubj = nsub;
  d.nobs = nsub * nper;
  const std::size_t n = static_cast<std::size_t>(d.nobs);
  d.idni.resize(2 * static_cast<std::size_t>(nsub));
  d.y.resize(n);
  d.x.resize(3 * n);
  d.u.resize(n);
  d.w.resize(2 * n);
  d.z.resize(static_cast<std::size_t>(q) * n);
  std::size_t k = 0;
  for (int i = 0; i < nsub; ++i) {
    d.idni[static_cast<std::size_t>(i)] = i + 1;
    d.idni[static_cast<std::size_t>(nsub + i)] = nper;
    const double female = coin(eng) ? 1.0 : 0.0;
    const double t1 = nd(eng), t2 = nd(eng), t3 = nd(eng), om = nd(eng);
    const double b0 = 0.9 * t1, b1 = 0.5 * (0.3 * t1 + std::sqrt(1 - 0.09) * t2), b2 = 0.3 * t3;
    for (int j = 0; j < nper; ++j, ++k) {
      const double t = nper > 1 ? static_cast<double>(j) / (nper - 1) : 0.0;
      const double s = nd(eng);
      const double lws = -0.5 + 0.25 * s + 0.3 * t1 + 0.4 * om;
      double mu = 5 + 0.5 * female - 0.6 * s + b0 + b1 * t;
      if (q == 3) mu += b2 * s;
      d.y[k] = mu + std::exp(0.5 * lws) * nd(eng);
      d.x[k] = 1;
      d.x[n + k] = female;
      d.x[2 * n + k] = s;
      d.u[k] = 1;
      d.w[k] = 1;
      d.w[n + k] = s;
      d.z[k] = 1;
      if (q >= 2) d.z[n + k] = t;
      if (q == 3) d.z[2 * n + k] = s;
    }
  }
  return d;
}

struct timing final : engineout {
  clock_type::time_point start = clock_type::now();
  void header(int) override { start = clock_type::now(); }
  void pass(const passline&) override {}
  void model(const modelfit& fit) override {
    const double secs = std::chrono::duration<double>(clock_type::now() - start).count();
    std::printf("model %d: %3d passes, status %d, -2 log L %.6f, maxder %.2e, %.2f s\n", fit.cycles, fit.iter - 1,
                static_cast<int>(fit.status), -2 * fit.logl, fit.maxder, secs);
  }
};

double loadavg() {
  std::ifstream f("/proc/loadavg");
  double l = -1;
  f >> l;
  return l;
}

}  // namespace

int main(int argc, char** argv) {
  const int nsub = argc > 1 ? std::atoi(argv[1]) : 200;
  const int nper = argc > 2 ? std::atoi(argv[2]) : 65;
  const int threads = argc > 3 ? std::atoi(argv[3]) : 1;
  const int ncov = argc > 4 ? std::atoi(argv[4]) : 1;
  const int nq = argc > 5 ? std::atoi(argv[5]) : 11;
  const int q = argc > 6 ? std::atoi(argv[6]) : 2;
  if (nsub < 2 || nper < 2 || threads < 1 || ncov < 0 || ncov > 2 || nq < 2 || q < 1 || q > 3) {
    std::fprintf(stderr, "usage: bench_slopes [subjects] [observations] [threads] [ncov] [nq] [q]\n");
    return 2;
  }
  const slopedata d = generate(nsub, nper, q);
  severalinput in;
  in.design.idni = d.idni;
  in.design.nobs = d.nobs;
  in.design.nc2 = d.nsubj;
  in.design.y = d.y;
  in.design.x = d.x;
  in.design.u = d.u;
  in.design.w = d.w;
  in.design.z = d.z;
  in.design.p = 3;
  in.design.r = 1;
  in.design.s = 2;
  in.design.q = q;
  fitsettings set;
  set.ncov = ncov;
  set.nq = nq;
  set.threads = threads;
  set.rotate = true;
  timing io;
  std::printf("%d x %d, q = %d, ncov = %d, nq = %d, %d threads, load %.2f\n", nsub, nper, q, ncov, nq, threads,
              loadavg());
  const auto t0 = clock_type::now();
  fitseveral(in, set, io);
  std::printf("whole fit: %.2f s (load %.2f)\n", std::chrono::duration<double>(clock_type::now() - t0).count(),
              loadavg());
  return 0;
}
