"""Generative models: loading, generating at once and as a stream, training,
saving and pickling, and the argument conversions."""

import copy
import gc
import json
import os
import pickle
import re
import struct
import subprocess
import sys

import pytest

import _velmora
from _velmora import dataset
from _velmora.tovel import GenerativeDecoder, GenerativeModel
from _velmora.tovel import train as tovel_train


def cycle_file(tmp_path, cycle, lines=200, length=12):
    """JSON lines of ids counting up modulo `cycle`, each a step later."""
    path = tmp_path / f"cycle_{cycle}.jsonl"
    with open(path, "w") as f:
        for i in range(lines):
            ids = " ".join(str((i + j) % cycle) for j in range(length))
            f.write(json.dumps({"target": ids}) + "\n")
    return path


def source(path):
    return dataset.FileDataSource(str(path))


@pytest.fixture
def untrained(write_generative):
    return GenerativeModel.load(str(write_generative("dyadic", 16)))


@pytest.fixture(scope="module")
def cycle_models(tmp_path_factory):
    """Both tool backends trained on the 10-cycle."""
    from conftest import _built_tool, seed_library

    seed_library()
    tmp = tmp_path_factory.mktemp("cycle")
    data = cycle_file(tmp, 10)
    models = {}
    for kind in ("contextual", "dyadic"):
        path = tmp / f"{kind}.bin"
        subprocess.run([_built_tool("write_generative_model"), str(path), kind,
                        "10"], check=True)
        model = GenerativeModel.load(str(path))
        model.train(source(data), learning_rate=0.01, epochs=30,
                    batch_size=64)
        models[kind] = model
    return models


def test_classes_have_no_constructor():
    for cls in (GenerativeModel, GenerativeDecoder):
        with pytest.raises(TypeError):
            cls()


@pytest.mark.parametrize("kind", ["contextual", "dyadic"])
def test_trained_models_continue_the_cycle(cycle_models, kind):
    model = cycle_models[kind]
    assert model.generate([3, 4, 5], max_predictions=6, beam_width=2) == [
        6, 7, 8, 9, 0, 1]
    assert model.generate([3, 4, 5], max_predictions=6, beam_width=2) == \
        model.generate([3, 4, 5], [], 6, 2)


def test_streaming_yields_growing_chunks(cycle_models):
    model = cycle_models["dyadic"]
    decoder = model.streaming_generate([3, 4, 5], prediction_chunk_size=4,
                                       max_predictions=12, beam_width=3)
    assert iter(decoder) is decoder
    chunks = list(decoder)
    assert [len(c) for c in chunks] == [4, 8, 12]
    assert chunks[0] == [6, 7, 8, 9]
    for _ in range(2):
        with pytest.raises(StopIteration):
            next(decoder)

    assert model.generate([3, 4, 5], max_predictions=0, beam_width=2) == []
    for chunk, most in ((4, 0), (0, 5)):
        decoder = model.streaming_generate(
            [3], prediction_chunk_size=chunk, max_predictions=most,
            beam_width=2)
        with pytest.raises(StopIteration):
            next(decoder)


def test_decoder_outlives_its_model(untrained):
    expected = untrained.generate([1, 2], max_predictions=4, beam_width=2)
    decoder = untrained.streaming_generate(
        [1, 2], prediction_chunk_size=2, max_predictions=4, beam_width=2)
    del untrained
    gc.collect()
    assert list(decoder)[-1] == expected


@pytest.mark.parametrize("call", [
    lambda m: m.generate([3, 4, 5], beam_width=2),  # max_predictions missing
    lambda m: m.generate("345", max_predictions=2, beam_width=1),
    lambda m: m.generate(b"345", max_predictions=2, beam_width=1),
    lambda m: m.generate([-1], max_predictions=2, beam_width=1),
    lambda m: m.generate([2**32], max_predictions=2, beam_width=1),
    lambda m: m.generate([1], max_predictions=2.0, beam_width=1),
    lambda m: m.generate([1], max_predictions=2, beam_width=1, colour=3),
    lambda m: m.save(filename="x"),
    # As unpickling does: on a fresh, not yet initialised object.
    lambda m: GenerativeModel.__new__(GenerativeModel).__setstate__("x"),
    lambda m: m.train(None),
])
def test_refused_arguments_raise_type_error(untrained, call):
    with pytest.raises(TypeError):
        call(untrained)


