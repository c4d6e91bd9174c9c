"""Ids, labels and tokens are read whole: a value past its type, a sign, a
fraction or text after the digits is refused wherever the value enters (a
transformation, a reader, a model's labels, a column built from Python, the
ids of an index), never wrapped or cut into another id. Feature numbers and
dates are read whole in the same way."""

import json
import re

import numpy as np
import pytest

import _velmora
from _velmora import data, dataset, tovel
from _velmora.data import ColumnMap
from _velmora.data.columns import StringColumn, TokenArrayColumn, TokenColumn
from _velmora.data.transformations import (ToDecimals, ToTimestamps,
                                           ToTokenArrays, ToTokens)
from _velmora.search import InvertedIndex
from _velmora.tovel import MachConfig
from test_file_paths import quiet

types = tovel.types
MAX_ID = 2**32 - 1
# The range ends below the column's dim where it has one (n_target_classes,
# a vocabulary size), else at the largest 32-bit number.
TAKES_IDS = r"The column takes whole numbers from 0 to \d+\."

# The text of a field, and the Python value of an argument or a column.
BAD_TEXTS = ["4294967296", "4294967301", "-1", "7abc", "1e3", "1.7",
             str(2**64)]
BAD_VALUES = [4294967296, 4294967301, -1, "7abc", "1e3", 1.7, 2**64]


def classifier(n_target_classes=2, **options):
    settings = {"input_dim": 1000, "embedding_dimension": 8}
    settings.update(options)
    return tovel.Ovexor(
        data_types={"text": types.text(), "label": types.categorical()},
        target="label", n_target_classes=n_target_classes,
        integer_target=True, options=settings)


def mach(v1=False, n_target_classes=2):
    return classifier(n_target_classes, extreme_classification=True,
                      extreme_output_dim=50, extreme_num_hashes=2, v1=v1)


def retriever():
    return (MachConfig().text_col("text").id_col("id").n_buckets(300)
            .emb_dim(16).text_feature_dim(2000).build())


def write(path, text):
    path.write_text(text)
    return str(path)


def labelled_csv(tmp_path, bad, sep=","):
    return write(tmp_path / "rows.csv",
                 f"text{sep}label\nred fox{sep}1\nsnow rain{sep}{bad}\n")


def id_csv(tmp_path, bad):
    return write(tmp_path / "docs.csv", f"id,text\n3,red fox\n{bad},snow rain\n")


def load_all(iterator, cast):
    loader = data.Loader(iterator, cast, None, [data.OutputColumns("id")], [],
                         batch_size=4, shuffle=False, verbose=False)
    return loader.next()


def svm_file(tmp_path, bad):
    return write(tmp_path / "rows.svm", f"1 3:1\n{bad} 4:1\n")


