#!/usr/bin/env bash
# Produces the tables of docs/guide.md by running the program.
#
#   docs/make_tables.sh PROGRAM            print the quadrature tables
#   docs/make_tables.sh --update PROGRAM   write them into docs/guide.md
#   docs/make_tables.sh --check PROGRAM    fail when docs/guide.md holds other values
#   docs/make_tables.sh --perf PROGRAM     time runs of growing size, write that table into the guide
#   docs/make_tables.sh --perf-quick PROGRAM  the same on tiny sizes, printed only
#
# A table sits in the guide between the lines "<!-- BEGIN table NAME -->" and "<!-- END table NAME -->".
# The quadrature tables are deterministic; the timings are not and are only checked for running.
set -euo pipefail
mode=print
case "${1:-}" in --update | --check | --perf | --perf-quick) mode=${1#--}; shift ;; esac
[ $# = 1 ] || { echo "usage: make_tables.sh [--update|--check|--perf|--perf-quick] PROGRAM" >&2; exit 2; }
prog=$(realpath "$1")
here=$(cd "$(dirname "$0")" && pwd)
src=$(dirname "$here")
guide=$here/guide.md
jobs=${ZELMORAN_TABLE_JOBS:-4}

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
${CXX:-c++} -std=c++20 -O2 -Wall -Wextra -o "$tmp/guide_tool" "$here/guide_tool.cpp"
tool=$tmp/guide_tool
# Each run on one thread; rows run side by side instead.
export ZELMORAN_THREADS=1

# The hard case: few subjects with many observations each, a quadratic location effect on the WS
# variance and a large random-scale SD.
hard_def() {
  cat <<'EOF'
Hard case: 20 subjects with 250 prompts each, quadratic location effect
on the WS variance (ncov = 2), random-scale SD 0.8 (docs/make_tables.sh)
hard.dat
hard.out
hard.def
5 2 1 2 0 0 0 0.00001 11 1 200 0 0 2
1 5
3 4
3
3 4
Mood
Female  Stress
Female
Female  Stress
EOF
}

# fit DIR NQ AQUAD: sets nq and aquad on line 6 of DIR/zelmoran.def, runs the program in DIR and
# prints one table row: nq, adaptive, the three deviances, the passes, the models with a status
# NOTE, the quadrature check after model 3 (its deviance change and nq), the exit status.
fit() {
  local dir=$1 nq=$2 aq=$3
  awk -v nq="$nq" -v aq="$aq" 'NR == 6 { $9 = nq; $10 = aq } { print }' "$dir/zelmoran.def" > "$dir/def.new"
  mv "$dir/def.new" "$dir/zelmoran.def"
  local out status report
  out=$("$tool" run "$prog" "$dir" 2>/dev/null)
  status=${out##* }
  report=$dir/$(sed -n 4p "$dir/zelmoran.def" | sed 's/ *$//')
  local check
  check=$(sed -n 's/^ *Quadrature check with nq = *\([0-9]*\): deviance changes by *\([^ ]*\).*/\2 (nq = \1)/p' \
          "$dir/ZELMORAN.ITS" 2>/dev/null | head -1)
  awk -v nq="$nq" -v aq="$aq" -v status="$status" -v check="${check:--}" '
    $0 == "Model without Scale Parameters" { m = 1 }
    $0 == "Model WITH Scale Parameters" { m = 2 }
    $0 == "Model WITH RANDOM Scale" { m = 3 }
    m && /^ Total  Iterations =/ { it[m] = $4 }
    m && /multiplied by -2/ { want = m; next }
    want && /Log Likelihood/ { dev[want] = $4; want = 0 }
    m && /^ *NOTE/ && !/^ *NOTE: quadrature/ { note[m] = 1 }
    END {
      notes = ""
      for (k = 1; k <= 3; k++) if (note[k]) notes = notes (notes == "" ? "" : ", ") k
      for (k = 1; k <= 3; k++) { if (!(k in dev)) dev[k] = "-"; if (!(k in it)) it[k] = "-" }
      printf "| %d | %s | %s | %s | %s | %s / %s / %s | %s | %s | %s |\n", nq, aq == 1 ? "yes" : "no",
             dev[1], dev[2], dev[3], it[1], it[2], it[3], notes == "" ? "none" : notes, check, status
    }' "$report" 2>/dev/null || echo "| $nq | $aq | run failed |"
}

# quadtable NAME DEF-MAKER DATA-MAKER "AQUAD:NQ ...": one row per setting, rows run side by side.
quadtable() {
  local name=$1 setup=$2 settings=$3 k=0 set
  echo "<!-- BEGIN table $name -->"
  echo "| nq | adaptive | -2 log L, model 1 | model 2 | model 3 | passes 1 / 2 / 3 | status NOTE in model | quadrature check | exit |"
  echo "|---:|:---:|---:|---:|---:|:---:|:---:|---:|:---:|"
  for set in $settings; do
    k=$((k + 1))
    mkdir -p "$tmp/$name/$k"
    "$setup" "$tmp/$name/$k"
    ( fit "$tmp/$name/$k" "${set#*:}" "${set%%:*}" > "$tmp/$name/$k.row" ) &
    while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n; done
  done
  wait
  for set in $(seq 1 "$k"); do cat "$tmp/$name/$set.row"; done
  echo "<!-- END table $name -->"
}

setup_example() { cp "$src/examples/zelmoran.def" "$src/examples/ema.dat" "$1/"; }
setup_hard() {
  hard_def > "$1/zelmoran.def"
  if [ ! -f "$tmp/hard.dat" ]; then "$tool" simulate "$tmp/hard.dat" 20 250 7; fi
  cp "$tmp/hard.dat" "$1/hard.dat"
}

quadtables() {
  quadtable nq-example setup_example "1:2 1:3 1:5 1:7 1:11 1:21 0:3 0:7 0:11 0:21 0:31"
  echo
  quadtable nq-hard setup_hard "1:3 1:5 1:7 1:11 1:21 0:5 0:11 0:21"
}

# perftable SIZES: program runs on simulated data of SUBJECTSxPER sizes, model of the example.
perftable() {
  local size nsub nper dir out threads_opt="" n0=0 kb0=0 n1=0 kb1=0
  if "$prog" --help 2>/dev/null | grep -q -- '--threads'; then threads_opt=yes; fi
  echo "<!-- BEGIN table perf -->"
  if [ -n "$threads_opt" ]; then
    echo "| subjects x observations | observations | seconds, 1 thread | seconds, all cores | peak memory (MB) |"
    echo "|---|---:|---:|---:|---:|"
  else
    echo "| subjects x observations | observations | seconds | peak memory (MB) |"
    echo "|---|---:|---:|---:|"
  fi
  for size in "$@"; do
    nsub=${size%x*} nper=${size#*x}
    dir=$tmp/perf/$size
    mkdir -p "$dir"
    sed -e '3s/.*/perf.dat/' -e '4s/.*/perf.out/' -e '5s/.*/perf.def/' \
        -e '6s/.*/5 2 1 2 0 0 0 0.00001 11 1 200 0 0 1/' "$src/examples/zelmoran.def" | sed 15,18d > "$dir/zelmoran.def"
    "$tool" simulate "$dir/perf.dat" "$nsub" "$nper" 11
    out=$(ZELMORAN_THREADS=1 "$tool" run "$prog" "$dir")
    read -r secs kb status <<< "$out"
    if [ -n "$threads_opt" ]; then
      local all
      all=$(env -u ZELMORAN_THREADS "$tool" run "$prog" "$dir")
      printf '| %d x %d | %d | %.1f | %.1f | %d |\n' "$nsub" "$nper" $((nsub * nper)) "$secs" \
        "${all%% *}" $((kb / 1024))
    else
      printf '| %d x %d | %d | %.1f | %d |\n' "$nsub" "$nper" $((nsub * nper)) "$secs" $((kb / 1024))
    fi
    [ "$status" = 0 ] || echo "(exit status $status for $size)"
    if [ "$n0" = 0 ]; then n0=$((nsub * nper)) kb0=$kb; fi
    if [ $((nsub * nper)) -gt "$n1" ]; then n1=$((nsub * nper)) kb1=$kb; fi
  done
  echo
  echo "Peak memory grows by about $(( (kb1 - kb0) * 1024 / (n1 - n0 > 0 ? n1 - n0 : 1) )) bytes per observation" \
       "(from $n0 to $n1 observations)."
  echo "Measured on $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo 2>/dev/null | head -1 || echo "this machine")," \
       "$(nproc) cores, on $(date -u +%Y-%m-%d)."
  echo "<!-- END table perf -->"
}

# splice NAME FILE: replaces the block NAME of the guide by the block in FILE.
splice() {
  awk -v name="$1" -v file="$2" '
    $0 == "<!-- BEGIN table " name " -->" { while ((getline line < file) > 0) print line; skip = 1; next }
    skip && $0 == "<!-- END table " name " -->" { skip = 0; next }
    !skip { print }' "$guide" > "$tmp/guide.new"
  cat "$tmp/guide.new" > "$guide"
}
# block NAME FILE: the guide's block NAME.
block() { awk -v name="$1" '$0 == "<!-- BEGIN table " name " -->" { on = 1 } on { print } $0 == "<!-- END table " name " -->" { on = 0 }' "$2"; }

case $mode in
  print) quadtables ;;
  perf-quick) perftable 50x10 200x20 ;;
  perf)
    perftable 1000x50 4000x50 20000x50 1000x200 200x1000 > "$tmp/perf.md"
    cat "$tmp/perf.md"
    splice perf "$tmp/perf.md" ;;
  update | check)
    quadtables > "$tmp/tables.md"
    for name in nq-example nq-hard; do
      block "$name" "$tmp/tables.md" > "$tmp/$name.md"
      if [ "$mode" = update ]; then
        splice "$name" "$tmp/$name.md"
      elif ! block "$name" "$guide" | diff -u - "$tmp/$name.md"; then
        echo "docs/guide.md: table $name differs from the program's results (run docs/make_tables.sh --update)" >&2
        exit 1
      fi
    done ;;
esac
