"""Progress bars, progress lines and warnings of every call that draws them
go through Python's sys.stdout and sys.stderr, so redirect_stdout and
redirect_stderr catch all of it and nothing reaches the process's own
descriptors 1 and 2. Each sweep runs in a child whose descriptors are pipes
the parent reads."""

import json
import os
import subprocess
import sys

import pytest

from child_env import child_env
from conftest import _built_tool

# Runs every case of the list named in argv[2] with both streams redirected
# and writes what each caught to argv[1]. The cases build their inputs
# inside the redirection too: building prints nothing of its own, and
# whatever it did print is held to the same rule.
_SWEEP = r"""
import contextlib, io, json, sys
import numpy as np
import _velmora
from _velmora import data, dataset, tovel
from _velmora.data import transformations as t
from test_ovexor import small_model, write_text_csv
from test_ovexor_mach import mach_model, write_label_csv
from test_mach_retriever import small_config, stream, write_docs
from test_dataset_sources import ListSource

files = json.loads(sys.argv[3])
_velmora.set_seed(3)

def options(verbose=True):
    o = tovel.TrainOptions()
    o.verbose = verbose
    o.batch_size = 64
    return o

def source(name):
    return dataset.FileDataSource(files[name])

def quiet_trained(model, data="text"):
    model.train(source(data), 0.01, 1, options=options(False))
    return model

def subcubes(n):
    return np.random.default_rng(0).uniform(-1, 1, (n, 64, 8)).astype(np.float32)

def forget_all(model):
    for label in range(4):
        model.forget(label)

def associate(model):
    model.associate_train_data_source(
        source("labels"), [("q1", "w1x0 w1x1")], n_buckets=4,
        n_association_samples=4, learning_rate=0.01, epochs=1,
        metrics=["precision@1"], options=options(False))

def rlhf_twice(model):
    model.enable_rlhf()
    model.enable_rlhf()

def reformulation():
    model = tovel.Ovexor(source_column="text", target_column="label",
                         dataset_size="small", options={"n_grams": [3]})
    model.train(source("text"), 0.01, 1)

def splade():
    config = t.SpladeConfig(files["splade_model"], files["vocab"],
                            n_augmented_tokens=2)
    augmentation = t.SpladeAugmentation("text", "expanded", config)
    augmentation(data.ColumnMap({"text": data.columns.StringColumn(
        ["the cat", "dogs ran"])}))

def generative():
    model = tovel.GenerativeModel.load(files["generative"])
    model.train(source("cycle"), learning_rate=0.01, epochs=1)

def retriever():
    built = small_config().build()
    built.train(stream(files["docs"]), 0.01, 1, verbose=False)
    return built

def v1():
    return mach_model(n_labels=4, v1=True, rlhf=True)

def log_lines():
    _velmora.logging.setup(log_to_stderr=True, path=files["log"],
                           pattern="%l|%v", flush_interval=0)
    _velmora.logging.info("a line {}")
    quiet_trained(small_model())
    _velmora.logging.setup(log_to_stderr=False, level="off")

CASES = {
    "progress": [
        ("Ovexor.train", lambda: small_model().train(source("text"), 0.01, 1)),
        ("Ovexor.train with validation", lambda: small_model().train(
            source("text"), 0.01, 1, val_data=source("text"))),
        ("Ovexor.evaluate", lambda: quiet_trained(small_model()).evaluate(
            source("text"))),
        ("Ovexor.cold_start", lambda: small_model().cold_start(
            source("text"), [], ["text"], None, 0.01, 1, [], None, [], [],
            options())),
        ("Ovexor.train, MACH", lambda: mach_model(n_labels=4).train(
            source("labels"), 0.01, 1)),
        ("Ovexor.cold_start_with_balancing_samples, MACH",
         lambda: mach_model(n_labels=4, rlhf=True).cold_start_with_balancing_samples(
             source("labels"), [], ["text"], 0.01, 1)),
        ("Ovexor.train, SVM", lambda: tovel.Ovexor("svm", 3, 10).train(
            source("svm"), 0.01, 1)),
        ("Ovexor.train, query reformulation", reformulation),
        ("MachRetriever.train", lambda: small_config().build().train(
            stream(files["docs"]), 0.01, 1)),
        ("MachRetriever.coldstart", lambda: small_config().build().coldstart(
            stream(files["docs"]), [], ["text"], 0.01, 1)),
        ("MachRetriever.evaluate", lambda: retriever().evaluate(
            stream(files["docs"]), ["precision@1"])),
        ("SeismicEmbedding.train_on_patches",
         lambda: tovel.seismic.SeismicEmbedding.load(files["seismic"])
         .train_on_patches(subcubes(4), [("vol", 16 * i, 0, 0)
                                         for i in range(4)], 0.01, 1, [],
                           None)),
        ("GenerativeModel.train", generative),
        ("dataset.load_tovel_svm_dataset",
         lambda: dataset.load_tovel_svm_dataset(files["svm"], 2)),
        ("dataset.load_tovel_svm_dataset from Python",
         lambda: dataset.load_tovel_svm_dataset(ListSource(["1 0:1"]), 2)),
        ("dataset.load_click_through_dataset",
         lambda: dataset.load_click_through_dataset(files["clicks"], 2, 2, 3)),
        ("SpladeAugmentation", splade),
        ("Ovexor.enable_rlhf twice, MACH v1", lambda: rlhf_twice(v1())),
    ],
    "warnings": [
        ("Ovexor.set_output_sparsity",
         lambda: small_model().set_output_sparsity(0.5)),
        ("Ovexor.forget, MACH", lambda: forget_all(
            quiet_trained(mach_model(n_labels=4), "labels"))),
        ("Ovexor.forget, MACH v1", lambda: forget_all(
            quiet_trained(v1(), "labels"))),
        ("Ovexor.associate_train_data_source, MACH v1",
         lambda: associate(quiet_trained(v1(), "labels"))),
        ("logging.setup", lambda: _velmora.logging.setup(
            path=files["missing_folder"] + "/log.txt")),
        ("log lines", log_lines),
    ],
}

caught = {}
for name, call in CASES[sys.argv[2]]:
    out, err = io.StringIO(), io.StringIO()
    with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
        call()
    caught[name] = [out.getvalue(), err.getvalue()]
with open(sys.argv[1], "w") as f:
    json.dump(caught, f)
"""

