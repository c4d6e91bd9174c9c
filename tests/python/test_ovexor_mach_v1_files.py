"""First-generation MACH models through Ovexor: they cannot be archived, and
migrate_to_v2 turns them into second-generation models that answer alike and
then save, load and pickle with their balancing samples."""

import pickle

import pytest

import _velmora
from test_ovexor_mach import mach_model, quiet_options, write_label_csv

tovel = _velmora.tovel
dataset = _velmora.dataset

V1_REFUSAL = "^To archive is not supported for v1 mach.$"

ROWS = [{"text": f"w{label}x{variant} common{label * 3 % 50}"}
        for label in range(20) for variant in range(3)] + [
    {"text": "common7 common9"}, {"text": "unseen words only"},
    {"text": ""}]


@pytest.fixture(scope="module")
def train_csv(tmp_path_factory):
    folder = tmp_path_factory.mktemp("ovexor_mach_v1")
    return write_label_csv(folder / "train.csv", 400, 20, seed=11)


def trained_v1(train_csv, rlhf):
    options = {"v1": True}
    if rlhf:
        options.update(rlhf=True, rlhf_balancing_docs=8,
                       rlhf_balancing_samples_per_doc=3)
    model = mach_model(output_dim=40, num_hashes=2, **options)
    model.train(dataset.FileDataSource(train_csv), learning_rate=0.01,
                epochs=2, options=quiet_options())
    return model


def test_a_first_generation_model_cannot_be_archived(train_csv, tmp_path):
    model = trained_v1(train_csv, rlhf=False)
    assert model.is_v1() is True

    path = tmp_path / "existing.tovel"
    path.write_bytes(b"earlier bytes")
    with pytest.raises(ValueError, match=V1_REFUSAL):
        model.save(str(path))
    with pytest.raises(ValueError, match=V1_REFUSAL):
        model.checkpoint(str(path))
    with pytest.raises(ValueError, match=V1_REFUSAL):
        pickle.dumps(model)
    assert path.read_bytes() == b"earlier bytes"
    assert model.is_v1() is True


@pytest.mark.parametrize("rlhf", [False, True])
def test_migration_keeps_predictions_and_archives_them(train_csv, tmp_path,
                                                       rlhf):
    model = trained_v1(train_csv, rlhf)
    before = model.predict_batch(ROWS, top_k=5)

    assert model.migrate_to_v2() is None
    assert model.is_v1() is False
    assert model.predict_batch(ROWS, top_k=5) == before

    path = str(tmp_path / "migrated.tovel")
    model.save(path)
    loaded = tovel.Ovexor.load(path)
    unpickled = pickle.loads(pickle.dumps(model))
    for copy in (loaded, unpickled):
        assert copy.is_v1() is False
        assert copy.predict_batch(ROWS, top_k=5) == before

    # Both copies read the same bytes, the store (or none) with the rest.
    assert pickle.dumps(loaded) == pickle.dumps(unpickled)
    for copy in (model, loaded, unpickled):
        if rlhf:
            assert copy.associate([("w1x0", "w2x0")], n_buckets=2) is None
        else:
            with pytest.raises(RuntimeError,
                               match="not configured to support rlhf"):
                copy.associate([("w1x0", "w2x0")], n_buckets=2)

    # A second migration converts nothing.
    saved = pickle.dumps(loaded)
    assert loaded.migrate_to_v2() is None
    assert loaded.is_v1() is False
    assert pickle.dumps(loaded) == saved
    saved = pickle.dumps(model)
    assert model.migrate_to_v2() is None
    assert model.is_v1() is False
    assert pickle.dumps(model) == saved


def test_migration_of_other_backends_changes_nothing(train_csv):
    for model in (mach_model(output_dim=40),
                  tovel.Ovexor(data_types={"text": tovel.types.text(),
                                           "label": tovel.types.categorical()},
                               target="label", n_target_classes=4,
                               integer_target=True,
                               options={"input_dim": 1000,
                                        "embedding_dimension": 8})):
        saved = pickle.dumps(model)
        assert model.migrate_to_v2() is None
        assert model.is_v1() is False
        assert pickle.dumps(model) == saved
