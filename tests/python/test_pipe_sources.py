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
import queue
import os
import random
import subprocess
import sys
import textwrap
import warnings

import pytest

import _velmora
from child_env import child_env
from conftest import _built_tool
from test_dataset_sources import ListSource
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
        "intro": str(folder / "intro.csv"),
    }
    # Labels a v1 MACH model does not hold from its start.
    with open(paths["intro"], "w") as f:
        f.write("text,label\n")
        f.writelines(f"w{i}x common{i % 7},{100 + i}\n" for i in range(300))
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


def _reformulation(source):
    model = tovel.Ovexor(source_column="text", target_column="label",
                         dataset_size="small", options={"n_grams": [3]})
    model.train(source, 0.01, 1, options=_options())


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
     lambda f, p: _reformulation(_source(p))),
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


class _LoggedSource(ListSource):
    """The lines of a file, served from Python; logs each call. With
    `rewinds` false its restart raises, as a stream's would."""

    def __init__(self, path, rewinds=True):
        with open(path) as f:
            super().__init__(f.read().splitlines(), wrap=list)
        self.rewinds, self.log = rewinds, []

    def next_batch(self, size):
        self.log.append("read")
        return super().next_batch(size)

    def next_line(self):
        self.log.append("read")
        return super().next_line()

    def resource_name(self):
        return "logged"

    def restart(self):
        self.log.append("restart")
        if not self.rewinds:
            raise RuntimeError("the stream 'logged' cannot rewind")
        super().restart()


class _Stream(_LoggedSource):
    """A source that says it cannot rewind."""

    def __init__(self, path):
        super().__init__(path, rewinds=False)

    def can_rewind(self):
        return False


def _docs_of(source):
    return data.TransformedIterator(
        data.CsvIterator(source, ","),
        data.transformations.ToTokenArrays("id", "id", ":", MAX_ID))


# (name, file, call on a Python source). The MACH, retriever and query
# reformulation roads read their rows twice (ids or samples first), so a
# stream must say it cannot rewind.
PYTHON_ROADS = [
    ("Ovexor.train", "text", lambda f, s: small_model().train(
        s, 0.01, 1, options=_options())),
    ("Ovexor.evaluate", "text",
     lambda f, s: small_model().evaluate(s, verbose=False)),
    ("Ovexor.cold_start", "text", lambda f, s: small_model().cold_start(
        s, [], ["text"], None, 0.01, 1, [], None, [], [], _options())),
    ("Ovexor.train, MACH", "labels", lambda f, s: mach_model().train(
        s, 0.01, 1, options=_options())),
    ("Ovexor.cold_start, MACH", "labels", lambda f, s: mach_model().cold_start(
        s, [], ["text"], None, 0.01, 1, [], None, [], [], _options())),
    ("Ovexor.train, MACH with balancing samples", "labels",
     lambda f, s: mach_model(rlhf=True).train(s, 0.01, 1,
                                              options=_options())),
    ("Ovexor.cold_start_with_balancing_samples, MACH", "labels",
     lambda f, s: mach_model(rlhf=True).cold_start_with_balancing_samples(
         s, [], ["text"], 0.01, 1)),
    ("Ovexor.train, SVM", "svm", lambda f, s: tovel.Ovexor("svm", 3, 97).train(
        s, 0.01, 1, options=_options())),
    ("Ovexor.train, query reformulation", "text",
     lambda f, s: _reformulation(s)),
    ("GenerativeModel.train", "cycle",
     lambda f, s: tovel.GenerativeModel.load(f["generative"]).train(
         s, learning_rate=0.01, epochs=1)),
    ("MachRetriever.train", "docs", lambda f, s: small_config().build().train(
        _docs_of(s), 0.01, 1, verbose=False)),
    ("MachRetriever.coldstart", "docs",
     lambda f, s: small_config().build().coldstart(
         _docs_of(s), [], ["text"], 0.01, 1, verbose=False)),
    ("data.Loader", "numbers", lambda f, s: _loader(s)),
]


@pytest.mark.parametrize("name, kind, call", PYTHON_ROADS,
                         ids=[r[0] for r in PYTHON_ROADS])
