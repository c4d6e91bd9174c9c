#!/usr/bin/env bash
# Installs what the side-by-side benchmark needs beyond the library itself:
# Debian's PyTorch and an optimised BLAS for it (with the reference BLAS,
# PyTorch's dense products run many times slower, which would flatter us);
# scikit-learn and pandas for the SVM and CSV reader comparison.
set -euo pipefail
PACKAGES=(python3-torch libopenblas0-pthread python3-sklearn python3-pandas)
missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
