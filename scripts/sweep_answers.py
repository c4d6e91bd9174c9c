"""Legs of the live sweep that check what calls answer, not only how they
fail (fuzz-loaders.py --sweep runs them with the legs of sweep_cases.py,
whose tables they use; sweep.py joins the two):

- rows: every call that takes a batch of rows (found from the signatures: a
  list of dicts, a list of queries, a table of queries, an array of
  subcubes, a table given to a transformation) gets batches with rows that
  lack a column, rows of another column, an empty text, one row and none;
  it answers once per row or refuses, naming the row. A list that goes with
  the rows (classes, labels, candidates, ids) one item short is refused.
- pair: two arguments wrong at once.
- ids: ids, labels and tokens of 2^32 and more, and digits followed by text,
  in files (CSV, TSV, JSONL, SVM, generative lines), columns and arguments;
  a value is refused or comes back as given.
- program: seeded programs of several calls on one live object, each
  followed by a check against a shadow of what the object should hold.
  Among the calls are ones that must be refused for one item of many (an id
  already held, one unknown, one given twice, a label a file reuses): the
  object still answers as its shadow says, and saves the same bytes.
- reentry: a callback and a Python data source that call back into the
  object being trained.
- numbers: numbers as other tools write them (5.0, +5, 1e-40, 1e400, nan)
  in every column of ids, labels, tokens and floats.
- source: every call that reads a data source, given a Python source that
  counts the reads made after it said None.
- threads: every call's first use made by several threads of a new
  interpreter at once; each answers as the call alone does.
- isa: each kind of model, trained and saved, asked in new interpreters
  under the baseline instruction set and the widest: the same bits, and
  within a few hundred ulps after a seeded training step.
NaN in what any call returns on finite input is a finding of its own (see
sweep_cases.run_case)."""
import json
import math
import os
import random
import re
import resource
import signal
import subprocess
import sys
import zlib

import numpy as np

import _velmora
import sweep_cases as sc
from _velmora import data as vdata, dataset, search, tovel
from _velmora.data import transformations as t
from _velmora.data.columns import StringColumn, TokenColumn

types, callbacks = tovel.types, tovel.train.callbacks
Outcome = sc.Outcome


def quiet():
    options = tovel.TrainOptions()
    options.verbose = False
    return options


REFUSED = []  # what the calls of a case refused, for its reply


def returned(function, *args, **kwargs):
    """(True, answer) or (False, the error), with internals a finding."""
    try:
        return True, function(*args, **kwargs)
    except Exception as error:
        sc.check_error(error, "")
        REFUSED.append(f"{type(error).__name__}: {str(error)[:150]}")
        return False, error


def live(case):
    """A case's call on a fresh object: its parameters, the callable, the
    object and its class, and the good arguments."""
    function, obj, owner = sc.resolve(case["target"])
    return (sc.TARGETS[case["target"]][case["overload"]], function, obj,
            owner, sc.arguments(case))


def count(answer):
    """How many answers a batch call gave, or None if it gives none."""
    if answer is None or isinstance(answer, (dict, str, bytes)):
        return None
    if hasattr(answer, "num_rows"):
        return answer.num_rows()
    if isinstance(answer, np.ndarray):
        return answer.shape[0] if answer.ndim else None
    if isinstance(answer, (list, tuple)):
        return len(answer)
    return None


# ------------------------------------------------------------------ rows
# A batch parameter: by its annotation, or by its name where a plain list
# is a batch of queries.
ROW_NAMES = {"queries": "texts", "words": "texts", "documents": "texts",
             "docs": "texts", "subcubes": "subcubes", "columns": "table"}
# Lists that go with the rows one item a row (its first item repeated, or
# for ids, new ones).
PARALLEL = {"classes", "labels", "candidate", "candidates",
            "subcube_metadata", "ids"}
# What a model is taught before its batch calls, so that they reach their
# answers: the ids their parallel lists name.
PREPARE = {
    "_velmora.tovel.MachRetriever": lambda r: r.train(
        sc.fix("docs.csv"), 0.01, 1, verbose=False),
    "_velmora.tovel.Ovexor": lambda m: m.train(
        sc.source(), 0.01, 1, options=quiet()),
}
ROW_VARIANTS = {
    "dicts": ["three rows", "a row of no columns after a full one",
              "a row of no columns first", "a row of another column only",
              "a row with an extra column", "one row", "no rows",
              "a parallel list one short"],
    "texts": ["three rows", "an empty text among rows", "one row", "no rows",
              "a parallel list one short"],
    "table": ["three rows", "an empty text among rows", "one row",
              "a parallel list one short"],
    "subcubes": ["three rows", "one row", "a parallel list one short"],
}
# Variants whose rows do not all hold the same columns.
LACKING = {"a row of no columns after a full one", "a row of no columns first",
           "a row of another column only", "a row with an extra column"}
# "row 1", "the row at index 1".
ROW_NAMED = re.compile(r"\b[Rr]ow\b[^.]*\d")


def row_parameter(target, parameters):
    """(position, kind) of a call's batch of rows, or None."""
    for at, (name, annotation, _) in enumerate(parameters):
        if annotation == "List[Dict[str, str]]":
            return at, "dicts"
        kind = ROW_NAMES.get(name)
        if kind == "texts" and annotation == "List[str]":
            return at, kind
        if kind == "texts" and annotation == "_velmora.data.ColumnMap":
            return at, "table"
        if kind == "subcubes" and annotation.startswith("numpy"):
            return at, kind
        if kind == "table" and annotation == "_velmora.data.ColumnMap":
            return at, kind
    return None


def rows_of(kind, variant, good):
    """The batch of a variant, made from the good batch; its row count."""
    if kind == "dicts":
        full = dict(good[0]) if good else {"text": "x y"}
        other = {key: value + " z" for key, value in full.items()}
        made = {
            "three rows": [full, other, full],
            "a row of no columns after a full one": [full, {}],
            "a row of no columns first": [{}, full],
            "a row of another column only": [full, {"title": "snow rain"}],
            "a row with an extra column": [dict(full, extra="1"), other],
            "one row": [full], "no rows": [],
            "a parallel list one short": [full, other, full]}[variant]
        return made, len(made)
    if kind == "texts":
        made = {"three rows": ["abcdef ghijkl", "mnopqr", "abcdef"],
                "an empty text among rows": ["abcdef", "", "mnopqr"],
                "one row": ["abcdef"], "no rows": [],
                "a parallel list one short": ["abcdef", "mnopqr", "x"]
                }[variant]
        return made, len(made)
    if kind == "subcubes":
        n = {"three rows": 3, "one row": 1,
             "a parallel list one short": 3}[variant]
        return sc.subcubes(n), n
    texts = {"three rows": ["abcdef ghijkl", "mnopqr", "abcdef"],
             "an empty text among rows": ["abcdef", "", "mnopqr"],
             "one row": ["abcdef"],
             "a parallel list one short": ["abcdef", "mnopqr", "x"]}[variant]
    # A table given to a transformation holds the columns it reads.
    columns = list(good.columns()) if hasattr(good, "columns") else ["text"]
    return vdata.ColumnMap({name: StringColumn(
        [str(i + 1) if name == "id" else text for i, text in
         enumerate(texts)]) for name in columns}), len(texts)


def fitted(value, n, name):
    """A parallel list made n items long by repeating its first item."""
    if name == "ids":
        return list(range(1, n + 1))
    if isinstance(value, np.ndarray):
        return np.resize(value, (n,) + value.shape[1:]) if len(value) else \
            value
    if isinstance(value, (list, tuple)) and value:
        return [value[i % len(value)] for i in range(n)]
    return value


# Where the answers per row are in a call's answer: two calls over several
# models answer one list a model (the models' answers of each row merged
# are one list a row).
ANSWERS = {f"_velmora.tovel.Ovexor.{name}": lambda answer: answer[0]
           for name in ("parallel_inference", "label_probe_multiple_shards")}


def alike_answered(case, n):
    """Whether the call takes n rows that all hold the same columns: a
    refusal of unlike rows is then about the rows."""
    parameters, function, obj, owner, args = live(case)
    at = case["position"]
    full = dict(args[at][0]) if args[at] else {"text": "x y"}
    args[at] = [full] * n
    for i, (name, _, _) in enumerate(parameters[:len(args)]):
        if name in PARALLEL and i != at:
            args[i] = fitted(args[i], n, name)
    if owner in PREPARE:
        PREPARE[owner](obj)
    took, _ = returned(function, *args)
    return took


def run_rows(case):
    target = case["target"]
    parameters, function, obj, owner, args = live(case)
    at = case["position"]
    kind, variant = case["kind"], case["value"]
    args[at], n = rows_of(kind, variant, args[at])
    parallel = [i for i, (name, _, _) in enumerate(parameters[:len(args)])
                if name in PARALLEL and i != at]
    for i in parallel:
        args[i] = fitted(args[i], n - (variant == "a parallel list one short"),
                         parameters[i][0])
    if owner in PREPARE:
        PREPARE[owner](obj)
    if variant == "a parallel list one short" and not parallel:
        return "skipped: no list goes with the rows"
    took, answer = returned(function, *args)
    if not took:
        error = answer
        text = str(error)
        if variant in LACKING and isinstance(error, ValueError) and not (
                ROW_NAMED.search(text) and "'" in text) and \
                alike_answered(case, n):
            raise Outcome("rows", f"refused rows of unlike columns without "
                          f"naming the row and column: {text[:300]}")
        return f"refused {type(error).__name__}: {text[:200]}"
    if variant == "a parallel list one short":
        raise Outcome("rows", f"returned normally for {n} rows and "
                      f"{n - 1} items of {parameters[parallel[0]][0]}")
    got = count(ANSWERS.get(target, lambda a: a)(answer))
    # One row may be answered as one vector, as a single prediction is.
    if got is not None and got != n and not (
            isinstance(answer, tuple) and len(answer) == 2
            and count(answer[0]) == n) and not (
            n == 1 and isinstance(answer, np.ndarray) and answer.ndim == 1):
        raise Outcome("rows", f"{got} answers for {n} rows ({variant})")
    sc.probe(owner, obj)
    return "returned"


