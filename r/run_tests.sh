#!/bin/sh
# Runs the tests of the R interface.
#   r/run_tests.sh [LIBRARY [PROGRAM]]
# LIBRARY is the built zelmoran3.so and PROGRAM the command-line program; they
# default to $ZELMORAN_LIB and $ZELMORAN_BIN, else to build/lib/zelmoran3.so
# and build/cli/zelmoran under the repository.  Exits 0 with a skip line when
# Rscript is not installed, non-zero when a test fails.
here=$(cd "$(dirname "$0")" && pwd)
abs() { case $1 in /*) echo "$1" ;; *) echo "$(pwd)/$1" ;; esac; }
root=$(dirname "$here")
if ! command -v Rscript >/dev/null 2>&1; then
  echo "SKIP: Rscript not found; R interface tests not run"
  exit 0
fi
lib=${1:-${ZELMORAN_LIB:-$root/build/lib/zelmoran3.so}}
bin=${2:-${ZELMORAN_BIN:-$root/build/cli/zelmoran}}
for f in "$lib" "$bin"; do
  if [ ! -f "$f" ]; then
    echo "run_tests.sh: $f not found (build the targets zelmoran3 and zelmoran first)" >&2
    exit 2
  fi
done
lib=$(abs "$lib"); bin=$(abs "$bin")
ZELMORAN_LIB=$lib ZELMORAN_BIN=$bin exec Rscript --vanilla "$here/tests/test_zelmoran.R"
