// A libFuzzer target: ZELMORAN_FUZZ_CHECK names the check of fuzz/checks.h it runs. A broken
// property is reported on stderr and ends the process, which libFuzzer records as a finding.
#include <cstdio>
#include <cstdlib>

#include "fuzz/checks.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string problem = zelmoran::ZELMORAN_FUZZ_CHECK(zelmoran::fuzzinput(data, size));
  if (!problem.empty()) {
    std::fprintf(stderr, "zelmoran fuzz: property broken: %s\n", problem.c_str());
    std::abort();
  }
  return 0;
}
