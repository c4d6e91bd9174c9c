"""An argument that does not convert is refused with a TypeError (a
character of another length, with a ValueError) that names it and what it must be,
never with the binding layer's list of every overload. A path given where a
data source goes says how to make one."""
import collections
import json
import re
import subprocess
import sys

import numpy as np
import pytest

from _velmora import data, dataset, tovel
from _velmora.data import columns
from _velmora.tovel import compression
from bound_classes import refused_by_conversion
from bound_instances import sweep_fixtures
from child_env import child_env

BINDING_WORDS = ("incompatible function arguments",
                 "incompatible constructor arguments",
                 "Expected a character, but multi-character string found")


@pytest.fixture(scope="module")
def csv_file(tmp_path_factory):
    path = tmp_path_factory.mktemp("refusals") / "rows.csv"
    path.write_text("text,label\na b,1\nc d,2\n")
    return str(path)


def text_model():
    return tovel.Ovexor(
        data_types={"text": tovel.types.text(),
                    "label": tovel.types.categorical()},
        target="label", n_target_classes=4, integer_target=True,
        options={"input_dim": 100, "embedding_dimension": 8})


def retriever():
    return (tovel.MachConfig().text_col("text").id_col("id").emb_dim(4)
            .text_feature_dim(10).n_buckets(10).build())


FROM_FILE = r" To read a file, give dataset\.FileDataSource\(path\)\.$"

CASES = [
    # The first mistake most users make: the path itself.
    ("train with a path", lambda f: text_model().train(f, 0.01, 1), TypeError,
     r"^Ovexor\.train\(\): argument 'data' must be a DataSource, got "
     r"'.*rows\.csv'\." + FROM_FILE),
    ("evaluate with a path", lambda f: text_model().evaluate(f), TypeError,
     r"^Ovexor\.evaluate\(\): argument 'data' must be a DataSource, got "
     r"'.*rows\.csv'\." + FROM_FILE),
    ("validation data as a path",
     lambda f: text_model().train(dataset.FileDataSource(f), 0.01, 1,
                                  val_data=f), TypeError,
     r"^Ovexor\.train\(\): argument 'val_data' must be a DataSource, got "
     r"'.*rows\.csv'\." + FROM_FILE),
    ("learning rate as text",
     lambda f: text_model().train(dataset.FileDataSource(f),
                                  learning_rate="0.01", epochs=1), TypeError,
     r"^Ovexor\.train\(\): argument 'learning_rate' must be a number, got "
     r"'0\.01'\.$"),
    ("a fraction of an epoch",
     lambda f: text_model().train(dataset.FileDataSource(f), 0.01, epochs=2.5),
     TypeError,
     r"^Ovexor\.train\(\): argument 'epochs' must be an integer, got 2\.5\.$"),
    ("a query that is no text", lambda f: retriever().search(5, 2), TypeError,
     r"^MachRetriever\.search\(\): argument 'queries' must be a ColumnMap, a "
     r"string or a list of str, got 5\.$"),
    ("a negative count", lambda f: retriever().search("x", top_k=-1),
     TypeError,
     r"^MachRetriever\.search\(\): argument 'top_k' must be an integer of at "
     r"least 0, got -1\.$"),
    ("introduce from a path",
     lambda f: retriever().introduce(f, strong_cols=["a"], weak_cols=[]),
     TypeError,
     r"^MachRetriever\.introduce\(\): argument 'data' must be a "
     r"ColumnMapIterator, got '.*rows\.csv'\. To read a file, give "
     r"data\.CsvIterator\(path\)\.$"),
    ("a missing argument", lambda f: retriever().search("x"), TypeError,
     r"^MachRetriever\.search\(\) is missing the required argument 'top_k'\.$"),
    ("a misspelt keyword", lambda f: retriever().search("x", 2, topk=3),
     TypeError,
     r"^MachRetriever\.search\(\) got an unexpected keyword argument 'topk'\.$"),
    ("too many arguments", lambda f: dataset.NGramEncoder(2, 3, 4, 5),
     TypeError, r"^NGramEncoder\(\) takes at most \d positional arguments? "
     r"\(4 given\)\."),
    ("a wrong item in a list",
     lambda f: columns.StringColumn(["a", 5]), TypeError,
     r"^StringColumn\(\): argument 'data' must be a list of str, got "
     r"\['a', 5\] \(item 1 is 5\)\.$"),
    # A character parameter given longer text.
    ("a two-character delimiter",
     lambda f: dataset.NaiveSplitTokenizer("ab"), ValueError,
     r"^NaiveSplitTokenizer\(\): argument 'delimiter' must be a single "
     r"character, got 'ab'\.$"),
    ("a delimiter beside a path", lambda f: data.CsvIterator(f, "ab"),
     ValueError,
     r"^CsvIterator\(\): argument 'delimiter' must be a single character, "
     r"got 'ab'\.$"),
    ("a model's delimiter",
     lambda f: tovel.Ovexor(data_types={"t": tovel.types.text(),
                                        "l": tovel.types.categorical()},
                            target="l", n_target_classes=2, delimiter=";;"),
     ValueError, r"^Ovexor\(\): argument 'delimiter' must be a single "
     r"character, got ';;'\.$"),
    # A mapping inside a list, read by index, would end in KeyError: 0.
    ("a mapping in a list",
     lambda f: columns.TokenArrayColumn([collections.ChainMap({"a": 1})],
                                        dim=4), TypeError,
     r"^TokenArrayColumn\(\): argument 'data' must be a list of List\[int\] "
     r"or a numpy array of uint32, got \[ChainMap\(\{'a': 1\}\)\] \(item 0 "
     r"is a mapping \('ChainMap'\), not a list\)\.$"),
    ("concat of a mapping",
     lambda f: compression.concat({"a": np.zeros(4, np.int8)}), TypeError,
     r"^'compressed_vectors' must be a list or another iterable of compressed "
     r"arrays, not a mapping \('dict'\)\.$"),
]


