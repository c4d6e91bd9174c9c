"""Query reformulation against exact cosine nearest neighbours over
scikit-learn's character 3-4-gram TF-IDF vectors (NearestNeighbors, brute
force, n_jobs = threads).

100,000 phrases of two or three dictionary words (words drawn with Zipf-like
frequencies) and 10,000 queries, each a phrase with one or two random
character edits (insertion, deletion, substitution or transposition). Both
systems learn the phrases alone; recall@5 is the share of queries whose
phrase is among the five answers. Run through
bench/run_query_reformulation_bench.sh, which builds the driver.
"""

import argparse
import itertools
import os
import random
import subprocess
import time

from sklearn.feature_extraction.text import TfidfVectorizer
from sklearn.neighbors import NearestNeighbors

WORD_LIST = "/usr/share/dict/american-english"
LETTERS = "abcdefghijklmnopqrstuvwxyz"


def dictionary_words():
    with open(WORD_LIST) as f:
        words = [w.strip() for w in f]
    return sorted({w for w in words if w and all(c in LETTERS for c in w)})


def make_phrases(count, rng):
    words = dictionary_words()
    rng.shuffle(words)
    weights = list(itertools.accumulate(1.0 / (rank + 20) for rank in range(len(words))))
    phrases, seen = [], set()
    while len(phrases) < count:
        phrase = " ".join(rng.choices(words, cum_weights=weights, k=rng.randint(2, 3)))
        if phrase not in seen:
            seen.add(phrase)
            phrases.append(phrase)
    return phrases


def edit(phrase, rng):
    s = list(phrase)
    for _ in range(rng.randint(1, 2)):
        p = rng.randrange(len(s))
        kind = rng.randrange(4)
        if kind == 0:
            s.insert(p, rng.choice(LETTERS))
        elif kind == 1 and len(s) > 1:
            del s[p]
        elif kind == 2:
            s[p] = rng.choice(LETTERS.replace(s[p], "") if s[p] in LETTERS else LETTERS)
        elif len(s) > 1:
            q = min(p, len(s) - 2)
            s[q], s[q + 1] = s[q + 1], s[q]
    return "".join(s)


def write_data(workdir, n_phrases, n_queries, seed):
    rng = random.Random(seed)
    phrases = make_phrases(n_phrases, rng)
    queries = []
    for _ in range(n_queries):
        target = rng.choice(phrases)
        queries.append((edit(target, rng), target))
    phrase_path = os.path.join(workdir, "phrases.csv")
    query_path = os.path.join(workdir, "queries.csv")
    with open(phrase_path, "w") as f:
        f.write("target\n" + "".join(p + "\n" for p in phrases))
    with open(query_path, "w") as f:
        f.write("source,target\n" + "".join(f"{q},{t}\n" for q, t in queries))
    return phrase_path, query_path, phrases, queries


def peer(phrases, queries, threads):
    start = time.perf_counter()
    vectorizer = TfidfVectorizer(analyzer="char", ngram_range=(3, 4))
    matrix = vectorizer.fit_transform(phrases)
    index = NearestNeighbors(n_neighbors=5, metric="cosine", algorithm="brute",
                             n_jobs=threads).fit(matrix)
    train_s = time.perf_counter() - start

    start = time.perf_counter()
    _, found = index.kneighbors(vectorizer.transform([q for q, _ in queries]))
    query_s = time.perf_counter() - start

    hits = sum(target in {phrases[i] for i in row}
               for (_, target), row in zip(queries, found))
    return train_s, len(queries) / query_s, hits / len(queries)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--driver", required=True)
    parser.add_argument("--workdir", default="build-bench/query-reformulation")
    parser.add_argument("--phrases", type=int, default=100000)
    parser.add_argument("--queries", type=int, default=10000)
    parser.add_argument("--threads", type=int, default=4)
    parser.add_argument("--size", default="small")
    args = parser.parse_args()
    os.makedirs(args.workdir, exist_ok=True)
    phrase_path, query_path, phrases, queries = write_data(
        args.workdir, args.phrases, args.queries, seed=11)

    print(f"{args.phrases} phrases, {args.queries} queries with 1-2 edits, "
          f"{args.threads} query threads, preset '{args.size}'")
    train_s, qps, recall = peer(phrases, queries, args.threads)
    rows = [("sklearn tfidf char 3-4 + brute cosine", train_s, qps, recall)]

    out = subprocess.run([args.driver, phrase_path, query_path,
                          str(args.threads), args.size],
                         check=True, capture_output=True, text=True).stdout
    for line in out.splitlines():
        fields = dict(f.split("=") for f in line.split()[1:])
        name = "velmora" + (" + spell checker" if fields["spell"] == "1" else "")
        rows.append((name, float(fields["train_s"]),
                     float(fields["queries_per_s"]), float(fields["recall_at_5"])))

    print(f"{'system':40} {'train s':>9} {'queries/s':>11} {'recall@5':>9}")
    for name, t, q, r in rows:
        print(f"{name:40} {t:9.2f} {q:11.0f} {r:9.4f}")
    for name, _, q, r in rows[1:]:
        print(f"{name}: {q / rows[0][2]:.1f}x the peer's queries/s, "
              f"recall@5 {100 * (r - rows[0][3]):+.1f} points")


if __name__ == "__main__":
    main()
