import os
import random
import re
import resource
import signal
import struct
import subprocess
import time
import sys
import warnings

import pytest

import _velmora
from _velmora import data
from _velmora.data import ColumnMap
from _velmora.data.columns import StringColumn, TokenColumn
from _velmora.tovel import MachConfig, MachRetriever

from child_env import child_env

MAX_ID = 4294967295


def unknown_id(n):
    return (f"Unknown id {n}: the model has not learned it (by training, "
            "cold-starting or introducing), or has forgotten it.")
# Words of six random letters: distinct character 4-grams.
_letters = random.Random(42)
WORDS = sorted({"".join(_letters.choice("abcdefghijklmnopqrstuvwxyz")
                        for _ in range(6)) for _ in range(4000)})


def small_config(buckets=300):
    """Dense output (fewer than 450 buckets), narrow layers."""
    return (MachConfig().text_col("text").id_col("id").n_buckets(buckets)
            .emb_dim(64).text_feature_dim(20000))


def write_docs(path, count, seed=0, first_id=0, header="id,text", sep=","):
    """Documents of twelve random words each; returns {id: text}."""
    rng = random.Random(seed)
    docs = {first_id + i: " ".join(rng.sample(WORDS, 12)) for i in range(count)}
    with open(path, "w") as f:
        f.write(header + "\n")
        for doc_id, text in docs.items():
            f.write(f"{doc_id}{sep}{text}\n")
    return docs


def stream(path, delimiter=","):
    """The CSV file with its id column cast to id arrays."""
    return data.TransformedIterator(
        data.CsvIterator(str(path), delimiter),
        data.transformations.ToTokenArrays("id", "id", ":", MAX_ID))


@pytest.fixture
def docs_csv(tmp_path):
    path = tmp_path / "docs.csv"
    return path, write_docs(path, 60)


@pytest.fixture
def trained(docs_csv):
    path, docs = docs_csv
    retriever = small_config().build()
    retriever.train(stream(path), 0.01, 3, verbose=False, batch_size=16)
    return retriever, docs


def test_default_index_shape():
    # Only the layer widths are narrowed; they do not reach the index.
    retriever = (MachConfig().text_col("t").id_col("i").text_feature_dim(100)
                 .emb_dim(4).build())
    assert retriever.index.output_range() == 50000
    assert retriever.index.num_hashes() == 7


ID_MISSING = ("Must set the id column of the MachConfig before calling build. "
              "This can be done by calling the `id_col('column name')` method "
              "on the MachConfig.")
TEXT_MISSING = ("Must set the text column of the MachConfig before calling "
                "build. This can be done by calling the `text_col('column "
                "name')` method on the MachConfig.")
RELU = ('Invalid output_act_func "relu". Choose one of "softmax" or '
        '"sigmoid".')


@pytest.mark.parametrize("config, message", [
    (MachConfig(), ID_MISSING),
    (MachConfig().text_col("t").output_activation("relu"), ID_MISSING),
    (MachConfig().id_col("i").output_activation("relu"), RELU),
    (MachConfig().id_col("i"), TEXT_MISSING),
    (MachConfig().text_col("t").id_col("i").n_hashes(0),
     "Cannot have num_hashes=0."),
])
def test_build_errors(config, message):
    with pytest.raises(ValueError) as error:
        config.n_buckets(10).emb_dim(4).text_feature_dim(10).build()
    assert str(error.value) == message


TOO_WIDE = "Invalid parameter: text_feature_dim must be at most 4294967295."


@pytest.mark.parametrize("config, message", [
    # The missing id column is reported before any other fault.
    (MachConfig().text_col("t").n_hashes(0), ID_MISSING),
    (MachConfig().text_col("t").text_feature_dim(2**32), ID_MISSING),
    # An input wider than 32 bits is refused before the embedding is sized.
    (MachConfig().text_col("t").id_col("i").text_feature_dim(2**32), TOO_WIDE),
    (MachConfig().text_col("t").id_col("i").text_feature_dim(2**64 - 1),
     TOO_WIDE),
])
def test_build_refusals_in_order(config, message):
    with pytest.raises(ValueError) as error:
        config.build()
    assert str(error.value) == message


def test_setters_return_copies_and_keep_their_keywords():
    a = MachConfig().text_col("t").id_col("i").emb_dim(4).text_feature_dim(10)
    b = a.n_buckets(300)
    b.n_buckets(n_bukcets=40)
    assert a.build().index.output_range() == 300
    assert b.build().index.output_range() == 40
    for call in (lambda: a.n_buckets(n_buckets=300), lambda: a.emb_dim(2.0),
                 lambda: a.text_col(None), lambda: MachRetriever()):
        with pytest.raises(TypeError):
            call()

    # The flags default to setting themselves.
    for name, keyword in [("emb_bias", "bias"), ("output_bias", "bias"),
                          ("lowercase", "lowercase")]:
        assert f"{keyword}: bool = True" in getattr(MachConfig, name).__doc__
    a.emb_bias().output_bias().lowercase()


def test_train_metrics_are_prefixed(docs_csv):
    path, _ = docs_csv
    retriever = small_config().build()
    names = ["precision@1", "recall@10", "hash_precision@5", "hash_recall@3",
             "loss"]
    history = retriever.train(stream(path), 0.01, 2, names, verbose=False)
    for name in names:
        assert len(history["train_" + name]) == 2
    history = retriever.evaluate(stream(path), names, verbose=False)
    assert {"val_" + name for name in names} <= set(history)


@pytest.mark.parametrize("name", ["precision@0", "precision@05", "Precision@1",
                                  "accuracy"])
def test_invalid_metric_changes_nothing(docs_csv, name):
    path, _ = docs_csv
    retriever = small_config().build()
    with pytest.raises(ValueError) as error:
        retriever.train(stream(path), 0.01, 1, [name], verbose=False)
    assert str(error.value) == (f"Invalid metric '{name}'. Please use "
                                "precision@k, recall@k, or loss.")
    assert retriever.index.num_entities() == 0