@pytest.mark.parametrize("call, error, message",
                         [case[1:] for case in CASES],
                         ids=[case[0] for case in CASES])
def test_a_first_mistake_names_the_argument_and_what_it_takes(
        csv_file, call, error, message):
    with pytest.raises(error, match=message) as refused:
        call(csv_file)
    assert not any(words in str(refused.value) for words in BINDING_WORDS)


@pytest.mark.parametrize("flag", [np.bool_(True), np.bool_(False)])
def test_a_numpy_bool_is_refused_wherever_a_bool_is(csv_file, flag):
    shown = "True" if flag else "False"
    source = dataset.FileDataSource(csv_file)
    for call in (lambda rate: text_model().train(source, rate, 0),
                 lambda rate: retriever().upvote(
                     data.ColumnMap({"text": columns.StringColumn(["q"]),
                                     "id": columns.TokenColumn([0], dim=4)}),
                     learning_rate=rate),
                 lambda rate: tovel.train.callbacks.LinearLR(rate, 0.1, 10)):
        with pytest.raises(ValueError) as python_bool:
            call(bool(flag))
        with pytest.raises(ValueError) as numpy_bool:
            call(flag)
        assert str(numpy_bool.value) == str(python_bool.value)
        assert shown in str(numpy_bool.value)
    # An option that is a bool reads numpy's as one, an integer refuses both.
    for value in (bool(flag), flag):
        with pytest.raises(ValueError, match="embedding_dimension"):
            tovel.Ovexor(data_types={"text": tovel.types.text(),
                                     "label": tovel.types.categorical()},
                         target="label", n_target_classes=2,
                         options={"embedding_dimension": value})


@pytest.fixture(scope="module")
def docs_file(tmp_path_factory):
    path = tmp_path_factory.mktemp("refusals") / "docs.csv"
    path.write_text("id,text\n1,a b\n2,c d\n")
    return str(path)


def _set(field):
    return lambda value, docs: setattr(tovel.TrainOptions(), field, value)


# Integers read out of an object rather than a parameter of their own: a
# record's field, a keyword of **kwargs, an item of a model's option.
READ_FROM_OBJECTS = [
    ("a record's field", _set("batch_size")),
    ("an optional field", _set("max_in_memory_batches")),
    ("a keyword", lambda value, docs: retriever().train(
        docs, 0.01, 1, max_in_memory_batches=value, verbose=False)),
    ("an option's list", lambda value, docs: tovel.Ovexor(
        target_column="q", dataset_size="small",
        options={"n_grams": [value]})),
]


