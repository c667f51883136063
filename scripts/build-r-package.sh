#!/usr/bin/env bash
# Assembles the self-contained source tarball of the R package zelmoran:
#   scripts/build-r-package.sh [OUTPUT_DIR]      (default build/r)
# The package's compiled code is the library's own C++ sources: what the CMake target zelmoran3
# and the libraries it links compile (read from CMake's file API), copied under src/ with their
# headers, and a Makevars (GNU make) with each unit's definitions and instruction-set options,
# C++20 and no floating-point contraction. The example data set ema.dat becomes data/ema.rda, and
# DESCRIPTION gets the library's version.
# Prints the path of the tarball.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$root/build/r}
mkdir -p "$out"
out=$(cd "$out" && pwd)

# What the library compiles, from two configure-only build trees: one for this machine and one
# for a processor without special kernels (the Makevars picks by machine at install time).
configure() {
  mkdir -p "$1/.cmake/api/v1/query"
  : > "$1/.cmake/api/v1/query/codemodel-v2"
  cmake -S "$root" -B "$1" -DCMAKE_BUILD_TYPE=Release -DZELMORAN_TESTS=OFF "${@:2}" >/dev/null
}
configure "$out/cmake"
configure "$out/cmake-generic" -DCMAKE_SYSTEM_NAME=Linux -DCMAKE_SYSTEM_PROCESSOR=generic

stage="$out/stage"
rm -rf "$stage"
mkdir -p "$stage"
cp -r "$root/r/zelmoran" "$stage/zelmoran"
pkg="$stage/zelmoran"
# The package's version is the library's, ZM_VERSION_STRING of lib/zelmoran.h.
version=$(sed -n 's/^#define ZM_VERSION_STRING "\([0-9.]*\)"$/\1/p' "$root/lib/zelmoran.h")
[ -n "$version" ] || { echo "build-r-package.sh: no ZM_VERSION_STRING in lib/zelmoran.h" >&2; exit 1; }
sed -i '/^Version:/d' "$pkg/DESCRIPTION"
sed -i "/^Type:/a Version: $version" "$pkg/DESCRIPTION"
rm -rf "$pkg/src/"*.o "$pkg/src/"*.so "$pkg/src/Makevars"

c_objects=()
for c in "$pkg/src/"*.c; do c_objects+=("$(basename "${c%.c}").o"); done
mapfile -t sources < <(python3 "$root/r/tools/makevars.py" "$root" "$(uname -m)" "$out/cmake" \
  "$out/cmake-generic" "$pkg/src/Makevars" "${c_objects[@]}")
[ ${#sources[@]} -gt 0 ] || { echo "build-r-package.sh: no sources found for zelmoran3" >&2; exit 1; }
dirs=()
for s in "${sources[@]}"; do
  mkdir -p "$pkg/src/$(dirname "$s")"
  cp "$root/$s" "$pkg/src/$s"
  d=$(dirname "$s")
  [[ " ${dirs[*]} " == *" $d "* ]] || dirs+=("$d")
done
# Headers of those folders (the sources include them by path from the repository root).
for d in "${dirs[@]}" lib; do
  mkdir -p "$pkg/src/$d"
  for h in "$root/$d"/*.h; do [ -e "$h" ] && cp "$h" "$pkg/src/$d/"; done
done

# The example data, missing values (-999) as NA.
mkdir -p "$pkg/data"
Rscript --vanilla -e '
  a <- commandArgs(TRUE)
  ema <- utils::read.table(a[1], col.names = c("id", "prompt", "female", "stress", "mood"))
  for (v in c("female", "stress", "mood")) ema[[v]][ema[[v]] == -999] <- NA
  ema$id <- as.integer(ema$id); ema$prompt <- as.integer(ema$prompt)
  ema$female <- as.integer(ema$female)
  save(ema, file = a[2], compress = "xz", version = 2)
' "$root/examples/ema.dat" "$pkg/data/ema.rda"

rm -f "$out/zelmoran_${version}.tar.gz"
(cd "$out" && R CMD build --no-manual --no-build-vignettes "$stage/zelmoran" >"$out/build.log" 2>&1) ||
  { cat "$out/build.log" >&2; exit 1; }
echo "$out/zelmoran_${version}.tar.gz"
