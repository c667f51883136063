#!/usr/bin/env bash
# The R and the Python package give the same parameter names, BIC, random effects, predictions and
# residuals on the bundled example with the random intercept, and on simulated data with a random
# intercept and slope (R_LIBS must hold the installed R package).
#   tests/hosts/agree.sh PYTHON   (a Python with the installed zelmoran package)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$(dirname "$here")")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
Rscript --vanilla "$here/agree.R" "$work"
(cd "$work" && "$1" "$here/agree.py" "$work" "$root/examples/ema.dat")
echo "hosts agree: R and Python, one random location effect (the bundled example) and two"