@pytest.mark.parametrize("call", [c[1] for c in READ_FROM_OBJECTS],
                         ids=[c[0] for c in READ_FROM_OBJECTS])
def test_integers_read_from_objects_are_not_cut(docs_file, call):
    def outcome(value):
        try:
            call(value, docs_file)
        except (TypeError, ValueError) as error:
            return type(error), str(error)
        return None
    refused = outcome(2.5)
    assert refused is not None
    assert outcome(np.float32(2.5)) == refused
    assert outcome(np.float64(2.5)) == refused
    assert outcome(np.int64(3)) is None and outcome(3) is None


# Calls every bound function, constructor, static method, method and property
# setter with an object of a class of its own in each parameter's place (0 in
# the places before it), and with that object alone as that parameter's
# keyword, on instances made by instance_factories. Each parameter that takes
# integers is given, the same ways, Python's and numpy's forms of a fraction,
# of a whole number and of True, in the shape it takes (2.5, [2.5], (2.5,
# 2.5)); one that takes numbers or bools is given both Trues. One that takes
# a bool is also given what is no bool (-1, 2, NaN, 0.5), and both bools of
# Python and of numpy. One line of JSON per call, then the classes not made.
CHILD = r'''
import json, re, sys

import numpy as np

import _velmora
from bound_classes import bound_calls, split_parameters
from bound_instances import instance_factories

FACTORIES = instance_factories(*sys.argv[1:3])

class Wrong:
    """An object no type the module names converts from."""
    def __repr__(self):
        return "Wrong()"

def attempt(entry, call, *args, **kwargs):
    try:
        call(*args, **kwargs)
    except BaseException as e:
        entry.update(error=type(e).__name__, message=str(e)[:400])
    else:
        entry.update(error=None)
    print(json.dumps(entry), flush=True)

# (what is given, Python's value, numpy's, the types whose places take it).
PAIRS = [("fraction", 2.5, np.float32(2.5), {"int"}),
         ("whole number", 3, np.int64(3), {"int"}),
         ("True", True, np.bool_(True), {"int", "float", "bool"})]

# What a bool's place is given beside the pairs: (what, value, taken).
BOOL_VALUES = [("-1", -1, False), ("2", 2, False), ("NaN", float("nan"), False),
               ("0.5", 0.5, False), ("False", False, True), ("1", 1, True),
               ("numpy True", np.bool_(True), True),
               ("numpy False", np.bool_(False), True)]

def shaped(annotation, number, takers):
    """The number in the annotation's shape, or None where no place of it
    takes one of the types."""
    annotation = annotation.strip()
    if annotation in takers:
        return number
    found = re.fullmatch(r"(\w+)\[(.*)\]", annotation)
    if not found:
        return None
    outer, inner = found.groups()
    parts = [shaped(part, number, takers) for part in split_parameters(inner)]
    if outer in ("Optional", "List", "Sequence", "Set"):
        if len(parts) != 1 or parts[0] is None:
            return None
        if outer == "Optional":
            return parts[0]
        return {parts[0]} if outer == "Set" else [parts[0]]
    if outer == "Tuple" and parts and all(p is not None for p in parts):
        return tuple(parts)
    return None

def give(entry, call, place, parameter, value, setter):
    if setter:
        attempt(dict(entry, form="set"), call, value)
        return
    arguments = [0] * (place + 1)
    arguments[place] = value
    attempt(dict(entry, form="place"), call, *arguments)
    attempt(dict(entry, form="keyword"), call, **{parameter: value})

def sweep(name, call, signatures, setter=False):
    for parameters in signatures:
        for place, (parameter, annotation, _) in enumerate(parameters):
            entry = {"call": name, "parameter": parameter,
                     "annotation": annotation, "place": place}
            give(dict(entry, given="Wrong"), call, place, parameter, Wrong(),
                 setter)
            if annotation in ("bool", "Optional[bool]"):
                for given, value, taken in BOOL_VALUES:
                    give(dict(entry, given=given, bool=taken), call, place,
                         parameter, value, setter)
            for given, python, numpy, takers in PAIRS:
                for kind, number in (("python", python), ("numpy", numpy)):
                    value = shaped(annotation, number, takers)
                    if value is not None:
                        give(dict(entry, given=given, kind=kind), call, place,
                             parameter, value, setter)

unmade = []
for name, call, signatures, is_setter in bound_calls(_velmora, FACTORIES,
                                                     unmade, fresh=True):
    sweep(name, call, signatures, setter=is_setter)
print(json.dumps({"unmade": unmade}), flush=True)
'''


