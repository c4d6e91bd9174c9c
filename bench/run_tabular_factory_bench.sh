#!/usr/bin/env bash
# Times the tabular dataset factory's labelled loader against pandas with a
# scikit-learn ColumnTransformer, and with one numerical relationship against
# pandas' grouped rolling sum.
#   bench/run_tabular_factory_bench.sh [extra tabular_factory_bench.py arguments]
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash bench/install-bench-deps.sh
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMORA_BUILD_BENCH=ON -DVELMORA_BUILD_TESTS=OFF > /dev/null
cmake --build build-bench -j3 --target bench_TabularFactoryBench
/usr/bin/python3 bench/tabular_factory_bench.py --driver build-bench/bench/bench_TabularFactoryBench "$@"
