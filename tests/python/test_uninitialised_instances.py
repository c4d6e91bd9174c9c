"""An instance that holds no object (made by __new__ alone, or left without
its state by a damaged pickle) refuses every member with TypeError; it never
takes the interpreter down and never hands back memory. __init__ and
__setstate__ still give it its object."""
import concurrent.futures
import json
import pickle
import pickletools
import subprocess
import sys

import numpy as np
import pytest

import _velmora
from _velmora import search, tovel
from bound_classes import bound_classes
from child_env import child_env
from plain_sequence import Sequence

WORDS = "object: it was never initialised"

# Sweeps the members of one class, named by argv[1], on instances that hold
# no object: of the class itself and of a Python subclass of it. Every call
# on such an instance must raise TypeError; a call that reaches the function
# (one shape of the arguments at least) must say the words. Class-level
# members (static methods and properties) and the builders (__init__ and
# __setstate__, each on an instance of its own) may do as they always do.
CHILD = r'''
import copy, json, pickle, sys, types

import _velmora
from bound_classes import bound_classes, refused_by_conversion

WORDS = "object: it was never initialised"
name = sys.argv[1]
cls = dict(bound_classes(_velmora))[name]

def emit(**fields):
    print(json.dumps(fields), flush=True)

def bound_function(raw):
    function = getattr(raw, "__func__", raw)
    return (isinstance(function, types.BuiltinFunctionType)
            and type(function.__self__).__name__ == "PyCapsule")

def members(cls):
    """name -> (kind, raw) of what the bound classes of cls's MRO bind."""
    found = {}
    for base in reversed(cls.__mro__):
        if type(base).__name__ != "pybind11_type":
            continue
        for key, raw in vars(base).items():
            if isinstance(raw, property):
                if not bound_function(raw.fget):
                    continue
                kind = ("class property"
                        if type(raw).__name__ == "pybind11_static_property"
                        else "property")
            elif isinstance(raw, staticmethod):
                if not bound_function(raw):
                    continue
                kind = "static"
            elif bound_function(raw):
                kind = "builder" if key in ("__init__", "__setstate__") else "method"
            else:
                continue
            found[key] = (kind, raw)
    return found

def shapes(instance):
    """(label, arguments): a few shapes of arguments, of every count up to
    16; the label does not show the instance, whose repr is refused too."""
    shapes = [tuple([0] * n) for n in range(17)]
    shapes += [("a",), (b"\x00" * 16,), ([1.0, 2.0],), ("instance",),
               (0, "instance"),
               # Inside a list the instance is the binding library's to refuse.
               (["instance"],), (["instance"], [{"a": "b"}]),
               (["instance"], "a", 1)]
    def put(arg):
        if arg == "instance":
            return instance
        if arg == ["instance"]:
            return [instance]
        return arg
    return [(repr(shape)[:60], tuple(put(arg) for arg in shape))
            for shape in shapes]

def describe(result):
    return type(result).__name__ + " " + repr(result)[:80]

def check_refused(label, call, failures, reached):
    emit(start=label)
    try:
        result = call()
    except TypeError as e:
        if WORDS in str(e):
            reached.add(label.split(" ")[0])
        elif not refused_by_conversion(str(e)):
            failures.append({"call": label, "outcome": "TypeError: " + str(e)[:200]})
    except Exception as e:
        failures.append({"call": label,
                         "outcome": type(e).__name__ + ": " + str(e)[:200]})
    else:
        failures.append({"call": label, "outcome": "returned " + describe(result)})

def run_anyhow(label, call):
    emit(start=label)
    try:
        call()
    except Exception:
        pass

def sweep(cls):
    failures = []
    found = members(cls)
    label = cls.__qualname__
    reached = set()
    for key, (kind, raw) in sorted(found.items()):
        if kind == "builder":
            for shown, shape in shapes(cls.__new__(cls)):
                run_anyhow(f"{label}.{key}{shown}",
                           lambda: getattr(cls.__new__(cls), key)(*shape))
            continue
        instance = cls.__new__(cls)
        if kind == "class property":
            run_anyhow(f"{label}.{key}", lambda: getattr(instance, key))
        elif kind == "static":
            for shown, shape in shapes(instance):
                run_anyhow(f"{label}.{key}{shown}",
                           lambda: getattr(instance, key)(*shape))
        elif kind == "property":
            check_refused(f"{key} get", lambda: getattr(instance, key),
                          failures, reached)
            if raw.fset is not None:
                for shown, (value,) in [(0, (0,)), ("'a'", ("a",)),
                                        ("None", (None,)),
                                        ("instance", (instance,))]:
                    check_refused(f"{key} set {shown}",
                                  lambda: setattr(instance, key, value),
                                  failures, reached)
        else:
            for shown, shape in shapes(instance):
                check_refused(f"{key} {shown}",
                              lambda: getattr(instance, key)(*shape),
                              failures, reached)
        if kind in ("property", "method") and key not in reached:
            failures.append({"call": f"{label}.{key}",
                             "outcome": "no shape reached it"})
    instance = cls.__new__(cls)
    for protocol in range(6):
        check_refused(f"pickle {protocol}",
                      lambda: pickle.dumps(instance, protocol), failures, reached)
    check_refused("copy", lambda: copy.copy(instance), failures, reached)
    check_refused("deepcopy", lambda: copy.deepcopy(instance), failures, reached)
    for protocol_call in (repr, str, hash, len, bool, iter):
        run_anyhow(protocol_call.__name__, lambda: protocol_call(instance))
    return {"class": label, "members": len(found), "failures": failures}

results = [sweep(cls)]
try:
    subclass = type("PythonSubclass", (cls,), {})
except TypeError:
    pass
else:
    results.append(sweep(subclass))
emit(done=results)
'''

