#!/usr/bin/env bash
# The peer of the neighbour-features benchmark: scipy's sparse products.
set -euo pipefail
bash "$(dirname "$0")/../scripts/install-packages.sh" python3-scipy python3-numpy