def rows_cases():
    found = []
    for target, overloads in sorted(sc.TARGETS.items()):
        owner = sc.class_of(target)
        if owner and sc.BUILDERS.get(owner) is None:
            continue
        for number, parameters in enumerate(overloads):
            place = row_parameter(target, parameters)
            if place is None:
                continue
            at, kind = place
            arity = max(sc.good_arity(target, parameters), at + 1)
            if any(name in PARALLEL for name, _, _ in parameters):
                arity = max(arity, 1 + max(
                    i for i, (name, _, _) in enumerate(parameters)
                    if name in PARALLEL))
            for variant in ROW_VARIANTS[kind]:
                found.append(({"leg": "rows", "target": target,
                               "overload": number, "arity": arity,
                               "position": at, "kind": kind,
                               "value": variant},
                              f"{target} with rows: {variant}"))
    return found


# ------------------------------------------------------------------ pair
# Two arguments wrong at once: each pair of positions, a seeded few of the
# pairs of wrong values (the same few on every run).
PAIR_VALUES = ["None", "nan", "-1", "0", "2**63", "empty list", "empty text",
               "text for a number", "another instance", "inf"]
PAIRS_PER_POSITIONS = 6


def pair_cases():
    found = []
    for target, overloads in sorted(sc.TARGETS.items()):
        owner = sc.class_of(target)
        if owner and sc.BUILDERS.get(owner) is None:
            continue
        for number, parameters in enumerate(overloads):
            required = sc.good_arity(target, parameters)
            for i in range(len(parameters)):
                for j in range(i + 1, len(parameters)):
                    rng = random.Random(zlib.crc32(
                        f"{target}/{number}/{i}/{j}".encode()))
                    values = [(a, b) for a in PAIR_VALUES for b in PAIR_VALUES]
                    for a, b in rng.sample(values, PAIRS_PER_POSITIONS):
                        found.append((
                            {"leg": "pair", "target": target,
                             "overload": number, "arity": max(required, j + 1),
                             "position": i, "value": a, "position2": j,
                             "value2": b},
                            f"{target} with {parameters[i][0]}={a} and "
                            f"{parameters[j][0]}={b}"))
    return found


# ------------------------------------------------------------------- ids
# Each value either comes back as given or is refused; where nothing comes
# back (a label trained on), it is refused.
ID_VALUES = ["4294967296", "4294967301", "18446744073709551621", "7abc",
             "1e3", "-1", "1.7", "12 7"]


def whole(value):
    """The integer a text stands for, or None if it is not a whole number:
    digits, as other tools may also write them (a plus sign, a fraction of
    zeros)."""
    found = re.fullmatch(r"\+?(\d+)(\.0*)?", value)
    return int(found.group(1)) if found and (found.group(2) is None or
                                             len(found.group(2)) > 1) \
        else None


def digits(road):
    """A road for whole numbers only, given the integer they stand for."""
    def run(value):
        given = whole(value)
        if given is None:
            return "skipped: not a whole number"
        return road(value, given)
    return run


def wrapping(road):
    """A road for ids past 32 bits that wrap to one of the ids 0 to 7 a
    held object holds, given the id they wrap to."""
    def run(value):
        given = whole(value)
        if given is None or given < 1 << 32 or given % (1 << 32) > 7:
            return "skipped: not an id past 32 bits of a held one"
        return road(value, given % (1 << 32))
    return run


def ids_back(road, value, got):
    """A finding unless the ids answered are the one given."""
    given = whole(value)
    if given is None or any(g != given for g in got):
        raise Outcome("ids", f"{road}: '{value}' taken, and came back as "
                      f"{sorted(set(got))[:5]}")


def taken(road, value):
    raise Outcome("ids", f"{road}: '{value}' taken without a word")


def trained_refuses(model, path, road, value):
    """A finding unless training the model on the file refuses it."""
    took, _ = returned(model.train, dataset.FileDataSource(path), 0.01, 1,
                       options=quiet())
    if took:
        taken(road, value)


def write(name, header, lines):
    path = sc.out(name)
    with open(path, "w") as f:
        f.write(header + "\n" if header else "")
        f.write("\n".join(lines) + "\n")
    return path


def tokens_of(column_map, name):
    column = column_map[name]
    return [column[i] for i in range(column_map.num_rows())]


def road_to_tokens(value):
    took, got = returned(t.ToTokens("id", "id", dim=4294967295),
                         vdata.ColumnMap({"id": value}))
    if took:
        ids_back("ToTokens", value, tokens_of(got, "id"))


def road_to_token_arrays(value):
    took, got = returned(t.ToTokenArrays("text", "tokens", " ", 4294967295),
                         vdata.ColumnMap({"text": value}))
    # A space splits tokens: "12 7" is the two tokens 12 and 7.
    if took:
        got = [x for row in tokens_of(got, "tokens") for x in row]
        parts = value.split(" ")
        if len(parts) > 1 and all(whole(p) is not None for p in parts):
            if got != [whole(p) for p in parts]:
                raise Outcome("ids", f"ToTokenArrays: '{value}' came back "
                              f"as {got}")
            return
        ids_back("ToTokenArrays", value, got)


def number(value):
    try:
        return int(value)
    except ValueError:
        return float(value) if value.replace(".", "", 1).replace(
            "e", "", 1).lstrip("-").isdigit() else None


def road_token_column(value):
    given = number(value)
    if given is None:
        return "skipped: not a number"
    # A whole number of 32 bits is held as given; any other is refused.
    held = int(given) if given == int(given) and 0 <= given < 1 << 32 \
        else None
    for made in ([given], np.array([given]), np.array([given], np.float64)):
        if isinstance(made, np.ndarray) and made.dtype.kind == "O":
            continue
        for column, first in (
                (lambda: TokenColumn(made, 4294967295), lambda c: c[0]),
                (lambda: vdata.columns.TokenArrayColumn(
                    [list(made)] if not isinstance(made, np.ndarray)
                    else made.reshape(1, 1), 4294967295),
                 lambda c: c[0][0])):
            took, got = returned(column)
            if took and first(got) != held:
                raise Outcome("ids", f"{type(got).__name__} of "
                              f"{type(made).__name__} {value}: came back "
                              f"as {first(got)}")


def docs_csv(value, delimiter=","):
    return write("ids.csv", f"id{delimiter}text",
                 [f"0{delimiter}abcdef ghijkl", f"{value}{delimiter}zzzzzz"])


def retriever_ids(retriever):
    return [i for i, _ in retriever.search("zzzzzz", 10)]


def road_retriever_introduce(value, delimiter=","):
    r = sc.retriever()
    source = vdata.TransformedIterator(
        vdata.CsvIterator(docs_csv(value, delimiter), delimiter),
        t.ToTokens("id", "id", dim=4294967295))
    took, _ = returned(r.introduce, source, ["text"], ["text"])
    if took:
        ids_back("MachRetriever.introduce ("
                 + ("TSV" if delimiter == "\t" else "CSV") + ")",
                 value, [i for i in retriever_ids(r) if i != 0])


def road_retriever_introduce_tsv(value):
    road_retriever_introduce(value, "\t")


def road_retriever_train(value):
    r = sc.retriever()
    took, _ = returned(r.train, docs_csv(value), 0.01, 1, verbose=False)
    if took:
        ids_back("MachRetriever.train (CSV file)",
                 value, [i for i in retriever_ids(r) if i != 0])


@digits
def road_retriever_upvote(value, given):
    r = sc.retriever()
    r.train(sc.fix("docs.csv"), 0.01, 1, verbose=False)
    took, column = returned(TokenColumn, [given], dim=4294967295)
    if not took:
        return "refused in the column"
    took, _ = returned(r.upvote, vdata.ColumnMap({
        "text": StringColumn(["zzzzzz"]), "id": column}),
        learning_rate=0.01)
    if took:
        taken("MachRetriever.upvote of an unknown id", value)


@digits
def road_inverted_index(value, given):
    index = search.InvertedIndex()
    took, _ = returned(index.index, [given], ["zzzzzz"])
    if took:
        ids_back("InvertedIndex.index", value,
                 [i for i, _ in index.query("zzzzzz", 5)])


def mach_csv(value):
    return write("mach.csv", "text,label",
                 ["abcdef ghijkl,0", f"zzzzzz,{value}"])


def mach_ids(model):
    return [i for i, _ in model.predict({"text": "zzzzzz"}, top_k=10)
            if i != 0]


def road_mach_introduce_documents(value):
    model = sc.mach_ovexor()
    took, _ = returned(model.introduce_documents,
                       dataset.FileDataSource(mach_csv(value)), ["text"],
                       ["text"])
    if took:
        ids_back("Ovexor (MACH) introduce_documents (CSV)", value,
                 mach_ids(model))


def road_mach_train(value):
    model = sc.mach_ovexor()
    took, _ = returned(model.train, dataset.FileDataSource(mach_csv(value)),
                       0.01, 1, options=quiet())
    if took:
        ids_back("Ovexor (MACH) train (CSV)", value, mach_ids(model))


