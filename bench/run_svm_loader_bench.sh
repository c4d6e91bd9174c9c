#!/usr/bin/env bash
# Times the Python SVM loader against scikit-learn's load_svmlight_file.
#   bench/run_svm_loader_bench.sh [svm_loader_bench.py arguments]
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMORA_BUILD_BENCH=ON -DVELMORA_BUILD_TESTS=OFF > /dev/null
cmake --build build-bench --target _velmora
# Waiting threads sleep: on a shared machine spinning ones stall each chunk.
OMP_WAIT_POLICY=${OMP_WAIT_POLICY:-passive} PYTHONPATH=build-bench/python /usr/bin/python3 bench/svm_loader_bench.py "$@"
