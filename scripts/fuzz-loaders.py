"""Feeds damaged copies of every binary form the Python loaders read to those
loaders, for a fixed time, and fails on a case that takes too long or grows
the process too much. Run it in a sanitizer build (scripts/sanitize.sh does):
a crash or a sanitizer report ends the process, and so the run, with the
failing input left in the output folder.

usage: fuzz-loaders.py BUILD_DIR OUTPUT_DIR [SECONDS]
"""
import os
import random
import resource
import struct
import subprocess
import sys
import time

MAX_CASE_SECONDS = 2.0
MAX_CASE_GROWTH = 1 << 30

build_dir, out_dir = sys.argv[1], sys.argv[2]
seconds = float(sys.argv[3]) if len(sys.argv) > 3 else 60.0
sys.path.insert(0, os.path.join(build_dir, "python"))
os.makedirs(out_dir, exist_ok=True)

import numpy as np  # noqa: E402

import _velmora  # noqa: E402
from _velmora import dataset, hashing  # noqa: E402
from _velmora.data import transformations as t  # noqa: E402
from _velmora.tovel import compression, nn  # noqa: E402

tovel = _velmora.tovel
types = tovel.types


def path_in_out(name):
    return os.path.join(out_dir, name)


def write_model(name, dims=()):
    path = path_in_out(name)
    tool = os.path.join(build_dir, "test-tools", "write_test_model")
    subprocess.run([tool, path, *map(str, dims)], check=True)
    return path


def file_loader(load):
    def run(data):
        path = path_in_out("case.bin")
        with open(path, "wb") as f:
            f.write(data)
        load(path)
    return run


def state_loader(cls):
    def run(data):
        cls.__new__(cls).__setstate__(data)
    return run


def seeds():
    """(name, bytes, loader) for each binary form."""
    vocab = path_in_out("vocab.txt")
    with open(vocab, "w") as f:
        f.write("\n".join(["[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]", "a", "b"]) + "\n")
    model_path = write_model("model.bin", (7, 4, 7))
    with open(model_path, "rb") as f:
        model = f.read()

    temporal = tovel.temporal
    ovexor = tovel.Ovexor(
        data_types={"id": types.categorical(), "day": types.date(),
                    "text": types.text(), "item": types.categorical()},
        target="item", n_target_classes=4,
        temporal_tracking_relationships={
            "id": ("item", temporal.categorical("item", 2))},
        options={"input_dim": 64, "embedding_dimension": 4})
    for who in ["a", "b"]:
        ovexor.index({"id": who, "day": "2022-01-01", "text": "x y", "item": "1"})

    # The MACH and sequence featurizers check their saved chains against the
    # network each in its own way when loaded.
    tiny = {"input_dim": 64, "embedding_dimension": 4}
    mach = tovel.Ovexor(
        data_types={"text": types.text(), "label": types.categorical()},
        target="label", n_target_classes=10, integer_target=True,
        options={"extreme_classification": True, "extreme_output_dim": 8,
                 "extreme_num_hashes": 2, **tiny})
    sequence = tovel.Ovexor(
        data_types={"text": types.text(),
                    "seq": types.sequence(delimiter=" ", max_length=3)},
        target="seq", n_target_classes=5, options=tiny)

    dwta = (struct.pack("<8I", 2, 16, 2, 4, 3, 4, 2, 1)
            + struct.pack("<Q3I", 3, 0, 1, 2) + struct.pack("<Q3I", 3, 3, 1, 0)
            + struct.pack("<I", 7))

    data_path = path_in_out("data.bin")
    dataset.TovelDataset([dataset.TovelBatch(
        [dataset.make_sparse_vector([1, 5], [0.5, 2.0]),
         dataset.make_dense_vector([1.0, 2.0])])]).save(data_path)
    with open(data_path, "rb") as f:
        tovel_dataset = f.read()

    pipeline = t.Pipeline([t.ToTokens("a", "b", dim=10),
                           t.ToDecimalArrays("c", "d", ";")])
    values = np.linspace(-1, 1, 40, dtype=np.float32)
    load_ovexor = tovel.Ovexor.load

    def load_array(data):
        compression.concat([np.frombuffer(data, dtype=np.int8)])

    return [
        ("ovexor", ovexor.__getstate__(), file_loader(load_ovexor)),
        ("ovexor-pickle", ovexor.__getstate__(), state_loader(tovel.Ovexor)),
        ("ovexor-mach", mach.__getstate__(), state_loader(tovel.Ovexor)),
        ("ovexor-sequence", sequence.__getstate__(), state_loader(tovel.Ovexor)),
        ("model", model, file_loader(nn.Model.load)),
        ("model-pickle", model, state_loader(nn.Model)),
        ("dwta", dwta, file_loader(hashing.DWTA.load)),
        ("dwta-pickle", dwta, state_loader(hashing.DWTA)),
        ("tovel-dataset", tovel_dataset, file_loader(dataset.TovelDataset.load)),
        ("transformation", pipeline.serialize(), t.Transformation.deserialize),
        ("variable-length", t.VariableLengthConfig().__getstate__(),
         state_loader(t.VariableLengthConfig)),
        ("splade", t.SpladeConfig(model_path, vocab).__getstate__(),
         state_loader(t.SpladeConfig)),
        ("dragon", compression.compress(values, "dragon", 0.5, 1, 20).tobytes(),
         load_array),
        ("count-sketch",
         compression.compress(values, "count_sketch", 0.5, 1, 2).tobytes(),
         load_array),
    ]


