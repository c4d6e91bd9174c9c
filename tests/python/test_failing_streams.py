"""A sys.stdout that fails (a closed pipe, a raising object) is reported
once and then left alone until sys.stdout is another object; training goes
on. A stream with write and no flush, which print takes, is written to."""

import io
import os
import subprocess
import sys
import textwrap

import pytest

import _velmora
from child_env import child_env
from test_ovexor import small_model, write_text_csv

tovel = _velmora.tovel
dataset = _velmora.dataset


@pytest.fixture(scope="module")
def csv_file(tmp_path_factory):
    return write_text_csv(tmp_path_factory.mktemp("streams") / "t.csv", 600,
                          seed=1)


def _train(path, epochs=2):
    options = tovel.TrainOptions()
    options.batch_size = 32  # many batches: many writes of the bar
    small_model().train(dataset.FileDataSource(path), 0.01, epochs,
                        options=options)


class WriteOnly:
    def __init__(self):
        self.parts = []

    def write(self, text):
        self.parts.append(text)
        return len(text)


class Raising:
    def __init__(self):
        self.calls = 0

    def write(self, text):
        self.calls += 1
        raise OSError("stream gone")

    def flush(self):
        pass


def _reports(monkeypatch):
    # Set in the test's own body: pytest puts its own hook in place around
    # the call.
    caught = []
    monkeypatch.setattr(sys, "unraisablehook",
                        lambda info: caught.append(info))
    return caught


def test_a_stream_without_flush_gets_the_text(csv_file, monkeypatch):
    reports = _reports(monkeypatch)
    stream = WriteOnly()
    monkeypatch.setattr(sys, "stdout", stream)
    _train(csv_file)
    assert "train | epoch 1" in "".join(stream.parts)
    assert reports == []


def test_a_failing_stream_is_reported_once_per_object(csv_file, monkeypatch):
    reports = _reports(monkeypatch)
    first, second, third = Raising(), Raising(), io.StringIO()
    monkeypatch.setattr(sys, "stdout", first)
    _train(csv_file)
    assert (first.calls, len(reports)) == (1, 1)
    assert "stream gone" in str(reports[0].exc_value)
    assert reports[0].object == "velmora console output"
    # Another object is tried, and reported, afresh.
    sys.stdout = second
    _train(csv_file, epochs=1)
    assert (first.calls, second.calls, len(reports)) == (1, 1, 2)
    sys.stdout = third
    _train(csv_file, epochs=1)
    assert "train | epoch" in third.getvalue()
    assert len(reports) == 2
    # The first object, given again, is written to again.
    sys.stdout = first
    _train(csv_file, epochs=1)
    assert (first.calls, len(reports)) == (2, 3)


# The parent reads the first line, closes its end of the pipe and lets the
# child train: every later write meets a closed pipe.
_CHILD = textwrap.dedent(r"""
    import io, sys
    from test_failing_streams import _train
    print("ready", flush=True)
    sys.stdin.readline()
    _train(sys.argv[1])
    sys.stdout = io.StringIO()
    _train(sys.argv[1], epochs=1)
    sys.stderr.write("trained " + str("train | epoch" in sys.stdout.getvalue())
                     + "\n")
    sys.stdout = sys.__stdout__ = None  # no last flush into the closed pipe
""")


def test_a_closed_pipe_is_reported_once_and_training_goes_on(csv_file):
    env = child_env()
    here = os.path.dirname(os.path.abspath(__file__))
    env["PYTHONPATH"] = here + ":" + env["PYTHONPATH"]
    child = subprocess.Popen(
        [sys.executable, "-c", _CHILD, csv_file], env=env,
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
        text=True)
    try:
        assert child.stdout.readline() == "ready\n"
        child.stdout.close()
        child.stdin.write("go\n")
        child.stdin.close()
        err = child.stderr.read()
        assert child.wait(timeout=300) == 0, err
    finally:
        child.kill()
    assert err.count("velmora console output") == 1, err
    assert "BrokenPipeError" in err
    assert "trained True\n" in err
