#!/usr/bin/env bash
# Times TabularHashFeatures through the tabular featurizer against
# scikit-learn's FeatureHasher.
#   bench/run_tabular_bench.sh [extra tabular_hash_bench.py arguments]
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash bench/install-bench-deps.sh
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMORA_BUILD_BENCH=ON -DVELMORA_BUILD_TESTS=OFF > /dev/null
cmake --build build-bench -j3 --target bench_TabularHashBench
/usr/bin/python3 bench/tabular_hash_bench.py --driver build-bench/bench/bench_TabularHashBench "$@"
