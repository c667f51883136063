// Helper of docs/make_tables.sh: draws data sets from the location scale model and runs the
// program with its wall time and peak memory.
//
//   guide_tool simulate FILE SUBJECTS PER-SUBJECT SEED
//     writes FILE with SUBJECTS x PER-SUBJECT records "id prompt female stress mood", drawn from
//       mood          = 5.0 + 0.5 female - 0.6 stress + sigma_b theta1 + sigma_e e
//       log sigma_b^2 = -0.2 + 0.4 female
//       log sigma_e^2 = -0.5 + 0.3 female + 0.25 stress + 0.3 theta1 - 0.15 theta1^2 + 0.8 theta2
//     (theta1, theta2, e independent standard normal; stress = 0.5 trait + N(0, 1) per prompt).
//   guide_tool run PROGRAM DIR [ARG]
//     runs PROGRAM [ARG] with DIR as working folder, standard output to DIR/screen.txt, and prints
//     "seconds peak-kilobytes exit-status".
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <random>
#include <string>

namespace {

// std::mt19937 is the same everywhere, the standard distributions are not: derive them here.
struct draws {
  std::mt19937 eng;
  double uniform() { return (static_cast<double>(eng()) + 0.5) / 4294967296.0; }
  double normal() {
    const double u1 = uniform(), u2 = uniform();
    return std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307179586 * u2);
  }
};

int simulate(const char* name, int nsub, int nper, unsigned seed) {
  std::FILE* f = std::fopen(name, "w");
  if (!f) {
    std::fprintf(stderr, "guide_tool: cannot write %s\n", name);
    return 1;
  }
  draws d{std::mt19937(seed)};
  for (int id = 1; id <= nsub; ++id) {
    const double female = d.uniform() < 0.5 ? 1.0 : 0.0;
    const double th1 = d.normal(), th2 = d.normal(), trait = d.normal();
    const double sigb = std::sqrt(std::exp(-0.2 + 0.4 * female));
    for (int j = 1; j <= nper; ++j) {
      const double stress = 0.5 * trait + d.normal();
      const double lws =
          -0.5 + 0.3 * female + 0.25 * stress + 0.3 * th1 - 0.15 * th1 * th1 + 0.8 * th2;
      const double mood =
          5.0 + 0.5 * female - 0.6 * stress + sigb * th1 + std::exp(0.5 * lws) * d.normal();
      std::fprintf(f, "%d %d %.0f %.4f %.4f\n", id, j, female, stress, mood);
    }
  }
  return std::fclose(f) == 0 ? 0 : 1;
}

int run(const char* program, const char* dir, const char* arg) {
  const auto t0 = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid < 0) return 1;
  if (pid == 0) {
    if (chdir(dir) != 0) _exit(127);
    const int fd = open("screen.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || dup2(fd, 1) < 0) _exit(127);
    if (arg)
      execl(program, program, arg, static_cast<char*>(nullptr));
    else
      execl(program, program, static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  rusage use{};
  if (wait4(pid, &status, 0, &use) < 0) return 1;
  const double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  std::printf("%.3f %ld %d\n", secs, use.ru_maxrss, code);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "simulate" && argc == 6)
    return simulate(argv[2], std::atoi(argv[3]), std::atoi(argv[4]),
                    static_cast<unsigned>(std::strtoul(argv[5], nullptr, 10)));
  if (cmd == "run" && (argc == 4 || argc == 5)) return run(argv[2], argv[3], argc == 5 ? argv[4] : nullptr);
  std::fprintf(stderr,
               "usage: guide_tool simulate FILE SUBJECTS PER-SUBJECT SEED\n"
               "       guide_tool run PROGRAM DIR [ARG]\n");
  return 2;
}