# What each case must have caught: (stream, text).
EXPECTED = {
    "progress": {
        "Ovexor.train": (0, "train | epoch 0 | train_steps"),
        "Ovexor.train with validation": (0, "validate | epoch 0"),
        "Ovexor.evaluate": (0, "validate | epoch"),
        "Ovexor.cold_start": (0, "train | epoch 0"),
        "Ovexor.train, MACH": (0, "train | epoch 0"),
        "Ovexor.cold_start_with_balancing_samples, MACH":
            (0, "train | epoch 0"),
        "Ovexor.train, SVM": (0, "loaded data | source"),
        "Ovexor.train, query reformulation": (0, "\rtrain: ["),
        "MachRetriever.train": (0, "train | epoch 0"),
        "MachRetriever.coldstart": (0, "train | epoch 0"),
        "MachRetriever.evaluate": (0, "validate | epoch"),
        "SeismicEmbedding.train_on_patches": (0, "train | epoch 0"),
        "GenerativeModel.train": (0, "train | epoch 0"),
        "dataset.load_tovel_svm_dataset": (0, "loaded data | source"),
        "dataset.load_tovel_svm_dataset from Python":
            (0, "loaded data | source 'list'"),
        "dataset.load_click_through_dataset": (0, "loaded data | source"),
        "SpladeAugmentation": (0, "augmenting data: ["),
        "Ovexor.enable_rlhf twice, MACH v1": (0, "rlhf already enabled.\n"),
    },
    "warnings": {
        "Ovexor.set_output_sparsity": (1, "WARNING: Using large sparsity"),
        "Ovexor.forget, MACH": (1, "Warning. Every learned class"),
        "Ovexor.forget, MACH v1": (1, "Warning. Every learned class"),
        "Ovexor.associate_train_data_source, MACH v1":
            (1, "Warning: using precision/recall with associate_train"),
        "logging.setup": (1, "Failed to initialize logger: "),
        "log lines": (1, "info|a line {}\n"),
    },
}


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    from test_mach_retriever import write_docs
    from test_ovexor import write_text_csv
    from test_ovexor_mach import write_label_csv

    folder = tmp_path_factory.mktemp("console")
    paths = {
        "text": write_text_csv(folder / "text.csv", 200, seed=1),
        "labels": write_label_csv(folder / "labels.csv", 100, 4, seed=1),
        "missing_folder": str(folder / "missing"),
        "log": str(folder / "log.txt"),
    }
    write_docs(folder / "docs.csv", 40)
    paths["docs"] = str(folder / "docs.csv")
    paths["svm"] = str(folder / "data.svm")
    with open(paths["svm"], "w") as f:
        f.writelines(f"{i % 3} {i % 10}:1 {(i * 7) % 10}:0.5\n"
                     for i in range(50))
    paths["clicks"] = str(folder / "clicks")
    with open(paths["clicks"], "w") as f:
        f.write("1\t0.5\t\t17\t\t5\n0\t1\t2\t3\n")
    paths["cycle"] = str(folder / "cycle.jsonl")
    with open(paths["cycle"], "w") as f:
        for i in range(40):
            ids = " ".join(str((i + j) % 8) for j in range(12))
            f.write(json.dumps({"target": ids}) + "\n")
    tools = [
        ("generative", "write_generative_model", ["dyadic", "16"]),
        ("seismic", "write_seismic_model", [str(folder / "classifier.bin")]),
        ("splade_model", "write_test_model", ["10", "8", "10"]),
    ]
    for name, tool, args in tools:
        paths[name] = str(folder / f"{name}.bin")
        subprocess.run([_built_tool(tool), paths[name], *args], check=True)
    paths["vocab"] = str(folder / "vocab.txt")
    with open(paths["vocab"], "w") as f:
        f.write("\n".join(["[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]", "the",
                           "cat", "dog", "##s", "ran"]) + "\n")
    return paths


