// A whole program run on a generated data set of 2000 subjects x 50 prompts (the model of the
// bundled example: a subject-level binary covariate in all three sub-models, a time-varying one in
// the mean and WS models, ncov = 1, adaptive quadrature with 11 points). Runs the built program in a
// temporary folder, timestamps its progress lines as they arrive, and prints the wall time and the
// number of passes of each model. With --threads it runs the program with 1, 2, 4, ... threads up
// to the cores available (and that number itself), or with the counts of --counts, and prints a
// table of model times with the speed-up over one thread, and the process's CPU time (user +
// system, from wait4) with its excess over the first count's. With --repeat K it makes K rounds
// over the thread counts and prints the median of each cell: on a shared machine single runs vary
// a lot. With --load N, N processes spin on the CPU for the whole table (a competing load). Several
// programs may be named: each round runs each of them at each count, interleaved, and each gets its
// own table.
// With --blocks it times the program's output side alone instead, on the counts of --counts: the
// three models' results (made-up values of the sizes of the run above) handed to it with a pause
// of 0.3 s between models, where the next model would iterate; it prints the time the calls took
// on the caller's thread and the wait for the last model's blocks when the files are closed (medians of
// --repeat rounds).
// Usage: bench_run [--threads [--repeat K] [--counts 1,4,8,15] [--load N]] [zelmoran ...] [subjects]
//                  [prompts]
//        bench_run --blocks [--repeat K] [--counts 1,15] [subjects] [prompts]
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/benchdata.h"
#include "cli/report.h"
#include "engine/pool.h"

extern char** environ;

namespace {

struct model {
  std::string title;
  double start = 0, time = 0;
  int passes = 0;
};

struct runtimes {
  double prepared = -1, total = 0, cpu = 0;  // cpu: the process's user + system seconds
  int status = -1;
  std::vector<model> models;
};

// Runs the program in dir (threads > 0: --threads threads) and times its progress lines.
runtimes runonce(const std::string& bin, const std::string& dir, int threads) {
  runtimes rt;
  int fd[2];
  if (pipe(fd) != 0) return rt;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fd[1], 1);
  posix_spawn_file_actions_addclose(&fa, fd[0]);
  posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
  std::string flag = "--threads", count = std::to_string(threads);
  std::string b = bin;
  std::vector<char*> args{b.data()};
  if (threads > 0) {
    args.push_back(flag.data());
    args.push_back(count.data());
  }
  args.push_back(nullptr);
  const auto t0 = std::chrono::steady_clock::now();
  pid_t pid;
  if (posix_spawn(&pid, bin.c_str(), &fa, nullptr, args.data(), environ) != 0) {
    std::fprintf(stderr, "cannot start %s\n", bin.c_str());
    return rt;
  }
  close(fd[1]);
  std::FILE* out = fdopen(fd[0], "r");
  char line[4096];
  auto now = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(); };
  while (std::fgets(line, sizeof line, out)) {
    const std::string s(line);
    if (s.find("Model ") != std::string::npos && s.find("Scale") != std::string::npos) {
      if (rt.prepared < 0) rt.prepared = now();
      rt.models.push_back({s.substr(1, s.size() - 2), now(), 0, 0});
    } else if (s.find("-2 Log-Likelihood") != std::string::npos && !rt.models.empty()) {
      ++rt.models.back().passes;
    }
  }
  std::fclose(out);
  int status = 0;
  rusage use{};
  wait4(pid, &status, 0, &use);
  rt.total = now();
  rt.cpu = static_cast<double>(use.ru_utime.tv_sec + use.ru_stime.tv_sec) +
           1e-6 * static_cast<double>(use.ru_utime.tv_usec + use.ru_stime.tv_usec);
  rt.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  for (size_t k = 0; k < rt.models.size(); ++k)
    rt.models[k].time = (k + 1 < rt.models.size() ? rt.models[k + 1].start : rt.total) - rt.models[k].start;
  return rt;
}

int cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  return sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
}


// Median of the values (the mean of the middle two for an even count).
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n == 0 ? 0.0 : n % 2 == 1 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

// Starts n processes that spin on the CPU until killed.
std::vector<pid_t> startload(int n) {
  std::vector<pid_t> pids;
  for (int k = 0; k < n; ++k) {
    const pid_t pid = fork();
    if (pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);  // never left spinning when the bench ends early
      volatile std::uint64_t spin = 0;
      for (;;) spin = spin + 1;
    }
    if (pid > 0) pids.push_back(pid);
  }
  return pids;
}

