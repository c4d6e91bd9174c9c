"""Numbers as other tools write them, on every road that reads one from
text. An id, label or token written with a zero fraction or a plus sign
("5.0", "5.00", "+1"), as dataframe tools write an integer column that holds
a missing value or was read as floats, reads as that whole number; a fraction
is refused, saying it is not a whole number. A numerical value too small for
a float ("1e-40", the p-value "3.2e-58", "1e-300") reads as the nearest float;
a value past float's range and infinity are refused; NaN is a missing value,
read as the road reads an empty cell."""

import json
import re

import numpy as np
import pytest

import _velmora
from _velmora import data, dataset, tovel
from _velmora.data import ColumnMap
from _velmora.data.columns import StringColumn
from _velmora.data.transformations import (ToDecimalArrays, ToDecimals,
                                           ToTokenArrays, ToTokens)
from test_file_paths import quiet
import test_integer_fields as integer_fields
from test_integer_fields import TAKES_IDS, retriever, write

types = tovel.types

# Each form of an id, and the plain digits it reads as.
ID_FORMS = [("5.0", "5"), ("5.00", "5"), ("+1", "1"), ("+3.0", "3"),
            ("0.0", "0"), (" 7.0 ", "7")]
FRACTIONS = ["5.5", "1.05", "0.5"]


def classifier(**options):
    return integer_fields.classifier(10, **options)


def mach(v1=False):
    return integer_fields.mach(v1, 10)


def column(cells):
    return ColumnMap({"id": StringColumn(cells)})


def id_rows(cells):
    return "".join(f"{c},w{i} common\n" for i, c in enumerate(cells))


def labelled_rows(cells):
    return "".join(f"w{i} common,{c}\n" for i, c in enumerate(cells))


def trained(make, path):
    _velmora.set_seed(3)
    model = make()
    model.train(dataset.FileDataSource(path), 0.01, 1, options=quiet())
    return model


def parameters(model):
    return np.asarray(model.get_parameters())


def found_ids(model, words=("w0", "w1", "w2", "w3")):
    hits = model.search(list(words), 8)
    return sorted({doc for row in hits for doc, _ in row})


def mach_labels(model):
    return sorted({label for label, _ in model.predict({"text": "w0 common"})})


def loaded_rows(loaded):
    rows = []
    for part in loaded:
        for b in range(len(part)):
            batch = part[b]
            rows += [batch.get(i).to_string() for i in range(batch.batch_size())]
    return rows


