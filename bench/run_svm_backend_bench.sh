#!/usr/bin/env bash
# The SVM-input backend against scikit-learn's linear models: installs
# scikit-learn, builds the driver, generates the data once, then runs all.
#   bench/run_svm_backend_bench.sh [DATA_DIR] [svm_backend_bench.py arguments]
set -euo pipefail
cd "$(dirname "$0")/.."
DATA=${1:-build-bench/svm-backend-data}
shift || true
bash scripts/install-deps.sh
bash bench/install-bench-deps.sh
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMORA_BUILD_BENCH=ON -DVELMORA_BUILD_TESTS=OFF > /dev/null
cmake --build build-bench --target bench_SvmBackendBench
if [ ! -f "$DATA/meta.txt" ]; then
  /usr/bin/python3 bench/gen_xc_data.py --out "$DATA" --classes 1000 \
    --train 100000 --valid 1000 --test 10000 ${GEN_ARGS:-}
fi
# Waiting threads sleep: on a shared machine spinning ones stall each batch.
OMP_WAIT_POLICY=${OMP_WAIT_POLICY:-passive} /usr/bin/python3 bench/svm_backend_bench.py --data "$DATA" "$@"
