#!/usr/bin/env bash
# The MACH retriever against Xapian BM25 and a PyTorch softmax on the
# docstrings of numpy, scipy, sklearn, pandas and torch.
#   bench/run_mach_retriever_bench.sh [threads=4] [mach_retriever_bench.py arguments]
# e.g. --epochs 5 --learning-rate 0.001 --fraction 0.5 --skip-torch
set -euo pipefail
cd "$(dirname "$0")/.."
THREADS=${1:-4}
shift || true
if [ -z "${SKIP_INSTALL:-}" ]; then
  bash scripts/install-deps.sh
  bash bench/install-mach-retriever-bench-deps.sh
fi
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMORA_BUILD_BENCH=ON -DVELMORA_BUILD_TESTS=OFF > /dev/null
cmake --build build-bench -j3 --target _velmora bench_MachRetrieverRows
# Idle OpenMP threads sleep instead of spinning: the machine may be busier
# than its cores.
export OMP_WAIT_POLICY=${OMP_WAIT_POLICY:-passive}
uptime
OMP_NUM_THREADS=$THREADS OPENBLAS_NUM_THREADS=$THREADS PYTHONPATH=build-bench/python \
  /usr/bin/python3 bench/mach_retriever_bench.py --threads "$THREADS" \
  --rows-tool build-bench/bench/bench_MachRetrieverRows "$@"
uptime
