"""A call that takes many items (ids, documents, labels, rows, pairs) and
refuses one of them leaves its object exactly as it was: the same size, the
same answers and the same saved bytes. The same call without the refused
item then succeeds."""

import re

import pytest

import _velmora
from _velmora.search import InvertedIndex
from test_mach_retriever import (doc_stream, small_config, stream, table,
                                 unknown_id, write_docs)
from test_ovexor_mach import mach_model, quiet_options, write_label_csv

dataset = _velmora.dataset

PREVIOUSLY_SEEN = ("Manually adding a previously seen label: {}. Please use a "
                   "new label for any new insertions.")


def saved_bytes(obj, folder):
    path = folder / "saved.bin"
    obj.save(str(path))
    return path.read_bytes()


# --------------------------------------------------------------- the objects

def inverted_index(folder):
    index = InvertedIndex()
    index.index([1, 2, 3], ["red fox jumps", "lazy brown dog", "red dog"])
    return index


def inverted_shadow(index, folder):
    return (index.size(), index.query(["red", "dog fox", "lemon kiwi"], 5),
            saved_bytes(index, folder))


def retriever(folder):
    path = folder / "docs.csv"
    write_docs(path, 20)
    model = small_config().build()
    model.coldstart(stream(path), [], ["text"], 0.01, 1, verbose=False)
    return model


def retriever_shadow(model, folder):
    queries = ["one two three", "new document words", "fresh text here"]
    return (model.index.num_entities(), model.search(queries, 5),
            saved_bytes(model, folder))


def docs_file(folder, name, rows):
    """id,text rows for introduce: (id, text) pairs."""
    path = folder / name
    path.write_text("id,text\n" + "".join(f"{i},{t}\n" for i, t in rows))
    return path


def new_docs(count, first=100):
    return [(first + i, f"new{first + i} document words") for i in range(count)]


def ovexor(v1=False, rlhf=False):
    def make(folder):
        csv = write_label_csv(folder / "train.csv", 400, 20, seed=3)
        options = {"rlhf": True} if rlhf else {}
        model = mach_model(v1=v1, **options)
        model.train(dataset.FileDataSource(csv), learning_rate=0.02, epochs=2,
                    options=quiet_options())
        return model
    return make


def ovexor_shadow(model, folder):
    samples = [{"text": "w1x1 common3"}, {"text": "new100 document words"},
               {"text": "w7x0 w7x2 common9"}]
    # The first generation saves only in its older form; its index is what
    # these calls change.
    whole = b"" if model.is_v1() else saved_bytes(model, folder)
    return (model.get_index().num_entities(), model.predict_batch(samples),
            saved_bytes(model.get_index(), folder), whole)


def classifier(folder):
    types = _velmora.tovel.types
    return _velmora.tovel.Ovexor(
        data_types={"text": types.text(), "label": types.categorical()},
        target="label", n_target_classes=2,
        options={"input_dim": 1000, "embedding_dimension": 8})


def classifier_shadow(model, folder):
    return ([model.class_name(i) for i in range(2)],
            model.predict_batch([{"text": "red fox"}, {"text": "blue"}]).tolist(),
            saved_bytes(model, folder))


def label_file(folder, name, rows):
    """text,label rows for introduce_documents: (text, label) pairs."""
    path = folder / name
    path.write_text("text,label\n" + "".join(f"{t},{l}\n" for t, l in rows))
    return dataset.FileDataSource(str(path))


def documents(rows, reused=None):
    """`rows` new documents; with `reused`, the second row takes that label,
    which the trained model already holds."""
    docs = [(f"new{100 + i} document words", 100 + i) for i in range(rows)]
    if reused is not None:
        docs[1] = ("a second row reusing a label", reused)
    return docs


def introduce_documents(rows, reused):
    def call(model, folder):
        name = f"docs{rows}{'' if reused is None else '_reused'}.csv"
        model.introduce_documents(label_file(folder, name,
                                             documents(rows, reused)),
                                  ["text"], [], verbose=False)
    return call


def without_second_row(rows):
    def call(model, folder):
        docs = documents(rows)
        del docs[1]
        model.introduce_documents(label_file(folder, f"retry{rows}.csv", docs),
                                  ["text"], [], verbose=False)
    return call


# ---------------------------------------------------------------- the calls
# (name, make, shadow, refused call, error, message, retry)

