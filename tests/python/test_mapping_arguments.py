"""A parameter that takes a list (List[...]) reads its argument by index. A
mapping other than a dict, or a sequence whose __getitem__ raises KeyError,
is refused with TypeError naming the parameter, never with the bare KeyError
of reading index 0; an overload that takes a mapping still gets it."""
import collections
import collections.abc
import json
import os
import subprocess
import sys
import types

import numpy as np
import pytest

from _velmora import data, search
from bound_instances import sweep_fixtures
from child_env import child_env

# Calls every bound function, constructor, static method, method and property
# setter with a List[...] parameter, putting a custom mapping, and then a
# sequence whose __getitem__ raises KeyError, in that parameter's place of
# each arity the overload takes (0 in every other place), on instances made
# by FACTORIES. One line of JSON per call, then the classes not made.
CHILD = r'''
import collections.abc, json, sys

import _velmora
from _velmora import dataset, search, tovel
from _velmora.tovel import seismic
from bound_classes import bound_calls
from bound_instances import instance_factories

vocab, generative = sys.argv[1:3]

class CustomMapping(collections.abc.Mapping):
    def __getitem__(self, key):
        return {"a": 1}[key]
    def __iter__(self):
        return iter(["a"])
    def __len__(self):
        return 1

class KeyErrorSequence:
    def __len__(self):
        return 1
    def __getitem__(self, index):
        raise KeyError(index)

FACTORIES = instance_factories(vocab, generative)

def is_list(annotation):
    return annotation.startswith(("List[", "Optional[List["))

def sweep(name, call, signatures):
    for parameters in signatures:
        # Positionally up to the last one without a default at least.
        required = max([i + 1 for i, (_, _, default) in enumerate(parameters)
                        if not default], default=0)
        for place, (parameter, annotation, _) in enumerate(parameters):
            if not is_list(annotation):
                continue
            for arity in sorted({max(required, place + 1), len(parameters)}):
                for kind, argument in (("mapping", CustomMapping()),
                                       ("sequence", KeyErrorSequence())):
                    arguments = [0] * arity
                    arguments[place] = argument
                    entry = {"call": name, "parameter": parameter,
                             "kind": kind, "overloads": len(signatures)}
                    try:
                        call(*arguments)
                    except Exception as e:
                        entry.update(error=type(e).__name__, message=str(e),
                                     cause=type(e.__cause__).__name__)
                    else:
                        entry.update(error=None)
                    print(json.dumps(entry), flush=True)

def has_list(signatures):
    return any(is_list(a) for s in signatures for _, a, _ in s)

unmade = []
for name, call, signatures, _ in bound_calls(_velmora, FACTORIES, unmade,
                                             keep=has_list):
    sweep(name, call, signatures)
print(json.dumps({"unmade": unmade}), flush=True)
'''


@pytest.fixture(scope="module")
def sweep(tmp_path_factory, request):
    folder = tmp_path_factory.mktemp("mapping")
    vocab, generative = sweep_fixtures(folder)
    # In a folder of its own: a call given a name may write a file.
    child = subprocess.run(
        [sys.executable, "-c", CHILD, vocab, generative],
        env=child_env(), cwd=folder, capture_output=True, text=True,
        stdin=subprocess.DEVNULL, timeout=600)
    lines = [json.loads(line) for line in child.stdout.splitlines()]
    assert child.returncode == 0 and lines and "unmade" in lines[-1], (
        f"the child died (exit {child.returncode}) after "
        f"{lines[-1:]}: {child.stderr[-2000:]}")
    return lines[:-1], lines[-1]["unmade"]


