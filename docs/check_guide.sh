#!/usr/bin/env bash
# Checks docs/guide.md against the built program: runs every fenced block marked to be run, in
# the guide's order, and compares the guide's tables with docs/make_tables.sh.
#
#   docs/check_guide.sh [--with-r] PROGRAM LIBRARY
#
# The blocks run in a scratch folder laid out like the repository root after a build: a copy of
# examples/ and lib/, with build/release/cli/zelmoran and build/release/lib/zelmoran3.so linking
# to PROGRAM and LIBRARY, and a stand-in .venv with the Python package (below).
#   "```sh run"          runs with bash (set -eu, pipefail) from that folder, the program's folder
#                        first on PATH; the blocks share the folder, and each starts at its top.
#   "```c file NAME"     (or python, r) is saved as NAME in that folder, for the blocks after it.
#   "```text from PATH"  shows lines of a file that the blocks before it have written: each of its
#                        lines, except "...", must be a line of PATH (relative to that folder).
# A block whose fence ends in " R" ("```sh run R", "```text from PATH R") needs the installed R
# package: it runs only with --with-r (scripts/test.sh, once it has installed the package), and is
# otherwise counted as left to that run. Any failure fails the check.
set -euo pipefail
withr=0
if [ "${1:-}" = --with-r ]; then withr=1; shift; fi
[ $# = 2 ] || { echo "usage: check_guide.sh [--with-r] PROGRAM LIBRARY" >&2; exit 2; }
prog=$(realpath "$1")
lib=$(realpath "$2")
here=$(cd "$(dirname "$0")" && pwd)
src=$(dirname "$here")
guide=$here/guide.md

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/run/build/release/cli" "$work/run/build/release/lib" "$work/blocks"
cp -r "$src/examples" "$src/lib" "$work/run/"
ln -s "$prog" "$work/run/build/release/cli/zelmoran"
ln -s "$lib" "$work/run/build/release/lib/$(basename "$lib")"
# The Python package as the folder's .venv would hold it after the install of python/README.md:
# its sources, with LIBRARY (the same sources and C API) as its library. python/run_tests.sh
# checks the install itself.
if [ -d "$src/python/zelmoran" ]; then
  mkdir -p "$work/pylib" "$work/run/.venv/bin"
  cp -r "$src/python/zelmoran" "$work/pylib/"
  ln -sf "$lib" "$work/pylib/zelmoran/_zelmoran3.so"
  printf '#!/bin/sh\nPYTHONPATH="%s" exec /usr/bin/python3 "$@"\n' "$work/pylib" > "$work/run/.venv/bin/python"
  chmod +x "$work/run/.venv/bin/python"
fi

# Split the marked blocks into numbered files NNN.sh, .file, .txt (.rsh, .rtxt: R package), noting
# the line each starts on.
awk -v dir="$work/blocks" '
  !inb && /^```(sh run|(c|python|r) file [^ ]+|text from [^ ]+)( R)?[ \t]*$/ { n++;
    kind = ($0 ~ /^```sh/) ? "sh" : ($0 ~ /^```text/) ? "txt" : "file";
    if ($0 ~ / R[ \t]*$/) kind = "r" kind;
    file = sprintf("%s/%03d.%s", dir, n, kind); print NR > (file ".line"); close(file ".line");
    if (kind != "sh") { print $3 > (file ".name"); close(file ".name") }
    inb = 1; printf "" > file; next }
  inb && /^```[ \t]*$/ { inb = 0; close(file); next }
  inb { print > file }
  END { if (inb) { print "unterminated block" > "/dev/stderr"; exit 1 } }' "$guide"

count=0 left=0
blocks=$(find "$work/blocks" -name '[0-9][0-9][0-9].*' ! -name '*.*.*' | sort)
for block in $blocks; do
  case $block in *.sh) count=$((count + 1)) ;; *.rsh) [ "$withr" = 1 ] && count=$((count + 1)) || left=$((left + 1)) ;; esac
done
[ "$count" -gt 0 ] || { echo "docs/guide.md: no block marked to be run" >&2; exit 1; }

for block in $blocks; do
  line=$(cat "$block.line")
  case $block in *.rsh | *.rtxt) [ "$withr" = 1 ] || continue ;; esac
  case $block in
    *.sh | *.rsh)
      if ! (cd "$work/run" && PATH="$work/run/build/release/cli:$PATH" bash -euo pipefail "$block" > "$block.out" 2>&1); then
        echo "docs/guide.md:$line: the block failed:" >&2
        cat "$block" "$block.out" >&2
        exit 1
      fi ;;
    *.file) cp "$block" "$work/run/$(cat "$block.name")" ;;
    *.txt | *.rtxt)
      from=$work/run/$(cat "$block.name")
      [ -f "$from" ] || { echo "docs/guide.md:$line: no file $(cat "$block.name") to show" >&2; exit 1; }
      while IFS= read -r text; do
        [ "$text" = "..." ] && continue
        grep -qxF -- "$text" "$from" ||
          { echo "docs/guide.md:$line: not a line of $(cat "$block.name"): '$text'" >&2; exit 1; }
      done < "$block" ;;
  esac
done
echo "guide: $count blocks ran, every excerpt found"
[ "$left" = 0 ] || echo "guide: $left blocks of the R package left to scripts/test.sh (check_guide.sh --with-r)"

bash "$here/make_tables.sh" --check "$prog"
bash "$here/make_tables.sh" --perf-quick "$prog" > "$work/perf.md"
grep -q '^| 200 x 20 | 4000 |' "$work/perf.md" || { echo "make_tables.sh --perf-quick gave no table" >&2; cat "$work/perf.md" >&2; exit 1; }
echo "guide: tables agree with the program"
