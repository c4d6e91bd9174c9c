#!/usr/bin/env bash
# Times NeighborFeatures against scipy's A.X with row normalisation.
#   bench/run_graph_bench.sh [extra neighbor_features_bench.py arguments]
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash bench/install-graph-bench-deps.sh
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMORA_BUILD_BENCH=ON -DVELMORA_BUILD_TESTS=OFF > /dev/null
cmake --build build-bench -j3 --target bench_NeighborFeaturesBench
/usr/bin/python3 bench/neighbor_features_bench.py --driver build-bench/bench/bench_NeighborFeaturesBench "$@"