CLASSES = [name for name, _ in bound_classes(_velmora)]


def run_sweep(script, arguments, folder):
    """The last line of a sweeping child, or {"error": ...} if it died."""
    try:
        # In a folder of its own: a call given a name may write a file.
        child = subprocess.run([sys.executable, "-c", script, *arguments],
                               env=child_env(), cwd=folder, capture_output=True,
                               text=True, stdin=subprocess.DEVNULL, timeout=600)
    except subprocess.TimeoutExpired as e:
        return {"error": f"timed out: {str(e.stdout)[-500:]}"}
    lines = [json.loads(line) for line in child.stdout.splitlines()]
    if child.returncode != 0 or not lines or "done" not in lines[-1]:
        started = [line["start"] for line in lines if "start" in line]
        return {"error": f"the child died (exit {child.returncode}) at "
                         f"{started[-1:]}: {child.stderr[-2000:]}"}
    return lines[-1]["done"]


def sweep(name, folder):
    outcome = run_sweep(CHILD, [name], folder)
    return outcome if "error" in outcome else {"results": outcome}


@pytest.fixture(scope="module")
def sweeps(tmp_path_factory):
    # The children run four at a time; each test below reads its own.
    folder = tmp_path_factory.mktemp("sweep")
    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        return dict(zip(CLASSES, pool.map(lambda name: sweep(name, folder),
                                          CLASSES)))


@pytest.mark.parametrize("name", CLASSES)
def test_every_member_refuses_an_instance_without_its_object(name, sweeps):
    outcome = sweeps[name]
    assert "error" not in outcome, outcome["error"]
    for result in outcome["results"]:
        assert not result["failures"], (result["class"], result["failures"])


def test_the_sweep_reaches_the_module_and_its_members():
    assert len(set(CLASSES)) == len(CLASSES)
    for name in ["_velmora.search.InvertedIndex", "_velmora.tovel.nn.Tensor",
                 "_velmora.tovel.Ovexor", "_velmora.data.ValueFillType",
                 "_velmora.tovel.seismic.SeismicClassifier"]:
        assert name in CLASSES


