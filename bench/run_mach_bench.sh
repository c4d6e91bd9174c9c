#!/usr/bin/env bash
# The MACH backend against a flat PyTorch softmax on the same hashed tokens.
#   bench/run_mach_bench.sh [DATA_DIR] [bench_MachBench key=value ...]
# The MACH run writes the data once (CSV and, for PyTorch, the featurizer's
# tokens in SVM form, with a validation split), trains one epoch at a time
# and prints its validation curve, training time and test P@1. PyTorch then
# trains the softmax on the same number of threads, one side at a time, until
# its P@1 on the validation rows has not improved for PATIENCE evaluations
# (every EVAL_SECONDS of training) or for at most TORCH_SECONDS of training,
# and prints the test P@1 of its best evaluation and when it was first
# reached. TORCH_ARGS adds torch_baseline.py arguments (defaults here: sparse
# input rows with SparseAdam, batch 1024, lr 0.01, hidden 256).
set -euo pipefail
cd "$(dirname "$0")/.."
DATA=${1:-build-bench/mach-data}
shift || true
THREADS=4 CLASSES=100000 INPUT_DIM=100000 HIDDEN=256
for arg in "$@"; do
  case $arg in
    threads=*) THREADS=${arg#threads=} ;;
    classes=*) CLASSES=${arg#classes=} ;;
    input_dim=*) INPUT_DIM=${arg#input_dim=} ;;
    hidden=*) HIDDEN=${arg#hidden=} ;;
  esac
done
if [ -z "${SKIP_INSTALL:-}" ]; then
  bash scripts/install-deps.sh
  bash bench/install-bench-deps.sh
fi
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMORA_BUILD_BENCH=ON -DVELMORA_BUILD_TESTS=OFF > /dev/null
cmake --build build-bench --target bench_MachBench
export OMP_WAIT_POLICY=passive
uptime
if [ -z "${SKIP_MACH:-}" ]; then
  build-bench/bench/bench_MachBench "$DATA" "$@" | tee "$DATA.mach.log"
  uptime
fi
# PyTorch runs on OpenBLAS with the machine's own kernels (a pinned
# OPENBLAS_CORETYPE is dropped for it). glibc would hand every logits-sized
# buffer back to the kernel and fault it in again on the next batch; keeping
# freed memory in the heap doubles the softmax's throughput.
env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE \
  MALLOC_MMAP_MAX_=0 MALLOC_TRIM_THRESHOLD_=100000000000 \
  OMP_NUM_THREADS=$THREADS OPENBLAS_NUM_THREADS=$THREADS \
  /usr/bin/python3 bench/torch_baseline.py --data "$DATA" --dim "$INPUT_DIM" \
  --classes "$CLASSES" --hidden "$HIDDEN" --threads "$THREADS" --epochs 1000 \
  --split valid --eval-samples 2000 --eval-seconds "${EVAL_SECONDS:-120}" \
  --patience "${PATIENCE:-3}" --max-seconds "${TORCH_SECONDS:-3000}" \
  --final-split test --sparse-input --batch-size 1024 --lr 0.01 ${TORCH_ARGS:-} \
  | tee "$DATA.torch.log"
uptime