def road_mach_introduce_document(value):
    given = whole(value)
    model = sc.mach_ovexor()
    took, _ = returned(model.introduce_document, {"text": "zzzzzz"},
                       ["text"], ["text"], given if given is not None
                       else value)
    if took:
        ids_back("Ovexor (MACH) introduce_document", value, mach_ids(model))


def road_classifier_label(value):
    model = sc.ovexor()
    path = write("labels.csv", "text,label", ["abcdef,0", f"zzzzzz,{value}"])
    trained_refuses(model, path, "Ovexor integer label of a 4-class model (CSV)", value)


def road_svm_label(value):
    path = write("ids.svm", None, ["1 1:0.5", f"{value} 2:1.0"])
    model = tovel.Ovexor(file_format="svm", n_target_classes=4,
                         input_dim=8)
    trained_refuses(model, path, "Ovexor (SVM) label", value)


def road_svm_feature(value):
    path = write("ids.svm", None, ["1 1:0.5", f"0 {value}:1.0"])
    took, _ = returned(dataset.load_tovel_svm_dataset, path, 2)
    if took:
        taken("load_tovel_svm_dataset feature index", value)


def road_click_through(value):
    path = write("ids.clicks", None, ["1\t0.5\t0.25\t3\t4",
                                      f"0\t0.1\t0.2\t{value}\t6"])
    took, got = returned(dataset.load_click_through_dataset, path, 2, 2, 2)
    if took:
        ids_back("load_click_through_dataset categorical feature", value,
                 got[1][0][1].to_numpy()[0][:1].tolist())


def road_click_label(value):
    path = write("ids.clicks", None, ["1\t0.5\t0.25\t3\t4",
                                      f"{value}\t0.1\t0.2\t5\t6"])
    took, _ = returned(dataset.load_click_through_dataset, path, 2, 2, 2)
    if took:
        taken("load_click_through_dataset label", value)


def road_json(value):
    path = write("ids.jsonl", None, ['{"id": "1"}', '{"id": "%s"}' % value])
    rows = vdata.TransformedIterator(
        vdata.JsonIterator(dataset.FileDataSource(path), ["id"]),
        t.ToTokens("id", "id", dim=4294967295))
    took, got = returned(rows.next)
    if took and got is not None:
        ids_back("JsonIterator then ToTokens", value,
                 tokens_of(got, "id")[1:])


def road_generative_lines(value):
    model = sc.generative()
    path = write("lines.jsonl", None, ['{"target": "1 2 3 4 5 %s"}' % value]
                 * 4)
    took, _ = returned(model.train, dataset.FileDataSource(path), 0.01, 1, 4)
    if took:
        taken("GenerativeModel.train target tokens (JSONL)", value)


def road_numerical_column(value):
    if whole(value) is not None or number(value) is not None:
        return "skipped: a number"
    model = tovel.Ovexor(
        data_types={"x": types.numerical((0.0, 10.0)),
                    "label": types.categorical()},
        target="label", n_target_classes=2, integer_target=True,
        options={"input_dim": 64, "embedding_dimension": 4})
    path = write("numbers.csv", "x,label", ["1,0", f"{value},1"])
    trained_refuses(model, path, "Ovexor numerical feature column (CSV)", value)


def road_date_column(value):
    model = tovel.Ovexor(
        data_types={"day": types.date(), "label": types.categorical()},
        target="label", n_target_classes=2, integer_target=True,
        options={"input_dim": 64, "embedding_dimension": 4})
    path = write("dates.csv", "day,label", ["1999-02-03,0", f"{value},1"])
    trained_refuses(model, path, "Ovexor date feature column (CSV)", value)


def held_retriever():
    """A retriever holding the ids 0 to 7, trained on them."""
    r = sc.retriever()
    r.train(write("held.csv", "id,text", [f"{i},{text_of(i)}"
                                          for i in range(8)]), 0.01, 1,
            verbose=False)
    return r


@wrapping
def road_retriever_erase(value, wrapped):
    r = held_retriever()
    took, _ = returned(r.erase, [whole(value)])
    if took:
        ids = [i for i, _ in r.search("common words", 20)]
        if wrapped not in ids:
            raise Outcome("ids", f"MachRetriever.erase of '{value}' erased "
                          f"{wrapped}")


@digits
def road_retriever_rank(value, given):
    r = held_retriever()
    took, got = returned(r.rank, "common words", {given}, 5)
    if took:
        ids_back("MachRetriever.rank candidates", value,
                 [i for i, _ in got])


def held_mach():
    """An Ovexor (MACH) holding the ids 0 to 7, trained on them."""
    model = sc.mach_ovexor()
    model.train(dataset.FileDataSource(write(
        "held-mach.csv", "text,label", [f"{text_of(i)},{i}"
                                        for i in range(8)])), 0.01, 1,
        options=quiet())
    return model


@wrapping
def road_mach_forget(value, wrapped):
    model = held_mach()
    took, _ = returned(model.forget, whole(value))
    if took and model.get_index().num_entities() != 8:
        raise Outcome("ids", f"Ovexor (MACH) forget of '{value}' forgot "
                      f"{wrapped}")


@digits
def road_mach_upvote(value, given):
    model = held_mach()
    took, _ = returned(model.upvote, [("common words", given)],
                       learning_rate=0.01)
    if took and given > 7:
        taken("Ovexor (MACH) upvote of an unknown id", value)


@digits
def road_mach_score(value, given):
    model = held_mach()
    took, got = returned(model.score_batch, [{"text": "common words"}],
                         [[given]])
    if took:
        ids_back("Ovexor (MACH) score_batch classes", value,
                 [i for i, _ in got[0]])


@digits
def road_index_remove(value, given):
    index = search.InvertedIndex()
    index.index(list(range(8)), [text_of(i) for i in range(8)])
    took, _ = returned(index.remove, [given])
    if took and len(index.query("common words", 20)) != 8:
        raise Outcome("ids", f"InvertedIndex.remove of '{value}' removed "
                      f"another id")


@digits
def road_generate(value, given):
    took, _ = returned(sc.generative().generate, [1, given, 3],
                       max_predictions=2, beam_width=2)
    if took:
        taken("GenerativeModel.generate input token", value)


ID_ROADS = {
    "ToTokens": road_to_tokens,
    "ToTokenArrays": road_to_token_arrays,
    "TokenColumn": road_token_column,
    "MachRetriever.introduce (CSV)": road_retriever_introduce,
    "MachRetriever.introduce (TSV)": road_retriever_introduce_tsv,
    "MachRetriever.train (CSV file)": road_retriever_train,
    "MachRetriever.upvote": road_retriever_upvote,
    "InvertedIndex.index": road_inverted_index,
    "Ovexor MACH introduce_documents": road_mach_introduce_documents,
    "Ovexor MACH introduce_document": road_mach_introduce_document,
    "Ovexor MACH train": road_mach_train,
    "Ovexor label": road_classifier_label,
    "Ovexor SVM label": road_svm_label,
    "SVM feature index": road_svm_feature,
    "JsonIterator": road_json,
    "click-through categorical feature": road_click_through,
    "click-through label": road_click_label,
    "GenerativeModel lines": road_generative_lines,
    "numerical column": road_numerical_column,
    "MachRetriever.erase": road_retriever_erase,
    "MachRetriever.rank": road_retriever_rank,
    "Ovexor MACH forget": road_mach_forget,
    "Ovexor MACH upvote": road_mach_upvote,
    "Ovexor MACH score_batch": road_mach_score,
    "InvertedIndex.remove": road_index_remove,
    "GenerativeModel.generate": road_generate,
}
# Dates past the calendar, beside the values above.
DATE_VALUES = ["1999-02-30", "1999-13-01", "1999-02-03x", "99999-01-01"]


def ids_cases():
    found = []
    for road in ID_ROADS:
        for value in ID_VALUES:
            found.append(({"leg": "ids", "target": f"ids: {road}",
                           "road": road, "value": value},
                          f"{road} given '{value}'"))
    for value in DATE_VALUES:
        found.append(({"leg": "ids", "target": "ids: date column",
                       "road": "date column", "value": value},
                      f"date column given '{value}'"))
    return found


def run_ids(case):
    REFUSED.clear()
    road = road_date_column if case["road"] == "date column" else \
        ID_ROADS[case["road"]]
    said = road(case["value"])
    return said or ("refused " + REFUSED[-1] if REFUSED else "returned")


# --------------------------------------------------------------- numbers
# Numbers as other tools write them: a whole number with a fraction of zeros
# or a plus sign reads as the plain one on every road of ids, labels and
# tokens; numbers too small for a normal float read as the nearest float and
# ones too large are refused on every road of floats, and every such road
# treats nan and inf alike.
WRITTEN_WHOLE = [("3", "3.0"), ("3", "3.00"), ("3", "+3"),
                 ("4294967299", "4294967299.0")]
TINY = ["1e-40", "3.2e-58", "1e-300", "-1e-40"]
HUGE = ["1e40", "-1e40", "1e400"]
NOT_FINITE = ["nan", "inf", "-inf"]


def outcome_of(road, value):
    """What a road of the ids leg made of a value: "taken", "refused: " and
    the reason, or what the road saw of it with the value written V (its
    checks are made for ids that must be refused, so a good one may trip
    them: the plain and the written form must trip them alike)."""
    REFUSED.clear()
    try:
        said = road(value)
    except Outcome as outcome:
        if "taken without a word" in outcome.detail:
            return "taken"
        return "seen: " + outcome.detail.replace(f"'{value}'", "V")
    except Exception as error:
        return f"seen: {type(error).__name__}: " + \
            str(error).replace(f"'{value}'", "V")
    if said and said.startswith("skipped"):
        return said
    return "refused: " + REFUSED[-1] if REFUSED else "taken"


