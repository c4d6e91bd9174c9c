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


def _train_csv(tmp_path):
    path = tmp_path / "train.csv"
    path.write_text("text,label\n" + "".join(
        f"word{i % 4} common{i % 3},{i % 4}\n" for i in range(32)))
    return str(path)


@pytest.mark.parametrize("streaming", [False, True])
@pytest.mark.parametrize("hook", ["on_batch_begin", "on_batch_end",
                                  "on_epoch_end"])
def test_a_callback_that_trains_the_model_again_leaves_the_call_its_epochs(
        tmp_path, hook, streaming):
    # Each nested call moves the model's epoch count; the outer call still
    # runs every epoch it was asked for.
    tovel = _velmora.tovel
    types = tovel.types
    path = _train_csv(tmp_path)
    model = tovel.Ovexor(
        data_types={"text": types.text(), "label": types.categorical()},
        target="label", n_target_classes=4, integer_target=True,
        options={"input_dim": 64, "embedding_dimension": 4})
    options = tovel.TrainOptions()
    options.verbose = False
    options.batch_size = 8
    if streaming:
        options.max_in_memory_batches = 2
    nested = []

    def again(self):
        if not nested:
            nested.append(model.train(
                _velmora.dataset.FileDataSource(path), 0.01, 1,
                options=options))

    epochs = []
    Again = type("Again", (train.callbacks.Callback,), {
        hook: again, "on_epoch_begin": lambda self: epochs.append(1)})
    history = model.train(_velmora.dataset.FileDataSource(path), 0.01, 3,
                          callbacks=[Again()], options=options)
    assert nested and len(epochs) == 3
    assert len(history["epoch_times"]) == 3


def test_a_retriever_callback_that_trains_it_again_leaves_the_call_its_epochs(
        tmp_path):
    path = tmp_path / "docs.csv"
    path.write_text("id,text\n" + "".join(
        f"{i},abcdef{i} common\n" for i in range(8)))
    retriever = (_velmora.tovel.MachConfig().text_col("text").id_col("id")
                 .n_buckets(8).n_hashes(2).emb_dim(4).text_feature_dim(64)
                 .build())
    nested = []

    class Again(train.callbacks.Callback):
        def on_batch_begin(self):
            if not nested:
                nested.append(retriever.train(str(path), 0.01, 2,
                                              verbose=False))

    history = retriever.train(str(path), 0.01, 3, callbacks=[Again()],
                              verbose=False)
    assert nested and len(history["epoch_times"]) == 3
