#!/usr/bin/env bash
# Runs the layer check, the C++ tests, the Python tests and the install
# check; fails when any fails.
set -u
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
PYTHON=${PYTHON:-/usr/bin/python3}
JOBS=${JOBS:-$(nproc)}

status=0
"$PYTHON" scripts/check-layers.py || status=1
ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$JOBS" || status=1
PYTHONPATH="$BUILD_DIR/python" "$PYTHON" -m pytest -q tests/python || status=1
bash scripts/check-install.sh "$BUILD_DIR" || status=1
exit $status
