import pytest

import _velmora

train = _velmora.tovel.train


@pytest.fixture
def model(write_model):
    return _velmora.tovel.nn.Model.load(str(write_model()))


def test_train_submodule_in_the_built_module():
    assert train.__name__ == "_velmora.tovel.train"
    assert train.callbacks.__name__ == "_velmora.tovel.train.callbacks"
    assert train.Communication.__module__ == "_velmora.tovel.train"
    assert train.callbacks.LinearLR.__module__ == "_velmora.tovel.train.callbacks"
    # The compression submodule still follows.
    assert _velmora.tovel.compression.__name__ == "_velmora.tovel.compression"


def test_trainer_from_a_loaded_model_has_no_training_api(model):
    trainer = train.Trainer(model, 0, 4)
    assert not hasattr(trainer, "train")
    for bad in [dict(gradient_update_interval=2.5),
                dict(freeze_hash_tables_epoch=-1),
                dict(gradient_update_interval=4294967296)]:
        with pytest.raises(TypeError):
            train.Trainer(model, **bad)
    with pytest.raises(TypeError, match="No constructor defined"):
        train.callbacks.LearningRateScheduler()