# Passes each class's instance without its object, of a chunk of the classes
# (argv[1] of argv[2]), as e, [e], (e,) and {"k": e} in every position of
# every function and constructor the module binds, and of every method of a
# live instance, at each overload's arity. Each call must raise TypeError:
# the guard's, naming the class, or the binding library's for arguments of
# another type; inside a container given to a function whose parameters hold
# only values, which the guard does not look into, the conversion's own
# TypeError or ValueError. None may return, copy the instance or end the
# process. Then calls each instance's reductions directly.
CHILD_ARGUMENTS = r"""
import copyreg, json, sys

import _velmora
from bound_classes import (arities, bound_classes, bound_functions,
                           bound_methods, holds_only_values,
                           refused_by_conversion)

WORDS = "object: it was never initialised"
chunk, chunks = int(sys.argv[1]), int(sys.argv[2])
classes = bound_classes(_velmora)[chunk::chunks]

def emit(**fields):
    print(json.dumps(fields), flush=True)

callables = [(name, function, arities(overloads), holds_only_values(overloads))
             for name, function, overloads in bound_functions(_velmora)]
for _, cls in bound_classes(_velmora):
    try:
        live = cls()
    except Exception:
        continue
    for key, overloads in bound_methods(cls):
        callables.append((f"{cls.__qualname__}().{key}", getattr(live, key),
                          arities(overloads), holds_only_values(overloads)))

SHAPES = {"e": lambda e: e, "[e]": lambda e: [e], "(e,)": lambda e: (e,),
          "{'k': e}": lambda e: {"k": e}}

failures, reached, calls = [], 0, 0
for class_name, cls in classes:
    try:
        e = cls.__new__(cls)
    except TypeError:
        continue
    named = cls.__module__ + "." + cls.__qualname__
    for name, function, counts, only_values in callables:
        for n in sorted({max(1, n) for n in counts}):
            for shape, make in SHAPES.items():
                label = f"{name} with {class_name} as {shape} x{n}"
                emit(start=label)
                calls += 1
                try:
                    result = function(*[make(e)] * n)
                except TypeError as error:
                    text = str(error)
                    if WORDS in text:
                        reached += 1
                        if repr(named) not in text:
                            failures.append({"call": label,
                                             "outcome": text[:200]})
                    elif not refused_by_conversion(text) and (
                            shape == "e" or not only_values):
                        failures.append({"call": label,
                                         "outcome": "TypeError: " + text[:200]})
                except ValueError as error:
                    if shape == "e" or not only_values:
                        failures.append({"call": label, "outcome":
                                         "ValueError: " + str(error)[:200]})
                except Exception as error:
                    failures.append({"call": label, "outcome":
                                     type(error).__name__ + ": " + str(error)[:200]})
                else:
                    failures.append({"call": label, "outcome": "returned"})

# The reductions, called directly: each raises, never returns or ends the
# process; the class's own say the words.
REDUCTIONS = ([("__reduce__()", lambda e: e.__reduce__(), True)]
              + [(f"__reduce_ex__({p})", lambda e, p=p: e.__reduce_ex__(p), True)
                 for p in range(6)]
              + [(f"copyreg._reduce_ex(e, {p})",
                  lambda e, p=p: copyreg._reduce_ex(e, p), False)
                 for p in range(2)]
              + [("object.__reduce__(e)", object.__reduce__, False)]
              + [(f"object.__reduce_ex__(e, {p})",
                  lambda e, p=p: object.__reduce_ex__(e, p), False)
                 for p in range(6)])
for class_name, cls in classes:
    try:
        e = cls.__new__(cls)
    except TypeError:
        continue
    for label, call, own in REDUCTIONS:
        label = f"{class_name}: {label}"
        emit(start=label)
        calls += 1
        try:
            result = call(e)
        except Exception as error:
            if own and WORDS not in str(error):
                failures.append({"call": label, "outcome":
                                 type(error).__name__ + ": " + str(error)[:200]})
        else:
            failures.append({"call": label, "outcome": "returned"})
emit(done={"failures": failures, "calls": calls, "reached": reached})
"""