def test_every_list_parameter_refuses_a_mapping_by_name(sweep):
    calls, unmade = sweep
    assert not unmade, f"no instance to call the methods of {unmade} on"
    assert {call["call"] for call in calls} >= {
        "_velmora.data.transformations.Pipeline",
        "_velmora.data.columns.DecimalColumn",
        "_velmora.data.columns.StringColumn", "_velmora.data.stem",
        "_velmora.tovel.Ovexor.train", "_velmora.search.InvertedIndex.query"}
    failures = []
    for call in calls:
        shown = f"{call['call']}({call['parameter']}) given a {call['kind']}"
        if call["error"] not in ("TypeError", "ValueError", None) or (
                call["error"] and not call["message"]):
            failures.append(f"{shown}: {call['error']}: {call.get('message')}")
        elif call["kind"] == "mapping" and call["overloads"] == 1:
            # No other overload may take it: the refusal names the parameter.
            words = (f"'{call['parameter']}' must be a list or another "
                     "sequence, not a mapping ('CustomMapping')")
            if call["error"] != "TypeError" or call["message"] != words:
                failures.append(f"{shown}: {call['error']}: {call['message']}")
        elif call["kind"] == "sequence" and "by index" in call["message"]:
            # The sequence is read once the arguments before it convert.
            words = (f"'{call['parameter']}' must be a list or another "
                     "sequence, but reading the 'KeyErrorSequence' given by "
                     "index raised KeyError")
            if call["message"] != words or call["cause"] != "KeyError":
                failures.append(f"{shown}: {call['message']}, caused by "
                                f"{call['cause']}")
    assert not failures, "\n".join(failures)


class Sequence:
    """A sequence of a Python class of its own: read by index up to its
    length, as a list is."""

    def __init__(self, items, fail=None):
        self.items, self.fail = items, fail

    def __len__(self):
        return len(self.items)

    def __getitem__(self, index):
        if self.fail is not None:
            raise self.fail
        return self.items[index]


@pytest.mark.parametrize("argument, name", [
    (types.MappingProxyType({"a": 1.0}), "mappingproxy"),
    (collections.ChainMap({"a": 1.0}), "ChainMap"),
    (os.environ, "_Environ"),
])
def test_built_in_mappings_are_refused_by_name(argument, name):
    with pytest.raises(TypeError, match=(
            rf"^'data' must be a list or another sequence, not a mapping "
            rf"\('{name}'\)$")):
        data.columns.DecimalColumn(data=argument)


def test_other_sequences_still_convert():
    for argument in (Sequence([0.5, 1.5]), collections.UserList([0.5, 1.5]),
                     collections.deque([0.5, 1.5]), (0.5, 1.5),
                     np.array([0.5, 1.5]), range(2)):
        column = data.columns.DecimalColumn(argument)
        assert [column[0], column[1]] == list(argument), argument
    # An error of the sequence's own other than KeyError is its own to show.
    with pytest.raises(ZeroDivisionError):
        data.columns.DecimalColumn(Sequence([0.5], fail=ZeroDivisionError()))
    with pytest.raises(TypeError, match="^'data' must be a list or another "
                       "sequence, but reading the 'Sequence' given by index "
                       "raised KeyError$") as refused:
        data.columns.DecimalColumn(Sequence([0.5], fail=KeyError(0)))
    assert isinstance(refused.value.__cause__, KeyError)


def test_an_overload_that_takes_a_mapping_still_gets_it():
    column = data.columns.StringColumn(["x", "y"])
    mapping = types.MappingProxyType({"a": column})
    assert data.ColumnMap(mapping).num_rows() == 2
    # Where another overload may take a mapping, what the list's overload
    # cannot read is left to the others: here none takes it either.
    with pytest.raises(TypeError, match=r"^ColumnMap\(\): argument 'columns' "
                       r"must be a mapping of str to .*, got a 'Sequence' "
                       r"sequence\.$"):
        data.ColumnMap(Sequence([{"a": "b"}], fail=KeyError(0)))
    index = search.InvertedIndex()
    index.index([1], ["red fox"])
    with pytest.raises(TypeError, match=r"^'queries' must be a list or "
                       r"another sequence, not a mapping \('mappingproxy'\)$"):
        index.query(mapping, 1)
