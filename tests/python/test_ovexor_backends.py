"""Each non-classification backend through `Ovexor` as a user drives it:
train from a file, predict, and come back identical from a saved file and
from a pickle."""
import pickle
import random
import re

import numpy as np
import pytest

import _velmora

tovel = _velmora.tovel
types = tovel.types
dataset = _velmora.dataset

SMALL = {"input_dim": 1000, "embedding_dimension": 16}


def quiet():
    options = tovel.TrainOptions()
    options.verbose = False
    return options


def write(path, header, lines):
    with open(path, "w") as f:
        if header:
            f.write(header + "\n")
        f.writelines(line + "\n" for line in lines)
    return dataset.FileDataSource(str(path))


def regression(tmp_path):
    rng = random.Random(1)
    rows = []
    for _ in range(3000):
        b = rng.randrange(10)
        rows.append(f"b{b} n{rng.randrange(30)},{b + 0.5}")
    model = tovel.Ovexor(
        data_types={"text": types.text(),
                    "y": types.numerical(range=(0, 10))},
        target="y", n_target_classes=20, options=SMALL)
    options = quiet()
    options.batch_size = 64
    model.train(write(tmp_path / "reg.csv", "text,y", rows), 0.01, 5,
                options=options)
    samples = [{"text": "b3 n1"}, {"text": "b7"}]
    # Answers are bin centres (width 0.5); b k has the value k + 0.5, and
    # training marks the bins up to two either side of the value's bin.
    for k in range(10):
        assert abs(model.predict({"text": f"b{k}"}) - (k + 0.5)) <= 1.25
    return model, samples


def sequence(tmp_path):
    rng = random.Random(2)
    rows = []
    for _ in range(3000):
        c = rng.randrange(20)
        rows.append(f"cat{c},t{c % 10} t{c * 3 % 10} t{c * 7 % 10}")
    model = tovel.Ovexor(
        data_types={"text": types.text(),
                    "seq": types.sequence(delimiter=" ", max_length=4)},
        target="seq", n_target_classes=10,
        options={"input_dim": 1000, "embedding_dimension": 32})
    model.train(write(tmp_path / "seq.csv", "text,seq", rows), 0.01, 5,
                options=quiet())
    samples = [{"text": "cat3"}, {"text": "cat4"}]
    assert model.predict(samples[0]) == "t3 t9 t1"
    assert list(model.predict_batch(samples)) == ["t3 t9 t1", "t4 t2 t8"]
    return model, samples


def svm(tmp_path):
    rng = random.Random(3)
    lines = [f"{c} {c * 10 + rng.randrange(5)}:1 {40 + rng.randrange(10)}:0.5"
             for c in (rng.randrange(3) for _ in range(3000))]
    model = tovel.Ovexor("svm", 3, 64, options={"embedding_dimension": 16})
    model.train(write(tmp_path / "train.svm", None, lines), 0.01, 3,
                options=quiet())
    samples = [{"12": "1", "41": "0.5"}, {"23": "1"}]
    assert model.predict(samples[0], return_predicted_class=True) == 1
    return model, samples


def query_reformulation(tmp_path):
    phrases = ["hello world", "good morning", "machine learning"]
    model = tovel.Ovexor(target_column="b", dataset_size="small")
    model.train(write(tmp_path / "phrases.csv", "b", phrases), 0.01, 1,
                options=quiet())
    samples = [{"phrase": "hello world"}, {"phrase": "helo world"}]
    found, scores = model.predict(samples[1], top_k=2)
    assert found[0][0] == "hello world" and 0 < scores[0][0] < 1
    return model, samples


def answers(model, samples, kind):
    if kind is query_reformulation:
        return model.predict_batch(samples, top_k=2)
    return model.predict_batch(samples)


@pytest.mark.parametrize("kind", [regression, sequence, svm,
                                  query_reformulation])
def test_backend_through_ovexor(kind, tmp_path):
    model, samples = kind(tmp_path)
    expected = answers(model, samples, kind)
    path = tmp_path / "model.bin"
    model.save(str(path))
    for copy_of in [tovel.Ovexor.load(str(path)),
                    pickle.loads(pickle.dumps(model))]:
        got = answers(copy_of, samples, kind)
        if isinstance(expected, np.ndarray):
            assert np.array_equal(got, expected)
        else:
            assert got == expected


@pytest.mark.parametrize("bad", ["a b c", "1 3", "1 3:abc", "1 -3:1"])
def test_svm_lines_that_are_not_svm_lines_are_refused(bad, tmp_path):
    model = tovel.Ovexor("svm", 3, 10, options={"embedding_dimension": 8})
    before = model.get_parameters()
    # The bad line sits among good ones of the same batch.
    lines = ["1 2:1", "2 5:0.5", bad, "0 7:1"]
    for call in (lambda source: model.train(source, 0.01, 1, options=quiet()),
                 lambda source: model.evaluate(source)):
        with pytest.raises(ValueError, match=f'^Invalid SVM line "{bad}": '):
            call(write(tmp_path / "bad.svm", None, lines))
    assert np.array_equal(model.get_parameters(), before)


# The NaN spellings an SVM line drops as a missing feature.
NAN_SPELLINGS = ["nan", "NaN", "NAN", "-nan", "+nan", "-NAN", "+NaN", "nan()",
                 "nan(123)", "nan(x_1)", "-nan(0x7f)"]


def test_svm_samples_read_nan_as_a_missing_feature_as_lines_do(tmp_path):
    model, samples = svm(tmp_path)
    # Lines holding each spelling train and evaluate as the lines without it.
    lines = ["1 12:1 41:0.5", "2 23:1"]
    for spelling in NAN_SPELLINGS:
        lines.append(f"1 12:1 7:{spelling} 41:0.5")
    evaluated = model.evaluate(write(tmp_path / "nan.svm", None, lines),
                               metrics=["categorical_accuracy"])
    assert evaluated
    without = model.predict_batch(samples)
    alone = model.predict(samples[0])
    for spelling in NAN_SPELLINGS:
        with_nan = [dict(samples[0], **{"7": spelling}),
                    dict(samples[1], **{"30": spelling, "63": spelling})]
        assert np.array_equal(model.predict(with_nan[0]), alone), spelling
        assert np.array_equal(model.predict_batch(with_nan), without), spelling
        assert model.predict(with_nan[0], return_predicted_class=True) == 1
        # Every entry missing: the answer of the empty sample.
        assert np.array_equal(model.predict({"7": spelling}),
                              model.predict({})), spelling
    for refused in ["inf", "-inf", "+INF", "Infinity", "-infinity", "1e999",
                    "nanx", "nan("]:
        message = (f"^Invalid SVM sample entry '7': '{re.escape(refused)}'. "
                   "Feature values must be decimal numbers within the range "
                   r"of a 32-bit float\.$")
        sample = dict(samples[0], **{"7": refused})
        with pytest.raises(ValueError, match=message):
            model.predict(sample)
        with pytest.raises(ValueError, match=message):
            model.predict_batch([samples[1], sample])
        with pytest.raises(ValueError, match='^Invalid SVM line "1 7:'):
            model.evaluate(write(tmp_path / "inf.svm", None, [f"1 7:{refused}"]))