CHUNKS = 8


def sweep_arguments(chunk, folder):
    return run_sweep(CHILD_ARGUMENTS, [str(chunk), str(CHUNKS)], folder)


@pytest.fixture(scope="module")
def argument_sweeps(tmp_path_factory):
    folder = tmp_path_factory.mktemp("arguments")
    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        return list(pool.map(lambda chunk: sweep_arguments(chunk, folder),
                             range(CHUNKS)))


@pytest.mark.parametrize("chunk", range(CHUNKS))
def test_an_instance_without_its_object_anywhere_in_an_argument_is_refused(
        chunk, argument_sweeps):
    outcome = argument_sweeps[chunk]
    assert "error" not in outcome, outcome["error"]
    assert not outcome["failures"], outcome["failures"][:20]
    # The guard, not only the binding library, turned calls away.
    assert outcome["reached"] > 0


def fresh(cls):
    return cls.__new__(cls)


columns = _velmora.data.columns

# An instance without its object passed straight to a function: of the
# module, a constructor, a method of a live instance.
ARGUMENT_CALLS = {
    "module function": lambda: _velmora.dataset_internal.dense_tovel_datasets_are_equal(
        fresh(_velmora.dataset.TovelDataset), fresh(_velmora.dataset.TovelDataset)),
    "module function, by keyword": lambda: _velmora.data.to_tensors(
        column_map=fresh(_velmora.data.ColumnMap), columns_to_convert=[],
        batch_size=1),
    "constructor": lambda: tovel.train.Trainer(fresh(tovel.nn.Model)),
    "constructor of a Python subclass": lambda: tovel.seismic.SeismicClassifier(
        fresh(type("Embedding", (tovel.seismic.SeismicEmbedding,), {})), 2),
    "method of a live instance": lambda: _velmora.data.ColumnMap(
        {"a": columns.StringColumn(["x"])}).concat(fresh(_velmora.data.ColumnMap)),
}


@pytest.mark.parametrize("case", sorted(ARGUMENT_CALLS))
def test_an_argument_without_its_object_is_refused(case):
    with pytest.raises(TypeError, match=WORDS):
        ARGUMENT_CALLS[case]()


def loader(csv, inputs, outputs):
    return _velmora.data.Loader(
        _velmora.data.CsvIterator(str(csv)),
        _velmora.data.transformations.ToTokens("label", "label", dim=7), None,
        inputs, outputs, batch_size=2, shuffle=False)


def object_array(item):
    array = np.empty(1, dtype=object)
    array[0] = item
    return array


