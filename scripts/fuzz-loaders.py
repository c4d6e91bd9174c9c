"""Feeds damaged copies of every binary form the library writes to the Python
loaders of those forms, for a fixed time, and uses each object that loads
once (a query, a generation, a prediction). Run it in a sanitizer build
(scripts/sanitize.sh does) or a release build.

Each case runs in a worker process with limits of its own: one that takes
over 2 s is stopped, and the worker may not grow past 1 GB above what it held
before the case (an address-space limit set anew for each case; under
AddressSanitizer, which reserves its shadow memory up front, the sanitizer's
own limits instead: no allocation over 1 GB, and no more than 1 GB above what
the seeds took). A crash, a sanitizer report, a slow or oversized case, an
allocation refused for its size (MemoryError), or an error without a message
or with one over 4,096 characters is a finding: its input and the worker's
output are kept in OUTPUT_DIR/findings, a new worker takes over, and the run
goes on to its end. The run fails if it found anything. Besides damaged
copies, a case is now and then a file of the wrong kind (another form's seed
or a CSV table).

Damage aims at stored counts (set near the bytes that remain after them, at
each element width) as well as falling anywhere; pickle streams are damaged
in their opcodes too (BUILD made POP, opcodes dropped, doubled, swapped or
replaced, the stream cut at an opcode), then loaded with a loader that makes
only the library's classes, and the object used. One seed holds an array
over 2 MiB, so the huge-page read path runs too; it is damaged in one round
of LARGE_EVERY, so that it does not slow every round.

DWTA functions whose counters claim far more bins than their few slots name
(up to 2^32 - 1, in files, states and pickle streams) are made anew for each
case; each such case has its peak memory measured on its own, and a peak over
64 MB above what the worker held is a finding. The run reports the highest.

Two legs call the module as a user may, with no file at all: one passes
instances that hold no object (made by __new__, or by a pickle whose BUILD
was dropped) in arguments, alone or nested in lists, tuples, sets, dicts,
numpy object arrays and Python sequences, to a function, constructor or
live instance's method of the module; the other calls __reduce__,
__reduce_ex__, copyreg's and object's reductions, copy and pickle on empty
and live instances of every class. A call that accepts an empty instance
(returns, or raises anything but TypeError) is a finding, as is a crash.

The live sweep (--sweep) calls every function, constructor, method and
property setter of the module on small live instances of every class, with
one argument at a time replaced by a wrong value (None, another class's
instance, a wrong type, NaN, infinities, 0, -1, 2^31, 2^63, empty or 1 MB
text, empty lists, numpy arrays of a wrong dtype, shape or layout), out of
order (after a failed call, after __init__ again; its good calls on untrained
and empty instances are the calls before training), with bad paths for every
reader, data source and writer, with callbacks that set a bad running
learning rate, and with each Ovexor option wrong in turn. Its answer legs
(sweep_answers.py) give two arguments wrong at once, give every batch call
rows of unlike columns, one row and none, give ids and labels past 32 bits
or followed by text in files, columns and arguments, run seeded programs of
several calls on one live object against a shadow of what it should hold,
and call back into an object from a callback or a Python data source while
it trains. Among the programs' calls are ones refused for one item of many,
after which the object must answer and save as before. Further legs give
every numeric and id column numbers as other tools write them (5.0, +5,
1e-40, 1e400, nan), give every call that reads a data source a Python
source that counts the reads after its end, make every call's first use
from several threads of a new interpreter, and train and ask each kind of
model in new interpreters under VELMORA_INSTRUCTION_SET=baseline and the
widest set, comparing the bits (cases that start interpreters may take
2 * FRESH_SECONDS longer). Each case runs in a fresh child of a worker, at most four at
once, each child stopped past 10 s or 2 GB above its worker. A signal, a
sanitizer report, a hang, memory past the limit, a message that shows the
internals of C++ or the bindings, NaN in a model's answers after a call that
returned normally or in what a call returns on finite arguments, a learning
rate that must be refused taken, a save whose file does not load again, a
path a reader does not name or accepts, a class with no live instance,
answers that are not one per row, an id or label taken that does not come
back as given, a setting taken that no answer can be right with, a
program's object that no longer matches its shadow and a call cut short by
a call back into its object are findings; a run past 10 s on a count of
2^31 or 2^63 (a request for that much work) is reported apart and does not
fail the run, as are the findings sweep_answers.APART names. The tables are
in sweep_cases.py and sweep_answers.py, joined in sweep.py.

usage: fuzz-loaders.py BUILD_DIR OUTPUT_DIR [SECONDS]
       fuzz-loaders.py --sweep BUILD_DIR OUTPUT_DIR [PER_CALL]
       fuzz-loaders.py --replay BUILD_DIR OUTPUT_DIR FORM INPUT
--sweep runs every case, or each call's good case and PER_CALL more of its
cases chosen by FUZZ_SEED; SWEEP_ONLY (a regular expression) keeps the cases
whose description it matches, SWEEP_JOBS (4 at most) sets how many run at
once. Its findings are in OUTPUT_DIR/findings.md and findings.json, each
with a case that replays as FORM sweep.
FUZZ_SEED (default 20261217) seeds the damage, so that a run can be repeated
or varied. The second form runs one kept input again, under the same limits, in a
worker warmed up on the seeds that the run left in OUTPUT_DIR/seeds.
"""
import copy
import copyreg
import faulthandler
import gc
import io
import json
import os
import pickle
import pickletools
import random
import re
import resource
import select
import shutil
import signal
import struct
import subprocess
import sys
import time

MALLOC_DEBUG = "/usr/lib/x86_64-linux-gnu/libc_malloc_debug.so.0"
MAX_CASE_SECONDS = 2.0
MAX_CASE_GROWTH = 1 << 30
# Messages quote what they read from a damaged input cut short; one longer
# than this quotes something whole.
MAX_MESSAGE = 4096
# Findings of one form and one kind beyond this many are counted, not kept.
KEPT_PER_KIND = 3

mode = sys.argv[1] if len(sys.argv) > 1 else ""
args = (sys.argv[2:] if mode in ("--worker", "--replay", "--sweep")
        else sys.argv[1:])
if len(args) < (4 if mode == "--replay" else 2):
    sys.exit(__doc__)
build_dir, out_dir = os.path.abspath(args[0]), os.path.abspath(args[1])
seconds = float(args[2]) if len(args) > 2 and not mode else 60.0
per_call = int(args[2]) if len(args) > 2 and mode == "--sweep" else 0
sys.path.insert(0, os.path.join(build_dir, "python"))
seed_dir = os.path.join(out_dir, "seeds")
fixture_dir = os.path.join(out_dir, "fixtures")
case_path = os.path.join(out_dir, "case.bin")

import numpy as np  # noqa: E402

import _velmora  # noqa: E402
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                "..", "tests", "python"))
from bound_classes import (arities, bound_classes,  # noqa: E402
                           bound_functions, bound_methods)
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import sweep  # noqa: E402
import sweep_answers  # noqa: E402
from _velmora import data as vdata, dataset, hashing, search  # noqa: E402
from _velmora.data import transformations as t  # noqa: E402
from _velmora.data.columns import StringColumn  # noqa: E402
from _velmora.tovel import compression, nn  # noqa: E402

tovel = _velmora.tovel
types = tovel.types
seismic = tovel.seismic

DOC_DIM = 8
SUBCUBE = (1, 64, 8)  # one subcube of the tool's seismic models


# ------------------------------------------------------------------ forms
# Each form: how bytes become an object, and one use of that object. Forms
# read from a file get the bytes through one.

def from_file(load):
    def run(data):
        path = os.path.join(out_dir, "loaded.bin")
        with open(path, "wb") as f:
            f.write(data)
        return load(path)
    return run


def from_state(cls):
    def run(data):
        obj = cls.__new__(cls)
        obj.__setstate__(data)
        return obj
    return run


