// The preparation of a fit (column statistics, the unit map, subject summaries, least squares, the
// random-intercept EM, the scale start) on a generated data set of the model bench_run uses
// (subjects x prompts; female in all three sub-models, stress in the mean and WS models; ncov = 1,
// covariates as given). Prints the median wall time of prepstart over K repeats for each thread
// count, and a checksum of every starting value and statistic (their bits), which must be the same
// for every count. With --phases it also times the steps one by one at each count.
// Usage: bench_start [--repeat K] [--counts 1,15] [--phases] [subjects] [prompts]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "engine/pool.h"
#include "fit/fit.h"
#include "prep/prep.h"
#include "start/start.h"

namespace {

using namespace zelmoran;
using sz = std::size_t;

// Matrices are stored column after column, so x[c * nobs + k] is column c of record k. idni holds
// the nc2 subject ids first and then the nc2 record counts.
struct design {
  std::vector<double> y, x, u, w;
  std::vector<int> idni;
  int nobs = 0, nc2 = 0, p = 3, r = 2, s = 3;
};

// The data of bench_run's model, in memory.
design makedesign(int nsub, int nper) {
  design d;
  d.nc2 = nsub;
  d.nobs = nsub * nper;
  const sz n = static_cast<sz>(d.nobs);
  d.y.resize(n);
  d.x.resize(3 * n);
  d.u.resize(2 * n);
  d.w.resize(3 * n);
  d.idni.resize(2 * static_cast<sz>(nsub));
  std::mt19937 eng(20261221u);
  // The generator gives 0 to 2^32 - 1; the added 0.5 keeps the result strictly between 0 and 1, so
  // the logarithm in normal stays finite. A draw of 0 gives about 1.2e-10.
  const auto uniform = [&] { return (static_cast<double>(eng()) + 0.5) / 4294967296.0; };
  const auto normal = [&] {
    // Box-Muller with the cosine half only: each normal takes two uniforms, u1 first. Any added or
    // dropped draw shifts all data after it.
    const double u1 = uniform(), u2 = uniform();
    return std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307179586 * u2);
  };
  // k runs on across subjects, from 0 to nobs - 1, so a subject's records lie together in the
  // order of idni.
  sz k = 0;
  for (int id = 0; id < nsub; ++id) {
    d.idni[static_cast<sz>(id)] = id + 1;
    d.idni[static_cast<sz>(nsub + id)] = nper;
    const double female = uniform() < 0.5 ? 1.0 : 0.0;
    const double th1 = normal(), th2 = normal();
    const double sigb = std::sqrt(std::exp(-0.2 + 0.4 * female));
    for (int j = 0; j < nper; ++j, ++k) {
      const double stress = 0.5 * normal() + normal();
      // th1 also enters the mean below, which ties a subject's level to its error variance; th2
      // moves the variance alone. This is a log variance, hence exp(0.5 * lws) as the standard
      // deviation.
      const double lws = -0.5 + 0.3 * female + 0.25 * stress + 0.3 * th1 + 0.5 * th2;
      d.y[k] = 5.0 + 0.5 * female - 0.6 * stress + sigb * th1 + std::exp(0.5 * lws) * normal();
      d.x[k] = d.u[k] = d.w[k] = 1.0;
      d.x[n + k] = d.u[n + k] = d.w[n + k] = female;
      d.x[2 * n + k] = d.w[2 * n + k] = stress;
    }
  }
  return d;
}

// FNV-1a over the bits of the values.
struct checksum {
  std::uint64_t h = 1469598103934665603ull;
  // Works on the bit pattern, low byte first, so even a difference in the last bit, or 0.0 against
  // -0.0, changes the sum.
  void add(double v) {
    std::uint64_t b;
    std::memcpy(&b, &v, sizeof b);
    for (int k = 0; k < 8; ++k) {
      h ^= (b >> (8 * k)) & 0xff;
      h *= 1099511628211ull;
    }
  }
  void add(const std::vector<double>& v) {
    for (double e : v) add(e);
  }
};