label = _velmora.data.OutputColumns
# An instance without its object inside an argument: (call given the csv
# file, the class the message names). Lists, tuples, sets, dict values, dicts
# of lists, numpy object arrays and Python sequences; classes held by value
# and by shared pointer.
INSIDE_CALLS = {
    "batch of a list": (lambda _: _velmora.dataset.TovelBatch(
        [fresh(_velmora.dataset.TovelVector)]), "TovelVector"),
    "batch of a set": (lambda _: _velmora.dataset.TovelBatch(
        {fresh(_velmora.dataset.TovelVector)}), "TovelVector"),
    "batch of a list in a list": (lambda _: _velmora.dataset.TovelBatch(
        [[fresh(_velmora.dataset.TovelVector)]]), "TovelVector"),
    "batch of an object array": (lambda _: _velmora.dataset.TovelBatch(
        object_array(fresh(_velmora.dataset.TovelVector))), "TovelVector"),
    "batch of a Python sequence": (lambda _: _velmora.dataset.TovelBatch(
        Sequence(fresh(_velmora.dataset.TovelVector))), "TovelVector"),
    "dataset of a tuple": (lambda _: _velmora.dataset.TovelDataset(
        (fresh(_velmora.dataset.TovelBatch),)), "TovelBatch"),
    "to_tensors": (lambda _: _velmora.data.to_tensors(
        _velmora.data.ColumnMap({"a": columns.StringColumn(["x"])}),
        [fresh(label)], 2), "OutputColumns"),
    "loader input columns": (lambda csv: loader(csv, [fresh(label)],
                                                [label("label")]),
                             "OutputColumns"),
    "loader output columns": (lambda csv: loader(csv, [label("label")],
                                                 [fresh(label)]),
                              "OutputColumns"),
    "model builder's temporal relationships": (lambda _: tovel.Ovexor(
        data_types={"id": tovel.types.categorical(),
                    "day": tovel.types.date(),
                    "label": tovel.types.categorical()},
        temporal_tracking_relationships={
            "id": [fresh(tovel.temporal.TemporalConfig)]},
        target="label", n_target_classes=2,
        options={"embedding_dimension": 8, "input_dim": 100}),
        "TemporalConfig"),
    "pipeline, held by shared pointer": (
        lambda _: _velmora.data.transformations.Pipeline(
            [fresh(_velmora.data.transformations.ToTokens)]), "ToTokens"),
    "column map's dict key": (lambda _: _velmora.data.ColumnMap(
        {fresh(columns.StringColumn): columns.StringColumn(["x"])}),
        "StringColumn"),
    "column map's dict value, held by shared pointer": (
        lambda _: _velmora.data.ColumnMap({"k": fresh(columns.StringColumn)}),
        "StringColumn"),
}


@pytest.mark.parametrize("case", sorted(INSIDE_CALLS))
def test_an_instance_without_its_object_inside_an_argument_is_refused(
        case, tmp_path):
    csv = tmp_path / "rows.csv"
    csv.write_text("label\n1\n2\n")
    call, name = INSIDE_CALLS[case]
    with pytest.raises(TypeError, match=WORDS) as error:
        call(csv)
    assert f".{name}' object" in str(error.value)


def test_the_truth_of_an_instance_without_its_object_is_refused():
    # As always for sound instances, with a length or without.
    class Empty(tovel.TrainOptions):
        def __len__(self):
            return 0

    assert bool(tovel.TrainOptions()) and not Empty()
    assert not _velmora.dataset.TovelBatch([])
    with pytest.raises(TypeError, match=WORDS):
        bool(fresh(tovel.TrainOptions))
    # A numpy array of objects asks its element for a bool argument.
    with pytest.raises(TypeError, match=r"^MachConfig\.lowercase\(\): argument "
                       r"'lowercase' must be a bool, got array\("):
        tovel.MachConfig().lowercase(object_array(fresh(tovel.TrainOptions)))


class Flip(Sequence):
    """Hands out a sound item to the guard's look and an instance without
    its object to the conversion after it."""

    def __init__(self, sound):
        super().__init__(sound)
        self.reads = 0

    def __getitem__(self, i):
        self.reads += 1
        item = self.items[i]
        return item if self.reads == 1 else fresh(type(item))


def test_a_conversion_the_guard_did_not_see_is_refused_too():
    vector = _velmora.dataset.make_sparse_vector([1], [1.0])
    batch = _velmora.dataset.TovelBatch([vector])
    tokens = _velmora.data.transformations.ToTokens("a", "b", dim=3)
    # By value, and by unique pointer: the class is named.
    for make, name in [(lambda: _velmora.dataset.TovelBatch(Flip(vector)),
                        "TovelVector"),
                       (lambda: _velmora.dataset.TovelDataset(Flip(batch)),
                        "TovelBatch")]:
        with pytest.raises(TypeError, match=f"cannot convert '.*{name}' {WORDS}"):
            make()
    # By shared pointer: the binding library's words for it never show.
    with pytest.raises(TypeError, match="cannot convert an object that was "
                                        "never initialised"):
        _velmora.data.transformations.Pipeline(Flip(tokens))


