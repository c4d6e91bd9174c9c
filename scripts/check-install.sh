#!/usr/bin/env bash
# Installs a built tree with a temporary folder as its prefix, checks that
# every installed file, the Python module included, lies inside it, then
# builds and runs a small C++ program that finds the installed package and
# links velmora::velmora, and imports the installed module from the prefix.
# Usage: scripts/check-install.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${1:-${BUILD_DIR:-build}}
PYTHON=${PYTHON:-/usr/bin/python3}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# DESTDIR keeps even a wrongly placed file inside the temporary folder; the
# manifest lists the paths without it.
DESTDIR="$work/root" cmake --install "$BUILD_DIR" --prefix /velmora > /dev/null
prefix="$work/root/velmora"
outside=$(grep -v "^/velmora/" "$BUILD_DIR/install_manifest.txt" || true)
if [ -n "$outside" ]; then
  echo "check-install: installed outside the prefix:" >&2
  echo "$outside" >&2
  exit 1
fi

launcher=()
if command -v ccache > /dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake -S tests/install -B "$work/consumer" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_PREFIX_PATH="$prefix" "${launcher[@]}" > /dev/null
cmake --build "$work/consumer" > /dev/null
"$work/consumer/consumer"

module=$(find "$prefix" -name '_velmora*.so' | head -n 1)
if [ -z "$module" ]; then
  echo "check-install: no _velmora module was installed in the prefix" >&2
  exit 1
fi
(cd "$work" && PYTHONPATH="$(dirname "$module")" "$PYTHON" -c '
import os, sys, _velmora
root = sys.argv[1]
assert os.path.realpath(_velmora.__file__).startswith(os.path.realpath(root)), _velmora.__file__
print("module: ok,", _velmora.__version__)
' "$prefix")
