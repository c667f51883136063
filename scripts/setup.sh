#!/usr/bin/env bash
# Installs what a fresh machine may lack: compiler, CMake, GoogleTest, Python 3 with the Debian
# packages the Python package and its tests use (required), and on a best-effort basis R for the
# host-side tests and clang with its libFuzzer runtime for the fuzz targets (without them those
# steps are skipped). Does nothing when everything is there.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
SUDO=""; [ "$(id -u)" = 0 ] || SUDO=sudo
updated=0
install() {
  if [ "$updated" = 0 ]; then $SUDO apt-get update -qq; updated=1; fi
  $SUDO apt-get install -y -qq --no-install-recommends "$@" >/dev/null
}
need=()
command -v g++ >/dev/null || need+=(g++)
command -v cmake >/dev/null || need+=(cmake)
command -v make >/dev/null || need+=(make)
[ -f /usr/include/gtest/gtest.h ] || need+=(libgtest-dev libgmock-dev)
# Debian's own Python (/usr/bin/python3) and its packages; a python3 elsewhere on PATH does not count.
for pkg in python3 python3-venv python3-pip python3-setuptools python3-wheel python3-numpy \
           python3-pandas python3-patsy python3-pytest python3-statsmodels; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || need+=("$pkg")
done
if [ ${#need[@]} -gt 0 ]; then
  echo "installing: ${need[*]}"
  install "${need[@]}"
fi
if [ "${ZELMORAN_NO_R:-0}" != 1 ] && ! command -v Rscript >/dev/null; then
  echo "installing: r-base-core"
  install r-base-core || echo "r-base-core could not be installed; the R interface tests will be skipped"
fi
if [ "${ZELMORAN_NO_FUZZ:-0}" != 1 ]; then
  if ! command -v clang++ >/dev/null; then
    echo "installing: clang"
    install clang || echo "clang could not be installed; the fuzz targets will be skipped"
  fi
  if command -v clang++ >/dev/null; then
    major=$(clang++ -dumpversion | cut -d. -f1)
    if ! dpkg -s "libclang-rt-$major-dev" >/dev/null 2>&1; then
      echo "installing: libclang-rt-$major-dev"
      install "libclang-rt-$major-dev" || echo "libclang-rt-$major-dev could not be installed; the fuzz targets will be skipped"
    fi
  fi
fi