@pytest.mark.parametrize("epochs", [-1, 2**32, 5.0])
def test_epochs_must_be_a_32_bit_count(untrained, tmp_path, epochs):
    with pytest.raises(TypeError):
        untrained.train(source(cycle_file(tmp_path, 10)), epochs=epochs)


def test_accepted_argument_forms(untrained, tmp_path):
    assert untrained.generate((3, 4), max_predictions=2, beam_width=1) == \
        untrained.generate([3, 4], max_predictions=2, beam_width=1)
    # The widest count keeps every candidate without reserving room for it.
    assert len(untrained.generate([3, 4], max_predictions=2,
                                  beam_width=2**64 - 1)) == 2
    history = untrained.train(source(cycle_file(tmp_path, 10, lines=10)),
                              learning_rate=1, epochs=1, batch_size=64)
    assert "train_loss" in history


def test_train_with_defaults_runs_five_epochs(untrained, tmp_path):
    history = untrained.train(source(cycle_file(tmp_path, 10, lines=20)))
    assert len(history["train_loss"]) == 5
    with pytest.raises(TypeError, match="callbacks must not contain None."):
        untrained.train(source(cycle_file(tmp_path, 10)), callbacks=[None])


def test_chunked_training_calls_back_once_per_batch(write_generative,
                                                    tmp_path):
    model = GenerativeModel.load(str(write_generative("dyadic", 10)))

    class Batches(tovel_train.callbacks.Callback):
        count = 0

        def on_batch_end(self):
            Batches.count += 1

    class Comm(tovel_train.Communication):
        calls = 0

        def communicate(self, model):
            Comm.calls += 1

        def min_num_batches(self, n):
            return n

        def broadcast_metrics(self, metrics):
            return metrics

    # 200 lines of 12 ids are 1800 samples: 29 batches of 64 per epoch.
    model.train(source(cycle_file(tmp_path, 10)), learning_rate=0.01,
                epochs=2, batch_size=64, max_in_memory_batches=2,
                callbacks=[Batches()], comm=Comm())
    assert Batches.count == 58
    assert Comm.calls == 58


def test_save_load_and_pickle_give_independent_equal_models(
        untrained, tmp_path):
    path = tmp_path / "saved.bin"
    untrained.save(str(path))
    loaded = GenerativeModel.load(filename=str(path))
    assert path.read_bytes() == untrained.__getstate__()
    args = dict(input_tokens=[1, 2, 3], max_predictions=5, beam_width=3)
    expected = untrained.generate(**args)
    for copy_of in (loaded, pickle.loads(pickle.dumps(untrained)),
                    copy.deepcopy(untrained)):
        assert copy_of.generate(**args) == expected
    assert untrained.model is untrained.model

    twin = copy.deepcopy(untrained)
    twin.train(source(cycle_file(tmp_path, 16)), learning_rate=0.1, epochs=3,
               batch_size=64)
    assert untrained.generate(**args) == expected
    assert twin.generate(**args) != expected


@pytest.mark.parametrize("options, repeats", [
    (["--exempt", "0,1,2"], True),
    (["--gated", "0,1,2", "--threshold", "0.5"], True),
    (["--gated", "0,1,2", "--threshold", "1.01"], False),
    ([], False),
])
def test_repetition_filter_on_a_short_cycle(write_generative, tmp_path,
                                            options, repeats):
    # Room beyond the cycle's ids, so filtered ids have somewhere to go.
    model = GenerativeModel.load(str(write_generative("dyadic", 10, *options)))
    model.train(source(cycle_file(tmp_path, 3)), learning_rate=0.01,
                epochs=30, batch_size=64)
    ids = model.generate([0, 1, 2], max_predictions=6, beam_width=1)
    if repeats:
        assert ids == [0, 1, 2, 0, 1, 2]
    else:
        # No id repeats within the 6 ids before it (input included).
        seq = [0, 1, 2] + ids
        for i in range(3, len(seq)):
            assert seq[i] not in seq[max(0, i - 6):i]


