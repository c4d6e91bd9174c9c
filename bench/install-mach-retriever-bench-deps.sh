#!/usr/bin/env bash
# The MACH retriever benchmark's peers and data: Xapian (BM25), PyTorch with
# an optimised BLAS, and the Python libraries whose docstrings are the corpus.
set -euo pipefail
bash "$(dirname "$0")/../scripts/install-packages.sh" \
  python3-xapian python3-torch libopenblas0-pthread \
  python3-numpy python3-scipy python3-sklearn python3-pandas
