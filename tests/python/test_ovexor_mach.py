import os
import random
import subprocess
import sys

import numpy as np
import pytest

import _velmora
from bound_classes import refused_by_conversion
from child_env import child_env
from conftest import seed_library

tovel = _velmora.tovel
types = tovel.types
dataset = _velmora.dataset


def write_label_csv(path, rows, n_labels, seed):
    """text,label rows: three words of the label's own among common words."""
    rng = random.Random(seed)
    with open(path, "w") as f:
        f.write("text,label\n")
        for _ in range(rows):
            label = rng.randrange(n_labels)
            words = [f"w{label}x{rng.randrange(3)}" for _ in range(3)]
            words += [f"common{rng.randrange(50)}" for _ in range(3)]
            rng.shuffle(words)
            f.write(" ".join(words) + f",{label}\n")
    return str(path)


def classification_model():
    return tovel.Ovexor(
        data_types={"text": types.text(), "label": types.categorical()},
        target="label", n_target_classes=4, integer_target=True,
        options={"input_dim": 1000, "embedding_dimension": 8})


def mach_model(n_labels=20, output_dim=50, num_hashes=2, **options):
    settings = {"extreme_classification": True,
                "extreme_output_dim": output_dim,
                "extreme_num_hashes": num_hashes,
                "input_dim": 1000, "embedding_dimension": 16}
    settings.update(options)
    return tovel.Ovexor(
        data_types={"text": types.text(), "label": types.categorical()},
        target="label", n_target_classes=n_labels, integer_target=True,
        options=settings)


def quiet_options():
    options = tovel.TrainOptions()
    options.verbose = False
    return options


@pytest.fixture(scope="module")
def small_csv(tmp_path_factory):
    folder = tmp_path_factory.mktemp("ovexor_mach")
    return write_label_csv(folder / "small.csv", 400, 20, seed=3)


def not_supported(name):
    return f"^Method '{name}' is not supported for this type of model.$"


def mach_calls(source):
    """(name in the message, call) for each of the nineteen methods."""
    sample = {"text": "w1x1 common3"}
    return [
        ("set_decode_params", lambda m: m.set_decode_params(5, 10)),
        ("insert_new_doc_ids", lambda m: m.insert_new_doc_ids(source)),
        ("introduce_documents",
         lambda m: m.introduce_documents(source, ["text"], [])),
        ("introduce_document",
         lambda m: m.introduce_document(sample, ["text"], [], 7)),
        ("introduce_label", lambda m: m.introduce_label([sample], "x")),
        ("forget", lambda m: m.forget(3)),
        ("clear_index", lambda m: m.clear_index()),
        ("train_with_hashes",
         lambda m: m.train_with_hashes([{"text": "a", "label": "1 2"}])),
        ("predict_hashes", lambda m: m.predict_hashes(sample)),
        ("predict_hashes_batch", lambda m: m.predict_hashes_batch([sample])),
        ("associate", lambda m: m.associate([("a", "b")], 4)),
        ("upvote", lambda m: m.upvote([("a", 1)])),
        ("associate_train",
         lambda m: m.associate_train_data_source(
             source, [("a", "b")], 4, 4, 0.01, 1, [], quiet_options())),
        ("associate_cold_start",
         lambda m: m.associate_cold_start_data_source(
             source, ["text"], [], [("a", "b")], 4, 4, 0.01, 1, [],
             quiet_options())),
        ("cold_start_with_balancing_samples",
         lambda m: m.cold_start_with_balancing_samples(
             source, ["text"], [], 0.01, 1, verbose=False)),
        ("enable_rlhf", lambda m: m.enable_rlhf()),
        ("get_index", lambda m: m.get_index()),
        ("set_mach_sampling_threshold",
         lambda m: m.set_mach_sampling_threshold(0.5)),
    ]


def test_classification_model_refuses_every_mach_method(small_csv):
    model = classification_model()
    source = dataset.FileDataSource(small_csv)
    for name, call in mach_calls(source):
        with pytest.raises(RuntimeError, match=not_supported(name)):
            call(model)


def regression_model():
    return tovel.Ovexor(
        data_types={"text": types.text(), "y": types.numerical(range=(0, 10))},
        target="y", options={"input_dim": 1000, "embedding_dimension": 8})


