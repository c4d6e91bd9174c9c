import os
import re
import shutil
import subprocess
import sys

import decimal

import numpy
import pytest

import _velmora
from child_env import child_env, run_child


REPOSITORY = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")


def test_version_names_a_commit_of_this_history_or_none():
    # The library version, then the commit the build was configured from
    # where it was built from a git checkout.
    found = re.fullmatch(r"0\.7\.39(?:\+([0-9a-f]{7,40}))?", _velmora.__version__)
    assert found, _velmora.__version__
    git = shutil.which("git")
    inside = git and subprocess.run(
        [git, "-C", REPOSITORY, "rev-parse", "--git-dir"],
        capture_output=True).returncode == 0
    if found.group(1) is None:
        assert not inside, "a build from a checkout names its commit"
    elif inside:
        known = subprocess.run(
            [git, "-C", REPOSITORY, "cat-file", "-e", found.group(1) + "^{commit}"],
            capture_output=True)
        assert known.returncode == 0, f"{found.group(1)} is no commit here"


def test_version_and_submodules():
    assert _velmora.__version__.startswith("0.7.39")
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
    with pytest.raises(TypeError, match=r"^set_seed\(\): argument 'seed' "
                       r"(must be an integer|is an integer too large)"):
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
    assert out.stdout.strip() == _velmora.__version__
    assert (major, minor) == (3, 11)


def _text_model(**kwargs):
    tovel = _velmora.tovel
    return tovel.Ovexor(
        data_types={"text": tovel.types.text(),
                    "label": tovel.types.categorical()},
        target="label", n_target_classes=3, integer_target=True,
        options={"input_dim": 100, "embedding_dimension": 8}, **kwargs)


def _train_on_latin1_row(tmp_path):
    path = tmp_path / "latin1.csv"
    path.write_bytes(b"text,label\ncaf\xe9 ole,1,2\n")
    options = _velmora.tovel.TrainOptions()
    options.verbose = False
    _text_model().train(_velmora.dataset.FileDataSource(str(path)), 0.01, 1,
                        options=options)


def _build_from_plain_json(tmp_path):
    # Configuration files are scrambled; plain JSON reads as bytes of no
    # encoding.
    path = tmp_path / "plain.json"
    path.write_text('{"nodes": []}')
    _text_model(model_config=str(path))


def _load_damaged_type_name(tmp_path):
    path = tmp_path / "model.tovel"
    _text_model().save(str(path))
    data = bytearray(path.read_bytes())
    at = data.find(b"velmora::ar::Map")
    data[at + 8] = 0xFF
    path.write_bytes(data)
    _velmora.tovel.Ovexor.load(str(path))


# A stored type name is escaped where it is read; other texts reach the
# translation with their bytes as they are and have them replaced there.
@pytest.mark.parametrize("way_in, error, message, odd_byte", [
    (_train_on_latin1_row, ValueError,
     "Expected 2 columns. But received row 'caf\ufffd ole,1,2' with 3 columns.",
     "\ufffd"),
    (_build_from_plain_json, RuntimeError,
     "File '{tmp_path}/plain.json' is not valid JSON: parse error at line 1, "
     "column 1: ",
     "\ufffd"),
    (_load_damaged_type_name, RuntimeError,
     "File '{tmp_path}/model.tovel' is not a saved Ovexor model or is damaged: "
     "Trying to load an unregistered polymorphic type "
     "(velmora:\\xffar::Map).", "\\xff"),
])
def test_exception_text_survives_bytes_that_are_not_utf8(
        tmp_path, way_in, error, message, odd_byte):
    with pytest.raises(error) as raised:
        way_in(tmp_path)
    assert str(raised.value).startswith(message.format(tmp_path=tmp_path))
    assert odd_byte in str(raised.value)


def _help_texts(module):
    """Help texts of a submodule's functions, classes and their methods,
    nested submodules included."""
    for name in dir(module):
        item = getattr(module, name)
        if isinstance(item, type(module)):
            yield from _help_texts(item)
            continue
        yield item.__doc__ or ""
        if isinstance(item, type):
            for method in vars(item).values():
                yield getattr(method, "__doc__", None) or ""


