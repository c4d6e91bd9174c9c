"""The tovel.seismic submodule: construction, conversions, training,
fine-tuning, saved forms, pickling and checkpoints. Small models come from
the C++ helper (subcubes 16^3, patches 4^3 pooled by 2: arrays (n, 64, 8),
embedding 8, a classifier of 10 classes)."""

import copy
import os
import pickle
import re
import signal
import subprocess
import threading
import warnings

import numpy as np
import pytest

import _velmora
from conftest import _built_tool

seismic = _velmora.tovel.seismic
SeismicBase = seismic.SeismicBase
SeismicEmbedding = seismic.SeismicEmbedding
SeismicClassifier = seismic.SeismicClassifier
Checkpoint = seismic.Checkpoint
Callback = _velmora.tovel.train.callbacks.Callback
Communication = _velmora.tovel.train.Communication

DECODER_TEXT = ("Can not use unsupervised pretraining on a model after using "
                "finetuning since the decoder has been invalidated.")


@pytest.fixture
def files(tmp_path):
    """Paths of a small embedding model file and a classifier file."""
    emb, cls = tmp_path / "embedding.bin", tmp_path / "classifier.bin"
    subprocess.run([_built_tool("write_seismic_model"), str(emb), str(cls)],
                   check=True)
    return str(emb), str(cls)


@pytest.fixture
def embedding(files):
    return SeismicEmbedding.load(files[0])


@pytest.fixture
def classifier(files):
    return SeismicClassifier.load(files[1])


def subcubes(n, seed=0):
    return np.random.default_rng(seed).uniform(-1, 1, (n, 64, 8)).astype(
        np.float32)


def metadata(n):
    return [("vol", 16 * i, 0, 0) for i in range(n)]


def test_full_size_overloads_build_the_same_configuration():
    # The only full-size models of this file: one at a time.
    by_int = SeismicEmbedding(16, 4, 8, "small", 2)
    assert isinstance(by_int, SeismicBase)
    shapes = (by_int.subcube_shape, by_int.patch_shape, by_int.max_pool)
    emb = by_int.embeddings_for_patches(subcubes(2), sparse_inference=True)
    del by_int
    by_tuple = SeismicEmbedding((16, 16, 16), (4, 4, 4), 8, "small", (2, 2, 2))
    assert (by_tuple.subcube_shape, by_tuple.patch_shape,
            by_tuple.max_pool) == shapes == ((16, 16, 16), (4, 4, 4), (2, 2, 2))
    assert emb.shape == by_tuple.embeddings_for_patches(
        subcubes(2), sparse_inference=True).shape == (2, 8)


def test_checks_of_the_core_reach_python():
    cases = [
        (lambda: SeismicEmbedding((60, 64, 64), (8, 8, 8), 8),
         "subcube_shape must be a multiple of patch_shape (60 is not a "
         "multiple of 8)."),
        (lambda: SeismicEmbedding(64, 8, 8, "Large"),
         "Invalid model size. Please use 'small', 'medium', or 'large'."),
        (lambda: SeismicEmbedding(0, 8, 8),
         "Expected all dimensions of shape to be nonzero."),
    ]
    for call, text in cases:
        with pytest.raises(ValueError) as error:
            call()
        assert str(error.value) == text


def test_arguments_that_do_not_convert_raise_type_error(embedding, classifier):
    x = subcubes(2)
    ckpt = Checkpoint(embedding, "ckpts", 100)
    cases = [
        lambda: SeismicBase(),
        lambda: SeismicEmbedding(64, (8, 8, 8), 8),
        lambda: SeismicEmbedding((64, 64, 64), 8, 8),
        lambda: SeismicEmbedding((64, 64), (8, 8), 8),
        lambda: embedding.train_on_patches(x, [("vol", 0, 64)] * 2, 0.1, 1,
                                           [], None),
        lambda: embedding.train_on_patches(x, metadata(2), 0.1, 1),
        lambda: embedding.train_on_patches(x, metadata(2), 0.1, 1, []),
        lambda: embedding.train_on_patches(x, metadata(2), 0.1, 1, [], 2**32),
        lambda: embedding.train_on_patches(x, metadata(2), 0.1, -1, [], None),
        lambda: embedding.train_on_patches(x, metadata(2), 0.1, 1.0, [], None),
        lambda: embedding.train_on_patches(x, metadata(2), 0.1, 1, [None],
                                           None),
        lambda: embedding.train_on_patches(x, metadata(2), 0.1, 1, ["cb"],
                                           None),
        lambda: SeismicClassifier(embedding, 10.0),
        lambda: SeismicClassifier(None, 10),
        lambda: Checkpoint(None, "ckpts", 1),
        lambda: Checkpoint(embedding, "ckpts"),
        lambda: setattr(embedding, "model", None),
        lambda: setattr(embedding, "model", ckpt),
        lambda: SeismicEmbedding.__new__(SeismicEmbedding).__setstate__(
            "not bytes"),
    ]
    for i, call in enumerate(cases):
        with pytest.raises(TypeError):
            call()
            pytest.fail(f"case {i}")
    with pytest.raises(AttributeError):
        embedding.subcube_shape = (1, 1, 1)
    assert isinstance(ckpt, Callback)


