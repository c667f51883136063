// The data reader alone on the generated data set (bench/benchdata.h): the time of readat on 1
// thread and on every core (or the counts given), in rounds that take the counts in turn; prints
// the median of each count. The file is written in a temporary folder and read once before
// timing, so that every round reads it from the page cache.
// Usage: bench_read [--threads N,N,...] [--repeat K] [subjects] [prompts]
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/benchdata.h"
#include "cli/readat.h"

int main(int argc, char** argv) {
  cpu_set_t set;
  CPU_ZERO(&set);
  const int all = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
  std::vector<int> counts{1, all};
  int repeat = 5;
  std::vector<std::string> rest;
  for (int a = 1; a < argc; ++a) {
    const std::string arg = argv[a];
    if (arg == "--threads" && a + 1 < argc) {
      counts.clear();
      for (std::string s = argv[++a]; !s.empty();) {
        const std::size_t comma = s.find(',');
        counts.push_back(std::max(1, std::atoi(s.substr(0, comma).c_str())));
        s = comma == std::string::npos ? "" : s.substr(comma + 1);
      }
    } else if (arg == "--repeat" && a + 1 < argc) {
      repeat = std::max(1, std::atoi(argv[++a]));
    } else {
      rest.push_back(arg);
    }
  }
  const int nsub = rest.size() > 0 ? std::atoi(rest[0].c_str()) : 20000;
  const int nper = rest.size() > 1 ? std::atoi(rest[1].c_str()) : 50;
  char tmpl[] = "/tmp/zelmoran_bench_read_XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const std::string dir = tmpl;
  writedata(dir + "/big.dat", nsub, nper);
  zelmoran::settings st;
  st.filedat = dir + "/big.dat";
  st.nvar = 5, st.id2ind = 1, st.yind = 5;
  st.p = 2, st.xind = {3, 4};
  st.r = 1, st.uind = {3};
  st.s = 2, st.wind = {3, 4};
  const auto readonce = [&](int threads) {
    zelmoran::modeldata md;
    const auto t0 = std::chrono::steady_clock::now();
    zelmoran::readat(st, md, {threads, 0});
    const double sec = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (md.nobs != nsub * nper) std::exit(1);
    return sec;
  };
  readonce(all);
  std::vector<std::vector<double>> times(counts.size());
  for (int round = 0; round < repeat; ++round)
    for (std::size_t c = 0; c < counts.size(); ++c) times[c].push_back(readonce(counts[c]));
  std::printf("readat, %d subjects x %d observations (%.1f MB), median of %d\n", nsub, nper,
              static_cast<double>(std::filesystem::file_size(st.filedat)) / 1e6, repeat);
  for (std::size_t c = 0; c < counts.size(); ++c) {
    std::sort(times[c].begin(), times[c].end());
    std::printf("  %3d threads: %7.3f s\n", counts[c], times[c][times[c].size() / 2]);
  }
  std::filesystem::remove_all(dir);
  return 0;
}
