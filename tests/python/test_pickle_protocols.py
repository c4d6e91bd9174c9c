"""Every pickle protocol, 0 to 5, either pickles an object of the module and
reads it back equal, or refuses it with TypeError or PicklingError; it never
takes the interpreter down. The cases run in a child interpreter, so a crash
fails the test that meets it rather than the whole run."""
import json
import pickle
import re
import subprocess
import sys

import pytest

import _velmora
from _velmora import search, tovel
from bound_classes import bound_classes
from child_env import child_env

CHILD = r'''
import copy, copyreg, json, pickle, sys

import numpy as np

import _velmora
from bound_classes import bound_classes
from _velmora import data, dataset, hashing, search, tovel
from _velmora.data import columns, transformations as t

def emit(**fields):
    print(json.dumps(fields), flush=True)

# Every class the module and its submodules define, nested ones included.
classes = [cls for _, cls in bound_classes(_velmora)]

def name_of(cls):
    return cls.__module__ + "." + cls.__qualname__

class PythonCallback(tovel.train.callbacks.Callback):
    pass

factories = [
    ("MockBlock", lambda: _velmora.dataset_internal.MockBlock(0, True)),
    ("NumericalId", lambda: dataset.blocks.NumericalId(0, 10)),
    ("Date", lambda: dataset.blocks.Date(0)),
    ("DenseArray", lambda: dataset.blocks.DenseArray(0, 3)),
    ("TextBlock", lambda: dataset.blocks.TextBlock(0)),
    ("CharKGramTokenizer", lambda: dataset.CharKGramTokenizer(3)),
    ("NaiveSplitTokenizer", lambda: dataset.NaiveSplitTokenizer(",")),
    ("NGramEncoder", lambda: dataset.NGramEncoder(2)),
    ("TokenColumn", lambda: columns.TokenColumn([1, 2], dim=5)),
    ("DecimalColumn", lambda: columns.DecimalColumn([0.5])),
    ("StringColumn", lambda: columns.StringColumn(["a"])),
    ("TimestampColumn", lambda: columns.TimestampColumn([1])),
    ("TokenArrayColumn", lambda: columns.TokenArrayColumn([[1], [2]], dim=4)),
    ("DecimalArrayColumn",
     lambda: columns.DecimalArrayColumn([[1.0]], dim=1)),
    ("ColumnMap", lambda: data.ColumnMap({"a": columns.StringColumn(["x"])})),
    ("ToTokens", lambda: t.ToTokens("a", "b", dim=10)),
    ("ToTokenArrays", lambda: t.ToTokenArrays("a", "b", " ", dim=3)),
    ("ToDecimals", lambda: t.ToDecimals("a", "b")),
    ("ToDecimalArrays", lambda: t.ToDecimalArrays("a", "b", " ", dim=2)),
    ("ToTimestamps", lambda: t.ToTimestamps("a", "b")),
    ("Pipeline of two",
     lambda: t.Pipeline([t.ToTokens("a", "b", dim=10), t.ToDecimals("c", "d")])),
    ("OutputColumns", lambda: data.OutputColumns("a")),
    ("MinHash", lambda: hashing.MinHash(2, 3, 100)),
    ("SignedRandomProjection",
     lambda: hashing.SignedRandomProjection(16, 4, 8)),
    ("ReduceLROnPlateau",
     lambda: tovel.train.callbacks.ReduceLROnPlateau("loss")),
    ("Overfitting", lambda: tovel.train.callbacks.Overfitting("loss")),
    ("MultiStepLR", lambda: tovel.train.callbacks.MultiStepLR(0.5, [1])),
    ("CosineAnnealingWarmRestart",
     lambda: tovel.train.callbacks.CosineAnnealingWarmRestart(0.1, 1.0, 5)),
    ("PythonCallback", PythonCallback),
    ("numerical", lambda: tovel.types.numerical(range=(0, 1))),
    ("DocRetrieval", lambda: search.DocRetrieval(
        np.eye(8, 16, dtype=np.float32).tolist(), 3, 32, 16)),
    ("InvertedIndex with documents", lambda: _indexed()),
    ("Ovexor", lambda: tovel.Ovexor(
        "svm", 3, 10, options={"embedding_dimension": 8})),
    ("engine model", lambda: tovel.Ovexor(
        "svm", 3, 10, options={"embedding_dimension": 8})._get_model()),
]

def _indexed():
    index = search.InvertedIndex()
    index.index([1, 2, 3], ["apple pie", "banana bread", "apple apple"])
    return index

# Classes made without arguments, and every member of every enumeration.
for cls in classes:
    try:
        obj = cls()
    except Exception:
        pass
    else:
        factories.append((name_of(cls) + "()", lambda obj=obj: obj))
    for member_name, member in getattr(cls, "__members__", {}).items():
        factories.append((name_of(cls) + "." + member_name,
                          lambda member=member: member))

def state_of(obj):
    """The native state: without the attributes of a Python subclass, which
    may refer to the object itself."""
    if type(obj).__getstate__ is not object.__getstate__:
        state = obj.__getstate__()
        if (isinstance(state, tuple) and len(state) == 2
                and isinstance(state[0], bytes)
                and isinstance(state[1], tuple) and len(state[1]) == 2):
            return state[0]
        return state
    return None

def same(a, b):
    if type(a) is not type(b):
        return False
    # An index's bytes follow its hash maps' order: compare what it answers.
    if isinstance(a, search.InvertedIndex):
        return all(a.query(q, 3) == b.query(q, 3)
                   for q in ["apple", "bread", "pie apple"]) and a.size() == b.size()
    if type(a).__eq__ is not object.__eq__:
        return a == b
    return state_of(a) == state_of(b)

def run(name, make, uninitialised):
    for protocol in range(6):
        emit(start=name, protocol=protocol)
        obj = make()
        try:
            dumped = pickle.dumps(obj, protocol)
        except (TypeError, pickle.PicklingError) as e:
            emit(case=name, protocol=protocol, outcome="refused",
                 detail=type(e).__name__ + ": " + str(e)[:200])
            continue
        except Exception as e:
            emit(case=name, protocol=protocol, outcome="other error",
                 detail=type(e).__name__ + ": " + str(e)[:200])
            continue
        if uninitialised:
            emit(case=name, protocol=protocol, outcome="pickled nothing")
            continue
        loaded = pickle.loads(dumped)
        outcome = "round trip" if same(obj, loaded) else "differs"
        emit(case=name, protocol=protocol, outcome=outcome)

# The reductions called directly, as serialisers and debuggers do: what
# pickling uses (which rebuilds an equal object), or a Python exception.
REDUCTIONS = ([("__reduce__()", lambda o: o.__reduce__())]
              + [(f"__reduce_ex__({p})", lambda o, p=p: o.__reduce_ex__(p))
                 for p in range(6)]
              + [(f"copyreg._reduce_ex({p})", lambda o, p=p: copyreg._reduce_ex(o, p))
                 for p in range(2)]
              + [("object.__reduce__", object.__reduce__)])

def rebuilt(reduced):
    make, args, state = reduced[:3]
    obj = make(*args)
    if state is not None:
        obj.__setstate__(state)
    return obj

def reduce_directly(name, make):
    for label, call in REDUCTIONS:
        emit(start=name, reduction=label)
        obj = make()
        try:
            reduced = call(obj)
        except Exception as e:
            emit(case=name, reduction=label, outcome="raised",
                 detail=type(e).__name__ + ": " + str(e)[:200])
            continue
        try:
            outcome = "rebuilds" if same(obj, rebuilt(reduced)) else "differs"
        except Exception as e:
            outcome = "does not rebuild: " + type(e).__name__ + ": " + str(e)[:200]
        emit(case=name, reduction=label, outcome=outcome)

class Expected(pickle.Pickler):
    """Pickles one object in the form (copyreg.__newobj__, (cls,), state,
    None, None): the stream a plain instance has always had."""

    def __init__(self, file, protocol, target):
        super().__init__(file, protocol)
        self.target = target

    def reducer_override(self, obj):
        if obj is self.target:
            return (copyreg.__newobj__, (type(obj),), obj.__getstate__(), None, None)
        return NotImplemented

def plain_bytes(name, make):
    import io
    for protocol in range(6):
        emit(start=name, plain=protocol)
        obj = make()
        try:
            dumped = pickle.dumps(obj, protocol)
        except (TypeError, pickle.PicklingError):
            continue
        expected = io.BytesIO()
        Expected(expected, protocol, obj).dump(obj)
        emit(case=name, plain=protocol,
             outcome="same bytes" if dumped == expected.getvalue() else "differs")

# A Python subclass of the object's class, an instance of it given the
# object's state and an attribute of its own, through every protocol, copy
# and deepcopy.
COPIES = ([(f"protocol {p}", lambda o, p=p: pickle.loads(pickle.dumps(o, p)))
           for p in range(6)]
          + [("copy", copy.copy), ("deepcopy", copy.deepcopy)])

subclasses = []

def subclass_copies(name, make):
    obj = make()
    if type(obj).__getstate__ is object.__getstate__:
        return
    # Named at the top level, where unpickling finds it.
    sub_name = f"Sub{len(subclasses)}{type(obj).__name__}"
    try:
        sub_class = type(sub_name, (type(obj),), {})
    except TypeError:
        return
    subclasses.append(sub_class)
    globals()[sub_name] = sub_class
    for label, copier in COPIES:
        emit(start=name, subclass=label)
        sub = sub_class.__new__(sub_class)
        sub.__setstate__(make().__getstate__())
        sub.extra = [42]
        # Attributes that refer back to the instance, and a second instance
        # that refers to it in turn: unpickling meets each before it is
        # built, as it meets a plain Python class's.
        peer = sub_class.__new__(sub_class)
        peer.__setstate__(make().__getstate__())
        peer.runs = {"first": sub}
        sub.runs = {"latest": sub, "peer": peer}
        try:
            copied = copier(sub)
        except TypeError as e:
            outcome = ("refused" if repr(sub_class.__name__) in str(e)
                       else "TypeError: " + str(e)[:200])
        except Exception as e:
            outcome = type(e).__name__ + ": " + str(e)[:200]
        else:
            # A shallow copy shares the attributes; any other copy's refer
            # to itself and to its own peer.
            runs = getattr(copied, "runs", {})
            cycle = ((runs is sub.runs) if label == "copy" else
                     runs.get("latest") is copied
                     and type(runs.get("peer")) is sub_class
                     and runs["peer"].runs["first"] is copied
                     and same(peer, runs["peer"]))
            outcome = ("keeps" if same(sub, copied) and cycle
                       and getattr(copied, "extra", None) == [42] else "lost")
        emit(case=name, subclass=label, outcome=outcome)

for name, make in factories:
    run(name, make, uninitialised=False)
    reduce_directly(name, make)
    plain_bytes(name, make)
    subclass_copies(name, make)
# An instance that __new__ made and nothing initialised, of every class.
for cls in classes:
    try:
        cls.__new__(cls)
    except TypeError:
        continue
    run("uninitialised " + name_of(cls), lambda cls=cls: cls.__new__(cls),
        uninitialised=True)
emit(done=True)
'''