def test_core_errors_keep_their_text(untrained, write_generative, tmp_path):
    for width, temperature, tokens, message in (
            (0, None, [1], "Beam width must be at least 1."),
            (1, 0.0, [1], "Temperature must be a positive finite number."),
            (1, None, [16],
             "input_tokens: token id 16 is not below the vocabulary size "
             r"\(16\): token ids run from 0 to 15\.")):
        with pytest.raises(ValueError, match=message):
            untrained.generate(tokens, max_predictions=2, beam_width=width,
                               temperature=temperature)
    data = source(cycle_file(tmp_path, 10))
    with pytest.raises(ValueError,
                       match="max_in_memory_batches must be at least 1."):
        untrained.train(data, max_in_memory_batches=0)
    contextual = GenerativeModel.load(str(write_generative("contextual", 10)))
    with pytest.raises(RuntimeError, match="Streaming data loading is not "
                       "implemented for ContextualModel"):
        contextual.train(data, max_in_memory_batches=10)

    cut = tmp_path / "cut.bin"
    cut.write_bytes(untrained.__getstate__()[:-10])
    with pytest.raises(RuntimeError, match="^" + re.escape(
            f"File '{cut}' is not a saved generative model or is damaged: "
            "Failed to read ")):
        GenerativeModel.load(str(cut))
    missing = tmp_path / "missing.bin"
    with pytest.raises(RuntimeError,
                       match=f"^Unable to open input file '{missing}'"):
        GenerativeModel.load(str(missing))


def test_generation_does_not_depend_on_the_thread_count(write_generative):
    path = write_generative("dyadic", 1000)
    script = (
        "import sys; from _velmora.tovel import GenerativeModel; "
        "m = GenerativeModel.load(sys.argv[1]); "
        "print(m.generate([5, 900, 13, 77, 2, 640], max_predictions=12, "
        "beam_width=4, temperature=0.7))")
    outputs = []
    for threads in ("1", "4"):
        env = dict(os.environ, OMP_NUM_THREADS=threads,
                   PYTHONPATH=os.pathsep.join(sys.path))
        outputs.append(subprocess.run(
            [sys.executable, "-c", script, str(path)], env=env, check=True,
            capture_output=True, text=True).stdout)
    assert outputs[0] == outputs[1]
    assert len(json.loads(outputs[0])) == 12


@pytest.mark.parametrize("kind", ["contextual", "dyadic"])
def test_a_low_temperature_keeps_the_greedy_order(write_generative, kind):
    # At 0.05 every p^(1/T) of an untrained 1,000-id row underflows to 0.
    model = GenerativeModel.load(str(write_generative(kind, 1000)))
    for tokens in ([5, 900, 13], [77, 2, 640, 31]):
        cold = model.generate(tokens, max_predictions=4, beam_width=1,
                              temperature=0.05)
        assert cold == model.generate(tokens, max_predictions=4, beam_width=1)
        assert len(set(tokens + cold)) == len(tokens) + len(cold)


def temperature_band():
    """Temperatures from the smallest float up to 1e12: a geometric sweep,
    every step of 0.0001 from 0.067 to 0.072 (where an untrained 1,000-id
    row's largest power is subnormal), a close sweep around the smallest
    temperature whose reciprocal is finite, and high temperatures, where the
    powers of an untrained row's close entries lie within a float's rounding
    of each other."""
    import numpy as np
    band = list(np.geomspace(1e-45, 1.0, 301))
    band += [0.067 + i * 0.0001 for i in range(51)]
    band += list(np.geomspace(2.5e-39, 3.5e-39, 41))
    band += [float(np.finfo(np.float32).tiny), 1e-38, 1e-30, 1e-20, 0.01,
             0.05, 0.1, 0.5, 0.9, 1.0]
    band += list(np.geomspace(1.0, 1e12, 49)) + [1.4e3, 3e3, 1e7, 3e11]
    return band


