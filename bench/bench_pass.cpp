// One likelihood pass of the random-scale model (ncov = 1, nq = 11: 121 grid points) over 500
// subjects x 40 observations with two covariates in each sub-model, on synthetic data made here
// with a fixed seed; the moment-sum cases of model 3 also with nq = 21 and 31. Reports nanoseconds
// per (observation x grid point) and passes per second.
// The same pass with ncov = 0 and 2, and of model 2 (11 points), as further cases. Each case runs
// the literal pass (observation by observation at every point, the former pass), and the
// moment-sum pass with the baseline and with the AVX2 kernels (model 3 also AVX-512), on one thread; model 3 also on 4
// and 15 threads. pool_gaps times the pool alone: runs of fixed work separated by serial gaps on the
// calling thread, as between the passes of a fit.
#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <vector>

#include "engine/engine.h"
#include "engine/pass.h"
#include "engine/pool.h"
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

// kind: 0 literal pass, 1 moment-sum pass with baseline kernels, 2 with AVX2 kernels, 3 with
// AVX-512 kernels; nq points per dimension.
void runcase(benchmark::State& state, int cycles, int ncov, int kind, int threads = 1, int nq = 11) {
  const int nsub = 500, nper = 40, nobs = nsub * nper;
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

double cpuseconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// About `us` microseconds of arithmetic on one core of this machine (a fixed amount of work, so
// that a thread the system deschedules takes longer but costs the same CPU time).
[[gnu::noinline]] double chain(long n, double v) {
  for (long k = 0; k < n; ++k) v = v * 0.999999 + 1e-7;
  return v;
}

double busywork(int us, double seed) {
  static const double perus = [] {  // iterations per microsecond, the best of five tries
    double best = 0;
    for (int k = 0; k < 5; ++k) {
      const auto t0 = std::chrono::steady_clock::now();
      benchmark::DoNotOptimize(chain(1000000, 1.0));
      const double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
      best = std::max(best, 1e6 / us);
    }
    return best;
  }();
  return chain(static_cast<long>(us * perus), seed);
}

// Runs of 16 tasks per thread, each about 2 ms / 16 of work on a quiet core, separated by gaps of
// serial work on the calling thread (range(1) microseconds), on range(0) threads. Counters: wall
// and CPU time per run (the gap included), the CPU time beyond that of the same runs and gaps on
// one thread (spinning, waking, slower cores), and how late the workers start their first task of
// a run, on average over the workers that get one.
void pool_gaps(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0)), gap = static_cast<int>(state.range(1));
  const int ntasks = 16 * threads, taskus = 2000 / 16;
  std::atomic<double> sink{0};
  const auto onerun = [&](zelmoran::workpool& pool, std::vector<std::atomic<std::int64_t>>* first) {
    const auto t0 = std::chrono::steady_clock::now();
    pool.run(ntasks, [&](int task, int thread) {
      if (first) {
        std::int64_t none = -1;
        const std::int64_t late = (std::chrono::steady_clock::now() - t0).count();
        (*first)[static_cast<std::size_t>(thread)].compare_exchange_strong(none, late);
      }
      sink.store(busywork(taskus, task));
    });
    sink.store(busywork(gap, sink.load()));
  };
  // The same work on one thread, for the CPU time it needs.
  double cpuone = 0;
  {
    zelmoran::workpool one(1);
    const double c0 = cpuseconds();
    for (int k = 0; k < 20; ++k) onerun(one, nullptr);
    cpuone = (cpuseconds() - c0) / 20;
  }
  zelmoran::workpool pool(threads);
  std::vector<std::atomic<std::int64_t>> first(static_cast<std::size_t>(threads));
  double late = 0;
  std::int64_t joined = 0;
  const double c0 = cpuseconds();
  const auto w0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    for (auto& f : first) f.store(-1);
    onerun(pool, &first);
    for (int t = 1; t < threads; ++t)
      if (const std::int64_t f = first[static_cast<std::size_t>(t)].load(); f >= 0) {
        late += 1e-3 * static_cast<double>(f);
        ++joined;
      }
  }
  const double runs = static_cast<double>(state.iterations());
  const double cpu = (cpuseconds() - c0) / runs;
  state.counters["wall_us"] = 1e6 * std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count() / runs;
  state.counters["cpu_us"] = 1e6 * cpu;
  state.counters["cpu_excess_pct"] = 100 * (cpu / cpuone - 1);
  state.counters["late_us"] = joined > 0 ? late / static_cast<double>(joined) : 0;
}

