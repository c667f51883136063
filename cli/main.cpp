// The command-line program zelmoran: runs the model described by "zelmoran.def" in the working
// directory. Exit status 0: every model converged; 3: the run finished and wrote every file, but
// some model did not converge (one stderr line per such model); 1: input or file error (one
// stderr line); 2: usage.
#include <cstdio>
#include <exception>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "cli/run.h"
#include "cli/settings.h"
#include "kernel/format.h"

#ifndef ZELMORAN_VERSION
#define ZELMORAN_VERSION "unknown"
#endif

namespace {

constexpr const char* usage =
    "usage: zelmoran [--help | --version]\n"
    "\n"
    "Fits a two-level mixed-effects location scale model (random location and random scale).\n"
    "Without arguments it reads the definition file zelmoran.def in the working directory, the\n"
    "data file named there, and writes the definition echo file, the report file named there and\n"
    "the result files ZELMORAN.ITS, ZELMORAN.EST, ZELMORAN.VAR, ZELMORAN.RE1 and ZELMORAN.RE2.\n"
    "\n"
    "  --help     print this text and exit\n"
    "  --version  print the version and exit\n"
    "\n"
    "Exit status:\n"
    "  0  every model converged\n"
    "  3  the run finished and wrote every file, but some model did not converge (iteration\n"
    "     limit, non-finite values, information matrix not positive definite, or the random\n"
    "     scale model below the model it nests); one line per such model on stderr and a NOTE\n"
    "     line in the report\n"
    "  1  error in the input or in writing a file; one line on stderr\n"
    "  2  usage error\n";

int fail(const char* message) {
  std::fflush(stdout);
  std::fprintf(stderr, "zelmoran: %s\n", message);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) {
    const std::string_view arg = argv[1];
    if (argc == 2 && arg == "--help") {
      std::fputs(usage, stdout);
      return 0;
    }
    if (argc == 2 && arg == "--version") {
      std::puts("zelmoran " ZELMORAN_VERSION);
      return 0;
    }
    std::fputs(usage, stderr);
    return 2;
  }
  try {
    const std::vector<std::string> failures = zelmoran::runprogram("zelmoran.def");
    if (!failures.empty()) {
      std::fflush(stdout);
      for (const std::string& f : failures) std::fprintf(stderr, "zelmoran: %s\n", f.c_str());
      return 3;
    }
  } catch (const std::bad_alloc&) {
    return fail("Allocation would exceed memory limit");
  } catch (const std::length_error&) {
    return fail("Allocation would exceed memory limit");
  } catch (const zelmoran::runerror& e) {
    return fail(e.what());
  } catch (const zelmoran::fileerror& e) {
    return fail(e.what());
  } catch (const std::exception& e) {
    return fail(e.what());
  } catch (...) {
    return fail("the run ended on an unexpected failure");
  }
  return 0;
}