@pytest.mark.parametrize("sweep", sorted(EXPECTED))
def test_console_output_goes_through_python_streams(files, tmp_path, sweep):
    result = tmp_path / "caught.json"
    here = os.path.dirname(os.path.abspath(__file__))
    env = child_env()
    env["PYTHONPATH"] = here + ":" + env["PYTHONPATH"]
    env["OMP_WAIT_POLICY"] = "passive"
    proc = subprocess.run(
        [sys.executable, "-c", _SWEEP, str(result), sweep, json.dumps(files)],
        env=env, capture_output=True, text=True, timeout=600, cwd=tmp_path)
    assert proc.returncode == 0, proc.stderr
    # Nothing on the process's own descriptors.
    assert (proc.stdout, proc.stderr) == ("", "")
    with open(result) as f:
        caught = json.load(f)
    assert sorted(caught) == sorted(EXPECTED[sweep])
    for name, (stream, text) in EXPECTED[sweep].items():
        assert text in caught[name][stream], (name, caught[name])
        if sweep == "warnings":
            # A warning is no progress: the output stream stays clean.
            assert caught[name][0] == "", (name, caught[name])
    if sweep == "warnings":
        # The log file has the lines standard error had.
        with open(files["log"]) as f:
            logged = f.read()
        assert "info|train | epoch 0" in caught["log lines"][1]
        assert caught["log lines"][1] in logged
