#!/usr/bin/env bash
# The classifier head against the engine's dense forward pass and numpy's
# sigmoid(H @ W.T + b) on one OpenBLAS thread, side by side on one batch.
#   bench/run_classifier_head_bench.sh [DATA_DIR] [rows=2048] [embedding=512]
#     [buckets=20000] [threads=4] [repeats=5]
set -euo pipefail
cd "$(dirname "$0")/.."
DATA=${1:-build-bench/head-data}
shift || true
bash scripts/install-deps.sh
bash bench/install-bench-deps.sh
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMORA_BUILD_BENCH=ON -DVELMORA_BUILD_TESTS=OFF > /dev/null
cmake --build build-bench -j3 --target bench_ClassifierHeadBench
uptime
OMP_WAIT_POLICY=passive build-bench/bench/bench_ClassifierHeadBench "$DATA" "$@"
# numpy runs on Debian's OpenBLAS; a pinned OPENBLAS_CORETYPE (set on some
# machines for older builds) would hold it to older kernels, so it is
# dropped here and the script prints the kernels it runs.
env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE /usr/bin/python3 \
  bench/classifier_head_vs_numpy.py "$DATA" "${5:-5}"
uptime
