"""An update that would write a value that is not finite into the
parameters or the optimizer state is refused at its own batch, before
anything is applied; a model whose parameters no longer give finite outputs
(a finite but absurd rate left them finite but huge) is told so and never
told to lower the rate; and no class, id or token is chosen from scores that
are not finite."""
import pickle
import re

import numpy as np
import pytest

import _velmora
from _velmora.tovel import GenerativeModel
from _velmora.tovel.nn import optimizers
from test_diverging_training import batches, files, retriever, svm  # noqa: F401
from test_learning_rates import (SAMPLES, classifier, mach, regression,
                                 subcubes, write)

tovel = _velmora.tovel
dataset = _velmora.dataset
seismic = tovel.seismic

RATE = 2 ** 63
# Where 2**63 leaves finite but saturated outputs (the MACH models' sigmoid
# scores of 0 and 0.5, the seismic embedding's bounded ones), a rate that
# overflows them.
HUGE = 3e38
PREFIX = r"^Training diverged at epoch \d+, train step \d+: "
# Every such message says that its counts run over the model's whole life.
ACROSS = (r" Epochs and train steps count all of this model's training, "
          r"across calls\.$")
SPOILT = (PREFIX + r"the model's parameters no longer give finite outputs, "
          r"even on finite input\. It must be loaded from a save or built "
          r"anew\." + ACROSS)
RATE_REFUSED = (PREFIX + r"the update was refused, as at a learning rate of "
                r"\S+ it would carry parameters past the float range, so the "
                r"model is as its last update left it\. Lower the learning "
                r"rate\." + ACROSS)
TOO_LARGE = (PREFIX + r"the update was refused, as its gradients reach \S+, "
             r"too large for the optimizer's state, so the model is as its "
             r"last update left it\. The value of largest magnitude in the "
             r"batch is "
             r"1e\+30\. Check the data for values too large to train on\."
             + ACROSS)
NO_CHOICE = (r"^Cannot choose from scores that are not finite|^The predictions "
             r"are not finite on finite input")


def with_sgd(model):
    model._get_model().change_optimizer(optimizers.SGD())
    return model


@pytest.fixture(scope="module")
def data_files(files, tmp_path_factory):  # noqa: F811
    folder = tmp_path_factory.mktemp("spoilt")
    # One finite 1e30, a common fill value, in the first batch.
    svm_rows = [f"{i % 3} {i % 7}:{'1e30' if i == 3 else 1} {8 + i % 3}:0.5"
                for i in range(60)]
    return dict(files, **{"svm 1e30": write(folder / "fill.svm", "0 1:1",
                                            svm_rows)})


def seismic_labels(n):
    return [[i % 2] for i in range(n)]


# (road, rate, make(files), train(files, model, rate)): every training road,
# each over more than one batch.
ROADS = [
    *[(f"ovexor {kind}", rate, lambda f, make=make: make(),
       lambda f, m, lr: m.train(dataset.FileDataSource(f["text"]), lr, 1,
                                options=batches(50)))
      for kind, rate, make in [
          ("classifier", RATE, classifier),
          ("classifier sgd", RATE, lambda: with_sgd(classifier())),
          ("regression", RATE, regression),
          ("mach", HUGE, lambda: mach(v1=False)),
          ("mach sgd", HUGE, lambda: with_sgd(mach(v1=False))),
          ("mach v1", HUGE, lambda: mach(v1=True))]],
    *[(f"ovexor svm{kind}", RATE, lambda f, make=make: make(),
       lambda f, m, lr: m.train(dataset.FileDataSource(f["svm"]), lr, 1,
                                options=batches(10)))
      for kind, make in [("", svm), (" sgd", lambda: with_sgd(svm()))]],
    ("retriever", RATE, lambda f: retriever(),
     lambda f, m, lr: m.train(f["docs"], lr, 1, batch_size=10,
                              verbose=False)),
    ("generative", RATE, lambda f: GenerativeModel.load(f["generative"]),
     lambda f, m, lr: m.train(dataset.FileDataSource(f["cycle"]), lr, 1, 8)),
    ("seismic embedding", HUGE,
     lambda f: seismic.SeismicEmbedding.load(f["seismic"][0]),
     lambda f, m, lr: m.train_on_patches(
         subcubes(8), [("vol", 16 * i, 0, 0) for i in range(8)], lr, 2, [],
         None)),
    ("seismic classifier", HUGE,
     lambda f: seismic.SeismicClassifier.load(f["seismic"][1]),
     lambda f, m, lr: m.train_on_patches(subcubes(8), seismic_labels(8), lr,
                                         2, [], None)),
]


