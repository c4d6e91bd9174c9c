"""Rows per second of the Python SVM loader, load_tovel_svm_dataset, against
scikit-learn's load_svmlight_file(multilabel=True, zero_based=True), on the
generated SVM file of dataset_parse_bench.py (100,000 rows of 40 pairs).

Run through bench/run_svm_loader_bench.sh, which builds the module.
"""

import argparse
import contextlib
import os
import sys
import time

from sklearn.datasets import load_svmlight_file

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from dataset_parse_bench import best_of, make_svm  # noqa: E402

import _velmora  # noqa: E402


@contextlib.contextmanager
def quiet_stdout():
    """The loader prints a progress line per call; keep it out of the report."""
    sys.stdout.flush()
    saved = os.dup(1)
    with open(os.devnull, "w") as null:
        os.dup2(null.fileno(), 1)
    try:
        yield
    finally:
        os.dup2(saved, 1)
        os.close(saved)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--workdir", default="build-bench/dataset-bench")
    parser.add_argument("--rows", type=int, default=100000)
    parser.add_argument("--batch-size", type=int, default=2048)
    parser.add_argument("--repeats", type=int, default=3)
    args = parser.parse_args()
    os.makedirs(args.workdir, exist_ok=True)
    path = os.path.join(args.workdir, "bench.svm")
    if not os.path.exists(path):
        make_svm(path, args.rows, 40, 100000, 1)
    with open(path, "rb") as f:
        rows = sum(1 for _ in f)

    sk = rows / best_of(args.repeats, lambda: load_svmlight_file(
        path, multilabel=True, zero_based=True))

    def ours():
        with quiet_stdout():
            _velmora.dataset.load_tovel_svm_dataset(path, args.batch_size)

    velmora = rows / best_of(args.repeats, ours)
    load = ", ".join(f"{v:.2f}" for v in os.getloadavg())
    print(f"SVM file: {rows} rows, 40 pairs a row; OMP_NUM_THREADS="
          f"{os.environ.get('OMP_NUM_THREADS', 'unset')}, OMP_WAIT_POLICY="
          f"{os.environ.get('OMP_WAIT_POLICY', 'unset')}; load average {load}")
    print(f"  load_svmlight_file:     {sk:12,.0f} rows/s")
    print(f"  load_tovel_svm_dataset: {velmora:12,.0f} rows/s, {velmora / sk:.1f}x")


if __name__ == "__main__":
    main()