def decimals_of(value):
    return t.ToDecimals("x", "x")(vdata.ColumnMap({"x": StringColumn([value])}))


def decimals_road(value):
    took, got = returned(decimals_of, value)
    if took:
        # NaN is a missing value, read as an empty cell is.
        expected = np.float32(decimals_of("")["x"][0]) if math.isnan(
            float(value)) else np.float32(float(value))
        read = np.float32(got["x"][0])
        if read != expected:
            raise Outcome("numbers", f"ToDecimals read '{value}' as {read!r},"
                          f" not {expected!r}")


def numerical_feature_road(value):
    model = tovel.Ovexor(
        data_types={"x": types.numerical((0.0, 10.0)),
                    "label": types.categorical()},
        target="label", n_target_classes=2, integer_target=True,
        options={"input_dim": 64, "embedding_dimension": 4})
    returned(model.train, dataset.FileDataSource(write(
        "numbers.csv", "x,label", ["1,0", f"{value},1"])), 0.01, 1,
        options=quiet())


def regression_target_road(value):
    model = tovel.Ovexor(
        data_types={"text": types.text(), "y": types.numerical((-1.0, 10.0))},
        target="y", n_target_classes=8,
        options={"input_dim": 64, "embedding_dimension": 4})
    returned(model.train, dataset.FileDataSource(write(
        "targets.csv", "text,y", ["abc,1", f"def,{value}"])), 0.01, 1,
        options=quiet())


def svm_value_road(value):
    returned(dataset.load_tovel_svm_dataset,
             write("values.svm", None, ["1 1:0.5", f"0 2:{value}"]), 2)


def click_dense_road(value):
    returned(dataset.load_click_through_dataset,
             write("values.clicks", None, ["1\t0.5\t0.25\t3\t4",
                                           f"0\t{value}\t0.2\t5\t6"]),
             2, 2, 2)


FLOAT_ROADS = {
    "ToDecimals": decimals_road,
    "Ovexor numerical feature column (CSV)": numerical_feature_road,
    "Ovexor regression target (CSV)": regression_target_road,
    "load_tovel_svm_dataset value": svm_value_road,
    "load_click_through_dataset dense feature": click_dense_road,
}


def numbers_cases():
    found = []
    for road in ID_ROADS:
        for plain, written in WRITTEN_WHOLE:
            found.append(({"leg": "numbers", "target": f"numbers: {road}",
                           "road": road, "value": written, "plain": plain},
                          f"{road} given '{written}' beside '{plain}'"))
    for road in FLOAT_ROADS:
        for value in TINY + HUGE:
            found.append(({"leg": "numbers", "target": f"numbers: {road}",
                           "road": road, "value": value},
                          f"{road} given '{value}'"))
    for value in NOT_FINITE:
        found.append(({"leg": "numbers", "target": "numbers: float roads",
                       "road": None, "value": value},
                      f"every road of floats given '{value}'"))
    return found


def run_numbers(case):
    value = case["value"]
    if case["road"] in ID_ROADS:
        road = ID_ROADS[case["road"]]
        plain, written = outcome_of(road, case["plain"]), \
            outcome_of(road, value)
        kind = lambda said: said if said.startswith("seen") else \
            said.split(":")[0]  # noqa: E731
        if kind(plain) != kind(written):
            raise Outcome("numbers", f"{case['road']}: '{case['plain']}' "
                          f"{plain}, but '{value}' {written}")
        return written
    if case["road"] is None:
        seen = {road: outcome_of(FLOAT_ROADS[road], value).split(":")[0]
                for road in FLOAT_ROADS}
        if len(set(seen.values())) > 1:
            raise Outcome("numbers", f"'{value}' is read unlike on the roads "
                          f"of floats: {seen}")
        return f"{next(iter(seen.values()))} on every road"
    said = outcome_of(FLOAT_ROADS[case["road"]], value)
    if (value in TINY) != (said == "taken"):
        raise Outcome("numbers", f"{case['road']}: '{value}' {said}, where "
                      + ("a number too small for a normal float reads as the"
                         " nearest float" if value in TINY else
                         "a number past the floats is refused"))
    return said


# --------------------------------------------------------------- returns
# Settings that reach a call's answer only when the one given beside them
# is right: a count sketch's rows and density, which a dragon vector does
# not read alike. Whatever compress takes must decompress to a finite
# vector of the length given.
COMPRESS = [(scheme, density, rows) for scheme in ("dragon", "count_sketch")
            for density in (0.5, 1.0, 0.0, -1.0, math.nan, 2.0)
            for rows in (0, 1, 3)]


# An index's settings: what it takes, it ranks an exact match first with.
BM25 = [(k1, b) for k1 in (1.2, 0.0, -1.0, math.nan)
        for b in (0.75, 0.0, 1.0, 5.0, -0.5, math.nan)]
# The cutoff's share and the scoring cap, which act once the index holds
# more than 1000 documents.
CUTOFF = [(frac, cap) for frac in (0.2, 1.0, 0.0, -1.0, math.nan, 2.0)
          for cap in (10000, 1, 0)]


def returns_cases():
    return [({"leg": "returns", "target": "_velmora.tovel.compression.compress",
              "scheme": scheme, "density": density, "rows": rows},
             f"compress {scheme} of density {density} and "
             f"sample_population_size {rows}, then decompress")
            for scheme, density, rows in COMPRESS] + [
        ({"leg": "returns", "target": "_velmora.search.InvertedIndex",
          "k1": k1, "b": b},
         f"InvertedIndex(k1={k1}, b={b}) asked for an exact match")
        for k1, b in BM25] + [
        ({"leg": "returns", "target": "_velmora.search.InvertedIndex",
          "idf_cutoff_frac": frac, "max_docs_to_score": cap},
         f"InvertedIndex(idf_cutoff_frac={frac}, max_docs_to_score={cap}) "
         f"of 1001 documents asked for an exact match")
        for frac, cap in CUTOFF]


def run_bm25(case):
    took, index = returned(search.InvertedIndex, k1=case["k1"], b=case["b"])
    if not took:
        return "refused " + REFUSED[-1]
    if not (case["k1"] >= 0 and 0 <= case["b"] <= 1):
        raise Outcome("setting taken", f"InvertedIndex took k1={case['k1']}, "
                      f"b={case['b']}")
    index.index([1, 2, 3], ["red apples and pears", "red red red wine "
                            "cellar door key", "green pears"])
    found = index.query("red apples and pears", 3)
    if not found or found[0][0] != 1 or sc.holds_nan([s for _, s in found]):
        raise Outcome("nan returned" if sc.holds_nan(found) else "state",
                      f"the exact match 1 was answered as {found}")
    return "returned"


def run_cutoff(case):
    frac, cap = case["idf_cutoff_frac"], case["max_docs_to_score"]
    took, index = returned(search.InvertedIndex, idf_cutoff_frac=frac,
                           max_docs_to_score=cap, stem=False)
    if not took:
        return "refused " + REFUSED[-1]
    if not (0 < frac <= 1 and cap >= 1):
        raise Outcome("setting taken", f"InvertedIndex took idf_cutoff_frac="
                      f"{frac}, max_docs_to_score={cap}")
    index.index(list(range(1001)), ["red apples and pears"] +
                [f"filler{i} pears" for i in range(1000)])
    found = index.query("red apples and pears", 3)
    if not found or found[0][0] != 0 or sc.holds_nan([s for _, s in found]):
        raise Outcome("nan returned" if sc.holds_nan(found) else "state",
                      f"the exact match 0 was answered as {found}")
    return "returned"


def run_returns(case):
    if "k1" in case:
        return run_bm25(case)
    if "idf_cutoff_frac" in case:
        return run_cutoff(case)
    compression = tovel.compression
    vector = np.linspace(-1, 1, 40, dtype=np.float32)
    took, packed = returned(compression.compress, vector, case["scheme"],
                            case["density"], 1, case["rows"])
    if not took:
        return "refused " + REFUSED[-1]
    # A sketch may hold more buckets than entries; no scheme takes none.
    if not 0 < case["density"] <= (1 if case["scheme"] == "dragon" else
                                   math.inf):
        raise Outcome("setting taken", f"compress took a density of "
                      f"{case['density']}")
    took, back = returned(compression.decompress, packed)
    if not took:
        return "refused in decompress " + REFUSED[-1]
    if sc.holds_nan(back) or len(back) != len(vector):
        raise Outcome("nan returned", f"took density {case['density']} and "
                      f"{case['rows']} rows, decompressed to "
                      f"{np.asarray(back)[:4]} of {len(back)} for 40")
    return "returned"


# --------------------------------------------------------------- programs
# A program is a seeded sequence of calls on one live object. Its shadow is
# what the object should hold (documents by id, or the answers of the last
# training); after every call the object's answers are checked against it.
PROGRAM_STEPS = 6


