"""The MACH retriever against Xapian BM25 and a PyTorch softmax, in one run.

Data: the docstrings of numpy, scipy, sklearn, pandas and torch (Debian's
packages). A docstring's summary paragraph is a query; the next 200 words
are its document. Equal documents are merged and queries that name more
than one document are dropped.

Retrieval: the retriever is built from a default MachConfig (with --n-hashes
buckets per document if given), cold-started on the documents (weak column
"text") and searched with top_k 5. Xapian indexes the same texts (English
stemmer) and answers each query as an OR of its terms under BM25, one query
at a time. PyTorch trains EmbeddingBag(100000, 512) +
ReLU + Linear(512, documents) with Adam on the retriever's own tokenised
cold-start rows (written by bench_MachRetrieverRows) for as many epochs.

Introduction: a second retriever is cold-started on half of the documents and
the other half is introduced, once per setting of INTRODUCE_SETTINGS (each
into a fresh copy of the cold-started retriever); Xapian indexes the same
half. All answer the introduced half's queries.

Prints P@1, R@5, training or indexing time and queries (documents) per
second. Run through bench/run_mach_retriever_bench.sh.
"""

import argparse
import importlib
import inspect
import os
import pkgutil
import random
import re
import string
import subprocess
import sys
import tempfile
import time
import warnings

PACKAGES = ["numpy", "scipy", "sklearn", "pandas", "torch"]
DOC_WORDS = 200


def clean(text):
    # The CSV reader splits at commas and takes quotes literally.
    return " ".join(re.sub(r"[,\"]", " ", text).split())


def docstrings(package):
    """Docstrings of the package's public modules, classes and routines."""
    seen = set()
    try:
        root = importlib.import_module(package)
    except Exception:
        return
    names = [package]
    if hasattr(root, "__path__"):
        for info in pkgutil.walk_packages(root.__path__, package + ".",
                                          onerror=lambda name: None):
            parts = info.name.split(".")
            if any(p.startswith("_") or p in ("tests", "testing") for p in parts):
                continue
            names.append(info.name)
    for name in names:
        try:
            module = importlib.import_module(name)
        except BaseException:
            continue
        objects = [module]
        for attr in dir(module):
            if attr.startswith("_"):
                continue
            try:
                obj = getattr(module, attr)
            except BaseException:
                continue
            if inspect.isclass(obj) or inspect.isroutine(obj):
                objects.append(obj)
                if inspect.isclass(obj):
                    for member in vars(obj).values():
                        if inspect.isroutine(member):
                            objects.append(member)
        for obj in objects:
            if id(obj) in seen:
                continue
            seen.add(id(obj))
            doc = getattr(obj, "__doc__", None)
            if isinstance(doc, str) and doc.strip():
                yield doc


def corpus():
    """(documents, queries): documents[i] is a text, queries a list of
    (text, document index)."""
    doc_ids, by_query = {}, {}
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for package in PACKAGES:
            for doc in docstrings(package):
                paragraphs = re.split(r"\n\s*\n", inspect.cleandoc(doc), 1)
                if len(paragraphs) < 2:
                    continue
                query = clean(paragraphs[0])
                words = clean(paragraphs[1]).split()[:DOC_WORDS]
                if not query or len(words) < 5:
                    continue
                text = " ".join(words)
                doc_id = doc_ids.setdefault(text, len(doc_ids))
                by_query.setdefault(query, set()).add(doc_id)
    documents = [None] * len(doc_ids)
    for text, i in doc_ids.items():
        documents[i] = text
    queries = [(q, next(iter(ids))) for q, ids in by_query.items()
               if len(ids) == 1]
    return documents, queries


def write_csv(path, rows):
    with open(path, "w") as f:
        f.write("id,text\n")
        for i, text in rows:
            f.write(f"{i},{text}\n")


def scores(results, targets):
    p1 = sum(bool(r) and r[0] == t for r, t in zip(results, targets))
    r5 = sum(t in r[:5] for r, t in zip(results, targets))
    return p1 / len(targets), r5 / len(targets)


def report(name, p1, r5, seconds, rate, unit):
    print(f"| {name} | {p1:.3f} | {r5:.3f} | {seconds:.1f} s | "
          f"{rate:,.0f} {unit} |", flush=True)


# --- Xapian -----------------------------------------------------------------

