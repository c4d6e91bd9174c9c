"""Older model-builder files (front-object class version 2), one per backend:
written byte by byte from a small model trained here, they load through
`Ovexor.load` and through unpickling, answer exactly as the model they were
written from, train on, and save and load again in the current layout."""
import pickle
import random
import subprocess

import numpy as np
import pytest

import _velmora
import test_ovexor_backends as backends
from conftest import _built_tool
from test_ovexor_backends import SMALL

tovel = _velmora.tovel
types = tovel.types
dataset = _velmora.dataset


def quiet():
    options = backends.quiet()
    options.batch_size = 64
    return options


def write(path, header, lines):
    """The path of a new file; each training reads it through a new source."""
    backends.write(path, header, lines)
    return str(path)


def source(path):
    return dataset.FileDataSource(path)


def text_rows(rng, n, label_of):
    rows = []
    for _ in range(n):
        c = rng.randrange(4)
        words = [f"k{c}", f"n{rng.randrange(30)}", f"n{rng.randrange(30)}"]
        rows.append(" ".join(words) + "," + label_of(c, rng))
    return rows


CLASS_SAMPLES = [{"text": "k1 n3"}, {"text": "k2"}, {"text": "nothing"},
                 {"text": ""}]


def classification(label_of, target_type, integer_target):
    def build(tmp_path):
        model = tovel.Ovexor(
            data_types={"text": types.text(), "label": target_type},
            target="label", n_target_classes=4,
            integer_target=integer_target, options=SMALL)
        data = write(tmp_path / "train.csv", "text,label",
                     text_rows(random.Random(1), 600, label_of))
        model.train(source(data), 0.01, 2, options=quiet())
        return model, data, CLASS_SAMPLES
    return build


integer_classes = classification(lambda c, rng: str(c), types.categorical(),
                                 True)
string_classes = classification(lambda c, rng: ["red", "green", "blue",
                                                "gray"][c],
                                types.categorical(), False)
multi_label = classification(
    lambda c, rng: f"{c};{(c + 1) % 4}", types.categorical(delimiter=";"),
    True)


def regression(tmp_path):
    rng = random.Random(2)
    rows = [f"b{b} n{rng.randrange(30)},{b + 0.5}"
            for b in (rng.randrange(10) for _ in range(600))]
    model = tovel.Ovexor(
        data_types={"text": types.text(),
                    "y": types.numerical(range=(0, 10))},
        target="y", n_target_classes=20, options=SMALL)
    data = write(tmp_path / "reg.csv", "text,y", rows)
    model.train(source(data), 0.01, 2, options=quiet())
    return model, data, [{"text": "b3 n1"}, {"text": "b7"}, {"text": ""}]


def sequence(tmp_path):
    rng = random.Random(3)
    rows = []
    for _ in range(600):
        c = rng.randrange(20)
        rows.append(f"cat{c},t{c % 10} t{c * 3 % 10} t{c * 7 % 10}")
    model = tovel.Ovexor(
        data_types={"text": types.text(),
                    "seq": types.sequence(delimiter=" ", max_length=4)},
        target="seq", n_target_classes=10, options=SMALL)
    data = write(tmp_path / "seq.csv", "text,seq", rows)
    model.train(source(data), 0.01, 2, options=quiet())
    return model, data, [{"text": "cat3"}, {"text": "cat4"}, {"text": ""}]


def svm(tmp_path):
    rng = random.Random(4)
    lines = [f"{c} {c * 10 + rng.randrange(5)}:1 {40 + rng.randrange(10)}:0.5"
             for c in (rng.randrange(3) for _ in range(600))]
    model = tovel.Ovexor("svm", 3, 64, options={"embedding_dimension": 16})
    data = write(tmp_path / "train.svm", None, lines)
    model.train(source(data), 0.01, 2, options=quiet())
    return model, data, [{"12": "1", "41": "0.5"}, {"23": "1"}]


def query_reformulation(use_spell_checker):
    def build(tmp_path):
        phrases = ["hello world", "good morning", "machine learning",
                   "deep sea", "hello there"]
        model = tovel.Ovexor(target_column="b", dataset_size="small",
                             use_spell_checker=use_spell_checker)
        data = write(tmp_path / "phrases.csv", "b", phrases)
        model.train(source(data), 0.01, 1, options=quiet())
        return model, data, [{"phrase": "hello world"},
                             {"phrase": "helo wrld"}, {"phrase": "deep"}]
    return build


def mach(rlhf):
    def build(tmp_path):
        options = {"extreme_classification": True, "extreme_output_dim": 20,
                   "extreme_num_hashes": 2, "input_dim": 1000,
                   "embedding_dimension": 8}
        if rlhf:
            options.update(rlhf=True, rlhf_balancing_docs=8,
                           rlhf_balancing_samples_per_doc=3)
        model = tovel.Ovexor(
            data_types={"text": types.text(), "label": types.categorical()},
            target="label", n_target_classes=10, integer_target=True,
            options=options)
        rng = random.Random(5)
        rows = [f"w{d}x{rng.randrange(3)} common{rng.randrange(20)},{d}"
                for d in (rng.randrange(10) for _ in range(400))]
        data = write(tmp_path / "docs.csv", "text,label", rows)
        model.train(source(data), 0.01, 2, options=quiet())
        return model, data, [{"text": "w1x0 common3"}, {"text": "w7x2"},
                             {"text": "unknown"}]
    return build


