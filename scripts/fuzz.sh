#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, ASan + UBSan) in build/fuzz and runs each for a bounded
# time, all at once: ZELMORAN_FUZZ_SECONDS per target (default 60), or the targets named as
# arguments only; the build runs ZELMORAN_JOBS jobs (default: the cores). Without a clang that can
# link libFuzzer it says so and does nothing.
# A finding stops with its input under build/fuzz/findings/ and a non-zero status.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${ZELMORAN_FUZZ_SECONDS:-60}
jobs=${ZELMORAN_JOBS:-$(nproc)}
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(definition datafile zelmoranr zmfit zmloglik)

probe=$(mktemp -d)
trap 'rm -rf "$probe"' EXIT
printf 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }\n' \
  > "$probe/probe.cpp"
if ! command -v clang++ >/dev/null ||
   ! clang++ -fsanitize=fuzzer,address,undefined "$probe/probe.cpp" -o "$probe/probe" 2>/dev/null ||
   ! "$probe/probe" -runs=1 >/dev/null 2>&1; then
  echo "fuzz: no clang with libFuzzer here; the fuzz targets are skipped"
  exit 0
fi

CC=clang CXX=clang++ cmake -S . -B build/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZELMORAN_FUZZ=ON \
  -DZELMORAN_TESTS=OFF >/dev/null
cmake --build build/fuzz -j"$jobs" >/dev/null

mkdir -p build/fuzz/findings
# The checks write their input to a scratch file on every run: in memory that is several times faster.
if [ -z "${TMPDIR:-}" ] && [ -d /dev/shm ] && [ -w /dev/shm ]; then export TMPDIR=/dev/shm; fi
pids=()
for t in "${targets[@]}"; do
  # New inputs go to build/fuzz/corpus/<target>; the seeds in the repository are only read.
  mkdir -p "build/fuzz/corpus/$t"
  UBSAN_OPTIONS=print_stacktrace=1 "build/fuzz/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=30 \
    -max_len=4096 -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="build/fuzz/findings/$t-" \
    "build/fuzz/corpus/$t" "fuzz/corpus/$t" >"build/fuzz/$t.log" 2>&1 &
  pids+=($!)
done
status=0
for k in "${!targets[@]}"; do
  t=${targets[$k]}
  if wait "${pids[$k]}"; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "build/fuzz/$t.log")
    echo "fuzz $t: ${seconds} s, ${runs:-?} inputs, nothing found"
  else
    status=1
    echo "fuzz $t: FINDING (log build/fuzz/$t.log)"
    grep -E "property broken|ERROR:|SUMMARY:|Test unit written" "build/fuzz/$t.log" || tail -20 "build/fuzz/$t.log"
    echo "  keep the input as a regression case: cp build/fuzz/findings/$t-<file> fuzz/regress/$t/<name>"
  fi
done
exit $status
