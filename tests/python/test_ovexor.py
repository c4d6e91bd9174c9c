import copy
import io
import os
import pickle
import random
import subprocess
import sys
import textwrap
import warnings

import numpy as np
import pytest

import _velmora
from child_env import child_env
from conftest import seed_library

tovel = _velmora.tovel
types = tovel.types
temporal = tovel.temporal
dataset = _velmora.dataset

N_CLASSES = 20


def write_text_csv(path, rows, seed):
    """text,label rows: four words of the label's own topic among six common
    words, so a bag of words separates the classes."""
    rng = random.Random(seed)
    with open(path, "w") as f:
        f.write("text,label\n")
        for _ in range(rows):
            label = rng.randrange(N_CLASSES)
            words = [f"topic{label}word{rng.randrange(8)}" for _ in range(4)]
            words += [f"common{rng.randrange(200)}" for _ in range(6)]
            rng.shuffle(words)
            f.write(" ".join(words) + f",{label}\n")
    return str(path)


def text_model(**kwargs):
    return tovel.Ovexor(
        data_types={"text": types.text(), "label": types.categorical()},
        target="label", n_target_classes=N_CLASSES, integer_target=True,
        **kwargs)


def small_model(**kwargs):
    """A network small enough to build in no time."""
    options = {"input_dim": 1000, "embedding_dimension": 16}
    options.update(kwargs.pop("options", {}))
    return text_model(options=options, **kwargs)


def quiet_options():
    options = tovel.TrainOptions()
    options.verbose = False
    return options


@pytest.fixture(scope="module")
def csv_files(tmp_path_factory):
    folder = tmp_path_factory.mktemp("ovexor")
    return (write_text_csv(folder / "train.csv", 5000, seed=1),
            write_text_csv(folder / "test.csv", 1000, seed=2))


@pytest.fixture(scope="module")
def trained(csv_files):
    train_file, _ = csv_files
    seed_library()
    model = text_model()
    history = model.train(dataset.FileDataSource(train_file),
                          learning_rate=0.01, epochs=5,
                          train_metrics=["categorical_accuracy"],
                          options=quiet_options())
    return model, history


SAMPLES = [{"text": "topic3word1 common5 common9"},
           {"text": "topic7word2 common1 topic7word5"},
           {"text": "common4"}]


def test_end_to_end_on_a_text_csv(trained, csv_files, tmp_path):
    model, history = trained
    assert len(history["train_categorical_accuracy"]) == 5

    metrics = model.evaluate(dataset.FileDataSource(csv_files[1]),
                             metrics=["categorical_accuracy"], verbose=False)
    assert metrics["val_categorical_accuracy"][-1] >= 0.9

    predicted = model.predict(SAMPLES[0], return_predicted_class=True)
    assert type(predicted) is int and predicted == 3
    batch = model.predict_batch(SAMPLES, return_predicted_class=True)
    assert isinstance(batch, np.ndarray) and batch.dtype == np.uint32
    assert list(batch[:2]) == [3, 7]

    path = tmp_path / "model.tovel"
    model.save(str(path))
    saved = path.read_bytes()
    assert saved.startswith(b"\x03\x00\x00\x00" + b"\x06" + b"\x00" * 7 +
                            b"0.7.39")
    assert saved == model.__getstate__()
    # As a build that named a commit in its files wrote it.
    older = tmp_path / "older.tovel"
    older.write_bytes(saved.replace(b"\x06" + b"\x00" * 7 + b"0.7.39",
                                    b"\x0e" + b"\x00" * 7 + b"0.7.39+9da477f"))

    expected = model.predict_batch(SAMPLES)
    for copy_of in [tovel.Ovexor.load(str(path)), tovel.Ovexor.load(str(older)),
                    pickle.loads(pickle.dumps(model)), copy.deepcopy(model)]:
        assert np.array_equal(copy_of.predict_batch(SAMPLES), expected)
        assert np.array_equal(copy_of.predict(SAMPLES[1]),
                              model.predict(SAMPLES[1]))


