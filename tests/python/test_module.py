import struct
import subprocess
import sys

import pytest

import _velmora
from child_env import child_env


def test_version_and_submodules():
    assert _velmora.__version__ == "0.7.39+9da477f"
    assert _velmora.__doc__ is None
    assert _velmora.logging.__name__ == "_velmora.logging"


@pytest.mark.parametrize("seed", [0, 4294967295])
def test_set_seed_accepts_the_uint32_range(seed):
    assert _velmora.set_seed(seed) is None
    assert _velmora.set_seed(seed=seed) is None


@pytest.mark.parametrize("seed", [-1, 2**32, 1.5, "1"])
def test_set_seed_refuses_other_values(seed):
    with pytest.raises(TypeError):
        _velmora.set_seed(seed)


def _empty_map():
    name = b"velmora::ar::Map"
    return struct.pack("<IQ", 0x80000001, len(name)) + name + struct.pack("<IQ", 0x80000001, 0)


def test_registered_archive_types_round_trip_through_the_module():
    data = _empty_map()
    assert _velmora._archive_roundtrip(data) == data
    # Every cut of a valid stream is refused with an exception.
    for cut in range(len(data)):
        with pytest.raises(RuntimeError):
            _velmora._archive_roundtrip(data[:cut])


def test_version_guard_names_the_compiled_version():
    # The guard compares the interpreter with the version the module was
    # built for; the running interpreter is that version.
    major, minor = sys.version_info[:2]
    out = subprocess.run(
        [sys.executable, "-c", "import _velmora; print(_velmora.__version__)"],
        capture_output=True, text=True, env=child_env(),
    )
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "0.7.39+9da477f"
    assert (major, minor) == (3, 11)
