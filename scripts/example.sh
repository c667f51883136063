#!/usr/bin/env bash
# Builds the program and the shared library in build/release and fits the bundled example in
# build/example; prints where the report is. Installs only what the build needs (setup.sh build);
# the tests are not built unless build/release already has them. The build runs ZELMORAN_JOBS jobs
# (default: the cores).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${ZELMORAN_JOBS:-$(nproc)}
bash scripts/setup.sh build
tests=OFF
grep -qs '^ZELMORAN_TESTS:BOOL=ON' build/release/CMakeCache.txt && tests=ON
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DZELMORAN_TESTS=$tests >/dev/null
cmake --build build/release -j"$jobs" --target zelmoran zelmoran3
rm -rf build/example && mkdir -p build/example
cp examples/zelmoran.def examples/ema.dat build/example/
build/release/cli/zelmoran build/example
echo
echo "Report: build/example/$(sed -n 4p examples/zelmoran.def | sed 's/ *$//')"
echo "Result files: build/example/ZELMORAN.EST, .VAR, .RE2, .RE1, .ITS"
echo "Library: build/release/lib/zelmoran3.so (header lib/zelmoran.h; a C host: lib/HOSTS.md)"
