// A whole program run on a generated data set of 2000 subjects x 50 prompts (the model of the
// bundled example: a subject-level binary covariate in all three sub-models, a time-varying one in
// the mean and WS models, ncov = 1, adaptive quadrature with 11 points). Runs the built program in a
// temporary folder, timestamps its progress lines as they arrive, and prints the wall time and the
// number of passes of each model. With --threads it runs the program with 1, 2, 4, ... threads up
// to the cores available (and that number itself) and prints a table of model times with the
// speed-up over one thread. With --repeat K (after --threads) it makes K rounds over the thread
// counts and prints the median of each cell: on a shared machine single runs vary a lot.
// Usage: bench_run [--threads [--repeat K]] [path to zelmoran] [subjects] [prompts]
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench/benchdata.h"

extern char** environ;

namespace {

struct model {
  std::string title;
  double start = 0, time = 0;
  int passes = 0;
};

struct runtimes {
  double prepared = -1, total = 0;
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
  waitpid(pid, &status, 0);
  rt.total = now();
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

}  // namespace

int main(int argc, char** argv) {
  bool table = false;
  int repeat = 1;
  if (argc > 1 && std::string(argv[1]) == "--threads") {
    table = true;
    --argc;
    ++argv;
    if (argc > 2 && std::string(argv[1]) == "--repeat") {
      repeat = std::max(1, std::atoi(argv[2]));
      argc -= 2;
      argv += 2;
    }
  }
  std::string bin = argc > 1 ? argv[1] : ZELMORAN_BIN;
  bin = std::filesystem::absolute(bin).string();
  const int nsub = argc > 2 ? std::atoi(argv[2]) : 2000, nper = argc > 3 ? std::atoi(argv[3]) : 50;
  char tmpl[] = "/tmp/zelmoran_bench_XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const std::string dir = tmpl;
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
    rc = rt.status == 0 ? 0 : 1;
  } else {
    std::vector<int> counts;
    const int all = cores();
    for (int t = 1; t < all; t *= 2) counts.push_back(t);
    counts.push_back(all);
    // cells[c][k]: the times of thread count c, column k (input+start, models 1-3, whole run), one per round
    std::vector<std::vector<std::vector<double>>> cells(counts.size(), std::vector<std::vector<double>>(5));
    for (int round = 0; round < repeat; ++round)
      for (size_t c = 0; c < counts.size(); ++c) {
        const runtimes rt = runonce(bin, dir, counts[c]);
        if (rt.status != 0 || rt.models.size() != 3) {
          std::printf("%8d run failed (exit status %d)\n", counts[c], rt.status);
          rc = 1;
          continue;
        }
        const double v[5] = {rt.prepared, rt.models[0].time, rt.models[1].time, rt.models[2].time, rt.total};
        for (int k = 0; k < 5; ++k) cells[c][static_cast<size_t>(k)].push_back(v[k]);
      }
    std::printf("%d subjects x %d observations; seconds (speed-up over one thread)%s\n", nsub, nper,
                repeat > 1 ? (", medians of " + std::to_string(repeat) + " rounds").c_str() : "");
    std::printf("%8s %18s %18s %18s %18s %18s\n", "threads", "input+start", "model 1", "model 2", "model 3",
                "whole run");
    double one[5] = {0, 0, 0, 0, 0};
    for (int k = 0; k < 5; ++k) one[k] = median(cells[0][static_cast<size_t>(k)]);
    for (size_t c = 0; c < counts.size(); ++c) {
      if (cells[c][0].empty() || cells[0][0].empty()) continue;
      std::printf("%8d", counts[c]);
      for (int k = 0; k < 5; ++k) {
        const double m = median(cells[c][static_cast<size_t>(k)]);
        char buf[32];
        std::snprintf(buf, sizeof buf, "%7.3f (%5.2fx)", m, one[k] / m);
        std::printf(" %18s", buf);
      }
      std::printf("\n");
    }
  }
  std::filesystem::remove_all(dir);
  return rc;
}
