"""Batches of rows: every call that takes one answers once per row, in row
order, or refuses the whole batch naming the first row that lacks a column
the model reads. A column the model does not read may be missing anywhere.
Records with optional fields, as JSON from a service gives them, meet this
at once."""

import itertools
import random

import numpy as np
import pytest

import _velmora
from conftest import seed_library
from test_learning_rates import text_rows
from test_ovexor_backends import quiet, write

tovel = _velmora.tovel
types = tovel.types
data = _velmora.data
dataset = _velmora.dataset

SMALL = {"input_dim": 1000, "embedding_dimension": 8}


def text_classifier(folder):
    model = tovel.Ovexor(
        data_types={"text": types.text(), "label": types.categorical()},
        target="label", n_target_classes=4, integer_target=True, options=SMALL)
    model.train(write(folder / "cls.csv", "text,label", text_rows(4)), 0.01, 1,
                options=quiet())
    return model


def mach(folder, **older):
    model = tovel.Ovexor(
        data_types={"text": types.text(), "label": types.categorical()},
        target="label", n_target_classes=10, integer_target=True,
        options=dict(SMALL, extreme_classification=True, extreme_output_dim=40,
                     extreme_num_hashes=2, **older))
    model.train(write(folder / f"mach{len(older)}.csv", "text,label", text_rows(10)),
                0.01, 1, options=quiet())
    return model


def mach_v1(folder):
    return mach(folder, v1=True)


def regression(folder):
    model = tovel.Ovexor(
        data_types={"text": types.text(), "label": types.numerical(range=(0, 10))},
        target="label", n_target_classes=20, options=SMALL)
    model.train(write(folder / "reg.csv", "text,label", text_rows(9)), 0.01, 1,
                options=quiet())
    return model


def sequence(folder):
    lines = [f"w{i % 5},t{i % 3} t{i % 4}" for i in range(200)]
    model = tovel.Ovexor(
        data_types={"text": types.text(),
                    "label": types.sequence(delimiter=" ", max_length=3)},
        target="label", n_target_classes=5, options=SMALL)
    model.train(write(folder / "seq.csv", "text,label", lines), 0.01, 1,
                options=quiet())
    return model


def graph(folder):
    lines = [f"{n},{n % 4 * 2.5},{(n + 1) % 40} {(n + 4) % 40},{n % 4}" for n in range(40)]
    model = tovel.Ovexor(
        data_types={"text": types.node_id(), "x": types.numerical(range=(0, 10)),
                    "nbrs": types.neighbors(), "label": types.categorical()},
        target="label", n_target_classes=4, integer_target=True)
    source = write(folder / "graph.csv", "text,x,nbrs,label", lines)
    model.index_nodes(source)
    model.train(source, 0.01, 1, options=quiet())
    return model


@pytest.fixture(scope="module")
def models(tmp_path_factory):
    folder = tmp_path_factory.mktemp("batch_rows")
    seed_library()
    built = {}

    def get(kind):
        if kind not in built:
            built[kind] = globals()[kind](folder)
        return built[kind]

    return get


def count(answer):
    if isinstance(answer, tuple):  # (ids, scores) and the like
        answer = answer[0]
    if isinstance(answer, np.ndarray):
        return answer.shape[0]
    return len(answer)


def rows_of(kind, texts, label=None):
    """Rows of the model's input columns, with the label when given."""
    rows = []
    for text in texts:
        row = {"text": text}
        if kind == "graph":
            row.update({"text": "3", "x": "2.5", "nbrs": "4 5"})
        if label is not None:
            row["label"] = label
        rows.append(row)
    return rows


# (kind, name, call(model, rows), rows carry the label)
CALLS = [
    *[(kind, "predict_batch", lambda m, r: m.predict_batch(r), False)
      for kind in ("text_classifier", "mach", "regression", "sequence", "graph")],
    ("text_classifier", "predict_batch classes",
     lambda m, r: m.predict_batch(r, return_predicted_class=True), False),
    ("text_classifier", "embedding_representation",
     lambda m, r: m.embedding_representation(r), False),
    ("mach", "score_batch",
     lambda m, r: m.score_batch(r, [[1, 2]] * len(r)), False),
    ("mach", "output_correctness",
     lambda m, r: m.output_correctness(r, [1] * len(r)), False),
    ("mach", "predict_activations_batch",
     lambda m, r: m.predict_activations_batch(r), False),
    ("mach", "embedding_representation",
     lambda m, r: m.embedding_representation(r), False),
    ("mach", "predict_hashes_batch", lambda m, r: m.predict_hashes_batch(r), False),
]

