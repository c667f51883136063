#!/usr/bin/env bash
# Builds and runs every test: the Release build, the AddressSanitizer + UndefinedBehaviorSanitizer
# build, the R interface tests against the Release library, the Python package's suite (a fresh
# virtual environment in build/python), and, where clang can link libFuzzer, each fuzz target for
# a bounded time (scripts/fuzz.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
jobs=$(nproc)

cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release -j"$jobs"
ctest --test-dir build/release --output-on-failure -j"$jobs"

cmake -S . -B build/sanitize -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZELMORAN_SANITIZE=ON >/dev/null
cmake --build build/sanitize -j"$jobs"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build/sanitize --output-on-failure -j"$jobs"

if [ -f r/run_tests.sh ]; then
  bash r/run_tests.sh "$PWD/build/release/lib/zelmoran3.so" "$PWD/build/release/cli/zelmoran"
fi

bash python/run_tests.sh "$PWD/build/release/cli/zelmoran"

[ "${ZELMORAN_NO_FUZZ:-0}" = 1 ] || bash scripts/fuzz.sh