@pytest.fixture(scope="module")
def sweep(tmp_path_factory):
    folder = tmp_path_factory.mktemp("refusal_sweep")
    vocab, generative = sweep_fixtures(folder)
    # In a folder of its own: a call given a name may write a file.
    child = subprocess.run(
        [sys.executable, "-c", CHILD, vocab, generative], env=child_env(),
        cwd=folder, capture_output=True, text=True, stdin=subprocess.DEVNULL,
        timeout=600)
    lines = [json.loads(line) for line in child.stdout.splitlines()]
    assert child.returncode == 0 and lines and "unmade" in lines[-1], (
        f"the child died (exit {child.returncode}) after "
        f"{lines[-1:]}: {child.stderr[-2000:]}")
    return lines[:-1], lines[-1]["unmade"]


# Parameters that take any object, or any iterable or callable, take the
# object and go on to refuse it (or not) in their own words.
TAKES_ANY = ("object", "handle", "Iterable", "iterable", "Callable",
             "mapping", "Mapping", "*args", "**kwargs")


def test_no_call_keeps_the_binding_layers_words(sweep):
    calls, unmade = sweep
    assert "_velmora.tovel.Ovexor" not in unmade
    names = {call["call"] for call in calls if call["given"] == "Wrong"}
    assert {"_velmora.tovel.Ovexor.train", "_velmora.tovel.MachRetriever.search",
            "_velmora.dataset.NaiveSplitTokenizer",
            "_velmora.tovel.MachRetriever.upvote",
            "_velmora.data.columns.TokenColumn"} <= names
    kept = [call for call in calls if call["error"]
            and any(words in call["message"] for words in BINDING_WORDS)]
    assert not kept, "\n".join(
        f"{c['call']}({c['parameter']}, {c['form']}): {c['message'][:200]}"
        for c in kept[:20])


def test_a_wrong_keyword_argument_is_named(sweep):
    calls, _ = sweep
    unnamed = []
    for call in calls:
        if (call["given"] != "Wrong" or call["form"] != "keyword"
                or call["error"] != "TypeError"
                or any(word in call["annotation"] for word in TAKES_ANY)
                or call["parameter"] in ("self", "args", "kwargs")
                # A parameter without a name is given by its place only.
                or re.fullmatch(r"arg\d+", call["parameter"])):
            continue
        named = (f"argument '{call['parameter']}'" in call["message"]
                 or f"'{call['parameter']}'" in call["message"])
        if not named:
            unnamed.append(f"{call['call']}({call['parameter']}: "
                           f"{call['annotation']}): {call['message'][:200]}")
    assert not unnamed, "\n".join(unnamed[:30])


