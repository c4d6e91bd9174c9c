"""NeighborFeatures against scipy: the same normalised neighbour sum, A.X
with A the sparse adjacency matrix, then every row divided by its total
(rows totalling zero stay as they are).

    neighbor_features_bench.py --driver build-bench/bench/bench_NeighborFeaturesBench
        [--nodes 1000000] [--degree 10] [--dim 16] [--threads 1 4]

Writes the generated graph once into build-bench/graph-data, times scipy
(single-threaded) and the driver at each thread count, and checks that both
give the same rows.
"""

import argparse
import os
import subprocess
import time

import numpy as np
import scipy.sparse as sp


def generate(path, nodes, degree, dim, seed):
    rng = np.random.default_rng(seed)
    neighbors = rng.integers(0, nodes, size=(nodes, degree), dtype=np.uint32)
    features = rng.random((nodes, dim), dtype=np.float32)
    with open(path, "wb") as f:
        np.array([nodes, degree, dim], dtype=np.uint64).tofile(f)
        neighbors.tofile(f)
        features.tofile(f)
    return neighbors, features


def read(path):
    with open(path, "rb") as f:
        nodes, degree, dim = (int(v) for v in np.fromfile(f, np.uint64, 3))
        neighbors = np.fromfile(f, np.uint32, nodes * degree).reshape(nodes, degree)
        features = np.fromfile(f, np.float32, nodes * dim).reshape(nodes, dim)
    return neighbors, features


def scipy_rows(neighbors, features, repeats):
    nodes, degree = neighbors.shape
    indptr = np.arange(0, nodes * degree + 1, degree, dtype=np.int64)
    adjacency = sp.csr_matrix(
        (np.ones(nodes * degree, dtype=np.float32), neighbors.ravel(), indptr),
        shape=(nodes, nodes))
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        sums = adjacency @ features
        totals = sums.sum(axis=1, dtype=np.float64).astype(np.float32)
        scale = np.ones_like(totals)
        nonzero = totals != 0
        scale[nonzero] = 1.0 / totals[nonzero]
        sums *= scale[:, None]
        best = min(best, time.perf_counter() - start)
    return sums, best


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--driver", required=True)
    parser.add_argument("--nodes", type=int, default=1_000_000)
    parser.add_argument("--degree", type=int, default=10)
    parser.add_argument("--dim", type=int, default=16)
    parser.add_argument("--threads", type=int, nargs="+", default=[1, 4])
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--data-dir", default="build-bench/graph-data")
    args = parser.parse_args()

    os.makedirs(args.data_dir, exist_ok=True)
    path = os.path.join(args.data_dir,
                        f"graph-{args.nodes}-{args.degree}-{args.dim}.bin")
    if not os.path.exists(path):
        generate(path, args.nodes, args.degree, args.dim, seed=7)
    neighbors, features = read(path)

    expected, scipy_secs = scipy_rows(neighbors, features, args.repeats)
    print(f"scipy      threads=1 {args.nodes / scipy_secs:12.0f} rows/s "
          f"({scipy_secs:.4f}s)")

    out_path = os.path.join(args.data_dir, "velmora-rows.bin")
    for threads in args.threads:
        env = dict(os.environ, OMP_NUM_THREADS=str(threads))
        result = subprocess.run(
            [args.driver, path, str(args.repeats), out_path],
            env=env, check=True, capture_output=True, text=True)
        _, rows, secs, _ = result.stdout.split()
        secs = float(secs)
        got = np.fromfile(out_path, np.float32).reshape(expected.shape)
        close = np.allclose(got, expected, rtol=1e-4, atol=1e-6)
        print(f"velmora    threads={threads} {int(rows) / secs:12.0f} rows/s "
              f"({secs:.4f}s), {scipy_secs / secs:.2f}x scipy, "
              f"same rows: {close}")


if __name__ == "__main__":
    main()