@pytest.mark.parametrize("make, call", [
    (classification_model, lambda m: m.predict_batch([])),
    (classification_model, lambda m: m.embedding_representation([])),
    (classification_model, lambda m: m.train_batch([])),
    (regression_model, lambda m: m.predict_batch([])),
    (mach_model, lambda m: m.predict_batch([])),
    (mach_model, lambda m: m.embedding_representation([])),
    (mach_model, lambda m: m.train_batch([])),
    (mach_model, lambda m: m.train_with_hashes([])),
    (mach_model, lambda m: m.predict_hashes_batch([])),
    (mach_model, lambda m: m.score_batch([], classes=[])),
    (mach_model, lambda m: tovel.Ovexor.parallel_inference([m], [])),
    (lambda: mach_model(num_hashes=1),
     lambda m: tovel.Ovexor.label_probe_multiple_mach([m], [])),
    (lambda: mach_model(num_hashes=1),
     lambda m: tovel.Ovexor.label_probe_multiple_shards([[m]], [])),
    (lambda: mach_model(v1=True), lambda m: m.predict_batch([])),
])
def test_an_empty_batch_is_refused_before_featurizing(make, call):
    with pytest.raises(ValueError, match="^Cannot featurize empty batch.$"):
        call(make())


def type_error(call):
    # The call's refusal of an argument that does not convert, by name.
    with pytest.raises(TypeError) as refused:
        call()
    assert refused_by_conversion(str(refused.value)), refused.value


def test_argument_conversions_reach_the_backend_or_fail_first(small_csv):
    """On a classification model a call that converts reaches the backend,
    which refuses it by name; one that does not fails with TypeError."""
    model = classification_model()
    source = dataset.FileDataSource(small_csv)

    def reaches(name, call):
        with pytest.raises(RuntimeError, match=not_supported(name)):
            call()

    reaches("forget", lambda: model.forget(3))
    reaches("forget", lambda: model.forget("3"))
    type_error(lambda: model.forget(-1))
    type_error(lambda: model.forget(2**32))

    reaches("associate", lambda: model.associate([["a", "b"]], 4))
    reaches("associate", lambda: model.associate([("a", "b")], 4,
                                                 batch_size=2**32 + 1))
    type_error(lambda: model.associate([("a", "b", "c")], 4))
    type_error(lambda: model.associate([("a", "b")], 2**32))
    type_error(lambda: model.associate([("a", "b")], -1))
    reaches("upvote", lambda: model.upvote([["a", 1]], batch_size=2**40))
    type_error(lambda: model.upvote([("a", "1")]))
    type_error(lambda: model.upvote([("a", 1)], n_upvote_samples=2**32))

    reaches("set_mach_sampling_threshold",
            lambda: model.set_mach_sampling_threshold(1))
    type_error(lambda: model.set_mach_sampling_threshold(threshold=0.5))
    reaches("enable_rlhf", lambda: model.enable_rlhf(2**32 - 1))
    type_error(lambda: model.enable_rlhf(2**32))
    reaches("introduce_label",
            lambda: model.introduce_label([{"text": "a"}], 2**32 - 1))
    type_error(lambda: model.introduce_label({"text": "a"}, 1.5))

    # A reference-cast failure, raised before the model is asked.
    for call in [lambda: model.associate_train_data_source(
                     source, [("a", "b")], 4, 4, 0.01, 1, [], options=None),
                 lambda: model.associate_cold_start_data_source(
                     source, ["text"], [], [("a", "b")], 4, 4, 0.01, 1, [],
                     options=None)]:
        with pytest.raises(RuntimeError, match="^$"):
            call()


def test_none_where_an_object_is_needed(small_csv):
    model = mach_model()
    source = dataset.FileDataSource(small_csv)
    for call in [lambda: model.insert_new_doc_ids(None),
                 lambda: model.introduce_documents(None, ["text"], []),
                 lambda: model.associate_train_data_source(
                     None, [], 4, 4, 0.01, 1, [], quiet_options()),
                 lambda: model.associate_cold_start_data_source(
                     None, ["text"], [], [], 4, 4, 0.01, 1, [],
                     quiet_options()),
                 lambda: model.cold_start_with_balancing_samples(
                     None, ["text"], [], 0.01, 1),
                 lambda: model.set_index(None),
                 lambda: model.clear_index(True),
                 lambda: model.get_index(None)]:
        type_error(call)
    with pytest.raises(TypeError, match="callbacks must not contain None"):
        model.cold_start_with_balancing_samples(source, ["text"], [], 0.01, 1,
                                                callbacks=[None])


