#!/usr/bin/env bash
# search.beam_search against vectorised numpy and PyTorch beams.
#   bench/run_beam_search_bench.sh [extra beam_search_bench.py arguments]
set -euo pipefail
cd "$(dirname "$0")/.."
bash bench/install-beam-search-deps.sh
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMORA_BUILD_BENCH=ON -DVELMORA_BUILD_TESTS=OFF > /dev/null
cmake --build build-bench -j3 --target _velmora
PYTHONPATH=build-bench/python OMP_WAIT_POLICY=passive /usr/bin/python3 bench/beam_search_bench.py "$@"