def xapian_index(db, stemmer, texts_with_ids):
    import xapian
    generator = xapian.TermGenerator()
    generator.set_stemmer(stemmer)
    for doc_id, text in texts_with_ids:
        document = xapian.Document()
        generator.set_document(document)
        generator.index_text(text)
        document.set_data(str(doc_id))
        db.replace_document(doc_id + 1, document)
    db.commit()


def xapian_search(db, stemmer, queries, k=5):
    import xapian
    parser = xapian.QueryParser()
    parser.set_stemmer(stemmer)
    parser.set_stemming_strategy(xapian.QueryParser.STEM_SOME)
    parser.set_default_op(xapian.Query.OP_OR)
    enquire = xapian.Enquire(db)
    enquire.set_weighting_scheme(xapian.BM25Weight())
    results = []
    for query in queries:
        enquire.set_query(parser.parse_query(query, 0))
        results.append([m.docid - 1 for m in enquire.get_mset(0, k)])
    return results


# --- PyTorch ----------------------------------------------------------------

def read_rows(path):
    labels, indices, weights, offsets = [], [], [], []
    with open(path) as f:
        for line in f:
            parts = line.split()
            labels.append(int(parts[0]))
            offsets.append(len(indices))
            for pair in parts[1:]:
                i, v = pair.split(":")
                indices.append(int(i))
                weights.append(float(v))
    return labels, indices, weights, offsets


def torch_softmax(train_path, query_path, classes, epochs, threads, seed,
                  batch):
    import torch
    torch.set_num_threads(threads)
    torch.manual_seed(seed)
    labels, indices, weights, offsets = read_rows(train_path)
    labels = torch.tensor(labels)
    indices = torch.tensor(indices)
    weights = torch.tensor(weights)
    starts = torch.tensor(offsets + [len(indices)])

    embedding = torch.nn.EmbeddingBag(100000, 512, mode="sum")
    output = torch.nn.Linear(512, classes)
    params = list(embedding.parameters()) + list(output.parameters())
    optimizer = torch.optim.Adam(params, lr=0.001)

    def forward(rows):
        begin, end = starts[rows], starts[rows + 1]
        lengths = end - begin
        flat = torch.cat([torch.arange(b, e) for b, e in zip(begin.tolist(),
                                                              end.tolist())])
        bag_offsets = torch.cat([torch.zeros(1, dtype=torch.long),
                                 lengths.cumsum(0)[:-1]])
        hidden = embedding(indices[flat], bag_offsets,
                           per_sample_weights=weights[flat])
        return output(torch.relu(hidden))

    start = time.time()
    for _ in range(epochs):
        order = torch.randperm(len(labels))
        for b in range(0, len(order), batch):
            rows = order[b:b + batch]
            loss = torch.nn.functional.cross_entropy(forward(rows),
                                                     labels[rows])
            optimizer.zero_grad()
            loss.backward()
            optimizer.step()
    train_seconds = time.time() - start

    q_labels, q_indices, q_weights, q_offsets = read_rows(query_path)
    labels, indices, weights = (torch.tensor(q_labels), torch.tensor(q_indices),
                                torch.tensor(q_weights))
    starts = torch.tensor(q_offsets + [len(q_indices)])
    results = []
    start = time.time()
    with torch.no_grad():
        for b in range(0, len(q_labels), batch):
            rows = torch.arange(b, min(b + batch, len(q_labels)))
            results += forward(rows).topk(5, dim=1).indices.tolist()
    query_seconds = time.time() - start
    return results, train_seconds, query_seconds


# --- the run ----------------------------------------------------------------