@pytest.mark.parametrize("make", [classification_model, mach_model])
def test_set_model_answers_embeddings_from_the_new_model(make, tmp_path):
    model, donor = make(), make()
    samples = [{"text": "w1x1 common3"}, {"text": "w2x0"}]
    model.embedding_representation(samples)
    donor.set_parameters(donor.get_parameters() + 0.25)
    model._set_model(donor._get_model())
    expected = donor.embedding_representation(samples)
    assert expected.shape[0] == len(samples)
    assert np.array_equal(model.embedding_representation(samples), expected)
    path = str(tmp_path / "model.bin")
    model.save(path)
    loaded = tovel.Ovexor.load(path)
    assert np.array_equal(loaded.embedding_representation(samples), expected)


def test_hashes_decoding_and_feedback_on_a_mach_model(small_csv):
    model = mach_model()
    model.train(dataset.FileDataSource(small_csv), learning_rate=0.01,
                epochs=2, options=quiet_options())
    sample = {"text": "w1x0 w1x2 common3"}

    hashes = model.predict_hashes(sample)
    assert isinstance(hashes, list) and hashes
    assert all(isinstance(h, int) and 0 <= h < 50 for h in hashes)
    assert len(model.predict_hashes(sample, num_hashes=1)) == 1
    batch = model.predict_hashes_batch([sample, {"text": "w2x1"}])
    assert isinstance(batch, list) and len(batch) == 2
    assert batch[0] == hashes
    assert all(isinstance(h, int) for row in batch for h in row)

    assert model.train_with_hashes([{"text": "w1x0", "label": "3 4"}],
                                   learning_rate=0.01) is None
    assert model.set_decode_params(1, 10) is None
    assert len(model.predict(sample)) == 1
    assert model.enable_rlhf(num_balancing_docs=10,
                             num_balancing_samples_per_doc=2) is None


@pytest.fixture(scope="module")
def thousand_labels(tmp_path_factory):
    folder = tmp_path_factory.mktemp("thousand")
    csv = write_label_csv(folder / "train.csv", 3000, 1000, seed=5)
    seed_library()
    model = mach_model(n_labels=1000, output_dim=1000, num_hashes=2,
                       rlhf=True, input_dim=5000)
    model.train(dataset.FileDataSource(csv), learning_rate=0.01, epochs=1,
                options=quiet_options())
    return model, folder


def test_index_documents_and_feedback_end_to_end(thousand_labels):
    model, folder = thousand_labels
    docs = folder / "docs.csv"
    with open(docs, "w") as f:
        f.write("text,label\n")
        for i in range(5):
            f.write(f"newdoc{i}alpha newdoc{i}beta,{1000 + i}\n")
    model.introduce_documents(dataset.FileDataSource(str(docs)), ["text"], [])
    # Unseen words: the documents share their buckets, and rank first.
    for i in range(5):
        top = model.predict({"text": f"newdoc{i}alpha newdoc{i}beta"})
        assert {label for label, _ in top[:5]} == set(range(1000, 1005))

    index = model.get_index()
    entities = index.num_entities()
    model.introduce_label([{"text": "brand new words"}], 2000)
    assert index.num_entities() == entities + 1

    with pytest.raises(ValueError, match=(
            "^Output range mismatch in new index. Index output range should "
            "be 1000 but provided an index with range = 500.$")):
        model.set_index(mach_model(output_dim=500).get_index())

    with pytest.raises(ValueError, match="^Invalid label '3': the model takes "
                       "whole numbers as labels, not text.$"):
        model.forget("3")
    model.forget(3)
    assert index.num_entities() == entities

    assert model.set_mach_sampling_threshold(1) is None
    assert model.enable_rlhf(50, 2) is None
    assert model.associate([["w1x0 w1x1", "w2x0 w2x1"]], 4,
                           batch_size=2**32 + 1) is None
    assert model.upvote([("w5x0", 5)], epochs=1) is None
    history = model.cold_start_with_balancing_samples(
        dataset.FileDataSource(str(docs)), ["text"], [], 0.01, 1,
        train_metrics=["precision@1"], verbose=False)
    assert isinstance(history, dict) and "train_precision@1" in history