# Each id road: its name, what the refusal of a fraction names, and a call
# reading the cells (of four rows) to what the road made of them.
def _id_roads():
    yield "ToTokens", lambda tmp, cells: ToTokens("id", "id")(column(cells))["id"].data()
    yield "ToTokens dim", lambda tmp, cells: ToTokens("id", "id", dim=10)(
        column(cells))["id"].data()
    yield "ToTokenArrays", lambda tmp, cells: ToTokenArrays("id", "id", ":")(
        column([f"2:{c}" for c in cells]))["id"].data()
    yield "CSV reader", lambda tmp, cells: data.TransformedIterator(
        data.CsvIterator(write(tmp / "docs.csv", "id,text\n" + id_rows(cells))),
        ToTokens("id", "id")).next()["id"].data()
    yield "TSV reader", lambda tmp, cells: data.TransformedIterator(
        data.CsvIterator(write(tmp / "docs.tsv", "id\ttext\n" + id_rows(cells)
                               .replace(",", "\t")), "\t"),
        ToTokens("id", "id")).next()["id"].data()
    yield "JSONL reader", lambda tmp, cells: data.TransformedIterator(
        data.JsonIterator(dataset.FileDataSource(write(
            tmp / "docs.jsonl", "".join(json.dumps({"id": c}) + "\n"
                                        for c in cells))), ["id"]),
        ToTokens("id", "id")).next()["id"].data()
    labelled = lambda tmp, cells: write(tmp / "rows.csv",
                                        "text,label\n" + labelled_rows(cells))
    yield "classifier labels", lambda tmp, cells: parameters(
        trained(lambda: classifier(), labelled(tmp, cells)))
    yield "classifier train_batch", lambda tmp, cells: (
        _velmora.set_seed(3), model := classifier(),
        model.train_batch([{"text": f"w{i}", "label": c}
                           for i, c in enumerate(cells)], 0.01),
        parameters(model))[-1]
    yield "MACH labels", lambda tmp, cells: mach_labels(
        trained(mach, labelled(tmp, cells)))
    yield "MACH v1 labels", lambda tmp, cells: mach_labels(
        trained(lambda: mach(v1=True), labelled(tmp, cells)))
    yield "MACH labels with a delimiter", lambda tmp, cells: mach_labels(
        trained(lambda: tovel.Ovexor(
            data_types={"text": types.text(),
                        "label": types.categorical(delimiter=";")},
            target="label", n_target_classes=10, integer_target=True,
            options={"input_dim": 1000, "embedding_dimension": 8,
                     "extreme_classification": True, "extreme_output_dim": 50,
                     "extreme_num_hashes": 2}),
            write(tmp / "rows.csv", "text,label\n" + "".join(
                f"w{i} common,{c};{c}\n" for i, c in enumerate(cells)))))
    yield "graph nodes and neighbours", lambda tmp, cells: parameters(trained(
        lambda: tovel.Ovexor(
            data_types={"node": types.node_id(),
                        "x": types.numerical(range=(0, 10)),
                        "nbrs": types.neighbors(),
                        "label": types.categorical()},
            target="label", n_target_classes=10, integer_target=True),
        write(tmp / "graph.csv", "node,x,nbrs,label\n" + "".join(
            f"{c},{i},{cells[i - 1]} {c},{c}\n" for i, c in enumerate(cells)))))
    yield "MACH introduce_documents", lambda tmp, cells: (
        model := mach(), model.introduce_documents(
            dataset.FileDataSource(labelled(tmp, cells)),
            strong_column_names=[], weak_column_names=["text"]),
        mach_labels(model))[-1]
    # The older model starts with ids 0 to 9 and takes each id once.
    yield "MACH v1 introduce_documents", lambda tmp, cells: (
        model := mach(v1=True), model.clear_index(),
        model.introduce_documents(
            dataset.FileDataSource(labelled(tmp, cells[1:])),
            strong_column_names=[], weak_column_names=["text"]),
        mach_labels(model))[-1]
    docs = lambda tmp, cells: write(tmp / "docs.csv", "id,text\n" + id_rows(cells))
    yield "MachRetriever train", lambda tmp, cells: (
        _velmora.set_seed(3), model := retriever(),
        model.train(docs(tmp, cells), 0.01, 1, verbose=False),
        found_ids(model))[-1]
    # Introduced ids are distinct.
    yield "MachRetriever introduce", lambda tmp, cells: (
        model := retriever(), model.introduce(data.TransformedIterator(
            data.CsvIterator(docs(tmp, cells[1:])),
            ToTokens("id", "id", 2**32 - 1)),
            [], ["text"]), found_ids(model))[-1]
    yield "click-through labels", lambda tmp, cells: loaded_rows(
        dataset.load_click_through_dataset(write(tmp / "ct.csv", "".join(
            f"{c},0.5,7\n" for c in cells)), 2, 1, 1, ","))
    yield "click-through categories", lambda tmp, cells: loaded_rows(
        dataset.load_click_through_dataset(write(tmp / "ct.csv", "".join(
            f"1,0.5,{c}\n" for c in cells)), 2, 1, 1, ","))
    yield "SVM labels", lambda tmp, cells: loaded_rows(
        dataset.load_tovel_svm_dataset(write(tmp / "rows.svm", "".join(
            f"{c.strip()},2 3:1\n" for c in cells)), 2))
    yield "SVM indices", lambda tmp, cells: loaded_rows(
        dataset.load_tovel_svm_dataset(write(tmp / "rows.svm", "".join(
            f"1 {c.strip()}:1\n" for c in cells)), 2))
    yield "SVM train", lambda tmp, cells: (
        _velmora.set_seed(3),
        model := tovel.Ovexor("svm", 10, 64, options={"embedding_dimension": 8}),
        model.train(dataset.FileDataSource(write(tmp / "rows.svm", "".join(
            f"{c.strip()} {c.strip()}:1\n" for c in cells))), 0.01, 1,
            options=quiet()),
        parameters(model))[-1]


