#!/usr/bin/env bash
# Runs the layer check, the C++ tests, the Python tests, the two-rank
# distributed-training test and the install check; fails when any fails.
set -u
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
PYTHON=${PYTHON:-/usr/bin/python3}
JOBS=${JOBS:-$(nproc)}

status=0
"$PYTHON" scripts/check-layers.py || status=1
ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$JOBS" || status=1
OMP_WAIT_POLICY=${OMP_WAIT_POLICY:-passive} PYTHONPATH="$BUILD_DIR/python" "$PYTHON" -m pytest -q tests/python || status=1
# Two MPI ranks training one model on their own shards must end equal.
OMP_NUM_THREADS=1 timeout 300 mpirun --allow-run-as-root --oversubscribe -np 2 \
  "$BUILD_DIR/test-tools/distributed_training_driver" || status=1
bash scripts/check-install.sh "$BUILD_DIR" || status=1
exit $status