# Each entry: what reads the bad text, the column its refusal names, and
# whether the refusal names a file (the path the entry wrote).
def _entries():
    one = lambda bad: ColumnMap({"id": StringColumn([bad])})
    yield "ToTokens", "id", False, lambda tmp, bad: (
        ToTokens("id", "id")(one(bad)))
    yield "ToTokens dim", "id", False, lambda tmp, bad: (
        ToTokens("id", "id", dim=10)(one(bad)))
    yield "ToTokenArrays", "id", False, lambda tmp, bad: (
        ToTokenArrays("id", "id", ":")(one("3:" + bad)))
    yield "CSV reader", "id", True, lambda tmp, bad: load_all(
        data.CsvIterator(id_csv(tmp, bad)), ToTokens("id", "id"))
    yield "TSV reader", "id", True, lambda tmp, bad: load_all(
        data.CsvIterator(write(tmp / "docs.tsv", f"id\ttext\n3\ta\n{bad}\tb\n"),
                         "\t"), ToTokens("id", "id"))
    yield "JSONL reader", "id", True, lambda tmp, bad: load_all(
        data.JsonIterator(dataset.FileDataSource(write(
            tmp / "docs.jsonl",
            json.dumps({"id": "3"}) + "\n" + json.dumps({"id": bad}) + "\n")),
            ["id"]), ToTokens("id", "id"))
    yield "transformed iterator", "id", True, lambda tmp, bad: data.TransformedIterator(
        data.CsvIterator(id_csv(tmp, bad)), ToTokens("id", "id")).next()
    for name, make in [("classifier", classifier), ("MACH", mach),
                       ("MACH v1", lambda: mach(v1=True))]:
        yield f"{name} labels from CSV", "label", True, lambda tmp, bad, make=make: (
            make().train(dataset.FileDataSource(labelled_csv(tmp, bad)), 0.01,
                         1, options=quiet()))
        yield f"{name} labels from TSV", "label", True, lambda tmp, bad, make=make: (
            tovel.Ovexor(
                data_types={"text": types.text(), "label": types.categorical()},
                target="label", n_target_classes=2, integer_target=True,
                delimiter="\t",
                options={"input_dim": 1000, "embedding_dimension": 8,
                         **({} if make is classifier else
                            {"extreme_classification": True,
                             "extreme_output_dim": 50,
                             "extreme_num_hashes": 2,
                             "v1": make is not mach})})
            .train(dataset.FileDataSource(labelled_csv(tmp, bad, "\t")), 0.01,
                   1, options=quiet()))
        yield f"{name} labels of train_batch", "label", False, lambda tmp, bad, make=make: (
            make().train_batch([{"text": "red fox", "label": bad}], 0.01))
        metric = "categorical_accuracy" if make is classifier else "precision@1"
        yield f"{name} labels of evaluate", "label", True, lambda tmp, bad, make=make, metric=metric: (
            make().evaluate(dataset.FileDataSource(labelled_csv(tmp, bad)),
                            metrics=[metric]))
    yield "MACH introduce_documents", "label", True, lambda tmp, bad: (
        mach().introduce_documents(dataset.FileDataSource(write(
            tmp / "docs.csv", f"text,label\nred fox,3\nsnow rain,{bad}\n")),
            strong_column_names=[], weak_column_names=["text"]))
    yield "MachRetriever train file", "id", True, lambda tmp, bad: (
        retriever().train(id_csv(tmp, bad), 0.01, 1, verbose=False))
    yield "MachRetriever coldstart file", "id", True, lambda tmp, bad: (
        retriever().coldstart(id_csv(tmp, bad), [], ["text"], 0.01, 1,
                              verbose=False))
    yield "MachRetriever introduce", "id", True, lambda tmp, bad: (
        retriever().introduce(data.TransformedIterator(
            data.CsvIterator(id_csv(tmp, bad)),
            ToTokens("id", "id", MAX_ID)), [], ["text"]))
    yield "click-through labels", "0", True, lambda tmp, bad: (
        dataset.load_click_through_dataset(write(
            tmp / "ct.csv", f"1,0.5,7\n{bad},0.5,7\n"), 2, 1, 1, ","))
    yield "click-through categories", "2", True, lambda tmp, bad: (
        dataset.load_click_through_dataset(write(
            tmp / "ct.csv", f"1,0.5,7\n1,0.5,{bad}\n"), 2, 1, 1, ","))


ENTRIES = list(_entries())


@pytest.mark.parametrize("bad", BAD_TEXTS)
@pytest.mark.parametrize("name, column, in_file, call", ENTRIES,
                         ids=[e[0] for e in ENTRIES])
def test_every_field_read_as_an_id_refuses_what_its_type_cannot_hold(
        tmp_path, name, column, in_file, call, bad):
    with pytest.raises(ValueError) as error:
        call(tmp_path, bad)
    message = str(error.value)
    assert f"'{bad}'" in message or f"'3:{bad}'" in message, message
    assert f"column '{column}'" in message, message
    # The user may not know the type: the refusal says what the column takes.
    assert re.search(TAKES_IDS, message), message
    if in_file:
        assert re.search(r"In file '" + re.escape(str(tmp_path)), message), message


@pytest.mark.parametrize("bad", BAD_TEXTS)
def test_svm_and_generative_lines_refuse_such_ids(tmp_path, bad,
                                                  write_generative):
    model = tovel.Ovexor("svm", 3, 64, options={"embedding_dimension": 8})
    path = svm_file(tmp_path, bad)
    with pytest.raises(ValueError) as error:
        model.train(dataset.FileDataSource(path), 0.01, 1, options=quiet())
    message = str(error.value)
    assert f'"{bad} 4:1"' in message and f"In file '{path}'" in message, message

    generative = tovel.GenerativeModel.load(str(write_generative("dyadic", 16)))
    lines = write(tmp_path / "lines.jsonl",
                  json.dumps({"target": "1 2 3"}) + "\n"
                  + json.dumps({"target": f"1 {bad} 3"}) + "\n")
    with pytest.raises(ValueError) as error:
        generative.train(dataset.FileDataSource(lines), epochs=1)
    message = str(error.value)
    assert (f"'1 {bad} 3' in column 'target'" in message
            and f"In file '{lines}'" in message), message