def test_train_refusals_change_nothing(docs_csv):
    path, _ = docs_csv
    retriever = small_config().build()
    cases = [
        (lambda: retriever.train(stream(path), 0.01, 1, batch_size=0),
         ValueError, "Loader batch_size must be greater than 0."),
        (lambda: retriever.train(None, 0.01, 1), ValueError,
         "data must not be None."),
        (lambda: retriever.train(stream(path), 0.01, 1, [], [None]),
         ValueError, "callbacks must not contain None."),
        (lambda: retriever.coldstart(None, ["text"], [], 0.01, 1), ValueError,
         "data must not be None."),
        (lambda: retriever.evaluate(None, ["loss"]), ValueError,
         "data must not be None."),
    ]
    for call, error, message in cases:
        with pytest.raises(error) as raised:
            call()
        assert str(raised.value) == message
    assert retriever.index.num_entities() == 0
    # Zero epochs still insert the ids.
    retriever.train(stream(path), 0.01, 0, verbose=False)
    assert retriever.index.num_entities() == 60


def _train(retriever, source, **kwargs):
    return retriever.train(source, kwargs.pop("learning_rate", 0.01), 1,
                           verbose=False, **kwargs)


def _coldstart(retriever, source, **kwargs):
    return retriever.coldstart(source, [], ["text"],
                               kwargs.pop("learning_rate", 0.01), 1,
                               verbose=False, **kwargs)


def not_a_rate(text):
    return ("Invalid parameter: learning_rate must be a positive finite "
            f"number, got {text}.")


def not_an_id(text):
    return (f"Invalid row '{text}' in column 'id'. The column takes whole "
            "numbers from 0 to 4294967294.")


NO_BATCHES = ("Invalid parameter: max_in_memory_batches must be greater than "
              "0.")


@pytest.mark.parametrize("run", [_train, _coldstart])
@pytest.mark.parametrize("ids, kwargs, message", [
    # An id field is a whole unsigned 32-bit number or nothing.
    ("7:9", dict(label_delimiter=";"), not_an_id("7:9")),
    ("-1", {}, not_an_id("-1")),
    ("-2", {}, not_an_id("-2")),
    ("5.5", {}, "Invalid row '5.5' in column 'id': 5.5 is not a whole number. "
     "The column takes whole numbers from 0 to 4294967294."),
    ("4294967296", {}, not_an_id("4294967296")),
    ("5:x", {}, not_an_id("5:x")),
    ("", {}, not_an_id("")),
    # Settings that would fail mid-way, or poison every later score.
    ("5", dict(max_in_memory_batches=0), NO_BATCHES),
    ("5", dict(learning_rate=float("nan")), not_a_rate("nan")),
    ("5", dict(learning_rate=float("inf")), not_a_rate("inf")),
    ("5", dict(learning_rate=float("-inf")), not_a_rate("-inf")),
    ("5", dict(learning_rate=-0.01), not_a_rate("-0.01")),
    ("5", dict(learning_rate=0.0), not_a_rate("0.0")),
])
def test_refused_training_inputs_change_nothing(tmp_path, run, ids, kwargs,
                                                message):
    path = tmp_path / "docs.csv"
    path.write_text(f"id,text\n3,a first text\n{ids},a second text\n")
    retriever = small_config().build()
    with pytest.raises(ValueError) as error:
        run(retriever, str(path), **kwargs)
    # A refused field names the file and the line it is in.
    if message.startswith("Invalid row"):
        message += f" In file '{path}', line 3."
    assert str(error.value) == message
    assert retriever.index.num_entities() == 0
    # The same road takes well-formed ids and settings.
    path.write_text("id,text\n3,a first text\n5:6,a second text\n")
    run(retriever, str(path), max_in_memory_batches=1)
    assert retriever.index.num_entities() == 3


def _chunks(path):
    """The file two rows at a time, ids cast to arrays."""
    return data.TransformedIterator(
        data.CsvIterator(str(path), ",", 2),
        data.transformations.ToTokenArrays("id", "id", ":", MAX_ID))


# Every road that reads an id column: (name, call on the retriever and the
# file's path). Each reads the file's rows two at a time where it can, so
# the empty cell is met after other rows' ids were read. Introducing takes
# ids the model does not hold, and refuses a chunk before it enters, so it
# reads the file in one.
ID_ROADS = [
    ("train", lambda r, p: r.train(_chunks(p), 0.01, 1, verbose=False)),
    ("train from a file name",
     lambda r, p: r.train(str(p), 0.01, 1, verbose=False)),
    ("coldstart", lambda r, p: r.coldstart(_chunks(p), [], ["text"], 0.01, 1,
                                           verbose=False)),
    ("coldstart from a file name",
     lambda r, p: r.coldstart(str(p), [], ["text"], 0.01, 1, verbose=False)),
    ("introduce", lambda r, p: r.introduce(doc_stream(p), [], ["text"])),
    ("evaluate", lambda r, p: r.evaluate(_chunks(p), ["precision@1"],
                                         verbose=False)),
    ("evaluate from a file name",
     lambda r, p: r.evaluate(str(p), ["precision@1"], verbose=False)),
]


@pytest.mark.parametrize("name, call", ID_ROADS, ids=[r[0] for r in ID_ROADS])
def test_an_empty_id_cell_is_refused_on_every_road(tmp_path, name, call):
    known = tmp_path / "known.csv"
    write_docs(known, 3, first_id=20)
    path = tmp_path / "docs.csv"
    # Rows with ids the model knows, then an empty cell in the second chunk.
    path.write_text("id,text\n20,a first text\n21,a second text\n"
                    "22,a third text\n,no id at all\n")
    if name == "introduce":
        write_docs(known, 3, first_id=40)
    retriever = small_config().build()
    retriever.train(stream(known), 0.01, 0, verbose=False)
    before = retriever.search("a first text", 3)
    with pytest.raises(ValueError) as error:
        call(retriever, path)
    assert str(error.value) == not_an_id("") + f" In file '{path}', line 5."
    assert retriever.index.num_entities() == 3
    assert retriever.search("a first text", 3) == before
    # Without the empty row the road reads the file.
    path.write_text("id,text\n20,a first text\n21,a second text\n")
    call(retriever, path)