class Program:
    """One object, its shadow and the calls made so far."""

    def __init__(self, rng):
        self.rng, self.done, self.next_id = rng, [], 0

    def fresh_ids(self, n):
        ids = list(range(self.next_id, self.next_id + n))
        self.next_id += n
        return ids

    def drop(self, remove):
        """Removes a seeded few of the documents held; their ids."""
        ids = self.rng.sample(sorted(self.shadow),
                              self.rng.randint(1, len(self.shadow)))
        remove(ids)
        for i in ids:
            del self.shadow[i]
        return ids

    def state(self, what):
        raise Outcome("state", f"after {' -> '.join(self.done)}: {what}")

    def saved(self):
        """The object's saved bytes, or None where it has no saved form
        that repeats."""
        return None

    def refused(self, call):
        """Makes a call that must be refused for one of its items; the
        object then saves what it saved before (the check against the
        shadow follows, as after every call)."""
        before = self.saved()
        try:
            call()
        except Exception as error:
            sc.check_error(error, "")
            self.done[-1] += " (refused)"
        else:
            self.state("the call was taken")
        if before is not None and self.saved() != before:
            self.state("the refused call changed what the object saves")

    def saved_by(self, save):
        """Bytes saved twice alike by save(path), else None."""
        path = sc.out("before-refusal.bin")
        alike = []
        for _ in range(2):
            save(path)
            with open(path, "rb") as f:
                alike.append(f.read())
        return alike[0] if alike[0] == alike[1] else None

    def run(self):
        for _ in range(PROGRAM_STEPS):
            ops = [op for op in self.ops() if op[1]()]
            name, _, do = ops[self.rng.randrange(len(ops))]
            self.done.append(name)
            try:
                do()
            except Finished:
                break
            self.check()
        return " -> ".join(self.done)


class Finished(Exception):
    """A program's last call has been checked."""


def text_of(i):
    # A word of its own, and words all documents share.
    return f"uniq{i}q common words"


class IndexProgram(Program):
    """InvertedIndex: index, update, remove, index a removed id again,
    save and load."""

    def __init__(self, rng):
        super().__init__(rng)
        self.index, self.shadow, self.removed = search.InvertedIndex(), {}, []

    def ops(self):
        return [("index", lambda: True, self.add),
                ("update", lambda: bool(self.shadow), self.update),
                ("remove", lambda: bool(self.shadow), self.remove),
                ("index a removed id", lambda: bool(self.removed),
                 self.again),
                ("index new ids and a held one", lambda: bool(self.shadow),
                 self.add_held),
                ("index a new id twice", lambda: True, self.add_twice),
                ("update a held id and a missing one",
                 lambda: bool(self.shadow), self.update_missing),
                ("save and load", lambda: True, self.reload)]

    def saved(self):
        return self.saved_by(self.index.save)

    def add_held(self):
        ids = self.fresh_ids(2) + [self.rng.choice(sorted(self.shadow))]
        self.refused(lambda: self.index.index(ids, [text_of(i) for i in ids]))

    def add_twice(self):
        ids = self.fresh_ids(1) * 2
        self.refused(lambda: self.index.index(ids, [text_of(i) for i in ids]))

    def update_missing(self):
        ids = [self.rng.choice(sorted(self.shadow))] + self.fresh_ids(1)
        self.refused(lambda: self.index.update(
            ids, [f"extra{i}x" for i in ids], ignore_missing_ids=False))

    def add(self, ids=None):
        ids = ids or self.fresh_ids(self.rng.randint(1, 3))
        self.index.index(ids, [text_of(i) for i in ids])
        self.shadow.update({i: text_of(i) for i in ids})

    def update(self):
        i = self.rng.choice(sorted(self.shadow))
        self.index.update([i], [f"extra{i}x"])
        self.shadow[i] += f" extra{i}x"

    def remove(self):
        self.removed += self.drop(self.index.remove)

    def again(self):
        i = self.removed.pop()
        self.add([i])

    def reload(self):
        self.index.save(sc.out("index.bin"))
        self.index = search.InvertedIndex.load(sc.out("index.bin"))

    def check(self):
        k = len(self.shadow) + 3
        for i in sorted(self.shadow) + self.removed:
            for word in [f"uniq{i}q"] + ([f"extra{i}x"] if "extra" in
                                         self.shadow.get(i, "") else []):
                got = [j for j, _ in self.index.query(word, k)]
                if not set(got) <= set(self.shadow):
                    self.state(f"'{word}' found ids {got} of which only "
                               f"{sorted(self.shadow)} are indexed")
                if i in self.shadow and got[:1] != [i]:
                    self.state(f"'{word}' found {got}, not first {i}")
        got = [j for j, _ in self.index.query("common words", k)]
        if sorted(got) != sorted(self.shadow):
            self.state(f"'common words' found {sorted(got)}, not the "
                       f"indexed {sorted(self.shadow)}")


def id_tokens():
    return t.ToTokens("id", "id", dim=4294967295)


class RetrieverProgram(Program):
    """MachRetriever: introduce, erase, introduce an erased id again, train,
    upvote, clear, save and load. Its 8 buckets are all scored, so a search
    of enough documents finds every one the retriever holds."""

    def __init__(self, rng):
        super().__init__(rng)
        self.r, self.shadow, self.erased = sc.retriever(), {}, []
        # An upvote draws balancing rows from those training kept.
        self.trained = False

    def ops(self):
        held = lambda: bool(self.shadow)  # noqa: E731
        return [("introduce", lambda: True, self.introduce),
                ("erase", held, self.erase),
                ("introduce an erased id", lambda: bool(self.erased),
                 self.again),
                ("train", lambda: True, self.train),
                ("upvote", lambda: self.trained and bool(self.shadow),
                 self.upvote),
                ("clear", held, self.clear),
                ("erase a held id and an unknown one", held,
                 self.erase_unknown),
                ("save and load", lambda: True, self.reload)]

    def saved(self):
        return self.saved_by(self.r.save)

    def erase_unknown(self):
        ids = [self.rng.choice(sorted(self.shadow))] + self.fresh_ids(1)
        self.refused(lambda: self.r.erase(ids))

    def csv(self, ids):
        return write("program.csv", "id,text",
                     [f"{i},{text_of(i)}" for i in ids])

    def introduce(self, ids=None):
        ids = ids or self.fresh_ids(self.rng.randint(1, 3))
        self.r.introduce(vdata.TransformedIterator(
            vdata.CsvIterator(self.csv(ids)), id_tokens()), ["text"], ["text"])
        self.shadow.update({i: text_of(i) for i in ids})

    def erase(self):
        self.erased += self.drop(self.r.erase)

    def again(self):
        self.introduce([self.erased.pop()])

    def train(self):
        ids = sorted(self.shadow) + self.fresh_ids(1)
        self.r.train(self.csv(ids), 0.01, 1, verbose=False)
        self.shadow.update({i: text_of(i) for i in ids})
        self.trained = True

    def upvote(self):
        i = self.rng.choice(sorted(self.shadow))
        self.r.upvote(vdata.ColumnMap({
            "text": StringColumn([f"uniq{i}q"]),
            "id": TokenColumn([i], dim=4294967295)}), learning_rate=0.01)

    def clear(self):
        self.r.clear()
        self.erased += sorted(self.shadow)
        self.shadow = {}

    def reload(self):
        self.r.save(sc.out("retriever.bin"))
        self.r = tovel.MachRetriever.load(sc.out("retriever.bin"))

    def check(self):
        k = len(self.shadow) + len(self.erased) + 3
        for query in ["common words"] + [f"uniq{i}q" for i in self.shadow]:
            found = self.r.search(query, k)
            got = [i for i, _ in found]
            if sorted(got) != sorted(self.shadow):
                self.state(f"search('{query}') found {sorted(got)}, not the "
                           f"documents held {sorted(self.shadow)}")
            if sc.holds_nan([s for _, s in found]):
                self.state(f"search('{query}') scores hold NaN")


class MachProgram(Program):
    """Ovexor (MACH): introduce_documents, introduce_document, forget,
    clear_index, train, upvote, save and load; the index holds the shadow's
    ids and the model answers no other."""

    def __init__(self, rng):
        super().__init__(rng)
        self.m, self.shadow, self.forgotten = sc.mach_ovexor(), set(), []
        # An upvote draws balancing rows from those training or
        # introduce_documents kept; clear_index empties them.
        self.kept = False

    def ops(self):
        held = lambda: bool(self.shadow)  # noqa: E731
        return [("introduce_documents", lambda: True, self.introduce),
                ("introduce_document", lambda: True, self.introduce_one),
                ("forget", held, self.forget),
                ("introduce a forgotten id", lambda: bool(self.forgotten),
                 self.again),
                ("clear_index", held, self.clear),
                ("train", lambda: True, self.train),
                ("upvote", lambda: self.kept and bool(self.shadow),
                 self.upvote),
                ("introduce_documents of a file that reuses a held label",
                 lambda: bool(self.shadow) and len(self.shadow) < 10,
                 self.introduce_held),
                ("save and load", lambda: True, self.reload)]

    def saved(self):
        return self.saved_by(self.m.save)

    def introduce_held(self):
        ids = self.fresh_ids(1) + [self.rng.choice(sorted(self.shadow))]
        self.refused(lambda: self.m.introduce_documents(
            self.source(ids), ["text"], ["text"]))

    def source(self, ids):
        return dataset.FileDataSource(write(
            "mach-program.csv", "text,label",
            [f"{text_of(i)},{i}" for i in ids]))

    def introduce(self, ids=None):
        ids = ids or self.fresh_ids(self.rng.randint(1, 3))
        self.m.introduce_documents(self.source(ids), ["text"], ["text"])
        self.held(ids)
        self.kept = True

    def introduce_one(self):
        i = self.fresh_ids(1)[0]
        self.m.introduce_document({"text": text_of(i)}, ["text"], ["text"], i)
        self.held([i])

    def held(self, ids):
        # A forgotten id given again is held, no longer forgotten.
        self.shadow.update(ids)
        self.forgotten = [i for i in self.forgotten if i not in ids]

    def forget(self):
        i = self.rng.choice(sorted(self.shadow))
        self.m.forget(i)
        self.shadow.discard(i)
        self.forgotten.append(i)

    def again(self):
        self.introduce([self.forgotten.pop()])

    def clear(self):
        self.m.clear_index()
        self.forgotten += sorted(self.shadow)
        self.shadow, self.kept = set(), False

    def train(self):
        # Ids of a 10-class model: train adds the ones it has not seen.
        ids = [i for i in sorted(self.shadow) if i < 10] or [0]
        self.m.train(self.source(ids), 0.01, 1, options=quiet())
        self.shadow.update(ids)
        self.kept = True
        self.forgotten = [i for i in self.forgotten if i not in ids]

    def upvote(self):
        i = self.rng.choice(sorted(self.shadow))
        self.m.upvote([(f"uniq{i}q", i)], learning_rate=0.01)

    def reload(self):
        self.m.save(sc.out("mach.bin"))
        self.m = tovel.Ovexor.load(sc.out("mach.bin"))

    def fresh_ids(self, n):
        # A 10-class model's ids, below its class count.
        ids = super().fresh_ids(n)
        return [i % 10 for i in ids if i % 10 not in self.shadow] or \
            [next(i for i in range(10) if i not in self.shadow)] \
            if len(self.shadow) < 10 else []

    def check(self):
        held = self.m.get_index().num_entities()
        if held != len(self.shadow):
            self.state(f"the index holds {held} ids, not the "
                       f"{len(self.shadow)} of {sorted(self.shadow)}")
        rows = [{"text": f"uniq{i}q"} for i in sorted(self.shadow)] or \
            [{"text": "common words"}]
        answers = self.m.predict_batch(rows)
        if len(answers) != len(rows):
            self.state(f"{len(answers)} answers for {len(rows)} rows")
        for answer in answers:
            got = {i for i, _ in answer}
            if not got <= self.shadow:
                self.state(f"answered ids {sorted(got)} beside the ids held "
                           f"{sorted(self.shadow)}")
            if sc.holds_nan([s for _, s in answer]):
                self.state("scores hold NaN")