def test_help_texts_name_python_classes():
    # The dataset featurizer has no Python class; tensors and models are
    # defined on tovel.nn, which is made before these submodules use them.
    unbound = {"velmora::dataset::Featurizer"}
    named = set()
    for module in [_velmora.dataset, _velmora.data]:
        for text in _help_texts(module):
            named.update(re.findall(r"velmora::[\w:]+", text))
    assert named <= unbound
    loader = _velmora.dataset.DatasetLoader
    assert "data_source: _velmora.dataset.DataSource" in loader.__init__.__doc__
    assert "-> List[_velmora.dataset.TovelDataset]" in loader.load_all.__doc__


SEED_SCRIPT = """
import hashlib, sys, _velmora
if sys.argv[1] != "none":
    _velmora.set_seed(int(sys.argv[1]))
from _velmora import tovel
model = tovel.Ovexor("svm", 3, 40, options={"embedding_dimension": 8})
print(hashlib.sha256(model.get_parameters().tobytes()).hexdigest())
"""


@pytest.mark.parametrize("seed", ["none", "42"])
def test_processes_started_together_draw_apart_unless_seeded(seed):
    # Eight processes started at once, within the same second: each draws
    # its own seed at load, and set_seed makes them all alike.
    procs = [subprocess.Popen([sys.executable, "-c", SEED_SCRIPT, seed],
                              stdout=subprocess.PIPE, text=True,
                              env=child_env()) for _ in range(8)]
    outputs = [p.communicate(timeout=120)[0] for p in procs]
    assert all(p.returncode == 0 for p in procs)
    distinct = len(set(outputs))
    assert distinct == (8 if seed == "none" else 1), outputs


# Imports, builds, trains and saves two small models where /dev is empty,
# all with the same seed, and writes down the instance id and the models'.
_NO_DEVICE_SCRIPT = """
import os, sys
import _velmora
from _velmora import dataset, telemetry
from test_ovexor import quiet_options, small_model, write_text_csv
folder = sys.argv[1]
# Empty, but for the empty /dev/shm LLVM's OpenMP runtime needs.
assert set(os.listdir("/dev")) <= {"shm"}, os.listdir("/dev")
_velmora.set_seed(5)
train = write_text_csv(os.path.join(folder, "train.csv"), 300, seed=1)
ids = [telemetry.uuid()]
for i in range(2):
    model = small_model()
    model.train(dataset.FileDataSource(train), learning_rate=0.01, epochs=1,
                options=quiet_options())
    model.save(os.path.join(folder, f"ovexor-{i}"))
    inner = os.path.join(folder, f"model-{i}")
    model._get_model().save(inner)
    with open(inner + ".metadata") as f:
        ids += [line.split("=", 1)[1].strip() for line in f
                if line.startswith("model_uuid=")]
with open(os.path.join(folder, "ids"), "w") as f:
    f.write(" ".join(ids))
"""


def _uses_llvm_openmp():
    with open("/proc/self/maps") as maps:
        return "libomp" in maps.read()


def _with_empty_dev(args):
    """args run in a mount namespace of their own whose /dev is an empty
    tmpfs, as in a container or chroot without devices. LLVM's OpenMP
    runtime (the sanitizer build's) registers itself in /dev/shm and ends
    the process without it, so there an empty /dev/shm is made too: it holds
    no random device either."""
    shm = (" && mkdir /dev/shm && mount -t tmpfs none /dev/shm"
           if _uses_llvm_openmp() else "")
    return ["unshare", "--mount", "--propagation", "private", "sh", "-c",
            f'mount -t tmpfs none /dev{shm} && exec "$@"', "sh", *args]


def test_without_a_random_device_ids_still_differ_between_processes(tmp_path):
    if os.geteuid() != 0 or shutil.which("unshare") is None:
        pytest.skip("making a mount namespace needs root and unshare")
    probe = subprocess.run(_with_empty_dev(["true"]), capture_output=True,
                           text=True)
    if probe.returncode != 0:
        pytest.skip(f"no mount namespace here: {probe.stderr.strip()}")
    ids = []
    for run in range(2):
        folder = tmp_path / str(run)
        folder.mkdir()
        err, code = run_child(
            _with_empty_dev([sys.executable, "-c", _NO_DEVICE_SCRIPT,
                             str(folder)]),
            child_env(), timeout=300, hung="the run without /dev hung")
        assert code == 0, err
        ids += (folder / "ids").read_text().split()
    # Each process's instance id and its two models' ids.
    assert len(ids) == 6, ids
    assert all(re.fullmatch(r"[0-9A-F]{32}", i) for i in ids), ids
    assert len(set(ids)) == 6, ids