def test_an_upvote_without_an_id_changes_nothing(tmp_path):
    path = tmp_path / "docs.csv"
    write_docs(path, 3)
    retriever = small_config().build()
    retriever.train(stream(path), 0.01, 1, verbose=False)
    before = retriever.search("x y", 3)
    upvotes = ColumnMap({
        "text": StringColumn(["x y", "z w"]),
        "id": data.columns.TokenArrayColumn([[1], []], dim=MAX_ID)})
    with pytest.raises(ValueError) as error:
        retriever.upvote(upvotes)
    assert str(error.value) == not_an_id("")
    assert retriever.search("x y", 3) == before


def test_evaluate_refuses_unknown_ids(tmp_path):
    known, unknown = tmp_path / "known.csv", tmp_path / "unknown.csv"
    write_docs(known, 3, first_id=20)
    write_docs(unknown, 1, first_id=12)
    retriever = small_config().build()
    retriever.train(stream(known), 0.01, 0, verbose=False)
    with pytest.raises(ValueError, match="^" + re.escape(unknown_id(12)) + " "
                       r"In file '" + re.escape(str(unknown)) + "'.$"):
        retriever.evaluate(stream(unknown), ["precision@1"], verbose=False)
    assert retriever.index.num_entities() == 3


def test_training_learns_documents(tmp_path):
    path = tmp_path / "five_hundred.csv"
    write_docs(path, 500)
    retriever = small_config().build()
    retriever.train(stream(path), 0.01, 5, verbose=False, batch_size=64)
    history = retriever.evaluate(stream(path), ["precision@1"], verbose=False)
    assert history["val_precision@1"][-1] >= 0.9


def test_cold_start_roads(tmp_path, write_model):
    path = tmp_path / "docs.csv"
    with open(path, "w") as f:
        f.write("id,title,body\n")
        rng = random.Random(3)
        for i in range(20):
            f.write(f"{i},{' '.join(rng.sample(VOCAB[5:], 2))},"
                    f"{' '.join(rng.sample(WORDS, 30))}\n")
    retriever = small_config().build()
    history = retriever.coldstart(stream(path), ["title"], ["body"], 0.01, 2,
                                  ["loss"], verbose=False)
    assert len(history["train_loss"]) == 2
    assert retriever.index.num_entities() == 20

    vocab = tmp_path / "vocab.txt"
    vocab.write_text("\n".join(VOCAB) + "\n")
    model = write_model(dims=(len(VOCAB), 8, len(VOCAB)))
    splade = data.transformations.SpladeConfig(str(model), str(vocab),
                                               n_augmented_tokens=2)
    history = retriever.coldstart(
        stream(path), ["title"], ["body"], 0.01, 1, ["loss"], verbose=False,
        splade_config=splade,
        variable_length=data.transformations.VariableLengthConfig())
    assert len(history["train_loss"]) == 1


VOCAB = ["[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]", "the", "cat", "dog",
         "##s", "ran"]


def test_search_shapes(trained):
    retriever, docs = trained
    text = docs[7]
    one = retriever.search(text, 5)
    assert len(one) == 5 and one == retriever.search([text], 5)[0]
    assert all(isinstance(i, int) and isinstance(s, float) for i, s in one)
    table = ColumnMap({"text": StringColumn([docs[1], text, docs[2]])})
    assert retriever.search(table, 5)[1] == one
    assert retriever.search([text, docs[1]], 0) == [[], []]
    assert retriever.search([], 5) == []
    assert retriever.rank([], [], 2) == []
    empty = small_config().build()
    assert empty.search(["a", "b"], 3) == [[], []]
    with pytest.raises(TypeError):
        retriever.search(None, 3)


def test_rank(trained):
    retriever, docs = trained
    text = docs[7]
    ranked = retriever.rank(text, {3, 9}, 5)
    assert sorted(i for i, _ in ranked) == [3, 9]
    scores = dict(retriever.rank(text, set(docs), 60))
    assert all(scores[i] == s for i, s in ranked)
    assert all(scores[i] == s for i, s in retriever.search(text, 3))

    five = {1, 2, 3, 4, 7}
    best = sorted(((scores[i], i) for i in five), reverse=True)[:2]
    assert retriever.rank([text], [five], 2)[0] == [(i, s) for s, i in best]
    table = ColumnMap({"text": StringColumn([text])})
    assert len(retriever.rank(table, [five], None)[0]) == 5
    assert retriever.rank(table, [set()], None) == [[]]
    with pytest.raises(TypeError):
        retriever.rank([text], [five], None)
    with pytest.raises(TypeError):
        retriever.rank(text, frozenset(five), 2)

    with pytest.raises(ValueError) as error:
        retriever.rank(["a", "b", "c"], [{1}, {2}], 2)
    assert str(error.value) == ("Number of queries must match number of "
                                "candidate sets.")
    with pytest.raises(ValueError,
                       match="^" + re.escape(unknown_id(77)) + "$"):
        retriever.rank(["a", "b", "c"], [{1}, {77}, {2}], 2)


def test_index_is_shared(trained):
    retriever, _ = trained
    index = retriever.index
    assert index is retriever.index
    assert index.num_entities() == 60


