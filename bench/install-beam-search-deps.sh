#!/usr/bin/env bash
# Installs what the beam search benchmark compares against: Debian's PyTorch
# with an optimised BLAS.
set -euo pipefail
bash "$(dirname "$0")/../scripts/install-packages.sh" python3-torch libopenblas0-pthread
