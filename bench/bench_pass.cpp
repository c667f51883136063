// One likelihood pass of the random-scale model (ncov = 1, nq = 11: 121 grid points) over 500
// subjects x 40 observations with two covariates in each sub-model, on synthetic data made here
// with a fixed seed. Reports nanoseconds per (observation x grid point) and passes per second.
// The same pass with ncov = 0 and 2, and of model 2 (11 points), as further cases. Each case runs
// the literal pass (observation by observation at every point, the former pass), and the
// moment-sum pass with the baseline and with the AVX2 kernels, on one thread; model 3 also on 4
// and 15 threads.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <vector>

#include "engine/engine.h"
#include "engine/pass.h"
#include "kernel/kernel.h"
#include "reference/reference.h"

namespace {

struct lcg {
  std::uint64_t s;
  double uni() {
    s = s * 6364136223846793005ULL + 1442695040888963407ULL;
    return (static_cast<double>(s >> 11) + 0.5) / 9007199254740992.0;
  }
  double norm() { return std::sqrt(-2 * std::log(uni())) * std::cos(6.283185307179586 * uni()); }
};

// kind: 0 literal pass, 1 moment-sum pass with baseline kernels, 2 with AVX2 kernels.
void runcase(benchmark::State& state, int cycles, int ncov, int kind, int threads = 1) {
  const int nsub = 500, nper = 40, nobs = nsub * nper, nq = 11;
  const int p = 3, r = 3, s = 3;  // intercept + 2 covariates in each sub-model
  lcg g{20261221};
  std::vector<int> idni(2 * nsub);
  std::vector<double> y(nobs), x(nobs * p), u(nobs * r), w(nobs * s);
  for (int i = 0; i < nsub; ++i) {
    idni[i] = i + 1;
    idni[nsub + i] = nper;
    const double grp = g.uni() < 0.5, th1 = g.norm(), th2 = g.norm();
    for (int j = 0; j < nper; ++j) {
      const int n = i * nper + j;
      const double tv = g.norm();
      x[n] = u[n] = w[n] = 1;
      x[nobs + n] = u[nobs + n] = w[nobs + n] = grp;
      x[2 * nobs + n] = w[2 * nobs + n] = tv;
      u[2 * nobs + n] = g.norm();
      y[n] = 1 + 0.5 * grp + 0.3 * tv + th1 * std::exp(0.5 * (-0.2 + 0.3 * grp)) +
             std::exp(0.5 * (0.1 + 0.2 * grp - 0.2 * tv + 0.3 * th1 + 0.4 * th2)) * g.norm();
    }
  }
  const std::vector<double> beta{1, 0.5, 0.3}, alpha{-0.2, 0.3, 0}, tau{0.1, 0.2, -0.2};
  const std::vector<double> spar = ncov == 0 ? std::vector<double>{0.4}
                                   : ncov == 1 ? std::vector<double>{0.3, 0.4}
                                               : std::vector<double>{0.3, -0.1, 0.4};
  zelmoran::passresult out;
  double seconds = 0;
  if (threads > 1) {  // the set-up and the pool once, as in a run; only the passes timed
    const zelmoran::passdata d{idni, y, x, u, w, nsub, nobs, p, r};
    std::vector<double> gz(nq), ga(nq), eb(3 * nsub);
    if (!zelmoran::hermit(gz, ga, nq, 1e-8).ok) {
      state.SkipWithError("no quadrature rule");
      return;
    }
    zelmoran::workpool pool(threads);
    zelmoran::momentpass mp;
    zelmoran::setpass(mp, d, cycles, s, ncov, nq, 0, gz, ga, 0, nsub, pool, kind);
    const zelmoran::passeb e{{}, {}, {}, {}, eb, eb, eb, eb};
    for (auto _ : state) {
      const auto t0 = std::chrono::steady_clock::now();
      zelmoran::runmoments(mp, pool, e, beta, alpha, tau, spar);
      seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      benchmark::DoNotOptimize(mp.logl);
    }
  } else {
    for (auto _ : state) {
      const auto t0 = std::chrono::steady_clock::now();
      if (kind == 0) {
        zelmoran::literalpass(idni, y, x, u, w, nsub, p, r, s, cycles, nq, ncov, beta, alpha, tau, spar, out);
      } else {
        zelmoran::passopts o;
        o.isa = kind;
        o.threads = threads;
        zelmoran::onepass(idni, y, x, u, w, nsub, p, r, s, cycles, nq, ncov, beta, alpha, tau, spar, out, o);
      }
      seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      benchmark::DoNotOptimize(out.logl);
    }
  }
  const double npoint = cycles == 3 ? nq * nq : nq;
  const double points = static_cast<double>(nobs) * npoint * static_cast<double>(state.iterations());
  state.counters["ns_per_obs_point"] = 1e9 * seconds / points;
  state.counters["passes_per_s"] = static_cast<double>(state.iterations()) / seconds;
}

void literal_model3(benchmark::State& st) { runcase(st, 3, 1, 0); }
void base_model3(benchmark::State& st) { runcase(st, 3, 1, 1); }
void avx2_model3(benchmark::State& st) { runcase(st, 3, 1, 2); }
void avx2_model3_4threads(benchmark::State& st) { runcase(st, 3, 1, 2, 4); }
void avx2_model3_15threads(benchmark::State& st) { runcase(st, 3, 1, 2, 15); }
void literal_model3_ncov0(benchmark::State& st) { runcase(st, 3, 0, 0); }
void base_model3_ncov0(benchmark::State& st) { runcase(st, 3, 0, 1); }
void avx2_model3_ncov0(benchmark::State& st) { runcase(st, 3, 0, 2); }
void literal_model3_ncov2(benchmark::State& st) { runcase(st, 3, 2, 0); }
void base_model3_ncov2(benchmark::State& st) { runcase(st, 3, 2, 1); }
void avx2_model3_ncov2(benchmark::State& st) { runcase(st, 3, 2, 2); }
void literal_model2(benchmark::State& st) { runcase(st, 2, 0, 0); }
void base_model2(benchmark::State& st) { runcase(st, 2, 0, 1); }
void avx2_model2(benchmark::State& st) { runcase(st, 2, 0, 2); }

}  // namespace

BENCHMARK(literal_model3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(base_model3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(avx2_model3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(avx2_model3_4threads)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(avx2_model3_15threads)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(literal_model3_ncov0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(base_model3_ncov0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(avx2_model3_ncov0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(literal_model3_ncov2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(base_model3_ncov2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(avx2_model3_ncov2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(literal_model2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(base_model2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(avx2_model2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