ID_ROADS = list(_id_roads())


def _comparable(value):
    return value.tolist() if isinstance(value, np.ndarray) else value


@pytest.mark.parametrize("name, read", ID_ROADS, ids=[r[0] for r in ID_ROADS])
def test_whole_numbers_written_as_other_tools_write_them_are_read_as_such(
        tmp_path, name, read):
    forms = [form for form, _ in ID_FORMS]
    plain = [digits for _, digits in ID_FORMS]
    if name.startswith("SVM"):
        # Lines are split at blanks: a field holds no white space.
        forms = [f.strip() for f in forms]
    read_forms = _comparable(read(tmp_path, forms))
    read_plain = _comparable(read(tmp_path, plain))
    assert read_forms == read_plain
    if name in ("ToTokens", "ToTokens dim", "CSV reader", "TSV reader",
                "JSONL reader"):
        assert read_forms == [5, 5, 1, 3, 0, 7]
    if name == "ToTokenArrays":
        assert read_forms == [[2, 5], [2, 5], [2, 1], [2, 3], [2, 0], [2, 7]]


@pytest.mark.parametrize("fraction", FRACTIONS)
@pytest.mark.parametrize("name, read", ID_ROADS, ids=[r[0] for r in ID_ROADS])
def test_a_fraction_is_refused_as_no_whole_number(tmp_path, name, read,
                                                  fraction):
    with pytest.raises(ValueError) as error:
        read(tmp_path, ["1", "2", fraction, "3"])
    message = str(error.value)
    if name.startswith("SVM"):
        kind = "indices" if "indices" in name else "labels"
        assert (f"{kind} must be whole numbers, and this line holds a "
                "fraction.") in message, message
    else:
        assert f"': {fraction} is not a whole number." in message, message
        assert re.search(TAKES_IDS, message), message


@pytest.mark.parametrize("bad", ["-1", "-0", "5.", "5.0e0", "+-1"])
@pytest.mark.parametrize("name, read", ID_ROADS, ids=[r[0] for r in ID_ROADS])
def test_a_minus_sign_and_other_forms_stay_refused(tmp_path, name, read, bad):
    with pytest.raises(ValueError) as error:
        read(tmp_path, ["1", "2", bad, "3"])
    assert "is not a whole number" not in str(error.value)


def test_generative_token_lines_read_whole_numbers(tmp_path, write_generative):
    model = tovel.GenerativeModel.load(str(write_generative("dyadic", 16)))
    lines = "".join(json.dumps({"target": "+1 2.0 3.00 4"}) + "\n"
                    for _ in range(8))
    history = model.train(dataset.FileDataSource(write(tmp_path / "g.jsonl",
                                                       lines)),
                          learning_rate=0.01, epochs=1, batch_size=4)
    assert "train_loss" in history
    bad = write(tmp_path / "bad.jsonl", json.dumps({"target": "1 2.5 3"}) + "\n")
    with pytest.raises(ValueError, match=re.escape(
            "Invalid row '1 2.5 3' in column 'target': 2.5 is not a whole "
            "number. The column takes whole numbers from 0 to 15.")):
        model.train(dataset.FileDataSource(bad), learning_rate=0.01, epochs=1)


# Numerical values: each form and the number it reads as; None where it is a
# missing value (read as the road reads an empty cell).
TINY = float(np.float32(1e-40))
FLOAT_FORMS = [("1e-40", TINY), ("-1e-40", -TINY), ("3.2e-58", 0.0),
               ("1e-300", 0.0), ("2.5", 2.5), ("nan", None), ("-NaN", None)]