NEW_LABELS = itertools.count(1000)

# Calls that learn from the rows, or index them: no answer per row, but the
# same refusal.
TRAINING_CALLS = [
    ("text_classifier", "train_batch", lambda m, r: m.train_batch(r, 0.001), True),
    ("mach", "train_batch", lambda m, r: m.train_batch(r, 0.001), True),
    ("mach", "train_with_hashes", lambda m, r: m.train_with_hashes(
        [dict(row, label="1 2") for row in r], 0.001), False),
    ("mach", "introduce_label",
     lambda m, r: m.introduce_label(r, next(NEW_LABELS)), False),
    ("text_classifier", "index_batch", lambda m, r: m.index_batch(r), False),
]

GAPS = [
    # (rows given as (present, missing) per row, first row without the column)
    ([True, False], 1),
    ([False, True], 0),
    ([True, True, False, False], 2),
]


def call_id(case):
    return f"{case[0]}-{case[1]}"


@pytest.mark.parametrize("kind, name, call, with_label", CALLS, ids=map(call_id, CALLS))
def test_one_answer_per_row_in_order(models, kind, name, call, with_label):
    model = models(kind)
    texts = ["w1 c2", "w2", "w3 c1", "w1"]
    rows = rows_of(kind, texts)
    answers = call(model, rows)
    assert count(answers) == len(rows)
    # Row i's answer is the answer it gets alone, so none shifted places.
    for i in (0, 3):
        alone = call(model, [rows[i]])
        if isinstance(answers, np.ndarray):
            # A batch of one may come back without its row axis.
            alone = np.asarray(alone).reshape((1,) + answers.shape[1:])
            np.testing.assert_allclose(answers[i], alone[0], rtol=1e-5, atol=1e-6)
        elif isinstance(answers, tuple):
            assert [part[i] for part in answers] == [part[0] for part in alone]
        else:
            assert answers[i] == alone[0]
    # A column the model does not read is ignored, even in some rows only.
    extra = [dict(row) for row in rows]
    extra[1]["unread"] = "x"
    extra[3]["title"] = "y"
    assert count(call(model, extra)) == len(rows)


@pytest.mark.parametrize("kind, name, call, with_label", CALLS + TRAINING_CALLS,
                         ids=map(call_id, CALLS + TRAINING_CALLS))
@pytest.mark.parametrize("present, first", GAPS)
def test_a_row_without_a_read_column_refuses_the_batch(
        models, kind, name, call, with_label, present, first):
    model = models(kind)
    rows = rows_of(kind, ["w1"] * len(present), "1" if with_label else None)
    column = "label" if with_label and kind != "graph" else "text"
    for row, keep in zip(rows, present):
        if not keep:
            del row[column]
            row["title"] = "snow rain"  # another column in its place
    with pytest.raises(ValueError, match=f"^The row at index {first} has no "
                       f"column '{column}'.$"):
        call(model, rows)


@pytest.mark.parametrize("kind, name, call, with_label", TRAINING_CALLS,
                         ids=map(call_id, TRAINING_CALLS))
def test_training_calls_take_rows_with_unread_columns(models, kind, name, call, with_label):
    rows = rows_of(kind, ["w1 c1", "w2"], "1" if with_label else None)
    rows[0]["unread"] = "x"
    call(models(kind), rows)


def test_a_text_model_missing_its_column_in_every_row():
    model = tovel.Ovexor(
        data_types={"text": types.text(), "label": types.categorical()},
        target="label", n_target_classes=4, integer_target=True, options=SMALL)
    with pytest.raises(ValueError, match="^Unable to find column with name 'text'"):
        model.predict_batch([{"title": "a"}, {"title": "b"}])
    with pytest.raises(ValueError, match="^Unable to find column with name 'text'"):
        model.predict_batch([{}, {}])


