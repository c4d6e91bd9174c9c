#!/usr/bin/env bash
# Installs what the spelling benchmark compares against: hunspell with its
# American English dictionary, and the American word list of the same
# release that the benchmark's dictionary is made from.
set -euo pipefail
PACKAGES=(libhunspell-dev hunspell-en-us wamerican)
missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
