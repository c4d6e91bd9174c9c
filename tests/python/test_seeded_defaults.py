"""Defaults that are objects or draw a seed are made at each call: set_seed
followed by the plain call repeats from one process to the next, and help
shows such a default as None or in words, never as an object."""

import inspect
import json
import subprocess
import sys
import types

import pytest

import _velmora
from bound_classes import bound_classes
from child_env import child_env
from test_ovexor import write_text_csv

# For seeds 1 and 2: set_seed, then each plain call; prints what each gave.
_PLAIN_CALLS = r"""
import hashlib, json, sys
import _velmora
from _velmora import data, dataset
from _velmora.data import transformations as t
from _velmora.data.columns import TokenColumn
from test_ovexor import small_model

text_csv, rows_csv = sys.argv[1], sys.argv[2]

def digest(value):
    return hashlib.sha256(repr(value).encode()).hexdigest()[:16]

def train(options=None):
    model = small_model()
    source = dataset.FileDataSource(text_csv)
    if options is None:
        model.train(source, 0.01, 2)
    else:
        model.train(source, 0.01, 2, options=options)
    return digest(model.get_parameters().tobytes())

def shuffle_config():
    options = _velmora.tovel.TrainOptions()
    options.verbose = False
    options.shuffle_config = dataset.ShuffleConfig()
    return train(options)

def column_map():
    rows = data.ColumnMap({"a": TokenColumn(list(range(50)), dim=50)})
    rows.shuffle()
    return rows["a"].data()

def loader():
    pipeline = t.ToTokens("label", "label", dim=1000)
    loaded = data.Loader(data.CsvIterator(rows_csv), pipeline, None,
                         [data.OutputColumns("label")],
                         [data.OutputColumns("label")], batch_size=10,
                         verbose=False)
    return loaded.next_column_map()["label"].data()

calls = {"Ovexor.train": train, "ShuffleConfig": shuffle_config,
         "ColumnMap.shuffle": column_map, "Loader": loader}
results = {}
for seed in (1, 2):
    for name, call in calls.items():
        _velmora.set_seed(seed)
        results.setdefault(name, []).append(call())
print(json.dumps(results))
"""


def test_set_seed_then_the_plain_call_repeats_in_a_fresh_process(tmp_path):
    text_csv = write_text_csv(tmp_path / "text.csv", 5000, seed=1)
    rows_csv = tmp_path / "rows.csv"
    rows_csv.write_text("label\n" + "".join(f"{i}\n" for i in range(200)))
    env = child_env()
    env["OMP_WAIT_POLICY"] = "passive"
    runs = []
    for _ in range(2):
        proc = subprocess.run([sys.executable, "-c", _PLAIN_CALLS, text_csv,
                               str(rows_csv)], env=env, capture_output=True,
                              text=True, timeout=600)
        assert proc.returncode == 0, proc.stderr
        runs.append(json.loads(proc.stdout.splitlines()[-1]))
    assert runs[0] == runs[1]
    for name, (first, second) in runs[0].items():
        # The default follows the seed set before the call.
        assert first != second, name


def _documented(root):
    """(name, docstring) of every bound function: the module functions of
    every submodule and the methods and constructors of every class."""
    found = []
    scopes = [root] + [v for v in vars(root).values()
                       if isinstance(v, types.ModuleType)]
    seen = set()
    while scopes:
        scope = scopes.pop()
        if id(scope) in seen:
            continue
        seen.add(id(scope))
        for name, value in vars(scope).items():
            if isinstance(value, types.ModuleType):
                if value.__name__.startswith(root.__name__ + "."):
                    scopes.append(value)
            elif isinstance(value, types.BuiltinFunctionType):
                found.append((f"{scope.__name__}.{name}", value.__doc__))
    for class_name, cls in bound_classes(root):
        for name, value in vars(cls).items():
            doc = getattr(value, "__doc__", None)
            if callable(value) or isinstance(value, (property, staticmethod)):
                found.append((f"{class_name}.{name}", doc))
    return found


def test_help_never_shows_a_default_as_an_object():
    documented = _documented(_velmora)
    # The walk reaches the calls whose defaults were objects.
    names = {name for name, _ in documented}
    for name in ["_velmora.tovel.Ovexor.train", "_velmora.tovel.Ovexor.cold_start",
                 "_velmora.dataset.ShuffleConfig.__init__",
                 "_velmora.dataset.DatasetLoader.__init__",
                 "_velmora.dataset.blocks.TextBlock.__init__",
                 "_velmora.data.ColumnMap.shuffle",
                 "_velmora.data.Loader.__init__"]:
        assert name in names, name
    shown = [name for name, doc in documented
             if doc and " object at 0x" in doc]
    assert shown == []
