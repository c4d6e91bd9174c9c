#!/usr/bin/env bash
# The BM25 inverted index against Xapian's in-memory backend.
#   bench/run_inverted_index_bench.sh [extra inverted_index_bench.py arguments]
set -euo pipefail
cd "$(dirname "$0")/.."
bash bench/install-inverted-index-deps.sh
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMORA_BUILD_BENCH=ON -DVELMORA_BUILD_TESTS=OFF > /dev/null
cmake --build build-bench -j3 --target _velmora
PYTHONPATH=build-bench/python OMP_WAIT_POLICY=passive /usr/bin/python3 bench/inverted_index_bench.py "$@"
