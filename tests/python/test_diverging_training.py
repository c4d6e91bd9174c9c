"""Training stops with a ValueError at the first batch whose outputs are not
finite, before that batch is backpropagated or applied, or at an update
that would write values that are not finite, before it is applied: a finite
but absurd learning rate (3e38, 2**63) makes the weights overflow within an
update or two, and a finite feature value whose gradients overflow (3e38)
would turn them NaN. What the last update of a call did shows at the next
call's first batch."""
import pickle
import subprocess

import numpy as np
import pytest

import _velmora
from _velmora.tovel import GenerativeModel, MachConfig
from conftest import _built_tool
from test_learning_rates import (SAMPLES, classifier, cycle_file,
                                 docs_stream, finetuning_pass, mach,
                                 regression, retriever_table, subcubes,
                                 text_rows, write)
from test_ovexor_backends import quiet

tovel = _velmora.tovel
dataset = _velmora.dataset
seismic = tovel.seismic

HUGE = 3e38
ROW = [{"text": "w1x0", "label": "1"}]
# The cause follows: a spoilt model, data that is not finite or too large,
# or an update that would write values that are not finite.
DIVERGED = r"^Training diverged at epoch \d+, train step \d+: "


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    folder = tmp_path_factory.mktemp("diverging")
    paths = {
        "text": write(folder / "text.csv", "text,label", text_rows(8)),
        "svm": write(folder / "train.svm", "0 1:1",
                     [f"{i % 3} {i % 7}:1 {8 + i % 3}:0.5" for i in range(60)]),
        # Finite values, one of whose gradients overflows single precision.
        "svm overflow": write(folder / "overflow.svm", "0 1:1",
                              [f"{i % 3} {i % 7}:{'3e38' if i == 1 else 1}"
                               for i in range(60)]),
        "docs": write(folder / "docs.csv", "id,text",
                      [f"{i},w{i % 8}x{i % 3} common{i % 20} doc{i}"
                       for i in range(40)]),
        "cycle": cycle_file(folder / "cycle.jsonl"),
        "generative": str(folder / "dyadic.bin"),
        "seismic": (str(folder / "embedding.bin"),
                    str(folder / "classifier.bin")),
    }
    subprocess.run([_built_tool("write_generative_model"), paths["generative"],
                    "dyadic", "16"], check=True)
    subprocess.run([_built_tool("write_seismic_model"), *paths["seismic"]],
                   check=True)
    return paths


def batches(size):
    options = quiet()
    options.batch_size = size
    return options


def svm():
    return tovel.Ovexor("svm", 3, 12, options={"embedding_dimension": 16})


def retriever():
    return (MachConfig().text_col("text").id_col("id").n_buckets(300)
            .emb_dim(16).text_feature_dim(1000).build())


def spoilt(model, call):
    """The model after a call at the huge rate whose batches had finite
    outputs, so that it returned; the next call must not train on."""
    call(model)
    return model


def one_batch(files):
    """A call that trains the text file in one batch at the huge rate."""
    return lambda m: m.train(dataset.FileDataSource(files["text"]), HUGE, 1,
                             options=batches(300))


def finetuned(files):
    """A fine-tuning step at the huge rate: the embedding's outputs are
    bounded, so only a second one would overflow its weights."""
    def step(model):
        finetuning_pass(model)
        model.update_parameters(HUGE)
    return spoilt(seismic.SeismicEmbedding.load(files["seismic"][0]), step)


def finetuning_step(model):
    finetuning_pass(model)
    model.update_parameters(HUGE)


