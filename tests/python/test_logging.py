import re
import subprocess
import sys

import pytest

import _velmora
from child_env import child_env

LINE = re.compile(r"^\[\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\] \[(\w+)\] \| (.*)$")


def _run(code):
    """Runs logging code in a fresh interpreter: the logger is process-wide."""
    return subprocess.run(
        [sys.executable, "-c", "import _velmora\n" + code],
        capture_output=True, text=True, env=child_env(),
    )


def _lines(path):
    with open(path) as f:
        return [LINE.match(line).groups() for line in f.read().splitlines()]


def test_file_log_with_default_pattern(tmp_path):
    path = tmp_path / "log.txt"
    out = _run(
        f"_velmora.logging.info('before setup')\n"
        f"_velmora.logging.setup(path={str(path)!r}, log_to_stderr=False, level='debug')\n"
        "_velmora.logging.debug('a debug line {}')\n"
        "_velmora.logging.trace('hidden')\n"
        "_velmora.logging.flush()\n"
    )
    assert out.returncode == 0, out.stderr
    assert out.stderr == ""
    assert _lines(path) == [("info", f"velmora {_velmora.__version__}"), ("debug", "a debug line {}")]


def test_unknown_level_warns_and_keeps_info(tmp_path):
    path = tmp_path / "log.txt"
    out = _run(
        f"_velmora.logging.setup(False, {str(path)!r}, 'warning')\n"
        "_velmora.logging.debug('hidden')\n"
        "_velmora.logging.info('shown')\n"
        "_velmora.logging.flush()\n"
    )
    assert out.returncode == 0, out.stderr
    assert _lines(path) == [
        ("warning", "Unknown log level 'warning' for logger 'velmora'"),
        ("info", f"velmora {_velmora.__version__}"),
        ("info", "shown"),
    ]


def test_bad_path_reports_failure_on_stderr(tmp_path):
    path = tmp_path / "missing" / "log.txt"
    out = _run(
        f"_velmora.logging.setup(path={str(path)!r}, log_to_stderr=False)\n"
        "_velmora.logging.info('goes nowhere')\n"
    )
    assert out.returncode == 0
    assert out.stderr.startswith("Failed to initialize logger: ")
    assert not path.parent.exists()


def test_stderr_sink_and_no_sinks():
    out = _run("_velmora.logging.setup(pattern='%l %v', flush_interval=0)\n"
               "_velmora.logging.error('bad thing')\n")
    assert out.stderr.splitlines()[-1].endswith("bad thing")
    out = _run("_velmora.logging.setup(log_to_stderr=False)\n"
               "_velmora.logging.critical('silent')\n")
    assert out.stderr == "" and out.stdout == ""


@pytest.mark.parametrize("call", [
    lambda: _velmora.logging.setup(flush_interval=-1),
    lambda: _velmora.logging.info(3),
    lambda: _velmora.logging.info(message="x"),
])
def test_bad_arguments_raise_type_error(call):
    with pytest.raises(TypeError):
        call()
