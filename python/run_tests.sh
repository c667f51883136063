#!/usr/bin/env bash
# Builds a fresh virtual environment over Debian's Python packages, installs the zelmoran package
# into it from this folder (compiling the bundled library, no network) and runs its pytest suite.
#   python/run_tests.sh [PROGRAM]
# PROGRAM is the built console program the suite compares against (default
# build/release/cli/zelmoran; those tests are skipped when it does not exist). The environment
# and the scratch folder live in build/python/.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
py=/usr/bin/python3
program=${1:-$root/build/release/cli/zelmoran}
case $program in /*) ;; *) program=$(pwd)/$program ;; esac
work=$root/build/python
rm -rf "$work" "$here/build"
mkdir -p "$work/run"
"$py" -m venv --system-site-packages "$work/venv"
"$work/venv/bin/pip" install --quiet --no-build-isolation --no-index "$here"
# Outside python/, so that the installed package (with its library) is the one imported.
cd "$work/run"
status=0
ZELMORAN_PROGRAM=$program ZELMORAN_SOURCE_DIR=$root \
  "$work/venv/bin/python" -m pytest -q -p no:cacheprovider "$here/tests" || status=$?
if [ "$status" = 5 ]; then
  echo "run_tests.sh: pytest collected no tests from $here/tests" >&2
fi
exit "$status"
