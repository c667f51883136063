// The tests' deterministic random numbers: splitmix64 for uniforms on (0, 1), Box-Muller for
// standard normals; independent of the standard library, so a seed gives the same data everywhere.
#pragma once

#include <cmath>
#include <cstdint>

namespace zelmoran {

struct rng {
  std::uint64_t st;
  double uni() {
    std::uint64_t z = (st += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    z ^= z >> 31;
    return (static_cast<double>(z >> 11) + 0.5) / 9007199254740992.0;
  }
  double norm() { return std::sqrt(-2 * std::log(uni())) * std::cos(2 * 3.141592653589793 * uni()); }
};

}  // namespace zelmoran
