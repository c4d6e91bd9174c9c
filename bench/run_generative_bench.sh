#!/usr/bin/env bash
# Side by side: generative decoding of velmora's dyadic tool model against a
# PyTorch model of the same shape with the same beam definition, on 1 and 4
# threads. Sizes default to the full run (20000 training sequences):
#   bench/run_generative_bench.sh [train_sequences] [test_sequences]
set -euo pipefail
cd "$(dirname "$0")/.."
TRAIN=${1:-20000}
TEST=${2:-500}
BUILD=${BUILD_DIR:-build-bench}
bash bench/install-bench-deps.sh
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release > /dev/null
cmake --build "$BUILD" --target _velmora write_generative_model
for threads in 1 4; do
  OMP_NUM_THREADS=$threads OMP_WAIT_POLICY=passive PYTHONPATH="$BUILD/python" \
    /usr/bin/python3 bench/generative_vs_torch.py --train "$TRAIN" \
    --test "$TEST" --tool "$BUILD/test-tools/write_generative_model"
done
