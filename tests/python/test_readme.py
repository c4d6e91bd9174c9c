"""The README is true: every Python block of README.md runs as written, each
in a fresh interpreter in an empty folder that holds the small files the
blocks name, and the examples of Ovexor's help build models."""

import functools
import json
import os
import random
import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

import _velmora
from child_env import child_env, run_child
from conftest import _built_tool, dwta_bytes

README = Path(__file__).resolve().parents[2] / "README.md"


def python_blocks():
    """(section heading, code) of every ```python block, in order."""
    blocks, heading, code = [], "", None
    for line in README.read_text().splitlines():
        if code is not None:
            if line.startswith("```"):
                blocks.append((heading, "\n".join(code) + "\n"))
                code = None
            else:
                code.append(line)
        elif line.startswith("## "):
            heading = line[3:]
        elif line.strip() == "```python":
            code = []
    return blocks


BLOCKS = python_blocks()


def write_topical_docs(path, rng, n_docs, n_topics, topic_words,
                       common_words, text_words):
    """A docs.csv of short documents on `n_topics` topics: document i is of
    topic i % n_topics, its title three words of its topic, its text words
    of its topic and of the common ones."""
    common = [f"c{j}" for j in range(common_words)]
    with open(path, "w") as f:
        f.write("id,title,text\n")
        for i in range(n_docs):
            topic = [f"t{i % n_topics}w{j}" for j in range(topic_words)]
            title = " ".join(rng.choice(topic) for _ in range(3))
            text = " ".join(rng.choice(topic + common)
                            for _ in range(text_words))
            f.write(f"{i},{title},{text}\n")


def write_files(folder):
    """The files the README describes, small enough for a quick run."""
    rng = random.Random(0)
    words = ["goal", "draw", "rain", "snow", "match", "late", "wind", "sun"]
    for name in ("train.csv", "test.csv"):
        with open(folder / name, "w") as f:
            f.write("text,label\n")
            for i in range(200):
                text = " ".join(rng.choice(words) for _ in range(5))
                f.write(f"{text} topic{i % 20},{i % 20}\n")
    # The data-parallel block's shards: train.csv's rows in two halves, each
    # with every label and the header.
    header, *rows = (folder / "train.csv").read_text().splitlines()
    half = len(rows) // 2
    for rank, part in enumerate((rows[:half], rows[half:])):
        (folder / f"train_{rank}.csv").write_text(
            "\n".join([header] + part) + "\n")
    with open(folder / "train.svm", "w") as f:
        for i in range(50):
            f.write(f"{i % 10} {i % 7}:0.5 {7 + i % 5}:1\n")
    with open(folder / "docs.csv", "w") as f:
        f.write("id,title,text\n")
        for i in range(40):
            title = " ".join(rng.choice(words) for _ in range(3))
            text = " ".join(rng.choice(words) for _ in range(12))
            f.write(f"{i},{title},{text}\n")
    with open(folder / "train.jsonl", "w") as f:
        for i in range(20):
            f.write(json.dumps({"target": " ".join(
                str((i + j) % 10) for j in range(12))}) + "\n")
    (folder / "dwta.bin").write_bytes(dwta_bytes())
    subprocess.run([_built_tool("write_generative_model"),
                    str(folder / "generative.bin"), "dyadic", "16"],
                   check=True)


