import math
import os
import pickle

import numpy as np
import pytest

from _velmora.tovel import nn
from _velmora.tovel.nn import Model, optimizers


@pytest.fixture
def model_file(write_model):
    return write_model()


@pytest.fixture
def model(model_file):
    return Model.load(str(model_file))


def test_loaded_model_reports_its_size_version_and_gradients(model):
    n = model.num_params()
    # 50x32 + 32, layer norm 2x32, 32x40 + 40.
    assert n == 50 * 32 + 32 + 2 * 32 + 32 * 40 + 40
    # The library version alone: saved files name no commit.
    assert model.velmora_version() == "0.7.39"
    grads = model.get_gradients()
    assert grads.dtype == np.float32 and grads.shape == (n,)
    assert grads.flags.c_contiguous
    assert not grads.any()


def test_set_gradients_casts_and_refuses_bad_shapes_without_change(model):
    n = model.num_params()
    values = [float(i) / 7 for i in range(n)]
    model.set_gradients(values)
    expected = np.array(values, dtype=np.float32)
    assert np.array_equal(model.get_gradients(), expected)

    with pytest.raises(ValueError, match=r"^Expected grads to be flattened\.$"):
        model.set_gradients(np.zeros((2, n // 2), dtype=np.float32))
    with pytest.raises(ValueError) as error:
        model.set_gradients(np.zeros(n + 1, dtype=np.float32))
    assert str(error.value) == (
        f"Expected {n} parameters in setValues, but received {n + 1} parameters.")
    assert np.array_equal(model.get_gradients(), expected)

    # The returned array owns its values: writing to it changes nothing.
    grads = model.get_gradients()
    grads[:] = 0
    assert np.array_equal(model.get_gradients(), expected)


@pytest.mark.parametrize("cls", [Model, optimizers.Optimizer])
def test_classes_without_constructor(cls):
    with pytest.raises(TypeError, match=r": No constructor defined!$"):
        cls()


def test_save_load_save_gives_the_same_bytes(model, tmp_path):
    first, second = tmp_path / "a.bin", tmp_path / "b.bin"
    model.save(str(first))
    assert os.path.exists(str(first) + ".metadata")
    loaded = Model.load(str(first))
    loaded.save(str(second), save_metadata=False)
    assert not os.path.exists(str(second) + ".metadata")
    assert first.read_bytes() == second.read_bytes()
    assert model.__getstate__() == first.read_bytes()
    assert loaded.num_params() == model.num_params()
    assert loaded.velmora_version() == model.velmora_version()


def test_file_bytes_unpickle_to_the_same_model(model_file):
    # Reads every archive node kind through the registrations of the built
    # module.
    data = model_file.read_bytes()
    copy = Model.__new__(Model)
    copy.__setstate__(data)
    assert copy.__getstate__() == data
    assert pickle.loads(pickle.dumps(copy)).__getstate__() == data
    for cut in [0, 1, 8, len(data) // 2, len(data) - 1]:
        with pytest.raises(RuntimeError):
            Model.__new__(Model).__setstate__(data[:cut])
    with pytest.raises(TypeError):
        Model.__new__(Model).__setstate__(bytearray(data))


def test_pickle_carries_optimizer_state_only_after_checkpoint(model, tmp_path):
    n = model.num_params()
    plain = len(model.__getstate__())
    model.set_gradients(np.ones(n, dtype=np.float32))
    model.checkpoint(str(tmp_path / "ckpt.bin"))
    # Adam keeps two moments per parameter.
    assert len(model.__getstate__()) >= plain + 8 * n
    assert model.__getstate__() == (tmp_path / "ckpt.bin").read_bytes()
    restored = pickle.loads(pickle.dumps(model))
    assert restored.num_params() == n
    model.save(str(tmp_path / "plain.bin"))
    assert len(model.__getstate__()) == plain


def test_change_optimizer_replaces_every_ops_state(model, tmp_path):
    n = model.num_params()
    model.set_gradients(np.ones(n, dtype=np.float32))
    model.checkpoint(str(tmp_path / "adam.bin"))
    with_adam = len(model.__getstate__())
    model.change_optimizer(optimizers.SGD(grad_clip=5))
    model.checkpoint(str(tmp_path / "sgd.bin"))
    # No op keeps Adam moments after the change.
    assert len(model.__getstate__()) < with_adam - 8 * n + 1024
    model.change_optimizer(optimizers.Adam())
    assert len(model.__getstate__()) == with_adam
    with pytest.raises(TypeError):
        model.change_optimizer(None)


def test_other_model_methods(model):
    model.disable_sparse_parameter_updates()
    model.enable_sparse_parameter_updates()
    model.freeze_hash_tables()
    model.unfreeze_hash_tables()
    model.freeze_hash_tables(insert_labels_if_not_found=False)
    assert "insert_labels_if_not_found: bool = True" in Model.freeze_hash_tables.__doc__


def test_load_of_a_missing_file(tmp_path):
    path = str(tmp_path / "missing.bin")
    with pytest.raises(RuntimeError, match=f"^Unable to open input file '{path}'$"):
        Model.load(path)


# ---------------------------------------------------------------- optimizers


def test_optimizer_classes_and_arguments():
    assert issubclass(optimizers.Adam, optimizers.Optimizer)
    assert issubclass(optimizers.SGD, optimizers.Optimizer)
    for made in [optimizers.Adam(), optimizers.Adam(0.8, 0.99, 1e-8),
                 optimizers.Adam(eps=1), optimizers.SGD(), optimizers.SGD(5),
                 optimizers.SGD(grad_clip=None), optimizers.SGD(grad_clip=5.0)]:
        assert isinstance(made, optimizers.Optimizer)
    with pytest.raises(TypeError):
        optimizers.Adam(beta1="0.9")


@pytest.mark.parametrize("kwargs", [
    {"beta1": 1.0}, {"beta1": -0.1}, {"beta2": 1.0}, {"beta2": math.nan},
    {"eps": 0.0}, {"eps": -1e-7}, {"eps": math.nan},
])
def test_adam_refuses_settings_that_make_nan(kwargs):
    with pytest.raises(ValueError):
        optimizers.Adam(**kwargs)


@pytest.mark.parametrize("clip", [-1.0, math.nan])
def test_sgd_refuses_negative_or_nan_clip(clip):
    with pytest.raises(ValueError):
        optimizers.SGD(grad_clip=clip)


# -------------------------------------------------------------------- tensor


def test_dense_tensor():
    values = np.arange(8, dtype=np.float32).reshape(2, 4)
    t = nn.Tensor(values)
    assert len(t) == 2
    assert np.array_equal(t.activations, values) and t.activations.shape == (2, 4)
    assert t.active_neurons is None and t.gradients is None
    g = nn.Tensor(values, with_grad=True).gradients
    assert g.shape == (2, 4) and not g.any()
    # Nested lists convert.
    assert np.array_equal(nn.Tensor([[1.0, 2.0]]).activations, [[1.0, 2.0]])
    rows = list(t)
    assert len(rows) == len(t)
    with pytest.raises(IndexError):
        t[2]
    with pytest.raises(TypeError):
        t[-1]


def test_sparse_tensor():
    indices = np.array([[0, 1], [2, 3], [9, 4]], dtype=np.uint32)
    values = np.array([[1, 2], [3, 4], [5, 6]], dtype=np.float32)
    t = nn.Tensor(indices, values, 10)
    assert np.array_equal(t.active_neurons, indices)
    assert t.active_neurons.dtype == np.uint32
    assert np.array_equal(t.activations, values)
    assert len(list(t)) == 3

    bad = indices.copy()
    bad[1, 0] = 10
    with pytest.raises(ValueError, match=r"^Invalid index 10 for tensor with dimension 10\.$"):
        nn.Tensor(bad, values, 10)


@pytest.mark.parametrize("args, message", [
    ((np.zeros(3, dtype=np.uint32), np.zeros((3, 1), dtype=np.float32), 10),
     "Expected indices to be 2D."),
    ((np.zeros((3, 1), dtype=np.uint32), np.zeros(3, dtype=np.float32), 10),
     "Expected values to be 2D."),
    ((np.zeros((3, 2), dtype=np.uint32), np.zeros((3, 1), dtype=np.float32), 10),
     "Expected indices and values to have the same shape."),
    ((np.zeros((0, 2), dtype=np.uint32), np.zeros((0, 2), dtype=np.float32), 10),
     "Cannot create a tensor with 0 rows."),
    ((np.zeros((2, 2, 2), dtype=np.float32),), "Expected values to be 2D."),
    ((np.zeros((0, 2), dtype=np.float32),), "Cannot create a tensor with 0 rows."),
])
def test_tensor_refuses_bad_arrays(args, message):
    with pytest.raises(ValueError) as error:
        nn.Tensor(*args)
    assert str(error.value) == message