# Runs in a fresh interpreter with one OpenMP thread, so training is exactly
# repeatable.
_REPEATABLE_TRAINING = """
import sys
import numpy as np
import _velmora
from _velmora import tovel, dataset
from test_ovexor import small_model, quiet_options

train_file, checkpoint = sys.argv[1], sys.argv[2]

def one_epoch(model, seed):
    _velmora.set_seed(seed)
    model.train(dataset.FileDataSource(train_file), learning_rate=0.01,
                epochs=1, options=quiet_options())
    return model.get_parameters()

model = small_model()
one_epoch(model, 3)
model.checkpoint(checkpoint)
resumed = tovel.Ovexor.load(checkpoint)
assert np.array_equal(one_epoch(model, 11), one_epoch(resumed, 11))

# The shuffle seed of TrainOptions follows set_seed.
def fresh(seed):
    _velmora.set_seed(seed)
    return one_epoch(small_model(), seed)
assert np.array_equal(fresh(5), fresh(5))
assert not np.array_equal(fresh(5), fresh(6))
print("repeatable")
"""


def test_checkpoint_and_seeded_training_repeat_bit_for_bit(csv_files,
                                                           tmp_path):
    env = child_env()
    env["PYTHONPATH"] += ":" + os.path.dirname(os.path.abspath(__file__))
    env["OMP_NUM_THREADS"] = "1"
    result = subprocess.run(
        [sys.executable, "-c", _REPEATABLE_TRAINING, csv_files[0],
         str(tmp_path / "checkpoint.tovel")],
        capture_output=True, text=True, env=env, timeout=600)
    assert result.returncode == 0, result.stderr
    assert "repeatable" in result.stdout


@pytest.mark.parametrize("options, error, message", [
    ({1: True}, ValueError, "Keys of parameters map must be strings."),
    ({"a": (1,)}, ValueError,
     "Invalid type '<class 'tuple'>'. Values of parameters dictionary must "
     "be bool, int, float, str, list of integers or OVEXConfig."),
    # The first bad entry decides.
    ({"a": None, 2: 1}, ValueError, "Invalid type '<class 'NoneType'>'"),
    ({"a": -1}, ValueError,
     "Option 'a' must be an integer from 0 to 4294967295, got -1."),
    ({"a": 4294967296}, ValueError,
     "Option 'a' must be an integer from 0 to 4294967295, got 4294967296."),
    ({"a": [1.0]}, ValueError, "List argument must contain only integers."),
    ({"a": [2147483648]}, ValueError, "List argument must contain only"),
    ({"a": ["1"]}, ValueError, "List argument must contain only integers."),
])
def test_options_dictionary_refusals(options, error, message):
    with pytest.raises(error) as raised:
        small_model(options=options)
    assert str(raised.value).startswith(message)


def test_options_keep_their_python_kind():
    # A boolean option read as a boolean: True stays True, 1 is an integer.
    small_model(options={"use_tanh": True})
    with pytest.raises(ValueError, match="'use_tanh' to have type bool"):
        small_model(options={"use_tanh": 1})
    # Unknown names, signed list elements and booleans in lists pass.
    small_model(options={"never_read": [-1, 2147483647, True], "x": 0.1,
                         "y": "text", "z": 4294967295})


