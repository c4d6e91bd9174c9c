"""Steps beside many other threads: a process that gathered idle threads, and
several threads that each run their own steps (each with an OpenMP pool of
its own), predict what one thread alone does, pinned to two cores and free
to use every core, with the runtime's spinning waits (where every step reads
its team). Each case runs in a fresh interpreter, killed when it outlives its
time, so a hang fails the test instead of hanging the suite."""

import os
import sys

import pytest

from child_env import child_env, run_child
from test_fork import PRELUDE

# The model of the fork tests, trained, then steps beside `OTHERS` idle
# threads.
CHILD = "PREPARE = 'train'\n" + PRELUDE + r"""
OTHERS = int(sys.argv[2])
stop = threading.Event()
idle = [threading.Thread(target=stop.wait) for _ in range(OTHERS)]
for thread in idle:
    thread.start()

failures = []
def steps():
    for _ in range(40):
        got = predict()
        if not np.allclose(got, expected, rtol=1e-5, atol=1e-6):
            failures.append(float(np.abs(got - expected).max()))
            return

# Callers that come and go, each with a pool of its own, beside the main
# thread's steps.
for _ in range(3):
    callers = [threading.Thread(target=steps) for _ in range(3)]
    for thread in callers:
        thread.start()
    steps()
    for thread in callers:
        thread.join()
stop.set()
for thread in idle:
    thread.join()
assert not failures, failures
"""


@pytest.mark.parametrize("others", [0, 64, 256])
@pytest.mark.parametrize("pinned", [True, False], ids=["pinned", "unpinned"])
def test_steps_beside_other_threads_predict_as_one_caller(tmp_path, pinned,
                                                          others):
    cpus = sorted(os.sched_getaffinity(0))
    if pinned and len(cpus) < 2:
        pytest.skip("needs two cores")
    env = child_env()
    # The runtime's default (spinning) waits: teams are read at every step.
    env.update(OMP_NUM_THREADS="2" if pinned else "4")

    def pin():
        if pinned:
            os.sched_setaffinity(0, cpus[:2])

    err, code = run_child(
        [sys.executable, "-c", CHILD, str(tmp_path / "train.csv"),
         str(others)], env, 300, "steps beside other threads hung",
        preexec_fn=pin)
    assert code == 0, err[-3000:]
