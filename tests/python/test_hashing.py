import json
import os
import pickle
import sys

import pytest

import _velmora
from _velmora import hashing
from child_env import child_env, run_child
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


# Loads files that claim 2^24, 2^28 and 2^32 - 1 bins (of one position each)
# for three slots, as tables or as hashes of one table, by file, by
# __setstate__ and by pickle.loads at every protocol; each must come back as
# it was, and the peak memory above the import is reported.
_CLAIMED_BINS_CHILD = """
import json, pickle, resource, sys
from _velmora import hashing
from conftest import dwta_bytes

def peak():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024

folder = sys.argv[1]
after_import = peak()
report = []
for num_tables, per_table in ((1 << 24, 1), (1 << 28, 1), ((1 << 32) - 1, 1),
                              (1, (1 << 32) - 1), (3, (1 << 32) // 3 - 1)):
    data = dwta_bytes(num_tables=num_tables, rng=1, hashes_per_table=per_table,
                      binsize=1, log_binsize=0, positions=(0, 0, 0))
    path = f"{folder}/claims-{num_tables}.bin"
    with open(path, "wb") as f:
        f.write(data)
    loaded = hashing.DWTA.load(path)
    ways = [("load", lambda: hashing.DWTA.load(path))]
    ways.append(("__setstate__", lambda: hashing.DWTA.__new__(hashing.DWTA)))
    ways += [(f"pickle {p}", lambda p=p: pickle.loads(pickle.dumps(loaded, p)))
             for p in range(2, pickle.HIGHEST_PROTOCOL + 1)]
    for way, make in ways:
        fn = make()
        if way == "__setstate__":
            fn.__setstate__(data)
        again = f"{folder}/again.bin"
        fn.save(again)
        with open(again, "rb") as f:
            same = f.read() == data and fn.__getstate__() == data
        report.append([num_tables, way, same, fn.get_num_tables()])
with open(f"{folder}/report.json", "w") as f:
    json.dump({"grew": peak() - after_import, "loads": report}, f)
"""


def test_files_claiming_far_more_bins_than_slots_cost_what_they_hold(tmp_path):
    # 76 bytes each: loading once asked for about 20 bytes a bin claimed (5 GB
    # and 17 s for 2^28 bins, 86 GB for 2^32 - 1), and 3.4 s for 2^32 - 1
    # hashes in one table.
    err, code = run_child([sys.executable, "-c", _CLAIMED_BINS_CHILD,
                           str(tmp_path)], child_env(), timeout=120,
                          hung="loading the files hung")
    assert code == 0, err
    report = json.loads((tmp_path / "report.json").read_text())
    assert report["grew"] < 64 << 20, report
    for num_tables, way, same, tables in report["loads"]:
        assert same and tables == num_tables, (num_tables, way)


# Loads a file of 2^21 slots (16 MB) with little address space left, by file
# and by __setstate__: each refusal as its type and text.
_TOO_LARGE_CHILD = """
import resource, sys
from _velmora import hashing
path = sys.argv[1]
with open(path, "rb") as f:
    data = f.read()
with open("/proc/self/status") as f:
    size = next(int(line.split()[1]) * 1024 for line in f
                if line.startswith("VmSize:"))
resource.setrlimit(resource.RLIMIT_AS,
                   (size + (4 << 20), resource.getrlimit(resource.RLIMIT_AS)[1]))
for load in (lambda: hashing.DWTA.load(path),
             lambda: hashing.DWTA.__new__(hashing.DWTA).__setstate__(data)):
    try:
        load()
        print("loaded", file=sys.stderr)
    except Exception as error:
        print(type(error).__name__, error, file=sys.stderr)
"""


@pytest.mark.skipif(
    "asan" in os.environ.get("LD_PRELOAD", ""),
    reason="AddressSanitizer reserves its shadow memory as address space")
def test_a_file_too_large_for_the_memory_left_is_a_memory_error_naming_it(
        tmp_path):
    slots = 1 << 21
    path = tmp_path / "large.bin"
    path.write_bytes(dwta_bytes(num_tables=1, hashes_per_table=1, rng=1,
                                input_dim=slots, binsize=1, log_binsize=0,
                                bin_map=[0] * slots, positions=[0] * slots))
    err, code = run_child([sys.executable, "-c", _TOO_LARGE_CHILD, str(path)],
                          child_env(), timeout=120, hung="the loads hung")
    assert code == 0, err
    by_file, by_state = err.strip().splitlines()[-2:]
    assert by_file.startswith(
        f"MemoryError File '{path}' is not a saved DWTA hash function or is "
        "damaged: "), err
    # Pickled states name no file, as none of their refusals does.
    assert by_state.startswith("MemoryError "), err