@pytest.fixture(scope="module")
def child_run():
    return subprocess.run([sys.executable, "-c", CHILD], env=child_env(),
                          capture_output=True, text=True, timeout=600)


def outcomes_of(child_run):
    """Each case's outcome; a child that died fails the test asking."""
    lines = [json.loads(line) for line in child_run.stdout.splitlines()]
    started = [line for line in lines if "start" in line]
    if child_run.returncode != 0 or not lines or not lines[-1].get("done"):
        last = started[-1] if started else None
        return pytest.fail(
            f"the child died (exit {child_run.returncode}) while pickling "
            f"{last}: {child_run.stderr[-2000:]}")
    return {(line["case"], line["protocol"]): line for line in lines
            if "case" in line and "protocol" in line}


def reductions_of(child_run):
    outcomes_of(child_run)
    lines = [json.loads(line) for line in child_run.stdout.splitlines()]
    return {(line["case"], line["reduction"]): line for line in lines
            if "case" in line and "reduction" in line}


def test_every_protocol_pickles_or_refuses(child_run):
    outcomes = outcomes_of(child_run)
    wrong = {key: line for key, line in outcomes.items()
             if line["outcome"] not in ("round trip", "refused")}
    assert not wrong


def test_picklable_objects_round_trip_at_every_protocol(child_run):
    outcomes = outcomes_of(child_run)
    for name in ["InvertedIndex with documents", "_velmora.search.InvertedIndex()",
                 "Ovexor", "_velmora.data.ValueFillType.Ones",
                 "_velmora.data.transformations.VariableLengthConfig()"]:
        for protocol in range(6):
            assert outcomes[(name, protocol)]["outcome"] == "round trip", (
                name, protocol, outcomes[(name, protocol)])


