"""A learning rate that is not a positive finite number is refused by every
call of the module that takes one, before the call changes anything: a
negative rate would train by gradient ascent, 0 would train nothing, and nan
or an infinity would spoil every weight. The rate is checked as given, before
it is narrowed to single precision. Schedules refuse rates and factors that
are not finite numbers of at least 0, and no update runs at a rate that is
not one, whatever set it."""
import math
import pickle
import random
import subprocess

import numpy as np
import pytest

import _velmora
from _velmora import data
from _velmora.data import ColumnMap
from _velmora.data.columns import StringColumn, TokenColumn
from _velmora.tovel import GenerativeModel, MachConfig
from _velmora.tovel.train import callbacks as lr_callbacks
from conftest import _built_tool
from test_ovexor_backends import SMALL, quiet

tovel = _velmora.tovel
types = tovel.types
dataset = _velmora.dataset
seismic = tovel.seismic
MAX_ID = 4294967295

# Each rate with the text the message names it by: the value as given, as
# Python prints it (0.0 and -0.0 apart).
BAD_RATES = [(-0.01, "-0.01"), (0.0, "0.0"), (-0.0, "-0.0"), (math.nan, "nan"),
             (math.inf, "inf"), (-math.inf, "-inf"),
             # Finite and positive as given, but 0 or infinite as a float.
             (1e308, "1e+308"), (1e-46, "1e-46"),
             (True, "True"), (False, "False"), (np.float32(-1), "-1.0")]
RATE_IDS = [f"{type(rate).__name__}({text})" for rate, text in BAD_RATES]


def message(text):
    return ("Invalid parameter: learning_rate must be a positive finite "
            f"number, got {text}.")


def running_message(text, epoch, batch):
    return ("Invalid parameter: learning_rate must be a finite number of at "
            f"least 0, got {text} at epoch {epoch}, batch {batch}.")


def write(path, header, lines):
    with open(path, "w") as f:
        f.write(header + "\n")
        f.writelines(line + "\n" for line in lines)
    return str(path)


def cycle_file(path, lines=60, length=12):
    """JSON lines of ids counting up modulo 10, each a step later."""
    with open(path, "w") as f:
        for i in range(lines):
            ids = " ".join(str((i + j) % 10) for j in range(length))
            f.write('{"target": "%s"}\n' % ids)
    return str(path)


def text_rows(n_labels, rows=300, seed=0):
    rng = random.Random(seed)
    out = []
    for _ in range(rows):
        label = rng.randrange(n_labels)
        out.append(f"w{label}x{rng.randrange(3)} common{rng.randrange(20)},"
                   f"{label}")
    return out


SAMPLES = [{"text": "w1x0 common3"}, {"text": "w2x1"}]


def classifier():
    return tovel.Ovexor(
        data_types={"text": types.text(), "label": types.categorical()},
        target="label", n_target_classes=8, integer_target=True,
        options=SMALL)


def mach(v1):
    options = dict(SMALL, extreme_classification=True, extreme_output_dim=50,
                   extreme_num_hashes=2, rlhf=True)
    if v1:
        options["v1"] = True
    return tovel.Ovexor(
        data_types={"text": types.text(), "label": types.categorical()},
        target="label", n_target_classes=8, integer_target=True,
        options=options)


def regression():
    return tovel.Ovexor(
        data_types={"text": types.text(),
                    "label": types.numerical(range=(0, 10))},
        target="label", n_target_classes=10, options=SMALL)


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    folder = tmp_path_factory.mktemp("rates")
    return {
        "text": write(folder / "text.csv", "text,label", text_rows(8)),
        "svm": write(folder / "train.svm", "0 1:1",
                     [f"{i % 3} {i % 7}:1 {8 + i % 3}:0.5" for i in range(60)]),
        "docs": write(folder / "docs.csv", "id,text",
                      [f"{i},w{i % 8}x{i % 3} common{i % 20} doc{i}"
                       for i in range(40)]),
        "cycle": cycle_file(folder / "cycle.jsonl"),
        "generative": str(folder / "dyadic.bin"),
        "seismic": (str(folder / "embedding.bin"),
                    str(folder / "classifier.bin")),
    }


