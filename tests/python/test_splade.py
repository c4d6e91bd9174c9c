import pickle

import pytest

from _velmora.data import transformations as t

VOCAB = ["[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]", "the", "cat", "dog",
         "##s", "ran"]


@pytest.fixture
def files(tmp_path, write_model):
    vocab = tmp_path / "vocab.txt"
    vocab.write_text("\n".join(VOCAB) + "\n")
    model = write_model(dims=(len(VOCAB), 8, len(VOCAB)))
    return str(model), str(vocab)


def test_pickling_keeps_every_setting(files):
    model, vocab = files
    config = t.SpladeConfig(model, vocab, n_augmented_tokens=None,
                            augmentation_frac=0.5, filter_tokens=False,
                            batch_size=512, lowercase=False,
                            strong_sample_override=None)
    state = config.__getstate__()
    restored = pickle.loads(pickle.dumps(config))
    # filter_tokens and strong_sample_override survive too: the state that
    # comes back is the state that went in.
    assert restored.__getstate__() == state
    assert state != t.SpladeConfig(model, vocab, n_augmented_tokens=None,
                                   augmentation_frac=0.5, batch_size=512,
                                   lowercase=False).__getstate__()


def test_variable_length_config_state():
    state = t.VariableLengthConfig().__getstate__()
    expected = bytes.fromhex(
        "0500000000000000" "2800000000000000" "01" "0500000000000000" "01"
        "07000000" "01" "01" "03000000" "01") + bytes(48)
    assert state == expected and len(state) == 85
    assert pickle.loads(pickle.dumps(t.VariableLengthConfig())).__getstate__() == state
    with pytest.raises(RuntimeError, match="Failed to read"):
        t.VariableLengthConfig.__new__(t.VariableLengthConfig).__setstate__(state[:84])
    # A crafted state runs the constructor's checks: covering length 0.
    crafted = bytes(8) + state[8:]
    with pytest.raises(ValueError):
        t.VariableLengthConfig.__new__(t.VariableLengthConfig).__setstate__(crafted)
    with pytest.raises(RuntimeError, match="Could not find type id 5"):
        t.SpladeConfig.__new__(t.SpladeConfig).__setstate__(state)


def test_state_must_be_bytes_and_a_live_config_keeps_its_own():
    state = t.VariableLengthConfig().__getstate__()

    class Subclass(bytes):
        pass

    fresh = t.VariableLengthConfig.__new__(t.VariableLengthConfig)
    fresh.__setstate__(Subclass(state))
    assert fresh.__getstate__() == state
    live = t.VariableLengthConfig()
    for instance in [t.VariableLengthConfig.__new__(t.VariableLengthConfig),
                     live]:
        for wrong in [bytearray(state), memoryview(state), state.hex(), 5]:
            with pytest.raises(TypeError):
                instance.__setstate__(wrong)
    with pytest.raises(RuntimeError, match="already holds one"):
        live.__setstate__(state)


def test_unreadable_files_raise(files, tmp_path):
    model, vocab = files
    with pytest.raises(Exception):
        t.SpladeConfig(str(tmp_path / "missing.bin"), vocab)
    with pytest.raises(Exception):
        t.SpladeConfig(model, str(tmp_path / "missing.txt"))


def test_augmentation_expands_a_column_and_refuses_none(files):
    from _velmora.data import ColumnMap
    from _velmora.data.columns import StringColumn
    config = t.SpladeConfig(*files, n_augmented_tokens=2)
    restored = pickle.loads(pickle.dumps(config))
    augmentation = t.SpladeAugmentation("text", "expanded", restored)
    result = augmentation(ColumnMap({"text": StringColumn(["the cat", "dogs ran"])}))
    assert len(result["expanded"]) == 2
    with pytest.raises(RuntimeError, match="toArchive is not supported for SpladeAugmentation."):
        augmentation.serialize()
    with pytest.raises(TypeError):
        t.SpladeAugmentation("text", "expanded", None)
    both = t.SpladeConfig(*files, n_augmented_tokens=3, augmentation_frac=0.5)
    with pytest.raises(ValueError, match="Must specified exactly one"):
        t.SpladeAugmentation("text", "expanded", both)