def test_array_conversions(embedding):
    x = subcubes(3)
    expected = embedding.embeddings_for_patches(x)
    assert expected.shape == (3, 8) and expected.dtype == np.float32
    for other in (x.astype(np.float64), np.asfortranarray(x), x.tolist()):
        np.testing.assert_array_equal(
            embedding.embeddings_for_patches(other), expected)
    sparse = embedding.embeddings_for_patches(x, sparse_inference=np.bool_(1))
    assert sparse.shape == (3, 8)
    # The shape the model takes, and the one given.
    expected_shape = (r"^Expected a 3-D numpy array of shape \(n_subcubes, 64, "
                      r"8\): this model takes subcubes of 64 patches of 8 "
                      r"values each \(n_patches, patch_size\), got shape ")
    with pytest.raises(ValueError, match=expected_shape + r"\(\)\.$"):
        embedding.embeddings_for_patches(np.float32(1.0))
    for shape in [(3, 64, 64), (3, 64, 7), (3, 63, 8)]:
        with pytest.raises(ValueError, match=expected_shape + re.escape(
                str(shape)) + r"\.$"):
            embedding.embeddings_for_patches(np.zeros(shape, np.float32))
        with pytest.raises(ValueError, match=expected_shape + re.escape(
                str(shape)) + r"\.$"):
            embedding.train_on_patches(np.zeros(shape, np.float32),
                                       metadata(3), 0.001, 2, [], None)
    with pytest.raises(ValueError, match=r"^subcubes must hold at least one "
                       r"subcube, got an array of 0\.$"):
        embedding.embeddings_for_patches(np.zeros((0, 64, 8), np.float32))


def test_model_property_is_the_engine_model(files):
    x = subcubes(4)
    a, b = SeismicEmbedding.load(files[0]), SeismicEmbedding.load(files[0])
    assert a.model is a.model
    b.model.change_optimizer(_velmora.tovel.nn.optimizers.SGD())
    for m in (a, b):
        m.train_on_patches(x, metadata(4), 1, 4, [], None)
    assert not np.array_equal(a.embeddings_for_patches(x),
                              b.embeddings_for_patches(x))

    # A model of another embedding width is refused; the old one stays.
    classifier = SeismicClassifier.load(files[1])
    a.forward_finetuning(x)
    tuned = a.model
    with pytest.raises(RuntimeError) as error:
        a.model = classifier.model
    assert str(error.value) == (
        "Cannot set a model with embedding dimension 10 in place of a model "
        "with embedding dimension 8")
    assert a.model is tuned
    with pytest.raises(ValueError, match="^Expected values to be 2D.$"):
        a.backpropagate_finetuning(np.zeros(8, np.float32))


def test_classifier_training_and_predictions(embedding):
    x = subcubes(5)
    classifier = SeismicClassifier(embedding, n_classes=10,
                                   freeze_emb_model=True)
    history = classifier.train_on_patches(x, [[3, 7], [1], [2], [0], [9]], 1,
                                          2, [], None)
    assert list(history["train_loss"])
    assert classifier.predictions_for_patches(x).shape == (5, 10)
    for labels, text in [
            ([[1]] * 4, "labels has 4 entries for 5 subcubes: it takes one "
                        "for each subcube."),
            ([[1]] * 4 + [[10]],
             "labels[4]: label 10 is not below n_classes (10): labels run "
             "from 0 to 9.")]:
        with pytest.raises(ValueError) as error:
            classifier.train_on_patches(x, labels, 0.1, 2, [], None)
        assert str(error.value) == text