def test_save_and_load(trained, tmp_path, docs_csv):
    retriever, docs = trained
    queries = [docs[i] for i in range(5)]
    path = str(tmp_path / "retriever.mach")
    retriever.save(path)
    loaded = MachRetriever.load(path)
    assert loaded.search(queries, 5) == retriever.search(queries, 5)

    # A failed save keeps the old file: writes past a small size limit fail.
    limit = resource.getrlimit(resource.RLIMIT_FSIZE)
    handler = signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (1000, limit[1]))
    try:
        with pytest.raises(RuntimeError, match="Unable to write output file"):
            small_config().build().save(path)
    finally:
        resource.setrlimit(resource.RLIMIT_FSIZE, limit)
        signal.signal(signal.SIGXFSZ, handler)
    assert MachRetriever.load(path).search(queries, 5) == \
        retriever.search(queries, 5)



_WITH_OPTIMIZER = r"""
import sys
import _velmora
from _velmora import data
from _velmora.tovel import MachConfig, MachRetriever

csv, saved = sys.argv[1:3]
def stream():
    return data.TransformedIterator(
        data.CsvIterator(csv),
        data.transformations.ToTokenArrays("id", "id", ":", 4294967295))
queries = [line.split(",", 1)[1].strip() for line in open(csv)][1:9]
retriever = (MachConfig().text_col("text").id_col("id").n_buckets(300)
             .emb_dim(32).text_feature_dim(5000).build())
retriever.train(stream(), 0.01, 2, verbose=False, batch_size=16)
retriever.save(saved + "a", with_optimizer=True)
retriever.save(saved + "b")
kept, fresh = MachRetriever.load(saved + "a"), MachRetriever.load(saved + "b")
for model in (retriever, kept, fresh):
    _velmora.set_seed(3)
    model.train(stream(), 0.01, 1, verbose=False, batch_size=16)
# The Adam moments come back with the optimizer state and not without it.
expected = retriever.search(queries, 5)
print(kept.search(queries, 5) == expected, fresh.search(queries, 5) != expected)
"""


def assert_same_answers(got, expected):
    """The same ids in the same order. Scores may differ in the last bits: a
    layer sampling from the index sums its filled buckets in the order the
    index's set of them iterates, which depends on the order of insertion."""
    assert [[i for i, _ in r] for r in got] == \
        [[i for i, _ in r] for r in expected]
    for g, e in zip(got, expected):
        assert [s for _, s in g] == pytest.approx([s for _, s in e], rel=1e-5)


@pytest.mark.parametrize("introduce", [True, False])
def test_loaded_retriever_samples_as_saved(tmp_path, introduce):
    trained, new = tmp_path / "trained.csv", tmp_path / "new.csv"
    docs = write_docs(trained, 50)
    docs.update(write_docs(new, 10, seed=2, first_id=100))
    # With so high a threshold, introducing puts the output layer on
    # sampling from the index's filled buckets.
    retriever = small_config().mach_sampling_threshold(0.9).build()
    retriever.train(stream(trained), 0.01, 5, verbose=False, batch_size=16)
    if introduce:
        retriever.introduce(doc_stream(new), [], ["text"])
    queries = list(docs.values())
    sparse = retriever.search(queries, 5, sparse_inference=True)
    dense = retriever.search(queries, 5)
    found = sum(bool(result) and result[0][0] == doc_id
                for doc_id, result in zip(docs, sparse))
    assert found >= 45

    path = str(tmp_path / "retriever.mach")
    retriever.save(path)
    loaded = MachRetriever.load(path)
    assert_same_answers(loaded.search(queries, 5, sparse_inference=True),
                        sparse)
    assert loaded.search(queries, 5) == dense
    # And both go on alike: the next documents take the same buckets.
    more = tmp_path / "more.csv"
    queries += list(write_docs(more, 5, seed=3, first_id=200).values())
    for model in (retriever, loaded):
        _velmora.set_seed(4)
        model.introduce(doc_stream(more), [], ["text"])
    assert_same_answers(loaded.search(queries, 5, sparse_inference=True),
                        retriever.search(queries, 5, sparse_inference=True))


def test_saved_optimizer_state_trains_on_alike(tmp_path):
    path = tmp_path / "docs.csv"
    write_docs(path, 40, seed=4)
    assert run_in_child(_WITH_OPTIMIZER, 4, path,
                        tmp_path / "saved.mach") == ["True True"]


def _ignored(method, *names):
    return [f"{method}() ignored the keyword argument '{name}': this model "
            "does not read it." for name in names]


@pytest.mark.parametrize("call, expected", [
    (lambda r, p: r.train(stream(p), 0.01, 1, verbos=False, batchsize=10,
                          verbose=False),
     _ignored("train", "verbos", "batchsize")),
    # The CSV keywords are read only with a file.
    (lambda r, p: r.train(stream(p), 0.01, 1, verbose=False, delimiter=","),
     _ignored("train", "delimiter")),
    (lambda r, p: r.train(str(p), 0.01, 1, verbose=False, delimiter=",",
                          label_delimter=":", learning_rat=0.1),
     _ignored("train", "label_delimter", "learning_rat")),
    (lambda r, p: r.coldstart(stream(p), [], ["text"], 0.01, 1, verbose=False,
                              variable_lenght=None, splade=None),
     _ignored("coldstart", "variable_lenght", "splade")),
    (lambda r, p: r.coldstart(str(p), [], ["text"], 0.01, 1, verbose=False,
                              batch_size=16, max_in_memory_batches=2,
                              label_delimiter=":",
                              variable_length=(
                                  data.transformations.VariableLengthConfig())),
     []),
    (lambda r, p: r.evaluate(stream(p), ["loss"], verbose=False,
                             use_sparsity=False), []),
    (lambda r, p: r.evaluate(stream(p), ["loss"], verbose=False, batch_size=5,
                             use_sparse=True),
     _ignored("evaluate", "batch_size", "use_sparse")),
    (lambda r, p: r.evaluate(str(p), ["loss"], verbose=False, delimiter=",",
                             top_k=3),
     _ignored("evaluate", "top_k")),
])
def test_ignored_keywords_warn_once_each(docs_csv, call, expected):
    path, _ = docs_csv
    retriever = small_config().build()
    retriever.train(stream(path), 0.01, 1, verbose=False)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        call(retriever, path)
    assert [str(w.message) for w in caught
            if w.category is UserWarning] == expected


