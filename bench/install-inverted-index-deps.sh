#!/usr/bin/env bash
# Installs what the inverted index benchmark compares against: Xapian's
# Python bindings.
set -euo pipefail
bash "$(dirname "$0")/../scripts/install-packages.sh" python3-xapian