def one_sample():
    return [{"text": "w1x0 w1x2 common3"}]


def test_multi_model_functions(small_csv):
    models = []
    for seed in (1, 2):
        _velmora.set_seed(seed)
        model = mach_model(num_hashes=1, output_dim=20)
        model.train(dataset.FileDataSource(small_csv), learning_rate=0.01,
                    epochs=2, options=quiet_options())
        model.set_decode_params(20, 20)
        models.append(model)
    batch = one_sample()

    assert tovel.Ovexor.parallel_inference([], batch) == []
    assert tovel.Ovexor.label_probe_multiple_shards([], batch) == []
    with pytest.raises(ValueError, match=(
            "^Cannot perform parallel inference on non mach model.$")):
        tovel.Ovexor.parallel_inference([models[0], classification_model()],
                                        batch)
    with pytest.raises(ValueError, match=(
            "^Atleast 1 model should be passed for decoding$")):
        tovel.Ovexor.label_probe_multiple_shards([[]], batch)
    with pytest.raises(ValueError, match=(
            "^Cannot perform label probing for a mach model with more than 1 "
            "hash$")):
        tovel.Ovexor.label_probe_multiple_mach([mach_model(num_hashes=7)],
                                               batch)
    for call in [lambda: tovel.Ovexor.parallel_inference([None], batch),
                 lambda: tovel.Ovexor.label_probe_multiple_mach(
                     [models[0], None], batch),
                 lambda: tovel.Ovexor.label_probe_multiple_shards(
                     [[None]], batch)]:
        with pytest.raises(TypeError, match="models must not contain None"):
            call()

    together = tovel.Ovexor.parallel_inference(models, batch)
    assert len(together) == 2
    for i, model in enumerate(models):
        assert together[i] == tovel.Ovexor.parallel_inference([model], batch)[0]

    # Every bucket is evaluated, so every label is a candidate and its score
    # is the sum of its one bucket's activation in each model.
    expected = {}
    for model in models:
        for label, score in tovel.Ovexor.label_probe_multiple_mach(
                [model], batch, top_k=20)[0]:
            expected[label] = expected.get(label, 0.0) + score
    probed = tovel.Ovexor.label_probe_multiple_mach(models, batch, top_k=20)[0]
    assert {label for label, _ in probed} == set(expected)
    for label, score in probed:
        assert score == pytest.approx(expected[label], rel=1e-6)
    assert [s for _, s in probed] == sorted((s for _, s in probed),
                                            reverse=True)
    assert tovel.Ovexor.label_probe_multiple_shards(
        [models, models[:1]], batch, top_k=20) == [
            [probed], tovel.Ovexor.label_probe_multiple_mach(
                models[:1], batch, top_k=20)]


_SEEDED = """
import sys
import numpy as np
import _velmora
from child_env import child_env
from test_ovexor_mach import mach_model, quiet_options
tovel, dataset = _velmora.tovel, _velmora.dataset
csv, folder = sys.argv[1], sys.argv[2]

models = []
for seed in (1, 2):
    _velmora.set_seed(seed)
    model = mach_model(num_hashes=1, output_dim=20, rlhf=True)
    model.train(dataset.FileDataSource(csv), learning_rate=0.01, epochs=1,
                options=quiet_options())
    models.append(model)
batches = [[{"text": "w1x0 common3"}],
           [{"text": f"w{i}x1 common{i}"} for i in range(6)]]
for batch in batches:
    print(tovel.Ovexor.parallel_inference(models, batch, top_k=5))
    print(tovel.Ovexor.label_probe_multiple_shards([models, models[1:]],
                                                   batch, top_k=5))

path = folder + "/seeded.tovel"
models[0].save(path)
def cold_start(seed, **kwargs):
    model = tovel.Ovexor.load(path)
    _velmora.set_seed(seed)
    model.cold_start_with_balancing_samples(
        dataset.FileDataSource(csv), ["text"], [], 0.01, 1, verbose=False,
        **kwargs)
    return model.get_parameters()
first = cold_start(7)
print(np.array_equal(first, cold_start(7)),
      np.array_equal(first, cold_start(
          7, variable_length=_velmora.data.transformations.VariableLengthConfig())))
"""


