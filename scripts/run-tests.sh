#!/usr/bin/env bash
# Runs the C++ tests and the Python tests; fails when either fails.
set -u
BUILD_DIR=${BUILD_DIR:-build}
PYTHON=${PYTHON:-/usr/bin/python3}
JOBS=${JOBS:-$(nproc)}

status=0
ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$JOBS" || status=1
PYTHONPATH="$BUILD_DIR/python" "$PYTHON" -m pytest -q tests/python || status=1
exit $status
