#!/usr/bin/env bash
# The program's outputs (every file and the screen) are the same bytes for any number of threads:
# the bundled example and a generated data set of 2000 subjects x 50 observations, each run with
# --threads 1, 2, 3, 7, 8, 15 and all cores, and once through ZELMORAN_THREADS.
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

counts=$(printf '%s\n' 2 3 7 8 15 "$all" | sort -n -u | tr '\n' ' ')
for case in example big; do
  for t in 1 $counts; do run "$dir/$case" "$case.$t" "$bin" --threads "$t"; done
  run "$dir/$case" "$case.env" env ZELMORAN_THREADS=4 "$bin"
  for t in $counts env; do compare "$case.1" "$case.$t"; done
done
echo "threads: identical outputs for 1 and ${counts% } threads"

# Threads the system will not start. The run goes on with those that started: exit 0, one warning
# line on stderr, the report with one NOTE line more and every other file and the screen as with
# one thread, no temporary file left. A sanitizer build that cannot run under the limit at all
# skips the check.

# shortrun <label> <folder> <stderr file> <threads asked for>: the checks of a run that could not
# start every thread.
shortrun() {
  local label=$1 run=$2 err=$3 want=$4
  if [ "$(wc -l < "$err")" -ne 1 ] ||
     ! grep -Eq "^zelmoran: warning: only [0-9]+ of $want threads could be started \(.+\): the passes run on [0-9]+, with the same results$" "$err"; then
    echo "$label: not the one warning line:"; cat "$err"; exit 1
  fi
  local note=" NOTE: $(sed 's/^zelmoran: warning: //' "$err")"
  if [ "$(ls -A "$run")" != "$(ls -A "$dir/example.1")" ]; then
    echo "$label: other files than with one thread:"; ls -A "$run"; exit 1
  fi
  for f in "$run"/*; do
    local name=${f##*/}
    if [ "$name" = ema.out ]; then
      if [ "$(diff "$dir/example.1/ema.out" "$f" | grep -c '^[<>]')" -ne 1 ] ||
         [ "$(diff "$dir/example.1/ema.out" "$f" | grep '^>' | cut -c3-)" != "$note" ]; then
        echo "$label: the report differs by more than the NOTE line:"
        diff "$dir/example.1/ema.out" "$f" || true
        exit 1
      fi
    elif ! cmp -s "$dir/example.1/$name" "$f"; then
      echo "$label: $name differs from the one-thread run"; exit 1
    fi
  done
  echo "threads: $label: $(cut -d' ' -f4 "$err") of $want threads started, outputs as with one"
}

# An address-space cap (ulimit -v) that 50 threads' stacks do not fit under (the example's 200
# subjects allow 50), raised until the program's data fit.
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
if [ -n "$capped" ]; then
  shortrun "address space capped at $capped KB" "$dir/capped" "$dir/capped.err" 50
else
  echo "threads: skipped the address-space cap (the program does not run under one)"
fi

# A limit on the user's threads (ulimit -u), the common case; root is exempt from it, so run as
# nobody where that can be done.
if [ "$(id -u)" = 0 ] && setpriv --reuid=65534 --regid=65534 --clear-groups true 2> /dev/null; then
  rm -rf "$dir/nproc" && mkdir "$dir/nproc" && cp "$dir/example"/* "$bin" "$dir/nproc/"
  chmod 711 "$dir" && chmod 777 "$dir/nproc"
  set +e
  (cd "$dir/nproc" && exec setpriv --reuid=65534 --regid=65534 --clear-groups \
    bash -c "ulimit -u 4 && exec ./${bin##*/} --threads 16 > SCREEN 2> nproc.err")
  rc=$?
  set -e
  mv "$dir/nproc/nproc.err" "$dir/nproc.err" && rm "$dir/nproc/${bin##*/}"
  if grep -q 'Sanitizer' "$dir/nproc.err"; then
    echo "threads: skipped the thread limit (the sanitizer's own threads do not fit under it)"
  elif [ "$rc" -ne 0 ]; then
    echo "threads limited to 4: exit $rc:"; cat "$dir/nproc.err"; exit 1
  else
    shortrun "threads of the user limited to 4" "$dir/nproc" "$dir/nproc.err" 16
  fi
fi
