"""Rows/s of the text tokenizer, tabular and feature-hash transformations
against scikit-learn: HashingVectorizer (tokenizer str.split, 2^20 features,
no sign flipping, no norm) on the text and FeatureHasher over "col=value"
strings on the five categories, both timed.

1,000,000 rows of 20 words and 5 categories by default. Run through
bench/run_transformations_bench.sh, which builds the driver.
"""

import argparse
import os
import random
import subprocess

from sklearn.feature_extraction import FeatureHasher
from sklearn.feature_extraction.text import HashingVectorizer

from dataset_parse_bench import best_of

CATEGORIES = 5


def make_rows(path, rows, seed):
    rng = random.Random(seed)
    letters = "abcdefghijklmnopqrstuvwxyz"
    vocab = ["".join(rng.choice(letters) for _ in range(rng.randint(2, 9)))
             for _ in range(20000)]
    with open(path, "w") as f:
        for _ in range(rows):
            words = " ".join(rng.choice(vocab) for _ in range(20))
            cats = "\t".join(f"v{rng.randrange(1000)}" for _ in range(CATEGORIES))
            f.write(words + "\t" + cats + "\n")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--driver", required=True)
    parser.add_argument("--workdir", default="build-bench/transformations-bench")
    parser.add_argument("--rows", type=int, default=1000000)
    parser.add_argument("--threads", type=int, default=4)
    args = parser.parse_args()
    os.makedirs(args.workdir, exist_ok=True)
    path = os.path.join(args.workdir, "rows.tsv")
    make_rows(path, args.rows, seed=11)

    texts, categories = [], []
    with open(path) as f:
        for line in f:
            fields = line.rstrip("\n").split("\t")
            texts.append(fields[0])
            categories.append([f"c{c}={v}" for c, v in enumerate(fields[1:])])
    vectorizer = HashingVectorizer(n_features=1 << 20, tokenizer=str.split,
                                   lowercase=False, token_pattern=None,
                                   alternate_sign=False, norm=None)
    hasher = FeatureHasher(n_features=1 << 20, input_type="string",
                           alternate_sign=False)

    def peer():
        vectorizer.transform(texts)
        hasher.transform(categories)

    peer_rate = args.rows / best_of(2, peer)
    print(f"{args.rows:,} rows of 20 words and {CATEGORIES} categories")
    print(f"  scikit-learn HashingVectorizer + FeatureHasher: {peer_rate:,.0f} rows/s")
    for threads in (1, args.threads):
        output = subprocess.run([args.driver, path, str(threads)], check=True,
                                capture_output=True, text=True).stdout.split()
        rate = float(output[output.index("rows_per_s") + 1])
        print(f"  velmora text tokenizer + tabular + feature hash, {threads} thread(s): "
              f"{rate:,.0f} rows/s, {rate / peer_rate:.1f}x")


if __name__ == "__main__":
    main()