@pytest.fixture(scope="module")
def models(files):
    """Every kind of model that takes a learning rate, trained a little, so
    that a call that changed it would show in its answers."""
    _velmora.set_seed(5)
    text = dataset.FileDataSource(files["text"])
    built = {"classifier": classifier(), "regression": regression(),
             "mach": mach(v1=False), "mach v1": mach(v1=True),
             "svm": tovel.Ovexor("svm", 3, 12,
                                 options={"embedding_dimension": 16})}
    for name, model in built.items():
        source = dataset.FileDataSource(files["svm"]) if name == "svm" else text
        model.train(source, 0.01, 1, options=quiet())
    built["reformulation"] = tovel.Ovexor(target_column="label",
                                          dataset_size="small")
    built["reformulation"].train(
        dataset.FileDataSource(files["text"]), 0.01, 1, options=quiet())
    retriever = (MachConfig().text_col("text").id_col("id").n_buckets(300)
                 .emb_dim(16).text_feature_dim(1000).build())
    retriever.coldstart(files["docs"], [], ["text"], 0.01, 1, verbose=False)
    built["retriever"] = retriever

    subprocess.run([_built_tool("write_generative_model"), files["generative"],
                    "dyadic", "16"], check=True)
    built["generative"] = GenerativeModel.load(files["generative"])
    built["generative"].train(cycle_source(files), 0.01, 1, 64)
    subprocess.run([_built_tool("write_seismic_model"), *files["seismic"]],
                   check=True)
    built["seismic embedding"] = seismic.SeismicEmbedding.load(
        files["seismic"][0])
    built["seismic classifier"] = seismic.SeismicClassifier.load(
        files["seismic"][1])
    # Fine-tuning turns the embedding's decoder off: a model of its own.
    built["seismic fine-tuning"] = seismic.SeismicEmbedding.load(
        files["seismic"][0])
    finetuning_pass(built["seismic fine-tuning"])
    built["seismic fine-tuning"].update_parameters(0.01)
    return built


def snapshot(name, model):
    """What a changed model would answer differently."""
    if name in ("generative",) or name.startswith("seismic"):
        return pickle.dumps(model)
    if name == "retriever":
        return (model.index.num_entities(),
                model.search(["w1x0 common3", "doc7"], 5))
    if name == "reformulation":
        return model.predict_batch([{"label": "w1x0 common3"}], top_k=2)
    samples = [{"10": "1", "3": "0.5"}] if name == "svm" else SAMPLES
    state = [model.predict_batch(samples), model.get_parameters()]
    if name.startswith("mach"):
        state.append(model.get_index().num_entities())
    return state


def same(a, b):
    if isinstance(a, np.ndarray):
        return isinstance(b, np.ndarray) and np.array_equal(a, b)
    if isinstance(a, (list, tuple)):
        return (isinstance(b, (list, tuple)) and len(a) == len(b)
                and all(same(x, y) for x, y in zip(a, b)))
    return a == b


def cycle_source(files):
    return dataset.FileDataSource(files["cycle"])


def subcubes(n, seed=0):
    """Subcubes of the small seismic models: (n, 64 patches, 8 voxels)."""
    return np.random.default_rng(seed).uniform(-1, 1, (n, 64, 8)).astype(
        np.float32)


def finetuning_pass(model):
    """A fine-tuning pass, whose gradients the next update applies."""
    out = model.forward_finetuning(subcubes(4, seed=1))
    model.backpropagate_finetuning(np.full_like(out, 0.1))


def text_source(files):
    return dataset.FileDataSource(files["text"])


def docs_stream(files):
    return data.TransformedIterator(
        data.CsvIterator(files["docs"]),
        data.transformations.ToTokenArrays("id", "id", ":", MAX_ID))


def retriever_table(texts, ids=None):
    columns = {"text": StringColumn(texts)}
    if ids is not None:
        columns["id"] = TokenColumn(ids, dim=MAX_ID)
    return ColumnMap(columns)


def cold_start(f, m, lr):
    return m.cold_start(text_source(f), ["text"], [], learning_rate=lr,
                        epochs=1, train_metrics=[], val_data=None,
                        val_metrics=[], callbacks=[], options=quiet())


