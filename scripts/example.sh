#!/usr/bin/env bash
# Builds the program and fits the bundled example in build/example; prints where the report is.
set -euo pipefail
cd "$(dirname "$0")/.."
ZELMORAN_NO_R=1 bash scripts/setup.sh
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release -j"$(nproc)" --target zelmoran
rm -rf build/example && mkdir -p build/example
cp examples/zelmoran.def examples/ema.dat build/example/
(cd build/example && ../release/cli/zelmoran)
echo
echo "Report: build/example/$(sed -n 4p examples/zelmoran.def | sed 's/ *$//')"
echo "Result files: build/example/ZELMORAN.EST, .VAR, .RE2, .RE1, .ITS"