def test_a_python_source_is_not_restarted_before_it_is_read(files, name, kind,
                                                            call):
    source = _LoggedSource(files[kind])
    call(files, source)
    assert source.log[0] == "read", source.log[:3]
    # A source that cannot rewind serves the one pass asked for.
    twice = any(w in name for w in ("MACH", "Retriever", "reformulation"))
    stream = twice and _Stream(files[kind])
    call(files, stream or _LoggedSource(files[kind], rewinds=False))


@pytest.mark.parametrize("call, reason", [
    (lambda s: small_model().train(
        s, 0.01, 2, options=_options(max_in_memory_batches=2)),
     "a further epoch"),
    (lambda s: small_model().train(s, 0.01, 1, val_data=s,
                                   options=_options()),
     "validation on the same source as training"),
], ids=["a further epoch", "the same source for validation"])
def test_a_second_pass_over_a_python_stream_names_it(files, call, reason):
    stream = _Stream(files["text"])
    with pytest.raises(ValueError) as caught:
        call(stream)
    message = str(caught.value)
    assert "The data source 'logged' cannot be read a second time" in message
    assert reason in message, message
    assert "restart" not in stream.log


def test_a_python_source_read_again_is_restarted(files):
    source = _LoggedSource(files["text"])
    model = small_model()
    model.train(source, 0.01, 1, options=_options())
    model.evaluate(source, verbose=False)
    assert source.log.count("restart") == 1
    # A CSV header read ahead is served again without a restart.
    lines = _LoggedSource(files["docs"])
    small_config().build().train(_docs_of(lines), 0.01, 2, verbose=False)
    assert lines.log[:2] == ["read", "read"], lines.log[:2]


def _binary_csv(path, rows):
    rng = random.Random(3)
    with open(path, "w") as f:
        f.write("text,label\n")
        for _ in range(rows):
            label = rng.randrange(2)
            f.write(" ".join(f"side{label}word{rng.randrange(8)}"
                             for _ in range(4)) +
                    f" common{rng.randrange(200)},{label}\n")
    assert os.path.getsize(path) > _BLOCK
    return str(path)


@pytest.mark.parametrize("kind", ["FIFO", "Python stream"])
def test_a_stream_read_once_keeps_the_threshold_and_the_history(tmp_path, fifo,
                                                               kind):
    # Tuning the threshold of a two-class model would read the training
    # data again, which nobody asked for.
    path = _binary_csv(tmp_path / "binary.csv", 12000)
    source = (_source(fifo(path)) if kind == "FIFO" else
              _Stream(path))
    name = source.resource_name()
    model = tovel.Ovexor(
        data_types={"text": tovel.types.text(),
                    "label": tovel.types.categorical()},
        target="label", n_target_classes=2, integer_target=True,
        options={"input_dim": 1000, "embedding_dimension": 16})
    with pytest.warns(UserWarning) as caught:
        history = model.train(source, 0.01, 1,
                              train_metrics=["categorical_accuracy"],
                              options=_options())
    messages = [str(w.message) for w in caught]
    assert [m for m in messages if "threshold was not tuned" in m] == [
        f"The prediction threshold was not tuned: the data source '{name}' "
        "cannot be read a second time, which tuning it asks for, so the "
        "threshold stays as it was. Give a validation source that is a file "
        "to tune it."], messages
    assert len(history["train_categorical_accuracy"]) == 1
    # A validation file is tuned on as before, with no warning.
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        model.train(_source(path), 0.01, 1, val_data=_source(path),
                    val_metrics=["categorical_accuracy"], options=_options())


class _Ending(_LoggedSource):
    """Raises on any read after it said None, until it is restarted: a
    stream whose next read waits would hang there."""

    def __init__(self, path):
        super().__init__(path)
        self.ended, self.after_end = False, 0

    def _read(self, read):
        if self.ended:
            self.after_end += 1
            raise AssertionError("read after the end")
        result = read()
        self.ended = result is None
        return result

    def next_batch(self, size):
        return self._read(lambda: super(_Ending, self).next_batch(size))

    def next_line(self):
        return self._read(lambda: super(_Ending, self).next_line())

    def restart(self):
        self.ended = False
        super().restart()


