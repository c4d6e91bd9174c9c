#!/usr/bin/env bash
# Document retrieval against FAISS on 1 and 4 threads. The prepared data
# (fastText vectors, centroids, exact answers) is kept in DATA_DIR and reused.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="${BUILD_DIR:-$here/../build}"
data="${DATA_DIR:-/tmp/velmora-doc-retrieval-bench}"
bash "$here/install-docret-bench-deps.sh"
export PYTHONPATH="$build/python${PYTHONPATH:+:$PYTHONPATH}"
export OMP_WAIT_POLICY=passive
if [ ! -f "$data/data.npz" ]; then
  /usr/bin/python3 "$here/doc_retrieval_bench.py" prepare "$data"
fi
for threads in 1 4; do
  OMP_NUM_THREADS=$threads OPENBLAS_NUM_THREADS=$threads \
    /usr/bin/python3 "$here/doc_retrieval_bench.py" run "$data"
done
