"""Rows/s of turning a CSV table into model inputs: the model builder's
featurizer through getDataLoader against pandas read_csv followed by
scikit-learn's ColumnTransformer (HashingVectorizer on the text,
FeatureHasher on the categories, KBinsDiscretizer on the numbers; n_jobs=4).

The table: a header, then rows of a 20-word text, three categorical columns
(1,000 values each), two numbers in [0, 1000) and a label out of 10. Run
through bench/run_featurizer_loader_bench.sh, which builds the driver.
"""

import argparse
import os
import random

import pandas as pd
from sklearn.compose import ColumnTransformer
from sklearn.feature_extraction import FeatureHasher
from sklearn.feature_extraction.text import HashingVectorizer
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import FunctionTransformer, KBinsDiscretizer

from dataset_parse_bench import best_of, report_ours


def make_table(path, rows, seed):
    rng = random.Random(seed)
    words = [f"w{i}" for i in range(20000)]
    categories = [[f"c{c}_{i}" for i in range(1000)] for c in range(3)]
    with open(path, "w") as f:
        f.write("text,c1,c2,c3,n1,n2,label\n")
        for _ in range(rows):
            text = " ".join(rng.choice(words) for _ in range(20))
            cells = [rng.choice(values) for values in categories]
            numbers = [f"{rng.uniform(0, 1000):.2f}" for _ in range(2)]
            label = f"l{rng.randrange(10)}"
            f.write(",".join([text] + cells + numbers + [label]) + "\n")


def as_strings(frame):
    # FeatureHasher iterates rows; a DataFrame would yield its column names.
    return frame.astype(str).to_numpy()


def peer(path):
    frame = pd.read_csv(path)
    transformer = ColumnTransformer(
        [
            ("text", HashingVectorizer(n_features=100000), "text"),
            ("categories",
             make_pipeline(FunctionTransformer(as_strings),
                           FeatureHasher(n_features=100000, input_type="string")),
             ["c1", "c2", "c3"]),
            ("numbers", KBinsDiscretizer(n_bins=300, strategy="uniform"), ["n1", "n2"]),
        ],
        n_jobs=4,
    )
    return transformer.fit_transform(frame)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--driver", required=True)
    parser.add_argument("--workdir", default="build-bench/featurizer-bench")
    parser.add_argument("--rows", type=int, default=1000000)
    parser.add_argument("--threads", type=int, default=4)
    args = parser.parse_args()
    os.makedirs(args.workdir, exist_ok=True)
    compare_with_peer(args, "", "getDataLoader")


def compare_with_peer(args, heading, what):
    """Times the peer, then the driver's loader mode, on the table."""
    path = os.path.join(args.workdir, f"table_{args.rows}.csv")
    if not os.path.exists(path):
        make_table(path, args.rows, seed=5)
    print(f"{heading}20-word text, 3 categorical, 2 numerical columns and a "
          f"label ({args.rows} rows)")
    rate = args.rows / best_of(2, lambda: peer(path))
    print(f"  pandas read_csv + ColumnTransformer (n_jobs=4): {rate:,.0f} rows/s")
    report_ours(args, "loader", path, what, rate)


if __name__ == "__main__":
    main()
