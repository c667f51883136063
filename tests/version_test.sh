#!/usr/bin/env bash
# The version is written once, as ZM_VERSION_STRING in lib/zelmoran.h: the header's numbers agree
# with it, `zelmoran --version` prints it, and the R and Python packages carry no other number
# (DESCRIPTION, when it has a Version line, says the same; the Python build files hold no version literal).
set -euo pipefail
bin=$1 src=$2
header=$src/lib/zelmoran.h
v=$(sed -n 's/^#define ZM_VERSION_STRING "\(.*\)"$/\1/p' "$header")
[[ $v =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]] || { echo "no ZM_VERSION_STRING in $header"; exit 1; }
parts=$(for k in MAJOR MINOR PATCH; do sed -n "s/^#define ZM_VERSION_$k \([0-9]*\)$/\1/p" "$header"; done | paste -sd.)
[ "$parts" = "$v" ] || { echo "ZM_VERSION_MAJOR/MINOR/PATCH give $parts, ZM_VERSION_STRING $v"; exit 1; }
out=$("$bin" --version)
[ "$out" = "zelmoran $v" ] || { echo "zelmoran --version printed '$out', the header says $v"; exit 1; }
desc=$src/r/zelmoran/DESCRIPTION
if [ -f "$desc" ]; then
  dv=$(sed -n 's/^Version: *//p' "$desc")
  # the source folder's DESCRIPTION has none: the tarball's is written from the header
  [ -z "$dv" ] || [ "$dv" = "$v" ] || { echo "$desc: Version $dv, the header says $v"; exit 1; }
fi
for f in "$src/python/setup.py" "$src/python/pyproject.toml"; do
  [ -f "$f" ] || continue
  if grep -nE '[0-9]+\.[0-9]+\.[0-9]+|^\s*version\s*=\s*["'"'"']' "$f"; then
    echo "$f: a version written there (it is read from $header)"
    exit 1
  fi
done
echo "version $v"