def test_containers_of_sound_instances_still_convert():
    vector = _velmora.dataset.make_sparse_vector([1], [1.0])
    cycle = []
    cycle.append(cycle)
    for vectors in ([vector], (vector,), object_array(vector), Sequence(vector)):
        assert _velmora.dataset.TovelBatch(vectors).batch_size() == 1
    # A list that holds itself is looked through once.
    with pytest.raises((TypeError, RuntimeError)) as error:
        _velmora.dataset.TovelBatch(cycle)
    assert WORDS not in str(error.value)


def small_ovexor():
    return tovel.Ovexor(
        data_types={"text": tovel.types.text(),
                    "label": tovel.types.categorical()},
        target="label", n_target_classes=4, integer_target=True,
        options={"embedding_dimension": 8, "input_dim": 100})


def inverted_index():
    index = search.InvertedIndex(stem=False)
    index.index([1, 2, 3], ["red fox", "red hen", "blue jay"])
    return index


# A model, and a call that would read it.
DAMAGED = {
    "inverted index": (inverted_index, lambda m: m.query("red", 2)),
    "model builder": (small_ovexor, lambda m: m.predict({"text": "a b"})),
    "engine model": (lambda: small_ovexor()._get_model(),
                     lambda m: m.num_params()),
    "variable length config": (
        _velmora.data.transformations.VariableLengthConfig,
        lambda m: m.__getstate__()),
}


def without_build(stream):
    """The stream with its last BUILD opcode turned into POP: the instance is
    made and its state dropped."""
    builds = [at for op, _, at in pickletools.genops(stream) if op.name == "BUILD"]
    assert builds
    return stream[:builds[-1]] + b"0" + stream[builds[-1] + 1:]


@pytest.mark.parametrize("kind", sorted(DAMAGED))
@pytest.mark.parametrize("protocol", range(6))
def test_a_pickle_that_drops_its_state_gives_an_instance_that_refuses(kind, protocol):
    make, use = DAMAGED[kind]
    good = make()
    damaged = pickle.loads(without_build(pickle.dumps(good, protocol)))
    assert type(damaged) is type(good)
    for call in (use, lambda m: m.__getstate__(), lambda m: pickle.dumps(m)):
        with pytest.raises(TypeError, match=WORDS):
            call(damaged)
    # The builder still gives it its object.
    damaged.__setstate__(good.__getstate__())
    np.testing.assert_equal(use(damaged), use(good))


# Where numpy cannot be imported, the module imports, and calls given a deque
# or a sequence of Python's own making convert it; where it can, the module
# imports it once as it loads, and the guard itself never needs it.
WITHOUT_NUMPY = r"""
import sys
from collections import deque

class Refuse:
    def find_spec(self, name, path=None, target=None):
        if name == "numpy" or name.startswith("numpy."):
            raise ModuleNotFoundError("numpy is refused here")

if sys.argv[1] == "blocked":
    sys.meta_path.insert(0, Refuse())

import _velmora
from _velmora import data, dataset
from plain_sequence import Sequence

vector = dataset.make_sparse_vector([1], [1.0])
step = data.transformations.ToTokens("a", "b", dim=10)
for kind in (deque, lambda items: Sequence(*items)):
    assert dataset.TovelBatch(kind([vector, vector])).batch_size() == 2
    data.transformations.Pipeline(kind([step, step]))
    try:
        dataset.TovelBatch(kind([vector, dataset.TovelVector.__new__(dataset.TovelVector)]))
    except TypeError as error:
        assert "object: it was never initialised" in str(error)
    else:
        raise AssertionError("an instance without its object was taken")
assert ("numpy" in sys.modules) == (sys.argv[1] != "blocked")
print("ok")
"""