def doc_embeddings(i):
    """Two rows of a document's own, distinct for the first ids."""
    rows = np.zeros((2, sc.DOC_DIM), np.float32)
    rows[0, i % sc.DOC_DIM] = rows[1, (3 * i + 1) % sc.DOC_DIM] = 1
    return rows


class DocProgram(Program):
    """DocRetrieval: add documents, serialise and read back; each document
    is found for its own embeddings and keeps its text. (It cannot delete
    or replace a document.)"""

    def __init__(self, rng):
        super().__init__(rng)
        self.d, self.shadow = sc.doc_retrieval(), {}

    def ops(self):
        return [("add_doc", lambda: self.next_id < 6, self.add),
                ("add_doc of a held id", lambda: bool(self.shadow),
                 self.add_held),
                ("serialize and read back", lambda: True, self.reload)]

    def add_held(self):
        key = self.rng.choice(sorted(self.shadow))
        self.refused(lambda: self.d.add_doc(key, "another text",
                                            doc_embeddings(int(key) + 1)))

    def add(self):
        for i in self.fresh_ids(self.rng.randint(1, 2)):
            self.d.add_doc(str(i), f"text {i}", doc_embeddings(i))
            self.shadow[str(i)] = f"text {i}"

    def reload(self):
        self.d.serialize_to_file(sc.out("docs.bin"))
        self.d = search.DocRetrieval.deserialize_from_file(sc.out("docs.bin"))

    def check(self):
        for key, text in self.shadow.items():
            if self.d.get_doc(key) != text:
                self.state(f"get_doc('{key}') is {self.d.get_doc(key)!r}, "
                           f"not {text!r}")
            found = self.d.query(doc_embeddings(int(key)),
                                 len(self.shadow) + 2)
            got = [str(row[0]) for row in found]
            # The search is approximate: the document is among the
            # answers, not always first.
            if key not in got or not set(got) <= set(self.shadow):
                self.state(f"its own embeddings found {got} for '{key}' of "
                           f"{sorted(self.shadow)}")


class ModelProgram(Program):
    """A trained model's answers: unchanged by save and load, pickling and
    setting its own parameters; training after any of them works and gives
    finite answers."""

    def __init__(self, rng):
        super().__init__(rng)
        self.m = self.make()
        self.answers = self.ask()

    def ops(self):
        return [("train", lambda: True, self.train),
                ("train at a rate of 2**63", lambda: True, self.spoil),
                ("save and load", lambda: True, self.reload),
                ("pickle", lambda: True, self.pickle),
                ("set its own parameters", lambda: self.has_parameters(),
                 self.parameters)]

    def has_parameters(self):
        return hasattr(self.m, "get_parameters")

    def train(self, rate=0.01):
        self.fit(rate)
        self.answers = self.ask()
        if sc.holds_nan(self.answers):
            self.state("answers hold NaN after training")

    def spoil(self):
        # A rate of 2**63 may be taken (its update finite) or refused; after
        # it the model answers finite values or says that it cannot, and a
        # clean call is never told to lower the rate, which cannot help.
        # The program ends here.
        try:
            self.fit(float(1 << 63))
        except ValueError as error:
            sc.check_error(error, "")
            self.done[-1] += " (refused)"
        spoilt = False
        for name, call, scores in (
                ("asked", self.ask, True),
                ("trained at 0.01", lambda: self.fit(0.01), False),
                ("asked again", self.ask, True),
                ("asked for a class", self.choose, False)):
            try:
                answer = call()
            except ValueError as error:
                sc.check_error(error, "")
                if "Lower the learning rate" in str(error):
                    self.state(f"{name}, it was told to lower the learning "
                               f"rate: {str(error)[:200]}")
                spoilt = spoilt or scores
                continue
            # Its scores may say so themselves; a choice from them may not.
            if sc.holds_nan(answer) and scores:
                spoilt = True
            elif sc.holds_nan(answer):
                self.state(f"{name}, it answered NaN without a word")
            if spoilt and name == "asked for a class":
                self.state(f"{name}, it chose {str(answer)[:100]} from "
                           f"scores that are not finite")
        raise Finished()

    def choose(self):
        """A class, id or token chosen from the model's scores."""
        return self.ask()

    def reload(self):
        self.m.save(sc.out("model.bin"))
        self.m = type(self.m).load(sc.out("model.bin"))

    def pickle(self):
        import pickle
        self.m = pickle.loads(pickle.dumps(self.m))

    def parameters(self):
        self.m.set_parameters(self.m.get_parameters())

    def check(self):
        now = self.ask()
        if self.done[-1] != "train" and not same(now, self.answers):
            self.state(f"answers changed from {str(self.answers)[:200]} to "
                       f"{str(now)[:200]}")


def same(a, b):
    if isinstance(a, np.ndarray) or isinstance(b, np.ndarray):
        return np.array_equal(np.asarray(a), np.asarray(b), equal_nan=True)
    if isinstance(a, (list, tuple)) and isinstance(b, (list, tuple)):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    return a == b


ROWS = [{"text": "word1 common2"}, {"text": "word3"}]


class ClassifierProgram(ModelProgram):
    def make(self):
        return sc.ovexor()

    def ops(self):
        return super().ops() + [
            ("train on rows whose last label is past the classes",
             lambda: True, self.bad_last_row)]

    def bad_last_row(self):
        with open(sc.fix("train.csv")) as f:
            lines = f.read().splitlines()
        path = write("bad-last-label.csv", lines[0], lines[1:] + ["word1,4"])
        self.refused(lambda: self.m.train(dataset.FileDataSource(path), 0.01,
                                          1, options=quiet()))

    def saved(self):
        return self.saved_by(self.m.save)

    def fit(self, rate):
        self.m.train(sc.source(), rate, 1, options=quiet())

    def ask(self):
        return self.m.predict_batch(ROWS)

    def choose(self):
        return self.m.predict_batch(ROWS, return_predicted_class=True)


class GenerativeProgram(ModelProgram):
    def make(self):
        return sc.generative()

    def has_parameters(self):
        return False

    def fit(self, rate):
        self.m.train(dataset.FileDataSource(sc.fix("lines.jsonl")), rate, 1,
                     4)

    def ask(self):
        return self.m.generate([1, 2, 3], max_predictions=3, beam_width=2)


class EmbeddingProgram(ModelProgram):
    def make(self):
        return sc.embedding()

    def has_parameters(self):
        return False

    def fit(self, rate):
        self.m.train_on_patches(sc.subcubes(), [("a", 0, 0, 0),
                                                ("a", 0, 0, 1)], rate, 2,
                                [], None)

    def ask(self):
        return self.m.embeddings_for_patches(sc.subcubes())


PROGRAMS = {"InvertedIndex": IndexProgram, "MachRetriever": RetrieverProgram,
            "Ovexor (MACH)": MachProgram, "Ovexor": ClassifierProgram,
            "DocRetrieval": DocProgram,
            "GenerativeModel": GenerativeProgram,
            "SeismicEmbedding": EmbeddingProgram}
PROGRAM_SEEDS = 30


def program_cases():
    return [({"leg": "program", "target": f"program: {name}",
              "program": name, "seed": s},
             f"program of {name}, seed {s}")
            for name in PROGRAMS for s in range(PROGRAM_SEEDS)]


def run_program(case):
    program = PROGRAMS[case["program"]](random.Random(case["seed"]))
    try:
        return "returned: " + program.run()
    except Outcome:
        raise
    except Exception as error:
        sc.check_error(error, "")
        program.state(f"refused {type(error).__name__}: {str(error)[:300]}")


