#!/usr/bin/env bash
# The seismic embedding model from Python (bench/seismic_bench.py
# --velmora-only) against bench_SeismicBench, alternately, on the same
# subcubes and settings; see bench/seismic_python_vs_cpp.py.
#   bench/run_seismic_python_vs_cpp.sh [rounds] [epochs] [threads] [subcubes]
set -euo pipefail
cd "$(dirname "$0")/.."
ROUNDS=${1:-3}
EPOCHS=${2:-1}
THREADS=${3:-4}
SUBCUBES=${4:-256}
DIR=${SEISMIC_BENCH_DIR:-build-bench/seismic-data}
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMORA_BUILD_BENCH=ON -DVELMORA_BUILD_TESTS=OFF > /dev/null
cmake --build build-bench --target bench_SeismicBench _velmora
/usr/bin/python3 bench/seismic_volumes.py --out-dir "$DIR" --subcubes "$SUBCUBES"
/usr/bin/python3 bench/seismic_python_vs_cpp.py --dir "$DIR" --rounds "$ROUNDS" \
  --epochs "$EPOCHS" --threads "$THREADS"