def reciprocal_is_finite(temperature):
    import numpy as np
    t = np.float32(temperature)
    with np.errstate(divide="ignore", over="ignore"):
        return t > 0 and bool(np.isfinite(np.float32(1) / t))


@pytest.mark.parametrize("kind", ["contextual", "dyadic"])
def test_with_width_1_every_temperature_decodes_greedily(write_generative,
                                                        kind):
    model = GenerativeModel.load(str(write_generative(kind, 1000)))
    inputs = ([5, 900, 13], [77, 2, 640, 31], [1, 2, 3], list(range(3, 40)))
    greedy = [model.generate(tokens, max_predictions=4, beam_width=1)
              for tokens in inputs]
    refused = wrong = 0
    for temperature in temperature_band():
        if not reciprocal_is_finite(temperature):
            with pytest.raises(ValueError, match="^Temperature "):
                model.generate(inputs[0], max_predictions=4, beam_width=1,
                               temperature=temperature)
            refused += 1
            continue
        for tokens, expected in zip(inputs, greedy):
            ids = model.generate(tokens, max_predictions=4, beam_width=1,
                                 temperature=temperature)
            assert ids == expected, (temperature, tokens)
    # Both sides of the bound were met.
    assert 0 < refused < len(temperature_band()) // 2


# What widths 2, 3 and 5 decoded before tempering moved to double-precision
# logarithms, at every temperature from 0.1 to 10 below, for the untrained
# 1,000-id models and the inputs 3 ... 39, [5, 900, 13] and [77, 2, 640, 31].
# The one exception: the dyadic model scores [.., 279, 43] and [.., 43, 279]
# after 3 ... 39 exactly alike (its windows hold sets of ids), and single
# precision rounding put one or the other first at 4.5 and 10.
WIDER_BEAM_IDS = {
    ("contextual", 2): ["279 43", "279 43", "43 279"],
    ("contextual", 3): ["839 43 279 913", "839 43 279 913", "839 43 279 913"],
    ("contextual", 5): ["839 43 279 913", "839 43 279 913", "913 43 279 839"],
    ("dyadic", 2): ["43 279", "43 279", "43 279"],
    ("dyadic", 3): ["839 43 279 913", "839 43 279 913", "839 43 279 913"],
    ("dyadic", 5): ["43 839 279 913", "43 839 279 913", "43 839 279 913"],
}


@pytest.mark.parametrize("kind", ["contextual", "dyadic"])
def test_wider_beams_keep_their_ids_at_moderate_temperatures(write_generative,
                                                           kind):
    model = GenerativeModel.load(str(write_generative(kind, 1000)))
    inputs = (list(range(3, 40)), [5, 900, 13], [77, 2, 640, 31])
    for width in (2, 3, 5):
        expected = [[int(i) for i in ids.split()]
                    for ids in WIDER_BEAM_IDS[kind, width]]
        for temperature in (0.1, 0.15, 0.2, 0.3, 0.5, 0.7, 1.0, 1.4, 2.0, 3.0,
                            4.5, 7.0, 10.0):
            for tokens, first in zip(inputs, expected):
                ids = model.generate(tokens, max_predictions=6,
                                     beam_width=width, temperature=temperature)
                # The untrained models continue alike whatever came first.
                rest = [i for i in (839, 913, 220, 487) if i not in first]
                assert ids == first + rest, (width, temperature, tokens)


