#!/usr/bin/env bash
# Installs what the spelling benchmark compares against: hunspell with its
# American English dictionary, and the American word list of the same
# release that the benchmark's dictionary is made from.
set -euo pipefail
bash "$(dirname "$0")/../scripts/install-packages.sh" libhunspell-dev hunspell-en-us wamerican
