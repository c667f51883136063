#!/usr/bin/env bash
# Installs what a fresh machine may lack: compiler, CMake, GoogleTest, Python 3 and R (for the
# host-side tests). Does nothing when everything is there.
set -euo pipefail
need=()
command -v g++ >/dev/null || need+=(g++)
command -v cmake >/dev/null || need+=(cmake)
command -v make >/dev/null || need+=(make)
[ -f /usr/include/gtest/gtest.h ] || need+=(libgtest-dev libgmock-dev)
command -v python3 >/dev/null || need+=(python3)
if [ "${ZELMORAN_NO_R:-0}" != 1 ]; then command -v Rscript >/dev/null || need+=(r-base-core); fi
if [ ${#need[@]} -gt 0 ]; then
  echo "installing: ${need[*]}"
  export DEBIAN_FRONTEND=noninteractive
  SUDO=""; [ "$(id -u)" = 0 ] || SUDO=sudo
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
fi