@pytest.mark.parametrize("method", ["train", "coldstart"])
def test_an_ignored_keyword_warns_before_training(docs_csv, method):
    path, _ = docs_csv
    retriever = small_config().build()
    args = {"train": (0.01, 1), "coldstart": ([], ["text"], 0.01, 1)}[method]
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(UserWarning, match=r"^%s\(\) ignored the keyword "
                           r"argument 'verbos'" % method):
            getattr(retriever, method)(str(path), *args, verbos=False)
        with pytest.raises(UserWarning, match="'batchsize'"):
            getattr(retriever, method)(stream(path), *args, verbose=False,
                                       batchsize=10)
    # Nothing was introduced or trained.
    assert retriever.index.num_entities() == 0


def test_load_refuses_other_archives(tmp_path):
    path = str(tmp_path / "index.bin")
    small_config().build().index.save(path)
    with pytest.raises(RuntimeError, match="root is a null node"):
        MachRetriever.load(path)
    # Another archive tree: a saved pipeline.
    other = tmp_path / "pipeline.bin"
    other.write_bytes(data.transformations.Pipeline([]).serialize())
    with pytest.raises(IndexError) as error:
        MachRetriever.load(str(other))
    assert str(error.value) == (
        f"File '{other}' is not a saved MACH retriever: it holds a saved "
        "transformation.")


def _wider_entity(saved):
    # The index stores each id as 8 bytes followed by its 7 buckets' count.
    entry = (777777).to_bytes(8, "little") + (7).to_bytes(8, "little")
    assert saved.count(entry) == 1
    return saved.replace(entry, (777777 + 2**32).to_bytes(8, "little") +
                         (7).to_bytes(8, "little"))


def _renamed_values(saved):
    # The list of training columns keeps its names as plain bytes.
    assert saved.count(b"__input_values__") == 1
    return saved.replace(b"__input_values__", b"__input_valuez__")


def _scrambled(key):
    # Map keys are stored XORed with the format's fixed 8-byte key.
    mask = bytes([0x5A, 0xC3, 0x1E, 0x97, 0x6B, 0xD4, 0x28, 0xF1])
    return bytes(c ^ mask[i % 8] for i, c in enumerate(key))


def _renamed_state_key(key, other):
    # A renamed key is a lost entry.
    def damage(saved):
        assert saved.count(_scrambled(key)) == 1 and len(other) == len(key)
        return saved.replace(_scrambled(key), _scrambled(other))
    return damage


@pytest.mark.parametrize("damage, message", [
    (_renamed_state_key(b"mach_index", b"mach_indey"),
     "Transformation state does not contain MachIndex."),
    (_renamed_state_key(b"mach_memory", b"mach_memorz"),
     "Transformation state does not contain MachMemory."),
    (_wider_entity, "MachIndex stores entity 4295745073, which is not a "
                    "32-bit id."),
    (_renamed_values, "Saved all_tovel_columns do not list the input, "
                      "bucket and id columns."),
])
def test_load_refuses_damaged_files(tmp_path, damage, message):
    path = tmp_path / "docs.csv"
    path.write_text("id,text\n777777,a lonely document\n")
    retriever = small_config().build()
    retriever.train(str(path), 0.01, 1, verbose=False)
    saved = tmp_path / "retriever.mach"
    retriever.save(str(saved))
    assert MachRetriever.load(str(saved)).search("a lonely document", 1)
    saved.write_bytes(damage(saved.read_bytes()))
    with pytest.raises(Exception) as error:
        MachRetriever.load(str(saved))
    assert str(error.value) == (
        f"File '{saved}' is not a saved MACH retriever or is damaged: " + message)


_SEEDED = r"""
import sys
import _velmora
from _velmora import data
from _velmora.tovel import MachConfig, MachRetriever

csv, saved, step = sys.argv[1:4]
def stream():
    return data.TransformedIterator(
        data.CsvIterator(csv),
        data.transformations.ToTokenArrays("id", "id", ":", 4294967295))
queries = [line.split(",", 1)[1].strip() for line in open(csv)][1:9]
if step == "train":
    config = (MachConfig().text_col("text").id_col("id").n_buckets(300)
              .emb_dim(32).text_feature_dim(5000))
    results = []
    for _ in range(2):
        _velmora.set_seed(7)
        retriever = config.build()
        retriever.coldstart(stream(), [], ["text"], 0.01, 2, verbose=False,
                            batch_size=32)
        results.append(retriever.search(queries, 5))
    print(results[0] == results[1])
    retriever.save(saved)
else:
    retriever = MachRetriever.load(saved)
    print(retriever.search(queries, 5))
    print(retriever.search(queries[0], 5))
    print(retriever.rank(queries, [set(range(40))] * len(queries), 5))
"""


def run_in_child(script, threads, *args):
    env = child_env()
    env["OMP_NUM_THREADS"] = str(threads)
    result = subprocess.run([sys.executable, "-c", script, *map(str, args)],
                            capture_output=True, text=True, env=env,
                            timeout=300)
    assert result.returncode == 0, result.stderr
    return result.stdout.splitlines()


def test_seeded_cold_start_repeats_and_ignores_threads(tmp_path):
    path = tmp_path / "seeded.csv"
    write_docs(path, 40, seed=11)
    searches = {}
    for threads in (1, 4):
        saved = tmp_path / f"seeded{threads}.mach"
        assert run_in_child(_SEEDED, threads, path, saved, "train") == ["True"]
        searches[threads] = run_in_child(_SEEDED, threads, path, saved,
                                         "search")
    # Trained on 1 and on 4 threads alike, and searched alike on either.
    assert searches[4] == searches[1]
    assert run_in_child(_SEEDED, 4, path, tmp_path / "seeded1.mach",
                        "search") == searches[1]


