#!/usr/bin/env bash
# Installs what the side-by-side benchmark needs beyond the library itself:
# Debian's PyTorch and an optimised BLAS for it (with the reference BLAS,
# PyTorch's dense products run many times slower, which would flatter us);
# scikit-learn and pandas for the SVM and CSV reader comparison; the Prometheus
# client library for the telemetry histogram comparison; fastText and XGBoost
# for the model builder's comparison.
set -euo pipefail
bash "$(dirname "$0")/../scripts/install-packages.sh" \
  python3-torch libopenblas0-pthread python3-sklearn python3-pandas \
  python3-prometheus-client python3-xgboost fasttext python3-fasttext
