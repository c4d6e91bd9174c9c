"""Saving streams into the file and pickling fills one bytes object, so
neither holds the model's bytes twice; loading reads arrays where they stay.
The bytes are the stream form's, whichever way they are written."""
import json
import os
import pickle
import subprocess
import sys

import pytest

from _velmora import search, tovel
from _velmora.tovel import GenerativeModel, seismic
from child_env import child_env


def small_ovexor(**options):
    return tovel.Ovexor(
        data_types={"text": tovel.types.text(),
                    "label": tovel.types.categorical()},
        target="label", n_target_classes=20, integer_target=True,
        options={"embedding_dimension": 64, "input_dim": 10000, **options})


def inverted_index():
    index = search.InvertedIndex(stem=False)
    index.index([1, 2, 3], ["red fox", "red hen", "blue jay"])
    return index


def seismic_classifier():
    emb = seismic.SeismicEmbedding(16, 4, 8, size="small", max_pool=2)
    return seismic.SeismicClassifier(emb, n_classes=10, freeze_emb_model=True)


KINDS = {
    "engine model": lambda w: small_ovexor()._get_model(),
    "model builder": lambda w: small_ovexor(),
    "inverted index": lambda w: inverted_index(),
    "dyadic generative": lambda w: GenerativeModel.load(
        filename=str(w("dyadic", 30))),
    "contextual generative": lambda w: GenerativeModel.load(
        filename=str(w("contextual", 30))),
    # Its sparse decoder's hash tables are lent to the saved tree.
    "seismic classifier": lambda w: seismic_classifier(),
}


@pytest.mark.parametrize("kind", sorted(KINDS))
def test_file_and_pickle_hold_the_stream_forms_bytes(kind, tmp_path,
                                                     write_generative):
    obj = KINDS[kind](write_generative)
    path = tmp_path / "saved.bin"
    obj.save(str(path))
    state = obj.__getstate__()
    assert path.read_bytes() == state
    # Saved again over the old file, and pickled (protocols below 3 write
    # bytes as text), the same.
    obj.save(str(path))
    assert path.read_bytes() == state
    for protocol in (3, 4, 5):
        assert state in pickle.dumps(obj, protocol)


# The child processes' way of measuring: each step's peak and what stays
# resident after it, over the memory before it.
MEASURING = r'''
def resident():
    fields = {}
    with open("/proc/self/status") as status:
        for line in status:
            key, value = line.split(":", 1)
            if key in ("VmRSS", "VmHWM"):
                fields[key] = int(value.split()[0]) * 1024
    return fields

def measure(step):
    """Runs step(); the peak and what stays, both over the memory before."""
    before = resident()["VmRSS"]
    with open("/proc/self/clear_refs", "w") as refs:
        refs.write("5")          # the peak starts again from here
    kept = step()
    after = resident()
    return kept, after["VmHWM"] - before, after["VmRSS"] - before
'''

CHILD = r'''
import json, os, pickle, sys
from _velmora import tovel
from _velmora.tovel import MachConfig, MachRetriever
''' + MEASURING + r'''
folder = sys.argv[1]
figures = {}
# About 120 MB each, most of the retriever's in the output layer's hash tables.
models = {
    "retriever": (lambda: MachConfig().text_col("text").id_col("id")
                  .emb_dim(64).n_buckets(50000).text_feature_dim(10000).build(),
                  MachRetriever.load),
    "model builder": (lambda: tovel.Ovexor(
        data_types={"text": tovel.types.text(),
                    "label": tovel.types.categorical()},
        target="label", n_target_classes=20, integer_target=True,
        options={"embedding_dimension": 300, "input_dim": 100000}),
        tovel.Ovexor.load),
}
for name, (make, load) in models.items():
    path = os.path.join(folder, "model.bin")
    model = make()
    _, peak, _ = measure(lambda: model.save(path))
    size = os.path.getsize(path)
    figures[name + " save"] = peak / size
    if name == "model builder":
        state, peak, _ = measure(model.__getstate__)
        figures[name + " getstate"] = peak / len(state)
        del state
        pickled = os.path.join(folder, "model.pickle")
        def dump():
            with open(pickled, "wb") as out:
                pickle.dump(model, out)
        _, peak, _ = measure(dump)
        figures[name + " pickle.dump"] = peak / size
    del model
    loaded, peak, stays = measure(lambda: load(path))
    figures[name + " load"] = peak / stays
    del loaded
    if name == "model builder":
        def unpickle():
            with open(pickled, "rb") as source:
                return pickle.load(source)
        loaded, peak, stays = measure(unpickle)
        figures[name + " pickle.load"] = peak / stays
        del loaded
print(json.dumps(figures))
'''