@pytest.mark.parametrize("kind", ["mach_v1"])
def test_the_first_mach_backend_reads_a_missing_column_as_empty(models, kind):
    # Its block road reads a missing column as an empty one, row by row.
    model = models(kind)
    answers = model.predict_batch([{"text": "w1 c2"}, {}, {"text": "w3"}])
    assert len(answers) == 3
    assert answers[1] == model.predict_batch([{"text": ""}])[0]


@pytest.mark.parametrize("spell_checker", [False, True])
def test_query_reformulation_answers_each_row(tmp_path, spell_checker):
    model = tovel.Ovexor(target_column="b", dataset_size="small",
                         use_spell_checker=spell_checker)
    model.train(write(tmp_path / "p.csv", "b", ["hello world", "good morning"]),
                0.01, 1, options=quiet())
    found, scores = model.predict_batch([{"phrase": "helo world"}, {"phrase": "x"},
                                         {"phrase": "good mornin"}], top_k=1)
    assert len(found) == len(scores) == 3
    rows = [{"phrase": "hello"}, {}, {}]
    if not spell_checker:
        # Its block road reads a missing column as an empty one.
        assert len(model.predict_batch(rows, top_k=1)[0]) == 3
        return
    # The spell checker corrects a row's one entry: a row of none is named.
    with pytest.raises(ValueError, match="^The row at index 1 holds no entry.$"):
        model.predict_batch(rows, top_k=1)


def test_svm_rows_answer_once_each(tmp_path):
    lines = [f"{c} {c * 10 + 1}:1" for c in (0, 1, 2) * 20]
    model = tovel.Ovexor("svm", 3, 64, options={"embedding_dimension": 8})
    model.train(write(tmp_path / "t.svm", "0 1:1", lines),
                0.01, 1, options=quiet())
    # A row without features is a row with none set.
    assert count(model.predict_batch([{"11": "1"}, {}, {"21": "1"}])) == 3


def test_column_map_of_samples_keeps_one_row_each():
    table = data.ColumnMap([{"a": "1", "b": "x"}, {"a": "2", "b": "y"}])
    assert len(table) == 2 and list(table["a"]) == ["1", "2"]
    for samples, first, column in [
            ([{"a": "1"}, {"b": "2"}], 0, "b"),
            ([{"x": "1", "y": "2"}, {"x": "3"}], 1, "y"),
            ([{"x": "1"}, {"x": "2"}, {}], 2, "x")]:
        with pytest.raises(ValueError, match=f"^The row at index {first} has no "
                           f"column '{column}'.$"):
            data.ColumnMap(samples)


def test_retriever_batches_answer_once_per_query(tmp_path):
    retriever = (tovel.MachConfig().text_col("text").id_col("id").n_buckets(20)
                 .emb_dim(8).text_feature_dim(200).build())
    path = tmp_path / "docs.csv"
    write(path, "id,text", [f"{i},w{i} common" for i in range(10)])
    retriever.coldstart(str(path), ["text"], [], 0.01, 1)
    queries = ["w1", "w2 common", "nothing", "w3"]
    assert len(retriever.search(queries, 2)) == 4
    assert len(retriever.search(data.ColumnMap([{"text": q} for q in queries]), 2)) == 4
    assert len(retriever.rank(queries, [{1, 2}] * 4, 2)) == 4
    # Its table of queries is refused whole, never merged into one row.
    with pytest.raises(ValueError, match="^The row at index 0 has no column 'id'.$"):
        retriever.search(data.ColumnMap([{"text": "w1"}, {"id": "3"}]), 2)


def test_inverted_index_batches_answer_once_per_query():
    index = _velmora.search.InvertedIndex()
    index.index([1, 2, 3], ["kiwi fig", "plum", "fig plum pear"])
    queries = ["kiwi", "", "nothing here", "fig"]
    assert len(index.query(queries, 2)) == 4
    assert len(index.rank(queries, [[1, 2, 3]] * 4, 2)) == 4
