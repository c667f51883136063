// A whole program run on a generated data set of 2000 subjects x 50 prompts (the model of the
// bundled example: a subject-level binary covariate in all three sub-models, a time-varying one in
// the mean and WS models, ncov = 1, adaptive quadrature with 11 points). Runs the built program in a
// temporary folder, timestamps its progress lines as they arrive, and prints the wall time and the
// number of passes of each model.
// Usage: bench_run [path to zelmoran] [subjects] [prompts]
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

extern char** environ;

namespace {

struct draws {
  std::mt19937 eng;
  double uniform() { return (static_cast<double>(eng()) + 0.5) / 4294967296.0; }
  double normal() {
    const double u1 = uniform(), u2 = uniform();
    return std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307179586 * u2);
  }
};

void writedata(const std::string& name, int nsub, int nper) {
  std::FILE* f = std::fopen(name.c_str(), "w");
  if (!f) std::exit(1);
  draws d{std::mt19937(20261221u)};
  for (int id = 1; id <= nsub; ++id) {
    const double female = d.uniform() < 0.5 ? 1.0 : 0.0;
    const double th1 = d.normal(), th2 = d.normal();
    const double sigb = std::sqrt(std::exp(-0.2 + 0.4 * female));
    for (int j = 1; j <= nper; ++j) {
      const double stress = 0.5 * d.normal() + d.normal();
      const double lws = -0.5 + 0.3 * female + 0.25 * stress + 0.3 * th1 + 0.5 * th2;
      const double mood = 5.0 + 0.5 * female - 0.6 * stress + sigb * th1 + std::exp(0.5 * lws) * d.normal();
      std::fprintf(f, "%d %d %.0f %.4f %.4f\n", id, j, female, stress, mood);
    }
  }
  std::fclose(f);
}

}  // namespace

int main(int argc, char** argv) {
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

  int fd[2];
  if (pipe(fd) != 0) return 1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fd[1], 1);
  posix_spawn_file_actions_addclose(&fa, fd[0]);
  posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
  char* args[] = {bin.data(), nullptr};
  const auto t0 = std::chrono::steady_clock::now();
  pid_t pid;
  if (posix_spawn(&pid, bin.c_str(), &fa, nullptr, args, environ) != 0) {
    std::fprintf(stderr, "cannot start %s\n", bin.c_str());
    return 1;
  }
  close(fd[1]);
  std::FILE* out = fdopen(fd[0], "r");
  struct model {
    std::string title;
    double start = 0;
    int passes = 0;
  };
  std::vector<model> models;
  double prepared = -1;
  char line[4096];
  auto now = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(); };
  while (std::fgets(line, sizeof line, out)) {
    const std::string s(line);
    if (s.find("Model ") != std::string::npos && s.find("Scale") != std::string::npos) {
      if (prepared < 0) prepared = now();
      models.push_back({s.substr(1, s.size() - 2), now(), 0});
    } else if (s.find("-2 Log-Likelihood") != std::string::npos && !models.empty()) {
      ++models.back().passes;
    }
  }
  int status = 0;
  waitpid(pid, &status, 0);
  const double total = now();
  std::printf("%d subjects x %d observations\n", nsub, nper);
  std::printf("  input, descriptives, starting values: %8.3f s\n", prepared);
  for (size_t k = 0; k < models.size(); ++k) {
    const double end = k + 1 < models.size() ? models[k + 1].start : total;
    std::printf("  %-32s %8.3f s  %3d passes\n", models[k].title.c_str(), end - models[k].start,
                models[k].passes);
  }
  std::printf("  whole run (incl. result files):      %8.3f s, exit status %d\n", total,
              WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  std::filesystem::remove_all(dir);
  return status == 0 ? 0 : 1;
}