@pytest.mark.parametrize("call, outcome", [
    # Each form reaches its own backend: the SVM backend's network spans
    # input_dim to the classes, the query-reformulation backend has none.
    (lambda: tovel.Ovexor(source_column="a", target_column="b",
                          dataset_size="small"), "query-reformulation"),
    (lambda: tovel.Ovexor(target_column="b", dataset_size="small"),
     "query-reformulation"),
    (lambda: tovel.Ovexor("a", "b", "small"), "query-reformulation"),
    (lambda: tovel.Ovexor("b", "small"), "query-reformulation"),
    (lambda: tovel.Ovexor("b", "small", True), "query-reformulation"),
    (lambda: tovel.Ovexor(file_format="svm", n_target_classes=3,
                          input_dim=10), "SVM"),
    (lambda: tovel.Ovexor("SVM", 3, 10), "SVM"),
    # Form 2's source column is a string, never None.
    (lambda: tovel.Ovexor(source_column=None, target_column="b",
                          dataset_size="small"), TypeError),
    # The str falls on temporal_tracking_relationships.
    (lambda: tovel.Ovexor({"label": types.categorical()}, "label"),
     TypeError),
    (lambda: text_model(options=None), TypeError),
    (lambda: tovel.Ovexor(data_types={"label": types.categorical()},
                          target="label", n_target_classes=-1), TypeError),
    (lambda: tovel.Ovexor(data_types={"label": types.categorical()},
                          target="label", n_target_classes=3.0), TypeError),
    (lambda: tovel.Ovexor(
        data_types={"label": types.categorical()}, target="label",
        n_target_classes=2,
        temporal_tracking_relationships={"label": "label"}), TypeError),
])
def test_constructor_forms(call, outcome):
    if outcome is TypeError:
        with pytest.raises(TypeError, match=r"^Ovexor\(\): argument '\w+' "):
            call()
    elif outcome == "SVM":
        dims = call().model_dims()
        assert (dims[0], dims[-1]) == (10, 3)
    else:
        with pytest.raises(RuntimeError, match="accessing underlying model"):
            call().model_dims()


@pytest.mark.parametrize("delimiter, message", [
    ("", "Ovexor(): argument 'delimiter' must be a single character, got ''."),
    ("ab",
     "Ovexor(): argument 'delimiter' must be a single character, got 'ab'."),
    (None,
     "Ovexor(): argument 'delimiter' must be a single character, got None."),
    ("\u0101", "Ovexor(): argument 'delimiter' must be a single character of "
     "code point 0 to 255, got '\u0101'."),
])
def test_delimiter_must_be_one_byte(delimiter, message):
    with pytest.raises(ValueError) as raised:
        small_model(delimiter=delimiter)
    assert str(raised.value) == message


def test_data_types_refuse_none_and_accept_loose_flags():
    with pytest.raises(TypeError, match="column 'text' in data_types is None"):
        tovel.Ovexor(data_types={"text": None, "label": types.categorical()},
                     target="label", n_target_classes=2)
    # None and 1 convert as flags; a tab delimiter passes as one byte.
    tovel.Ovexor(data_types={"text": types.text(), "label": types.categorical()},
                 target="label", n_target_classes=2, integer_target=None,
                 delimiter="\t", options={"input_dim": 100})
    tovel.Ovexor(data_types={"text": types.text(), "label": types.categorical()},
                 target="label", n_target_classes=2, integer_target=1,
                 options={"input_dim": 100})


def test_training_output_goes_to_python_and_prediction_output_does_not(
        csv_files, monkeypatch):
    model = small_model()
    out, err = io.StringIO(), io.StringIO()
    monkeypatch.setattr(sys, "stdout", out)
    monkeypatch.setattr(sys, "stderr", err)
    model.train(dataset.FileDataSource(csv_files[1]), learning_rate=0.01,
                epochs=1)
    assert "train | epoch 0" in out.getvalue()

    printed = out.getvalue()
    model.predict(SAMPLES[0])
    model.predict_batch(SAMPLES)
    assert out.getvalue() == printed and err.getvalue() == ""

    model.set_output_sparsity(0.5)
    assert "WARNING: Using large sparsity value" in err.getvalue()


def test_zero_batch_size_fails_at_once():
    options = quiet_options()
    with pytest.raises(ValueError, match="^TrainOptions.batch_size must be "
                       "None or an integer from 1 to 4294967295, got 0.$"):
        options.batch_size = 0
    assert options.batch_size is None