def graph(tmp_path):
    # Its feature layer always takes 100000 inputs: the largest file here.
    rng = random.Random(6)
    rows = []
    for node in range(200):
        label = node % 4
        nbrs = " ".join(str(rng.randrange(50) * 4 + label) for _ in range(4))
        rows.append(f"{node},{label * 2.5 + 1},{nbrs},{label}")
    model = tovel.Ovexor(
        data_types={"node": types.node_id(),
                    "x": types.numerical(range=(0, 10)),
                    "nbrs": types.neighbors(),
                    "label": types.categorical()},
        target="label", n_target_classes=4, integer_target=True)
    data = write(tmp_path / "graph.csv", "node,x,nbrs,label", rows)
    model.index_nodes(source(data))
    model.train(source(data), 0.01, 1, options=quiet())
    return model, data, [{"node": "3", "x": "8", "nbrs": "7 11"},
                         {"node": "8", "x": "1", "nbrs": ""}]


KINDS = {
    "integer_classes": integer_classes,
    "string_classes": string_classes,
    "multi_label": multi_label,
    "regression": regression,
    "sequence": sequence,
    "svm": svm,
    "query_reformulation": query_reformulation(False),
    "query_reformulation_spell_checker": query_reformulation(True),
    "mach": mach(False),
    "mach_balancing_samples": mach(True),
    "graph": graph,
}


def answers(model, samples, kind):
    """Every answer the model gives the samples: ids and scores alike."""
    if kind.startswith("query_reformulation"):
        return [model.predict_batch(samples, top_k=3)]
    if kind.startswith("mach"):
        return [model.predict_batch(samples, top_k=3),
                model.predict_hashes(samples[0])]
    if kind in ("regression", "sequence"):
        return [model.predict_batch(samples),
                [model.predict(sample) for sample in samples]]
    return [model.predict_batch(samples),
            model.predict_batch(samples, return_predicted_class=True),
            [model.predict(sample, return_predicted_class=True)
             for sample in samples]]


def same(got, expected):
    assert len(got) == len(expected)
    for g, e in zip(got, expected):
        if isinstance(e, np.ndarray):
            assert g.dtype == e.dtype and np.array_equal(g, e)
        else:
            assert g == e


def older_bytes(model, tmp_path):
    current = tmp_path / "current.tovel"
    older = tmp_path / "older.tovel"
    model.save(str(current))
    subprocess.run([_built_tool("write_older_ovex_file"), str(current),
                    str(older)], check=True)
    data = older.read_bytes()
    assert data[:4] == b"\x02\x00\x00\x00"
    return older, data


def unpickled(data):
    model = tovel.Ovexor.__new__(tovel.Ovexor)
    model.__setstate__(data)
    return model


@pytest.mark.parametrize("kind", sorted(KINDS))
def test_an_older_file_answers_trains_and_saves_anew(kind, tmp_path):
    model, data, samples = KINDS[kind](tmp_path)
    expected = answers(model, samples, kind)
    path, data_bytes = older_bytes(model, tmp_path)

    copies = [tovel.Ovexor.load(str(path)), unpickled(data_bytes)]
    for copy in copies:
        same(answers(copy, samples, kind), expected)

    # Trained on, it saves in the current layout and loads back alike.
    copy = copies[0]
    copy.train(source(data), 0.01, 1, options=quiet())
    trained = answers(copy, samples, kind)
    resaved = tmp_path / "resaved.tovel"
    copy.save(str(resaved))
    assert resaved.read_bytes()[:4] == b"\x03\x00\x00\x00"
    for again in (tovel.Ovexor.load(str(resaved)),
                  pickle.loads(pickle.dumps(copy))):
        same(answers(again, samples, kind), trained)


def test_other_versions_and_unknown_names_fail_readably(tmp_path):
    model, _, _ = svm(tmp_path)
    _, data = older_bytes(model, tmp_path)
    name = b"velmora::automl::ovex::OVEXSVMClassifier"
    assert name in data
    unknown = data.replace(name, b"velmora::automl::ovex::OVEXSVMClassifieR")
    # The bytes name the running version, which writes no other class
    # version: damage, not a file to downgrade for.
    for version in (b"\x00", b"\x01"):
        with pytest.raises(ValueError, match=r"^Its class version field holds "
                           f"{version[0]}" r", which is not one velmora "
                           r"v0\.7\.39 \(the version it names\) writes\.$"):
            unpickled(version + data[1:])
    with pytest.raises(RuntimeError, match=r"^Trying to load an unregistered "
                       r"polymorphic type \(velmora::automl::ovex::"
                       r"OVEXSVMClassifieR\)\.\n"):
        unpickled(unknown)
