#!/usr/bin/env bash
# The bundled example fits from a clean folder: three models, each converged.
set -euo pipefail
bin=$1 src=$2
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
cp "$src/examples/zelmoran.def" "$src/examples/ema.dat" "$dir/"
cd "$dir"
"$bin" > screen.txt
report=$(sed -n 4p zelmoran.def | sed 's/ *$//')
test -s "$report"
for t in "Model without Scale Parameters" "Model WITH Scale Parameters" "Model WITH RANDOM Scale"; do
  grep -qx "$t" "$report" || { echo "missing model: $t"; exit 1; }
done
test "$(grep -c '^ Total  Iterations =' "$report")" = 3
if grep -q "CONVERGENCE CRITERION WAS NOT ACHIEVED" "$report"; then echo "a model did not converge"; exit 1; fi
test ! -e ZELMORAN1.OUT && test ! -e ZELMORAN2.OUT
for f in ZELMORAN.ITS ZELMORAN.EST ZELMORAN.VAR ZELMORAN.RE2 ZELMORAN.RE1; do test -s "$f"; done
echo "example: three converged models in $report"