def test_unpicklable_objects_refuse_alike_at_every_protocol(child_run):
    outcomes = outcomes_of(child_run)
    # Protocols 0 and 1 refuse what protocol 2 refuses, in its words.
    by_case = {}
    for (name, protocol), line in outcomes.items():
        by_case.setdefault(name, {})[protocol] = line
    refused = [name for name, lines in by_case.items()
               if lines[2]["outcome"] == "refused"]
    assert "_velmora.tovel.TrainOptions()" in refused
    for name in refused:
        for protocol in range(6):
            assert by_case[name][protocol] == dict(
                by_case[name][2], protocol=protocol), name


def test_uninitialised_instances_are_refused(child_run):
    outcomes = outcomes_of(child_run)
    cases = [(name, protocol) for (name, protocol) in outcomes
             if name.startswith("uninitialised ")]
    assert ("uninitialised _velmora.search.InvertedIndex", 0) in cases
    for key in cases:
        assert outcomes[key]["outcome"] == "refused", outcomes[key]


def test_reductions_called_directly_give_what_pickling_uses_or_raise(child_run):
    reductions = reductions_of(child_run)
    outcomes = outcomes_of(child_run)
    assert ("_velmora.tovel.TrainOptions()", "__reduce__()") in reductions
    for (name, label), line in reductions.items():
        assert line["outcome"] in ("rebuilds", "raised"), line
        # The class's own reductions agree with pickling at every protocol.
        if label.startswith("__reduce"):
            pickled = outcomes[(name, 2)]["outcome"]
            assert (line["outcome"] == "rebuilds") == (pickled == "round trip"), (
                line, pickled)


