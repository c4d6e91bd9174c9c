"""A source that cannot rewind (a FIFO, a pipe on standard input, a process
substitution) trains in one pass on every road that takes a data source:
nothing starts it again before it has been read, and a call that reads its
rows more than once (for ids or samples before training) holds them. A
second pass the user asked for (a further epoch with max_in_memory_batches,
the same source for validation) is refused, naming the source and what
asked for it. Every source here is larger than the block a pipe is read in,
so a hidden second read cannot pass."""

import gzip
import json
import os
import random
import subprocess
import sys
import textwrap

import pytest

import _velmora
from child_env import child_env
from conftest import _built_tool
from test_file_paths import quiet as _options
from test_mach_retriever import MAX_ID, small_config, write_docs
from test_ovexor import small_model, write_text_csv
from test_ovexor_mach import mach_model, write_label_csv

tovel = _velmora.tovel
dataset = _velmora.dataset
data = _velmora.data

_BLOCK = 1 << 18


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    folder = tmp_path_factory.mktemp("pipes")
    paths = {
        "text": write_text_csv(folder / "text.csv", 4000, seed=1),
        "labels": write_label_csv(folder / "labels.csv", 8000, 20, seed=1),
        "docs": str(folder / "docs.csv"),
        "svm": str(folder / "data.svm"),
        "cycle": str(folder / "cycle.jsonl"),
        "generative": str(folder / "generative.bin"),
        "numbers": str(folder / "numbers.csv"),
    }
    with open(paths["numbers"], "w") as f:
        f.write("label,tokens\n")
        f.writelines(f"{i % 20}," + " ".join(str((i + k) % 1000)
                                             for k in range(10)) + "\n"
                     for i in range(8000))
    write_docs(paths["docs"], 4000)
    with open(paths["svm"], "w") as f:
        f.writelines(f"{i % 3} " + " ".join(f"{(i * k) % 97}:0.5"
                                            for k in range(1, 8)) + "\n"
                     for i in range(6000))
    with open(paths["cycle"], "w") as f:
        for i in range(3000):
            ids = " ".join(str((i + j) % 8) for j in range(40))
            f.write(json.dumps({"target": ids}) + "\n")
    subprocess.run([_built_tool("write_generative_model"),
                    paths["generative"], "dyadic", "16"], check=True)
    for name in ("text", "labels", "docs", "svm", "cycle", "numbers"):
        assert os.path.getsize(paths[name]) > _BLOCK, name
    return paths


@pytest.fixture
def fifo(tmp_path):
    """fifo(path) is a FIFO fed the file by a writer process."""
    writers = []

    def make(path, name="data.fifo"):
        pipe = str(tmp_path / f"{len(writers)}-{name}")
        os.mkfifo(pipe)
        writers.append(subprocess.Popen(
            ["sh", "-c", 'exec cat "$1" > "$2"', "sh", path, pipe],
            stderr=subprocess.DEVNULL))
        return pipe

    yield make
    for writer in writers:
        # A writer whose reader stopped early ends on the closed pipe; one
        # that never met a reader is stopped here.
        try:
            writer.wait(timeout=5)
        except subprocess.TimeoutExpired:
            writer.kill()
            writer.wait()


def _source(path):
    return dataset.FileDataSource(path)


def _docs(path):
    return data.TransformedIterator(
        data.CsvIterator(path, ","),
        data.transformations.ToTokenArrays("id", "id", ":", MAX_ID))


def _retriever(path, call):
    model = small_config().build()
    if call == "train":
        return model.train(_docs(path), 0.01, 1, verbose=False)
    if call == "train from a file name":
        return model.train(path, 0.01, 1, verbose=False)
    return model.coldstart(_docs(path), [], ["text"], 0.01, 1, verbose=False)


def _loader(path):
    t = data.transformations
    pipeline = t.Pipeline([t.ToTokens("label", "label", dim=20),
                           t.ToTokenArrays("tokens", "tokens", " ",
                                           dim=1000)])
    loader = data.Loader(data.CsvIterator(path), pipeline, None,
                         [data.OutputColumns("tokens")],
                         [data.OutputColumns("label")], batch_size=64)
    return loader.all()


def _reformulation(path):
    model = tovel.Ovexor(source_column="text", target_column="label",
                         dataset_size="small", options={"n_grams": [3]})
    model.train(_source(path), 0.01, 1, options=_options())


def _generative(files, path):
    model = tovel.GenerativeModel.load(files["generative"])
    model.train(_source(path), learning_rate=0.01, epochs=1)