def run_python(code, folder):
    """Runs the code in a new interpreter in `folder`; a UserWarning (an
    ignored keyword or option) fails it too."""
    env = dict(os.environ, **child_env())   # PATH too: MPI starts a helper
    env.setdefault("OMP_WAIT_POLICY", "passive")
    result = subprocess.run(
        [sys.executable, "-W", "error::UserWarning", "-c", code], cwd=folder,
        env=env, capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stderr[-3000:]
    return result


def test_the_readme_has_its_python_blocks():
    headings = {heading for heading, _ in BLOCKS}
    assert len(BLOCKS) >= 14
    for section in ("Using it", "Building a model from a CSV file",
                    "Column tables from Python", "Saved models from Python",
                    "Steering training from Python", "Seismic models"):
        assert section in headings


@pytest.mark.parametrize("heading, code", BLOCKS,
                         ids=[f"{i}-{h}" for i, (h, _) in enumerate(BLOCKS)])
def test_readme_block_runs(tmp_path, heading, code):
    write_files(tmp_path)
    run_python(code, tmp_path)


def test_the_quiet_model_block_draws_no_progress_bar(tmp_path):
    """The model-builder block silences training through its options and
    passes evaluate its own verbose=False: nothing but the block's own
    prints reaches standard output."""
    code = next(code for heading, code in BLOCKS
                if heading == "Building a model from a CSV file")
    write_files(tmp_path)
    out = run_python(code, tmp_path).stdout
    assert not re.search(r"\] *\d+%|\| epoch ", out), out


# Appended to the data-parallel block: each rank's predictions, as a digest.
RANK_PREDICTIONS = """
import hashlib, sys
import numpy as np
rows = [{"text": f"goal rain late topic{i}"} for i in range(20)]
scores = np.asarray(model.predict_batch(rows), dtype=np.float32)
# One write: print's pieces, each written at once to standard error, can
# interleave with the other rank's.
sys.stderr.write(f"rank {world.rank} "
                 f"{hashlib.sha256(scores.tobytes()).hexdigest()}\\n")
sys.stderr.flush()
"""


@pytest.mark.skipif(shutil.which("mpirun") is None,
                    reason="mpirun is missing (scripts/install-deps.sh "
                           "installs Open MPI)")
def test_the_data_parallel_block_ends_with_one_model_on_every_rank(tmp_path):
    """The steering block, run as written on two MPI ranks, starts both
    from rank 0's weights, so the two end with the same model: their
    predictions agree to the bit."""
    code = next(code for heading, code in BLOCKS
                if heading == "Steering training from Python")
    write_files(tmp_path)
    (tmp_path / "block.py").write_text(code + RANK_PREDICTIONS)
    env = dict(os.environ, **child_env(), OMP_NUM_THREADS="1")
    env.setdefault("OMP_WAIT_POLICY", "passive")
    err, returncode = run_child(
        ["mpirun", "--allow-run-as-root", "--oversubscribe", "-np", "2",
         sys.executable, "-W", "error::UserWarning", "block.py"],
        env, timeout=300, hung="the block hung on two ranks",
        preexec_fn=functools.partial(os.chdir, tmp_path))
    assert returncode == 0, err[-3000:]
    digests = dict(re.findall(r"^rank (\d) (\w+)$", err, re.M))
    assert set(digests) == {"0", "1"}, err[-3000:]
    assert digests["0"] == digests["1"]


RETRIEVER_QUALITY = """
import random
import numpy as np
rng = random.Random(1)
agree, scores = [], []
for topic in range(10):
    for _ in range(5):
        query = " ".join(f"t{topic}w{rng.randrange(20)}" for _ in range(3))
        found = retriever.search(query, top_k=5)
        agree += [int(doc) % 10 == topic for doc, _ in found]
        scores += [score for _, score in found]
print(np.mean(agree), min(scores))
assert np.mean(agree) >= 0.9, np.mean(agree)
assert min(scores) > 1.5 / 1000, min(scores)
"""


def test_readme_retriever_settings_learn(tmp_path):
    """The section's first retriever block, run as written on documents of
    ten topics: the top 5 of a query mostly share its topic, and every score
    stands above the untrained level of 1/n_buckets."""
    code = next(code for heading, code in BLOCKS
                if heading == "Retrieving documents with MACH (Python)")
    write_topical_docs(tmp_path / "docs.csv", random.Random(0), n_docs=300,
                       n_topics=10, topic_words=20, common_words=100,
                       text_words=30)
    run_python("import _velmora\n_velmora.set_seed(7)\n" + code +
               RETRIEVER_QUALITY, tmp_path)


# Run between the feedback block's introduction and its upvote: two more
# documents introduced, then what introduction alone gives.
BEFORE_UPVOTE = """
import json
import numpy as np
with open("more_docs.csv", "w") as f:
    f.write("id,title,text\\n")
    f.write("1001,harbour ferry timetable,ferry leaves the harbour at dawn\\n")
    f.write("1002,violin lesson prices,violin and cello lessons for adults\\n")
more = data.TransformedIterator(data.CsvIterator("more_docs.csv"), ids)
retriever.introduce(more, strong_cols=["title"], weak_cols=["text"])
QUERIES = json.loads(%r)
TITLES = {1000: "snow report", 1001: "harbour ferry timetable",
          1002: "violin lesson prices"}

def rank(query, doc):
    found = [d for d, _ in retriever.search(query, top_k=100)]
    return found.index(doc) + 1 if doc in found else None

def top5():
    return [[d for d, _ in found] for found in
            retriever.search([text for _, text in QUERIES], top_k=5)]

def share(lists):
    return float(np.mean([[d < 1000 and d %% %d == topic for d in found] +
                          [False] * (5 - len(found))
                          for (topic, _), found in zip(QUERIES, lists)]))

introduced = {doc: rank(title, doc) for doc, title in TITLES.items()}
before = top5()
"""

AFTER_UPVOTE = """
after = top5()
print("MEASURED", json.dumps({
    "introduced": introduced, "voted": rank("snow tonight", 1000),
    "share_before": share(before), "share_after": share(after),
    "joined": [i for i, found in enumerate(after) if 1000 in found]}))
"""


def test_readme_upvote_teaches_its_query_and_spares_the_others(tmp_path):
    """The feedback block, run as written on 360 short documents of 12
    topics, with two more documents introduced beside its own: after the
    introduction alone no title finds its new document first; the upvote
    puts its document first for the upvoted query, while 60 topical queries
    keep 95% of their top-5 topic share and none has the document in its
    top 5."""
    code = [code for heading, code in BLOCKS
            if heading == "Retrieving documents with MACH (Python)"][1]
    start, votes = code.split("\nvotes = ")
    n_topics = 12
    rng = random.Random(3)
    write_topical_docs(tmp_path / "docs.csv", rng, n_docs=360,
                       n_topics=n_topics, topic_words=40, common_words=200,
                       text_words=6)
    queries = [(topic, " ".join(f"t{topic}w{rng.randrange(40)}"
                                for _ in range(3)))
               for topic in range(n_topics) for _ in range(5)]
    out = run_python(
        "import _velmora\n_velmora.set_seed(3)\n" + start +
        BEFORE_UPVOTE % (json.dumps(queries), n_topics) + "\nvotes = " +
        votes + AFTER_UPVOTE, tmp_path).stdout
    measured = json.loads(out[out.index("MEASURED ") + 9:])
    assert 1 not in measured["introduced"].values(), measured
    assert measured["voted"] == 1, measured
    assert measured["share_after"] >= 0.95 * measured["share_before"], \
        measured
    assert measured["joined"] == [], measured


def constructor_examples():
    """The example lines of the column-types constructor's help text."""
    doc = _velmora.tovel.Ovexor.__init__.__doc__
    text = doc[doc.index("Ovexor (OVEX) Constructor."):]
    text = re.split(r"\n\d+\. __init__\(", text)[0]
    lines = [line.strip() for line in text.splitlines()]
    return "\n".join(line[4:] for line in lines
                     if line.startswith((">>> ", "... ")))


def test_constructor_help_examples_build_models(tmp_path):
    examples = constructor_examples()
    assert examples.count("tovel.Ovexor(") == 2
    assert "temporal.numerical" not in examples
    run_python("from _velmora import tovel\n" + examples + "\n", tmp_path)
