#!/usr/bin/env bash
# Checks the SVM reader against scikit-learn, then times the SVM and CSV
# readers against load_svmlight_file and pandas.read_csv.
#   bench/run_dataset_bench.sh [extra dataset_parse_bench.py arguments]
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash bench/install-bench-deps.sh
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMORA_BUILD_BENCH=ON -DVELMORA_BUILD_TESTS=OFF > /dev/null
cmake --build build-bench --target bench_DatasetParseBench
/usr/bin/python3 bench/dataset_parse_bench.py --driver build-bench/bench/bench_DatasetParseBench "$@"