# ---------------------------------------------------------------- reentry
# While a call trains an object, a callback or a Python data source calls
# back into the same object: asks it, saves it, or trains it again.
HOOKS = ["on_batch_begin", "on_batch_end", "on_epoch_end"]
ACTIONS = ["asks", "saves", "trains again"]


class Reenter:
    """What a callback or data source does with the object in training."""

    def __init__(self, action, owner, obj, again):
        self.action, self.owner, self.obj, self.again = \
            action, owner, obj, again
        self.depth = 0

    def __call__(self):
        if self.depth:
            return  # the nested call's own callbacks do nothing
        self.depth += 1
        try:
            if self.action == "asks":
                sc.probe(self.owner, self.obj)
            elif self.action == "saves":
                save, _ = sc.SAVED[self.owner]
                getattr(self.obj, save)(sc.out("during.bin"))
            else:
                self.again()
        finally:
            self.depth -= 1


class Source(dataset.DataSource):
    """A Python data source over a fixture that calls back on each read."""

    def __init__(self, path, reenter):
        super().__init__()
        with open(path) as f:
            self.lines = f.read().splitlines()
        self.at, self.reenter = 0, reenter

    def next_batch(self, target_batch_size):
        self.reenter()
        if self.at >= len(self.lines):
            return None
        lines = self.lines[self.at:self.at + target_batch_size]
        self.at += len(lines)
        return lines

    def next_line(self):
        self.reenter()
        if self.at >= len(self.lines):
            return None
        self.at += 1
        return self.lines[self.at - 1]

    def resource_name(self):
        return "python source"

    def restart(self):
        self.at = 0


def reentry_cases():
    found = []
    for target, overloads in sorted(sc.TARGETS.items()):
        owner = sc.class_of(target)
        if owner not in sc.SAVED or sc.BUILDERS.get(owner) is None:
            continue
        for number, parameters in enumerate(overloads):
            names = [name for name, _, _ in parameters]
            annotations = [a for _, a, _ in parameters]
            arity = sc.good_arity(target, parameters)
            if "callbacks" in names:
                at = names.index("callbacks")
                for hook in HOOKS:
                    for action in ACTIONS:
                        found.append(({"leg": "reentry", "target": target,
                                       "overload": number,
                                       "arity": max(arity, at + 1),
                                       "position": at, "hook": hook,
                                       "value": action},
                                      f"{target} with a callback that "
                                      f"{action} in {hook}"))
            if "_velmora.dataset.DataSource" in annotations[:1]:
                for action in ACTIONS:
                    found.append(({"leg": "reentry", "target": target,
                                   "overload": number, "arity": arity,
                                   "position": 0, "hook": "source",
                                   "value": action},
                                  f"{target} reading a Python data source "
                                  f"that {action}"))
    return found


def run_reentry(case):
    target = case["target"]
    parameters, function, obj, owner, args = live(case)
    names = [name for name, _, _ in parameters[:len(args)]]
    if "epochs" in names:
        args[names.index("epochs")] = 2
    again_args = sc.arguments(case)
    reenter = Reenter(case["value"], owner, obj,
                      lambda: function(*again_args))
    at = case["position"]
    if case["hook"] == "source":
        good = args[at]
        path = sc.fix("lines.jsonl") if "Generative" in target else \
            sc.fix("train.csv")
        if isinstance(good, dataset.FileDataSource) and "svm" in str(
                good.resource_name()):
            path = good.resource_name()
        args[at] = Source(path, reenter)
    else:
        hook = type("Reentering", (callbacks.Callback,),
                    {case["hook"]: lambda self: reenter()})
        args[at] = [hook()]
    took, answer = returned(function, *args)
    if not took:
        return f"refused {type(answer).__name__}: {str(answer)[:200]}"
    if isinstance(answer, dict):
        # The history a call answers when nothing calls back.
        plain, _, _ = sc.resolve(target)
        args = sc.arguments(case)
        if "epochs" in names:
            args[names.index("epochs")] = 2
        if case["hook"] != "source":
            args[at] = []
        expected = plain(*args)
        for key, values in expected.items():
            if len(answer.get(key, [])) != len(values):
                raise Outcome("reentry", f"the call answered a history of "
                              f"{len(answer.get(key, []))} '{key}' where it "
                              f"gives {len(values)} ({case['value']} in "
                              f"{case['hook']})")
    sc.probe(owner, obj)
    sc.reloads(owner, obj)
    return "returned"


# ---------------------------------------------------------------- sources
# Every call that reads a data source, given a Python source over its good
# file that counts the reads made after it said None: none may come before
# it is restarted (a stream whose next read waits would hang there).


class CountingSource(dataset.DataSource):
    """A Python data source over a file's lines that counts what is asked
    of it after its end until it is restarted."""

    def __init__(self, path):
        super().__init__()
        with open(path) as f:
            self.lines = f.read().splitlines()
        self.at, self.ended, self.after_end = 0, False, 0

    def read(self, n):
        if self.ended:
            self.after_end += 1
        if self.at >= len(self.lines):
            self.ended = True
            return None
        lines = self.lines[self.at:self.at + n]
        self.at += len(lines)
        return lines

    def next_batch(self, target_batch_size):
        return self.read(target_batch_size)

    def next_line(self):
        lines = self.read(1)
        return None if lines is None else lines[0]

    def resource_name(self):
        return "counting source"

    def restart(self):
        self.at, self.ended = 0, False


def source_cases():
    found = []
    for target, overloads in sorted(sc.TARGETS.items()):
        for number, parameters in enumerate(overloads):
            arity = sc.good_arity(target, parameters)
            for at, (name, annotation, _) in enumerate(parameters):
                if annotation != "_velmora.dataset.DataSource":
                    continue
                found.append(({"leg": "source", "target": target,
                               "overload": number, "arity": max(arity, at + 1),
                               "position": at},
                              f"{target} reading '{name}' from a Python "
                              f"source that counts reads after its end"))
    return found


def drained(answer):
    """Reads what a call made from the source to its end, and once more."""
    if hasattr(answer, "next"):
        for _ in range(10000):
            if answer.next() is None:
                break
        answer.next()
    elif hasattr(answer, "load_all"):
        answer.load_all(4)


def run_source(case):
    parameters, function, obj, owner, args = live(case)
    at = case["position"]
    good = args[at]
    if not isinstance(good, dataset.FileDataSource):
        return "skipped: the good call reads no file here"
    source = CountingSource(good.resource_name())
    args[at] = source
    took, answer = returned(function, *args)
    if took:
        returned(drained, answer)
    if source.after_end:
        raise Outcome("source", f"the source was asked {source.after_end} "
                      f"times after it said None, before any restart")
    return "returned" if took else \
        f"refused {type(answer).__name__}: {str(answer)[:200]}"


# -------------------------------------------------- fresh interpreters
# Legs whose cases each start new interpreters: one where several threads
# make a call's first use at once, and one that asks a saved model under the
# narrowest and the widest instruction set (the same bits) and trains it a
# seeded step there (the same but for the last bits).
FRESH_SECONDS = 20
FRESH_LEGS = {"threads", "isa"}

FRESH_PRELUDE = r"""
import json, sys
sys.path[:0] = json.loads(sys.argv[1])
import sweep_cases as sc
sc.setup(*json.loads(sys.argv[2]))
case = json.loads(sys.argv[3])
"""

# The seed every object of a threads case is made under.
THREADS_SEED = 20261229

THREADS_DRIVER = FRESH_PRELUDE + r"""
import threading
import _velmora
THREADS = 3
made = []
for _ in range(THREADS):
    # Each object alike, and like the one the call alone is made on: an
    # untrained model's answer may hang on its first weights.
    _velmora.set_seed(THREADS_SEED)
    function, _, _ = sc.resolve(case["target"])
    made.append((function, sc.arguments(case)))
start = threading.Barrier(THREADS)
said = [None] * THREADS

def work(i):
    start.wait()
    function, args = made[i]
    try:
        function(*args)
        said[i] = "returned"
    except Exception as error:
        said[i] = "refused " + type(error).__name__

threads = [threading.Thread(target=work, args=(i,)) for i in range(THREADS)]
for thread in threads:
    thread.start()
for thread in threads:
    thread.join()
print(json.dumps(said))
""".replace("THREADS_SEED", str(THREADS_SEED))

ISA_DRIVER = FRESH_PRELUDE + r"""
import sweep_answers as sa
print(sa.isa_answers(case, case["path"]))
"""


def fresh(driver, case, env=None):
    """Runs a driver in a new interpreter; (exit code, what it printed), or
    a finding if it outlives FRESH_SECONDS."""
    here = os.path.dirname(os.path.abspath(__file__))
    paths = [here] + [p for p in sys.path if p]
    child_env = dict(os.environ)
    child_env.pop("VELMORA_INSTRUCTION_SET", None)
    child_env.update(env or {})
    # Under a sanitizer its own memory limits are the case's too.
    if "ASAN_OPTIONS" in child_env:
        child_env["ASAN_OPTIONS"] = ":".join(
            option for option in child_env["ASAN_OPTIONS"].split(":")
            if option and not option.startswith(("hard_rss_limit_mb=",
                                                  "max_allocation_size_mb=")))

    # The case's address-space limit is for this process alone: the new
    # interpreter makes several objects where the case made one. It is
    # lifted here rather than in a preexec_fn, which runs Python between
    # fork and exec and may wait there for a lock another thread held.
    limit = resource.getrlimit(resource.RLIMIT_AS)
    resource.setrlimit(resource.RLIMIT_AS, (limit[1], limit[1]))
    try:
        done = subprocess.run(
            [sys.executable, "-c", driver, json.dumps(paths),
             json.dumps([sc.FIX, sc.SEEDS, sc.WORK]), json.dumps(case)],
            env=child_env, capture_output=True, text=True,
            timeout=FRESH_SECONDS, cwd=sc.WORK)
    except subprocess.TimeoutExpired:
        raise Outcome("threads" if driver is THREADS_DRIVER else "isa",
                      f"a new interpreter hung past {FRESH_SECONDS} s")
    finally:
        resource.setrlimit(resource.RLIMIT_AS, limit)
    if done.returncode < 0:
        raise Outcome(f"signal {signal_name(-done.returncode)}",
                      f"in a new interpreter: {done.stderr[-300:]}")
    return done.returncode, done.stdout.strip().splitlines()[-1:] or [""], \
        done.stderr


