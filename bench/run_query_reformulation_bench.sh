#!/usr/bin/env bash
# Query reformulation against scikit-learn's character TF-IDF with exact
# cosine nearest neighbours.
#   bench/run_query_reformulation_bench.sh [extra query_reformulation_bench.py arguments]
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash bench/install-bench-deps.sh
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMORA_BUILD_BENCH=ON -DVELMORA_BUILD_TESTS=OFF > /dev/null
cmake --build build-bench -j3 --target bench_QueryReformulationBench
/usr/bin/python3 bench/query_reformulation_bench.py --driver build-bench/bench/bench_QueryReformulationBench "$@"
