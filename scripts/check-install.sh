#!/usr/bin/env bash
# Installs a built tree into a temporary folder, then builds and runs a small
# C++ program that finds the installed package and links velmora::velmora,
# and imports the installed Python module from where it was installed.
# Usage: scripts/check-install.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${1:-${BUILD_DIR:-build}}
PYTHON=${PYTHON:-/usr/bin/python3}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# DESTDIR keeps the module, whose folder is absolute by default, inside the
# temporary folder as well.
DESTDIR="$work/root" cmake --install "$BUILD_DIR" --prefix /velmora > /dev/null

launcher=()
if command -v ccache > /dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake -S tests/install -B "$work/consumer" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_PREFIX_PATH="$work/root/velmora" "${launcher[@]}" > /dev/null
cmake --build "$work/consumer" > /dev/null
"$work/consumer/consumer"

module=$(find "$work/root" -name '_velmora*.so' | head -n 1)
if [ -z "$module" ]; then
  echo "check-install: no _velmora module was installed" >&2
  exit 1
fi
(cd "$work" && PYTHONPATH="$(dirname "$module")" "$PYTHON" -c '
import os, sys, _velmora
root = sys.argv[1]
assert os.path.realpath(_velmora.__file__).startswith(os.path.realpath(root)), _velmora.__file__
print("module: ok,", _velmora.__version__)
' "$work/root")
