// The command-line program zelmoran: runs the model described by "zelmoran.def" in the working
// directory, or in the folder given as its argument. Exit status 0: every model converged; 3: the
// run finished and wrote every file, but some model did not converge (one stderr line per such
// model); 4: likewise, every model converged but some at a boundary of the parameter space (3
// wins when both apply); 1: input or file error (one stderr line); 2: usage.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "cli/files.h"
#include "cli/run.h"
#include "cli/settings.h"
#include "engine/pool.h"
#include "kernel/writer.h"

#ifndef ZELMORAN_VERSION
// The fallback used when the build does not define the version. It must be a string literal,
// because --version joins it to "zelmoran " by placing the two literals side by side.
#define ZELMORAN_VERSION "unknown"
#endif

namespace {

// One literal, printed with fputs and so not read as a format. It goes to stdout for --help and to
// stderr for a usage error. The thread limits and exit statuses it states are set elsewhere in
// code, so a change there needs one here too.
constexpr const char* usage =
    "usage: zelmoran [--threads N] [DIR | --help | --version]\n"
    "\n"
    "Fits a two-level mixed-effects location scale model (random location and random scale).\n"
    "It reads the definition file zelmoran.def in the working directory, or in the folder DIR\n"
    "when one is given (the run then takes place in DIR, and the names in zelmoran.def are taken\n"
    "from there), and the data file named there. It writes the definition echo file, the report\n"
    "file named there and the result files ZELMORAN.ITS, ZELMORAN.EST, ZELMORAN.VAR,\n"
    "ZELMORAN.RE1 and ZELMORAN.RE2. The report and the result files are replaced only when the\n"
    "run succeeds, all at once; a failed or interrupted run leaves those of an earlier run as\n"
    "they were (after a run that was killed, the next run in the folder restores them first).\n"
    "One run at a time writes in a folder: a second one stops at once, or waits for the first\n"
    "when the environment variable ZELMORAN_WAIT is 1.\n"
    "\n"
    "  DIR          the folder holding zelmoran.def\n"
    "  --help       print this text and exit\n"
    "  --version    print the version and exit\n"
    "  --threads N  read the data and run the starting values and the likelihood passes on N\n"
    "               threads (1 to 4096; default: the environment variable ZELMORAN_THREADS,\n"
    "               else every core the program may run on); the results do not depend on it\n"
    "\n"
    "Exit status:\n"
    "  0  every model converged\n"
    "  3  the run finished and wrote every file, but some model did not converge (iteration\n"
    "     limit, non-finite values, information matrix not positive definite, or the random\n"
    "     scale model below the model it nests); one line per such model on stderr and a NOTE\n"
    "     line in the report\n"
    "  4  the run finished and wrote every file, and every model converged, but some at a\n"
    "     boundary (a variance at 0, or a standard error far beyond any plausible value); one\n"
    "     line per such model on stderr and a NOTE line in the report saying what to try\n"
    "     (3 is given when a model also did not converge)\n"
    "  1  error in the input or in writing a file; one line on stderr\n"
    "  2  usage error\n"
    "\n"
    "The user's guide (the model, every report section and result file, choosing settings, and\n"
    "what to do when a fit goes wrong) is docs/guide.md in the zelmoran sources.\n";

// Returns 1, the status for an input or file error, so that a caller can report and return in one
// statement. A usage error drops this value and returns 2.
int fail(const std::string& message) {
  // Buffered standard output goes first, so that the error line follows it when both streams end
  // in the same place.
  std::fflush(stdout);
  std::fprintf(stderr, "zelmoran: %s\n", message.c_str());
  return 1;
}

// Closes standard output; a write or the close that failed gives status 1 and a message (unless
// the run already failed, status 1, and said why).
int closeout(int status) {
  if (status == 1) {
    std::fclose(stdout);  // the failure is already reported
    return status;
  }
  // Read before fclose, after which the stream may no longer be used. It catches a write that
  // failed earlier in the run, which the close alone need not report.
  const bool bad = std::ferror(stdout) != 0;
  // Cleared so that an errno left by some earlier call is not printed as the reason for the close
  // failing.
  errno = 0;
  const bool closed = std::fclose(stdout) == 0;
  // A status of 0, 3 or 4 passes through unchanged when all output was written.
  if (!bad && closed) return status;
  if (!closed && errno != 0)
    std::fprintf(stderr, "zelmoran: standard output: a write failed (%s)\n", std::strerror(errno));
  else
    std::fprintf(stderr, "zelmoran: standard output: a write failed\n");
  return 1;
}

// Turns the outcome of a run into an exit status; no exception of the run leaves it. A null dir
// means the run stays in the current directory.
int runin(const char* dir, int threads) {
  // The directory changes for the whole process and before the run, so "zelmoran.def" and relative
  // names in it resolve inside dir.
  if (dir != nullptr && ::chdir(dir) != 0)
    return fail(std::string(dir) + ": the folder cannot be entered (" + std::strerror(errno) + ")");
  try {
    const zelmoran::runnotes failures = zelmoran::runprogram("zelmoran.def", threads);
    if (!failures.notes.empty()) {
      std::fflush(stdout);
      for (const std::string& f : failures.notes) std::fprintf(stderr, "zelmoran: %s\n", f.c_str());
      // One unconverged model is enough for 3; notes without one give 4.
      return failures.unconverged ? 3 : 4;
    }
  } catch (const std::bad_alloc&) {
    // This handler and the next must stand before the one for std::exception, their common base,
    // which would otherwise take both and print what() instead.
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

}  // namespace

int main(int argc, char** argv) {
  zelmoran::guardstdio();
  zelmoran::installsignals();
  const char* dir = nullptr;
  // 0 means not chosen yet: the environment variable is tried next, then the cores.
  int threads = 0;
  // Recognized only as the first argument. A lone "--threads" has argc 2 and falls through to the
  // usage error below, as does "DIR --threads 4".
  if (argc >= 3 && std::string_view(argv[1]) == "--threads") {
    threads = zelmoran::threadcount(argv[2]);
    if (threads < 1) {
      fail("--threads takes a whole number from 1 to 4096");
      return 2;
    }
    // Drops the option and its value: "zelmoran --threads 4 DIR" goes from argc 4 to 2, with DIR
    // at argv[1]. From here argv[0] is the thread count, not the program name.
    argc -= 2;
    argv += 2;
  }
  if (argc > 1) {
    const std::string_view arg = argv[1];
    if (argc == 2 && arg == "--help") {
      std::fputs(usage, stdout);
      return closeout(0);
    }
    if (argc == 2 && arg == "--version") {
      std::puts("zelmoran " ZELMORAN_VERSION);
      return closeout(0);
    }
    // The empty test comes before arg[0] is read. A folder whose name starts with '-' has to be
    // given as ./-name.
    if (argc > 2 || arg.empty() || arg[0] == '-') {
      std::fputs(usage, stderr);
      return 2;
    }
    dir = argv[1];
  }
  // Reached only when a run follows and no option gave a count, so a bad environment value does
  // not disturb --help, --version or --threads.
  if (threads == 0) {
    threads = zelmoran::envthreads();
    // A negative result is a bad value and 0 leaves the choice to the cores. Unlike a bad
    // --threads, this ends with status 1, and closeout adds no second message.
    if (threads < 0) return closeout(fail("ZELMORAN_THREADS takes a whole number from 1 to 4096"));
    if (threads == 0) threads = zelmoran::affinitycores();
  }
  return closeout(runin(dir, threads));
}