@pytest.mark.parametrize("road, rate, make, train", ROADS,
                         ids=[road for road, _, _, _ in ROADS])
def test_an_absurd_rate_is_refused_in_the_same_call_and_never_blamed_later(
        data_files, road, rate, make, train):
    """At 2**63 the first update writes finite weights up to about 1e19,
    whose outputs are not finite: the call itself stops, naming a spoilt
    model (or the rate, where a step would overflow). A later clean call at
    an ordinary rate either trains or says the model is spoilt: never to
    lower the rate, which cannot mend it."""
    _velmora.set_seed(7)
    model = make(data_files)
    with pytest.raises(ValueError) as refused:
        train(data_files, model, rate)
    text = str(refused.value)
    assert re.match(SPOILT, text) or re.match(RATE_REFUSED, text), text
    for rate in [0.01, 1e-6]:
        try:
            train(data_files, model, rate)
        except ValueError as later:
            # Its outputs, or the gradients its weights give on ordinary
            # values.
            assert re.match(PREFIX + r".*must be loaded from a save or "
                            r"built anew\." + ACROSS, str(later)), str(later)
            assert "learning rate" not in str(later)


@pytest.mark.parametrize("optimizer", ["adam", "sgd"])
def test_a_fill_value_of_1e30_is_refused_at_its_own_batch(data_files,
                                                          optimizer):
    """Adam's velocity would hold the square of a 1e30 gradient: that update
    is refused before any weight moves, naming the value; a clean call then
    trains on. SGD's step is finite there (about 1e28) and is taken: the
    weights stay finite."""
    _velmora.set_seed(7)
    model = svm() if optimizer == "adam" else with_sgd(svm())
    before = model.get_parameters()
    if optimizer == "adam":
        with pytest.raises(ValueError) as refused:
            model.train(dataset.FileDataSource(data_files["svm 1e30"]), 0.01,
                        1, options=batches(10))
        assert re.match(TOO_LARGE, str(refused.value)), str(refused.value)
        assert np.array_equal(model.get_parameters(), before)
        model.train(dataset.FileDataSource(data_files["svm"]), 0.01, 1,
                    options=batches(10))
        assert np.isfinite(model.get_parameters()).all()
    else:
        model.train(dataset.FileDataSource(data_files["svm 1e30"]), 0.01, 1,
                    options=batches(10))
        assert np.isfinite(model.get_parameters()).all()


def test_gradients_given_too_large_are_blamed_on_the_call_that_gave_them(
        data_files):
    """Fine-tuning's output gradients come from the caller: an update they
    would spoil is refused naming them and their largest, not the model,
    which trains on after them."""
    model = seismic.SeismicEmbedding.load(data_files["seismic"][0])
    x = subcubes(2)
    out = model.forward_finetuning(x)
    model.backpropagate_finetuning(np.full_like(out, 0.01))
    model.update_parameters(1e-4)
    before = model.__getstate__()
    model.forward_finetuning(x)
    model.backpropagate_finetuning(np.full_like(out, 1e30))
    with pytest.raises(ValueError) as refused:
        model.update_parameters(1e-4)
    assert re.match(
        PREFIX + r"the update was refused, as its gradients reach \S+, too "
        r"large for the optimizer's state, so the model is as its last update "
        r"left it\. The gradients given to backpropagate_finetuning are too "
        r"large to train on: their largest magnitude is 1e\+30\. Give "
        r"smaller "
        r"gradients\." + ACROSS, str(refused.value)), str(refused.value)
    assert model.__getstate__() == before
    model.forward_finetuning(x)
    model.backpropagate_finetuning(np.full_like(out, 0.01))
    model.update_parameters(1e-4)
    assert np.isfinite(model.embeddings_for_patches(x)).all()


class OtherRank(_velmora.tovel.train.Communication):
    """The averaging of the README's data-parallel block, where another
    rank's shard held a row whose gradients are `value`: one gradient of
    the average is that value."""

    def __init__(self, value):
        super().__init__()
        self.value = value

    def communicate(self, model):
        set_one(model, self.value)

    def min_num_batches(self, n):
        return n

    def broadcast_metrics(self, pairs):
        return pairs


