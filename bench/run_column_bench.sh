#!/usr/bin/env bash
# Times CsvIterator::all against pandas.read_csv and the loader's rows/s.
#   bench/run_column_bench.sh [extra column_iterator_bench.py arguments]
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash bench/install-bench-deps.sh
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMORA_BUILD_BENCH=ON -DVELMORA_BUILD_TESTS=OFF > /dev/null
cmake --build build-bench -j3 --target bench_ColumnIteratorBench
/usr/bin/python3 bench/column_iterator_bench.py --driver build-bench/bench/bench_ColumnIteratorBench "$@"