BOUNDARIES_32 = [0, 1, 2, 0x7F, 0x80, 0xFF, 0x7FFFFFFF, 0x80000000,
                 0x80000001, 0xFFFFFFFF, 0x08000002]
BOUNDARIES_64 = [0, 1, 1 << 31, 1 << 32, 1 << 63, (1 << 64) - 1]


def mutate(rng, data, all_seeds):
    data = bytearray(data)
    for _ in range(rng.choice([1, 1, 1, 2, 3])):
        kind = rng.randrange(7)
        if not data:
            kind = 6
        at = rng.randrange(len(data)) if data else 0
        if kind == 0:  # truncation
            del data[at:]
        elif kind == 1:  # bit flip
            data[at] ^= 1 << rng.randrange(8)
        elif kind == 2:  # a byte at a boundary value
            data[at] = rng.choice([0, 1, 0x7F, 0x80, 0xFF])
        elif kind == 3 and at + 4 <= len(data):  # a count at a boundary
            struct.pack_into("<I", data, at, rng.choice(BOUNDARIES_32))
        elif kind == 4 and at + 8 <= len(data):
            struct.pack_into("<Q", data, at, rng.choice(BOUNDARIES_64))
        elif kind == 5:  # four zero bytes: a null node where one stood
            data[at:at + 4] = bytes(4)
        else:  # grown or spliced: bytes of this or another seed inserted
            other = rng.choice(all_seeds)
            if other:
                begin = rng.randrange(len(other))
                data[at:at] = other[begin:begin + rng.randrange(1, 64)]
    return bytes(data)


def peak_rss():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024


def main():
    forms = seeds()
    all_seeds = [data for _, data, _ in forms]
    # Every seed loads as it is.
    for name, data, load in forms:
        load(data)
    rng = random.Random(20261217)
    deadline = time.monotonic() + seconds
    cases = refused = 0
    case_path = path_in_out("last-case.bin")
    # The peak only grows, so every case is measured against the peak the
    # seeds left: a case that passes it by the limit is caught when it runs.
    baseline = peak_rss()
    while time.monotonic() < deadline:
        for name, seed, load in forms:
            data = mutate(rng, seed, all_seeds)
            with open(case_path, "wb") as f:
                f.write(name.encode() + b"\n" + data)
            start = time.monotonic()
            try:
                load(data)
            except MemoryError:
                raise
            except Exception as error:  # a refusal is what damage should get
                if not str(error):
                    sys.exit(f"{name}: {type(error).__name__} without a message; "
                             f"input in {case_path}")
                refused += 1
            took = time.monotonic() - start
            grew = peak_rss() - baseline
            cases += 1
            if took > MAX_CASE_SECONDS or grew > MAX_CASE_GROWTH:
                sys.exit(f"{name}: a case took {took:.1f} s and grew the process "
                         f"by {grew >> 20} MB; input in {case_path}")
    print(f"fuzz-loaders: {cases} damaged inputs, {refused} refused, none crashed")


main()