# (model, entry point, call(files, model, rate)): every call of the module
# that takes a learning rate.
ENTRY_POINTS = [
    *[(kind, "train",
       lambda f, m, lr, kind=kind: m.train(
           dataset.FileDataSource(f["svm"] if kind == "svm" else f["text"]),
           lr, 1, options=quiet()))
      for kind in ("classifier", "regression", "svm", "reformulation",
                   "mach", "mach v1")],
    *[(kind, "train_batch",
       lambda f, m, lr: m.train_batch([{"text": "w1x0", "label": "1"}], lr))
      for kind in ("classifier", "mach", "mach v1")],
    *[(kind, "cold_start", cold_start) for kind in ("classifier", "mach")],
    *[(kind, "train_with_hashes",
       lambda f, m, lr: m.train_with_hashes([{"text": "w1x0", "label": "3 4"}],
                                            learning_rate=lr))
      for kind in ("mach", "mach v1")],
    *[(kind, "associate",
       lambda f, m, lr: m.associate([("w1x0", "w2x1")], 4, learning_rate=lr))
      for kind in ("mach", "mach v1")],
    *[(kind, "upvote",
       lambda f, m, lr: m.upvote([("w1x0", 2)], learning_rate=lr))
      for kind in ("mach", "mach v1")],
    ("mach", "associate_train_data_source",
     lambda f, m, lr: m.associate_train_data_source(
         text_source(f), [("w1x0", "w2x1")], 4, 4, lr, 1, [], quiet())),
    ("mach", "associate_cold_start_data_source",
     lambda f, m, lr: m.associate_cold_start_data_source(
         text_source(f), ["text"], [], [("w1x0", "w2x1")], 4, 4, lr, 1, [],
         quiet())),
    ("mach", "cold_start_with_balancing_samples",
     lambda f, m, lr: m.cold_start_with_balancing_samples(
         text_source(f), ["text"], [], lr, 1, verbose=False)),
    ("retriever", "train (file)",
     lambda f, m, lr: m.train(f["docs"], lr, 1, verbose=False)),
    ("retriever", "train (iterator)",
     lambda f, m, lr: m.train(docs_stream(f), lr, 1, verbose=False)),
    ("retriever", "coldstart (file)",
     lambda f, m, lr: m.coldstart(f["docs"], [], ["text"], lr, 1,
                                  verbose=False)),
    ("retriever", "coldstart (iterator)",
     lambda f, m, lr: m.coldstart(docs_stream(f), [], ["text"], lr, 1,
                                  verbose=False)),
    ("retriever", "upvote",
     lambda f, m, lr: m.upvote(retriever_table(["doc7"], [7]),
                               learning_rate=lr)),
    ("retriever", "associate",
     lambda f, m, lr: m.associate(retriever_table(["doc7"]),
                                  retriever_table(["doc8"]), 4,
                                  learning_rate=lr)),
    ("generative", "train",
     lambda f, m, lr: m.train(cycle_source(f), lr, 1, 64)),
    ("generative", "train (keyword)",
     lambda f, m, lr: m.train(cycle_source(f), learning_rate=lr, epochs=1,
                              batch_size=64)),
    ("seismic embedding", "train_on_patches",
     lambda f, m, lr: m.train_on_patches(
         subcubes(4), [("vol", 16 * i, 0, 0) for i in range(4)], lr, 2, [],
         None)),
    ("seismic classifier", "train_on_patches",
     lambda f, m, lr: m.train_on_patches(subcubes(4), [[1]] * 4, lr, 2, [],
                                         None)),
    # Applies the gradients of the last fine-tuning pass; with none, Adam's
    # moments would still move the weights.
    ("seismic fine-tuning", "update_parameters",
     lambda f, m, lr: m.update_parameters(lr)),
]
IDS = [f"{kind}.{name}" for kind, name, _ in ENTRY_POINTS]


