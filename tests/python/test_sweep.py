"""The short form of the live sweep (scripts/fuzz-loaders.py --sweep): every
bound call with its good arguments and a seeded few of its wrong-argument,
out-of-order, bad-path, callback and option cases; every batch call's rows
and ids cases; a seeded few of each call's two-wrong-argument cases, of the
stateful programs and of the calls back into an object in training; each in
a fresh child, at most four at once. One test for each kind of finding, so
that a failure names what is open: the call, the case and what was seen."""
import json
import os
import shutil
import subprocess
import sys
import tempfile

import pytest

from child_env import child_env

_here = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(_here, "..", "..", "scripts", "fuzz-loaders.py")
# Cases of each call beside its good one; the seed fixes which.
PER_CALL = 20
SEED = "20261219"
KINDS = ["signal", "time", "memory", "internals", "binding words", "nan",
         "rate accepted",
         "saved file does not load", "path unnamed", "path accepted",
         "uncovered", "sweep", "worker", "exit", "sanitizer",
         # What calls answer: NaN on finite input, answers per row, ids
         # given and given back, a program's shadow, calls back in training,
         # settings no answer can be right with.
         "nan returned", "rows", "ids", "state", "reentry", "setting taken",
         # Numbers as other tools write them, sources asked after their end,
         # first calls from several threads, answers under other
         # instruction sets.
         "numbers", "source", "threads", "isa"]


@pytest.fixture(scope="module")
def findings():
    import _velmora

    build = os.path.join(os.path.dirname(os.path.abspath(_velmora.__file__)),
                         "..")
    # Straight under the temporary folder, not pytest's own (closed to other
    # users): the unreadable-file cases run as nobody, who reads the rest.
    out = tempfile.mkdtemp(prefix="velmora-sweep-")
    try:
        env = child_env()
        env.update(FUZZ_SEED=SEED, OMP_WAIT_POLICY="passive",
                   PATH=os.environ.get("PATH", ""))
        done = subprocess.run([sys.executable, SCRIPT, "--sweep", build, out,
                               str(PER_CALL)], env=env, capture_output=True,
                              text=True, timeout=1200)
        report = os.path.join(out, "findings.json")
        assert os.path.exists(report), \
            done.stdout[-2000:] + done.stderr[-4000:]
        with open(report) as f:
            return json.load(f)
    finally:
        shutil.rmtree(out, ignore_errors=True)


@pytest.mark.parametrize("kind", KINDS)
def test_no_finding_of_kind(findings, kind):
    # "internals vector::", "signal SIGSEGV": the kind, then what it saw.
    found = [f for f in findings if f["kind"] == kind or (
        kind in ("internals", "signal", "worker", "exit")
        and f["kind"].startswith(kind + " "))]
    listed = "\n".join(
        f"{f['call']}: {f['kind']}: {f['how']}: {f['detail'][:300]}\n"
        f"  case {f['case']}" for f in found)
    assert not found, f"{len(found)} calls with {kind}:\n{listed}"