def test_saved_forms_and_pickles(embedding, classifier, files, tmp_path):
    x = subcubes(4)
    embedding.train_on_patches(x, metadata(4), 0.01, 2, [], None)
    path = str(tmp_path / "saved")
    embedding.save(path)
    state = embedding.__getstate__()
    assert state == open(path, "rb").read()
    assert state[:8] == bytes([0, 0, 0, 0, 1, 0, 0, 0x80])
    for copy_of in (pickle.loads(pickle.dumps(embedding)),
                    SeismicEmbedding.load(path), copy.deepcopy(embedding)):
        assert type(copy_of) is SeismicEmbedding
        assert copy_of.max_pool == (2, 2, 2)
        np.testing.assert_array_equal(copy_of.embeddings_for_patches(x),
                                      embedding.embeddings_for_patches(x))
    independent = copy.deepcopy(embedding)
    independent.train_on_patches(x, metadata(4), 0.1, 2, [], None)
    assert not np.array_equal(independent.embeddings_for_patches(x),
                              embedding.embeddings_for_patches(x))

    restored = pickle.loads(pickle.dumps(classifier))
    assert type(restored) is SeismicClassifier
    np.testing.assert_array_equal(restored.predictions_for_patches(x),
                                  classifier.predictions_for_patches(x))
    with pytest.raises(ValueError, match="^" + re.escape(
            f"File '{files[0]}' is not a saved seismic classifier: it holds "
            "a saved seismic embedding model.") + "$"):
        SeismicClassifier.load(files[0])

    embedding.forward_finetuning(x)
    tuned = pickle.loads(pickle.dumps(embedding))
    with pytest.raises(ValueError) as error:
        tuned.train_on_patches(x, metadata(4), 0.01, 2, [], None)
    assert str(error.value) == DECODER_TEXT
    assert tuned.embeddings_for_patches(x).shape == (4, 8)

    missing = str(tmp_path / "no" / "file")
    with pytest.raises(RuntimeError) as error:
        embedding.save(missing)
    assert str(error.value) == f"Unable to open output file '{missing}'"


class Recorder(Callback):
    """Records the thread of every batch end and saves the model at the steps
    it is given."""

    def __init__(self, save=None, prefix=None, interrupt_at=None):
        super().__init__()
        self.threads, self.batches = [], 0
        self.save, self.prefix, self.interrupt_at = save, prefix, interrupt_at

    def on_batch_end(self):
        self.batches += 1
        self.threads.append(threading.get_ident())
        if self.save is not None:
            self.save.save(f"{self.prefix}{self.batches}")
        if self.batches == self.interrupt_at:
            signal.raise_signal(signal.SIGINT)


class CountingComm(Communication):
    def __init__(self):
        super().__init__()
        self.calls = 0

    def communicate(self, model):
        self.calls += 1

    def min_num_batches(self, num_batches):
        return num_batches

    def broadcast_metrics(self, train_metrics):
        return train_metrics


def test_training_runs_callbacks_on_the_calling_thread(embedding, tmp_path):
    x = subcubes(6)
    recorder = Recorder()
    comm = CountingComm()
    embedding.train_on_patches(x, metadata(6), 0.01, 2, [recorder], None,
                               comm=comm)
    assert comm.calls == 3
    assert recorder.threads == [threading.get_ident()] * 3

    interrupting = Recorder(interrupt_at=2)
    before = embedding.embeddings_for_patches(x)
    with pytest.raises(KeyboardInterrupt):
        embedding.train_on_patches(x, metadata(6), 0.01, 1, [interrupting],
                                   None)
    assert interrupting.batches == 2
    assert not np.array_equal(embedding.embeddings_for_patches(x), before)


