#!/usr/bin/env bash
# Checks the R package's install path as the README gives it:
#   r/tools/check_install.sh
# 1. `R CMD INSTALL r/zelmoran` on the repository's folder stops at once, before compiling, with
#    the message that says what to run, and leaves the repository's files as they were.
# 2. The README's install command (the sh block of its "R package" section), run with a fresh
#    home folder and no R_LIBS*, installs into the user library R_LIBS_USER (created by the
#    command), where a new R session finds the package. Run by root, it runs as the user nobody
#    when setpriv can switch to it, so that the system library is not writable.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

before=$(git status --porcelain --ignored -- r/)
if out=$(R CMD INSTALL -l "$work" r/zelmoran 2>&1); then
  echo "check_install: R CMD INSTALL r/zelmoran succeeded without the library's sources" >&2; exit 1
fi
grep -q 'R CMD INSTALL -l "$lib" "$(bash scripts/build-r-package.sh)"' <<<"$out" ||
  { echo "check_install: R CMD INSTALL r/zelmoran did not say what to run:" >&2; echo "$out" >&2; exit 1; }
grep -q '^\*\* libs' <<<"$out" && { echo "check_install: compiling started: $out" >&2; exit 1; }
after=$(git status --porcelain --ignored -- r/)
[ "$before" = "$after" ] ||
  { echo "check_install: R CMD INSTALL r/zelmoran left files in r/:" >&2; diff <(echo "$before") <(echo "$after") >&2; exit 1; }

cmd=$(awk '/^## R package/ { s = 1 } s && /^```sh/ { b = 1; next } b && /^```/ { exit } b' README.md)
[ -n "$cmd" ] || { echo "check_install: no sh block in the README's R package section" >&2; exit 1; }
# A copy of the repository, so that the command's build folder is the user's own.
git ls-files -z | tar --null -cf - -T - | tar -xf - -C "$work"
mkdir -p "$work/home"
as=()
if [ "$(id -u)" = 0 ] && command -v setpriv >/dev/null && id nobody >/dev/null 2>&1; then
  chown -R nobody "$work"
  as=(setpriv --reuid=nobody --regid="$(id -g nobody)" --clear-groups)
fi
run() { "${as[@]}" env -i PATH="$PATH" HOME="$work/home" MAKEFLAGS="${MAKEFLAGS:-}" "$@"; }
run bash -c "set -euo pipefail; cd '$work'; $cmd" >"$work/install.log" 2>&1 ||
  { cat "$work/install.log" >&2; echo "check_install: the README's R command failed" >&2; exit 1; }
where=$(run Rscript -e 'library(zelmoran); cat(find.package("zelmoran"))')
case "$where" in
  "$work/home/"*) echo "check_install: the README's command installed into $where" ;;
  *) echo "check_install: the package was found in $where, not in the user library" >&2; exit 1 ;;
esac
