#!/usr/bin/env bash
# Checks docs/guide.md against the built program: runs every fenced block marked to be run, in
# the guide's order, and compares the guide's tables with docs/make_tables.sh.
#
#   docs/check_guide.sh PROGRAM [LIBRARY]
#
# A block whose opening fence is "```sh run" runs with bash (set -eu, pipefail) from a scratch
# folder holding a copy of examples/, with the program's folder first on PATH; the blocks share
# that folder, and each starts in it. A block "```c run" is compiled as C against lib/ and the
# LIBRARY, then run from the same folder. A block "```text from PATH" shows lines of a file that
# the blocks before it have written: each of its lines, except "...", must be a line of PATH
# (relative to the scratch folder). Any failure fails the check.
set -euo pipefail
[ $# -ge 1 ] || { echo "usage: check_guide.sh PROGRAM [LIBRARY]" >&2; exit 2; }
prog=$(realpath "$1")
lib=${2:+$(realpath "$2")}
here=$(cd "$(dirname "$0")" && pwd)
src=$(dirname "$here")
guide=$here/guide.md

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/run" "$work/blocks"
cp -r "$src/examples" "$work/run/examples"

# Split the marked blocks into numbered files NNN.sh / NNN.c, noting their first line in the guide.
awk -v dir="$work/blocks" '
  !inb && /^```(sh run|c run|text from [^ ]+)[ \t]*$/ { n++;
    kind = ($0 ~ /^```sh/) ? "sh" : ($0 ~ /^```c/) ? "c" : "txt";
    file = sprintf("%s/%03d.%s", dir, n, kind); print NR > (file ".line"); close(file ".line");
    if (kind == "txt") { print $3 > (file ".from"); close(file ".from") }
    inb = 1; printf "" > file; next }
  inb && /^```[ \t]*$/ { inb = 0; close(file); next }
  inb { print > file }
  END { if (inb) { print "unterminated block" > "/dev/stderr"; exit 1 } }' "$guide"

count=0
blocks=$(find "$work/blocks" -name '[0-9][0-9][0-9].*' ! -name '*.*.*' | sort)
for block in $blocks; do
  case $block in *.sh | *.c) count=$((count + 1)) ;; esac
done
[ "$count" -gt 0 ] || { echo "docs/guide.md: no block marked to be run" >&2; exit 1; }

for block in $blocks; do
  line=$(cat "$block.line")
  case $block in
    *.sh)
      if ! (cd "$work/run" && PATH="$(dirname "$prog"):$PATH" bash -euo pipefail "$block" > "$block.out" 2>&1); then
        echo "docs/guide.md:$line: the block failed:" >&2
        cat "$block" "$block.out" >&2
        exit 1
      fi ;;
    *.c)
      [ -n "$lib" ] || { echo "docs/guide.md:$line: a C block needs the library argument" >&2; exit 1; }
      if ! ${CC:-cc} -std=c11 -Wall -Wextra -Werror -I"$src/lib" -o "$block.exe" "$block" "$lib" -lm \
           -Wl,-rpath,"$(dirname "$lib")" > "$block.out" 2>&1 ||
         ! (cd "$work/run" && "$block.exe" >> "$block.out" 2>&1); then
        echo "docs/guide.md:$line: the C block failed:" >&2
        cat "$block.out" >&2
        exit 1
      fi ;;
    *.txt)
      from=$work/run/$(cat "$block.from")
      [ -f "$from" ] || { echo "docs/guide.md:$line: no file $(cat "$block.from") to show" >&2; exit 1; }
      while IFS= read -r text; do
        [ "$text" = "..." ] && continue
        grep -qxF -- "$text" "$from" ||
          { echo "docs/guide.md:$line: not a line of $(cat "$block.from"): '$text'" >&2; exit 1; }
      done < "$block" ;;
  esac
done
echo "guide: $count blocks ran, every excerpt found"

bash "$here/make_tables.sh" --check "$prog"
bash "$here/make_tables.sh" --perf-quick "$prog" > "$work/perf.md"
grep -q '^| 200 x 20 | 4000 |' "$work/perf.md" || { echo "make_tables.sh --perf-quick gave no table" >&2; cat "$work/perf.md" >&2; exit 1; }
echo "guide: tables agree with the program"