class AgreedBatches(tovel.train.Communication):
    """Answers min_num_batches with a fixed shift of the local count."""

    def __init__(self, shift):
        tovel.train.Communication.__init__(self)
        self.shift = shift

    def min_num_batches(self, num_batches):
        return max(num_batches + self.shift, 0)

    def communicate(self, model):
        pass


@pytest.mark.parametrize("shift, error, message", [
    (-1000, RuntimeError,
     r"^Error: gradient_update_interval \(1\) exceeds num_batches \(0\)\. "
     r"Model parameters will not be updated under this condition\.$"),
    (1, ValueError,
     r"^min_num_batches returned 11, but it must be between 1 and the "
     r"number of batches \(10\)\.$"),
])
def test_batch_counts_agreed_by_a_communication(csv_files, shift, error,
                                                message):
    options = quiet_options()
    options.batch_size = 100
    model = small_model()
    with pytest.raises(error, match=message):
        model.train(dataset.FileDataSource(csv_files[1]), 0.01, 1,
                    options=options, comm=AgreedBatches(shift))


def test_none_where_an_object_is_needed(csv_files):
    model = small_model()
    source = dataset.FileDataSource(csv_files[1])
    for call in [lambda: model.train(None, 0.01, 1),
                 lambda: model.evaluate(None),
                 lambda: model.cold_start(None, ["text"], [], learning_rate=1,
                                          epochs=1, train_metrics=[],
                                          val_data=None, val_metrics=[],
                                          callbacks=[], options=quiet_options()),
                 lambda: model.index_nodes(None),
                 lambda: model._set_model(None)]:
        with pytest.raises(TypeError, match=r"^Ovexor\.\w+\(\): argument "
                           r"'\w+' must be (a|an) \w+, got None\.$"):
            call()
    with pytest.raises(TypeError, match="callbacks must not contain None"):
        model.train(source, 0.01, 1, callbacks=[None])
    # None stands for the default options, made for this call.
    source.restart()
    assert isinstance(model.train(source, 0.01, 1, options=None), dict)


IGNORED_OPTION = ("Ovexor() ignored the option 'embeding_dimension': this "
                  "model does not read it.")
IGNORED_BATCH_SIZE = (
    "train() ignored the keyword argument 'batch_size': this model does not "
    "read it. It is a field of TrainOptions, given as options=.")


def reformulation(source):
    model = tovel.Ovexor(source_column="text", target_column="label",
                         dataset_size="small", options={"n_grams": [3]})
    model.train(source, 0.01, 1, options=quiet_options())
    source.restart()
    return model


@pytest.mark.parametrize("call, expected", [
    (lambda source: small_model(options={"embeding_dimension": 64}),
     [IGNORED_OPTION]),
    # Options read only on another road are ignored on this one.
    (lambda source: small_model(options={"v1": True, "rlhf": True}),
     ["Ovexor() ignored the option 'v1': this model does not read it.",
      "Ovexor() ignored the option 'rlhf': this model does not read it."]),
    (lambda source: small_model().train(source, 0.01, 1, batch_size=100,
                                        options=quiet_options()),
     [IGNORED_BATCH_SIZE]),
    (lambda source: small_model().evaluate(
        source, ["categorical_accuracy"], verbose=False, top_k=3,
        use_splade_in_validation=True),
     ["evaluate() ignored the keyword argument 'top_k': this model does not "
      "read it.",
      "evaluate() ignored the keyword argument 'use_splade_in_validation': "
      "this model does not read it."]),
    # What the model reads, and a query-reformulation model's top_k.
    (lambda source: small_model(options={"use_tanh": False}).train(
        source, 0.01, 1, options=quiet_options(), splade_config=None,
        use_splade_in_validation=False), []),
    (lambda source: small_model().evaluate(source, verbose=False,
                                           splade_config=None), []),
    (lambda source: reformulation(source).evaluate(source, verbose=False,
                                                   top_k=1), []),
])
def test_ignored_keywords_and_options_warn_once_each(csv_files, call,
                                                     expected):
    source = dataset.FileDataSource(csv_files[1])
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        call(source)
    assert [str(w.message) for w in caught
            if w.category is UserWarning] == expected


