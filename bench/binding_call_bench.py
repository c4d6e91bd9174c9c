"""Nanoseconds per call of a few cheap bound functions (a property read, a
method without arguments, an index lookup, a small predict) and of calls
given containers (bound instances the guard looks through, built-in values
it leaves to the conversion, arrays and sequences of a Python class given
where a list is taken, large containers of numbers a call refuses, and a
mapping refused where a list is taken): what a bound call costs, the guard
every bound function runs before its body included. Last, a fresh
interpreter's first call given a deque, and whether it imports numpy.
Compare two builds by running this with each on PYTHONPATH, alternately.

PYTHONPATH=build/python OMP_NUM_THREADS=1 /usr/bin/python3 bench/binding_call_bench.py
"""

import argparse
import collections
import subprocess
import sys
import time
import timeit
import types

import numpy

from _velmora import data, dataset, search, tovel


def refused(call, argument):
    """The call, which refuses its argument: what a refusal costs."""
    def run():
        try:
            call(argument)
        except (TypeError, ValueError, RuntimeError):
            pass
    return run


# A fresh interpreter's first call given a deque: whether it imports numpy
# (which the call does not need), and what that first call costs.
FIRST_DEQUE = r"""
import collections, sys, time
from _velmora import dataset
vector = dataset.make_sparse_vector([1], [1.0])
start = time.perf_counter()
dataset.TovelBatch(collections.deque([vector]))
took = time.perf_counter() - start
print(took, "numpy" in sys.modules)
"""


def cases():
    options = tovel.TrainOptions()
    index = search.InvertedIndex(stem=False)
    index.index([1, 2, 3], ["red fox", "red hen", "blue jay"])
    model = tovel.Ovexor(
        data_types={"text": tovel.types.text(),
                    "label": tovel.types.categorical()},
        target="label", n_target_classes=4, integer_target=True,
        options={"embedding_dimension": 8, "input_dim": 100})
    vectors = [dataset.make_sparse_vector([i, i + 1], [1.0, 2.0])
               for i in range(1000)]
    steps = [data.transformations.ToTokens(f"a{i}", f"b{i}", dim=10)
             for i in range(10)]
    floats = [float(i) for i in range(10000)]
    ids, texts = list(range(1000)), ["red fox"] * 1000
    million = [float(i) for i in range(1000000)]
    rows = [[float(i)] * 16 for i in range(20000)]
    deque = collections.deque(vectors)
    array = numpy.array(floats, dtype=numpy.float32)
    sequence = collections.UserList(floats)
    mapping = types.MappingProxyType({"a": 1.0})
    return {
        "index lookup (InvertedIndex.query)": (
            lambda: index.query("red fox", 2), 50000),
        "property read (TrainOptions.verbose)": (lambda: options.verbose, 200000),
        "method (InvertedIndex.size)": (lambda: index.size(), 200000),
        "small predict (Ovexor.predict)": (
            lambda: model.predict({"text": "a b"}), 20000),
        "1,000 vectors looked through (TovelBatch)": (
            lambda: dataset.TovelBatch(vectors), 2000),
        "1,000 vectors in a deque (TovelBatch)": (
            lambda: dataset.TovelBatch(deque), 2000),
        "10^6 floats refused (compression.concat)": (
            refused(tovel.compression.concat, million), 20),
        "20,000 x 16 lists of floats refused (from_numpy)": (
            refused(lambda a: dataset.from_numpy(a, 4), rows), 200),
        "10 steps looked through (Pipeline)": (
            lambda: data.transformations.Pipeline(steps), 20000),
        "10,000 floats, not looked through (DecimalColumn)": (
            lambda: data.columns.DecimalColumn(floats), 2000),
        "10,000 floats as a numpy array, past the list overload (DecimalColumn)": (
            lambda: data.columns.DecimalColumn(array), 20000),
        "10,000 floats in a sequence of a Python class (DecimalColumn)": (
            lambda: data.columns.DecimalColumn(sequence), 200),
        "a mapping refused (DecimalColumn)": (
            refused(data.columns.DecimalColumn, mapping), 20000),
        "1,000 ids and texts, not looked through (InvertedIndex.index)": (
            lambda: search.InvertedIndex(stem=False).index(ids, texts), 200),
    }


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=15)
    args = parser.parse_args()
    for name, (call, number) in cases().items():
        # CPU time, least of the rounds: the figure least moved by other load.
        best = min(timeit.repeat(call, number=number, repeat=args.repeat,
                                 timer=time.process_time)) / number
        print(f"{name}: {best * 1e9:.0f} ns")
    took, imported = subprocess.run(
        [sys.executable, "-c", FIRST_DEQUE], capture_output=True, text=True,
        check=True).stdout.split()
    print(f"first call given a deque, fresh interpreter: "
          f"{float(took) * 1e9:.0f} ns, imports numpy: {imported}")


if __name__ == "__main__":
    main()
