"""Every call that takes or returns numpy arrays, made first from several
threads of a fresh interpreter that has not imported numpy. Inputs are plain
lists, so nothing but the library itself can import numpy before the calls.
Each case runs in a child of its own, killed when it outlives its time, so a
deadlock fails the test instead of hanging the suite."""

import sys
from collections import defaultdict

import pytest

from _velmora import tovel
from _velmora.tovel import types
from child_env import child_env, run_child
from conftest import seed_library
from numpy_thread_cases import cases

THREADS = 3

# argv: the case, the number of threads, then the saved files it reads.
CHILD = r"""
import sys, threading
from numpy_thread_cases import cases

THREADS = int(sys.argv[2])
files = dict(zip(("classifier", "regression", "mach", "network"), sys.argv[3:7]))
make, call = cases(files)[sys.argv[1]]
objects = [make() for _ in range(THREADS)]
start = threading.Barrier(THREADS)
failures = []

def work(index):
    start.wait()
    try:
        call(objects[index])
    except BaseException as error:
        failures.append(repr(error))

threads = [threading.Thread(target=work, args=(i,)) for i in range(THREADS)]
for thread in threads:
    thread.start()
for thread in threads:
    thread.join()
assert not failures, failures
print("ok")
"""

CASE_NAMES = sorted(cases(defaultdict(str)))


@pytest.fixture(scope="module")
def saved(tmp_path_factory):
    seed_library()
    folder = tmp_path_factory.mktemp("threads_before_numpy")
    text = {"text": types.text()}
    models = {
        "classifier": tovel.Ovexor(
            data_types={**text, "label": types.categorical()}, target="label",
            n_target_classes=4, integer_target=True,
            options={"input_dim": 1000, "embedding_dimension": 8}),
        "regression": tovel.Ovexor(
            data_types={**text, "y": types.numerical(range=(0, 10))},
            target="y", n_target_classes=20,
            options={"input_dim": 1000, "embedding_dimension": 8}),
        "mach": tovel.Ovexor(
            data_types={**text, "label": types.categorical()}, target="label",
            n_target_classes=20, integer_target=True,
            options={"extreme_classification": True,
                     "extreme_output_dim": 50, "extreme_num_hashes": 2,
                     "input_dim": 1000, "embedding_dimension": 16}),
    }
    paths = {}
    for name, model in models.items():
        paths[name] = str(folder / f"{name}.bin")
        model.save(paths[name])
    return paths


@pytest.mark.parametrize("case", CASE_NAMES)
def test_first_calls_from_several_threads_finish(case, saved, write_model):
    network = str(write_model())
    err, code = run_child(
        [sys.executable, "-c", CHILD, case, str(THREADS), saved["classifier"],
         saved["regression"], saved["mach"], network],
        child_env(), 60, f"{case} from {THREADS} threads hung")
    assert code == 0, err[-3000:]
