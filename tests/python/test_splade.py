import pickle

import pytest

from _velmora import data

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
    config = data.SpladeConfig(model, vocab, n_augmented_tokens=None,
                               augmentation_frac=0.5, filter_tokens=False,
                               batch_size=512, lowercase=False,
                               strong_sample_override=None)
    restored = pickle.loads(pickle.dumps(config))
    assert restored.filter_tokens is False
    assert restored.strong_sample_override is None
    assert restored.batch_size == 512
    assert restored.lowercase is False
    assert restored.n_augmented_tokens is None
    assert restored.augmentation_frac == 0.5
    assert restored.model_checkpoint == model


def test_defaults(files):
    config = data.SpladeConfig(*files)
    assert config.n_augmented_tokens == 100
    assert config.augmentation_frac is None
    assert config.filter_tokens is True
    assert config.batch_size == 4096
    assert config.strong_sample_override == 7


def test_unreadable_files_raise(files, tmp_path):
    model, vocab = files
    with pytest.raises(Exception):
        data.SpladeConfig(str(tmp_path / "missing.bin"), vocab)
    with pytest.raises(Exception):
        data.SpladeConfig(model, str(tmp_path / "missing.txt"))
