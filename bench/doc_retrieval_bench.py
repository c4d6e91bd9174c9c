"""Document retrieval: velmora's DocRetrieval against FAISS.

Documents are Debian package short descriptions, each the normalised
fastText skipgram vectors (dim 64, fixed seed, one training thread) of its
words; queries are changelog bullet lines of the packages installed here.
Both sides get the same 1,024 centroids from faiss.Kmeans on a sample of the
document vectors. FAISS: IndexIVFFlat (inner product) over every document
vector with those centroids, nprobe 2, 256 neighbours per query vector, the
documents met reranked by the exact mean-of-max similarity in numpy.
velmora: DocRetrieval with the centroids at (hashes_per_table, num_tables) of
(3, 32) and (4, 64). Truth: the exact mean-of-max over all documents.

  doc_retrieval_bench.py prepare DIR   # corpus, vectors, centroids, truth
  doc_retrieval_bench.py run DIR       # recall@10 and queries/s

`run` uses the thread count of OMP_NUM_THREADS for both sides; set
OPENBLAS_NUM_THREADS to the same (run_doc_retrieval_bench.sh does).
"""

import gzip
import glob
import os
import re
import subprocess
import sys
import time

import numpy as np

DIM = 64
NUM_CENTROIDS = 1024
NUM_QUERIES = 2000
TOP_K = 10
WORD = re.compile(r"[a-z0-9][a-z0-9+.-]*[a-z0-9]|[a-z0-9]")


def words(line):
    return WORD.findall(line.lower())


def package_descriptions():
    dump = subprocess.run(["apt-cache", "dumpavail"], check=True,
                          capture_output=True, text=True).stdout
    seen = {}
    package = None
    for line in dump.splitlines():
        if line.startswith("Package: "):
            package = line[9:].strip()
        elif line.startswith("Description: ") and package is not None:
            seen.setdefault(package, line[13:].strip())
    return [seen[p] for p in sorted(seen)]


def changelog_bullets():
    lines = []
    for path in sorted(glob.glob("/usr/share/doc/*/changelog.Debian.gz")):
        try:
            with gzip.open(path, "rt", errors="replace") as f:
                for line in f:
                    if line.startswith("  * "):
                        lines.append(line[4:].strip())
        except OSError:
            continue
    return lines


def embed(lines, vocab, vectors, min_words):
    offsets = [0]
    rows = []
    kept = []
    for i, line in enumerate(lines):
        ids = [vocab[w] for w in words(line) if w in vocab][:255]
        if len(ids) < min_words:
            continue
        rows.extend(ids)
        offsets.append(len(rows))
        kept.append(i)
    return (vectors[np.array(rows)], np.array(offsets, dtype=np.int64),
            np.array(kept))


def mean_of_max(query, doc_vectors, doc_offsets):
    """Exact mean over query vectors of the best inner product per document."""
    sims = query @ doc_vectors.T
    best = np.maximum.reduceat(sims, doc_offsets[:-1], axis=1)
    return best.mean(axis=0)


def prepare(folder):
    import faiss

    os.makedirs(folder, exist_ok=True)
    descriptions = package_descriptions()
    corpus = os.path.join(folder, "descriptions.txt")
    with open(corpus, "w") as f:
        for line in descriptions:
            f.write(" ".join(words(line)) + "\n")
    model = os.path.join(folder, "skipgram")
    subprocess.run(["fasttext", "skipgram", "-input", corpus, "-output", model,
                    "-dim", str(DIM), "-seed", "1", "-thread", "1",
                    "-minCount", "2", "-epoch", "5", "-verbose", "0"],
                   check=True)
    vocab, vectors = {}, []
    with open(model + ".vec") as f:
        next(f)
        for line in f:
            parts = line.rstrip().split(" ")
            if len(parts) != DIM + 1 or parts[0] == "</s>":
                continue
            vocab[parts[0]] = len(vectors)
            vectors.append(np.array(parts[1:], dtype=np.float32))
    vectors = np.stack(vectors)
    vectors /= np.maximum(np.linalg.norm(vectors, axis=1, keepdims=True),
                          1e-12)

    doc_vectors, doc_offsets, _ = embed(descriptions, vocab, vectors, 1)
    bullets = changelog_bullets()
    rng = np.random.default_rng(2024)
    order = rng.permutation(len(bullets))
    query_vectors, query_offsets, _ = embed([bullets[i] for i in order], vocab,
                                            vectors, 3)
    query_offsets = query_offsets[:NUM_QUERIES + 1]
    query_vectors = query_vectors[:query_offsets[-1]]

    sample = doc_vectors[rng.choice(len(doc_vectors),
                                    min(len(doc_vectors), 100_000),
                                    replace=False)]
    kmeans = faiss.Kmeans(DIM, NUM_CENTROIDS, niter=20, seed=1234,
                          verbose=False)
    kmeans.train(sample)

    truth = []
    for q in range(len(query_offsets) - 1):
        query = query_vectors[query_offsets[q]:query_offsets[q + 1]]
        scores = mean_of_max(query, doc_vectors, doc_offsets)
        truth.append(np.argsort(-scores, kind="stable")[:TOP_K])
    np.savez(os.path.join(folder, "data.npz"), doc_vectors=doc_vectors,
             doc_offsets=doc_offsets, query_vectors=query_vectors,
             query_offsets=query_offsets, centroids=kmeans.centroids,
             truth=np.array(truth))
    print(f"{len(doc_offsets) - 1} documents ({len(doc_vectors)} vectors), "
          f"{len(query_offsets) - 1} queries, vocabulary {len(vocab)}")