def test_file_inputs(tmp_path):
    tabs = tmp_path / "tabs.tsv"
    write_docs(tabs, 5, header="id\ttext", sep="\t")
    retriever = small_config().build()
    retriever.train(str(tabs), 0.01, 1, verbose=False, delimiter="\t")
    assert retriever.index.num_entities() == 5
    assert len(retriever.evaluate(str(tabs), ["loss"], verbose=False,
                                  delimiter="\t")["val_loss"]) == 1

    pair = tmp_path / "pair.csv"
    pair.write_text("id,text\n3:17,two ids\n")
    retriever = small_config().build()
    retriever.coldstart(str(pair), [], ["text"], 0.01, 1, verbose=False)
    assert retriever.index.num_entities() == 2
    assert {i for i, _ in retriever.rank("two ids", {3, 17}, 2)} == {3, 17}

    empty = tmp_path / "empty.csv"
    empty.write_text("")
    too_big = tmp_path / "big.csv"
    too_big.write_text("id,text\n1,fine\n4294967295,too big\n")
    missing = str(tmp_path / "missing.csv")
    cases = [
        (lambda: retriever.train(str(tabs), 0.01, 1, delimiter="ab"),
         ValueError, "delimiter must be a single character, got 'ab'."),
        (lambda: retriever.train(missing, 0.01, 1, label_delimiter="ab"),
         RuntimeError, f"Unable to open input file '{missing}'"),
        (lambda: retriever.evaluate(str(empty), ["loss"]), ValueError,
         f"DataSource '{empty}' was found to be empty."),
        (lambda: retriever.train(str(too_big), 0.01, 1), ValueError,
         "Invalid row '4294967295' in column 'id'. The column takes whole "
         f"numbers from 0 to 4294967294. In file '{too_big}', line 3."),
        (lambda: retriever.train(str(tabs), 0.01, 1, [], [None]), ValueError,
         "callbacks must not contain None."),
        (lambda: retriever.train(str(tabs), 0.01, 1,
                                 max_in_memory_batches=None), TypeError,
         "max_in_memory_batches must be an integer from 0 to "
         "18446744073709551615, got None."),
        (lambda: retriever.coldstart(str(tabs), [], ["text"], 0.01, 1,
                                     variable_length=None), TypeError,
         "variable_length must be an instance of VariableLengthConfig, got "
         "None."),
    ]
    for call, error, message in cases:
        with pytest.raises(error) as raised:
            call()
        assert str(raised.value) == message
    assert retriever.index.num_entities() == 2

    # A bad label delimiter fails after the file was opened, and closes it.
    open_files = len(os.listdir("/proc/self/fd"))
    with pytest.raises(ValueError):
        retriever.train(str(tabs), 0.01, 1, label_delimiter="")
    assert len(os.listdir("/proc/self/fd")) == open_files


_FILE_ROAD = r"""
import sys
import _velmora
from _velmora import data
from _velmora.tovel import MachConfig

csv = sys.argv[1]
queries = [line.split(",", 1)[1].strip() for line in open(csv)][1:9]
results = []
for source in (csv, data.TransformedIterator(
        data.CsvIterator(csv),
        data.transformations.ToTokenArrays("id", "id", ":", 4294967295))):
    _velmora.set_seed(5)
    retriever = (MachConfig().text_col("text").id_col("id").n_buckets(300)
                 .emb_dim(32).text_feature_dim(5000).build())
    retriever.train(source, 0.01, 2, verbose=False, batch_size=8)
    results.append(retriever.search(queries, 5))
print(results[0] == results[1])
"""


def test_file_trains_as_its_iterator_does(tmp_path):
    path = tmp_path / "docs.csv"
    write_docs(path, 30, seed=8)
    assert run_in_child(_FILE_ROAD, 1, path) == ["True"]


def interrupt_soon():
    """Sends SIGINT to this process from outside in a moment: the call under
    test holds the interpreter lock, so no Python thread could."""
    return subprocess.Popen(["sh", "-c", f"sleep 0.3; kill -INT {os.getpid()}"])


def test_ctrl_c_stops_training(tmp_path):
    path = tmp_path / "docs.csv"
    write_docs(path, 60)
    retriever = small_config().build()
    sender = interrupt_soon()
    try:
        with pytest.raises(KeyboardInterrupt):
            retriever.train(str(path), 0.001, 1000000, verbose=False,
                            batch_size=8)
    finally:
        sender.wait()



def doc_stream(path, rows_per_load=1000000):
    """Documents with one id per row, as introduce reads them."""
    return data.TransformedIterator(
        data.CsvIterator(str(path), ",", rows_per_load),
        data.transformations.ToTokens("id", "id", MAX_ID))


def table(texts, ids=None):
    columns = {"text": StringColumn(texts)}
    if ids is not None:
        columns["id"] = TokenColumn(ids, dim=MAX_ID)
    return ColumnMap(columns)


