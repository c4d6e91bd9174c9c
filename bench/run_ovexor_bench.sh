#!/usr/bin/env bash
# The model builder through tovel.Ovexor against fastText, LogisticRegression
# and XGBoost, every system on the same thread count.
#   bench/run_ovexor_bench.sh [threads=4] [extra ovexor_bench.py arguments]
set -euo pipefail
cd "$(dirname "$0")/.."
THREADS=${1:-4}
shift || true
bash scripts/install-deps.sh
bash bench/install-bench-deps.sh
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMORA_BUILD_TESTS=OFF > /dev/null
cmake --build build-bench -j3 --target _velmora
# Idle OpenMP threads sleep instead of spinning: on a machine busier than
# its cores, spinning workers take the cores from the ones with work and
# training ran 3 to 5 times slower. Set OMP_WAIT_POLICY to override.
export OMP_WAIT_POLICY=${OMP_WAIT_POLICY:-passive}
OMP_NUM_THREADS=$THREADS OPENBLAS_NUM_THREADS=$THREADS PYTHONPATH=build-bench/python \
  /usr/bin/python3 bench/ovexor_bench.py --threads "$THREADS" "$@"