class OwnReduction(tovel.TrainOptions):
    """A Python subclass that reduces in its own way."""

    def __reduce__(self):
        return (OwnReduction.rebuilt, (self.verbose,))

    @staticmethod
    def rebuilt(verbose):
        options = OwnReduction()
        options.verbose = verbose
        return options


def test_a_python_subclass_keeps_its_own_reduction_at_every_protocol():
    options = OwnReduction()
    options.verbose = False
    for protocol in range(6):
        assert options.__reduce_ex__(protocol) == (OwnReduction.rebuilt, (False,))
        copy = pickle.loads(pickle.dumps(options, protocol))
        assert type(copy) is OwnReduction and copy.verbose is False


def lines_with(child_run, key):
    outcomes_of(child_run)
    lines = [json.loads(line) for line in child_run.stdout.splitlines()]
    return {(line["case"], line[key]): line["outcome"] for line in lines
            if "case" in line and key in line}


def test_plain_instances_pickle_to_the_stream_they_always_had(child_run):
    plain = lines_with(child_run, "plain")
    assert ("InvertedIndex with documents", 0) in plain
    assert ("Ovexor", 5) in plain
    assert {outcome for outcome in plain.values()} == {"same bytes"}, plain


def test_a_python_subclass_keeps_its_attributes_or_is_refused(child_run):
    copies = lines_with(child_run, "subclass")
    # Every class that pickles through its native state keeps them; an
    # enumeration, whose state is its value, refuses.
    for name in ["InvertedIndex with documents", "Ovexor", "engine model",
                 "_velmora.search.InvertedIndex()",
                 "_velmora.data.transformations.VariableLengthConfig()"]:
        for label in ["copy", "deepcopy"] + [f"protocol {p}" for p in range(6)]:
            assert copies[(name, label)] == "keeps", (name, label)
    assert {outcome for outcome in copies.values()} <= {"keeps", "refused"}, {
        key: outcome for key, outcome in copies.items()
        if outcome not in ("keeps", "refused")}


class Slotted(search.InvertedIndex):
    __slots__ = ("kept", "unset")


class OwnBuilder(search.InvertedIndex):
    """Builds in its own way from the native state alone."""

    def __setstate__(self, state):
        super().__setstate__(state)


def test_slots_travel_and_an_own_builder_without_its_own_state_is_refused():
    index = Slotted()
    index.index([1], ["apple pie"])
    index.kept = {"k": 1}
    for protocol in range(6):
        copied = pickle.loads(pickle.dumps(index, protocol))
        assert copied.kept == {"k": 1} and not hasattr(copied, "unset")
        assert copied.query("apple", 1) == index.query("apple", 1)
    # Without attributes it pickles as ever; with them it cannot keep them.
    plain = OwnBuilder()
    assert type(pickle.loads(pickle.dumps(plain))) is OwnBuilder
    plain.extra = 1
    for protocol in range(6):
        with pytest.raises(TypeError, match="^cannot pickle 'OwnBuilder' object: its "
                           "attributes would be lost; give the class a __getstate__ "
                           "that keeps them$"):
            pickle.dumps(plain, protocol)


def test_the_reductions_name_themselves_when_given_another_object():
    named = 0
    for _, cls in bound_classes(_velmora):
        for name, args in [("__reduce__", (1,)), ("__reduce_ex__", (1, 2))]:
            if name not in vars(cls):
                continue
            named += 1
            with pytest.raises(TypeError, match=f"^'{name}' requires a "
                               f"'{re.escape(cls.__module__)}\\.[^']*' object$"):
                getattr(cls, name)(*args)
    assert named > 100
