#!/usr/bin/env bash
# Small trainings and inference on all threads against one thread, on the
# machine as it is and beside twice its cores in busy processes, with PyTorch
# doing the same shape of work under the same load; then pinned to half the
# cores, beside the other half idle and busy:
#   bench/run_shared_machine_bench.sh [shared_machine_bench.py arguments]
# --compare OTHER_BUILD/python runs another build's module interleaved;
# --loads pinned runs only the pinned leg; --loads threads the small
# predict_batch calls of a process kept to three cores beside 0, 64 and 256
# idle Python threads.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${BUILD_DIR:-build-bench}
bash bench/install-bench-deps.sh
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release > /dev/null
cmake --build "$BUILD" -j3 --target _velmora write_generative_model
# The runtime's own wait policy (threads spin before they sleep) is kept: the
# library sizes its teams to the free cores.
PYTHONPATH="$BUILD/python" /usr/bin/python3 bench/shared_machine_bench.py \
  --tool "$BUILD/test-tools/write_generative_model" "$@"