def _trained_retriever(files):
    model = small_config().build()
    model.train(_docs(files["docs"]), 0.01, 0, verbose=False)
    return model


def _trained_mach(files, **kwargs):
    model = mach_model(**kwargs)
    model.train(_source(files["labels"]), 0.01, 1, options=_options())
    return model


# Roads beyond those above that read a Python source: validation,
# evaluation, introducing, the loaders.
READING_ROADS = PYTHON_ROADS + [
    ("Ovexor.train, validation on the same source", "text",
     lambda f, s: small_model().train(s, 0.01, 1, val_data=s,
                                      options=_options())),
    ("Ovexor.train, validation on another source", "text",
     lambda f, s: small_model().train(_source(f["text"]), 0.01, 1,
                                      val_data=s, options=_options())),
    ("Ovexor.evaluate, MACH", "labels",
     lambda f, s: _trained_mach(f).evaluate(s, verbose=False)),
    ("Ovexor.introduce_documents, MACH", "labels",
     lambda f, s: mach_model().introduce_documents(s, [], ["text"],
                                                   verbose=False)),
    ("Ovexor.introduce_documents, MACH v1", "intro",
     lambda f, s: mach_model(v1=True).introduce_documents(s, [], ["text"],
                                                          verbose=False)),
    ("Ovexor.insert_new_doc_ids, MACH", "labels",
     lambda f, s: mach_model().insert_new_doc_ids(s)),
    ("Ovexor.associate_train_data_source, MACH", "labels",
     lambda f, s: _trained_mach(f, rlhf=True).associate_train_data_source(
         s, [("w1x1", "w2x2")], 2, 4, 0.01, 1, [], _options())),
    ("MachRetriever.introduce", "docs",
     lambda f, s: small_config().build().introduce(
         data.TransformedIterator(
             data.CsvIterator(s, ","),
             data.transformations.ToTokens("id", "id", dim=MAX_ID)),
         [], ["text"])),
    ("MachRetriever.evaluate", "docs",
     lambda f, s: _trained_retriever(f).evaluate(
         _docs_of(s), ["precision@1"], verbose=False)),
    ("data.CsvIterator.all", "numbers", lambda f, s: data.CsvIterator.all(s, ",")),
    ("dataset.load_tovel_svm_dataset", "svm",
     lambda f, s: dataset.load_tovel_svm_dataset(s, 64)),
    ("dataset.UnifiedDataSource", "text",
     lambda f, s: small_model().train(dataset.UnifiedDataSource([s], [1], 0),
                                      0.01, 1, options=_options())),
]


@pytest.mark.parametrize("name, kind, call", READING_ROADS,
                         ids=[r[0] for r in READING_ROADS])
def test_a_python_source_is_not_read_after_its_end(files, name, kind, call):
    source = _Ending(files[kind])
    call(files, source)
    assert source.after_end == 0
    assert "read" in source.log


class _Queue(dataset.DataSource):
    """The file's lines in chunks on a queue that ends with None, as a
    producer thread would fill it: a read after the end waits for a line
    that never comes (here for a few seconds, then fails)."""

    def __init__(self, path, chunk=100):
        dataset.DataSource.__init__(self)
        with open(path) as f:
            lines = f.read().splitlines()
        self.queue, self.held = queue.Queue(), []
        for start in range(0, len(lines), chunk):
            self.queue.put(lines[start:start + chunk])
        self.queue.put(None)

    def next_batch(self, size):
        if not self.held:
            try:
                item = self.queue.get(timeout=10)
            except queue.Empty:
                raise AssertionError("read after the end") from None
            if item is None:
                return None
            self.held = item
        batch, self.held = self.held[:size], self.held[size:]
        return batch

    def next_line(self):
        batch = self.next_batch(1)
        return None if batch is None else batch[0]

    def resource_name(self):
        return "queue"

    def can_rewind(self):
        return False

    def restart(self):
        raise RuntimeError("the queue cannot rewind")


@pytest.mark.parametrize("name, kind, call", PYTHON_ROADS,
                         ids=[r[0] for r in PYTHON_ROADS])
def test_a_queue_with_one_end_marker_trains(files, name, kind, call):
    source = _Queue(files[kind])
    call(files, source)
    assert source.queue.empty()
