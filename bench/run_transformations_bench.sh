#!/usr/bin/env bash
# Times the text tokenizer, tabular and feature-hash transformations against
# scikit-learn's HashingVectorizer and FeatureHasher.
#   bench/run_transformations_bench.sh [extra transformations_bench.py arguments]
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash bench/install-bench-deps.sh
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMORA_BUILD_BENCH=ON -DVELMORA_BUILD_TESTS=OFF > /dev/null
cmake --build build-bench -j3 --target bench_TransformationsBench
/usr/bin/python3 bench/transformations_bench.py --driver build-bench/bench/bench_TransformationsBench "$@"