def signal_name(number):
    try:
        return signal.Signals(number).name
    except ValueError:
        return str(number)


def threads_cases():
    found = []
    for target, overloads in sorted(sc.TARGETS.items()):
        owner = sc.class_of(target)
        if target.endswith("=") or (owner is not None and
                                    sc.BUILDERS.get(owner) is None):
            continue
        for number, parameters in enumerate(overloads):
            found.append(({"leg": "threads", "target": target,
                           "overload": number,
                           "arity": sc.good_arity(target, parameters)},
                          f"{target} first called from several threads of "
                          f"a new interpreter"))
    return found


def run_threads(case):
    code, (printed,), err = fresh(THREADS_DRIVER, case)
    if code != 0:
        raise Outcome("threads", f"the interpreter exited {code}: "
                      f"{err[-300:]}")
    # The call alone, here, twice, says what each thread may answer: a
    # call that holds something for the process (a port, a server) is
    # refused the second time.
    alone = set()
    for _ in range(2):
        _velmora.set_seed(THREADS_SEED)
        function, _, _ = sc.resolve(case["target"])
        took, answer = returned(function, *sc.arguments(case))
        alone.add("returned" if took else "refused " + type(answer).__name__)
    said = json.loads(printed)
    if not set(said) <= alone:
        raise Outcome("threads", f"alone the call {sorted(alone)}; from "
                      f"threads at once: {said}")
    return f"{sorted(set(said))} from every thread"


def digest(value):
    """A text that two answers share only when they hold the same bits."""
    if isinstance(value, np.ndarray):
        return f"{value.dtype}{value.shape}:{value.tobytes().hex()}"
    if isinstance(value, float):
        return value.hex()
    if isinstance(value, (list, tuple)):
        return "[" + ",".join(digest(v) for v in value) + "]"
    if isinstance(value, dict):
        return "{" + ",".join(f"{k}:{digest(v)}" for k, v in
                              sorted(value.items())) + "}"
    return repr(value)


def floats(value):
    """The floats of an answer, in order, for a comparison within bounds."""
    if isinstance(value, np.ndarray):
        return value.astype(np.float64).ravel().tolist()
    if isinstance(value, (list, tuple)):
        return [x for v in value for x in floats(v)]
    return [float(value)] if isinstance(value, float) else []


class IsaProgram:
    """A model trained here, saved, then loaded in a new interpreter under
    each instruction set: what it answers must be the same bits, and one
    seeded training step from it may change the answers only in their last
    bits (the whole-batch products sum in the order of the vector width)."""

    def __init__(self, build, train, save, load, ask, step=None):
        self.build, self.train, self.save, self.load, self.ask, self.step = \
            build, train, save, load, ask, step


TRAINING_ROWS = [{"text": "word1 common2", "label": "1"},
                 {"text": "word3 common0", "label": "3"}]


def fit(m):
    m.train(sc.source(), 0.01, 1, options=quiet())


def ask_embedding(m):
    return m.embeddings_for_patches(sc.subcubes()), \
        m.embeddings_for_patches(sc.subcubes(), sparse_inference=True)


def documents():
    d = sc.doc_retrieval()
    for i in range(4):
        d.add_doc(str(i), f"text {i}", doc_embeddings(i))
    return d


ISA_PROGRAMS = {
    "Ovexor": IsaProgram(
        sc.ovexor, fit, lambda m, p: m.save(p), tovel.Ovexor.load,
        lambda m: m.predict_batch(ROWS),
        lambda m: (m.train_batch(TRAINING_ROWS, 0.01), m.get_parameters())),
    "Ovexor (MACH)": IsaProgram(
        sc.mach_ovexor, fit, lambda m, p: m.save(p), tovel.Ovexor.load,
        lambda m: m.predict_batch(ROWS)),
    "MachRetriever": IsaProgram(
        sc.retriever,
        lambda r: r.train(sc.fix("docs.csv"), 0.01, 1, verbose=False),
        lambda r, p: r.save(p), tovel.MachRetriever.load,
        lambda r: r.search("abcdef ghijkl", 4)),
    "GenerativeModel": IsaProgram(
        sc.generative,
        lambda m: m.train(dataset.FileDataSource(sc.fix("lines.jsonl")),
                          0.01, 1, 4),
        lambda m, p: m.save(p), tovel.GenerativeModel.load,
        lambda m: m.generate([1, 2, 3], max_predictions=3, beam_width=2)),
    "SeismicEmbedding": IsaProgram(
        sc.embedding,
        lambda m: m.train_on_patches(sc.subcubes(), [("a", 0, 0, 0),
                                                     ("a", 0, 0, 1)],
                                     0.01, 2, [], None),
        lambda m, p: m.save(p), tovel.seismic.SeismicEmbedding.load,
        ask_embedding,
        lambda m: m.train_on_patches(sc.subcubes(), [("a", 0, 0, 0),
                                                     ("a", 0, 0, 1)],
                                     0.01, 2, [], None)),
    "DocRetrieval": IsaProgram(
        documents, lambda d: None, lambda d, p: d.serialize_to_file(p),
        search.DocRetrieval.deserialize_from_file,
        lambda d: d.query(doc_embeddings(1), 3)),
}
ISA_SEEDS = 3
# How far apart one training step may leave an answer, relative to it: a
# few hundred ulps of a float.
ISA_STEP_RTOL, ISA_STEP_ATOL = 1e-4, 1e-6


def isa_cases():
    return [({"leg": "isa", "target": f"instruction sets: {name}",
              "program": name, "seed": seed},
             f"{name} asked and trained a step under the narrowest and the "
             f"widest instruction set, seed {seed}")
            for name in ISA_PROGRAMS for seed in range(ISA_SEEDS)]


def isa_answers(case, path):
    """In a new interpreter: the bits the saved model answers, then the
    floats it answers after a seeded training step."""
    program = ISA_PROGRAMS[case["program"]]
    model = program.load(path)
    exact = digest(program.ask(model))
    after = None
    if program.step is not None:
        _velmora.set_seed(case["seed"])
        stepped = program.step(model)
        after = floats(program.ask(model)) + floats(stepped)
    return json.dumps({"exact": exact, "after": after})


def run_isa(case):
    program = ISA_PROGRAMS[case["program"]]
    _velmora.set_seed(case["seed"])
    model = program.build()
    program.train(model)
    path = sc.out("isa-model.bin")
    program.save(model, path)
    answers = {}
    for cap in ("baseline", None):
        code, (printed,), err = fresh(
            ISA_DRIVER, dict(case, path=path),
            {"VELMORA_INSTRUCTION_SET": cap} if cap else {})
        if code != 0:
            raise Outcome("isa", f"under {cap or 'the widest set'} the "
                          f"interpreter exited {code}: {err[-300:]}")
        answers[cap or "widest"] = json.loads(printed)
    narrow, wide = answers["baseline"], answers["widest"]
    if narrow["exact"] != wide["exact"]:
        raise Outcome("isa", f"a saved {case['program']} answers other bits "
                      f"under the baseline than under the widest set")
    if narrow["after"] is not None and not (
            len(narrow["after"]) == len(wide["after"]) and np.allclose(
                narrow["after"], wide["after"], rtol=ISA_STEP_RTOL,
                atol=ISA_STEP_ATOL)):
        worst = max(abs(a - b) for a, b in zip(narrow["after"],
                                               wide["after"])) \
            if len(narrow["after"]) == len(wide["after"]) else "a length"
        raise Outcome("isa", f"after one training step, {case['program']} "
                      f"under the baseline and the widest set differ by "
                      f"{worst}, past {ISA_STEP_RTOL} of their size")
    return "the same bits asked, within bounds after a step"


# ------------------------------------------------------------------ all
# Findings reported apart, not failing the run: (kind, a regular expression
# of the call, one of what was seen, why). Empty when nothing known is open.
APART = []


def apart(kind, target, detail):
    return any(kind == k and re.search(call, target) and re.search(seen,
                                                                   detail)
               for k, call, seen, _ in APART)

# How many cases of each call the short form (PER_CALL given) runs of each
# leg above, beside its sample of the others: None for all of them.
SHORT_FORM = {"rows": None, "ids": None, "program": 3, "reentry": None,
              "pair": 2, "returns": None, "numbers": None, "source": None, "isa": None}

LEGS = {"rows": run_rows, "ids": run_ids, "program": run_program,
        "reentry": run_reentry, "returns": run_returns,
        "numbers": run_numbers, "source": run_source,
        "threads": run_threads, "isa": run_isa}


def cases():
    return rows_cases() + pair_cases() + ids_cases() + program_cases() + \
        reentry_cases() + returns_cases() + numbers_cases() + \
        source_cases() + threads_cases() + isa_cases()


def run(case):
    return LEGS[case["leg"]](case)
