#!/usr/bin/env bash
# Times the casts, date tokens and pairgrams against pandas and sklearn.
#   bench/run_featurization_bench.sh [extra featurization_steps_bench.py arguments]
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash bench/install-bench-deps.sh
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMORA_BUILD_BENCH=ON -DVELMORA_BUILD_TESTS=OFF > /dev/null
cmake --build build-bench -j3 --target bench_FeaturizationStepsBench
/usr/bin/python3 bench/featurization_steps_bench.py --driver build-bench/bench/bench_FeaturizationStepsBench "$@"