# What Python hands over: columns from lists and arrays, and the ids of
# calls that take them as arguments.
def _value_entries():
    yield "TokenColumn list", lambda v: TokenColumn([3, v])
    yield "TokenColumn array", lambda v: TokenColumn(np.array([3, v]))
    yield "TokenArrayColumn list", lambda v: TokenArrayColumn([[3], [v]])
    yield "TokenArrayColumn array", lambda v: TokenArrayColumn(
        np.array([[3], [v]]))
    yield "MachRetriever erase", lambda v: retriever().erase([v])
    yield "MachRetriever upvote", lambda v: retriever().upvote(ColumnMap(
        {"text": StringColumn(["red fox"]),
         "id": TokenColumn(np.array([v]), dim=MAX_ID)}))
    yield "Ovexor MACH forget", lambda v: mach().forget(v)
    yield "Ovexor MACH upvote", lambda v: mach().upvote([("red fox", v)],
                                                        learning_rate=0.01)
    yield "Ovexor MACH introduce_document", lambda v: mach().introduce_document(
        {"text": "red fox"}, [], ["text"], v)
    yield "Ovexor MACH introduce_label", lambda v: mach().introduce_label(
        [{"text": "red fox"}], v)


VALUE_ENTRIES = list(_value_entries())


@pytest.mark.parametrize("value", BAD_VALUES, ids=[repr(v) for v in BAD_VALUES])
@pytest.mark.parametrize("name, call", VALUE_ENTRIES,
                         ids=[e[0] for e in VALUE_ENTRIES])
def test_every_id_from_python_refuses_what_its_type_cannot_hold(name, call,
                                                                 value):
    # A number past the type is a wrong value (ValueError) or fails the
    # argument's conversion (TypeError); text is no number at all, and a
    # label given as text is refused as such.
    with pytest.raises((ValueError, TypeError)) as error:
        call(value)
    if not isinstance(value, str):
        assert str(value) in str(error.value), str(error.value)


@pytest.mark.parametrize("value", [1.7, -1, 2**32 + 5, float("nan")])
def test_array_columns_refuse_with_the_value_and_its_position(value):
    array = np.array([3.0, 4.0, value]) if isinstance(value, float) else \
        np.array([3, 4, value])
    with pytest.raises(ValueError) as error:
        TokenColumn(array)
    assert str(error.value) == (
        "Expected whole numbers from 0 to 4294967295 as ids, labels or "
        f"tokens, but position 2 holds {array[2]!r}.")
    # Whole floats and any integer type in range are taken as they are.
    assert TokenColumn(np.array([3.0, 4.0, 5.0])).data() == [3, 4, 5]
    assert TokenColumn(np.array([MAX_ID], dtype=np.uint64)).data() == [MAX_ID]


def test_inverted_index_ids_refuse_what_64_bits_cannot_hold():
    index = InvertedIndex(stem=False)
    for value in [-1, 2**64, 1.7, "7abc"]:
        with pytest.raises(TypeError):
            index.index([value], ["red fox"])


# Feature numbers and dates are read whole too.
@pytest.mark.parametrize("bad", ["5abc", "1.5x", "1 2", "0x"])
def test_numbers_in_feature_columns_are_read_whole(tmp_path, bad):
    with pytest.raises(ValueError, match=f"^Invalid row '{re.escape(bad)}' in "
                                         "column 'x'.$"):
        ToDecimals("x", "x")(ColumnMap({"x": StringColumn([bad])}))
    model = tovel.Ovexor(
        data_types={"x": types.numerical(range=(0, 10)),
                    "label": types.categorical()},
        target="label", n_target_classes=2, integer_target=True,
        options={"input_dim": 100, "embedding_dimension": 8})
    path = write(tmp_path / "rows.csv", f"x,label\n0.5,1\n{bad},0\n")
    with pytest.raises(ValueError, match=f"^Invalid row '{re.escape(bad)}' in "
                       f"column 'x'. In file '{re.escape(path)}', line 3.$"):
        model.train(dataset.FileDataSource(path), 0.01, 1, options=quiet())