class SetsBeforeUpdate(_velmora.tovel.train.callbacks.Callback):
    """Writes the gradients of the model in training just before its
    update, through the callback's own `model`."""

    def __init__(self, value):
        super().__init__()
        self.value = value

    def before_update(self):
        if self.value is not None:
            set_one(self.model, self.value)


def set_one(network, value):
    """One gradient the batch gave, so one the update reaches also where
    it updates only the rows the batch touched, becomes the value."""
    gradients = network.get_gradients()
    gradients[np.argmax(np.abs(gradients))] = value
    network.set_gradients(gradients)


def finetune(model, value):
    """A fine-tuning step whose gradients the caller then overwrites
    through the engine model."""
    out = model.forward_finetuning(subcubes(2))
    model.backpropagate_finetuning(np.full_like(out, 0.01))
    if value is not None:
        set_one(model.model, value)
    model.update_parameters(1e-4)


def ovexor_train(f, m, value, comm=True):
    kind = {"comm": OtherRank(value)} if comm else {
        "callbacks": [SetsBeforeUpdate(value)]}
    if value is None:
        kind = {}
    m.train(dataset.FileDataSource(f["text"]), 0.01, 1, options=batches(50),
            **kind)


def seismic_train(labels):
    def train(f, m, value):
        comm = None if value is None else OtherRank(value)
        m.train_on_patches(subcubes(4), labels(4), 1e-3, 2, [], None,
                           comm=comm)
    return train


# (road, make(files), train(files, model, value or None), state(model)):
# every road by which a caller writes a model's gradients before its update.
SET_ROADS = [
    ("ovexor train comm", lambda f: classifier(), ovexor_train,
     lambda m: m.get_parameters().tobytes()),
    ("ovexor train callback before_update", lambda f: classifier(),
     lambda f, m, value: ovexor_train(f, m, value, comm=False),
     lambda m: m.get_parameters().tobytes()),
    ("ovexor mach train comm", lambda f: mach(v1=False), ovexor_train,
     lambda m: m.get_parameters().tobytes()),
    ("ovexor mach cold_start comm", lambda f: mach(v1=False),
     lambda f, m, value: m.cold_start(
         dataset.FileDataSource(f["text"]), ["text"], [], learning_rate=0.01,
         epochs=1, train_metrics=[], val_data=None, val_metrics=[],
         callbacks=[], options=batches(50),
         comm=None if value is None else OtherRank(value)),
     lambda m: m.get_parameters().tobytes()),
    ("generative train comm",
     lambda f: GenerativeModel.load(f["generative"]),
     lambda f, m, value: m.train(
         dataset.FileDataSource(f["cycle"]), 0.01, 1, 8,
         comm=None if value is None else OtherRank(value)),
     lambda m: pickle.dumps(m)),
    ("seismic embedding train_on_patches comm",
     lambda f: seismic.SeismicEmbedding.load(f["seismic"][0]),
     seismic_train(lambda n: [("vol", 16 * i, 0, 0) for i in range(n)]),
     lambda m: m.__getstate__()),
    ("seismic classifier train_on_patches comm",
     lambda f: seismic.SeismicClassifier.load(f["seismic"][1]),
     seismic_train(seismic_labels), lambda m: m.__getstate__()),
    ("seismic fine-tuning model.set_gradients",
     lambda f: seismic.SeismicEmbedding.load(f["seismic"][0]),
     lambda f, m, value: finetune(m, value), lambda m: m.__getstate__()),
]


@pytest.mark.parametrize("value, words", [
    (1e30, r"reach 1e\+30"), (-1e30, r"reach 1e\+30"),
    (np.nan, r"are not finite"), (np.inf, r"are not finite")],
    ids=["1e30", "-1e30", "nan", "inf"])
@pytest.mark.parametrize("road, make, train, state", SET_ROADS,
                         ids=[road for road, _, _, _ in SET_ROADS])
