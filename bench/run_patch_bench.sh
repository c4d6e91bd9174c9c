#!/usr/bin/env bash
# Side by side: the sparse PatchEmbedding + PatchSum pair against the same
# pair as dense PyTorch (with OpenBLAS), same shapes and threads.
#   bench/run_patch_bench.sh [batch_size] [n_patches] [patch_dim] [batches] [threads]
# BLAS_LIMIT (seconds, default 2) relaxes PyTorch's BLAS check on a busy machine.
set -euo pipefail
cd "$(dirname "$0")/.."
BATCH=${1:-32}
PATCHES=${2:-16}
PATCH_DIM=${3:-64}
BATCHES=${4:-10}
THREADS=${5:-8}
bash bench/install-bench-deps.sh
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMORA_BUILD_BENCH=ON -DVELMORA_BUILD_TESTS=OFF > /dev/null
cmake --build build-bench --target bench_PatchBench
OMP_NUM_THREADS=$THREADS build-bench/bench/bench_PatchBench "$BATCH" "$PATCHES" "$PATCH_DIM" "$BATCHES"
/usr/bin/python3 bench/patch_torch.py --batch-size "$BATCH" --patches "$PATCHES" \
  --patch-dim "$PATCH_DIM" --batches "$BATCHES" --threads "$THREADS" \
  --blas-limit "${BLAS_LIMIT:-2}"