# (road, make(files), call(files, model)): every road that trains, each at
# the huge rate or on overflowing data, over more than one batch or after a
# call that spoilt the model.
ROADS = [
    *[(f"ovexor {kind}.train", lambda f, make=make: make(),
       lambda f, m: m.train(dataset.FileDataSource(f["text"]), HUGE, 1,
                            options=batches(50)))
      for kind, make in [("classifier", classifier), ("regression", regression),
                         ("mach", lambda: mach(v1=False)),
                         ("mach v1", lambda: mach(v1=True))]],
    ("ovexor svm.train", lambda f: svm(),
     lambda f, m: m.train(dataset.FileDataSource(f["svm"]), HUGE, 1,
                          options=batches(10))),
    ("ovexor svm.train (value 3e38)", lambda f: svm(),
     lambda f, m: m.train(dataset.FileDataSource(f["svm overflow"]), 0.01, 1,
                          options=batches(10))),
    ("ovexor classifier.cold_start", lambda f: classifier(),
     lambda f, m: m.cold_start(dataset.FileDataSource(f["text"]), ["text"], [],
                               learning_rate=HUGE, epochs=1, train_metrics=[],
                               val_data=None, val_metrics=[], callbacks=[],
                               options=batches(50))),
    # As many one-sample calls at the huge rate as leave outputs finite: the
    # next is refused, at an ordinary rate for its outputs, at the huge one
    # for an update that would overflow the weights.
    *[(f"ovexor {kind}.train_batch", lambda f, make=make: spoilt(
        make(), lambda m: m.train_batch(ROW, HUGE)),
       lambda f, m, rate=rate: m.train_batch(ROW, rate))
      for kind, make, rate in [("classifier", classifier, 0.01),
                               ("mach", lambda: mach(v1=False), HUGE),
                               ("mach v1", lambda: mach(v1=True), HUGE)]],
    *[(f"ovexor {kind}.{name}", lambda f, make=make: spoilt(
        make(), one_batch(f)), call)
      for kind, make in [("mach", lambda: mach(v1=False)),
                         ("mach v1", lambda: mach(v1=True))]
      for name, call in [
          ("upvote", lambda f, m: m.upvote([("w1x0", 2)], learning_rate=0.01)),
          ("associate", lambda f, m: m.associate([("w1x0", "w2x1")], 4,
                                                 learning_rate=0.01)),
          ("train_with_hashes", lambda f, m: m.train_with_hashes(
              [{"text": "w1x0", "label": "3 4"}], learning_rate=0.01))]
      # The spoilt text model answers these buckets finite scores (0).
      if (kind, name) != ("mach", "train_with_hashes")],
    ("retriever.train (file)", lambda f: retriever(),
     lambda f, m: m.train(f["docs"], HUGE, 1, batch_size=10, verbose=False)),
    ("retriever.train (file, 2**63)", lambda f: retriever(),
     lambda f, m: m.train(f["docs"], 2 ** 63, 1, batch_size=10,
                          verbose=False)),
    ("retriever.train (iterator)", lambda f: retriever(),
     lambda f, m: m.train(docs_stream(f), HUGE, 1, batch_size=10,
                          verbose=False)),
    ("retriever.coldstart", lambda f: retriever(),
     lambda f, m: m.coldstart(f["docs"], [], ["text"], HUGE, 1, batch_size=10,
                              verbose=False)),
    ("retriever.upvote", lambda f: spoilt(
        retriever(), lambda m: m.coldstart(f["docs"], [], ["text"], HUGE, 1,
                                           verbose=False)),
     lambda f, m: m.upvote(retriever_table(["doc7"], [7]),
                           learning_rate=0.01)),
    ("retriever.associate", lambda f: spoilt(
        retriever(), lambda m: m.coldstart(f["docs"], [], ["text"], HUGE, 1,
                                           verbose=False)),
     lambda f, m: m.associate(retriever_table(["doc7"]),
                              retriever_table(["doc8"]), 4,
                              learning_rate=0.01)),
    ("generative.train", lambda f: GenerativeModel.load(f["generative"]),
     lambda f, m: m.train(dataset.FileDataSource(f["cycle"]), HUGE, 1, 8)),
    ("seismic embedding.train_on_patches",
     lambda f: seismic.SeismicEmbedding.load(f["seismic"][0]),
     lambda f, m: m.train_on_patches(
         subcubes(8), [("vol", 16 * i, 0, 0) for i in range(8)], HUGE, 2, [],
         None)),
    ("seismic classifier.train_on_patches",
     lambda f: seismic.SeismicClassifier.load(f["seismic"][1]),
     lambda f, m: m.train_on_patches(subcubes(8), [[1]] * 8, HUGE, 2, [],
                                     None)),
    ("seismic fine-tuning.update_parameters", finetuned,
     lambda f, m: finetuning_step(m)),
]


@pytest.mark.parametrize("road, make, call", ROADS,
                         ids=[road for road, _, _ in ROADS])
def test_a_diverging_batch_stops_the_call(files, road, make, call):
    _velmora.set_seed(7)
    model = make(files)
    with pytest.raises(ValueError, match=DIVERGED):
        call(files, model)


def test_the_refused_batch_leaves_the_model_as_its_last_update_did(files):
    """Nothing of the refused batch, nor of those since the last update,
    is applied by a later update: the parameters stay, and a model whose
    last update left it finite trains on at an ordinary rate."""
    _velmora.set_seed(7)
    model = spoilt(classifier(), one_batch(files))
    parameters = model.get_parameters()
    with pytest.raises(ValueError) as refused:
        model.train_batch([{"text": "w2x1", "label": "2"}], 0.01)
    assert str(refused.value) == (
        "Training diverged at epoch 1, train step 2: the model's parameters "
        "no longer give finite outputs, even on finite input. It must be "
        "loaded from a save or built anew. Epochs and train steps count all "
        "of this model's training, across calls.")
    assert np.array_equal(model.get_parameters(), parameters)

    embedding = finetuned(files)
    state = pickle.dumps(embedding)
    with pytest.raises(ValueError, match=DIVERGED):
        finetuning_step(embedding)
    assert pickle.dumps(embedding) == state


def test_ordinary_rates_train_on_every_batch(files):
    """The same multi-batch calls at 0.01 are not refused and leave finite
    answers."""
    _velmora.set_seed(7)
    model = classifier()
    model.train(dataset.FileDataSource(files["text"]), 0.01, 2,
                options=batches(50))
    assert np.isfinite(model.predict_batch(SAMPLES)).all()
    found = retriever()
    found.coldstart(files["docs"], [], ["text"], 0.01, 2, batch_size=10,
                    verbose=False)
    assert all(np.isfinite(score) for row in found.search(["doc7"], 3)
               for _, score in row)
