#!/usr/bin/env bash
# The program's outputs (every file and the screen) are the same bytes for any number of threads:
# the bundled example and a generated data set of 2000 subjects x 50 observations, each run with
# --threads 1, 2, 3, 8 and all cores, and once through ZELMORAN_THREADS.
set -euo pipefail
bin=$1 src=$2
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
all=$(nproc)

# run <case folder> <label> <program arguments...>: a copy of the case folder run in <label>
run() {
  local case=$1 label=$2
  shift 2
  mkdir -p "$dir/$label"
  cp "$case"/* "$dir/$label/"
  (cd "$dir/$label" && "$@" > SCREEN)
}

compare() {
  local want=$1 got=$2
  if ! diff -r -q "$dir/$want" "$dir/$got" > /dev/null; then
    echo "outputs differ between $want and $got:"
    diff -r -q "$dir/$want" "$dir/$got" || true
    exit 1
  fi
}

mkdir -p "$dir/example" "$dir/big"
cp "$src/examples/zelmoran.def" "$src/examples/ema.dat" "$dir/example/"
# 2000 x 50 from a location scale model with a random scale (awk's generator, fixed seed)
awk 'BEGIN { srand(20261221); pi = 3.141592653589793
  for (id = 1; id <= 2000; id++) {
    f = rand() < 0.5 ? 1 : 0
    t1 = sqrt(-2 * log(1 - rand())) * cos(2 * pi * rand()); t2 = sqrt(-2 * log(1 - rand())) * cos(2 * pi * rand())
    for (j = 1; j <= 50; j++) {
      s = sqrt(-2 * log(1 - rand())) * cos(2 * pi * rand())
      e = sqrt(-2 * log(1 - rand())) * cos(2 * pi * rand())
      lws = -0.5 + 0.3 * f + 0.25 * s + 0.3 * t1 + 0.5 * t2
      printf "%d %d %d %.4f %.4f\n", id, j, f, s, 5 + 0.5 * f - 0.6 * s + exp(0.5 * (-0.2 + 0.4 * f)) * t1 + exp(0.5 * lws) * e
    }
  } }' > "$dir/big/big.dat"
printf '%s\n' "Thread check" "2000 subjects x 50" big.dat big.out big.def \
  "5 2 1 2 0 0 0 0.00001 11 1 200 0 0 1" "1 5" "3 4" "3" "3 4" "Mood" "Female  Stress" "Female" \
  "Female  Stress" > "$dir/big/zelmoran.def"

for case in example big; do
  for t in 1 2 3 8 "$all"; do run "$dir/$case" "$case.$t" "$bin" --threads "$t"; done
  run "$dir/$case" "$case.env" env ZELMORAN_THREADS=4 "$bin"
  for t in 2 3 8 "$all" env; do compare "$case.1" "$case.$t"; done
done
echo "threads: identical outputs for 1, 2, 3, 8 and $all threads"

# Threads the system will not start: under an address-space cap 50 threads' stacks do not fit (the
# example's 200 subjects allow 50). The run goes on with those that started: exit 0, one warning
# line on stderr, the report with one NOTE line more and every other file and the screen as with
# one thread, no temporary file left. The cap is raised until the program's data fit; a build
# that cannot start under a cap at all (the sanitizers' shadow memory) skips the check.
capped=""
for cap in 40000 60000 100000 150000; do
  rm -rf "$dir/capped" && mkdir "$dir/capped" && cp "$dir/example"/* "$dir/capped/"
  set +e
  (ulimit -v "$cap"; cd "$dir/capped" && exec "$bin" --threads 64 > SCREEN 2> ../capped.err)
  rc=$?
  set -e
  if [ "$rc" -eq 0 ]; then capped=$cap; break; fi
  if grep -q 'Sanitizer' "$dir/capped.err"; then break; fi
  if [ "$rc" -ge 128 ] || ! grep -q '^zelmoran: ' "$dir/capped.err"; then
    echo "capped at $cap KB: exit $rc:"; cat "$dir/capped.err"; exit 1
  fi
done
if [ -z "$capped" ]; then
  echo "threads: skipped the capped run (the program does not run under an address-space cap)"
  exit 0
fi
if [ "$(wc -l < "$dir/capped.err")" -ne 1 ] ||
   ! grep -Eq '^zelmoran: warning: only [0-9]+ of 50 threads could be started \(.+\): the passes run on [0-9]+, with the same results$' "$dir/capped.err"; then
  echo "capped at $capped KB: not the one warning line:"; cat "$dir/capped.err"; exit 1
fi
note=" NOTE: $(sed 's/^zelmoran: warning: //' "$dir/capped.err")"
if [ "$(ls -A "$dir/capped")" != "$(ls -A "$dir/example.1")" ]; then
  echo "capped at $capped KB: other files than with one thread:"; ls -A "$dir/capped"; exit 1
fi
for f in "$dir/capped"/*; do
  name=${f##*/}
  if [ "$name" = ema.out ]; then
    if [ "$(diff "$dir/example.1/ema.out" "$f" | grep -c '^[<>]')" -ne 1 ] ||
       [ "$(diff "$dir/example.1/ema.out" "$f" | grep '^>' | cut -c3-)" != "$note" ]; then
      echo "capped at $capped KB: the report differs by more than the NOTE line:"
      diff "$dir/example.1/ema.out" "$f" || true
      exit 1
    fi
  elif ! cmp -s "$dir/example.1/$name" "$f"; then
    echo "capped at $capped KB: $name differs from the one-thread run"; exit 1
  fi
done
echo "threads: $(cut -d' ' -f4 "$dir/capped.err") of 50 threads started under a cap of $capped KB, outputs as with one"