def test_numpy_numbers_are_taken_and_refused_as_python_ones(sweep):
    """A numpy float given for an integer is refused as a Python float is,
    never cut to an integer; a whole numpy integer is taken as a Python int,
    and numpy's True as Python's, wherever each goes."""
    calls, _ = sweep
    python = {}
    for call in calls:
        if call.get("kind") == "python":
            python[call["call"], call["place"], call["parameter"],
                   call["annotation"], call["given"], call["form"]] = call
    unlike = []
    compared = set()
    for call in calls:
        if call.get("kind") != "numpy":
            continue
        key = (call["call"], call["place"], call["parameter"],
               call["annotation"], call["given"], call["form"])
        twin = python[key]
        compared.add((call["given"], call["call"], call["parameter"]))
        # What the conversion refuses is the same, in the same words (a
        # message shows numpy's value with its type); past it, a call may
        # fare otherwise (the first call may have changed some state).
        message = re.sub(r" \(numpy\.\w+\)", "", call.get("message", ""))
        refused = [c["error"] is not None
                   and refused_by_conversion(c.get("message", ""))
                   for c in (call, twin)]
        if refused[0] != refused[1] or (
                refused[0] and (call["error"], message)
                != (twin["error"], twin.get("message", ""))):
            unlike.append(f"{key[0]}.{key[2]} ({key[4]}, {key[5]}): numpy "
                          f"{call['error']}: {call.get('message', '')[:150]}"
                          f" | Python {twin['error']}: "
                          f"{twin.get('message', '')[:150]}")
    assert not unlike, "\n".join(unlike[:30])
    # Integers of every shape were given, to the calls users make most.
    for given, name, parameter in [
            ("fraction", "_velmora.tovel.Ovexor.train", "epochs"),
            ("fraction", "_velmora.tovel.MachRetriever.search", "top_k"),
            ("fraction", "_velmora.data.columns.TokenColumn", "data"),
            ("fraction", "_velmora.tovel.MachRetriever.rank", "candidate"),
            ("fraction", "_velmora.tovel.seismic.SeismicEmbedding", "patch_shape"),
            ("whole number", "_velmora.tovel.MachRetriever.erase", "ids"),
            ("True", "_velmora.tovel.Ovexor.train", "learning_rate")]:
        assert (given, name, parameter) in compared, (given, name, parameter)
    assert len(compared) > 300, len(compared)


def test_a_bool_is_refused_unless_it_is_one(sweep):
    """Wherever a bool goes, -1, 2, NaN and 0.5 are refused, naming the
    argument where it is given alone and saying it must be a bool; Python's
    and numpy's bools, and 1, are taken."""
    calls, _ = sweep
    given = [call for call in calls if "bool" in call]
    taken, wrong = [], []
    for call in given:
        name = f"{call['call']}({call['parameter']}, {call['form']}) " \
               f"{call['given']}"
        refused_here = call["error"] is not None and (
            f"'{call['parameter']}' must be" in call["message"]
            or f".{call['parameter']} must be" in call["message"])
        if call["bool"]:
            if refused_here:
                wrong.append(f"{name}: {call['message'][:150]}")
        elif call["error"] is None:
            taken.append(name)
        elif call["form"] in ("keyword", "set") and not (
                refused_here and "must be a bool" in call["message"]
                or "None or a bool" in call["message"]):
            wrong.append(f"{name}: {call['message'][:150]}")
    assert not taken, "\n".join(taken[:30])
    assert not wrong, "\n".join(wrong[:30])
    swept = {(call["call"], call["parameter"]) for call in given}
    assert {("_velmora.search.InvertedIndex", "stem"),
            ("_velmora.tovel.Ovexor.predict", "sparse_inference"),
            ("_velmora.tovel.MachRetriever.search", "sparse_inference"),
            ("_velmora.tovel.Ovexor", "integer_target")} <= swept
    assert len(swept) > 50, len(swept)


def bool_fields():
    """(class, field) of every property holding a bool, on the bound classes
    made without arguments: their setters take any object and read it."""
    import _velmora
    from test_help_texts import bound_items
    found = []
    for path, item in bound_items(_velmora):
        if not isinstance(item, type):
            continue
        try:
            instance = item()
        except Exception:
            continue
        for key, member in vars(item).items():
            if (isinstance(member, property) and member.fset is not None
                    and isinstance(getattr(instance, key, None), bool)):
                found.append((item, key))
    return found


BOOL_FIELDS = bool_fields()


@pytest.mark.parametrize("cls, field", BOOL_FIELDS,
                         ids=[f"{c.__name__}.{f}" for c, f in BOOL_FIELDS])
def test_a_bool_field_takes_bools_alone(cls, field):
    record = cls()
    for value in (-1, 2, float("nan"), 0.5, 1.0, "True", np.int64(-1)):
        before = getattr(record, field)
        with pytest.raises(TypeError, match=r"must be a bool, got "):
            setattr(record, field, value)
        assert getattr(record, field) == before
    # As the calls have taken them: an integer of 0 or 1, and None for False.
    for value in (True, False, np.bool_(True), np.bool_(False), 1, 0,
                  np.int64(1), None):
        setattr(record, field, value)
        assert getattr(record, field) is bool(value)


def test_the_bool_fields_include_the_training_options():
    assert {(tovel.TrainOptions, "verbose")} <= set(BOOL_FIELDS)
