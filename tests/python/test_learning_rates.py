"""A learning rate that is not a positive finite number is refused by every
call of the model builder and the retriever that takes one, before the call
changes anything: a negative rate would train by gradient ascent, 0 would
train nothing, and nan or an infinity would spoil every weight."""
import math
import random

import numpy as np
import pytest

import _velmora
from _velmora import data
from _velmora.data import ColumnMap
from _velmora.data.columns import StringColumn, TokenColumn
from _velmora.tovel import MachConfig
from test_ovexor_backends import SMALL, quiet

tovel = _velmora.tovel
types = tovel.types
dataset = _velmora.dataset
MAX_ID = 4294967295

BAD_RATES = [-0.01, 0.0, -0.0, math.nan, math.inf, -math.inf]
# Each rate as the message writes it (0.0 and -0.0 are equal keys, hence the
# sign): the shortest text that reads back as the same float.
RATE_TEXT = [(-0.01, "-0.01"), (0.0, "0"), (-0.0, "-0"), (math.inf, "inf"),
             (-math.inf, "-inf")]


def message(rate):
    if math.isnan(rate):
        text = "nan"
    else:
        [text] = [t for r, t in RATE_TEXT
                  if r == rate and math.copysign(1, r) == math.copysign(1, rate)]
    return ("Invalid parameter: learning_rate must be a positive finite "
            f"number, got {text}.")


def write(path, header, lines):
    with open(path, "w") as f:
        f.write(header + "\n")
        f.writelines(line + "\n" for line in lines)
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
    return built


def snapshot(name, model):
    """What a changed model would answer differently."""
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


# (model, entry point, call(files, model, rate)): every call of the model
# builder and the retriever that takes a learning rate.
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
]
IDS = [f"{kind}.{name}" for kind, name, _ in ENTRY_POINTS]


@pytest.mark.parametrize("rate", BAD_RATES, ids=str)
@pytest.mark.parametrize("kind, name, call", ENTRY_POINTS, ids=IDS)
def test_a_rate_that_is_not_positive_and_finite_changes_nothing(
        files, models, kind, name, call, rate):
    model = models[kind]
    before = snapshot(kind, model)
    with pytest.raises(ValueError) as refused:
        call(files, model, rate)
    assert str(refused.value) == message(rate)
    assert same(snapshot(kind, model), before)


@pytest.mark.parametrize("kind, name, call", ENTRY_POINTS, ids=IDS)
def test_the_same_calls_train_at_a_positive_rate(files, models, kind, name,
                                                 call):
    """The refused calls are well-formed, and what they would change shows
    in the snapshot: each one at 0.01 changes it. The smallest positive
    single-precision rate is accepted like any other."""
    model = models[kind]
    before = snapshot(kind, model)
    call(files, model, 0.01)
    if kind != "reformulation":     # it learns phrases, not weights
        assert not same(snapshot(kind, model), before)
    call(files, model, 1e-45)
