import os
import struct
import subprocess
import sys

import pytest

# The built module lives in <build>/python; `make test` puts it on PYTHONPATH.
_build = os.environ.get("BUILD_DIR", "build")
_here = os.path.dirname(os.path.abspath(__file__))
_module_dir = os.path.join(_here, "..", "..", _build, "python")
if os.path.isdir(_module_dir) and _module_dir not in sys.path:
    sys.path.insert(0, _module_dir)


# The library's generator draws weights, hashes and shuffle orders: seeded
# before every test, and by every fixture that trains for a whole module, so
# that no learned figure depends on the clock a test was started at.
TEST_SEED = 1234


def seed_library(seed=TEST_SEED):
    import _velmora

    _velmora.set_seed(seed)


@pytest.fixture(autouse=True)
def _seeded():
    seed_library()


def _built_tool(name):
    """A program built with the C++ tests, found beside the built module."""
    import _velmora

    module_dir = os.path.dirname(os.path.abspath(_velmora.__file__))
    path = os.path.join(module_dir, "..", "test-tools", name)
    if not os.path.isfile(path):
        raise FileNotFoundError(
            f"{path} is missing: build the tests (VELMORA_BUILD_TESTS=ON)")
    return path


@pytest.fixture
def write_model(tmp_path):
    """Writes a model file with the C++ helper; Python cannot make models."""

    def write(name="model.bin", dims=()):
        path = tmp_path / name
        subprocess.run([_built_tool("write_test_model"), str(path),
                        *map(str, dims)], check=True)
        return path

    return write


@pytest.fixture
def legacy_model_file(tmp_path):
    """A model file of the older (class version 5) layout, written byte by
    byte by the C++ fixture writer."""
    path = tmp_path / "legacy.bin"
    subprocess.run([_built_tool("write_legacy_model"), str(path)], check=True)
    return path


@pytest.fixture
def string_lookup_bytes(tmp_path):
    """The byte form of a string-id lookup (column s to token column ids,
    vocabulary "vocab"), written by the C++ helper: Python cannot build one."""
    path = tmp_path / "lookup.bin"
    subprocess.run([_built_tool("write_transformation"), str(path)], check=True)
    return path.read_bytes()


@pytest.fixture
def write_generative(tmp_path):
    """Writes an untrained generative model file with the C++ helper (KIND
    contextual or dyadic); Python cannot build one."""

    def write(kind, vocab, *options, name=None):
        path = tmp_path / (name or f"{kind}_{vocab}.bin")
        subprocess.run([_built_tool("write_generative_model"), str(path), kind,
                        str(vocab), *map(str, options)], check=True)
        return path

    return write


def dwta_bytes(num_tables=2, rng=16, hashes_per_table=2, num_hashes=None,
               input_dim=3, binsize=4, log_binsize=2, permutations=1,
               bin_map=(0, 1, 2), positions=(3, 1, 0), seed=12345):
    """The stream form of a DWTA function, which Python cannot make:
    num_tables, range, hashes_per_table, num_hashes, input_dim, binsize,
    log_binsize, permutations, then the bin map and positions (uint64 count
    + uint32 values) and the double-hash seed."""
    if num_hashes is None:
        num_hashes = num_tables * hashes_per_table
    head = struct.pack("<8I", num_tables, rng, hashes_per_table, num_hashes,
                       input_dim, binsize, log_binsize, permutations)
    return (head + struct.pack(f"<Q{len(bin_map)}I", len(bin_map), *bin_map)
            + struct.pack(f"<Q{len(positions)}I", len(positions), *positions)
            + struct.pack("<I", seed))