def test_checkpoints_equal_saves_at_the_same_step(classifier, tmp_path):
    x = subcubes(4)
    ckpts = tmp_path / "ckpts"
    ckpts.mkdir()
    prefix = str(tmp_path / "saved_")
    classifier.train_on_patches(
        x, [[1], [2], [3], [4]], 0.01, 1,
        [Checkpoint(classifier, str(ckpts) + "/", 2),
         Recorder(save=classifier, prefix=prefix)], None)
    assert sorted(os.listdir(ckpts)) == ["step_1", "step_3"]
    for step in (1, 3):
        assert (open(ckpts / f"step_{step}", "rb").read()
                == open(f"{prefix}{step}", "rb").read())
        assert type(SeismicClassifier.load(str(ckpts / f"step_{step}"))) \
            is SeismicClassifier

    missing = str(tmp_path / "missing")
    with pytest.raises(RuntimeError) as error:
        classifier.train_on_patches(x, [[1]] * 4, 0.01, 1,
                                    [Checkpoint(classifier, missing, 1)], None)
    assert str(error.value) == f"Unable to open output file '{missing}/step_5'"


def zoned_subcubes(seed, periods=(3.0, 8.0, 20.0), shape=(48, 32, 96),
                   size=16, patch=4, pool=2, step=8):
    """A layered volume whose period along axis 2 changes in zones, cut into
    subcubes of max-pooled row-major patches; the class of a subcube is the
    zone of its centre."""
    rng = np.random.default_rng(seed)
    x, y, z = np.meshgrid(*(np.arange(n, dtype=np.float64) for n in shape),
                          indexing="ij")
    zone = z * len(periods) // shape[2]
    period = np.asarray(periods)[zone.astype(int)]
    volume = (np.sin(2 * np.pi * z / period + 0.5 * np.sin(2 * np.pi * x / 32))
              + 0.3 * np.sin(2 * np.pi * y / 16)
              + 0.2 * rng.uniform(-1, 1, shape)).astype(np.float32)
    per, q = size // patch, patch // pool
    cubes, meta, classes = [], [], []
    for x0 in range(0, shape[0] - size + 1, step):
        for y0 in range(0, shape[1] - size + 1, step):
            for z0 in range(0, shape[2] - size + 1, step):
                c = volume[x0:x0 + size, y0:y0 + size, z0:z0 + size]
                c = c.reshape(per, patch, per, patch, per, patch).transpose(
                    0, 2, 4, 1, 3, 5).reshape(-1, q, pool, q, pool, q, pool)
                cubes.append(c.max(axis=(2, 4, 6)).reshape(per ** 3, q ** 3))
                meta.append(("zoned", x0, y0, z0))
                classes.append((z0 + size // 2) * len(periods) // shape[2])
    return np.stack(cubes), meta, np.array(classes)


def test_pretrain_finetune_and_classify_zones(embedding):
    _velmora.set_seed(5)
    x, meta, classes = zoned_subcubes(17)
    for _ in range(2):
        embedding.train_on_patches(x, meta, 1e-4, 32, [], None)

    # Fine-tuning from numpy: pull each class towards a target of its own,
    # with the descent direction of the squared error as the gradients.
    targets = np.eye(3, 8, dtype=np.float32)[classes] * 0.5
    errors = []
    for step in range(20):
        batch = slice(8 * step % len(x), 8 * step % len(x) + 8)
        out = embedding.forward_finetuning(x[batch])
        errors.append(float(((targets[batch] - out) ** 2).sum()))
        embedding.backpropagate_finetuning((targets[batch] - out) / len(out))
        embedding.update_parameters(1e-4)

    held_back = np.arange(len(x)) % 4 == 3
    classifier = SeismicClassifier(embedding, 3, freeze_emb_model=True)
    labels = [[int(c)] for c in classes[~held_back]]
    for _ in range(5):
        classifier.train_on_patches(x[~held_back], labels, 0.2, 16, [], None)
    scores = classifier.predictions_for_patches(x[held_back],
                                                sparse_inference=True)
    accuracy = (scores.argmax(axis=1) == classes[held_back]).mean()
    assert accuracy > 1 / 3 + 0.3, accuracy

    restored = pickle.loads(pickle.dumps(classifier))
    np.testing.assert_array_equal(
        restored.predictions_for_patches(x[held_back], sparse_inference=True),
        scores)


DENSE_WARNING = (" with sparse_inference=False runs every neuron of the "
                 "patch layer, but this model trained on the few neurons each "
                 "patch samples there: the dense sums are far larger than "
                 "those its later layers learned from (the tanh embedding "
                 "saturates), so the answers are not the trained ones. Pass "
                 "sparse_inference=True.")


def dense_warnings(call):
    """The texts of the UserWarnings the call gives, every one counted."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        call()
    return [str(w.message) for w in caught
            if issubclass(w.category, UserWarning)]


def one_batch(model):
    if isinstance(model, SeismicClassifier):
        model.train_on_patches(subcubes(2), [[1], [2]], 1e-3, 2, [], None)
    else:
        model.train_on_patches(subcubes(2), metadata(2), 1e-3, 2, [], None)


def finetuning_step(model):
    out = model.forward_finetuning(subcubes(2))
    model.backpropagate_finetuning(np.full_like(out, 0.01))
    model.update_parameters(1e-4)


# (model file, how it trains, the inference call): every inference call of
# every seismic model, after each way of training.
DENSE_CALLS = [
    (kind, train.__name__, call)
    for kind, train, calls in [
        (0, one_batch, ["embeddings_for_patches"]),
        (0, finetuning_step, ["embeddings_for_patches"]),
        (1, one_batch, ["embeddings_for_patches",
                        "predictions_for_patches"])]
    for call in calls]
TRAININGS = {"one_batch": one_batch, "finetuning_step": finetuning_step}


@pytest.mark.parametrize("kind, training, call", DENSE_CALLS,
                         ids=[f"{'emb clf'.split()[k]}-{t}-{c}"
                              for k, t, c in DENSE_CALLS])
def test_a_dense_call_after_sparse_training_warns_once_per_model(
        tmp_path, kind, training, call):
    """The layers after the patch layer learn from its sparse outputs: a
    dense call on a model that trained so is told once which path matches
    training, and answers as before; sparse calls, untrained models and
    models whose patch layer is dense are not warned."""
    sparse_files = tmp_path / "sparse_emb.bin", tmp_path / "sparse_clf.bin"
    dense_files = tmp_path / "dense_emb.bin", tmp_path / "dense_clf.bin"
    subprocess.run([_built_tool("write_seismic_model"),
                    *map(str, sparse_files)], check=True)
    subprocess.run([_built_tool("write_seismic_model"),
                    *map(str, dense_files), "1", "dense"], check=True)
    load = SeismicClassifier.load if kind == 1 else SeismicEmbedding.load
    x = subcubes(2)

    model = load(str(sparse_files[kind]))
    dense = lambda m: getattr(m, call)(x)  # noqa: E731
    sparse = lambda m: getattr(m, call)(x, sparse_inference=True)  # noqa
    assert dense_warnings(lambda: dense(model)) == []
    TRAININGS[training](model)
    assert dense_warnings(lambda: sparse(model)) == []
    # A call refused for its array is not the one told.
    with pytest.raises(ValueError):
        dense_warnings(lambda: getattr(model, call)(x[:, :3]))
    answered = []
    assert dense_warnings(lambda: answered.append(dense(model))) == [
        call + DENSE_WARNING]
    assert dense_warnings(lambda: dense(model)) == []
    np.testing.assert_array_equal(answered[0], dense(model))
    # Another object of the same model is told again.
    assert dense_warnings(lambda: dense(pickle.loads(pickle.dumps(model)))) \
        == [call + DENSE_WARNING]
    # Under -W error the call raises before any work.
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(UserWarning):
            dense(copy.deepcopy(model))

    dense_model = load(str(dense_files[kind]))
    TRAININGS[training](dense_model)
    assert dense_warnings(lambda: dense(dense_model)) == []


def accuracy(scores, classes):
    return float((np.asarray(scores).argmax(axis=1) == classes).mean())


def test_the_sparse_path_gives_the_answers_training_learned():
    """Full-size models, whose patch layer trains on 1% of its 100,000
    neurons a patch. A frozen classifier on an untrained embedding, trained
    to tell noise from a ramp along each patch, tells new subcubes apart
    by the sparse path (every seed tried: 1.00, against 0.02 to 0.98 by
    the dense path); after one pretraining pass the sparse path keeps 32
    new subcubes apart, where the dense one gave them all (nearly) the
    same embedding."""
    _velmora.set_seed(0)
    rng = np.random.default_rng(0)

    def volume(ramp, n):
        if ramp:
            values = np.linspace(-1, 1, 8) + rng.normal(0, 0.1, (n, 64, 8))
        else:
            values = rng.uniform(-1, 1, (n, 64, 8))
        return values.astype(np.float32)

    def pair():
        return (np.concatenate([volume(False, 32), volume(True, 32)]),
                np.repeat([0, 1], 32))

    # The only full-size models of this test: one at a time.
    emb = SeismicEmbedding(16, 4, 8, size="small", max_pool=2)
    classifier = SeismicClassifier(emb, 2, freeze_emb_model=True)
    del emb
    x, classes = pair()
    for _ in range(30):
        classifier.train_on_patches(x, [[int(c)] for c in classes], 1e-2, 8,
                                    [], None)
    x, classes = pair()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        dense = accuracy(classifier.predictions_for_patches(x), classes)
    sparse = accuracy(
        classifier.predictions_for_patches(x, sparse_inference=True), classes)
    assert sparse == 1.0 and sparse > dense, (sparse, dense)
    del classifier

    emb = SeismicEmbedding(16, 4, 8, size="small", max_pool=2)
    x = volume(False, 4)
    emb.train_on_patches(x, [("a", 16 * i, 0, 0) for i in range(4)], 1e-3,
                         2, [], None)
    newcomer = volume(False, 32)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        dense = emb.embeddings_for_patches(newcomer)
    sparse = emb.embeddings_for_patches(newcomer, sparse_inference=True)
    assert len(np.unique(sparse, axis=0)) == 32
    assert sparse.std(axis=0).mean() > 100 * dense.std(axis=0).mean()


FINITE_TEXT = "Expected subcubes to hold only finite values."
RATE_TEXT = ("Invalid parameter: learning_rate must be a positive finite "
             "number, got {}.")


@pytest.mark.parametrize("bad", [np.nan, np.inf, -np.inf])
def test_training_refuses_non_finite_voxels_before_any_change(files, bad):
    embedding = SeismicEmbedding.load(files[0])
    classifier = SeismicClassifier(embedding, 10)
    x = subcubes(5)
    x[3, 17, 5] = bad
    before = (embedding.__getstate__(), classifier.__getstate__())
    calls = [
        lambda: embedding.train_on_patches(x, metadata(5), 0.01, 2, [], None),
        # The classifier shares the embedding ops: refused for both.
        lambda: classifier.train_on_patches(x, [[1]] * 5, 0.01, 2, [], None),
    ]
    for call in calls:
        with pytest.raises(ValueError) as error:
            call()
        assert str(error.value) == FINITE_TEXT
    assert (embedding.__getstate__(), classifier.__getstate__()) == before

    # Inference still answers, with the row of the bad subcube not finite.
    rows = np.isfinite(embedding.embeddings_for_patches(x)).all(axis=1)
    assert rows.tolist() == [True, True, True, False, True]
    assert np.isfinite(classifier.predictions_for_patches(x)[[0, 1, 2, 4]]).all()


@pytest.mark.parametrize("rate, text", [(float("nan"), "nan"),
                                        (float("inf"), "inf"),
                                        (-float("inf"), "-inf"),
                                        (1e39, "1e+39"), (0.0, "0.0"),
                                        (-1.0, "-1.0")])
def test_rates_that_are_not_positive_and_finite_are_refused(
        embedding, classifier, rate, text):
    x = subcubes(4)
    before = (embedding.__getstate__(), classifier.__getstate__())
    calls = [
        lambda: embedding.train_on_patches(x, metadata(4), rate, 2, [], None),
        lambda: classifier.train_on_patches(x, [[1]] * 4, rate, 2, [], None),
        lambda: embedding.update_parameters(rate),
    ]
    for call in calls:
        with pytest.raises(ValueError) as error:
            call()
        assert str(error.value) == RATE_TEXT.format(text)
    assert (embedding.__getstate__(), classifier.__getstate__()) == before


def test_finetuning_refuses_non_finite_gradients_and_batches(embedding):
    x = subcubes(4)
    out = embedding.forward_finetuning(x)
    for bad in (np.nan, np.inf):
        gradients = np.zeros_like(out)
        gradients[2, 1] = bad
        with pytest.raises(ValueError) as error:
            embedding.backpropagate_finetuning(gradients)
        assert str(error.value) == (
            "Expected gradients to hold only finite values.")

    # A batch with a NaN voxel is answered, NaN rows and all, but not
    # backpropagated, even with finite gradients.
    y = x.copy()
    y[1, 0, 0] = np.nan
    rows = np.isfinite(embedding.forward_finetuning(y)).all(axis=1)
    assert rows.tolist() == [True, False, True, True]
    with pytest.raises(ValueError) as error:
        embedding.backpropagate_finetuning(np.full_like(out, 0.1))
    assert str(error.value) == ("Expected the subcubes of the last forward "
                                "pass to hold only finite values.")

    # Nothing reached the weights: a step on a clean batch stays finite.
    embedding.update_parameters(0.01)
    embedding.forward_finetuning(x)
    embedding.backpropagate_finetuning(np.full_like(out, 0.1))
    embedding.update_parameters(0.01)
    assert np.isfinite(embedding.embeddings_for_patches(x)).all()


def test_dimensions_past_32_bits_are_refused(embedding):
    x = subcubes(3)
    before = embedding.embeddings_for_patches(x)
    cases = [
        (lambda: SeismicClassifier(embedding, 2**32 + 3),
         f"Expected n_classes to fit in 32 bits, found {2**32 + 3}."),
        # Refused before the shared ops are frozen.
        (lambda: SeismicClassifier(embedding, 2**32, freeze_emb_model=True),
         f"Expected n_classes to fit in 32 bits, found {2**32}."),
        (lambda: SeismicEmbedding(16, 4, 2**32 + 8, "small", 2),
         f"Expected embedding_dim to fit in 32 bits, found {2**32 + 8}."),
        (lambda: SeismicEmbedding((16, 16, 16), (4, 4, 4), 2**64 - 1),
         f"Expected embedding_dim to fit in 32 bits, found {2**64 - 1}."),
    ]
    for call, text in cases:
        with pytest.raises(ValueError) as error:
            call()
        assert str(error.value) == text
    embedding.train_on_patches(x, metadata(3), 0.1, 3, [], None)
    assert not np.array_equal(embedding.embeddings_for_patches(x), before)


def test_backpropagation_switches_to_finetuning_before_checking(embedding):
    with pytest.raises(ValueError, match="^Expected values to be 2D.$"):
        embedding.backpropagate_finetuning(np.zeros(8, np.float32))
    with pytest.raises(ValueError) as error:
        embedding.train_on_patches(subcubes(2), metadata(2), 0.01, 2, [], None)
    assert str(error.value) == DECODER_TEXT


def u64s(*values):
    return b"".join(v.to_bytes(8, "little") for v in values)


# The tail of the small embedding file: subcube and patch shapes, the
# max-pool flag and shape, the label cube size and the fine-tuning state.
SAVED_TAIL = (u64s(16, 16, 16, 4, 4, 4) + b"\x00" + u64s(2, 2, 2) + u64s(32)
              + bytes(4))


@pytest.mark.parametrize("subcube, pool", [
    ((16, 16, 32), (2, 2, 2)),  # 128 patches
    ((16, 16, 16), (4, 2, 2)),  # patches of 4 values
    ((16, 16, 16), (1, 1, 1)),  # patches of 64 values
    ((16, 16, 16), None),  # the same without pooling
    ((2**64 - 4, 16, 16), (2, 2, 2)),  # past 32 bits
    # 4 (2**61 + 1) x 4 x 16 patches of 8 values: 512 values modulo 2**64.
    ((2**63 + 4, 16, 64), (2, 2, 2)),
])
def test_files_whose_shapes_do_not_fit_the_network_are_refused(
        files, tmp_path, subcube, pool):
    saved = open(files[0], "rb").read()
    assert saved.endswith(SAVED_TAIL)
    pooling = b"\x01" if pool is None else b"\x00" + u64s(*pool)
    tail = u64s(*subcube, 4, 4, 4) + pooling + u64s(32) + bytes(4)
    path = tmp_path / "altered"
    path.write_bytes(saved[:-len(SAVED_TAIL)] + tail)
    with pytest.raises(ValueError) as error:
        SeismicEmbedding.load(str(path))
    assert str(error.value) == (
        f"File '{path}' is not a saved seismic embedding model or is damaged: "
        "A saved seismic model's shapes do not give rows of its engine "
        "model's input dimension.")