@pytest.mark.parametrize("rate, text", BAD_RATES, ids=RATE_IDS)
@pytest.mark.parametrize("kind, name, call", ENTRY_POINTS, ids=IDS)
def test_a_rate_that_is_not_positive_and_finite_changes_nothing(
        files, models, kind, name, call, rate, text):
    model = models[kind]
    before = snapshot(kind, model)
    with pytest.raises(ValueError) as refused:
        call(files, model, rate)
    assert str(refused.value) == message(text)
    assert same(snapshot(kind, model), before)


@pytest.mark.parametrize("kind, name, call", ENTRY_POINTS, ids=IDS)
def test_the_same_calls_train_at_a_positive_rate(files, models, kind, name,
                                                 call):
    """The refused calls are well-formed, and what they would change shows
    in the snapshot: each one at 0.01 changes it. The smallest positive
    single-precision rate is accepted like any other."""
    model = models[kind]
    if kind == "seismic fine-tuning":
        finetuning_pass(model)
    before = snapshot(kind, model)
    call(files, model, 0.01)
    if kind != "reformulation":     # it learns phrases, not weights
        assert not same(snapshot(kind, model), before)
    call(files, model, 1e-45)


@pytest.mark.parametrize("rate", [1, np.float32(0.01), np.float64(0.01),
                                  1e-45, 3e38], ids=repr)
def test_numbers_of_every_kind_are_rates(rate):
    """An int, a numpy scalar, and the extremes of single precision (on a
    model of its own: 3e38 spoils it)."""
    model, _ = small_classifier()
    model.train_batch([{"text": "w1x0", "label": "1"}], rate)


def small_classifier(batches=3):
    """A fresh text classifier and options that train 300 rows in `batches`
    batches an epoch."""
    _velmora.set_seed(11)
    options = quiet()
    options.batch_size = 300 // batches
    return classifier(), options


SCHEDULE_CASES = [
    (lambda: lr_callbacks.MultiStepLR(math.nan, [1]), "gamma", "nan"),
    (lambda: lr_callbacks.MultiStepLR(-1.0, [1]), "gamma", "-1.0"),
    (lambda: lr_callbacks.MultiStepLR(math.inf, [1]), "gamma", "inf"),
    # As given, before narrowing: finite as a double, infinite as a float.
    (lambda: lr_callbacks.MultiStepLR(1e308, [1]), "gamma", "1e+308"),
    (lambda: lr_callbacks.MultiStepLR(True, [1]), "gamma", "True"),
    (lambda: lr_callbacks.LinearLR(start_factor=math.nan), "start_factor",
     "nan"),
    (lambda: lr_callbacks.LinearLR(-0.5, 1.0, 2), "start_factor", "-0.5"),
    (lambda: lr_callbacks.LinearLR(1.0, -1.0, 2), "end_factor", "-1.0"),
    (lambda: lr_callbacks.LinearLR(1.0, math.inf, 2), "end_factor", "inf"),
    (lambda: lr_callbacks.LinearLR(np.float32(-1), 1.0, 2), "start_factor",
     "-1.0"),
    (lambda: lr_callbacks.CosineAnnealingWarmRestart(math.nan, 0.01, 10),
     "min_lr", "nan"),
    (lambda: lr_callbacks.CosineAnnealingWarmRestart(-0.01, 0.01, 10),
     "min_lr", "-0.01"),
    (lambda: lr_callbacks.CosineAnnealingWarmRestart(0.0, math.inf, 10),
     "max_lr", "inf"),
    (lambda: lr_callbacks.CosineAnnealingWarmRestart(0.0, math.nan, 10),
     "max_lr", "nan"),
    (lambda: lr_callbacks.ReduceLROnPlateau("train_loss", min_lr=-1.0),
     "min_lr", "-1.0"),
    (lambda: lr_callbacks.ReduceLROnPlateau("train_loss", min_lr=math.inf),
     "min_lr", "inf"),
    (lambda: lr_callbacks.ReduceLROnPlateau("train_loss", min_lr=-1e-46),
     "min_lr", "-1e-46"),
]


@pytest.mark.parametrize("build, setting, text", SCHEDULE_CASES,
                         ids=[f"{setting}={text}"
                              for _, setting, text in SCHEDULE_CASES])
