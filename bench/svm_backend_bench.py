"""The model builder's SVM-input backend against scikit-learn's
LogisticRegression (saga, multinomial) and SGDClassifier (log loss, 4 jobs)
on the same SVM files: test accuracy and training time of each.

The data comes from gen_xc_data.py (1,000 classes, 100,000 training rows by
default); scikit-learn reads it with load_svmlight_file, whose reading time
is not counted. Run through bench/run_svm_backend_bench.sh, which builds
bench_SvmBackendBench and installs scikit-learn.
"""

import argparse
import os
import re
import subprocess
import sys
import time
import warnings

from sklearn.datasets import load_svmlight_file
from sklearn.exceptions import ConvergenceWarning
from sklearn.linear_model import LogisticRegression, SGDClassifier


def read_meta(data):
    meta = {}
    with open(os.path.join(data, "meta.txt")) as f:
        for line in f:
            key, value = line.strip().split("=", 1)
            meta[key] = value
    return meta


def timed_fit(model, x, y):
    start = time.perf_counter()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ConvergenceWarning)
        model.fit(x, y)
    return time.perf_counter() - start


def report(name, accuracy, seconds):
    print(f"{name:<26} {accuracy:>9.4f} {seconds:>9.1f}", flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--data", required=True)
    parser.add_argument("--binary", default="build-bench/bench/bench_SvmBackendBench")
    parser.add_argument("--epochs", type=int, default=1)
    parser.add_argument("--lr", type=float, default=0.001)
    parser.add_argument("--hidden", type=int, default=512)
    parser.add_argument("--threads", type=int, default=4)
    parser.add_argument("--saga-iters", type=int, default=100)
    parser.add_argument("--sgd-iters", type=int, default=20)
    parser.add_argument("--skip-sklearn", action="store_true")
    args = parser.parse_args()

    meta = read_meta(args.data)
    train = os.path.join(args.data, "train.svm")
    test = os.path.join(args.data, "test.svm")
    classes, dim = int(meta["classes"]), int(meta["dim"])

    out = subprocess.run(
        [args.binary, "--train", train, "--test", test, "--classes", str(classes),
         "--dim", str(dim), "--epochs", str(args.epochs), "--lr", str(args.lr),
         "--hidden", str(args.hidden), "--threads", str(args.threads)],
        check=True, capture_output=True, text=True).stdout
    found = re.search(r"accuracy=([\d.]+) train_seconds=([\d.]+)", out)
    if not found:
        sys.exit("unexpected output of the benchmark program:\n" + out)
    # Each line as soon as it is known: saga alone can run for many minutes.
    print(f"{'model':<26} {'accuracy':>9} {'train s':>9}")
    report("velmora SVM backend", float(found[1]), float(found[2]))

    if not args.skip_sklearn:
        x_train, y_train = load_svmlight_file(train, n_features=dim, zero_based=True)
        x_test, y_test = load_svmlight_file(test, n_features=dim, zero_based=True)
        models = [
            ("LogisticRegression saga",
             LogisticRegression(solver="saga", multi_class="multinomial",
                                max_iter=args.saga_iters)),
            ("SGDClassifier log_loss",
             SGDClassifier(loss="log_loss", n_jobs=4, max_iter=args.sgd_iters)),
        ]
        for name, model in models:
            seconds = timed_fit(model, x_train, y_train)
            report(name, model.score(x_test, y_test), seconds)


if __name__ == "__main__":
    main()