OUT_OF_RANGE = [("1e40", "1e40 is outside the range of a 32-bit float."),
                ("-1e400", "-1e400 is outside the range of a 32-bit float."),
                ("inf", "inf is not a finite number."),
                ("-Infinity", "-Infinity is not a finite number.")]


# The older featurizer reads numerical columns (and keeps count histories)
# for MACH models built with v1.
V1_MACH = {"extreme_classification": True, "extreme_output_dim": 50,
           "extreme_num_hashes": 2, "v1": True}


def numerical_model(v1):
    return tovel.Ovexor(
        data_types={"x": types.numerical(range=(-1, 1)),
                    "label": types.categorical()},
        target="label", n_target_classes=2, integer_target=True,
        options={"input_dim": 1000, "embedding_dimension": 8,
                 **(V1_MACH if v1 else {})})


def regression_model():
    return tovel.Ovexor(
        data_types={"text": types.text(), "y": types.numerical(range=(-1, 1))},
        target="y", options={"input_dim": 1000, "embedding_dimension": 8})


def temporal_model():
    return tovel.Ovexor(
        data_types={"user": types.categorical(), "day": types.date(),
                    "x": types.numerical(range=(-1, 1)),
                    "label": types.categorical()},
        target="label", n_target_classes=2, integer_target=True,
        temporal_tracking_relationships={
            "user": [tovel.temporal.numerical("x", 3)]},
        options={"input_dim": 1000, "embedding_dimension": 8, **V1_MACH})


def trained_on(make, path):
    _velmora.set_seed(3)
    model = make()
    model.train(dataset.FileDataSource(path), 0.01, 1, options=quiet())
    return parameters(model).tolist()


# Each float road: its name, the text it gives an empty cell (None where an
# empty cell is refused), and a call reading a cell among others.
def _float_roads():
    yield "ToDecimals", "", lambda tmp, cell: ToDecimals("x", "x")(
        ColumnMap({"x": StringColumn(["0.5", cell])}))["x"].data()
    yield "ToDecimalArrays", None, lambda tmp, cell: ToDecimalArrays(
        "x", "x", ",")(ColumnMap({"x": StringColumn([f"0.5,{cell}"])}))[
            "x"].data()
    for v1 in (False, True):
        yield (f"numerical column{' v1 MACH' if v1 else ''}", "",
               lambda tmp, cell, v1=v1: trained_on(
                   lambda: numerical_model(v1), write(
                       tmp / "rows.csv", "x,label\n0.5,1\n" + f"{cell},0\n"
                       "-0.5,1\n")))
    yield "regression target", "", lambda tmp, cell: trained_on(
        regression_model, write(tmp / "rows.csv",
                                "text,y\nred,0.5\n" + f"blue,{cell}\n"))
    yield "count history", "", lambda tmp, cell: trained_on(
        temporal_model, write(tmp / "rows.csv", "user,day,x,label\n"
                              "a,2022-01-01,0.5,1\n" + f"a,2022-01-02,{cell},0\n"
                              "a,2022-01-03,-0.5,1\n"))
    yield "click-through numerical", "", lambda tmp, cell: loaded_rows(
        dataset.load_click_through_dataset(write(
            tmp / "ct.csv", f"1,0.5,7\n0,{cell},7\n"), 2, 1, 1, ","))


FLOAT_ROADS = list(_float_roads())


@pytest.mark.parametrize("form, value", FLOAT_FORMS, ids=[f for f, _ in FLOAT_FORMS])
@pytest.mark.parametrize("name, empty, read", FLOAT_ROADS,
                         ids=[r[0] for r in FLOAT_ROADS])
