"""Side-by-side check and timing of the SVM and CSV readers.

First checks that the library reads a small SVM file with the awkward cases
(multi-label lines, tabs, trailing blanks, label-only lines, CRLF line ends,
exponents) exactly as scikit-learn's load_svmlight_file(multilabel=True,
zero_based=True) does; then times both readers on generated files:

- SVM: rows/s of load_svmlight_file against the library's DatasetLoader with
  the SVM featurizer (whole file into datasets);
- CSV: rows/s of pandas.read_csv against the library's row splitting
  (every row split into its fields).

Run through bench/run_dataset_bench.sh, which builds the driver.
"""

import argparse
import os
import random
import subprocess
import sys
import time

import numpy as np
import pandas as pd
from sklearn.datasets import load_svmlight_file

CHECK_LINES = [
    b"1 0:1.5 3:2e-3\n",
    b"2,5 1:3\t4:4.25  \n",
    b"7\n",
    b"8 \n",
    b"3 2:1E2\r\n",
    b"0 10:-1.5e+1 11:0.5\t\n",
    b"4,9,11 5:1e-7 6:123456.789 7:3.25e10\n",
    b"6\t2:0.125 9:7\r\n",
    b"12\r\n",
]


def driver_output(driver, mode, path, threads):
    env = dict(os.environ, OMP_NUM_THREADS=str(threads), OMP_WAIT_POLICY="passive")
    return subprocess.run([driver, mode, path], check=True, capture_output=True,
                          env=env, text=True).stdout


def check_svm(driver, workdir):
    path = os.path.join(workdir, "check.svm")
    with open(path, "wb") as f:
        f.writelines(CHECK_LINES)
    X, y = load_svmlight_file(path, multilabel=True, zero_based=True)
    ours = driver_output(driver, "svm-dump", path, 4).splitlines()
    assert len(ours) == X.shape[0] == len(CHECK_LINES), (len(ours), X.shape)
    X = X.tocsr()
    for row, line in enumerate(ours):
        labels_text, pairs_text = line.split(";")
        labels = [int(v) for v in labels_text.split(",")]
        pairs = {}
        for pair in pairs_text.split():
            index, value = pair.split(":")
            pairs[int(index)] = float(np.float32(float(value)))
        expected_labels = [int(v) for v in y[row]]
        start, end = X.indptr[row], X.indptr[row + 1]
        expected_pairs = {int(i): float(np.float32(v))
                          for i, v in zip(X.indices[start:end], X.data[start:end])}
        if labels != expected_labels or pairs != expected_pairs:
            sys.exit(f"row {row} differs: ours {labels} {pairs}, "
                     f"scikit-learn {expected_labels} {expected_pairs}")
    print(f"SVM check: {len(ours)} awkward lines read the same as "
          "load_svmlight_file(multilabel=True, zero_based=True)")


def make_svm(path, rows, pairs, dim, seed):
    rng = random.Random(seed)
    with open(path, "w") as f:
        for _ in range(rows):
            labels = ",".join(str(rng.randrange(1000)) for _ in range(rng.choice((1, 1, 2, 3))))
            indices = sorted(rng.sample(range(dim), pairs))
            f.write(labels + " " + " ".join(f"{i}:{rng.random():.6f}" for i in indices) + "\n")


def make_csv(path, rows, seed):
    rng = random.Random(seed)
    words = ["alpha", "beta", "gamma", "delta", "epsilon", "zeta"]
    with open(path, "w") as f:
        for r in range(rows):
            fields = [str(r), str(rng.randrange(100000)), f"{rng.random():.5f}"]
            fields += [rng.choice(words) for _ in range(4)]
            fields += [f"{rng.random() * 100:.3f}" for _ in range(8)]
            fields.append('"' + rng.choice(words) + ", " + rng.choice(words) + '"')
            fields += [str(rng.randrange(10)) for _ in range(3)]
            f.write(",".join(fields) + "\n")


def best_of(repeats, fn):
    best = None
    for _ in range(repeats):
        start = time.perf_counter()
        fn()
        elapsed = time.perf_counter() - start
        best = elapsed if best is None else min(best, elapsed)
    return best


def parse_rate(output, key):
    parts = output.split()
    return float(parts[parts.index(key) + 1])


def report_ours(args, mode, path, what, peer_rate):
    for threads in (args.threads, 1):
        rate = parse_rate(driver_output(args.driver, mode, path, threads), "rows_per_s")
        print(f"  velmora {what}, {threads} thread(s): {rate:,.0f} rows/s, "
              f"{rate / peer_rate:.1f}x")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--driver", required=True)
    parser.add_argument("--workdir", default="build-bench/dataset-bench")
    parser.add_argument("--svm-rows", type=int, default=100000)
    parser.add_argument("--csv-rows", type=int, default=500000)
    parser.add_argument("--threads", type=int, default=4)
    args = parser.parse_args()
    os.makedirs(args.workdir, exist_ok=True)

    check_svm(args.driver, args.workdir)

    svm_path = os.path.join(args.workdir, "bench.svm")
    if not os.path.exists(svm_path):
        make_svm(svm_path, args.svm_rows, 40, 100000, 1)
    sk_seconds = best_of(3, lambda: load_svmlight_file(svm_path, multilabel=True,
                                                        zero_based=True))
    sk_rate = args.svm_rows / sk_seconds
    print(f"SVM ({args.svm_rows} rows, 40 pairs a row): load_svmlight_file "
          f"{sk_rate:,.0f} rows/s")
    report_ours(args, "svm-time", svm_path, "DatasetLoader", sk_rate)

    csv_path = os.path.join(args.workdir, "bench.csv")
    if not os.path.exists(csv_path):
        make_csv(csv_path, args.csv_rows, 2)
    pd_seconds = best_of(3, lambda: pd.read_csv(csv_path, header=None))
    pd_rate = args.csv_rows / pd_seconds
    print(f"CSV ({args.csv_rows} rows, 20 columns): pandas read_csv "
          f"{pd_rate:,.0f} rows/s")
    report_ours(args, "csv-time", csv_path, "row splitting", pd_rate)


if __name__ == "__main__":
    main()