# Only what the library's own pickles name: its classes and the helpers
# protocols 2 and 3 write bytes with. A damaged stream naming anything else
# is refused rather than run.
PICKLE_GLOBALS = {("_codecs", "encode"), ("copyreg", "_reconstructor"),
                  ("copyreg", "__newobj__"), ("builtins", "object"),
                  ("builtins", "bytes"), ("builtins", "bytearray")}


class LibraryUnpickler(pickle.Unpickler):
    def find_class(self, module, name):
        if module == "_velmora" or module.startswith("_velmora.") or (
                (module, name) in PICKLE_GLOBALS):
            return super().find_class(module, name)
        raise pickle.UnpicklingError(f"global {module}.{name} is not allowed")


def from_pickle(data):
    # Python's unpickler allocates what a damaged length says before it
    # reads; walking the opcodes first checks each length against the bytes
    # there, so a damaged one is refused instead.
    for _ in pickletools.genops(data):
        pass
    return LibraryUnpickler(io.BytesIO(data)).load()


def from_compressed(data):
    return compression.concat([np.frombuffer(data, dtype=np.int8)])


# A compressed vector's byte form states its full length, which no other field
# bounds: a sketch of a long vector is a few bytes that decompress to gigabytes
# by right. Such a form is used by re-encoding it instead.
MAX_DECOMPRESSED_LENGTH = 1 << 24


def use_compressed(vector):
    # The byte form comes back one byte a float.
    header = vector[4:8].astype(np.int8).tobytes()
    length = int(np.frombuffer(header, dtype="<u4")[0])
    if length <= MAX_DECOMPRESSED_LENGTH:
        return compression.decompress(vector)
    return compression.concat([vector, vector])


def predict_with(sample):
    return lambda model: model.predict(sample)


def use_model(model):
    model.get_gradients()
    return model.__getstate__()


def use_dataset(data):
    for i in range(len(data)):
        for vector in data[i]:
            vector.to_numpy()


def use_transformation(transformation):
    columns = vdata.ColumnMap({"a": StringColumn(["3", "7"]),
                               "c": StringColumn(["0.5;1", "2"])})
    return transformation(columns)


def use_retriever(retriever):
    return retriever.search(["abcdef ghijkl", "mnopqr"], 2)


def use_inverted_index(index):
    return index.query(["red apples", "pears"], 2)


def use_doc_retrieval(index):
    query = np.ones((2, DOC_DIM), dtype=np.float32)
    return index.query(query, 2)


def use_generative(model):
    return model.generate([1, 2, 3], max_predictions=3, beam_width=2)


def use_embedding(model):
    return model.embeddings_for_patches(np.zeros(SUBCUBE, dtype=np.float32))


def use_classifier(model):
    return model.predictions_for_patches(np.zeros(SUBCUBE, dtype=np.float32))


def roundtrip(obj):
    return obj.__getstate__()


Ovexor = tovel.Ovexor
GenerativeModel = tovel.GenerativeModel
MachRetriever = tovel.MachRetriever
DocRetrieval = search.DocRetrieval
InvertedIndex = search.InvertedIndex
Embedding, Classifier = seismic.SeismicEmbedding, seismic.SeismicClassifier

TEMPORAL_SAMPLE = {"id": "a", "day": "2022-01-02", "text": "x y"}
FORMS = {
    "ovexor": (from_file(Ovexor.load), predict_with(TEMPORAL_SAMPLE)),
    "ovexor-pickle": (from_state(Ovexor), predict_with(TEMPORAL_SAMPLE)),
    "ovexor-mach": (from_state(Ovexor), predict_with({"text": "x y"})),
    "ovexor-sequence": (from_state(Ovexor), predict_with({"text": "x y"})),
    "model": (from_file(nn.Model.load), use_model),
    "model-pickle": (from_state(nn.Model), use_model),
    "dwta": (from_file(hashing.DWTA.load), roundtrip),
    "dwta-pickle": (from_state(hashing.DWTA), roundtrip),
    "tovel-dataset": (from_file(dataset.TovelDataset.load), use_dataset),
    "transformation": (t.Transformation.deserialize, use_transformation),
    "variable-length": (from_state(t.VariableLengthConfig), roundtrip),
    "splade": (from_state(t.SpladeConfig), roundtrip),
    "dragon": (from_compressed, use_compressed),
    "count-sketch": (from_compressed, use_compressed),
    "mach-retriever": (from_file(MachRetriever.load), use_retriever),
    "inverted-index": (from_file(InvertedIndex.load), use_inverted_index),
    "inverted-index-pickle": (from_state(InvertedIndex), use_inverted_index),
    "doc-retrieval": (from_file(DocRetrieval.deserialize_from_file),
                      use_doc_retrieval),
    "generative-contextual": (from_file(GenerativeModel.load), use_generative),
    "generative-dyadic": (from_file(GenerativeModel.load), use_generative),
    "generative-pickle": (from_state(GenerativeModel), use_generative),
    "generative-checkpoint": (from_file(GenerativeModel.load), use_generative),
    "seismic-embedding": (from_file(Embedding.load), use_embedding),
    "seismic-embedding-pickle": (from_state(Embedding), use_embedding),
    "seismic-classifier": (from_file(Classifier.load), use_classifier),
    "seismic-classifier-pickle": (from_state(Classifier), use_classifier),
    "seismic-classifier-sampled": (from_file(Classifier.load),
                                   use_classifier),
    "seismic-checkpoint": (from_file(Classifier.load), use_classifier),
    # Its input layer's weights, over 2 MiB, are read onto huge pages.
    "model-large": (from_file(nn.Model.load), use_model),
    # Whole pickle streams, each of another protocol.
    "ovexor-pickle-stream": (from_pickle, predict_with(TEMPORAL_SAMPLE)),
    "model-pickle-stream": (from_pickle, use_model),
    "inverted-index-pickle-stream": (from_pickle, use_inverted_index),
    "generative-pickle-stream": (from_pickle, use_generative),
    "seismic-classifier-pickle-stream": (from_pickle, use_classifier),
    "variable-length-pickle-stream": (from_pickle, roundtrip),
    "dwta-pickle-stream": (from_pickle, roundtrip),
}
LARGE_FORMS = {"model-large"}
LARGE_EVERY = 4
# The pickled seed of each stream form, and the protocol it is written in.
PICKLE_STREAMS = {
    "ovexor-pickle-stream": ("ovexor-pickle", Ovexor, 5),
    "model-pickle-stream": ("model-pickle", nn.Model, 2),
    "inverted-index-pickle-stream": ("inverted-index-pickle", InvertedIndex,
                                     4),
    "generative-pickle-stream": ("generative-pickle", GenerativeModel, 3),
    "seismic-classifier-pickle-stream": ("seismic-classifier-pickle",
                                         Classifier, 5),
    "variable-length-pickle-stream": ("variable-length",
                                      t.VariableLengthConfig, 2),
    "dwta-pickle-stream": ("dwta-pickle", hashing.DWTA, 4),
}


# DWTA functions whose counters claim far more bins (up to the 32-bit bound)
# than their few slots name, now and then with a field no constructor writes
# or damaged further: loading one must cost what its slots hold. Each such
# case has its peak memory measured on its own (the kernel's high-water mark
# of the worker is reset before it), and one whose peak rises more than
# CLAIMED_BINS_GROWTH above what the worker held is a finding.
CLAIMED_BINS_GROWTH = 64 << 20
CLAIMED_BINS_FORMS = {
    "dwta-claimed-bins": (from_file(hashing.DWTA.load), roundtrip),
    "dwta-claimed-bins-pickle": (from_state(hashing.DWTA), roundtrip),
    "dwta-claimed-bins-stream": (from_pickle, roundtrip),
}
FORMS.update(CLAIMED_BINS_FORMS)


def dwta_pickle_stream(state):
    """A protocol 3 pickle of the DWTA function of that state, made without
    loading it."""
    if len(state) < 256:
        payload = pickle.SHORT_BINBYTES + bytes([len(state)]) + state
    else:
        payload = pickle.BINBYTES + struct.pack("<I", len(state)) + state
    return (pickle.PROTO + b"\x03" + pickle.GLOBAL + b"_velmora.hashing\nDWTA\n"
            + pickle.EMPTY_TUPLE + pickle.NEWOBJ + payload + pickle.BUILD
            + pickle.STOP)