def test_introduce_refusals(tmp_path):
    retriever = small_config().build()
    repeated = tmp_path / "repeated.csv"
    repeated.write_text("id,text\n1,one\n2,two\n2,two again\n")
    with pytest.raises(ValueError, match=r"^Found duplicate ID 2$"):
        retriever.introduce(doc_stream(repeated, 2), [], ["text"])
    # The first chunk's documents are taken out again.
    assert retriever.index.num_entities() == 0
    introduced = tmp_path / "introduced.csv"
    introduced.write_text("id,text\n1,one\n2,two\n")
    retriever.introduce(doc_stream(introduced, 1), [], ["text"])
    assert retriever.index.num_entities() == 2

    # Repeats are refused before the chunk's text is read.
    twice = tmp_path / "twice.csv"
    twice.write_text("id,body\n7,a\n7,b\n")
    with pytest.raises(ValueError, match=r"^Found duplicate ID 7$"):
        retriever.introduce(doc_stream(twice), [], ["text"])

    fresh = tmp_path / "fresh.csv"
    write_docs(fresh, 3, first_id=10)
    fewer = ("Sampling from fewer buckets than n_hashes is not supported. If "
             "you'd like to introduce using fewer hashes, please reset the "
             "number of hashes for the index.")
    for kwargs, message in [
            (dict(n_buckets_to_sample=5, load_balancing=False), fewer),
            (dict(n_buckets_to_sample=301, load_balancing=False),
             "Cannot sample more buckets than there are in the index."),
            # Load balancing votes over every bucket; a count given is
            # still held to its range.
            (dict(n_buckets_to_sample=5), fewer),
            (dict(n_buckets_to_sample=301),
             "Cannot sample more buckets than there are in the index."),
            (dict(n_random_hashes=8),
             "n_random_hashes cannot be greater than num hashes.")]:
        with pytest.raises(ValueError) as error:
            retriever.introduce(doc_stream(fresh), [], ["text"], **kwargs)
        assert str(error.value) == message
        assert retriever.index.num_entities() == 2

    # A document whose augmentation yields no phrase is refused.
    blank = tmp_path / "blank.csv"
    blank.write_text("id,text\n12,\n13,some words here\n")
    with pytest.raises(ValueError, match=r"^Document 12 has no text to "
                                         r"introduce\.$"):
        retriever.introduce(doc_stream(blank), [], ["text"])
    assert retriever.index.num_entities() == 2
    with pytest.raises(ValueError, match="data must not be None."):
        retriever.introduce(None, [], ["text"])


@pytest.mark.parametrize("rows, strong, weak, missing", [
    # One document, and every document, without text.
    ("12,\n", [], ["text"], 12),
    ("12,\n13,\n", ["text"], [], 12),
    # No text columns at all: no document has text.
    ("14,some words here\n15,more words\n", [], [], 14),
])
def test_introduce_refuses_documents_without_text(tmp_path, rows, strong, weak,
                                                  missing):
    retriever = small_config().build()
    path = tmp_path / "docs.csv"
    path.write_text("id,text\n" + rows)
    with pytest.raises(ValueError) as error:
        retriever.introduce(doc_stream(path), strong, weak)
    assert str(error.value) == f"Document {missing} has no text to introduce."
    assert retriever.index.num_entities() == 0

    # A file without documents has nothing to introduce.
    path.write_text("id,text\n")
    retriever.introduce(doc_stream(path), strong, weak)
    assert retriever.index.num_entities() == 0


def test_introduced_documents_are_found(tmp_path):
    trained, unseen = tmp_path / "trained.csv", tmp_path / "unseen.csv"
    write_docs(trained, 2000)
    docs = write_docs(unseen, 200, seed=1, first_id=5000)
    retriever = small_config(449).emb_dim(128).build()
    retriever.train(stream(trained), 0.005, 5, verbose=False, batch_size=64)
    # Balancing would trade some of each document's best buckets for
    # lightly filled ones.
    retriever.introduce(doc_stream(unseen), [], ["text"], load_balancing=False)
    assert retriever.index.num_entities() == 2200
    texts = list(docs.values())
    found = sum(result[0][0] == doc_id for doc_id, result in
                zip(docs, retriever.search(texts, 1)) if result)
    assert found >= 180


def test_erase_and_clear(tmp_path):
    path = tmp_path / "docs.csv"
    docs = write_docs(path, 20)
    retriever = small_config().build()
    retriever.coldstart(stream(path), [], ["text"], 0.01, 1, verbose=False)
    retriever.erase([])
    with pytest.raises(ValueError,
                       match="^" + re.escape(unknown_id(999)) + "$"):
        retriever.erase([1, 999])
    # Nothing is erased when one id is refused.
    assert retriever.index.num_entities() == 20
    assert 1 in {i for i, _ in retriever.search(docs[1], 20)}
    retriever.erase([1])
    assert retriever.index.num_entities() == 19
    assert 1 not in {i for i, _ in retriever.search(docs[1], 20)}

    again = tmp_path / "again.csv"
    again.write_text(f"id,text\n1,{docs[1]}\n")
    retriever.introduce(doc_stream(again), [], ["text"])
    assert retriever.index.num_entities() == 20

    retriever.clear()
    assert retriever.search([docs[1]], 5) == [[]]
    assert retriever.index.output_range() == 300
    retriever.introduce(doc_stream(again), [], ["text"])
    retriever.upvote(table([docs[2]], [1]), n_balancing_samples=5)


def test_feedback_refusals(tmp_path):
    path = tmp_path / "docs.csv"
    docs = write_docs(path, 5, first_id=6)
    retriever = small_config().build()
    retriever.introduce(doc_stream(path), [], ["text"])
    no_memory = ("upvote and associate mix in n_balancing_samples rows of the "
                 "documents the model was trained or cold-started on, and it "
                 "holds none: documents that were only introduced have none. "
                 "Train or cold-start the model first, or give "
                 "n_balancing_samples=0.")
    upvotes, sources, targets = table(["q"], [8]), table(["s"]), table([docs[8]])
    for call in (lambda e: retriever.upvote(upvotes, epochs=e),
                 lambda e: retriever.associate(sources, targets, 4, epochs=e)):
        for epochs in (0, 1):
            with pytest.raises(RuntimeError) as error:
                call(epochs)
            assert str(error.value) == no_memory
    retriever.upvote(upvotes, n_balancing_samples=0)
    retriever.associate(sources, targets, 4, n_balancing_samples=0)

    for call, error, message in [
            (lambda: retriever.upvote(table(["q"], [5])), ValueError,
             unknown_id(5)),
            (lambda: retriever.upvote(upvotes, batch_size=0), ValueError,
             "The batch size must be at least 1."),
            (lambda: retriever.associate(sources, targets, 4, batch_size=0),
             ValueError, "The batch size must be at least 1."),
            (lambda: retriever.associate(sources, table(["a", "b"]), 4,
                                         n_balancing_samples=0), ValueError,
             "associate needs as many sources as targets, got 1 sources "
             "and 2 targets.")]:
        with pytest.raises(error) as raised:
            call()
        assert str(raised.value) == message
    with pytest.raises(TypeError):
        retriever.upvote(None)


