"""The first-generation MACH backend ("v1") through tovel.Ovexor: the
multi-model functions and the data-source forms of association. Its other
behaviour is tested in C++ (OVEXMachClassifierTest.cc)."""

import pytest

import _velmora
from test_ovexor_mach import (classification_model, mach_model, not_supported,
                              quiet_options, write_label_csv)

tovel = _velmora.tovel
dataset = _velmora.dataset

WARNING = ("Warning: using precision/recall with associate_train can cause "
           "skewed results since the association samples may not have a true "
           "label.")


def v1_model(**options):
    return mach_model(v1=True, **options)


def small_batches():
    options = quiet_options()
    options.batch_size = 32
    return options


@pytest.fixture(scope="module")
def trained(tmp_path_factory):
    """A v1 model and a second-generation one trained on the same rows."""
    csv = write_label_csv(tmp_path_factory.mktemp("mach_v1") / "train.csv",
                          800, 20, seed=7)
    _velmora.set_seed(2)
    models = []
    for model in (v1_model(), mach_model()):
        model.train(dataset.FileDataSource(csv), learning_rate=0.02, epochs=4,
                    options=small_batches())
        models.append(model)
    return models, csv


def same_predictions(got, expected):
    assert len(got) == len(expected)
    for row, want in zip(got, expected):
        assert [label for label, _ in row] == [label for label, _ in want]
        assert [s for _, s in row] == pytest.approx([s for _, s in want],
                                                    rel=1e-6)


def test_parallel_inference_decodes_both_generations(trained):
    (v1, v2), _ = trained
    assert v1.is_v1() and not v2.is_v1()
    for batch in ([{"text": "w3x0 common1"}],
                  [{"text": f"w{i}x1 common{i}"} for i in range(7)]):
        results = tovel.Ovexor.parallel_inference([v1, v2, v1], batch,
                                                  top_k=3)
        assert len(results) == 3
        same_predictions(results[0], v1.predict_batch(batch, top_k=3))
        same_predictions(results[1], v2.predict_batch(batch, top_k=3))
        assert results[2] == results[0]
        # Distinct models: one sample runs the models side by side, a
        # longer batch one model after another.
        results = tovel.Ovexor.parallel_inference([v2, v1], batch, top_k=3)
        same_predictions(results[0], v2.predict_batch(batch, top_k=3))
        same_predictions(results[1], v1.predict_batch(batch, top_k=3))
    # The first generation learned its rows too.
    top = tovel.Ovexor.parallel_inference([v1], [{"text": "w5x0 w5x1 w5x2"}])
    assert top[0][0][0][0] == 5

    with pytest.raises(ValueError, match=(
            "^Cannot perform parallel inference on non mach model.$")):
        tovel.Ovexor.parallel_inference([v1, classification_model()],
                                        [{"text": "a"}])


def test_label_probes_refuse_the_first_generation(trained):
    (v1, v2), _ = trained
    one_hash = mach_model(num_hashes=1)
    batch = [{"text": "w3x0"}]
    for call in [
            lambda: tovel.Ovexor.label_probe_multiple_mach([v1], batch),
            lambda: tovel.Ovexor.label_probe_multiple_mach([one_hash, v1],
                                                           batch),
            lambda: tovel.Ovexor.label_probe_multiple_shards(
                [[one_hash], [v1]], batch)]:
        with pytest.raises(ValueError, match=(
                "^Cannot perform decoding on non mach model.$")):
            call()


def test_methods_the_first_generation_does_not_offer(trained):
    _, csv = trained
    model = v1_model(rlhf=True)
    source = dataset.FileDataSource(csv)
    for name, call in [
            ("insert_new_doc_ids", lambda: model.insert_new_doc_ids(source)),
            ("cold_start_with_balancing_samples",
             lambda: model.cold_start_with_balancing_samples(
                 source, ["text"], [], 0.01, 1, verbose=False))]:
        with pytest.raises(RuntimeError, match=not_supported(name)):
            call()


def feedback_model(csv, seed):
    _velmora.set_seed(seed)
    model = v1_model(output_dim=100, num_hashes=4, input_dim=5000,
                     embedding_dimension=64)
    model.train(dataset.FileDataSource(csv), learning_rate=0.02, epochs=4,
                options=small_batches())
    return model


def known_labels(model):
    return sum(model.predict({"text": f"w{label}x0 w{label}x1 w{label}x2"},
                             top_k=1)[0][0] == label for label in range(20))


def feedback_pairs():
    """Twenty unseen one-word queries, each towards one label's own words."""
    return [(f"query{i}", f"w{(i * 7) % 20}x0 w{(i * 7) % 20}x1")
            for i in range(20)]


def first_hits(model, pairs):
    hits = 0
    for i, (query, _) in enumerate(pairs):
        top = model.predict({"text": query}, top_k=1)
        hits += bool(top) and top[0][0] == (i * 7) % 20
    return hits


def test_associate_train_data_source_needs_no_store(trained, capfd):
    _, csv = trained
    model = feedback_model(csv, seed=3)
    pairs = feedback_pairs()
    capfd.readouterr()
    history = model.associate_train_data_source(
        dataset.FileDataSource(csv), pairs, n_buckets=4,
        n_association_samples=16, learning_rate=0.02, epochs=1,
        metrics=["hash_precision@1", "loss", "precision@1", "recall@2"],
        options=small_batches())
    # One warning per metric over class ids, none for the others.
    assert capfd.readouterr().err.splitlines() == [WARNING, WARNING]
    assert {"train_hash_precision@1", "train_loss", "train_precision@1",
            "train_recall@2"} <= set(history)
    assert first_hits(model, pairs) >= 18
    # The balancing rows kept what the model knew.
    assert known_labels(model) >= 19

    with pytest.raises(ValueError, match=(
            r"^Invalid metric 'precision@0'. Please use precision@k, "
            r"recall@k, or loss.$")):
        model.associate_train_data_source(
            dataset.FileDataSource(csv), pairs, 2, 4, 0.01, 1,
            ["precision@0"], quiet_options())


def test_associate_cold_start_data_source(trained, tmp_path):
    _, csv = trained
    docs = tmp_path / "docs.csv"
    with open(docs, "w") as f:
        f.write("title,body,label\n")
        for label in range(20):
            f.write(f"w{label}x0,w{label}x1 w{label}x2 common{label},{label}\n")
    model = feedback_model(csv, seed=4)
    pairs = feedback_pairs()
    history = model.associate_cold_start_data_source(
        dataset.FileDataSource(str(docs)), ["title"], ["body"], pairs, 4, 16,
        0.02, 1, ["hash_recall@2"], small_batches())
    assert "train_hash_recall@2" in history
    assert first_hits(model, pairs) >= 18
    assert known_labels(model) >= 19

    with pytest.raises(ValueError, match="^Unable to find column with name 'nothing'"):
        model.associate_cold_start_data_source(
            dataset.FileDataSource(str(docs)), ["nothing"], [], pairs, 2, 4,
            0.01, 1, [], quiet_options())
