#!/usr/bin/env bash
# Installs the Debian 12 packages the build and the tests need. Idempotent and
# quick when everything is already present.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config
  libgtest-dev googletest
  pybind11-dev libcereal-dev nlohmann-json3-dev libspdlog-dev libfmt-dev
  libutf8proc-dev libeigen3-dev libcivetweb-dev
  python3-dev python3-numpy python3-pytest
  python3-sklearn
  openmpi-bin python3-mpi4py
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  echo "Installing: ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