def claimed_bins_state(num_tables, per_table, log_binsize, bins,
                       positions=None, binsize=None, rng_field=None,
                       input_dim=None, permutations=1, seed=7):
    """The stream form of a DWTA function whose slots (one permutation of
    len(bins) features unless said otherwise) name `bins`."""
    binsize = 1 << log_binsize if binsize is None else binsize
    if rng_field is None:
        rng_field = 1 << (log_binsize * per_table) if (
            log_binsize * per_table < 32) else 0
    positions = [0] * len(bins) if positions is None else positions
    input_dim = len(bins) if input_dim is None else input_dim
    return (struct.pack("<8I", num_tables, rng_field, per_table,
                        (num_tables * per_table) & 0xFFFFFFFF, input_dim,
                        binsize, log_binsize, permutations)
            + struct.pack(f"<Q{len(bins)}I", len(bins), *bins)
            + struct.pack(f"<Q{len(positions)}I", len(positions), *positions)
            + struct.pack("<I", seed))


def claimed_bins_seeds():
    """The 76-byte file of 2^28 bins, in each form."""
    state = claimed_bins_state(1 << 28, 1, 0, [0, 1, 2])
    return {"dwta-claimed-bins": state, "dwta-claimed-bins-pickle": state,
            "dwta-claimed-bins-stream": dwta_pickle_stream(state)}


