#!/usr/bin/env bash
# Installs what a fresh machine may lack: compiler, CMake, GoogleTest, Python 3 with the Debian
# packages the Python package and its tests use, R with the packages that the R package needs and
# tests with (skipped with ZELMORAN_NO_R=1), and on a best-effort basis clang with its libFuzzer
# runtime for the fuzz targets (skipped without them, or with ZELMORAN_NO_FUZZ=1). Does nothing
# when everything is there. `setup.sh build` installs only what building the program and the
# library takes (the C and C++ compilers, CMake, make).
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
SUDO=""; [ "$(id -u)" = 0 ] || SUDO=sudo
updated=0
install() {
  if [ "$updated" = 0 ]; then $SUDO apt-get update -qq; updated=1; fi
  $SUDO apt-get install -y -qq --no-install-recommends "$@" >/dev/null
}
need=()
command -v gcc >/dev/null || need+=(gcc)
command -v g++ >/dev/null || need+=(g++)
command -v cmake >/dev/null || need+=(cmake)
command -v make >/dev/null || need+=(make)
if [ "${1:-}" = build ]; then
  if [ ${#need[@]} -gt 0 ]; then
    echo "installing: ${need[*]}"
    install "${need[@]}"
  fi
  exit 0
fi
[ -f /usr/include/gtest/gtest.h ] || need+=(libgtest-dev libgmock-dev)
# Debian's own Python (/usr/bin/python3) and its packages; a python3 elsewhere on PATH does not count.
# matplotlib for the plot test; dask and distributed for fits spread over workers.
for pkg in python3 python3-venv python3-pip python3-setuptools python3-wheel python3-numpy \
           python3-pandas python3-patsy python3-pytest python3-statsmodels python3-matplotlib \
           python3-dask python3-distributed; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || need+=("$pkg")
done
if [ ${#need[@]} -gt 0 ]; then
  echo "installing: ${need[*]}"
  install "${need[@]}"
fi
# R with the headers for building packages, and the packages the R package's tests use.
if [ "${ZELMORAN_NO_R:-0}" != 1 ]; then
  rneed=()
  [ -f /usr/share/R/include/R.h ] && command -v Rscript >/dev/null || rneed+=(r-base-dev)
  for p in testthat:r-cran-testthat generics:r-cran-generics lme4:r-cran-lme4 glmmTMB:r-cran-glmmtmb; do
    if ! command -v Rscript >/dev/null ||
       ! Rscript -e "quit(status = !requireNamespace('${p%%:*}', quietly = TRUE))" >/dev/null 2>&1; then
      rneed+=("${p#*:}")
    fi
  done
  if [ ${#rneed[@]} -gt 0 ]; then
    echo "installing: ${rneed[*]}"
    install "${rneed[@]}"
  fi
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
