#!/usr/bin/env bash
# Builds and runs every test: the Release build (once more with ZELMORAN_THREADS = 1 and = 4), the
# AddressSanitizer + UndefinedBehaviorSanitizer build, a ThreadSanitizer build of the engine and
# library tests, the R interface tests against the Release library, and the Python package's suite
# (a fresh virtual environment in build/python).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
jobs=$(nproc)

cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release -j"$jobs"
ctest --test-dir build/release --output-on-failure -j"$jobs"
# The library and the program read ZELMORAN_THREADS: its one-thread and its four-thread runs.
for t in 1 4; do
  ZELMORAN_THREADS=$t ctest --test-dir build/release --output-on-failure -j"$jobs"
done

cmake -S . -B build/sanitize -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZELMORAN_SANITIZE=ON >/dev/null
cmake --build build/sanitize -j"$jobs"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build/sanitize --output-on-failure -j"$jobs"

# Worker threads under ThreadSanitizer: the pass and fit tests of the engine and the library's.
cmake -S . -B build/tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZELMORAN_TSAN=ON >/dev/null
cmake --build build/tsan -j"$jobs" --target engine_test lib_test zelmoran3 zelmoran
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1"
ZELMORAN_THREADS=4 build/tsan/tests/engine_test --gtest_brief=1 \
  --gtest_filter='Models/MomentPass.SameBits*:Threads.*:Models/PassDerivatives.*'
# (not the allocation-failure test: its address-space limit leaves no room for the sanitizer)
ZELMORAN_THREADS=4 build/tsan/tests/lib_test --gtest_brief=1 --gtest_filter='-*FailedAllocation*'
unset TSAN_OPTIONS

if [ -f r/run_tests.sh ]; then
  bash r/run_tests.sh "$PWD/build/release/lib/zelmoran3.so" "$PWD/build/release/cli/zelmoran"
fi

bash python/run_tests.sh "$PWD/build/release/cli/zelmoran"
