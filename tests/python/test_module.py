import subprocess
import sys

import decimal

import numpy
import pytest

import _velmora
from child_env import child_env


def test_version_and_submodules():
    assert _velmora.__version__ == "0.7.39+9da477f"
    assert _velmora.__doc__ is None
    assert _velmora.logging.__name__ == "_velmora.logging"
    assert _velmora.tovel.nn.__name__ == "_velmora.tovel.nn"
    assert _velmora.tovel.nn.Model.__module__ == "_velmora.tovel.nn"
    assert _velmora.tovel.nn.optimizers.Adam.__module__ == "_velmora.tovel.nn.optimizers"
    assert _velmora.tovel.nn.Tensor.__module__ == "_velmora.tovel.nn"
    # The op, loss and dictionary binders are not installed.
    for name in ["FullyConnected", "Input", "losses", "model_to_params", "_archive_roundtrip"]:
        assert not hasattr(_velmora.tovel.nn, name)
        assert not hasattr(_velmora, name)


@pytest.mark.parametrize("seed", [0, 4294967295])
def test_set_seed_accepts_the_uint32_range(seed):
    assert _velmora.set_seed(seed) is None
    assert _velmora.set_seed(seed=seed) is None


@pytest.mark.parametrize(
    "seed", [True, numpy.int8(5), numpy.int64(7), numpy.uint32(4294967295)]
)
def test_set_seed_accepts_integers_of_other_types(seed):
    assert _velmora.set_seed(seed) is None


@pytest.mark.parametrize(
    "seed",
    [-1, 2**32, 1.5, 2.0, "1", None, decimal.Decimal(2),
     numpy.float32(2.0), numpy.float64(2.0), numpy.float16(2.0),
     numpy.int64(-1), numpy.uint64(2**32)],
)
def test_set_seed_refuses_other_values(seed):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        _velmora.set_seed(seed)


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