@pytest.mark.parametrize("ids, found", [
    (TokenColumn([2], dim=100), "dim=100"),
    (TokenColumn([2]), "no dim"),
    (TokenColumn([2], dim=MAX_ID - 1), f"dim={MAX_ID - 1}"),
])
def test_upvote_names_the_id_dimension_it_needs(tmp_path, ids, found):
    """The rows kept from training carry ids of dimension 2^32 - 1, and the
    refusal of other feedback ids says so, before any training."""
    path = tmp_path / "docs.csv"
    docs = write_docs(path, 5)
    retriever = small_config().build()
    retriever.train(stream(path), 0.01, 1, verbose=False)
    before = retriever.search([docs[2]], 5)
    with pytest.raises(ValueError) as error:
        retriever.upvote(ColumnMap({"text": StringColumn(["q"]), "id": ids}))
    assert str(error.value) == (
        "Cannot concatenate column 'id'. The dimensions don't match between "
        f"column maps. Column 'id' must have dim={MAX_ID}, the dimension of "
        f"the rows kept from training, but has {found}.")
    assert retriever.search([docs[2]], 5) == before
    retriever.upvote(table(["q"], [2]))
    assert retriever.search([docs[2]], 5) != before


def test_feedback_teaches_queries(tmp_path):
    path = tmp_path / "docs.csv"
    docs = write_docs(path, 100)
    rng = random.Random(9)
    queries = [" ".join(rng.sample(WORDS, 4)) for _ in range(20)]
    targets = list(range(20))
    for feedback in ("associate", "upvote"):
        retriever = small_config(449).emb_dim(128).build()
        retriever.train(stream(path), 0.005, 5, verbose=False, batch_size=16)
        if feedback == "associate":
            retriever.associate(table(queries),
                                table([docs[t] for t in targets]), 7,
                                learning_rate=0.01, epochs=5)
        else:
            retriever.upvote(table(queries, targets), learning_rate=0.01,
                             epochs=5)
        found = sum(result and result[0][0] == target for target, result in
                    zip(targets, retriever.search(queries, 1)))
        assert found >= 18, feedback


_SEEDED_DOCS = r"""
import sys
import _velmora
from _velmora import data
from _velmora.data import ColumnMap
from _velmora.data.columns import StringColumn
from _velmora.tovel import MachConfig, MachRetriever

saved, new, step = sys.argv[1:4]
queries = [line.split(",", 1)[1].strip() for line in open(new)][1:9]
retriever = MachRetriever.load(saved)
_velmora.set_seed(21)
retriever.introduce(data.TransformedIterator(
    data.CsvIterator(new),
    data.transformations.ToTokens("id", "id", 4294967295)), [], ["text"],
    n_random_hashes=2)
print(retriever.search(queries, 5))
if step == "associate":
    _velmora.set_seed(22)
    retriever.associate(ColumnMap({"text": StringColumn(queries[:4])}),
                        ColumnMap({"text": StringColumn(queries[4:])}), 5,
                        learning_rate=0.01)
    print(retriever.search(queries, 5))
"""


def test_seeded_introduce_ignores_threads(tmp_path):
    trained, new = tmp_path / "trained.csv", tmp_path / "new.csv"
    saved = tmp_path / "retriever.mach"
    write_docs(trained, 50)
    write_docs(new, 20, seed=3, first_id=100)
    retriever = small_config().build()
    retriever.train(stream(trained), 0.01, 1, verbose=False)
    retriever.save(str(saved))
    one = run_in_child(_SEEDED_DOCS, 1, saved, new, "introduce")
    assert run_in_child(_SEEDED_DOCS, 4, saved, new, "introduce") == one
    assert run_in_child(_SEEDED_DOCS, 4, saved, new, "associate") == \
        run_in_child(_SEEDED_DOCS, 1, saved, new, "associate")


def _stored_u64(saved, key):
    """Offsets of the 8-byte value of every node stored under the key."""
    from test_damaged_inputs import children
    return [payload for _, payload in children(saved, key)]


# A file whose setting the configuration refuses is refused at load in the
# configuration's own words (not at the first search): the char-k gram size
# (also one that 32 bits cannot hold), the n-gram size, the hash count.
@pytest.mark.parametrize("key, value, option, config", [
    ("k", 0, "char-0", lambda c: c.tokenizer("char-0")),
    ("k", 2**32 + 4, "char-4294967300",
     lambda c: c.tokenizer("char-4294967300")),
    ("n", 0, "ngram-0", lambda c: c.contextual_encoding("ngram-0")),
    ("num_hashes", 0, None, lambda c: c.n_hashes(0)),
])
def test_load_refuses_settings_the_configuration_refuses(
        tmp_path, key, value, option, config):
    with pytest.raises(ValueError) as built:
        config(small_config()).build()
    settings = small_config().tokenizer("char-3").contextual_encoding("ngram-2")
    for trained in (False, True):
        retriever = settings.build()
        if trained:
            docs = tmp_path / "docs.csv"
            docs.write_text("id,text\n7,a lonely document\n")
            retriever.train(str(docs), 0.01, 1, verbose=False)
        saved = tmp_path / "retriever.mach"
        retriever.save(str(saved))
        data = bytearray(saved.read_bytes())
        places = _stored_u64(bytes(data), key)
        assert len(places) == 1
        struct.pack_into("<Q", data, places[0], value)
        saved.write_bytes(bytes(data))
        with pytest.raises(ValueError) as error:
            MachRetriever.load(str(saved))
        if key == "num_hashes" and trained:
            # The stored document's buckets say otherwise first.
            assert str(error.value).startswith(
                f"File '{saved}' is not a saved MACH retriever or is damaged: ")
            continue
        assert str(error.value) == (
            f"File '{saved}' is not a saved MACH retriever or is damaged: "
            + str(built.value))
