"""A process forked after training or prediction works: the OpenMP thread
pool does not survive fork, yet the child runs its parallel steps with the
whole team and gives the parent's results. Each case runs in a fresh interpreter
of its own process group, killed when it outlives its time, so a child that
hangs fails the test instead of hanging the suite."""

import sys

import pytest

from child_env import child_env, run_child

PRELUDE = r"""
import multiprocessing, os, random, sys, threading
import numpy as np
from _velmora import tovel, dataset

CSV = sys.argv[1]
N_CLASSES = 10
rng = random.Random(0)
with open(CSV, "w") as f:
    f.write("text,label\n")
    for _ in range(1500):
        label = rng.randrange(N_CLASSES)
        words = [f"topic{label}word{rng.randrange(6)}" for _ in range(4)]
        words += [f"common{rng.randrange(100)}" for _ in range(4)]
        f.write(" ".join(words) + f",{label}\n")
ROWS = [{"text": f"topic{i % N_CLASSES}word{i % 6} common{i}"} for i in range(200)]

def quiet():
    options = tovel.TrainOptions()
    options.verbose = False
    return options

def train(model, epochs):
    model.train(dataset.FileDataSource(CSV), learning_rate=0.01,
                epochs=epochs, options=quiet())

def predict():
    return model.predict_batch(ROWS)

TEAM = int(os.environ["OMP_NUM_THREADS"])

def whole_team():
    # This process's threads: the caller and the workers of its team.
    return len(os.listdir("/proc/self/task")) == TEAM

def same(a, b):
    return a.shape == b.shape and np.array_equal(a, b)

def wait(pid):
    _, status = os.waitpid(pid, 0)
    return os.waitstatus_to_exitcode(status)

model = tovel.Ovexor(
    data_types={"text": tovel.types.text(), "label": tovel.types.categorical()},
    target="label", n_target_classes=N_CLASSES, integer_target=True,
    options={"input_dim": 5000, "embedding_dimension": 64})
if PREPARE == "train":
    train(model, 2)
expected = predict()
"""

# What the parent does before forking, then how it forks and what the child
# checks. Each exits 0 when the child's results equal the parent's.
FORKS = {
    "os.fork": r"""
pid = os.fork()
if pid == 0:
    ok = same(predict(), expected) and whole_team()
    os._exit(0 if ok else 3)
sys.exit(wait(pid))
""",
    "pool": r"""
def work(_):
    return predict(), whole_team()
with multiprocessing.get_context("fork").Pool(2) as pool:
    results = pool.map(work, range(4))
assert all(same(r, expected) and team for r, team in results)
""",
    "from a thread": r"""
status = []
def fork_here():
    # A thread that has run parallel steps has a thread pool of its own.
    assert same(predict(), expected)
    pid = os.fork()
    if pid == 0:
        os._exit(0 if same(predict(), expected) and whole_team() else 3)
    status.append(wait(pid))
thread = threading.Thread(target=fork_here)
thread.start(); thread.join()
sys.exit(status[0])
""",
    "child forks again": r"""
pid = os.fork()
if pid == 0:
    mine = same(predict(), expected)
    grandchild = os.fork()
    if grandchild == 0:
        os._exit(0 if same(predict(), expected) and whole_team() else 3)
    os._exit(wait(grandchild) if mine else 4)
sys.exit(wait(pid))
""",
    "thread started in the child": r"""
pid = os.fork()
if pid == 0:
    got = []
    thread = threading.Thread(target=lambda: got.append(predict()))
    thread.start(); thread.join()
    os._exit(0 if same(got[0], expected) else 3)
sys.exit(wait(pid))
""",
}

# The child trains, then the parent the same way, from the same weights and
# the same random state.
TRAIN_IN_CHILD = r"""
out = CSV + ".npy"
pid = os.fork()
if pid == 0:
    train(model, 1)
    np.save(out, predict())
    os._exit(0 if whole_team() else 3)
assert wait(pid) == 0
train(model, 1)
mine = predict()
theirs = np.load(out)
assert not same(mine, expected), "training changed nothing"
assert same(theirs, mine)
"""


def run_case(tmp_path, prepare, body):
    code = f"PREPARE = {prepare!r}\n" + PRELUDE + body
    env = child_env()
    # Several threads whatever the machine, and a team that the load of
    # other processes does not narrow to one thread.
    env.update(OMP_NUM_THREADS="4", OMP_WAIT_POLICY="passive")
    err, code = run_child(
        [sys.executable, "-c", code, str(tmp_path / "train.csv")], env, 180,
        "a forked child hung")
    assert code == 0, err[-3000:]


@pytest.mark.parametrize("prepare", ["train", "predict"])
@pytest.mark.parametrize("how", list(FORKS))
def test_forked_child_predicts_as_the_parent(tmp_path, prepare, how):
    run_case(tmp_path, prepare, FORKS[how])


@pytest.mark.parametrize("prepare", ["train", "predict"])
def test_forked_child_trains(tmp_path, prepare):
    run_case(tmp_path, prepare, TRAIN_IN_CHILD)
