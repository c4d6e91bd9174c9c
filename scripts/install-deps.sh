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

bash "$(dirname "$0")/install-packages.sh" "${PACKAGES[@]}"
