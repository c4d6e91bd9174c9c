#!/usr/bin/env bash
# Runs the Python tests beside one busy loop on every core they may use, as
# on a machine where other work is running: a test that leans on how long
# something takes fails here. Arguments go to pytest (default: the whole
# Python suite). BUSY_LOOPS sets the number of loops (default: the cores
# this process may run on).
set -u
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
PYTHON=${PYTHON:-/usr/bin/python3}
loops=${BUSY_LOOPS:-$(nproc)}

pids=()
stop_loops() {
  for pid in "${pids[@]}"; do
    kill "$pid" 2>/dev/null
  done
  wait "${pids[@]}" 2>/dev/null
}
trap stop_loops EXIT
trap 'exit 130' INT TERM

for _ in $(seq "$loops"); do
  # Bounded, so that a loop outlives no killed run by more than an hour.
  timeout 3600 sh -c 'while :; do :; done' &
  pids+=("$!")
done
echo "busy-tests: $loops busy loops beside the tests"

[ $# -gt 0 ] || set -- tests/python
OMP_WAIT_POLICY=${OMP_WAIT_POLICY:-passive} PYTHONPATH="$BUILD_DIR/python" \
  "$PYTHON" -m pytest -q -p no:cacheprovider "$@"
