#!/usr/bin/env bash
# Side by side: seismic embedding pretraining and inference in velmora and
# the same model in PyTorch (with OpenBLAS), same subcubes, labels, batch
# order and threads.
#   bench/run_seismic_bench.sh [epochs] [threads] [subcubes]
# BLAS_LIMIT (seconds, default 2) relaxes PyTorch's BLAS check on a busy machine.
set -euo pipefail
cd "$(dirname "$0")/.."
EPOCHS=${1:-3}
THREADS=${2:-4}
SUBCUBES=${3:-256}
DIR=${SEISMIC_BENCH_DIR:-build-bench/seismic-data}
bash bench/install-bench-deps.sh
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMORA_BUILD_BENCH=ON -DVELMORA_BUILD_TESTS=OFF > /dev/null
cmake --build build-bench --target bench_SeismicBench
/usr/bin/python3 bench/seismic_volumes.py --out-dir "$DIR" --subcubes "$SUBCUBES"
OMP_NUM_THREADS=$THREADS OMP_WAIT_POLICY=passive \
  build-bench/bench/bench_SeismicBench "$DIR" "$EPOCHS" 32 2>&1 | tr '\r' '\n' | grep -v '^train: \['
/usr/bin/python3 bench/seismic_torch.py --dir "$DIR" --epochs "$EPOCHS" \
  --threads "$THREADS" --blas-limit "${BLAS_LIMIT:-2}"