def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows-tool", required=True)
    parser.add_argument("--epochs", type=int, default=5)
    parser.add_argument("--learning-rate", type=float, default=0.001)
    parser.add_argument("--threads", type=int, default=4)
    parser.add_argument("--fraction", type=float, default=1.0,
                        help="use this share of the documents")
    parser.add_argument("--seed", type=int, default=7)
    parser.add_argument("--skip-torch", action="store_true")
    parser.add_argument("--torch-batch", type=int, default=256,
                        help="PyTorch's batch size (smaller trains it better "
                             "in the same epochs)")
    parser.add_argument("--only-introduce", action="store_true")
    parser.add_argument("--n-hashes", type=int, default=None,
                        help="buckets per document (MachConfig.n_hashes; "
                             "default: the config's)")
    args = parser.parse_args()

    start = time.time()
    documents, queries = corpus()
    if args.fraction < 1.0:
        keep = set(random.Random(args.seed).sample(
            range(len(documents)), int(len(documents) * args.fraction)))
        renumber = {old: new for new, old in enumerate(sorted(keep))}
        documents = [documents[i] for i in sorted(keep)]
        queries = [(q, renumber[d]) for q, d in queries if d in renumber]
    print(f"{len(documents)} documents, {len(queries)} queries "
          f"({time.time() - start:.0f} s to gather)", flush=True)

    import xapian

    folder = tempfile.mkdtemp(prefix="mach_retriever_bench_")
    docs_csv = os.path.join(folder, "docs.csv")
    write_csv(docs_csv, enumerate(documents))
    queries_csv = os.path.join(folder, "queries.csv")
    write_csv(queries_csv, [(d, q) for q, d in queries])

    stemmer = xapian.Stem("english")
    if not args.only_introduce:
        retrieval(args, folder, documents, queries, docs_csv, queries_csv,
                  stemmer)
    introduction(args, folder, documents, queries, stemmer)


def mach_config(args):
    """The retriever's config: the defaults but for --n-hashes."""
    from _velmora.tovel import MachConfig
    config = MachConfig().text_col("text").id_col("id")
    if args.n_hashes is not None:
        config = config.n_hashes(args.n_hashes)
    return config


def retrieval(args, folder, documents, queries, docs_csv, queries_csv,
              stemmer):
    import _velmora
    import xapian

    query_texts = [q for q, _ in queries]
    targets = [d for _, d in queries]
    print("\n| system | P@1 | R@5 | training / indexing | queries/s |")
    print("| --- | --- | --- | --- | --- |")

    retriever = mach_config(args).build()
    _velmora.set_seed(args.seed)
    start = time.time()
    retriever.coldstart(docs_csv, [], ["text"], args.learning_rate,
                        args.epochs, verbose=False)
    mach_train = time.time() - start
    start = time.time()
    found = retriever.search(query_texts, 5)
    mach_query = time.time() - start
    mach = scores([[i for i, _ in r] for r in found], targets)
    report(f"velmora MACH, {args.threads} threads", *mach, mach_train,
           len(queries) / mach_query, "q/s")
    start = time.time()
    found = retriever.search(query_texts, 5, sparse_inference=True)
    sparse_query = time.time() - start
    report(f"velmora MACH, sparse inference, {args.threads} threads",
           *scores([[i for i, _ in r] for r in found], targets), mach_train,
           len(queries) / sparse_query, "q/s")

    db = xapian.WritableDatabase(os.path.join(folder, "xapian"),
                                 xapian.DB_CREATE_OR_OVERWRITE)
    start = time.time()
    xapian_index(db, stemmer, enumerate(documents))
    xapian_train = time.time() - start
    start = time.time()
    bm25_found = xapian_search(db, stemmer, query_texts)
    xapian_query = time.time() - start
    bm25 = scores(bm25_found, targets)
    report("Xapian BM25, 1 thread", *bm25, xapian_train,
           len(queries) / xapian_query, "q/s")

    torch_scores = None
    if not args.skip_torch:
        rows, query_rows = (os.path.join(folder, "rows.txt"),
                            os.path.join(folder, "query_rows.txt"))
        subprocess.run([args.rows_tool, docs_csv, queries_csv, rows,
                        query_rows, str(args.seed)], check=True)
        torch_found, torch_train, torch_query = torch_softmax(
            rows, query_rows, len(documents), args.epochs, args.threads,
            args.seed, args.torch_batch)
        torch_scores = scores(torch_found, targets)
        report(f"PyTorch softmax, {args.threads} threads", *torch_scores,
               torch_train, len(queries) / torch_query, "q/s")

    print("\nTargets:")
    if torch_scores:
        print(f"  R@5 vs softmax: {mach[1] / torch_scores[1]:.2f}x (>= 0.9), "
              f"training time {mach_train / torch_train:.2f}x (<= 0.5)")
    print(f"  R@5 vs BM25: {mach[1] / bm25[1]:.2f}x (>= 0.6)")
    print(f"  query rate vs Xapian: "
          f"{(len(queries) / mach_query) / (len(queries) / xapian_query):.2f}x "
          f"(>= 1.5)")