def test_numerical_values_too_small_for_a_float_read_as_the_nearest_one(
        tmp_path, name, empty, read, form, value):
    if value is None:
        # A missing value: as an empty cell where the road takes one.
        if empty is None:
            # An array holds no empty piece: NaN reads as 0.
            assert read(tmp_path, form) == read(tmp_path, "0")
            return
        assert read(tmp_path, form) == read(tmp_path, empty)
        if name == "ToDecimals":
            assert read(tmp_path, form) == [0.5, 0.0]
        return
    got = read(tmp_path, form)
    if name == "ToDecimals":
        assert got == [0.5, value] and np.signbit(got[1]) == np.signbit(value)
    elif name == "ToDecimalArrays":
        assert got == [[0.5, value]]
    else:
        # The value falls where the float nearest it falls.
        nearest = repr(value) if value != 0.0 else "0"
        assert got == read(tmp_path, nearest)


@pytest.mark.parametrize("form, reason", OUT_OF_RANGE, ids=[f for f, _ in OUT_OF_RANGE])
@pytest.mark.parametrize("name, empty, read", FLOAT_ROADS,
                         ids=[r[0] for r in FLOAT_ROADS])
def test_infinity_and_values_past_float_are_refused_with_the_reason(
        tmp_path, name, empty, read, form, reason):
    with pytest.raises(ValueError) as error:
        read(tmp_path, form)
    assert f"': {reason}" in str(error.value), str(error.value)


def svm_rows(tmp_path, pairs):
    path = write(tmp_path / "v.svm", "".join(f"1 {p}\n" for p in pairs))
    return loaded_rows(dataset.load_tovel_svm_dataset(path, 4))


def test_svm_lines_and_samples_read_values_as_the_cells_do(tmp_path):
    # Lines: underflow to the nearest float, NaN drops the pair.
    assert svm_rows(tmp_path, ["3:1e-40 4:3.2e-58 5:1e-300", "3:nan 4:2"]) == \
        svm_rows(tmp_path, [f"3:{TINY!r} 4:0 5:0", "4:2"])
    data_, _ = dataset.load_tovel_svm_dataset(
        write(tmp_path / "t.svm", "1 3:1e-40 4:-1e-40\n"), 4)
    assert data_[0][0].to_numpy()[1].tolist() == [TINY, -TINY]
    for bad in ["1e40", "inf"]:
        with pytest.raises(ValueError, match="values must be finite"):
            svm_rows(tmp_path, [f"3:{bad}"])
    # Samples of a trained SVM model.
    _velmora.set_seed(3)
    model = tovel.Ovexor("svm", 3, 64, options={"embedding_dimension": 8})
    model.train(dataset.FileDataSource(write(tmp_path / "train.svm",
                                             "1 3:1\n2 4:1\n" * 20)),
                0.01, 1, options=quiet())
    tiny = model.predict({"3": "1e-40", "+4.0": "3.2e-58", "5": "nan"})
    assert np.allclose(tiny, model.predict({"3": repr(TINY), "4": "0"}))
    for bad in ["1e40", "inf"]:
        with pytest.raises(ValueError, match="within the range of a 32-bit"):
            model.predict({"3": bad})


@pytest.mark.parametrize("documented, words", [
    (ToTokens, ["'5.0'", "'+1'", "not a whole number"]),
    (ToTokenArrays, ["'5.0'", "'+1'", "not a whole number"]),
    (ToDecimals, ["'1e-40'", "nearest", "NaN", "missing", "Infinity", "'1e40'"]),
    (ToDecimalArrays, ["'1e-40'", "nearest", "NaN", "missing", "Infinity"]),
    (types.numerical.__init__, ["'1e-40'", "nearest", "NaN", "missing",
                                "Infinity", "'1e40'"]),
    (types.categorical.__init__, ["'5.0'", "'+1'", "not a whole number"]),
], ids=["ToTokens", "ToTokenArrays", "ToDecimals", "ToDecimalArrays",
        "numerical", "categorical"])
def test_help_says_how_numbers_are_read(documented, words):
    text = " ".join(documented.__doc__.split())
    for word in words:
        assert word in text, (word, text)