@pytest.mark.parametrize("bad, reason", [
    ("1999-02-30", ": February 1999 has 28 days."),
    ("2021-04-31", ": April 2021 has 30 days."),
    ("1900-02-29", ": February 1900 has 28 days."),
    ("2020-03-01x", "."), ("2020-03-01:12:34", ".")])
def test_dates_that_do_not_exist_are_refused(bad, reason):
    with pytest.raises(ValueError, match=f"^Invalid row '{re.escape(bad)}' in "
                                         f"column 'd'{re.escape(reason)}$"):
        ToTimestamps("d", "d")(ColumnMap({"d": StringColumn([bad])}))
    leap = ToTimestamps("d", "d")(ColumnMap({"d": StringColumn(["2020-02-29"])}))
    assert leap["d"].data() == [1582934400]


NEAR_MAX = [MAX_ID, MAX_ID - 1, MAX_ID - 6, 2**31, 0]
# The retriever's ids lie below its id dimension, 2^32 - 1.
RETRIEVER_IDS = [MAX_ID - 1, MAX_ID - 2, MAX_ID - 6, 2**31, 0]


def test_ids_in_equal_ids_out_near_the_top_of_32_bits(tmp_path):
    # Columns, from lists, arrays and text.
    assert TokenColumn(NEAR_MAX).data() == NEAR_MAX
    assert TokenColumn(np.array(NEAR_MAX, dtype=np.int64)).data() == NEAR_MAX
    text = ColumnMap({"id": StringColumn([str(i) for i in NEAR_MAX])})
    assert ToTokens("id", "id")(text)["id"].data() == NEAR_MAX
    assert TokenArrayColumn(np.array([NEAR_MAX])).data() == [NEAR_MAX]

    # The retriever answers with the ids it was given.
    words = ["red fox", "snow rain", "blue whale", "green tea", "old oak"]
    path = write(tmp_path / "docs.csv", "id,text\n" + "".join(
        f"{i},{w}\n" for i, w in zip(RETRIEVER_IDS, words)))
    introduced = retriever()
    introduced.introduce(data.TransformedIterator(
        data.CsvIterator(path), ToTokens("id", "id", MAX_ID)), [], ["text"])
    found = {doc for hits in introduced.search(words, 5) for doc, _ in hits}
    assert found == set(RETRIEVER_IDS)
    model = retriever()
    model.train(path, 0.01, 1, verbose=False)
    found = {doc for hits in model.search(words, 5) for doc, _ in hits}
    assert found == set(RETRIEVER_IDS)
    model.upvote(ColumnMap({"text": StringColumn(["red fox"]),
                            "id": TokenColumn(np.array([MAX_ID - 2]),
                                              dim=MAX_ID)}))
    model.erase([MAX_ID - 1])
    found = {doc for hits in model.search(words, 5) for doc, _ in hits}
    assert found == set(RETRIEVER_IDS) - {MAX_ID - 1}

    # The inverted index keeps 64-bit ids whole.
    index = InvertedIndex(stem=False)
    ids = [MAX_ID, MAX_ID + 1, 2**64 - 1, 5]
    index.index(ids, ["red fox", "snow rain", "blue whale", "green tea"])
    assert [index.query(w, 1)[0][0] for w in
            ["red fox", "snow rain", "blue whale", "green tea"]] == ids

    # A MACH model predicts the labels it was taught.
    labels = [MAX_ID - 1, MAX_ID - 2]
    ovexor = tovel.Ovexor(
        data_types={"text": types.text(), "label": types.categorical()},
        target="label", n_target_classes=MAX_ID, integer_target=True,
        options={"input_dim": 1000, "embedding_dimension": 8,
                 "extreme_classification": True, "extreme_output_dim": 50,
                 "extreme_num_hashes": 2})
    rows = write(tmp_path / "labels.csv", "text,label\n" + "".join(
        f"{w},{l}\n" for w, l in zip(["red fox", "snow rain"] * 20, labels * 20)))
    _velmora.set_seed(1)
    ovexor.train(dataset.FileDataSource(rows), 0.05, 10, options=quiet())
    predicted = {label for label, _ in ovexor.predict({"text": "red fox"})}
    assert predicted <= set(labels) and predicted


