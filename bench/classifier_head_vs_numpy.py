"""numpy's sigmoid(H @ W.T + b) on one OpenBLAS thread, on the hidden rows,
weights and biases bench_ClassifierHeadBench wrote, against the head's time
on one thread; checks that both give the same scores.

    classifier_head_vs_numpy.py DATA_DIR [repeats]
"""

import sys
import time

import numpy as np
import threadpoolctl


def main():
    folder = sys.argv[1]
    repeats = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    rows, hidden, buckets = map(int, open(f"{folder}/shape.txt").read().split())
    h = np.fromfile(f"{folder}/hidden.f32", dtype=np.float32).reshape(rows,
                                                                      hidden)
    w = np.fromfile(f"{folder}/weights.f32", dtype=np.float32).reshape(
        buckets, hidden)
    b = np.fromfile(f"{folder}/biases.f32", dtype=np.float32)
    head = np.fromfile(f"{folder}/head.f32", dtype=np.float32).reshape(
        rows, buckets)
    head_seconds = float(open(f"{folder}/head_seconds.txt").read())

    with threadpoolctl.threadpool_limits(limits=1, user_api="blas"):
        info = [i for i in threadpoolctl.threadpool_info()
                if i["user_api"] == "blas"]
        for i in info:
            print(f"numpy {np.__version__} BLAS: {i['internal_api']} "
                  f"{i['version']} ({i['architecture']} kernels, "
                  f"{i['num_threads']} thread)")
        best = float("inf")
        for _ in range(repeats):
            start = time.perf_counter()
            scores = 1.0 / (1.0 + np.exp(-(h @ w.T + b)))
            best = min(best, time.perf_counter() - start)
    diff = float(np.max(np.abs(scores - head)))
    print(f"numpy sigmoid(H @ W.T + b) {best:.4f} s; head on one thread "
          f"{head_seconds:.4f} s = {head_seconds / best:.2f}x numpy's time; "
          f"max |difference| {diff:.2e}")
    if diff > 1e-5:
        print("scores differ", file=sys.stderr)
        sys.exit(1)


if __name__ == "__main__":
    main()