def test_an_ignored_keyword_warns_before_training(csv_files):
    model = small_model()
    before = model.get_parameters()
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(UserWarning, match="'batch_size'"):
            model.train(dataset.FileDataSource(csv_files[1]), 0.01, 1,
                        batch_size=100, options=quiet_options())
    np.testing.assert_array_equal(model.get_parameters(), before)


def test_other_methods(csv_files, tmp_path):
    model = text_model()
    assert model.model_dims() == [100000, 512, 20]
    with pytest.raises(RuntimeError, match="^Method 'scoring' is not "
                       "supported for this type of model.$"):
        model.score_batch(SAMPLES[:1], [[3, "3"]])
    for call, name in [
            (lambda: model.predict_activations_batch(SAMPLES),
             "predict_activations_batch"),
            (lambda: model.output_correctness(SAMPLES, [1, 2, 3]),
             "output correctness"),
            (lambda: model.index_nodes(dataset.FileDataSource(csv_files[1])),
             "index_nodes"),
            (model.clear_graph, "clear_graph"),
            (model.text_dataset_config, "text_dataset_config")]:
        with pytest.raises(RuntimeError, match=f"^Method '{name}' is not"):
            call()

    exported = tmp_path / "standalone.bin"
    model.save_cpp_classifier(str(exported))
    assert exported.stat().st_size > 0
    with pytest.raises(RuntimeError, match="Unable to open output file"):
        model.save_cpp_classifier(str(tmp_path / "missing" / "x"))

    # No temporal trackers: nothing to do.
    assert model.index(SAMPLES[0]) is None
    assert model.index_batch(SAMPLES) is None
    assert model.reset_temporal_trackers() is None
    assert model.is_v1() is False
    assert model.migrate_to_v2() is None
    assert model.class_name(3) == "3"
    with pytest.raises(TypeError):
        model.class_name(class_id=3)
    with pytest.raises(TypeError):
        model.predict(SAMPLES[0], top_k=-1)
    with pytest.raises(TypeError):
        model.embedding_representation(SAMPLES[0])
    assert model.embedding_representation(SAMPLES[:1]).shape[-1] == 512
    assert isinstance(model._get_model(), tovel.nn.Model)


def test_set_parameters_checks_before_changing_anything():
    model = small_model()
    parameters = model.get_parameters()
    assert parameters.dtype == np.float32 and parameters.ndim == 1
    for bad, message in [
            (parameters.reshape(1, -1), "^Expected params to be flattened.$"),
            (parameters[:-1], f"^Expected {parameters.size} parameters in "
             f"setValues, but received {parameters.size - 1} parameters.$")]:
        with pytest.raises(ValueError, match=message):
            model.set_parameters(bad + 1)
        assert np.array_equal(model.get_parameters(), parameters)
    with pytest.raises(TypeError):
        model.set_parameters(params=parameters)
    model.set_parameters((parameters + 1).astype(np.float64))
    assert np.array_equal(model.get_parameters(), parameters + 1)


