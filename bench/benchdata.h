// The generated data set of the benchmarks: subjects x prompts records "id prompt female stress
// mood" of the model of the bundled example, the same for every benchmark.
#pragma once

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

namespace {

struct draws {
  std::mt19937 eng;
  double uniform() { return (static_cast<double>(eng()) + 0.5) / 4294967296.0; }
  double normal() {
    const double u1 = uniform(), u2 = uniform();
    return std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307179586 * u2);
  }
};

inline void writedata(const std::string& name, int nsub, int nper) {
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