def test_schedules_refuse_rates_and_factors_that_are_not_finite_and_at_least_0(
        build, setting, text):
    with pytest.raises(ValueError) as refused:
        build()
    assert str(refused.value) == (
        f"Invalid parameter: {setting} must be a finite number of at least 0, "
        f"got {text}.")


def test_the_plateau_decay_factor_refuses_nan_as_out_of_range():
    for factor in (math.nan, 0.0, 1.0):
        with pytest.raises(ValueError, match=r"^Decay factor must be in the "
                                             r"range \(0, 1\)\.$"):
            lr_callbacks.ReduceLROnPlateau("train_loss", decay_factor=factor)
    with pytest.raises(ValueError, match=r"^Threshold must be >= 0\.$"):
        lr_callbacks.ReduceLROnPlateau("train_loss", threshold=math.nan)


def test_0_stays_a_floor_of_the_schedules(files):
    """The README's schedule, from a floor of 0, and schedules that reach 0,
    train and leave a model that answers finite scores."""
    schedules = [lr_callbacks.CosineAnnealingWarmRestart(0.0, 0.01, 100),
                 lr_callbacks.MultiStepLR(0.0, [1], batch_level_steps=True),
                 lr_callbacks.LinearLR(0.0, 1.0, 2),
                 lr_callbacks.ReduceLROnPlateau("train_loss", min_lr=0.0)]
    for schedule in schedules:
        model, options = small_classifier()
        model.train(text_source(files), 0.01, 2, train_metrics=["loss"],
                    callbacks=[schedule], options=options)
        assert np.isfinite(model.predict_batch(SAMPLES)).all()


class SetsRate(lr_callbacks.Callback):
    """Sets the rate at one hook of one (epoch, batch), both from 0, and
    keeps what the model answered after each batch that ended."""

    def __init__(self, model, hook, at, rate):
        super().__init__()
        self.ovexor, self.hook, self.at, self.rate = model, hook, at, rate
        self.epoch, self.batch = -1, -1
        self.last_good = None
        self.network = None

    def on_epoch_begin(self):
        self.epoch, self.batch = self.epoch + 1, -1
        self.maybe("on_epoch_begin")

    def on_batch_begin(self):
        self.batch += 1
        self.maybe("on_batch_begin")

    def before_update(self):
        self.maybe("before_update")

    def on_batch_end(self):
        self.network = self.model
        self.last_good = (self.ovexor.predict_batch(SAMPLES),
                          self.ovexor.get_parameters())

    def maybe(self, hook):
        if hook == self.hook and (self.epoch, max(self.batch, 0)) == self.at:
            self.train_state.learning_rate = self.rate


@pytest.mark.parametrize("hook", ["on_epoch_begin", "on_batch_begin",
                                  "before_update"])
@pytest.mark.parametrize("rate, text", [(math.nan, "nan"), (math.inf, "inf"),
                                        (-1, "-1.0"), (1e308, "1e+308"),
                                        (True, "True")], ids=str)
def test_a_callback_that_sets_a_bad_rate_stops_before_the_update(
        files, hook, rate, text):
    """Refused with the rate, the epoch and the batch; the model answers as
    after its last good update, holds no gradients a later update would
    apply, and trains on afterwards."""
    model, options = small_classifier()
    at = (1, 0) if hook == "on_epoch_begin" else (1, 1)
    setter = SetsRate(model, hook, at, rate)
    with pytest.raises(ValueError) as refused:
        model.train(text_source(files), 0.01, 2, callbacks=[setter],
                    options=options)
    assert str(refused.value) == running_message(text, *at)
    scores, parameters = setter.last_good
    assert np.isfinite(scores).all()
    assert np.array_equal(model.predict_batch(SAMPLES), scores)
    assert same(model.get_parameters(), parameters)
    assert not setter.network.get_gradients().any()
    model.train(text_source(files), 0.01, 1, options=options)
    assert np.isfinite(model.predict_batch(SAMPLES)).all()


