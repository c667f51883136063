// Simulates the example data set ema.dat: an intensive longitudinal (EMA) study of 200 subjects
// with 20 to 40 prompts each, drawn once from a mixed-effects location scale model with a fixed
// seed. Usage: ema_generate [output file] (default "ema.dat" in the working directory);
// ema_generate --slope [output file] (default "slope.dat") draws the data set of the example with
// a random stress slope instead (below).
//
// Columns of each record: subject id, prompt number, female (0/1, subject level), stress
// (time-varying), mood (the outcome). A few values are replaced by the missing-value code -999.
//
// The model (theta1, theta2 independent standard normal per subject):
//   mood   = 5.0 + 0.5 female - 0.6 stress + sigma_b theta1 + sigma_e e
//   log sigma_b^2 = -0.2 + 0.4 female                        (between-subject variance)
//   log sigma_e^2 = -0.5 + 0.3 female + 0.25 stress + 0.3 theta1 + 0.5 theta2   (within-subject)
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <numbers>
#include <random>

namespace {

// std::mt19937 draws the same numbers everywhere, the standard distributions do not: uniforms
// and normals are derived here so that every platform draws the same data set.
struct draws {
  std::mt19937 eng;
  double uniform() { return (static_cast<double>(eng()) + 0.5) / 4294967296.0; }
  double normal() {  // Box-Muller, one value per pair of uniforms
    const double u1 = uniform(), u2 = uniform();
    return std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * std::numbers::pi * u2);
  }
  int between(int lo, int hi) { return lo + static_cast<int>(uniform() * (hi - lo + 1)); }
};

constexpr double missing = -999.0;

// The data set with a random slope, slope.dat: 200 subjects, 20 to 40 prompts, the columns of
// ema.dat. Per subject a random intercept b1 and a random stress slope b2, correlated:
//   mood   = 5.0 + 0.5 female - 0.6 stress + b1 + b2 stress + sigma_e e
//   sd(b1) = sqrt(exp(-0.2 + 0.4 female)), sd(b2) = 0.3, cor(b1, b2) = -0.4
//   log sigma_e^2 = -0.5 + 0.25 stress + 0.3 theta1 + 0.5 omega
// with theta1 = b1 / sd(b1) the standardized intercept and omega the random scale effect.
void slopedata(std::FILE* f) {
  draws d{std::mt19937(20261221u)};
  const double sd2 = 0.3, rho = -0.4;
  for (int id = 1; id <= 200; ++id) {
    const int nprompt = d.between(20, 40);
    const double female = d.uniform() < 0.5 ? 1.0 : 0.0;
    const double theta1 = d.normal(), theta2 = d.normal(), omega = d.normal();
    const double b1 = std::sqrt(std::exp(-0.2 + 0.4 * female)) * theta1;
    const double b2 = sd2 * (rho * theta1 + std::sqrt(1 - rho * rho) * theta2);
    const double trait = 0.5 * d.normal();
    for (int j = 1; j <= nprompt; ++j) {
      const double stress = trait + d.normal();
      const double lwsvar = -0.5 + 0.25 * stress + 0.3 * theta1 + 0.5 * omega;
      const double mood = 5.0 + 0.5 * female - 0.6 * stress + b1 + b2 * stress + std::exp(0.5 * lwsvar) * d.normal();
      std::fprintf(f, "%4d %3d %2.0f %9.3f %9.3f\n", id, j, female, stress, mood);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const bool slope = argc > 1 && std::strcmp(argv[1], "--slope") == 0;
  if (slope) --argc, ++argv;
  const char* name = argc > 1 ? argv[1] : slope ? "slope.dat" : "ema.dat";
  std::FILE* f = std::fopen(name, "w");
  if (!f) {
    std::fprintf(stderr, "ema_generate: cannot write %s\n", name);
    return 1;
  }
  if (slope) {
    slopedata(f);
    if (std::fclose(f) != 0) {
      std::fprintf(stderr, "ema_generate: cannot write %s\n", name);
      return 1;
    }
    return 0;
  }
  draws d{std::mt19937(20240611u)};
  const int nsub = 200;
  for (int id = 1; id <= nsub; ++id) {
    const int nprompt = d.between(20, 40);
    const double female = d.uniform() < 0.5 ? 1.0 : 0.0;
    const double theta1 = d.normal(), theta2 = d.normal();
    const double sigb = std::sqrt(std::exp(-0.2 + 0.4 * female));
    const double trait = 0.5 * d.normal();  // the subject's usual stress level
    for (int j = 1; j <= nprompt; ++j) {
      const double stress = trait + d.normal();
      const double lwsvar = -0.5 + 0.3 * female + 0.25 * stress + 0.3 * theta1 + 0.5 * theta2;
      double mood =
          5.0 + 0.5 * female - 0.6 * stress + sigb * theta1 + std::exp(0.5 * lwsvar) * d.normal();
      double shown = stress;
      // About 2% of the prompts lose the mood rating and 1% the stress rating.
      const double u = d.uniform();
      if (u < 0.02)
        mood = missing;
      else if (u < 0.03)
        shown = missing;
      std::fprintf(f, "%4d %3d %2.0f %9.3f %9.3f\n", id, j, female, shown, mood);
    }
  }
  if (std::fclose(f) != 0) {
    std::fprintf(stderr, "ema_generate: cannot write %s\n", name);
    return 1;
  }
  return 0;
}
