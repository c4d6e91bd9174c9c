import random

import pytest

import _velmora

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


def type_error(call):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        call()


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