def recall(found, truth):
    return np.mean([len(set(f) & set(t)) / TOP_K for f, t in zip(found, truth)])


def run_faiss(data, threads):
    import faiss

    faiss.omp_set_num_threads(threads)
    doc_vectors, doc_offsets = data["doc_vectors"], data["doc_offsets"]
    owner = np.repeat(np.arange(len(doc_offsets) - 1),
                      np.diff(doc_offsets)).astype(np.int64)
    quantizer = faiss.IndexFlatIP(DIM)
    quantizer.add(data["centroids"])
    index = faiss.IndexIVFFlat(quantizer, DIM, NUM_CENTROIDS,
                               faiss.METRIC_INNER_PRODUCT)
    index.is_trained = True
    start = time.perf_counter()
    index.add_with_ids(doc_vectors, owner)
    build = time.perf_counter() - start
    index.nprobe = 2

    qv, qo = data["query_vectors"], data["query_offsets"]
    found = []
    start = time.perf_counter()
    for q in range(len(qo) - 1):
        query = qv[qo[q]:qo[q + 1]]
        _, labels = index.search(query, 256)
        docs = np.unique(labels[labels >= 0])
        lengths = doc_offsets[docs + 1] - doc_offsets[docs]
        starts = np.repeat(doc_offsets[docs], lengths)
        within = np.arange(lengths.sum()) - np.repeat(
            np.cumsum(lengths) - lengths, lengths)
        gathered = doc_vectors[starts + within]
        local = np.concatenate([[0], np.cumsum(lengths)])
        scores = mean_of_max(query, gathered, local)
        top = np.argsort(-scores, kind="stable")[:TOP_K]
        found.append(docs[top])
    seconds = time.perf_counter() - start
    return found, seconds, build


def run_velmora(data, hashes_per_table, num_tables, rerank_counts):
    import _velmora
    from _velmora.search import DocRetrieval

    _velmora.set_seed(7)
    dv, do = data["doc_vectors"], data["doc_offsets"]
    index = DocRetrieval(data["centroids"].tolist(), hashes_per_table,
                         num_tables, DIM)
    start = time.perf_counter()
    for d in range(len(do) - 1):
        index.add_doc(str(d), "", dv[do[d]:do[d + 1]])
    build = time.perf_counter() - start

    qv, qo = data["query_vectors"], data["query_offsets"]
    for num_to_rerank in rerank_counts:
        found = []
        start = time.perf_counter()
        for q in range(len(qo) - 1):
            result = index.query(qv[qo[q]:qo[q + 1]], TOP_K, num_to_rerank)
            found.append([int(doc) for doc in result[:, 0]]
                         if result.size else [])
        seconds = time.perf_counter() - start
        yield num_to_rerank, found, seconds, build


def run(folder):
    threads = int(os.environ.get("OMP_NUM_THREADS", "1"))
    data = dict(np.load(os.path.join(folder, "data.npz")))
    truth = data["truth"]
    n = len(truth)
    found, seconds, build = run_faiss(data, threads)
    faiss_qps = n / seconds
    print(f"threads {threads}: FAISS IVFFlat nprobe 2 + numpy rerank: "
          f"recall@10 {recall(found, truth):.3f}, {faiss_qps:.1f} queries/s "
          f"(add {build:.1f} s)")
    # The default num_to_rerank, 8192, then a smaller one for the trade-off.
    for hashes, tables in ((3, 32), (4, 64)):
        for rerank, found, seconds, build in run_velmora(
                data, hashes, tables, (8192, 1024)):
            qps = n / seconds
            print(f"threads {threads}: velmora ({hashes}, {tables}), "
                  f"num_to_rerank {rerank}: recall@10 "
                  f"{recall(found, truth):.3f}, {qps:.1f} queries/s "
                  f"({qps / faiss_qps:.2f}x FAISS; build {build:.1f} s)")


if __name__ == "__main__":
    if len(sys.argv) != 3 or sys.argv[1] not in ("prepare", "run"):
        sys.exit(__doc__)
    (prepare if sys.argv[1] == "prepare" else run)(sys.argv[2])