def test_a_temperature_whose_reciprocal_overflows_is_refused(untrained):
    import numpy as np
    zero, one = np.float32(0), np.float32(1)
    smallest = one / np.finfo(np.float32).max
    while not reciprocal_is_finite(smallest):
        smallest = np.nextafter(smallest, one)
    while reciprocal_is_finite(np.nextafter(smallest, zero)):
        smallest = np.nextafter(smallest, zero)
    below = float(np.nextafter(smallest, zero))
    for temperature in (1e-45, 1e-40, 2.9e-39, below):
        for call in (lambda: untrained.generate(
                [1], max_predictions=2, beam_width=1, temperature=temperature),
                     lambda: untrained.streaming_generate(
                [1], prediction_chunk_size=1, max_predictions=2, beam_width=1,
                temperature=temperature)):
            with pytest.raises(ValueError, match=r"^Temperature is too small: "
                               r"1 / temperature must be a finite "
                               r"single-precision number\.$"):
                call()
    # The smallest accepted temperature decodes.
    assert len(untrained.generate([1], max_predictions=2, beam_width=1,
                                  temperature=float(smallest))) == 2


# The contextual file ends with the featurizer's long, pair and recent window
# lengths and vocabulary size (uint32 each) and two flag bytes, then two
# empty sets and the threshold.
FEATURIZER_AT = {"long": -38, "pair": -34, "recent": -30, "vocab": -26}


@pytest.mark.parametrize("field, value", [
    ("recent", 2**24 + 4), ("recent", 2**31), ("vocab", 2**32 - 1),
    ("vocab", 9), ("long", 0), ("pair", 0), ("recent", 0), ("long", 11)])
def test_featurizer_settings_unlike_the_network_are_refused_at_load(
        write_generative, field, value):
    data = GenerativeModel.load(
        str(write_generative("contextual", 10))).__getstate__()
    at = len(data) + FEATURIZER_AT[field]
    assert [struct.unpack_from("<I", data, len(data) + FEATURIZER_AT[f])[0]
            for f in ("long", "pair", "recent", "vocab")] == [8, 3, 4, 10]
    damaged = bytearray(data)
    struct.pack_into("<I", damaged, at, value)
    with pytest.raises(ValueError, match="^Saved featurizer's .+"):
        GenerativeModel.__new__(GenerativeModel).__setstate__(bytes(damaged))


def test_a_pair_window_beyond_the_long_window_is_refused_at_load(
        write_generative):
    data = GenerativeModel.load(
        str(write_generative("contextual", 1000))).__getstate__()
    at = len(data) + FEATURIZER_AT["pair"]
    assert struct.unpack_from("<I", data, len(data) + FEATURIZER_AT["long"]) \
        == (8,)

    def with_pair(value):
        damaged = bytearray(data)
        struct.pack_into("<I", damaged, at, value)
        model = GenerativeModel.__new__(GenerativeModel)
        model.__setstate__(bytes(damaged))
        return model

    for value in (0, 9, 100, 2**31, 2**32 - 1):
        with pytest.raises(ValueError, match=(
                f"^Saved featurizer's pair window of {value} tokens is not "
                r"between 1 and the long window of 8 tokens\.$")):
            with_pair(value)
    # Every length up to the long window loads and decodes.
    for value in range(1, 9):
        assert len(with_pair(value).generate(
            list(range(40)), max_predictions=3, beam_width=2)) == 3


def test_dyadic_input_columns_the_transformation_lacks_are_refused_at_load(
        write_generative):
    data = GenerativeModel.load(
        str(write_generative("dyadic", 12, "--prompt"))).__getstate__()
    # The transformation's prompt column and the network's prompt input.
    name = struct.pack("<Q", 6) + b"prompt"
    places = [i for i in range(len(data)) if data.startswith(name, i)]
    assert len(places) == 2
    for at in places:
        damaged = data[:at + 8] + b"pbompt" + data[at + 14:]
        with pytest.raises(ValueError, match="is not a column the interval "
                           "transformation makes"):
            GenerativeModel.__new__(GenerativeModel).__setstate__(damaged)
