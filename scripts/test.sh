#!/usr/bin/env bash
# Builds and runs every test: the Release build (once more with ZELMORAN_THREADS = 1 and = 4), the
# AddressSanitizer + UndefinedBehaviorSanitizer build, a ThreadSanitizer build of the engine and
# library tests, the R package (built, installed, checked and tested), the Python package's suite
# (a fresh virtual environment in build/python), and, where clang can link libFuzzer, each fuzz
# target for a bounded time (scripts/fuzz.sh). Builds and tests run ZELMORAN_JOBS jobs (default:
# the cores).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
jobs=${ZELMORAN_JOBS:-$(nproc)}
export ZELMORAN_JOBS=$jobs

cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DZELMORAN_TESTS=ON -DZELMORAN_WERROR=ON >/dev/null
cmake --build build/release -j"$jobs"
ctest --test-dir build/release --output-on-failure -j"$jobs"
# The library and the program read ZELMORAN_THREADS: its one-thread and its four-thread runs.
for t in 1 4; do
  ZELMORAN_THREADS=$t ctest --test-dir build/release --output-on-failure -j"$jobs"
done

cmake -S . -B build/sanitize -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZELMORAN_SANITIZE=ON -DZELMORAN_TESTS=ON -DZELMORAN_WERROR=ON >/dev/null
cmake --build build/sanitize -j"$jobs"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build/sanitize --output-on-failure -j"$jobs"

# Worker threads under ThreadSanitizer: the pass and fit tests of the engine and the library's.
cmake -S . -B build/tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZELMORAN_TSAN=ON -DZELMORAN_TESTS=ON -DZELMORAN_WERROR=ON >/dev/null
cmake --build build/tsan -j"$jobs" --target engine_test lib_test zelmoran3 zelmoran
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1"
ZELMORAN_THREADS=4 build/tsan/tests/engine_test --gtest_brief=1 \
  --gtest_filter='Models/MomentPass.SameBits*:Threads.*:WorkPool.*:Models/PassDerivatives.*'
# (not the allocation-failure test: its address-space limit leaves no room for the sanitizer)
ZELMORAN_THREADS=4 build/tsan/tests/lib_test --gtest_brief=1 --gtest_filter='-*FailedAllocation*'
unset TSAN_OPTIONS

# The R package: its source tarball, installed into a temporary library, R CMD check (no ERROR or
# WARNING), and its testthat tests against that installation and the Release program.
if [ "${ZELMORAN_NO_R:-0}" != 1 ]; then
  rout="$PWD/build/r"
  tarball=$(bash scripts/build-r-package.sh "$rout")
  rlib=$(mktemp -d)
  trap 'rm -rf "$rlib"' EXIT
  MAKEFLAGS=-j$jobs R CMD INSTALL -l "$rlib" "$tarball" >"$rout/install.log" 2>&1 || { cat "$rout/install.log"; exit 1; }
  (cd "$rout" && MAKEFLAGS=-j$jobs R_LIBS="$rlib" R CMD check --no-manual --no-tests "$tarball" >"$rout/check.log" 2>&1) ||
    { cat "$rout/check.log"; exit 1; }
  if grep -Eq '^Status:.*(ERROR|WARNING)' "$rout/check.log"; then cat "$rout/check.log"; exit 1; fi
  grep '^Status:' "$rout/check.log"
  ZELMORAN_BIN="$PWD/build/release/cli/zelmoran" R_LIBS="$rlib" Rscript --vanilla -e '
    library(testthat); library(zelmoran)
    test_dir(commandArgs(TRUE)[1], reporter = "summary", stop_on_failure = TRUE)
  ' "$PWD/r/zelmoran/tests/testthat"
  # The user's guide once more, with its R blocks against the package just installed.
  R_LIBS="$rlib" bash docs/check_guide.sh --with-r build/release/cli/zelmoran build/release/lib/zelmoran3.so
  # The README's install path: the repository's folder refuses at once, the command works for a user.
  bash r/tools/check_install.sh
fi

bash python/run_tests.sh "$PWD/build/release/cli/zelmoran"
# One convention: the R and the Python package give the same numbers under the same names.
if [ "${ZELMORAN_NO_R:-0}" != 1 ]; then
  R_LIBS="$rlib" bash tests/hosts/agree.sh "$PWD/build/python/venv/bin/python"
fi

[ "${ZELMORAN_NO_FUZZ:-0}" = 1 ] || bash scripts/fuzz.sh