def claimed_bins_case(rng, name, all_seeds):
    """A case of a claimed-bins form, and what it claims."""
    log_binsize = rng.choice([0, 0, 1, 2, 3, 4])
    # log_binsize x per_table may reach 32, which is refused.
    per_table = rng.randrange(1, 32 // max(log_binsize, 1) + 1)
    most = ((1 << 32) - 1) >> log_binsize
    num_hashes = min((1 << rng.randrange(20, 33)) - rng.randrange(3), most)
    # Bins of one position allow any number of them a table: now and then
    # most of the claim lies in one table's hashes rather than in tables.
    if log_binsize == 0 and rng.randrange(3) == 0:
        per_table = rng.choice([num_hashes, rng.randrange(1, num_hashes + 1)])
    num_tables = max(1, num_hashes // per_table)
    num_hashes = num_tables * per_table
    binsize = 1 << log_binsize
    if rng.randrange(4) == 0:
        binsize += rng.randrange(binsize)
    input_dim, permutations = rng.randrange(1, 9), rng.randrange(4)
    slots = input_dim * permutations
    # Mostly bins there are, at both ends; now and then one past the last.
    bins = [rng.choice([0, 1, num_hashes - 1, rng.randrange(num_hashes)] * 4
                       + [num_hashes, 0xFFFFFFFF]) for _ in range(slots)]
    positions = [rng.randrange(binsize) if rng.randrange(16) else binsize
                 for _ in range(slots)]
    rng_field = None if rng.randrange(8) else rng.choice([0, 3, 1 << 31])
    data = claimed_bins_state(num_tables, per_table, log_binsize, bins,
                              positions, binsize, rng_field, input_dim,
                              permutations, rng.getrandbits(32))
    how = (f"{num_hashes} bins of {binsize} positions, {per_table} a table, "
           f"{slots} slots")
    if rng.randrange(4) == 0:
        data, damage = mutate(rng, data, all_seeds, count_fields(data))
        how += "; " + damage
    if name == "dwta-claimed-bins-stream":
        data = dwta_pickle_stream(data)
    return data, how


# ------------------------------------------------------- empty instances
# A case of these legs is a small JSON text saying what to call with what, so
# a finding replays like any other.

class Finding(Exception):
    """A case that shows a fault without taking the worker down."""


CLASSES = dict(bound_classes(_velmora))
CALLABLES = {name: (function, overloads)
             for name, function, overloads in bound_functions(_velmora)}
LIVE = {}
for _name, _cls in CLASSES.items():
    try:
        LIVE[_name] = _cls()
    except Exception:
        continue
    for _key, _overloads in bound_methods(_cls):
        CALLABLES[f"{_name}().{_key}"] = (getattr(LIVE[_name], _key),
                                          _overloads)
CALLABLE_NAMES = sorted(CALLABLES)
CLASS_NAMES = sorted(CLASSES)
PLAIN = {"0": 0, "1.5": 1.5, "'a'": "a", "None": None, "True": True,
         "[]": [], "{}": {}, "[1, 2]": [1, 2]}
WRAPS = ["list", "tuple", "set", "dict value", "dict key", "object array",
         "sequence"]
REDUCTIONS = ["__reduce__", "__reduce_ex__", "copyreg._reduce_ex",
              "object.__reduce__", "object.__reduce_ex__", "copy.copy",
              "copy.deepcopy", "pickle.dumps"]


class Sequence:
    def __init__(self, item):
        self.item = item

    def __len__(self):
        return 1

    def __getitem__(self, i):
        if i:
            raise IndexError(i)
        return self.item


def without_build(obj):
    """A copy of obj made by a pickle whose last BUILD was dropped: the
    instance made and its state lost."""
    stream = pickle.dumps(obj, 2)
    builds = [at for op, _, at in pickletools.genops(stream)
              if op.name == "BUILD"]
    if not builds:
        raise Finding("a pickle without BUILD")
    return pickle.loads(stream[:builds[-1]] + b"0" + stream[builds[-1] + 1:])


def empty_instance(name, made):
    cls = CLASSES[name]
    if made == "pickle" and name in LIVE:
        try:
            return without_build(LIVE[name])
        except (TypeError, pickle.PicklingError):
            pass  # a class that cannot be pickled has no such road
    return cls.__new__(cls)


def wrapped(item, wraps):
    for wrap in wraps:
        if wrap == "list":
            item = [item]
        elif wrap == "tuple":
            item = (item,)
        elif wrap == "set":
            item = {item} if item.__hash__ is not None else [item]
        elif wrap == "dict value":
            item = {"k": item}
        elif wrap == "dict key":
            item = {item: 1} if item.__hash__ is not None else {"k": item}
        elif wrap == "object array":
            array = np.empty(1, dtype=object)
            array[0] = item
            item = array
        else:
            item = Sequence(item)
    return item


def empty_in_arguments(data):
    case = json.loads(data)
    function, overloads = CALLABLES[case["call"]]
    args = [PLAIN[arg["plain"]] if "plain" in arg else
            wrapped(empty_instance(arg["empty"], arg["made"]), arg["wrap"])
            for arg in case["args"]]
    positions = [at for at, arg in enumerate(case["args"]) if "plain" not in arg]
    return function, args, overloads, positions


def only_truth_asked(overloads, positions, count):
    """Whether every overload of that many arguments takes a bool at each
    position: any container's truth is its own, whatever it holds."""
    matching = [parameters for parameters in overloads
                if len(parameters) >= count]
    return bool(matching) and all(parameters[at][0] == "bool"
                                  for parameters in matching
                                  for at in positions)


def call_with_empty(loaded):
    function, args, overloads, positions = loaded
    try:
        result = function(*args)
    except TypeError:
        return
    except Exception as error:
        raise Finding(f"accepted, then {type(error).__name__}: "
                      f"{str(error)[:200]}")
    if not only_truth_asked(overloads, positions, len(args)):
        raise Finding(f"accepted, returned {type(result).__name__}")


def reduction(data):
    case = json.loads(data)
    name, made = case["class"], case["instance"]
    obj = LIVE[name] if made == "live" else empty_instance(name, made)
    return case["call"], case.get("protocol", 2), obj, made == "live"


def call_reduction(loaded):
    call, protocol, obj, live = loaded
    calls = {
        "__reduce__": lambda: obj.__reduce__(),
        "__reduce_ex__": lambda: obj.__reduce_ex__(protocol),
        "copyreg._reduce_ex": lambda: copyreg._reduce_ex(obj, protocol),
        "object.__reduce__": lambda: object.__reduce__(obj),
        "object.__reduce_ex__": lambda: object.__reduce_ex__(obj, protocol),
        "copy.copy": lambda: copy.copy(obj),
        "copy.deepcopy": lambda: copy.deepcopy(obj),
        "pickle.dumps": lambda: pickle.dumps(obj, protocol),
    }
    try:
        calls[call]()
    except (Exception, AssertionError):
        return
    if not live:
        raise Finding(f"{call} returned for an instance without its object")


def empty_instance_case(rng, name):
    """A case of an empty-instance leg, and what it does."""
    made = rng.choice(["new", "new", "pickle"])
    if name == "direct-reductions":
        cls = rng.choice(CLASS_NAMES)
        if rng.randrange(3) == 0 and cls in LIVE:
            made = "live"
        case = {"class": cls, "instance": made,
                "call": rng.choice(REDUCTIONS),
                "protocol": rng.choice([-1, 0, 1, 2, 3, 4, 5, 6, 1 << 31])}
        how = f"{case['call']}({case['protocol']}) on {made} {cls}"
    else:
        call = rng.choice(CALLABLE_NAMES)
        counts = [n for n in arities(CALLABLES[call][1]) if n > 0] or [1]
        count = rng.choice(counts + [rng.randrange(1, 5)])
        args = [{"plain": rng.choice(sorted(PLAIN))} for _ in range(count)]
        for at in rng.sample(range(count), rng.randrange(1, count + 1)):
            args[at] = {"empty": rng.choice(CLASS_NAMES), "made": made,
                        "wrap": [rng.choice(WRAPS)
                                 for _ in range(rng.choice([0, 1, 1, 2, 3]))]}
        case = {"call": call, "args": args}
        how = f"{call} with " + ", ".join(
            arg.get("plain") or "/".join(arg["wrap"] + [arg["empty"]])
            for arg in args)
    return json.dumps(case).encode(), how


def empty_instance_seeds():
    # Calls every build has answered soundly, for the worker's warm-up.
    return {
        "empty-in-arguments": json.dumps({
            "call": "_velmora.dataset.TovelBatch",
            "args": [{"empty": "_velmora.dataset.TovelVector", "made": "new",
                      "wrap": []}]}).encode(),
        "direct-reductions": json.dumps({
            "class": "_velmora.search.InvertedIndex", "instance": "live",
            "call": "pickle.dumps", "protocol": 4}).encode(),
    }


EMPTY_INSTANCE_FORMS = {
    "empty-in-arguments": (empty_in_arguments, call_with_empty),
    "direct-reductions": (reduction, call_reduction),
}
FORMS.update(EMPTY_INSTANCE_FORMS)


# ------------------------------------------------------------ live sweep
# Every bound call on live instances, with one argument at a time wrong, out
# of order, or given a bad path (the tables are sweep_cases.py). Each case
# runs in a fresh child forked by a worker, under limits of its own: a case
# over SWEEP_CASE_SECONDS is stopped, and the child may not grow its address
# space past SWEEP_GROWTH above the worker's (under AddressSanitizer, the
# sanitizer's own limits of the worker apply instead). Up to SWEEP_JOBS
# workers run at once, each one child at a time.

SWEEP_FORM = "sweep"
SWEEP_CASE_SECONDS = float(os.environ.get("SWEEP_CASE_SECONDS", 10))
SWEEP_GROWTH = 2 << 30
SWEEP_JOBS = 4
# Reported, but no fault of themselves: a count of 2^31 may ask for that
# much work.
SWEEP_ADVISORY = {"time on a huge count", "nan on a huge rate",
                  "memory on a huge count under a sanitizer"}


def case_seconds(data):
    """How long a case may run: longer where it starts new interpreters."""
    leg = json.loads(data).get("leg")
    return SWEEP_CASE_SECONDS + (2 * sweep_answers.FRESH_SECONDS
                                 if leg in sweep_answers.FRESH_LEGS else 0)


def sweep_in_child(data, limit_address_space, hard):
    """Runs one sweep case in a child forked for it alone; the reply."""
    seconds = case_seconds(data)
    work = os.path.join(out_dir, f"work-{os.getpid()}")
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    read_end, write_end = os.pipe()
    held = address_space()
    started = time.monotonic()
    sys.stdout.flush()
    sys.stderr.flush()
    pid = os.fork()
    if pid == 0:
        os.close(read_end)
        try:
            # A relative path a case gives (text "3" as a file name) lands
            # in the case's own folder.
            os.chdir(work)
            sweep.setup(fixture_dir, seed_dir, work)
            if limit_address_space:
                resource.setrlimit(resource.RLIMIT_AS,
                                   (held + SWEEP_GROWTH, hard))
            faulthandler.dump_traceback_later(seconds, exit=True)
            try:
                reply = "ok " + sweep.run_case(data.decode())
            except sweep.Outcome as outcome:
                reply = f"finding {outcome.kind}: {outcome.detail}"
        except BaseException as error:  # the case could not be made
            reply = f"finding sweep: {type(error).__name__}: {error}"
        reply = " ".join(reply[:1000].split())
        os.write(write_end, (reply + "\n").encode())
        os._exit(0)
    os.close(write_end)
    # The child's resident memory is polled as well: under a sanitizer no
    # address-space limit holds, and its own RSS limit does not survive fork.
    deadline = time.monotonic() + seconds + 10
    ready = oversized = False
    while not ready and time.monotonic() < deadline:
        ready = bool(select.select([read_end], [], [], 0.05)[0])
        try:
            with open(f"/proc/{pid}/status") as f:
                rss = next((int(line.split()[1]) * 1024 for line in f
                            if line.startswith("VmRSS:")), 0)
        except OSError:
            rss = 0
        if rss - status_bytes("VmRSS") > SWEEP_GROWTH:
            oversized = True
            break
    reply = os.read(read_end, 1 << 16).decode(errors="replace").strip() \
        if ready else ""
    if not ready:
        os.kill(pid, signal.SIGKILL)
    os.close(read_end)
    _, status, usage = os.wait4(pid, 0)
    shutil.rmtree(work, ignore_errors=True)
    if oversized:
        return f"finding memory: past {SWEEP_GROWTH >> 20} MB above the worker"
    if reply:
        return reply
    if os.WIFSIGNALED(status) and ready:
        return f"finding signal {signal.Signals(os.WTERMSIG(status)).name}: " \
            "the child died"
    if not ready or (os.waitstatus_to_exitcode(status) == 1 and
                     time.monotonic() - started >= seconds):
        # faulthandler stops a case over its time with exit code 1.
        return f"finding time: over {seconds:.0f} s"
    return f"finding exit {os.waitstatus_to_exitcode(status)}: the child " \
        "exited"


def sweep_target(case_text):
    return json.loads(case_text)["target"]


def main_sweep():
    """Runs every sweep case (or, given PER_CALL, each call's good case and
    a seeded sample of PER_CALL of its others), prints the findings grouped
    by call and kind, and writes them with a reproducer of each to
    OUTPUT_DIR/findings.md and findings.json."""
    started = time.monotonic()
    shutil.rmtree(seed_dir, ignore_errors=True)
    os.makedirs(seed_dir)
    findings_dir = os.path.join(out_dir, "findings")
    shutil.rmtree(findings_dir, ignore_errors=True)
    os.makedirs(findings_dir)
    for name, data in seeds().items():
        with open(os.path.join(seed_dir, name), "wb") as f:
            f.write(data)
    sweep.make_fixtures(fixture_dir)
    if os.getuid() == 0:
        # An unreadable-file case runs as nobody, who must still read the
        # call's other files, the seeds and fixtures.
        os.chmod(out_dir, 0o755)
        for top in (seed_dir, fixture_dir):
            for folder, _, files in os.walk(top):
                os.chmod(folder, 0o755)
                for name in files:
                    os.chmod(os.path.join(folder, name), 0o644)
    everything = sweep.cases()
    # SWEEP_ONLY, a regular expression, keeps the cases whose description
    # it finds: a call, a value, a leg ("good arguments", "path", "after").
    only = os.environ.get("SWEEP_ONLY")
    if only:
        everything = [(case, how) for case, how in everything
                      if re.search(only, how)]
    chosen = everything
    if per_call:
        # Each call's good arguments, and a seeded few of its other cases:
        # a call added later is reached as surely as one swept today.
        rng = random.Random(int(os.environ.get("FUZZ_SEED", "20261217")))
        by_target = {}
        for case, how in everything:
            by_target.setdefault(sweep_target(case), []).append((case, how))
        chosen = []
        for target in sorted(by_target):
            legs = {}
            for c in by_target[target]:
                legs.setdefault(json.loads(c[0])["leg"], []).append(c)
            good = legs.pop("good", [])
            # The legs that check answers keep a share of their own, so
            # that each of their kinds of finding is reached.
            own = [(leg, legs.pop(leg)) for leg in list(legs)
                   if leg in sweep.SHORT_FORM]
            rest = [c for group in legs.values() for c in group]
            chosen += good + rng.sample(rest, min(per_call, len(rest)))
            for leg, group in own:
                share = sweep.SHORT_FORM[leg] or len(group)
                chosen += rng.sample(group, min(share, len(group)))
    env = worker_env(peak_rss())
    jobs = max(1, min(SWEEP_JOBS, len(os.sched_getaffinity(0)),
                      int(os.environ.get("SWEEP_JOBS", SWEEP_JOBS))))
    workers = [Worker(f"sweep-{i}", env) for i in range(jobs)]
    started_workers = jobs
    findings = {}  # (call, kind) -> [count, first reply, case, how]
    for name in sweep.uncovered():
        findings[(name, "uncovered")] = [
            1, "no builder makes a live instance of this class", None,
            "the class's methods and setters are not swept"]
    pending = list(reversed(chosen))
    busy = {}  # worker -> (case, how)
    outcomes = {"ok": 0}
    # How each call's good arguments fared, to keep the tables good.
    good = open(os.path.join(out_dir, "good-calls.txt"), "w")

    def record(reply, case, how, text=""):
        if reply.startswith("ok"):
            outcomes["ok"] += 1
            if json.loads(case)["leg"] == "good":
                good.write(f"{how}: {reply[3:]}\n")
            return
        kind, _, detail = reply[len("finding "):].partition(": ")
        huge = {json.loads(case).get("value"),
                json.loads(case).get("value2")} & set(sweep.BIG)
        if kind == "time" and huge:
            # A count of 2^31 may be a request for that much work.
            kind = "time on a huge count"
        if kind == "memory" and huge and env.get("FUZZ_UNDER_ASAN"):
            # The sanitizer's operator new aborts where a release build's
            # throws, so a size past memory cannot reach the call's own
            # MemoryError here; the release sweep checks that one.
            kind = "memory on a huge count under a sanitizer"
        if kind in ("nan", "nan returned") and \
                sweep.huge_rate(json.loads(case)):
            # Training refuses outputs that are no longer finite, but the
            # last update of a call is seen only by the next one.
            kind = "nan on a huge rate"
        if kind == "internals":
            # One entry for each piece of the internals a call shows.
            kind += " " + detail.split("(", 1)[-1].split(")", 1)[0]
        if sweep.apart(kind, sweep_target(case), detail):
            kind += " (apart)"
        key = (sweep_target(case), kind)
        entry = findings.setdefault(key, [0, detail, case, how])
        entry[0] += 1
        if entry[0] == 1:
            stem = os.path.join(findings_dir, f"sweep.{len(findings)}")
            with open(stem + ".json", "w") as f:
                f.write(case)
            with open(stem + ".txt", "w") as f:
                f.write(f"{how}\n{reply}\n\n{text}\n")

    while pending or busy:
        for current in workers:
            if current not in busy and pending:
                case, how = pending.pop()
                path = os.path.join(out_dir, f"case-{id(current)}.json")
                with open(path, "w") as f:
                    f.write(case)
                current.send(f"{SWEEP_FORM} {path}")
                busy[current] = (case, how)
        ready, _, _ = select.select([w.process.stdout for w in busy], [], [],
                                    SWEEP_CASE_SECONDS +
                                    2 * sweep_answers.FRESH_SECONDS + 60)
        for current in list(busy):
            if current.process.stdout not in ready and ready:
                continue
            case, how = busy.pop(current)
            reply = current.receive() if ready else None
            if reply is None:  # the worker itself died or hung
                if not ready:
                    os.kill(current.process.pid, signal.SIGKILL)
                kind, text = current.death()
                current.stop()
                started_workers += 1
                workers[workers.index(current)] = Worker(
                    f"sweep-{started_workers}", env)
                record(f"finding worker {kind}: the worker died", case, how,
                       text)
            else:
                text = current.output(current.case_start) \
                    if not reply.startswith("ok") else ""
                # The child's report is in the worker's output; the
                # sanitizer's allocation limits stand for the address-space
                # limit it cannot have.
                # (its operator new aborts where a release build throws).
                if ("rss limit exhausted" in text
                        or "allocation-size-too-big" in text
                        or "allocator is out of memory" in text):
                    reply = "finding memory: " + reply.split(": ", 1)[-1]
                elif "Sanitizer" in text or "runtime error:" in text:
                    reply = "finding sanitizer: " + reply.split(": ", 1)[-1]
                record(reply, case, how, text)
    for current in workers:
        current.stop()
    good.close()

    took = time.monotonic() - started
    count = sum(e[0] for e in findings.values())
    print(f"sweep: {len(chosen)} cases of {len(everything)} over "
          f"{len(sweep.TARGETS)} calls in {took:.0f} s, {jobs} at once; "
          f"{count} findings in {len(findings)} groups")
    lines = ["# Sweep findings\n",
             f"{len(chosen)} cases of {len(everything)}, FUZZ_SEED "
             f"{os.environ.get('FUZZ_SEED', '20261217')}; grouped by call x "
             f"kind of failure, with the first case of each (replay: "
             f"`fuzz-loaders.py --replay BUILD_DIR OUTPUT_DIR sweep "
             f"CASE.json`).\n"]
    for (call, kind), (n, detail, case, how) in sorted(findings.items()):
        print(f"  {call}: {kind} x{n} (first: {how}): {detail[:200]}")
        lines.append(f"- **{call}** — {kind} ×{n}: {how}\n"
                     f"  - {detail[:400]}\n"
                     + (f"  - case: `{case}`\n" if case else ""))
    with open(os.path.join(out_dir, "findings.md"), "w") as f:
        f.write("\n".join(lines))
    with open(os.path.join(out_dir, "findings.json"), "w") as f:
        json.dump([{"call": call, "kind": kind, "count": n, "detail": detail,
                    "case": case, "how": how}
                   for (call, kind), (n, detail, case, how)
                   in sorted(findings.items())], f, indent=1)
    if any(kind not in SWEEP_ADVISORY and not kind.endswith(" (apart)")
           for _, kind in findings):
        sys.exit(f"sweep: findings in {out_dir}/findings.md and "
                 f"{findings_dir}")


# ------------------------------------------------------------------ seeds

def tool(name, *arguments):
    subprocess.run([os.path.join(build_dir, "test-tools", name),
                    *map(str, arguments)], check=True)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def seeds():
    """The bytes of a small object of each form, by form name."""
    work = os.path.join(out_dir, "making")
    os.makedirs(work, exist_ok=True)
    at = lambda name: os.path.join(work, name)  # noqa: E731
    _velmora.set_seed(7)
    made = {}

    vocab = at("vocab.txt")
    with open(vocab, "w") as f:
        f.write("\n".join(["[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]", "a",
                           "b"]) + "\n")
    tool("write_test_model", at("model.bin"), 7, 4, 7)
    made["model"] = made["model-pickle"] = read(at("model.bin"))

    temporal = tovel.temporal
    tiny = {"input_dim": 64, "embedding_dimension": 4}
    ovexor = Ovexor(
        data_types={"id": types.categorical(), "day": types.date(),
                    "text": types.text(), "item": types.categorical()},
        target="item", n_target_classes=4,
        temporal_tracking_relationships={
            "id": ("item", temporal.categorical("item", 2))},
        options=tiny)
    for who in ["a", "b"]:
        ovexor.index({"id": who, "day": "2022-01-01", "text": "x y",
                      "item": "1"})
    made["ovexor"] = made["ovexor-pickle"] = ovexor.__getstate__()
    # The MACH and sequence featurizers check their saved chains against the
    # network each in its own way when loaded.
    made["ovexor-mach"] = Ovexor(
        data_types={"text": types.text(), "label": types.categorical()},
        target="label", n_target_classes=10, integer_target=True,
        options={"extreme_classification": True, "extreme_output_dim": 8,
                 "extreme_num_hashes": 2, **tiny}).__getstate__()
    made["ovexor-sequence"] = Ovexor(
        data_types={"text": types.text(),
                    "seq": types.sequence(delimiter=" ", max_length=3)},
        target="seq", n_target_classes=5, options=tiny).__getstate__()

    made["dwta"] = made["dwta-pickle"] = (
        struct.pack("<8I", 2, 16, 2, 4, 3, 4, 2, 1)
        + struct.pack("<Q3I", 3, 0, 1, 2) + struct.pack("<Q3I", 3, 3, 1, 0)
        + struct.pack("<I", 7))

    dataset.TovelDataset([dataset.TovelBatch(
        [dataset.make_sparse_vector([1, 5], [0.5, 2.0]),
         dataset.make_dense_vector([1.0, 2.0])])]).save(at("data.bin"))
    made["tovel-dataset"] = read(at("data.bin"))

    made["transformation"] = t.Pipeline(
        [t.ToTokens("a", "b", dim=10),
         t.ToDecimalArrays("c", "d", ";")]).serialize()
    made["variable-length"] = t.VariableLengthConfig().__getstate__()
    made["splade"] = t.SpladeConfig(at("model.bin"), vocab).__getstate__()
    values = np.linspace(-1, 1, 40, dtype=np.float32)
    made["dragon"] = compression.compress(values, "dragon", 0.5, 1,
                                          20).tobytes()
    made["count-sketch"] = compression.compress(values, "count_sketch", 0.5,
                                                1, 2).tobytes()

    # A retriever of few buckets and narrow layers, trained a little so
    # that its index holds documents.
    docs = at("docs.csv")
    with open(docs, "w") as f:
        f.write("id,text\n")
        for i, text in enumerate(["abcdef ghijkl", "mnopqr stuvwx",
                                  "abcdef mnopqr", "ghijkl stuvwx"]):
            f.write(f"{i},{text}\n")
    retriever = (tovel.MachConfig().text_col("text").id_col("id")
                 .n_buckets(8).n_hashes(2).emb_dim(4).text_feature_dim(64)
                 .build())
    retriever.train(docs, 0.01, 1, verbose=False, batch_size=4)
    retriever.save(at("retriever.mach"))
    made["mach-retriever"] = read(at("retriever.mach"))

    inverted = InvertedIndex(stem=False)
    inverted.index([1, 2, 3], ["red apples", "green pears", "red pears"])
    inverted.save(at("inverted.bin"))
    made["inverted-index"] = read(at("inverted.bin"))
    made["inverted-index-pickle"] = inverted.__getstate__()

    retrieval = DocRetrieval(np.eye(4, DOC_DIM, dtype=np.float32).tolist(),
                             2, 4, DOC_DIM)
    rng = np.random.default_rng(0)
    for i in range(3):
        retrieval.add_doc(f"d{i}", f"text {i}",
                          rng.normal(size=(3, DOC_DIM)).astype(np.float32))
    retrieval.serialize_to_file(at("retrieval.bin"))
    made["doc-retrieval"] = read(at("retrieval.bin"))

    small = ["--embedding", 4, "--hidden", 8]
    for kind in ("contextual", "dyadic"):
        tool("write_generative_model", at(kind), kind, 8, *small)
        made[f"generative-{kind}"] = read(at(kind))
    dyadic = GenerativeModel.load(at("dyadic"))
    made["generative-pickle"] = dyadic.__getstate__()
    # A model saved part-way through training, as a training loop
    # checkpoints it.
    lines = at("cycle.jsonl")
    with open(lines, "w") as f:
        for i in range(8):
            f.write('{"target": "%s"}\n' % " ".join(
                str((i + j) % 8) for j in range(6)))
    dyadic.train(dataset.FileDataSource(lines), learning_rate=0.01, epochs=1,
                 batch_size=4)
    dyadic.save(at("dyadic-trained"))
    made["generative-checkpoint"] = read(at("dyadic-trained"))

    # Dense layers keep these files to kilobytes; one classifier keeps the
    # sampled layers, whose hash tables make it larger.
    tool("write_seismic_model", at("sampled"), at("classifier-sampled"))
    made["seismic-classifier-sampled"] = read(at("classifier-sampled"))
    tool("write_seismic_model", at("embedding"), at("classifier"), 1, "dense")
    made["seismic-embedding"] = read(at("embedding"))
    made["seismic-classifier"] = read(at("classifier"))
    classifier = Classifier.load(at("classifier"))
    made["seismic-embedding-pickle"] = Embedding.load(
        at("embedding")).__getstate__()
    made["seismic-classifier-pickle"] = classifier.__getstate__()
    checkpoints = at("checkpoints")
    os.makedirs(checkpoints, exist_ok=True)
    x = np.random.default_rng(1).uniform(-1, 1, (2,) + SUBCUBE[1:]).astype(
        np.float32)
    classifier.train_on_patches(
        x, [[1], [2]], 0.01, 1,
        [seismic.Checkpoint(classifier, checkpoints + "/", 1)], None)
    made["seismic-checkpoint"] = read(
        os.path.join(checkpoints, sorted(os.listdir(checkpoints))[-1]))

    # 2048 x 300 input weights: 2.4 MB.
    tool("write_test_model", at("large.bin"), 2048, 300, 4)
    made["model-large"] = read(at("large.bin"))
    for name, (state_form, cls, protocol) in PICKLE_STREAMS.items():
        made[name] = pickle.dumps(from_state(cls)(made[state_form]), protocol)

    made.update(claimed_bins_seeds())
    made.update(empty_instance_seeds())
    missing = set(FORMS) - set(made)
    assert not missing, f"no seed for {sorted(missing)}"
    return made


# --------------------------------------------------------------- mutation

BOUNDARIES_32 = [0, 1, 2, 0x7F, 0x80, 0xFF, 0x7FFFFFFF, 0x80000000,
                 0x80000001, 0xFFFFFFFF, 0x08000002]
BOUNDARIES_64 = [0, 1, 1 << 31, 1 << 32, 1 << 63, (1 << 64) - 1]


def count_fields(data):
    """Offsets of 64-bit values that could be counts or lengths (1 up to the
    seed's size): damaging those reaches the checks of stored counts far
    more often than damage at random offsets, most of which lands in
    weights."""
    found = []
    for align in range(8):
        usable = (len(data) - align) // 8 * 8
        if usable <= 0:
            continue
        values = np.frombuffer(data, dtype="<u8", count=usable // 8,
                               offset=align)
        hits = np.nonzero((values >= 1) & (values <= len(data)))[0]
        found.extend(int(i) * 8 + align for i in hits)
    return sorted(found)


CSV_TABLE = b"id,text,label\n1,apple pie,0\n2,banana bread,1\n" * 4


def near_remaining(remaining):
    """Counts about the bytes that remain after a count field, at each
    element width: the last that fits, the first that does not, and those
    whose byte size is the remaining bytes again."""
    near = [remaining, remaining + 1]
    for width in (2, 4, 8):
        near += [remaining // width + d for d in (-1, 0, 1, 2)]
    return [max(v, 0) for v in near]


def mutate(rng, data, all_seeds, counts, aim=8):
    """A damaged copy of data, and what was done to it; one damage in `aim`
    falls on a count field."""
    data = bytearray(data)
    done = []
    # Now and then a file of the wrong kind whole: another form's seed or a
    # CSV table.
    if rng.randrange(32) == 0:
        if rng.randrange(2):
            return rng.choice(all_seeds), "another form's file"
        return CSV_TABLE, "a CSV table"
    for _ in range(rng.choice([1, 1, 1, 2, 3])):
        kind = 7 if rng.randrange(aim) == 0 else rng.randrange(7)
        if kind == 7 and counts and counts[-1] + 8 <= len(data):
            at = rng.choice(counts)
            old = struct.unpack_from("<Q", data, at)[0]
            if rng.randrange(2):
                value = rng.choice(near_remaining(len(data) - at - 8))
            else:
                value = rng.choice(BOUNDARIES_64 + [old + 1, old - 1, old * 2,
                                                    old << 32])
            value &= (1 << 64) - 1
            done.append(f"count {old} at {at} set to {value:#x}")
            struct.pack_into("<Q", data, at, value)
            continue
        if not data:
            kind = 6
        at = rng.randrange(len(data)) if data else 0
        if kind == 0:
            done.append(f"cut at {at}")
            del data[at:]
        elif kind == 1:
            bit = rng.randrange(8)
            done.append(f"bit {bit} of byte {at} flipped")
            data[at] ^= 1 << bit
        elif kind == 2:
            data[at] = rng.choice([0, 1, 0x7F, 0x80, 0xFF])
            done.append(f"byte {at} set to {data[at]:#x}")
        elif kind == 3 and at + 4 <= len(data):
            value = rng.choice(BOUNDARIES_32)
            done.append(f"u32 at {at} set to {value:#x}")
            struct.pack_into("<I", data, at, value)
        elif kind == 4 and at + 8 <= len(data):
            value = rng.choice(BOUNDARIES_64)
            done.append(f"u64 at {at} set to {value:#x}")
            struct.pack_into("<Q", data, at, value)
        elif kind == 5:
            done.append(f"4 zero bytes at {at}")
            data[at:at + 4] = bytes(4)
        else:
            other = rng.choice(all_seeds)
            if other:
                begin = rng.randrange(len(other))
                piece = other[begin:begin + rng.randrange(1, 64)]
                done.append(f"{len(piece)} bytes inserted at {at}")
                data[at:at] = piece
    return bytes(data), "; ".join(done)


# Opcodes put in place of others: stack and memo moves, empty values, and
# the calls and builds that consume them.
PICKLE_OPCODES = [pickle.POP, pickle.DUP, pickle.MARK, pickle.EMPTY_TUPLE,
                  pickle.NONE, pickle.BUILD, pickle.STOP, pickle.TUPLE1,
                  pickle.REDUCE, pickle.NEWOBJ, pickle.MEMOIZE,
                  pickle.EMPTY_DICT, pickle.POP_MARK, pickle.SETITEMS]


def mutate_pickle(rng, data):
    """A copy of a pickle stream damaged in its opcodes, and what was done."""
    try:
        ops = [(op.name, at) for op, _, at in pickletools.genops(data)]
    except Exception:
        ops = []
    if len(ops) < 2:
        return data[:len(data) // 2], "stream halved"
    ends = [at for _, at in ops[1:]] + [len(data)]
    i = rng.randrange(len(ops))
    name, at = ops[i]
    end = ends[i]
    builds = [a for n, a in ops if n == "BUILD"]
    kind = rng.randrange(6)
    if kind == 0 and builds:
        at = rng.choice(builds)
        return (data[:at] + pickle.POP + data[at + 1:],
                f"BUILD at {at} made POP")
    if kind == 1:
        return data[:at] + data[end:], f"{name} at {at} dropped"
    if kind == 2:
        return data[:end] + data[at:end] + data[end:], f"{name} at {at} doubled"
    if kind == 3:
        return data[:at], f"cut before {name} at {at}"
    if kind == 4 and i + 1 < len(ops):
        after = ends[i + 1]
        return (data[:at] + data[end:after] + data[at:end] + data[after:],
                f"{name} at {at} swapped with the next")
    code = rng.choice(PICKLE_OPCODES)
    return (data[:at] + code + data[at + 1:],
            f"{name} at {at} made {pickletools.code2op[code.decode('latin1')].name}")


# ----------------------------------------------------------------- worker

def peak_rss():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024


def status_bytes(field):
    """A memory figure of /proc/self/status (VmSize, VmRSS, VmHWM), in
    bytes."""
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    raise RuntimeError(f"no {field} in /proc/self/status")


def address_space():
    return status_bytes("VmSize")


def reset_peak():
    """Resets the worker's high-water mark of resident memory; what it holds
    now, or None where the kernel does not let it."""
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
    except OSError:
        return None
    return status_bytes("VmRSS")


def claimed_bins_reply(reply, held):
    """A claimed-bins case's reply with its peak above what the worker held
    before it (" peak=" and bytes), or a finding past CLAIMED_BINS_GROWTH."""
    peak = status_bytes("VmHWM") - held
    if reply not in ("ok", "refused"):
        return reply
    if peak > CLAIMED_BINS_GROWTH:
        return f"finding memory: peak {peak >> 20} MB above the worker"
    return f"{reply} peak={peak}"


step = "load"


def run_form(name, data):
    """Loads and uses one case, noting in `step` which of the two it is in,
    so that a finding can say where it arose."""
    global step
    load, use = FORMS[name]
    step = "load"
    obj = load(data)
    step = "use"
    use(obj)


def worker():
    """Answers each form name read from standard input with the outcome of
    loading and using the case file: "ok", "refused", or "finding KIND: ..."
    for a finding that leaves the worker alive. Other output goes to
    standard error, where faulthandler also writes the Python stack of a
    crash or of a case stopped for time."""
    replies = os.fdopen(os.dup(1), "w", buffering=1)
    os.dup2(2, 1)
    faulthandler.enable()
    # Every form is loaded and used once first, so that what a first use
    # allocates for good (thread pools, caches) counts before the limits.
    for name in FORMS:
        run_form(name, read(os.path.join(seed_dir, name)))
    gc.collect()
    limit_address_space = not os.environ.get("FUZZ_UNDER_ASAN")
    hard = resource.getrlimit(resource.RLIMIT_AS)[1]
    replies.write("ready\n")
    for line in sys.stdin:
        name, _, path = line.strip().partition(" ")
        data = read(path or case_path)
        if name == SWEEP_FORM:
            replies.write(sweep_in_child(data, limit_address_space, hard)
                          + "\n")
            continue
        held = reset_peak() if name in CLAIMED_BINS_FORMS else None
        before = peak_rss()
        if limit_address_space:
            resource.setrlimit(resource.RLIMIT_AS,
                               (address_space() + MAX_CASE_GROWTH, hard))
        faulthandler.dump_traceback_later(MAX_CASE_SECONDS, exit=True)
        try:
            run_form(name, data)
            reply = "ok"
        except MemoryError as error:
            reply = f"finding memory: MemoryError {error} in {step}"
        except Finding as error:
            reply = f"finding accepted: {error}"
        except Exception as error:  # a refusal is what damage should get
            if len(str(error)) > MAX_MESSAGE:
                reply = (f"finding long-message: {type(error).__name__} of "
                         f"{len(str(error))} characters in {step}: "
                         f"{str(error)[:200]!r}")
            elif str(error):
                reply = "refused"
            else:
                reply = (f"finding no-message: {type(error).__name__} "
                         f"without a message in {step}")
        faulthandler.cancel_dump_traceback_later()
        grew = peak_rss() - before
        if grew > MAX_CASE_GROWTH:
            reply = f"finding memory: grew by {grew >> 20} MB"
        if held is not None:
            reply = claimed_bins_reply(reply, held)
        replies.write(reply + "\n")


# ----------------------------------------------------------------- parent

class Worker:
    def __init__(self, number, env):
        self.log_path = os.path.join(out_dir, f"worker-{number}.log")
        self.log = open(self.log_path, "w+b")
        self.killed = False
        self.process = subprocess.Popen(
            [sys.executable, os.path.abspath(__file__), "--worker", build_dir,
             out_dir], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
            stderr=self.log, env=env, text=True, bufsize=1)
        if self.process.stdout.readline().strip() != "ready":
            self.process.wait()
            sys.exit(f"fuzz-loaders: a worker failed on the unchanged seeds; "
                     f"see {self.log_path}\n" + self.output())

    def run(self, name, limit=MAX_CASE_SECONDS):
        """The reply to one case, or None if the worker died."""
        self.send(name)
        # The worker stops itself at the time limit; this only guards
        # against a worker that cannot.
        ready, _, _ = select.select([self.process.stdout], [], [],
                                    limit + 60)
        if not ready:
            self.killed = True
            os.kill(self.process.pid, signal.SIGKILL)
            return None
        return self.receive()

    def send(self, line):
        self.log.seek(0, os.SEEK_END)
        self.case_start = self.log.tell()
        self.process.stdin.write(line + "\n")
        self.process.stdin.flush()

    def receive(self):
        reply = self.process.stdout.readline().strip()
        return reply or None

    def output(self, since=0):
        self.log.flush()
        self.log.seek(since)
        return self.log.read().decode(errors="replace")

    def death(self):
        """What ended the worker, from its exit and its last output."""
        code = self.process.wait()
        text = self.output(self.case_start)
        if "Timeout (0:00:0" in text or self.killed:
            kind = "time"
        elif ("rss limit exhausted" in text
              or "allocation-size-too-big" in text):
            kind = "memory"
        elif "Sanitizer" in text or "runtime error:" in text:
            kind = "sanitizer"
        elif code < 0:
            kind = f"signal {signal.Signals(-code).name}"
        else:
            kind = f"exit {code}"
        return kind, text

    def stop(self):
        if self.process.poll() is None:
            self.process.stdin.close()
            self.process.wait()
        self.log.close()


def worker_env(parent_rss):
    env = dict(os.environ)
    # Two quiet threads: enough to run the parallel loops, few enough to
    # share the machine.
    env.setdefault("OMP_NUM_THREADS", "2")
    env.setdefault("OMP_WAIT_POLICY", "passive")
    # Threads' malloc arenas reserve address space as they first allocate;
    # one arena keeps the address-space limit a limit on memory.
    env["MALLOC_ARENA_MAX"] = "1"
    if "asan" in env.get("LD_PRELOAD", ""):
        env["FUZZ_UNDER_ASAN"] = "1"
        limit_mb = (parent_rss + MAX_CASE_GROWTH) >> 20
        env["ASAN_OPTIONS"] = ":".join(filter(None, [
            env.get("ASAN_OPTIONS", ""), f"hard_rss_limit_mb={limit_mb}",
            f"max_allocation_size_mb={MAX_CASE_GROWTH >> 20}",
            "allocator_may_return_null=0"]))
    elif os.path.exists(MALLOC_DEBUG):
        # Without a sanitizer, the C library's checked allocator aborts on
        # a damaged heap and fills fresh and freed blocks with a pattern, so
        # a write past a block or a read of freed memory shows as a crash
        # far more often than it would.
        env["LD_PRELOAD"] = " ".join(filter(None, [
            env.get("LD_PRELOAD", ""), MALLOC_DEBUG]))
        env["GLIBC_TUNABLES"] = "glibc.malloc.check=3:glibc.malloc.perturb=165"
    return env


def main():
    shutil.rmtree(seed_dir, ignore_errors=True)
    os.makedirs(seed_dir)
    findings_dir = os.path.join(out_dir, "findings")
    shutil.rmtree(findings_dir, ignore_errors=True)
    os.makedirs(findings_dir)
    made = seeds()
    for name, data in made.items():
        with open(os.path.join(seed_dir, name), "wb") as f:
            f.write(data)
    all_seeds = list(made.values())
    counts = {name: count_fields(data) for name, data in made.items()}
    env = worker_env(peak_rss())

    rng = random.Random(int(os.environ.get("FUZZ_SEED", "20261217")))
    rounds = 0
    workers = 1
    current = Worker(workers, env)
    deadline = time.monotonic() + seconds
    cases = refused = 0
    findings = {}  # (form, kind) -> [count, first description]
    spent, slowest = {}, {}  # seconds per form, in all and at most
    peaks = {}  # claimed-bins form -> highest peak of a case, in bytes
    while time.monotonic() < deadline:
        rounds += 1
        for name in FORMS:
            if name in LARGE_FORMS:
                if rounds % LARGE_EVERY:
                    continue
                # Mostly at its counts: random damage lands in weights.
                data, how = mutate(rng, made[name], all_seeds, counts[name],
                                   aim=2)
            elif name in CLAIMED_BINS_FORMS:
                data, how = claimed_bins_case(rng, name, all_seeds)
            elif name in EMPTY_INSTANCE_FORMS:
                data, how = empty_instance_case(rng, name)
            elif name in PICKLE_STREAMS and rng.randrange(4):
                data, how = mutate_pickle(rng, made[name])
            else:
                data, how = mutate(rng, made[name], all_seeds, counts[name])
            with open(case_path, "wb") as f:
                f.write(data)
            started = time.monotonic()
            reply = current.run(name)
            if reply and " peak=" in reply:
                reply, peak = reply.split(" peak=")
                peaks[name] = max(peaks.get(name, 0), int(peak))
            took = time.monotonic() - started
            spent[name] = spent.get(name, 0.0) + took
            slowest[name] = max(slowest.get(name, 0.0), took)
            cases += 1
            if reply == "refused":
                refused += 1
            if reply in ("ok", "refused"):
                continue
            if reply is None:
                kind, text = current.death()
                current.stop()
                workers += 1
                current = Worker(workers, env)
            else:
                kind, text = reply[len("finding "):].split(": ", 1)
            entry = findings.setdefault((name, kind), [0, None])
            entry[0] += 1
            if entry[0] <= KEPT_PER_KIND:
                stem = os.path.join(findings_dir,
                                    f"{name}.{kind.replace(' ', '-')}.{entry[0]}")
                shutil.copyfile(case_path, stem + ".bin")
                with open(stem + ".txt", "w") as f:
                    f.write(f"form {name}, seed {seed_dir}/{name}: {how}\n\n"
                            f"{text}\n")
            if entry[1] is None:
                entry[1] = how
    current.stop()

    print(f"fuzz-loaders: {cases} damaged inputs over {len(FORMS)} forms, "
          f"{refused} refused, {sum(e[0] for e in findings.values())} "
          f"findings")
    ran = {name: max(1, rounds // LARGE_EVERY if name in LARGE_FORMS
                     else rounds) for name in spent}
    print("  slowest forms (mean, max ms): " + ", ".join(
        f"{name} {spent[name] / ran[name] * 1000:.0f}, "
        f"{slowest[name] * 1000:.0f}"
        for name in sorted(spent, key=spent.get, reverse=True)[:4]))
    if peaks:
        print("  claimed bins, highest peak of a case above the worker: "
              + ", ".join(f"{name} {peak / (1 << 20):.1f} MB"
                          for name, peak in sorted(peaks.items())))
    for (name, kind), (count, how) in sorted(findings.items()):
        print(f"  {name}: {kind} x{count} (first: {how})")
    if findings:
        sys.exit(f"fuzz-loaders: findings kept in {findings_dir}")


def replay(name, path):
    shutil.copyfile(path, case_path)
    env = worker_env(peak_rss())
    current = Worker(0, env)
    reply = current.run(name, SWEEP_CASE_SECONDS +
                        2 * sweep_answers.FRESH_SECONDS if name == SWEEP_FORM
                        else MAX_CASE_SECONDS)
    if reply is None:
        kind, text = current.death()
        reply = f"finding {kind}: {text}"
    current.stop()
    print(reply)


if mode == "--worker":
    worker()
elif mode == "--sweep":
    main_sweep()
elif mode == "--replay":
    replay(args[2], args[3])
else:
    main()