// The hash depends on order: adding, dropping or moving a field here changes the printed sums, so
// they compare only between runs with the same list.
std::uint64_t sumof(const fitstart& fs) {
  checksum c;
  for (double v : {fs.meany, fs.miny, fs.maxy, fs.stdy, fs.rcorrin, fs.sdlvin, fs.rcorr, fs.sdlv, fs.errv})
    c.add(v);
  for (const auto* v : {&fs.meanx, &fs.stdx, &fs.minx, &fs.maxx, &fs.meanu, &fs.stdu, &fs.minu, &fs.maxu,
                        &fs.meanw, &fs.stdw, &fs.minw, &fs.maxw, &fs.beta, &fs.alpha, &fs.tau, &fs.spar,
                        &fs.thetaem, &fs.pvarem, &fs.inside.beta, &fs.inside.alpha, &fs.inside.tau,
                        &fs.inside.spar, &fs.inside.thetaem, &fs.inside.pvarem})
    c.add(*v);
  return c.h;
}

// Takes a copy, so sorting leaves the caller's times in order. v must not be empty; with four
// values the result is the mean of the sorted v[1] and v[2].
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const sz n = v.size();
  return n % 2 == 1 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

using clk = std::chrono::steady_clock;
double since(clk::time_point t0) { return std::chrono::duration<double>(clk::now() - t0).count(); }

// The steps of prepstart one by one, on one thread (ncent = 0, so the design is not changed).
void phases(design& d, int repeat, int threads) {
  // Built once before the repeats, so starting the threads is not in any step's time.
  workpool pool(threads);
  // Adapts the pool's body, which takes a second argument, to the one-argument body of a
  // taskrunner. It refers to pool, which must outlive it.
  const taskrunner run{pool.size(), [&pool](int n, const std::function<void(int)>& body) {
                         pool.run(n, [&body](int task, int) { body(task); });
                       }};
  // t[k] gathers the seconds of step k, one per repeat, in the order of names below.
  std::vector<std::vector<double>> t(8);
  for (int rep = 0; rep < repeat; ++rep) {
    fitstart fs;
    auto t0 = clk::now();
    // Mean, standard deviation, minimum and maximum of y, in the order of the statblock fields.
    double ys[4];
    // Sized before the blocks are made, since descripc writes its results into these vectors
    // through them.
    for (auto* v : {&fs.meanx, &fs.stdx, &fs.minx, &fs.maxx, &fs.meanw, &fs.stdw, &fs.minw, &fs.maxw}) v->resize(3);
    for (auto* v : {&fs.meanu, &fs.stdu, &fs.minu, &fs.maxu}) v->resize(2);
    const statblock blocks[] = {{d.y, 1, {ys, 1}, {ys + 1, 1}, {ys + 2, 1}, {ys + 3, 1}},
                                {d.x, 3, fs.meanx, fs.stdx, fs.minx, fs.maxx},
                                {d.u, 2, fs.meanu, fs.stdu, fs.minu, fs.maxu},
                                {d.w, 3, fs.meanw, fs.stdw, fs.minw, fs.maxw}};
    descripc(blocks, d.nobs, run);
    t[0].push_back(since(t0));
    t0 = clk::now();
    fs.map = makeunitmap(ys[0], ys[1], {fs.meanx, fs.stdx, fs.minx, fs.maxx}, {fs.meanu, fs.stdu, fs.minu, fs.maxu},
                         {fs.meanw, fs.stdw, fs.minw, fs.maxw}, false);
    const insidedata in = insidedesign(fs.map, d.y, d.x, d.u, d.w, d.nobs, d.p, d.r, d.s);
    t[1].push_back(since(t0));
    const sz n = static_cast<sz>(d.nobs), nc = static_cast<sz>(d.nc2);
    // Worked out between two timed spans, so it counts in neither step.
    const double unit = ys[1] / fs.map.yscale;
    t0 = clk::now();
    // A copy, so the rescaling leaves in.y as it was; its cost counts in the subject summaries.
    std::vector<double> y(in.y);
    for (double& v : y) v /= unit;
    std::vector<double> idmv(2 * nc);
    double rcorr, sdlv;
    submandv(y, d.idni, d.nc2, idmv, rcorr, sdlv, run);
    t[2].push_back(since(t0));
    t0 = clk::now();
    std::vector<double> beta(3), alpha(2), tau(3), spar(2), tempr2(n), thetaem(nc), pvarem(nc);
    double errv;
    startbeta(y, in.x, d.nobs, d.p, beta, run);
    t[3].push_back(since(t0));
    t0 = clk::now();
    // Must follow submandv and startbeta, whose sdlv, rcorr and beta it takes, and precede
    // startalpha, which reads the tempr2 and errv it fills.
    starttau(y, in.x, in.w, d.nobs, d.p, d.s, 2, sdlv, rcorr, tau, tempr2, errv, spar, beta, run);
    startalpha(in.u, tempr2, errv, d.nobs, d.r, alpha, run);
    t[4].push_back(since(t0));
    t0 = clk::now();
    // Only the first elements of alpha and tau go in: those of the constant columns of u and w.
    randintem(y, in.x, d.idni, d.nc2, d.nobs, d.p, beta, alpha[0], tau[0], thetaem, pvarem, run);
    t[5].push_back(since(t0));
    t0 = clk::now();
    spar[1] = scalestart({y, in.x, in.w, d.idni, d.nc2, d.nobs, d.p, d.s}, beta, tau, run);
    t[6].push_back(since(t0));
  }
  const char* names[] = {"column statistics", "unit map, internal copy", "subject summaries", "least squares (beta)",
                         "tau, alpha", "random-intercept EM", "scale start"};
  std::printf("steps on %d threads\n", pool.size());
  for (int k = 0; k < 7; ++k) std::printf("  %-26s %8.4f s\n", names[k], median(t[static_cast<sz>(k)]));
}

}  // namespace

