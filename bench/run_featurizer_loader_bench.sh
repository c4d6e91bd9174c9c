#!/usr/bin/env bash
# Times the model builder's featurizer loader against pandas with a
# scikit-learn ColumnTransformer.
#   bench/run_featurizer_loader_bench.sh [extra featurizer_loader_bench.py arguments]
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash bench/install-bench-deps.sh
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMORA_BUILD_BENCH=ON -DVELMORA_BUILD_TESTS=OFF > /dev/null
cmake --build build-bench -j3 --target bench_FeaturizerLoaderBench
/usr/bin/python3 bench/featurizer_loader_bench.py --driver build-bench/bench/bench_FeaturizerLoaderBench "$@"