# Introduction settings compared, as (name, text_augmentation,
# load_balancing): introduce's defaults first.
INTRODUCE_SETTINGS = [
    ("defaults (augmented, balancing)", True, True),
    ("augmented, no balancing", True, False),
    ("plain text, no balancing", False, False),
]
# ASCII punctuation: the augmentation cuts phrases at it.
PUNCTUATION = re.compile("[" + re.escape(string.punctuation) + "]")


def introduction(args, folder, documents, queries, stemmer):
    """Cold start on one half of the documents, introduce the other."""
    import _velmora
    import xapian
    from _velmora import data
    from _velmora.tovel import MachRetriever

    rng = random.Random(args.seed)
    second = set(rng.sample(range(len(documents)), len(documents) // 2))
    first_half = [(i, documents[i]) for i in range(len(documents))
                  if i not in second]
    second_half = [(i, documents[i]) for i in sorted(second)]
    half_queries = [(q, d) for q, d in queries if d in second]
    half_texts = [q for q, _ in half_queries]
    half_targets = [d for _, d in half_queries]
    # A document of punctuation alone gives the augmentation no phrase, and
    # introduce refuses it: such documents go in as plain text.
    wordless = [(i, t) for i, t in second_half
                if not PUNCTUATION.sub(" ", t).strip()]
    worded = [(i, t) for i, t in second_half
              if PUNCTUATION.sub(" ", t).strip()]
    first_csv, worded_csv, wordless_csv, second_csv = (
        os.path.join(folder, name) for name in
        ("first.csv", "worded.csv", "wordless.csv", "second.csv"))
    write_csv(first_csv, first_half)
    write_csv(worded_csv, worded)
    write_csv(wordless_csv, wordless)
    write_csv(second_csv, second_half)

    def stream(path):
        return data.TransformedIterator(
            data.CsvIterator(path),
            data.transformations.ToTokens("id", "id", 4294967295))

    print(f"\nIntroducing {len(second_half)} documents after a cold start on "
          f"{len(first_half)} ({len(half_queries)} queries; "
          f"{len(wordless)} documents of punctuation alone go in as plain "
          f"text when augmenting):")
    retriever = mach_config(args).build()
    _velmora.set_seed(args.seed)
    retriever.coldstart(first_csv, [], ["text"], args.learning_rate,
                        args.epochs, verbose=False)
    saved = os.path.join(folder, "first_half.mach")
    retriever.save(saved)
    del retriever

    print("\n| system | P@1 | R@5 | introduction / indexing | documents/s |")
    print("| --- | --- | --- | --- | --- |")
    introduced = {}
    for name, augmented, balancing in INTRODUCE_SETTINGS:
        retriever = MachRetriever.load(saved)
        _velmora.set_seed(args.seed)
        start = time.time()
        if augmented:
            retriever.introduce(stream(worded_csv), [], ["text"],
                                text_augmentation=True,
                                load_balancing=balancing)
            if wordless:
                retriever.introduce(stream(wordless_csv), [], ["text"],
                                    text_augmentation=False,
                                    load_balancing=balancing)
        else:
            retriever.introduce(stream(second_csv), [], ["text"],
                                text_augmentation=False,
                                load_balancing=balancing)
        seconds = time.time() - start
        found = retriever.search(half_texts, 5)
        quality = scores([[i for i, _ in r] for r in found], half_targets)
        introduced[name] = (quality, seconds)
        report(f"velmora introduce, {name}, {args.threads} threads",
               *quality, seconds, len(second_half) / seconds, "docs/s")
        del retriever

    db = xapian.WritableDatabase(os.path.join(folder, "xapian_half"),
                                 xapian.DB_CREATE_OR_OVERWRITE)
    xapian_index(db, stemmer, first_half)
    start = time.time()
    xapian_index(db, stemmer, second_half)
    half_index_seconds = time.time() - start
    half_bm25 = scores(xapian_search(db, stemmer, half_texts), half_targets)
    report("Xapian BM25 indexing, 1 thread", *half_bm25, half_index_seconds,
           len(second_half) / half_index_seconds, "docs/s")
    print("\nTargets (R@5 vs BM25 >= 0.5, documents/s vs Xapian >= 0.5):")
    for name, (quality, seconds) in introduced.items():
        print(f"  {name}: R@5 {quality[1] / half_bm25[1]:.2f}x, "
              f"documents/s {half_index_seconds / seconds:.2f}x")


if __name__ == "__main__":
    sys.exit(main())