int main(int argc, char** argv) {
  int repeat = 5;
  bool withphases = false;
  std::vector<int> counts, sizes;
  for (int a = 1; a < argc; ++a) {
    const std::string arg = argv[a];
    if (arg == "--repeat" && a + 1 < argc) {
      // At least one repeat, so median never gets an empty list.
      repeat = std::max(1, std::atoi(argv[++a]));
    } else if (arg == "--phases") {
      withphases = true;
    } else if (arg == "--counts" && a + 1 < argc) {
      const std::string list = argv[++a];
      for (sz pos = 0; pos < list.size();) {
        // Without a further comma find gives npos, which min turns into the list's end. For "1,15"
        // the pieces are [0, 1) and [2, 4), then pos = 5 ends the loop.
        const sz end = std::min(list.find(',', pos), list.size());
        const int t = std::atoi(list.substr(pos, end - pos).c_str());
        // atoi gives 0 for text that is not a number, so such entries are dropped along with
        // counts below 1.
        if (t >= 1) counts.push_back(t);
        pos = end + 1;
      }
    } else {
      sizes.push_back(std::atoi(arg.c_str()));
    }
  }
  if (counts.empty()) counts = {1, 15};
  const int nsub = sizes.size() > 0 ? sizes[0] : 20000, nper = sizes.size() > 1 ? sizes[1] : 50;
  design d = makedesign(nsub, nper);
  std::printf("%d subjects x %d observations, medians of %d\n", nsub, nper, repeat);
  if (withphases)
    for (int threads : counts) phases(d, repeat, threads);
  std::printf("%8s %12s %18s\n", "threads", "prepstart s", "checksum");
  for (int threads : counts) {
    std::vector<double> t;
    std::uint64_t sum = 0;
    for (int rep = 0; rep < repeat; ++rep) {
      // A new fitstart each time, so no repeat starts from the results of another.
      fitstart fs;
      const auto t0 = clk::now();
      prepstart({d.idni, d.y, d.x, d.u, d.w, d.nobs, d.nc2, d.p, d.r, d.s}, {.ncov = 1, .threads = threads}, fs);
      t.push_back(since(t0));
      // Taken after the clock is read, so hashing is not timed. The sum printed is that of the
      // last repeat; the program leaves comparing the rows to the reader.
      sum = sumof(fs);
    }
    std::printf("%8d %12.4f %18llx\n", threads, median(t), static_cast<unsigned long long>(sum));
  }
  return 0;
}
