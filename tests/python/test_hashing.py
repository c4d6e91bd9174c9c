import pickle

import pytest

import _velmora
from _velmora import hashing
from conftest import dwta_bytes


@pytest.fixture
def dwta_file(tmp_path):
    path = tmp_path / "dwta.bin"
    path.write_bytes(dwta_bytes())
    return path


def test_classes_and_docstrings():
    assert hashing.__name__ == "_velmora.hashing"
    assert hashing.__doc__ is None
    assert issubclass(hashing.MinHash, hashing.HashFunction)
    assert issubclass(hashing.SignedRandomProjection, hashing.HashFunction)
    assert issubclass(hashing.DWTA, hashing.HashFunction)
    assert hashing.HashFunction.__doc__.startswith("Represents an abstract hash")
    assert "extremly efficient minhash" in hashing.MinHash.__doc__
    assert "cossine similarity" in hashing.SignedRandomProjection.__doc__
    assert hashing.HashFunction.get_range.__doc__.startswith(
        "get_range(self: _velmora.hashing.HashFunction) -> int\n\nAll hashes")
    assert hashing.DWTA.__getstate__.__doc__.startswith(
        "__getstate__(self: _velmora.hashing.DWTA) -> bytes")
    assert "load(filename: str) -> _velmora.hashing.DWTA" in hashing.DWTA.load.__doc__


def test_constructors_report_their_shape():
    minhash = hashing.MinHash(3, 7, 100)
    assert (minhash.get_num_tables(), minhash.get_range()) == (7, 100)
    srp = hashing.SignedRandomProjection(20, 5, 4)
    assert (srp.get_num_tables(), srp.get_range()) == (4, 32)
    srp = hashing.SignedRandomProjection(input_dim=20, hashes_per_table=5, num_tables=4, range=10)
    assert srp.get_range() == 10


@pytest.mark.parametrize(
    "make, error, text",
    [
        (lambda: hashing.SignedRandomProjection(10, 32, 2), ValueError, "For now, we require <31 SRP per hash"),
        (lambda: hashing.MinHash(-1, 2, 3), TypeError, None),
        (lambda: hashing.MinHash(1.5, 2, 3), TypeError, None),
        (lambda: hashing.SignedRandomProjection(10, 2, 2, 2**32), TypeError, None),
        (lambda: hashing.DWTA(), TypeError, "_velmora.hashing.DWTA: No constructor defined!"),
        (lambda: hashing.HashFunction(), TypeError,
         "_velmora.hashing.HashFunction: No constructor defined!"),
        (lambda: hashing.DWTA.load("/nonexistent/dwta"), RuntimeError,
         "Unable to open input file '/nonexistent/dwta'"),
    ],
)
def test_bad_arguments_are_refused(make, error, text):
    with pytest.raises(error) as info:
        make()
    if text is not None:
        assert str(info.value) == text


def test_dwta_save_load_and_pickle_share_one_byte_form(dwta_file, tmp_path):
    fn = hashing.DWTA.load(str(dwta_file))
    assert (fn.get_num_tables(), fn.get_range()) == (2, 16)

    saved = tmp_path / "again.bin"
    fn.save(str(saved))
    assert saved.read_bytes() == dwta_bytes()

    pickled_state = fn.__getstate__()
    assert pickled_state == dwta_bytes()
    copy = pickle.loads(pickle.dumps(fn))
    assert isinstance(copy, hashing.DWTA)
    assert copy.__getstate__() == pickled_state

    # Unpickling accepts a saved file's contents, and load reads pickle bytes.
    other = hashing.DWTA.__new__(hashing.DWTA)
    other.__setstate__(dwta_bytes(seed=99))
    assert other.__getstate__() == dwta_bytes(seed=99)
    pickled_file = tmp_path / "pickled.bin"
    pickled_file.write_bytes(other.__getstate__())
    assert hashing.DWTA.load(str(pickled_file)).__getstate__() == dwta_bytes(seed=99)


def test_damaged_pickles_raise(dwta_file):
    data = dwta_bytes()
    for cut in range(len(data)):
        fn = hashing.DWTA.__new__(hashing.DWTA)
        with pytest.raises(Exception):
            fn.__setstate__(data[:cut])
    with pytest.raises(TypeError):
        hashing.DWTA.__new__(hashing.DWTA).__setstate__("not bytes")