# Where a refused row was read from a file, the refusal names the line the
# row begins on: the header and blank lines count, and a quoted record
# spanning lines counts all of its lines.
CSV_BEFORE = "3,red fox\n\n4,\"snow\nrain\"\n"   # the bad row on line 6


def _line_entries():
    def ids_csv(tmp, bad, sep=","):
        before = CSV_BEFORE.replace(",", sep)
        return write(tmp / "lines.csv", f"id{sep}text\n{before}{bad}{sep}blue\n")

    def labels_csv(tmp, bad):
        return write(tmp / "lines.csv",
                     "text,label\nred fox,1\n\n\"snow\nrain\",0\n"
                     f"blue whale,{bad}\n")

    yield "CSV reader", 6, lambda tmp, bad: load_all(
        data.CsvIterator(ids_csv(tmp, bad)), ToTokens("id", "id"))
    yield "TSV reader", 6, lambda tmp, bad: load_all(
        data.CsvIterator(ids_csv(tmp, bad, "\t"), "\t"), ToTokens("id", "id"))
    yield "JSONL reader", 4, lambda tmp, bad: load_all(
        data.JsonIterator(dataset.FileDataSource(write(
            tmp / "lines.jsonl", json.dumps({"id": "3"}) + "\n\n\n"
            + json.dumps({"id": bad}) + "\n")), ["id"]), ToTokens("id", "id"))
    yield "transformed iterator", 6, lambda tmp, bad: data.TransformedIterator(
        data.CsvIterator(ids_csv(tmp, bad)), ToTokens("id", "id")).next()
    for name, make in [("classifier", classifier), ("MACH", mach),
                       ("MACH v1", lambda: mach(v1=True))]:
        yield f"{name} train", 6, lambda tmp, bad, make=make: make().train(
            dataset.FileDataSource(labels_csv(tmp, bad)), 0.01, 1,
            options=quiet())
        metric = "categorical_accuracy" if make is classifier else "precision@1"
        yield f"{name} evaluate", 6, lambda tmp, bad, make=make, metric=metric: (
            make().evaluate(dataset.FileDataSource(labels_csv(tmp, bad)),
                            metrics=[metric]))
    # Cold start makes several rows of each document: a refused label still
    # names the line its document was read from.
    def documents_csv(tmp, bad):
        return write(tmp / "lines.csv",
                     "text,label\nred fox. big dog. old oak,1\n\n"
                     "\"snow\nrain. cold wind\",0\n"
                     f"blue whale. deep sea,{bad}\n")

    def cold_start(model, tmp, bad):
        return model.cold_start(
            dataset.FileDataSource(documents_csv(tmp, bad)), [], ["text"],
            learning_rate=0.01, epochs=1, train_metrics=[], val_data=None,
            val_metrics=[], callbacks=[], options=quiet())

    yield "classifier cold_start", 6, lambda tmp, bad: cold_start(
        classifier(), tmp, bad)
    for name, make in [("MACH", mach), ("MACH v1", lambda: mach(v1=True))]:
        yield f"{name} cold_start", 6, lambda tmp, bad, make=make: cold_start(
            make(), tmp, bad)
        for fast in [False, True]:
            yield (f"{name} introduce_documents{' fast' if fast else ''}", 6,
                   lambda tmp, bad, make=make, fast=fast: (
                       make().introduce_documents(
                           dataset.FileDataSource(documents_csv(tmp, bad)),
                           strong_column_names=[], weak_column_names=["text"],
                           fast_approximation=fast)))
    # Count histories read rows in order, on the serial road.
    def temporal_model():
        return tovel.Ovexor(
            data_types={"id": types.categorical(), "day": types.date(),
                        "text": types.text(), "item": types.categorical()},
            target="item", n_target_classes=4, integer_target=True,
            temporal_tracking_relationships={
                "id": ("item", tovel.temporal.categorical("item", 2))},
            options={"input_dim": 1000, "embedding_dimension": 8,
                     "extreme_classification": True, "extreme_output_dim": 50,
                     "extreme_num_hashes": 2, "v1": True})

    def temporal_csv(tmp, bad):
        return write(tmp / "lines.csv",
                     "id,day,text,item\n\na,2022-01-01,red,1\n"
                     "c,2022-01-02,\"snow\nrain\",0\n"
                     f"b,2022-01-03,blue,{bad}\n")

    yield "MACH v1 in row order train", 6, lambda tmp, bad: (
        temporal_model().train(dataset.FileDataSource(temporal_csv(tmp, bad)),
                               0.01, 1, options=quiet()))
    yield "MACH v1 in row order evaluate", 6, lambda tmp, bad: (
        temporal_model().evaluate(
            dataset.FileDataSource(temporal_csv(tmp, bad)),
            metrics=["precision@1"]))
    for form, call in [
            ("train", lambda m, path: m.train(path, 0.01, 1, verbose=False)),
            ("coldstart", lambda m, path: m.coldstart(path, [], ["text"], 0.01,
                                                      1, verbose=False)),
            ("evaluate", lambda m, path: m.evaluate(path, ["precision@1"],
                                                    verbose=False))]:
        yield f"MachRetriever {form} file", 6, lambda tmp, bad, call=call: (
            call(retriever(), ids_csv(tmp, bad)))
    yield "MachRetriever introduce", 6, lambda tmp, bad: (
        retriever().introduce(data.TransformedIterator(
            data.CsvIterator(ids_csv(tmp, bad)),
            ToTokens("id", "id", MAX_ID)), [], ["text"]))
    def graph_csv(tmp, bad):
        return write(tmp / "lines.csv", "node,x,nbrs,label\n1,1,2,0\n\n"
                     f"2,\"1\n\",1,1\n3,1,1 {bad},1\n")

    def graph_model():
        return tovel.Ovexor(
            data_types={"node": types.node_id(),
                        "x": types.numerical(range=(0, 10)),
                        "nbrs": types.neighbors(),
                        "label": types.categorical()},
            target="label", n_target_classes=4, integer_target=True)

    yield "graph index_nodes", 6, lambda tmp, bad: graph_model().index_nodes(
        dataset.FileDataSource(graph_csv(tmp, bad)))
    yield "graph train", 6, lambda tmp, bad: graph_model().train(
        dataset.FileDataSource(graph_csv(tmp, bad)), 0.01, 1, options=quiet())
    yield "SVM file loader", 3, lambda tmp, bad: dataset.load_tovel_svm_dataset(
        write(tmp / "lines.svm", f"1 3:1\n\n{bad} 4:1\n"), 10)
    yield "SVM lines", 3, lambda tmp, bad: tovel.Ovexor(
        "svm", 3, 64, options={"embedding_dimension": 8}).train(
            dataset.FileDataSource(write(tmp / "lines.svm",
                                         f"1 3:1\n\n{bad} 4:1\n")),
            0.01, 1, options=quiet())
    yield "click-through lines", 3, lambda tmp, bad: (
        dataset.load_click_through_dataset(write(
            tmp / "lines.ctr", f"1,0.5,7\n\n{bad},0.5,7\n"), 2, 1, 1, ","))