def test_saving_failures(tmp_path):
    model = small_model()
    with pytest.raises(RuntimeError, match="^Unable to open output file '/"):
        model.save(str(tmp_path / "missing" / "model.tovel"))
    with pytest.raises(RuntimeError, match="^Unable to open input file '/"):
        tovel.Ovexor.load(str(tmp_path / "missing.tovel"))
    with pytest.raises(TypeError):
        tovel.Ovexor.__new__(tovel.Ovexor).__setstate__("not bytes")
    # Cut short inside the network: refused, never read past the end.
    state = model.__getstate__()
    for cut in [state[:40], state[:len(state) // 2]]:
        with pytest.raises(Exception):
            tovel.Ovexor.__new__(tovel.Ovexor).__setstate__(cut)
        path = tmp_path / "cut.tovel"
        path.write_bytes(cut)
        with pytest.raises(Exception):
            tovel.Ovexor.load(str(path))


@pytest.mark.parametrize("column_type, text", [
    (types.numerical(range=(0, 25)),
     '{"type": "numerical", "range": [0, 25], "granularity": "m"}'),
    (types.numerical(range=(0.5, 2), granularity="xs"),
     '{"type": "numerical", "range": [0.5, 2], "granularity": "xs"}'),
    (types.node_id(), '{"type": "node id"}'),
    (types.neighbors(), '{"type": "neighbors"}'),
    (types.categorical(), '{"type": "categorical"}'),
    (types.categorical(delimiter=";"),
     '{"type": "categorical", "delimiter": ";"}'),
    (types.text(), '{"type": "text"}'),
    (types.date(), '{"type": "date"}'),
    (types.sequence(max_length=1), '{"type": "sequence"}'),
])
def test_column_type_texts(column_type, text):
    assert str(column_type) == repr(column_type) == text
    assert isinstance(column_type, types.ColumnType)


def test_column_type_refusals():
    with pytest.raises(ValueError, match="^Sequence max_length cannot be 0.$"):
        types.sequence(max_length=0)
    with pytest.raises(ValueError, match="invalid tokenizer 'char-0'"):
        types.text(tokenizer="char-0")
    with pytest.raises(ValueError, match="'ngram-N' option with N = 0"):
        types.text(contextual_encoding="ngram-0")
    for make in [types.ColumnType, temporal.TemporalConfig,
                 tovel.TextDatasetConfig]:
        with pytest.raises(TypeError, match="No constructor defined"):
            make()
    for call in [lambda: types.text(None), lambda: types.sequence(max_length=-1),
                 lambda: types.numerical(range=(1, 2, 3)),
                 lambda: types.metadata("m.csv", "id", {"age": None})]:
        with pytest.raises(TypeError):
            call()
    with pytest.raises(ValueError, match=r"^categorical\(\): argument "
                       r"'delimiter' must be a single character, got ''\.$"):
        types.categorical(delimiter="")
    assert types.categorical().delimiter is None
    assert types.categorical(delimiter=";").delimiter == ";"
    assert not isinstance(types.metadata("m.csv", "id", {}), types.ColumnType)


def numerical_target(low, high):
    return tovel.Ovexor(
        data_types={"text": types.text(),
                    "y": types.numerical(range=(low, high))},
        target="y", n_target_classes=10, options={"input_dim": 100})


@pytest.mark.parametrize("make, message", [
    # Each of these would save a model that cannot be loaded back.
    (lambda: tovel.Ovexor(
        data_types={"text": types.text(), "label": types.categorical()},
        target="label", n_target_classes=0, integer_target=True),
     "output dimension 0"),
    (lambda: small_model(options={"embedding_dimension": 0}),
     "embedding dimension 0"),
    (lambda: small_model(options={"input_dim": 0}), "input dimension 0"),
    (lambda: tovel.Ovexor("svm", 0, 10), "output dimension 0"),
    (lambda: tovel.Ovexor("svm", 3, 0), "input dimension 0"),
])
def test_zero_dimensions_are_refused(make, message):
    with pytest.raises(ValueError,
                       match=f"^Cannot build a model with {message}.$"):
        make()


@pytest.mark.parametrize("low, high", [
    (0, float("inf")), (float("-inf"), 0), (0, 1e39)])
def test_regression_ranges_must_be_finite(low, high):
    # 1e39 is finite as a double but not as the float the bins use.
    with pytest.raises(ValueError, match="^RegressionBinning: min and max "
                       "must not be NaN.$"):
        numerical_target(low, high)


def test_temporal_configurations():
    assert isinstance(temporal.categorical("a", 5), temporal.TemporalConfig)
    temporal.categorical("a", 0, True, True)
    temporal.numerical("a", 5, True)
    for call in [lambda: temporal.categorical("a", -1),
                 lambda: temporal.numerical("a", 5, use_metadata=True),
                 lambda: temporal.numerical(1, 5)]:
        with pytest.raises(TypeError):
            call()
    # A tracking list takes names and configurations, a tuple as well.
    data_types = {"id": types.categorical(), "day": types.date(),
                  "shop": types.categorical(), "item": types.categorical()}
    model = tovel.Ovexor(
        data_types=data_types, target="item", n_target_classes=5,
        temporal_tracking_relationships={
            "id": ("shop", temporal.categorical("shop", 3))},
        options={"input_dim": 1000, "embedding_dimension": 8})
    assert model.index({"id": "1", "day": "2022-01-01", "shop": "s",
                        "item": "2"}) is None
    model.reset_temporal_trackers()


def test_argument_records():
    validation = tovel.Validation("val.csv", ["categorical_accuracy"])
    assert validation.filename == "val.csv"
    assert validation.metrics == ["categorical_accuracy"]
    assert validation.steps_per_validation is None
    assert validation.sparse_validation is False
    assert tovel.Validation("v", [], interval=10,
                            use_sparse_inference=True).steps_per_validation == 10

    options = tovel.TrainOptions()
    assert options.batch_size is None and options.verbose is True
    options.batch_size = 10
    with pytest.raises(ValueError, match="^TrainOptions.batch_size must be "
                       "None or an integer from 1 to 4294967295, got -1.$"):
        options.batch_size = -1
    assert options.batch_size == 10
    options.batch_size = None
    assert options.batch_size is None
    options.logging_interval = 4294967295
    with pytest.raises(ValueError, match="^TrainOptions.steps_per_validation "
                       "must be None or an integer from 0 to 4294967295, got "
                       "4294967296.$"):
        options.steps_per_validation = 4294967296
    with pytest.raises(TypeError, match="^TrainOptions.shuffle_config must be "
                       "an instance of ShuffleConfig, got None.$"):
        options.shuffle_config = None
    options.shuffle_config = dataset.ShuffleConfig(10, 2)


def test_module_layout():
    assert tovel.types.__name__ == "_velmora.tovel.types"
    assert tovel.temporal.__name__ == "_velmora.tovel.temporal"
    methods = [name for name in vars(tovel.Ovexor)
               if not name.startswith("__") or name.endswith("state__")]
    assert methods == [
        "train", "train_batch", "set_output_sparsity", "evaluate", "predict",
        "predict_batch", "predict_activations_batch", "score_batch",
        "cold_start", "output_correctness", "embedding_representation",
        "get_entity_embedding", "index", "index_batch",
        "reset_temporal_trackers", "index_nodes", "clear_graph",
        "set_decode_params", "insert_new_doc_ids", "introduce_documents",
        "introduce_document", "introduce_label", "forget", "clear_index",
        "train_with_hashes", "predict_hashes", "predict_hashes_batch",
        "associate", "upvote", "associate_train_data_source",
        "associate_cold_start_data_source",
        "cold_start_with_balancing_samples", "enable_rlhf", "get_index",
        "set_index", "set_mach_sampling_threshold", "explain",
        "class_name", "_get_model", "_set_model", "model_dims",
        "text_dataset_config", "verify_can_distribute", "save", "checkpoint",
        "load", "get_parameters", "set_parameters", "is_v1", "migrate_to_v2",
        "__getstate__", "__setstate__", "save_cpp_classifier",
        "parallel_inference", "label_probe_multiple_shards",
        "label_probe_multiple_mach"]