def test_gradients_set_from_python_are_blamed_and_the_model_trains_on(
        data_files, road, make, train, state, value, words):
    """Gradients written through set_gradients, as a data-parallel
    exchange does, that the update cannot take are refused naming them: the
    model is sound (left as its last update left it, and it trains on at
    once), so no rebuild is advised."""
    _velmora.set_seed(7)
    model = make(data_files)
    train(data_files, model, None)
    before = state(model)
    with pytest.raises(ValueError) as refused:
        train(data_files, model, value)
    cause = (r"its gradients reach 1e\+30, too large for the optimizer's "
             r"state" if "reach" in words else
             r"its gradients are not finite")
    assert re.match(
        PREFIX + r"the update was refused, as " + cause + r", so the model "
        r"is as its last update left it\. The gradients set through "
        r"set_gradients " + words + r"\. Check what set them and the data "
        r"they came from \(in data-parallel training, every worker's\)\."
        + ACROSS, str(refused.value)), str(refused.value)
    assert state(model) == before
    train(data_files, model, None)
    assert state(model) != before


def spoilt(model, call):
    """The model after calls at the huge rate: the first update leaves
    weights about 3e38, whose outputs are not finite; later ones are
    refused (they would overflow the weights), leaving it so."""
    for _ in range(2):
        try:
            call(model)
        except ValueError:
            pass
    return model


ROW = [{"text": "w1x0", "label": "1"}]


def not_finite(model, f):
    """A model whose weights hold NaN, as the old updates wrote them and
    their saves kept them: the MACH models' sigmoid scores stay finite
    (0 or 1) after any finite update."""
    model.train(dataset.FileDataSource(f["text"]), 0.01, 1,
                options=batches(300))
    parameters = model.get_parameters()
    parameters[:] = np.nan
    model.set_parameters(parameters)
    return model


# (road, a model spoilt by a call that returned, a choice asked of it).
CHOICES = [
    ("ovexor classifier predict(return_predicted_class)",
     lambda f: spoilt(classifier(), lambda m: m.train_batch(ROW, HUGE)),
     lambda f, m: m.predict(SAMPLES[0], return_predicted_class=True)),
    ("ovexor classifier predict_batch(return_predicted_class)",
     lambda f: spoilt(classifier(), lambda m: m.train_batch(ROW, HUGE)),
     lambda f, m: m.predict_batch(SAMPLES, return_predicted_class=True)),
    ("ovexor classifier predict(top_k)",
     lambda f: spoilt(classifier(), lambda m: m.train_batch(ROW, HUGE)),
     lambda f, m: m.predict(SAMPLES[0], top_k=2)),
    ("ovexor classifier evaluate",
     lambda f: spoilt(classifier(), lambda m: m.train_batch(ROW, HUGE)),
     lambda f, m: m.evaluate(dataset.FileDataSource(f["text"]),
                          metrics=["categorical_accuracy"])),
    ("ovexor regression predict",
     lambda f: spoilt(regression(), lambda m: m.train(
         dataset.FileDataSource(f["text"]), HUGE, 1, options=batches(300))),
     lambda f, m: m.predict(SAMPLES[0])),
    ("ovexor mach predict",
     lambda f: not_finite(mach(v1=False), f),
     lambda f, m: m.predict(SAMPLES[0])),
    ("ovexor mach v1 predict_batch",
     lambda f: not_finite(mach(v1=True), f),
     lambda f, m: m.predict_batch(SAMPLES)),
    ("retriever search",
     lambda f: spoilt(retriever(), lambda m: m.coldstart(
         f["docs"], [], ["text"], HUGE, 1, verbose=False)),
     lambda f, m: m.search(["doc7 common3"], 3)),
    ("generative generate",
     lambda f: spoilt(GenerativeModel.load(f["generative"]),
                      lambda m: m.train(dataset.FileDataSource(f["cycle"]),
                                        HUGE, 1, 100)),
     lambda f, m: m.generate([1, 2, 3], max_predictions=3, beam_width=2)),
    ("seismic classifier predictions_for_patches",
     lambda f: spoilt(seismic.SeismicClassifier.load(f["seismic"][1]),
                      lambda m: m.train_on_patches(
                          subcubes(8), seismic_labels(8), HUGE, 8, [], None)),
     lambda f, m: m.predictions_for_patches(subcubes(2))),
]


@pytest.mark.parametrize("road, make, ask", CHOICES,
                         ids=[road for road, _, _ in CHOICES])
def test_no_choice_is_made_from_scores_that_are_not_finite(data_files, road,
                                                           make, ask):
    _velmora.set_seed(7)
    model = make(data_files)
    with pytest.raises(ValueError, match=NO_CHOICE):
        ask(data_files, model)