LINE_ENTRIES = list(_line_entries())


@pytest.mark.parametrize("bad", ["4294967296", "7abc", "-1"])
@pytest.mark.parametrize("name, line, call", LINE_ENTRIES,
                         ids=[e[0] for e in LINE_ENTRIES])
def test_a_refused_row_of_a_file_names_its_line(tmp_path, name, line, call,
                                                bad):
    with pytest.raises(ValueError) as error:
        call(tmp_path, bad)
    message = str(error.value)
    assert re.search(re.escape(bad) + r".*In file '"
                     + re.escape(str(tmp_path)) + r"/lines\.\w+', line "
                     + str(line) + r"\.$", message, re.S), message


def test_generative_and_feature_lines_name_their_line(tmp_path,
                                                      write_generative):
    generative = tovel.GenerativeModel.load(str(write_generative("dyadic", 16)))
    lines = write(tmp_path / "lines.jsonl",
                  json.dumps({"target": "1 2 3"}) + "\n\n"
                  + json.dumps({"target": "1 7abc 3"}) + "\n")
    with pytest.raises(ValueError, match=re.escape(
            f"'1 7abc 3' in column 'target'. The column takes whole numbers "
            f"from 0 to 15. In file '{lines}', "
            "line 3.")):
        generative.train(dataset.FileDataSource(lines), epochs=1)
