#!/usr/bin/env bash
# The first-generation MACH backend through tovel.Ovexor against fastText
# -loss hs on a generated 20,000-class text set, same thread count.
#   bench/run_mach_v1_bench.sh [threads=4] [mach_v1_bench.py arguments]
set -euo pipefail
cd "$(dirname "$0")/.."
THREADS=${1:-4}
shift || true
bash scripts/install-deps.sh
bash bench/install-bench-deps.sh
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMORA_BUILD_TESTS=OFF > /dev/null
cmake --build build-bench -j3 --target _velmora
export OMP_WAIT_POLICY=${OMP_WAIT_POLICY:-passive}
uptime
OMP_NUM_THREADS=$THREADS PYTHONPATH=build-bench/python \
  /usr/bin/python3 bench/mach_v1_bench.py --threads "$THREADS" "$@"
uptime