@pytest.mark.skipif(
    not os.access("/proc/self/clear_refs", os.W_OK)
    or "ASAN_OPTIONS" in os.environ or "LD_PRELOAD" in os.environ,
    reason="needs the kernel's peak-memory reset, and no sanitizer's heap")
def test_saving_pickling_and_loading_hold_one_copy(tmp_path):
    done = subprocess.run([sys.executable, "-c", CHILD, str(tmp_path)],
                          env=child_env(), capture_output=True, text=True,
                          timeout=300)
    assert done.returncode == 0, done.stderr
    figures = json.loads(done.stdout)
    bounds = {
        # Over the file's size.
        "retriever save": 0.25, "model builder save": 0.25,
        "model builder pickle.dump": 1.5,
        # Over the bytes object returned.
        "model builder getstate": 1.5,
        # Over what stays resident after.
        "retriever load": 1.25, "model builder load": 1.25,
        # The unpickler makes the state's bytes object before the model
        # reads it, so that is there beside the model; nothing more may be.
        "model builder pickle.load": 2.25,
    }
    assert set(figures) == set(bounds)
    over = {k: round(v, 2) for k, v in figures.items() if v > bounds[k]}
    assert not over, (over, figures)


# Damaged copies of large saved models: the count of the first layer's
# weights (found by its value) set to the bytes that
# remain, as elements, and to one element past them. The load must be
# refused with the path and "is damaged", peaking at no more than a quarter
# over a good file's load.
DAMAGED_CHILD = r"""
import json, mmap, os, struct, sys
from _velmora import tovel
from _velmora.tovel import seismic
""" + MEASURING + r"""
folder, kind = sys.argv[1], sys.argv[2]

def ovexor():
    return tovel.Ovexor(
        data_types={"text": tovel.types.text(),
                    "label": tovel.types.categorical()},
        target="label", n_target_classes=20, integer_target=True,
        options={"embedding_dimension": 256, "input_dim": 50000})

# Each with its first layer's weight count: inputs x width.
KINDS = {
    "engine model": (lambda: ovexor()._get_model(), tovel.nn.Model.load,
                     50000 * 256),
    "model builder": (ovexor, tovel.Ovexor.load, 50000 * 256),
    # The patch layer: 100000 wide over patches of 4 x 4 x 4.
    "seismic embedding": (lambda: seismic.SeismicEmbedding(
        (8, 8, 8), (4, 4, 4), 8, size="small"), seismic.SeismicEmbedding.load,
        100000 * 64),
}
make, load, count = KINDS[kind]
good = os.path.join(folder, "good.bin")
make().save(good)
size = os.path.getsize(good)
with open(good, "rb") as source:
    data = mmap.mmap(source.fileno(), 0, access=mmap.ACCESS_READ)
    field = struct.pack("<Q", count)
    at = data.find(field)
    # Where it is followed by weights rather than by zeros or ids.
    while at >= 0 and not all(
            0 < abs(w) < 10 for w in struct.unpack_from("<16f", data, at + 8)):
        at = data.find(field, at + 1)
    assert at >= 0
    data.close()
remaining = size - at - 8
figures = {}
loaded, peak, _ = measure(lambda: load(good))
figures["good"] = peak
del loaded
for name, damaged_count in {"bytes": remaining,
                            "one past": remaining // 4 + 1}.items():
    path = os.path.join(folder, "damaged.bin")
    with open(good, "rb") as source, open(path, "wb") as out:
        while True:
            block = source.read(1 << 24)
            if not block:
                break
            out.write(block)
    with open(path, "r+b") as out:
        out.seek(at)
        out.write(struct.pack("<Q", damaged_count))
    def attempt():
        try:
            load(path)
        except Exception as e:
            return type(e).__name__ + ": " + str(e)
        return None
    message, peak, _ = measure(attempt)
    figures[name] = peak
    figures[name + " message"] = message
    os.remove(path)
print(json.dumps(figures))
"""


@pytest.mark.skipif(
    not os.access("/proc/self/clear_refs", os.W_OK)
    or "ASAN_OPTIONS" in os.environ or "LD_PRELOAD" in os.environ,
    reason="needs the kernel's peak-memory reset, and no sanitizer's heap")
@pytest.mark.parametrize("kind",
                         ["engine model", "model builder", "seismic embedding"])
def test_a_damaged_array_count_is_refused_before_it_costs_memory(tmp_path,
                                                                  kind):
    done = subprocess.run(
        [sys.executable, "-c", DAMAGED_CHILD, str(tmp_path), kind],
        env=child_env(), capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    figures = json.loads(done.stdout)
    damaged = str(tmp_path / "damaged.bin")
    for name in ("bytes", "one past"):
        message = figures[name + " message"]
        assert message is not None, (name, figures)
        assert f"'{damaged}'" in message and "is damaged" in message, message
        assert figures[name] <= 1.25 * figures["good"], (name, figures)
