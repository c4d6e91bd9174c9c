"""Rows/s of featurising text rows through the text block against
scikit-learn's HashingVectorizer set to the same tokens, n-grams and
n_features (alternate_sign off, no norm).

100,000 rows of about 30 words; three settings: space split with unigrams,
with unigrams and bigrams, and words with punctuation marks. Run through
bench/run_text_bench.sh, which builds the driver.
"""

import argparse
import os
import random
import re

from sklearn.feature_extraction.text import HashingVectorizer

from dataset_parse_bench import best_of, report_ours

PUNCT = [".", "!", "?", ";", ":", "(", ")"]


def make_text(path, rows, seed):
    rng = random.Random(seed)
    letters = "abcdefghijklmnopqrstuvwxyz"
    vocab = ["".join(rng.choice(letters) for _ in range(rng.randint(2, 9)))
             for _ in range(20000)]
    with open(path, "w") as f:
        for _ in range(rows):
            words = []
            for _ in range(rng.randint(25, 35)):
                word = rng.choice(vocab)
                if rng.random() < 0.1:
                    word += rng.choice(PUNCT)
                words.append(word)
            f.write(" ".join(words) + "\n")


WORD_PUNCT = re.compile(r"[A-Za-z0-9\u00C0-\u00D6\u00D8-\u00F6\u00F8-\u00FF]+|[^\s\[A-Za-z0-9]")

SETTINGS = [
    ("unigram", "space split, unigrams", dict(tokenizer=str.split, ngram_range=(1, 1))),
    ("bigram", "space split, unigrams and bigrams", dict(tokenizer=str.split, ngram_range=(1, 2))),
    ("wordpunct", "words and punctuation, unigrams", dict(tokenizer=WORD_PUNCT.findall, ngram_range=(1, 1))),
]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--driver", required=True)
    parser.add_argument("--workdir", default="build-bench/text-bench")
    parser.add_argument("--rows", type=int, default=100000)
    parser.add_argument("--threads", type=int, default=4)
    args = parser.parse_args()
    os.makedirs(args.workdir, exist_ok=True)
    path = os.path.join(args.workdir, "text.txt")
    make_text(path, args.rows, seed=7)
    with open(path) as f:
        lines = f.read().splitlines()
    for mode, what, options in SETTINGS:
        vectorizer = HashingVectorizer(n_features=100000, alternate_sign=False, norm=None,
                                       lowercase=False, token_pattern=None, **options)
        seconds = best_of(2, lambda: vectorizer.transform(lines))
        peer = len(lines) / seconds
        print(f"{what} ({len(lines)} rows): HashingVectorizer {peer:,.0f} rows/s")
        report_ours(args, mode, path, what, peer)


if __name__ == "__main__":
    main()
