#!/usr/bin/env bash
# Saving, loading and pickling large models of each main kind, their speed
# and peak memory, beside torch.save/torch.load of as many bytes:
#   bench/run_save_load_bench.sh [save_load_bench.py arguments]
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${BUILD_DIR:-build-bench}
bash bench/install-bench-deps.sh
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release > /dev/null
cmake --build "$BUILD" -j3 --target _velmora
PYTHONPATH="$BUILD/python" /usr/bin/python3 bench/save_load_bench.py "$@"