CASES = [
    ("InvertedIndex.index, an id already indexed", inverted_index,
     inverted_shadow,
     lambda x, f: x.index([7, 8, 1], ["seven", "eight", "one again"]),
     RuntimeError, "Document with id 1 is already in InvertedIndex.",
     lambda x, f: x.index([7, 8], ["seven", "eight"])),
    ("InvertedIndex.index, an id repeated within the call", inverted_index,
     inverted_shadow,
     lambda x, f: x.index([7, 8, 7], ["seven", "eight", "seven again"]),
     RuntimeError, "Document with id 7 is already in InvertedIndex.",
     lambda x, f: x.index([7, 8], ["seven", "eight"])),
    ("InvertedIndex.update, an id missing", inverted_index, inverted_shadow,
     lambda x, f: x.update([1, 99], ["lemon", "kiwi"], ignore_missing_ids=False),
     RuntimeError,
     "Cannot update document with id 99 since it's not already in the index.",
     lambda x, f: x.update([1], ["lemon"], ignore_missing_ids=False)),

    ("MachRetriever.erase, an id unknown", retriever, retriever_shadow,
     lambda x, f: x.erase([1, 99]), ValueError, unknown_id(99),
     lambda x, f: x.erase([1])),
    ("MachRetriever.erase, an id repeated", retriever, retriever_shadow,
     lambda x, f: x.erase([1, 2, 1]), ValueError, unknown_id(1),
     lambda x, f: x.erase([1, 2])),
    ("MachRetriever.introduce, a later chunk repeats an earlier one's id",
     retriever, retriever_shadow,
     lambda x, f: x.introduce(doc_stream(docs_file(
         f, "repeat.csv", new_docs(3) + [(100, "again")]), 2), [], ["text"]),
     ValueError, "Found duplicate ID 100",
     lambda x, f: x.introduce(doc_stream(docs_file(
         f, "fine.csv", new_docs(3)), 2), [], ["text"])),
    ("MachRetriever.introduce, a later chunk holds an introduced id",
     retriever, retriever_shadow,
     lambda x, f: x.introduce(doc_stream(docs_file(
         f, "held.csv", new_docs(3) + [(5, "five")]), 2), [], ["text"]),
     ValueError, "Found duplicate ID 5",
     lambda x, f: x.introduce(doc_stream(docs_file(
         f, "fine.csv", new_docs(3)), 2), [], ["text"])),
    ("MachRetriever.introduce, a later chunk's document has no text",
     retriever, retriever_shadow,
     lambda x, f: x.introduce(doc_stream(docs_file(
         f, "blank.csv", new_docs(3) + [(200, "")]), 2), [], ["text"]),
     ValueError, "Document 200 has no text to introduce.",
     lambda x, f: x.introduce(doc_stream(docs_file(
         f, "fine.csv", new_docs(3)), 2), [], ["text"])),
    ("MachRetriever.upvote, an id unknown", retriever, retriever_shadow,
     lambda x, f: x.upvote(table(["one", "two"], [1, 99]),
                           n_balancing_samples=2),
     ValueError, unknown_id(99),
     lambda x, f: x.upvote(table(["one", "two"], [1, 2]),
                           n_balancing_samples=2)),
]

CASES.append((
    "Ovexor.train_batch, a class beyond n_target_classes", classifier,
    classifier_shadow,
    lambda x, f: x.train_batch([{"text": "red fox", "label": "red"},
                                {"text": "blue sky", "label": "blue"},
                                {"text": "green", "label": "green"}],
                               learning_rate=0.01),
    ValueError, "Found a new class 'green' in column 'label', but the model "
    "takes 2 classes (n_target_classes=2) and has seen 2 others.",
    lambda x, f: x.train_batch([{"text": "red fox", "label": "red"},
                                {"text": "green", "label": "green"}],
                               learning_rate=0.01)))

CASES.append((
    "Ovexor MACH train_batch, a row without text, new ids before it",
    ovexor(), ovexor_shadow,
    lambda x, f: x.train_batch([{"text": "new words", "label": "500"},
                                {"label": "501"}], learning_rate=0.01),
    ValueError, "The row at index 1 has no column 'text'.",
    lambda x, f: x.train_batch([{"text": "new words", "label": "500"}],
                               learning_rate=0.01)))

for generation, v1 in (("MACH", False), ("MACH v1", True)):
    for rows in (10, 3000):
        CASES.append((
            f"Ovexor {generation} introduce_documents, the second of {rows} "
            "rows reuses a label", ovexor(v1), ovexor_shadow,
            introduce_documents(rows, 1), ValueError,
            PREVIOUSLY_SEEN.format(1), without_second_row(rows)))
    CASES += [
        (f"Ovexor {generation} introduce_label, a label held", ovexor(v1),
         ovexor_shadow,
         lambda x, f: x.introduce_label([{"text": "a b"}, {"text": "c"}], 3),
         ValueError, PREVIOUSLY_SEEN.format(3),
         lambda x, f: x.introduce_label([{"text": "a b"}, {"text": "c"}],
                                        300)),
        (f"Ovexor {generation} introduce_document, a label held", ovexor(v1),
         ovexor_shadow,
         lambda x, f: x.introduce_document({"text": "some words here"},
                                           ["text"], [], 4),
         ValueError, PREVIOUSLY_SEEN.format(4),
         lambda x, f: x.introduce_document({"text": "some words here"},
                                           ["text"], [], 400)),
        (f"Ovexor {generation} upvote, a label unknown",
         ovexor(v1, rlhf=True), ovexor_shadow,
         lambda x, f: x.upvote([("w1x0", 1), ("w2x0", 999)], epochs=1),
         ValueError, unknown_id(999),
         lambda x, f: x.upvote([("w1x0", 1), ("w2x0", 2)], epochs=1)),
    ]


@pytest.mark.parametrize("name, make, shadow, refused, error, message, retry",
                         CASES, ids=[case[0] for case in CASES])
def test_a_refused_call_changes_nothing(tmp_path, name, make, shadow, refused,
                                        error, message, retry):
    obj = make(tmp_path)
    before = shadow(obj, tmp_path)
    # Saving twice gives the same bytes, so a difference below is a change.
    assert shadow(obj, tmp_path) == before
    with pytest.raises(error, match="^" + re.escape(message) + "$"):
        refused(obj, tmp_path)
    assert shadow(obj, tmp_path) == before
    retry(obj, tmp_path)
    assert shadow(obj, tmp_path) != before