def test_the_rate_setter_refuses_what_is_not_finite_and_at_least_0(files):
    """0 and the smallest rates are kept as floors; the rest is refused with
    the value as given, at the position of the run."""
    outcomes = {}

    class TriesRates(lr_callbacks.Callback):
        def on_train_begin(self):
            for rate, _ in SETTER_CASES:
                try:
                    self.train_state.learning_rate = rate
                    outcomes[repr(rate)] = self.train_state.learning_rate
                except ValueError as error:
                    outcomes[repr(rate)] = str(error)
            self.train_state.learning_rate = 0.01

    model, options = small_classifier()
    model.train(text_source(files), 0.01, 1, callbacks=[TriesRates()],
                options=options)
    assert outcomes == {repr(rate): (expected if isinstance(expected, float)
                                     else running_message(expected, 0, 0))
                        for rate, expected in SETTER_CASES}
    with pytest.raises(TypeError):
        class TakesText(lr_callbacks.Callback):
            def on_train_begin(self):
                self.train_state.learning_rate = "0.1"
        model.train(text_source(files), 0.01, 1, callbacks=[TakesText()],
                    options=options)


SETTER_CASES = [
    (0.0, 0.0), (-0.0, 0.0), (1e-46, 0.0), (0.5, 0.5), (2, 2.0),
    (math.nan, "nan"), (math.inf, "inf"), (-math.inf, "-inf"), (-1, "-1.0"),
    (-0.01, "-0.01"), (1e308, "1e+308"), (-1e-46, "-1e-46"), (True, "True"),
    (np.float32(-1), "-1.0"),
]


def test_a_schedule_whose_rate_overflows_stops_before_the_update(files):
    """A rate that no setter gave: a schedule's product that overflows (at
    the third batch; the second trains at 1e28)."""
    model, options = small_classifier()
    schedule = lr_callbacks.MultiStepLR(1e30, [1, 2],
                                        batch_level_steps=True)
    with pytest.raises(ValueError) as refused:
        model.train(text_source(files), 0.01, 1, callbacks=[schedule],
                    options=options)
    assert str(refused.value) == running_message("inf", 0, 2)


class SetsNanFirst(lr_callbacks.Callback):
    def on_batch_begin(self):
        self.train_state.learning_rate = math.nan


# Every road that trains with callbacks: (model, call(files, model, callback)).
CALLBACK_ROADS = [
    ("classifier",
     lambda f, m, cb: m.train(text_source(f), 0.01, 1, callbacks=[cb],
                              options=quiet())),
    ("classifier",
     lambda f, m, cb: m.cold_start(
         text_source(f), ["text"], [], learning_rate=0.01, epochs=1,
         train_metrics=[], val_data=None, val_metrics=[], callbacks=[cb],
         options=quiet())),
    ("mach",
     lambda f, m, cb: m.cold_start_with_balancing_samples(
         text_source(f), ["text"], [], 0.01, 1, callbacks=[cb],
         verbose=False)),
    ("retriever",
     lambda f, m, cb: m.train(f["docs"], 0.01, 1, callbacks=[cb],
                              verbose=False)),
    ("retriever",
     lambda f, m, cb: m.coldstart(f["docs"], [], ["text"], 0.01, 1,
                                  callbacks=[cb], verbose=False)),
    ("generative",
     lambda f, m, cb: m.train(cycle_source(f), 0.01, 1, 64, callbacks=[cb])),
    ("seismic embedding",
     lambda f, m, cb: m.train_on_patches(
         subcubes(4), [("vol", 16 * i, 0, 0) for i in range(4)], 0.01, 2,
         [cb], None)),
    ("seismic classifier",
     lambda f, m, cb: m.train_on_patches(subcubes(4), [[1]] * 4, 0.01, 2,
                                         [cb], None)),
]


@pytest.mark.parametrize("kind, call", CALLBACK_ROADS,
                         ids=[f"{kind}-{i}"
                              for i, (kind, _) in enumerate(CALLBACK_ROADS)])
def test_every_road_with_callbacks_refuses_a_bad_rate_before_the_update(
        files, models, kind, call):
    model = models[kind]
    before = snapshot(kind, model)
    with pytest.raises(ValueError, match=r"^Invalid parameter: learning_rate "
                       r"must be a finite number of at least 0, got nan at "
                       r"epoch \d+, batch 0\.$"):
        call(files, model, SetsNanFirst())
    assert same(snapshot(kind, model), before)