void literal_model3(benchmark::State& st) { runcase(st, 3, 1, 0); }
void base_model3(benchmark::State& st) { runcase(st, 3, 1, 1, 1, static_cast<int>(st.range(0))); }
void avx2_model3(benchmark::State& st) { runcase(st, 3, 1, 2, 1, static_cast<int>(st.range(0))); }
void avx512_model3(benchmark::State& st) { runcase(st, 3, 1, 3, 1, static_cast<int>(st.range(0))); }
void avx2_model3_4threads(benchmark::State& st) { runcase(st, 3, 1, 2, 4, static_cast<int>(st.range(0))); }
void avx2_model3_15threads(benchmark::State& st) { runcase(st, 3, 1, 2, 15, static_cast<int>(st.range(0))); }
void literal_model3_ncov0(benchmark::State& st) { runcase(st, 3, 0, 0); }
void base_model3_ncov0(benchmark::State& st) { runcase(st, 3, 0, 1, 1, static_cast<int>(st.range(0))); }
void avx2_model3_ncov0(benchmark::State& st) { runcase(st, 3, 0, 2, 1, static_cast<int>(st.range(0))); }
void literal_model3_ncov2(benchmark::State& st) { runcase(st, 3, 2, 0); }
void base_model3_ncov2(benchmark::State& st) { runcase(st, 3, 2, 1, 1, static_cast<int>(st.range(0))); }
void avx2_model3_ncov2(benchmark::State& st) { runcase(st, 3, 2, 2, 1, static_cast<int>(st.range(0))); }
void avx512_model3_ncov2(benchmark::State& st) { runcase(st, 3, 2, 3, 1, static_cast<int>(st.range(0))); }
void literal_model2(benchmark::State& st) { runcase(st, 2, 0, 0); }
void base_model2(benchmark::State& st) { runcase(st, 2, 0, 1); }
void avx2_model2(benchmark::State& st) { runcase(st, 2, 0, 2); }

}  // namespace

BENCHMARK(literal_model3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(base_model3)->Arg(11)->Arg(21)->Arg(31)->ArgName("nq")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(avx2_model3)->Arg(11)->Arg(21)->Arg(31)->ArgName("nq")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(avx512_model3)->Arg(11)->Arg(21)->Arg(31)->ArgName("nq")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(avx2_model3_4threads)->Arg(11)->Arg(21)->Arg(31)->ArgName("nq")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(avx2_model3_15threads)->Arg(11)->Arg(21)->Arg(31)->ArgName("nq")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(literal_model3_ncov0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(base_model3_ncov0)->Arg(11)->Arg(21)->Arg(31)->ArgName("nq")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(avx2_model3_ncov0)->Arg(11)->Arg(21)->Arg(31)->ArgName("nq")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(literal_model3_ncov2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(base_model3_ncov2)->Arg(11)->Arg(21)->Arg(31)->ArgName("nq")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(avx2_model3_ncov2)->Arg(11)->Arg(21)->Arg(31)->ArgName("nq")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(avx512_model3_ncov2)->Arg(11)->Arg(21)->Arg(31)->ArgName("nq")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(literal_model2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(base_model2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(avx2_model2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(pool_gaps)
    ->ArgsProduct({{4, 15}, {0, 50, 300, 2000, 10000}})
    ->ArgNames({"threads", "gap_us"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(0.5);
BENCHMARK_MAIN();