def run_seeded(small_csv, tmp_path, threads):
    env = child_env()
    env["PYTHONPATH"] += ":" + os.path.dirname(os.path.abspath(__file__))
    env["OMP_NUM_THREADS"] = str(threads)
    result = subprocess.run(
        [sys.executable, "-c", _SEEDED, small_csv, str(tmp_path)],
        capture_output=True, text=True, env=env, timeout=600)
    assert result.returncode == 0, result.stderr
    return result.stdout.splitlines()


def test_results_and_seeded_training_do_not_depend_on_threads(small_csv,
                                                             tmp_path):
    one = run_seeded(small_csv, tmp_path, 1)
    assert one[-1] == "True True"
    assert run_seeded(small_csv, tmp_path, 4)[:-1] == one[:-1]


LAST_LABEL = ("Invalid label 4294967295: the model takes whole numbers from 0 "
              "to 4294967294 as labels.")
MORE_BUCKETS = "Cannot sample more buckets than there are in the index."
FEWER_BUCKETS = ("Sampling from fewer buckets than num_hashes is not "
                 "supported. If you'd like to introduce using fewer hashes, "
                 "please reset the number of hashes for the index.")


def _documents(tmp_path, label):
    path = tmp_path / "docs.csv"
    path.write_text(f"text,label\nw1x1 common3 fresh words,{label}\n")
    return dataset.FileDataSource(str(path))


# Every road that takes a label or a bucket count from the caller:
# (name, call on the model and a folder, message). The file roads refuse
# 4294967295 as ids past 4294967294; the calls agree with them. A count of
# buckets to sample is held to its range with and without load balancing.
LABEL_ROADS = [
    ("introduce_document of 4294967295", lambda m, t: m.introduce_document(
        {"text": "x y"}, [], ["text"], label=4294967295), LAST_LABEL),
    ("introduce_label of 4294967295", lambda m, t: m.introduce_label(
        [{"text": "x y"}], label=4294967295), LAST_LABEL),
    ("forget of 4294967295", lambda m, t: m.forget(4294967295), LAST_LABEL),
    ("get_entity_embedding of 4294967295",
     lambda m, t: m.get_entity_embedding(4294967295), LAST_LABEL),
    ("score_batch with class 4294967295", lambda m, t: m.score_batch(
        [{"text": "x y"}], classes=[[4294967295]]), LAST_LABEL),
    ("introduce_documents of a file holding 4294967295",
     lambda m, t: m.introduce_documents(_documents(t, 4294967295), [],
                                        ["text"], verbose=False),
     lambda t: "Invalid row '4294967295' in column 'label'. The column takes "
     f"whole numbers from 0 to 4294967294. In file '{t / 'docs.csv'}', line "
     "2."),
] + [
    (f"{name}, {n} buckets to sample{balanced}", call(n, balanced != ""),
     MORE_BUCKETS if n > 50 else FEWER_BUCKETS)
    for n in (500, 1)
    for balanced in ("", " with load balancing")
    for name, call in [
        ("introduce_document", lambda n, lb: lambda m, t: m.introduce_document(
            {"text": "x y"}, [], ["text"], label=90, num_buckets_to_sample=n,
            load_balancing=lb)),
        ("introduce_label", lambda n, lb: lambda m, t: m.introduce_label(
            [{"text": "x y"}], label=90, num_buckets_to_sample=n,
            load_balancing=lb)),
        ("introduce_documents", lambda n, lb: lambda m, t:
         m.introduce_documents(_documents(t, 90), [], ["text"],
                               num_buckets_to_sample=n, load_balancing=lb,
                               verbose=False)),
    ]
]


@pytest.mark.parametrize("v1", [False, True], ids=["v2", "v1"])
@pytest.mark.parametrize("name, call, message", LABEL_ROADS,
                         ids=[r[0] for r in LABEL_ROADS])
def test_a_refused_label_or_bucket_count_changes_nothing(small_csv, tmp_path,
                                                         v1, name, call,
                                                         message):
    model = mach_model(v1=True) if v1 else mach_model()
    model.train(dataset.FileDataSource(small_csv), 0.01, 1,
                options=quiet_options())
    sample = {"text": "w1x1 common3"}
    before = (model.get_index().num_entities(), model.predict(sample))
    with pytest.raises(ValueError) as error:
        call(model, tmp_path)
    if callable(message):
        message = message(tmp_path)
    assert str(error.value) == message
    assert (model.get_index().num_entities(), model.predict(sample)) == before