@pytest.mark.parametrize("numpy", ["blocked", "not imported"])
def test_the_guard_never_imports_numpy(numpy):
    child = subprocess.run([sys.executable, "-c", WITHOUT_NUMPY, numpy],
                           env=child_env(), capture_output=True, text=True,
                           timeout=300)
    assert child.returncode == 0 and child.stdout == "ok\n", child.stderr[-2000:]


class Counted(Sequence):
    """A sequence that counts the reads of its items."""

    def __init__(self, *items):
        super().__init__(*items)
        self.reads = 0

    def __getitem__(self, i):
        self.reads += 1
        return super().__getitem__(i)


NUMBERS = 100000
# Calls given many numbers or texts, and the most items they may read: one
# for the guard and one for the conversion (of each overload), whatever the
# length, where the parameter can hold bound instances; none where it holds
# values.
COUNTED_CALLS = {
    "batch of numbers": (lambda items: _velmora.dataset.TovelBatch(items), 0.5, 2),
    "batch of texts": (lambda items: _velmora.dataset.TovelBatch(items), "a", 2),
    "pipeline of numbers": (
        lambda items: _velmora.data.transformations.Pipeline(items), 1, 2),
    "dataset of lists of numbers": (
        lambda items: _velmora.dataset.TovelDataset([items] * 1000), 2.0, 2),
    "from_numpy of numbers": (lambda items: _velmora.dataset.from_numpy(items, 4),
                              1.0, 0),
    "model builder's temporal relationships of numbers": (
        lambda items: tovel.Ovexor(
            data_types={"label": tovel.types.categorical()},
            temporal_tracking_relationships={"id": items}, target="label",
            n_target_classes=2, options={"embedding_dimension": 8}), 3, 4),
}


@pytest.mark.parametrize("case", sorted(COUNTED_CALLS))
def test_containers_of_numbers_and_texts_are_not_read_through(case):
    call, item, most = COUNTED_CALLS[case]
    items = Counted(*[item] * NUMBERS)
    with pytest.raises((TypeError, ValueError)) as error:
        call(items)
    assert WORDS not in str(error.value)
    assert items.reads <= most


# Where the type names numbers or texts, the guard reads past them to an
# instance without its object; where it names neither, the conversion refuses
# the first number or text.
def test_a_number_or_text_before_an_instance_without_its_object():
    vector = _velmora.dataset.make_sparse_vector([1], [1.0])
    e = fresh(_velmora.dataset.TovelVector)
    with pytest.raises(TypeError, match=WORDS):
        _velmora.dataset.TovelBatch([vector, e])
    for first in (1.0, "a", [1.0]):
        with pytest.raises(TypeError, match="^'vectors' must be an iterable of "
                           "TovelVector, but item 0 is a"):
            _velmora.dataset.TovelBatch([first, e])
    with pytest.raises(TypeError, match=r"'_velmora\.tovel\.temporal\.TemporalConfig' "
                       + WORDS):
        tovel.Ovexor(
            data_types={"id": tovel.types.categorical(),
                        "label": tovel.types.categorical()},
            temporal_tracking_relationships={
                "id": ["label", fresh(tovel.temporal.TemporalConfig)]},
            target="label", n_target_classes=2,
            options={"embedding_dimension": 8})


class Moody(Sequence):
    """A sequence whose first read of anything fails: the guard's."""

    def __init__(self, *items):
        super().__init__(*items)
        self.failed = False

    def fail_once(self):
        if not self.failed:
            self.failed = True
            raise RuntimeError("not now")

    def __len__(self):
        self.fail_once()
        return super().__len__()

    def __getitem__(self, i):
        self.fail_once()
        return super().__getitem__(i)


def test_a_failure_inside_the_guard_leaves_the_call_to_its_conversion():
    vector = _velmora.dataset.make_sparse_vector([1], [1.0])
    assert _velmora.dataset.TovelBatch(Moody(vector, vector)).batch_size() == 2
    step = _velmora.data.transformations.ToTokens("a", "b", dim=10)
    _velmora.data.transformations.Pipeline(Moody(step))
