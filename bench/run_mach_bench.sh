#!/usr/bin/env bash
# The MACH backend against a flat PyTorch softmax on the same hashed tokens.
#   bench/run_mach_bench.sh [DATA_DIR] [bench_MachBench key=value ...]
# The MACH run writes the data once (CSV and, for PyTorch, the featurizer's
# tokens in SVM form), trains and prints its training time and test P@1;
# PyTorch then trains the softmax for up to ten times that time (TORCH_FACTOR)
# on the same number of threads and prints its P@1 on the same test rows.
# TORCH_ARGS adds torch_baseline.py arguments (defaults: hidden 256, batch
# 2048, lr 1e-3).
set -euo pipefail
cd "$(dirname "$0")/.."
DATA=${1:-build-bench/mach-data}
shift || true
THREADS=4 CLASSES=100000 INPUT_DIM=100000
for arg in "$@"; do
  case $arg in
    threads=*) THREADS=${arg#threads=} ;;
    classes=*) CLASSES=${arg#classes=} ;;
    input_dim=*) INPUT_DIM=${arg#input_dim=} ;;
  esac
done
bash scripts/install-deps.sh
bash bench/install-bench-deps.sh
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMORA_BUILD_BENCH=ON -DVELMORA_BUILD_TESTS=OFF > /dev/null
cmake --build build-bench --target bench_MachBench
export OMP_WAIT_POLICY=passive
build-bench/bench/bench_MachBench "$DATA" "$@" | tee "$DATA.mach.log"
SECONDS_MACH=$(sed -n 's/.*train time \([0-9.]*\)s.*/\1/p' "$DATA.mach.log" | tail -1)
BUDGET=$(/usr/bin/python3 -c "print(${TORCH_FACTOR:-10} * $SECONDS_MACH)")
OMP_NUM_THREADS=$THREADS OPENBLAS_NUM_THREADS=$THREADS \
  /usr/bin/python3 bench/torch_baseline.py --data "$DATA" --dim "$INPUT_DIM" \
  --classes "$CLASSES" --threads "$THREADS" --epochs 1000 --eval-every 1000000000 \
  --eval-samples 10000 --max-seconds "$BUDGET" ${TORCH_ARGS:-}
