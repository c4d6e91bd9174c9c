#!/usr/bin/env bash
# One command for the side-by-side benchmark: installs PyTorch and OpenBLAS,
# builds the driver, generates the data once, then runs both.
#   bench/run_xc_bench.sh [DATA_DIR] [extra run_xc_bench.py arguments]
# Data generator options go in GEN_ARGS, e.g.
#   GEN_ARGS="--zipf 1 --noise-share 0.3 --shared-share 0.3" bench/run_xc_bench.sh
set -euo pipefail
cd "$(dirname "$0")/.."
DATA=${1:-build-bench/xc-data}
shift || true
bash scripts/install-deps.sh
bash bench/install-bench-deps.sh
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMORA_BUILD_BENCH=ON -DVELMORA_BUILD_TESTS=OFF > /dev/null
cmake --build build-bench --target bench_XcTrain
if [ ! -f "$DATA/meta.txt" ]; then
  /usr/bin/python3 bench/gen_xc_data.py --out "$DATA" ${GEN_ARGS:-}
fi
/usr/bin/python3 bench/run_xc_bench.py --data "$DATA" "$@"