void stopload(const std::vector<pid_t>& pids) {
  for (pid_t pid : pids) kill(pid, SIGKILL);
  for (pid_t pid : pids) waitpid(pid, nullptr, 0);
}

bool isnumber(const std::string& s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

// The output side's times for one run of three models on `threads` threads in the folder dir:
// seconds in the three model() calls and in reportclose.
std::pair<double, double> blocktimes(const std::string& dir, int nsub, int nper, int threads) {
  using zelmoran::modelfit;
  const int nobs = nsub * nper;
  zelmoran::workpool pool(threads);
  std::vector<int> idni(2 * static_cast<size_t>(nsub));
  for (int i = 0; i < nsub; ++i) idni[i] = i + 1, idni[nsub + i] = nper;
  std::vector<double> z(static_cast<size_t>(nobs)), v(64, 0.25), vcov(4096, 0.01), eb(3 * static_cast<size_t>(nsub), 0.3);
  for (int i = 0; i < nobs; ++i) z[i] = 2.1 * std::sin(0.37 * i);
  zelmoran::reportout io;
  io.blab = {"Female  ", "Stress  "};
  io.alab = {"Female  "};
  io.tlab = {"Female  ", "Stress  "};
  io.idni = idni;
  io.nc2 = nsub;
  io.screen = false;
  for (std::string* path : {&io.out2path, &io.itspath, &io.re2path, &io.estpath, &io.re1path, &io.varpath})
    *path = dir + "/" + *path;
  zelmoran::reportopen(io);
  double calls = 0;
  const auto since = [](std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  };
  for (int cycles = 1; cycles <= 3; ++cycles) {
    io.header(cycles);
    modelfit f;
    f.cycles = cycles;
    f.p = 3, f.r = 2, f.s = cycles == 1 ? 1 : 3, f.ns = cycles == 3 ? 2 : 0;
    f.npar = f.p + f.r + f.s + f.ns;
    f.nc2 = nsub, f.nobs = nobs, f.iter = 8, f.maxit = 200, f.conv = 1e-5, f.logl = -12345.6;
    const std::span<const double> all(v);
    f.beta = all.first(3), f.alpha = all.first(2), f.tau = all.first(3), f.spar = all.first(2);
    f.se = all, f.der = all, f.corec = all, f.vcov = vcov;
    f.theta = eb, f.psd = eb, f.theta2 = eb, f.thetav = eb, f.zerr = z;
    f.pool = &pool;
    const auto t0 = std::chrono::steady_clock::now();
    io.model(f);
    calls += since(t0);
    if (cycles < 3) std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  const auto t0 = std::chrono::steady_clock::now();
  zelmoran::reportclose(io);
  return {calls, since(t0)};
}

}  // namespace

int main(int argc, char** argv) {
  bool table = false, blocks = false;
  int repeat = 1, load = 0;
  std::vector<int> counts;
  std::vector<std::string> bins;
  std::vector<int> sizes;
  for (int a = 1; a < argc; ++a) {
    const std::string arg = argv[a];
    if (arg == "--threads") {
      table = true;
    } else if (arg == "--blocks") {
      blocks = true;
    } else if (arg == "--repeat" && a + 1 < argc) {
      repeat = std::max(1, std::atoi(argv[++a]));
    } else if (arg == "--load" && a + 1 < argc) {
      load = std::max(0, std::atoi(argv[++a]));
    } else if (arg == "--counts" && a + 1 < argc) {
      const std::string list = argv[++a];
      for (size_t pos = 0; pos < list.size();) {
        const size_t end = std::min(list.find(',', pos), list.size());
        const int t = std::atoi(list.substr(pos, end - pos).c_str());
        if (t >= 1) counts.push_back(t);
        pos = end + 1;
      }
    } else if (isnumber(arg)) {
      sizes.push_back(std::atoi(arg.c_str()));
    } else {
      bins.push_back(std::filesystem::absolute(arg).string());
    }
  }
  if (bins.empty()) bins.push_back(ZELMORAN_BIN);
  const std::string bin = bins[0];
  const int nsub = sizes.size() > 0 ? sizes[0] : 2000, nper = sizes.size() > 1 ? sizes[1] : 50;
  char tmpl[] = "/tmp/zelmoran_bench_XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const std::string dir = tmpl;
  if (blocks) {
    if (counts.empty()) counts = {1, cores()};
    std::printf("%d subjects x %d observations: the output side, medians of %d rounds\n", nsub, nper, repeat);
    std::printf("%8s %14s %14s %14s\n", "threads", "model() s", "close s", "together s");
    for (const int t : counts) {
      std::vector<double> calls, close, both;
      for (int round = 0; round < repeat; ++round) {
        const auto [c, w] = blocktimes(dir, nsub, nper, t);
        calls.push_back(c), close.push_back(w), both.push_back(c + w);
      }
      std::printf("%8d %14.4f %14.4f %14.4f\n", t, median(calls), median(close), median(both));
    }
    std::filesystem::remove_all(dir);
    return 0;
  }
  writedata(dir + "/big.dat", nsub, nper);
  std::FILE* def = std::fopen((dir + "/zelmoran.def").c_str(), "w");
  std::fprintf(def,
               "Benchmark run\n%d subjects x %d prompts\nbig.dat\nbig.out\nbig.def\n"
               "5 2 1 2 0 0 0 0.00001 11 1 200 0 0 1\n1 5\n3 4\n3\n3 4\nMood\nFemale  Stress\nFemale\n"
               "Female  Stress\n",
               nsub, nper);
  std::fclose(def);
  int rc = 0;
  if (!table) {
    const runtimes rt = runonce(bin, dir, 0);
    std::printf("%d subjects x %d observations\n", nsub, nper);
    std::printf("  input, descriptives, starting values: %8.3f s\n", rt.prepared);
    for (const model& m : rt.models)
      std::printf("  %-32s %8.3f s  %3d passes\n", m.title.c_str(), m.time, m.passes);
    std::printf("  whole run (incl. result files):      %8.3f s, exit status %d\n", rt.total, rt.status);
    std::printf("  CPU time (user + system):            %8.3f s\n", rt.cpu);
    rc = rt.status == 0 ? 0 : 1;
  } else {
    if (counts.empty()) {
      const int all = cores();
      for (int t = 1; t < all; t *= 2) counts.push_back(t);
      counts.push_back(all);
    }
    const size_t nb = bins.size(), nc = counts.size();
    // cells[b][c][k]: the times of program b at thread count c, column k (input+start, models 1-3,
    // whole run, CPU), one per round
    std::vector<std::vector<std::vector<std::vector<double>>>> cells(
        nb, std::vector<std::vector<std::vector<double>>>(nc, std::vector<std::vector<double>>(6)));
    const std::vector<pid_t> loadpids = startload(load);
    for (int round = 0; round < repeat; ++round)
      for (size_t c = 0; c < nc; ++c)
        for (size_t b = 0; b < nb; ++b) {
          const runtimes rt = runonce(bins[b], dir, counts[c]);
          if (rt.status != 0 || rt.models.size() != 3) {
            std::printf("%8d run failed (exit status %d)\n", counts[c], rt.status);
            rc = 1;
            continue;
          }
          const double v[6] = {rt.prepared, rt.models[0].time, rt.models[1].time, rt.models[2].time, rt.total,
                               rt.cpu};
          for (int k = 0; k < 6; ++k) cells[b][c][static_cast<size_t>(k)].push_back(v[k]);
        }
    stopload(loadpids);
    for (size_t b = 0; b < nb; ++b) {
      if (nb > 1) std::printf("%s\n", bins[b].c_str());
      std::printf("%d subjects x %d observations%s; seconds (speed-up over %d thread%s)%s\n", nsub, nper,
                  load > 0 ? (", " + std::to_string(load) + " spinning processes beside").c_str() : "",
                  counts[0], counts[0] == 1 ? "" : "s",
                  repeat > 1 ? (", medians of " + std::to_string(repeat) + " rounds").c_str() : "");
      std::printf("%8s %18s %18s %18s %18s %18s %8s %8s\n", "threads", "input+start", "model 1", "model 2",
                  "model 3", "whole run", "CPU s", "CPU +%");
      const auto& first = cells[b][0];
      if (first[0].empty()) continue;
      double one[6];
      for (int k = 0; k < 6; ++k) one[k] = median(first[static_cast<size_t>(k)]);
      for (size_t c = 0; c < nc; ++c) {
        if (cells[b][c][0].empty()) continue;
        std::printf("%8d", counts[c]);
        for (int k = 0; k < 5; ++k) {
          const double m = median(cells[b][c][static_cast<size_t>(k)]);
          char buf[32];
          std::snprintf(buf, sizeof buf, "%7.3f (%5.2fx)", m, one[k] / m);
          std::printf(" %18s", buf);
        }
        const double cpu = median(cells[b][c][5]);
        std::printf(" %8.3f %8.1f\n", cpu, 100.0 * (cpu / one[5] - 1.0));
      }
    }
  }
  std::filesystem::remove_all(dir);
  return rc;
}