# (name, file, call on the FIFO's path)
ROADS = [
    ("Ovexor.train", "text", lambda f, p: small_model().train(
        _source(p), 0.01, 1, options=_options())),
    ("Ovexor.train, 3 epochs in memory", "text",
     lambda f, p: small_model().train(_source(p), 0.01, 3,
                                      options=_options())),
    ("Ovexor.train, one chunk at a time", "text",
     lambda f, p: small_model().train(
         _source(p), 0.01, 1, options=_options(max_in_memory_batches=2))),
    ("Ovexor.train, validation on another pipe", "text",
     lambda f, p, v: small_model().train(
         _source(p), 0.01, 1, val_data=_source(v), options=_options())),
    ("Ovexor.evaluate", "text",
     lambda f, p: small_model().evaluate(_source(p), verbose=False)),
    ("Ovexor.cold_start", "text", lambda f, p: small_model().cold_start(
        _source(p), [], ["text"], None, 0.01, 1, [], None, [], [],
        _options())),
    ("Ovexor.train, MACH", "labels", lambda f, p: mach_model().train(
        _source(p), 0.01, 1, options=_options())),
    ("Ovexor.cold_start, MACH", "labels", lambda f, p: mach_model().cold_start(
        _source(p), [], ["text"], None, 0.01, 1, [], None, [], [],
        _options())),
    ("Ovexor.train, MACH with balancing samples", "labels",
     lambda f, p: mach_model(rlhf=True).train(_source(p), 0.01, 1,
                                              options=_options())),
    ("Ovexor.cold_start_with_balancing_samples, MACH", "labels",
     lambda f, p: mach_model(rlhf=True).cold_start_with_balancing_samples(
         _source(p), [], ["text"], 0.01, 1)),
    ("Ovexor.train, MACH v1 with balancing samples", "labels",
     lambda f, p: mach_model(v1=True, rlhf=True).train(
         _source(p), 0.01, 1, options=_options())),
    ("Ovexor.train, SVM", "svm", lambda f, p: tovel.Ovexor("svm", 3, 97).train(
        _source(p), 0.01, 1, options=_options())),
    ("Ovexor.train, query reformulation", "text",
     lambda f, p: _reformulation(p)),
    ("MachRetriever.train", "docs", lambda f, p: _retriever(p, "train")),
    ("MachRetriever.train from a file name", "docs",
     lambda f, p: _retriever(p, "train from a file name")),
    ("MachRetriever.coldstart", "docs", lambda f, p: _retriever(p, "cold")),
    ("data.Loader", "numbers", lambda f, p: _loader(p)),
    ("dataset.load_tovel_svm_dataset", "svm",
     lambda f, p: dataset.load_tovel_svm_dataset(p, 64)),
    ("GenerativeModel.train", "cycle", lambda f, p: _generative(f, p)),
]


@pytest.mark.parametrize("name, kind, call", ROADS, ids=[r[0] for r in ROADS])
def test_one_pass_over_a_fifo_trains(files, fifo, name, kind, call):
    path = fifo(files[kind])
    if "another pipe" in name:
        call(files, path, fifo(files[kind], "val"))
    else:
        call(files, path)


SECOND_PASSES = [
    ("a further epoch with max_in_memory_batches", "text",
     lambda p: small_model().train(
         _source(p), 0.01, 2, options=_options(max_in_memory_batches=2)),
     "a further epoch"),
    ("the same source for validation", "text",
     lambda p: (lambda s: small_model().train(
         s, 0.01, 1, val_data=s, options=_options()))(_source(p)),
     "validation on the same source as training"),
    ("the same source for validation, one chunk at a time", "text",
     lambda p: (lambda s: small_model().train(
         s, 0.01, 1, val_data=s,
         options=_options(max_in_memory_batches=2)))(_source(p)),
     "validation on the same source as training"),
    ("the same source for validation, MACH", "labels",
     lambda p: (lambda s: mach_model().train(
         s, 0.01, 1, val_data=s, options=_options()))(_source(p)),
     "validation on the same source as training"),
    ("a further epoch, GenerativeModel", "cycle", None, "a further epoch"),
]


@pytest.mark.parametrize("name, kind, call, reason", SECOND_PASSES,
                         ids=[r[0] for r in SECOND_PASSES])
def test_a_second_pass_names_the_source_and_what_asked(files, fifo, name,
                                                       kind, call, reason):
    path = fifo(files[kind])
    if call is None:
        model = tovel.GenerativeModel.load(files["generative"])
        call = lambda p: model.train(_source(p), learning_rate=0.01, epochs=2)
    with pytest.raises(ValueError) as caught:
        call(path)
    message = str(caught.value)
    assert f"The data source '{path}' cannot be read a second time" in message
    assert reason in message, message


def test_a_small_pipe_is_read_again_from_memory(tmp_path, fifo):
    # Within the block a pipe is read in, a header read ahead, a second
    # epoch and validation on the same source all read the same rows.
    small = write_text_csv(tmp_path / "small.csv", 300, seed=2)
    source = _source(fifo(small))
    model = small_model()
    history = model.train(source, 0.01, 2, val_data=source,
                          val_metrics=["categorical_accuracy"],
                          options=_options(max_in_memory_batches=1))
    assert len(history["val_categorical_accuracy"]) == 2


# Standard input fed by a pipe, and a process substitution of zcat, train
# exactly as the file does (one thread, one seed).
_CHILD = textwrap.dedent(r"""
    import sys
    import _velmora
    from test_ovexor import small_model
    options = _velmora.tovel.TrainOptions()
    options.verbose = False

    def accuracy(path):
        _velmora.set_seed(1)
        model = small_model()
        model.train(_velmora.dataset.FileDataSource(path), 0.01, 1,
                    options=options)
        return model.evaluate(_velmora.dataset.FileDataSource(sys.argv[2]),
                              metrics=["categorical_accuracy"],
                              verbose=False)["val_categorical_accuracy"][-1]

    print(accuracy(sys.argv[1]), accuracy(sys.argv[2]))
""")


@pytest.mark.parametrize("shell", [
    'cat "$DATA" | "$PY" -c "$CHILD" /dev/stdin "$DATA"',
    '"$PY" -c "$CHILD" <(zcat "$DATA.gz") "$DATA"',
])
def test_standard_input_and_process_substitution_train(files, tmp_path,
                                                       shell):
    with open(files["text"], "rb") as f, \
            gzip.open(files["text"] + ".gz", "wb") as g:
        g.write(f.read())
    env = child_env()
    here = os.path.dirname(os.path.abspath(__file__))
    env.update(PYTHONPATH=here + ":" + env["PYTHONPATH"], DATA=files["text"],
               PY=sys.executable, CHILD=_CHILD, OMP_NUM_THREADS="1")
    proc = subprocess.run(["bash", "-c", shell], env=env, capture_output=True,
                          text=True, timeout=300)
    assert proc.returncode == 0, proc.stderr
    from_pipe, from_file = proc.stdout.split()
    assert from_pipe == from_file
