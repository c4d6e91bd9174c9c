"""Rows/s of hashing table rows with TabularHashFeatures against
scikit-learn's FeatureHasher on the same values as strings (alternate_sign
off, 2^20 features), given to it as one {column: value} dict per row and as
one list of "column=value" strings per row.

100,000 rows of 10 numeric columns (uniform in [0, 1000), three decimals)
and 10 categorical columns (1,000 values each). FeatureHasher and the
driver's "rows" mode get the rows already split into cells, so only hashing
and building the output is timed; the "lines" mode adds parsing the CSV
lines and assembling batches through the tabular featurizer. Run through
bench/run_tabular_bench.sh, which builds the driver.
"""

import argparse
import os
import random

from sklearn.feature_extraction import FeatureHasher

from dataset_parse_bench import best_of, report_ours

NUMERIC = 10
CATEGORICAL = 10


def make_table(path, rows, seed):
    rng = random.Random(seed)
    vocab = [[f"v{c}_{i}" for i in range(1000)] for c in range(CATEGORICAL)]
    with open(path, "w") as f:
        for _ in range(rows):
            numbers = [f"{rng.uniform(0, 1000):.3f}" for _ in range(NUMERIC)]
            categories = [rng.choice(vocab[c]) for c in range(CATEGORICAL)]
            f.write(",".join(numbers + categories) + "\n")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--driver", required=True)
    parser.add_argument("--workdir", default="build-bench/tabular-bench")
    parser.add_argument("--rows", type=int, default=100000)
    parser.add_argument("--threads", type=int, default=4)
    args = parser.parse_args()
    os.makedirs(args.workdir, exist_ok=True)
    path = os.path.join(args.workdir, "table.csv")
    make_table(path, args.rows, seed=11)
    with open(path) as f:
        cells = [line.split(",") for line in f.read().splitlines()]
    inputs = {
        "dict": [{f"c{j}": value for j, value in enumerate(row)} for row in cells],
        "string": [[f"c{j}={value}" for j, value in enumerate(row)] for row in cells],
    }
    print(f"{NUMERIC} numeric and {CATEGORICAL} categorical columns ({len(cells)} rows)")
    peers = {}
    for kind, rows in inputs.items():
        hasher = FeatureHasher(n_features=2**20, input_type=kind, alternate_sign=False)
        peers[kind] = len(rows) / best_of(3, lambda: hasher.transform(rows))
        print(f"  FeatureHasher, {kind} input: {peers[kind]:,.0f} rows/s")
    peer = max(peers.values())
    print(f"ratios against the faster FeatureHasher input ({peer:,.0f} rows/s):")
    report_ours(args, "rows", path, "TabularHashFeatures on split rows", peer)
    report_ours(args, "lines", path, "TabularFeaturizer on CSV lines", peer)


if __name__ == "__main__":
    main()
