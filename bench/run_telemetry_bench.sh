#!/usr/bin/env bash
# Histogram observation rates beside the Prometheus Python client, and the
# cost of a latency report on a single-row prediction, of the engine alone
# and of the classification backend.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
BUILD_DIR="${BUILD_DIR:-build-bench}"
bash "$here/../scripts/install-packages.sh" python3-prometheus-client
cmake -S "$here/.." -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DVELMORA_BUILD_BENCH=ON -DVELMORA_BUILD_TESTS=OFF > /dev/null
cmake --build "$BUILD_DIR" -j3 --target bench_TelemetryBench \
  bench_ClassifierPredictBench
/usr/bin/python3 "$here/telemetry_peer.py"
"$BUILD_DIR/bench/bench_TelemetryBench"
"$BUILD_DIR/bench/bench_ClassifierPredictBench"
