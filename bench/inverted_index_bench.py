"""BM25 inverted index against Xapian's in-memory backend.

Documents: every package's short description from `apt-cache dumpavail`.
Queries: distinct bullet lines of the installed packages' changelog.Debian.gz
files, drawn at a fixed seed. Both sides see the same tokens: velmora with
stem=False, Xapian with the terms of a Python tokenizer that follows the same
rule (ASCII punctuation to blanks, split on ASCII white space, A-Z lowered)
and BM25Weight(1.2, 0, 1, 0.75, 0).

Reported: build docs/s, queries/s (velmora batch query on 1 and 4 threads and
single calls on 1, Xapian on 1) and the mean top-10 overlap with Xapian, tied
scores counted, first with the cutoff and the scoring cap off, then with the
defaults. Run through bench/run_inverted_index_bench.sh.
"""

import argparse
import ctypes
import glob
import gzip
import random
import re
import string
import subprocess
import time

import xapian

from _velmora import search

_gomp = ctypes.CDLL("libgomp.so.1")

_TABLE = bytes.maketrans(
    string.punctuation.encode() + string.ascii_uppercase.encode(),
    b" " * len(string.punctuation) + string.ascii_lowercase.encode())

# Xapian refuses longer terms.
_MAX_TERM = 245


def tokens(text):
    return [t for t in text.encode("utf-8").translate(_TABLE).split()
            if len(t) <= _MAX_TERM]


def descriptions():
    out = subprocess.run(["apt-cache", "dumpavail"], check=True,
                         capture_output=True).stdout.decode("utf-8", "replace")
    return [line[len("Description: "):] for line in out.splitlines()
            if line.startswith("Description: ")]


def changelog_bullets(count, seed):
    bullet = re.compile(r"^\s+[*+-]\s+(.*\S)")
    lines = set()
    for path in glob.glob("/usr/share/doc/*/changelog.Debian.gz"):
        try:
            with gzip.open(path, "rt", encoding="utf-8",
                           errors="replace") as f:
                for line in f:
                    m = bullet.match(line)
                    if m:
                        lines.add(m.group(1))
        except OSError:
            continue
    lines = sorted(lines)
    return random.Random(seed).sample(lines, min(count, len(lines)))


def timed(fn):
    start = time.perf_counter()
    result = fn()
    return result, time.perf_counter() - start


def build_xapian(doc_terms):
    db = xapian.WritableDatabase("", xapian.DB_BACKEND_INMEMORY)
    for i, terms in enumerate(doc_terms):
        doc = xapian.Document()
        for t in terms:
            doc.add_term(t)
        db.replace_document(i + 1, doc)
    return db


def query_xapian(db, query_terms, k):
    enquire = xapian.Enquire(db)
    enquire.set_weighting_scheme(xapian.BM25Weight(1.2, 0, 1, 0.75, 0))
    results = []
    for terms in query_terms:
        enquire.set_query(xapian.Query(xapian.Query.OP_OR, terms))
        mset = enquire.get_mset(0, k)
        results.append([(m.docid - 1, m.weight) for m in mset])
    return results


def overlap(index, queries, ours, theirs, k):
    """Share of Xapian's top k that velmora also ranks in its top k, where a
    document scoring exactly velmora's k-th score counts as in it."""
    shares = []
    for query, mine, peer in zip(queries, ours, theirs):
        if not peer:
            continue
        if not mine:
            shares.append(0.0)
            continue
        cut = mine[-1][1] if len(mine) == k else float("-inf")
        scored = dict(index.rank(query, [d for d, _ in peer], len(peer)))
        hits = sum(1 for d, _ in peer if d in scored and scored[d] >= cut)
        shares.append(hits / len(peer))
    return sum(shares) / max(1, len(shares))


def run_velmora(label, settings, docs, queries, xapian_results, k, rates):
    ids = list(range(len(docs)))
    for threads in (1, 4):
        _gomp.omp_set_num_threads(threads)
        index = search.InvertedIndex(stem=False, **settings)
        _, build = timed(lambda: index.index(ids, docs))
        rates[f"velmora build ({label}, {threads} thread"
              f"{'s' if threads > 1 else ''})"] = len(docs) / build
    for threads in (1, 4):
        _gomp.omp_set_num_threads(threads)
        results, seconds = timed(lambda: index.query(queries, k))
        rates[f"velmora batch queries ({label}, {threads} thread"
              f"{'s' if threads > 1 else ''})"] = len(queries) / seconds
    _gomp.omp_set_num_threads(1)
    single, seconds = timed(lambda: [index.query(q, k) for q in queries])
    rates[f"velmora single queries ({label}, 1 thread)"] = len(queries) / seconds
    assert single == results
    return overlap(index, queries, results, xapian_results, k)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--queries", type=int, default=5000)
    parser.add_argument("--seed", type=int, default=20240)
    parser.add_argument("--k", type=int, default=10)
    args = parser.parse_args()

    docs = descriptions()
    queries = changelog_bullets(args.queries, args.seed)
    doc_terms = [tokens(d) for d in docs]
    query_terms = [tokens(q) for q in queries]
    print(f"{len(docs)} documents, {len(queries)} queries")

    rates = {}
    db, seconds = timed(lambda: build_xapian(doc_terms))
    rates["xapian build (1 thread)"] = len(docs) / seconds
    theirs, seconds = timed(lambda: query_xapian(db, query_terms, args.k))
    rates["xapian queries (1 thread)"] = len(queries) / seconds

    overlaps = {}
    overlaps["cutoff off, cap >= N"] = run_velmora(
        "cutoff off", {"idf_cutoff_frac": 1.0,
                       "max_docs_to_score": len(docs)},
        docs, queries, theirs, args.k, rates)
    overlaps["defaults"] = run_velmora("defaults", {}, docs, queries, theirs,
                                       args.k, rates)

    for name, rate in rates.items():
        print(f"{name:55s} {rate:12,.0f} /s")
    for name, share in overlaps.items():
        print(f"top-{args.k} overlap with xapian, {name:25s} {share:.3f}")


if __name__ == "__main__":
    main()
