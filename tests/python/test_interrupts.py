"""A signal whose handler raises ends a call while it prepares a whole
table before training (a cold start's augmentation, the featurising), not
only between training batches: the exception comes before training begins.
No figure of time is compared: what shows when a retriever's call stopped
is that none of the table's ids entered its index, which reading the whole
table (augmented, for a cold start) for its ids did before any check."""

import os
import random
import subprocess
import sys

import pytest

from _velmora import dataset, tovel
from _velmora.tovel import MachConfig
from child_env import child_env

# Enough rows that preparing them takes a second or more, so that an alarm a
# few milliseconds in arrives long before the last piece of the table.
ROWS = 60000


@pytest.fixture(scope="module")
def table(tmp_path_factory):
    rng = random.Random(3)
    words = [f"w{i}" for i in range(3000)]
    path = tmp_path_factory.mktemp("interrupts") / "docs.csv"
    with open(path, "w") as f:
        f.write("id,title,text\n")
        for i in range(ROWS):
            f.write(f"{i},{' '.join(rng.choices(words, k=4))},"
                    f"{' '.join(rng.choices(words, k=20))}\n")
    return str(path)


def retriever():
    return (MachConfig().text_col("text").id_col("id").emb_dim(16)
            .n_buckets(500).text_feature_dim(5000).build())


def ovexor():
    return tovel.Ovexor(
        data_types={"text": tovel.types.text(),
                    "id": tovel.types.categorical()},
        target="id", n_target_classes=ROWS, integer_target=True,
        options={"embedding_dimension": 16, "input_dim": 5000})


def quiet():
    # Output goes through sys.stdout, where a pending handler would run.
    options = tovel.TrainOptions()
    options.verbose = False
    return options


# (the model to make, the call on it).
CALLS = {
    "MachRetriever.coldstart": (retriever, lambda model, path: model.coldstart(
        path, strong_cols=["title"], weak_cols=["text"], learning_rate=0.01,
        epochs=1, verbose=False)),
    "MachRetriever.train": (retriever, lambda model, path: model.train(
        path, learning_rate=0.01, epochs=1, verbose=False)),
    "Ovexor.cold_start": (ovexor, lambda model, path: model.cold_start(
        path, strong_column_names=["title"],
        weak_column_names=["text"], variable_length=None, learning_rate=0.01,
        epochs=1, train_metrics=[], val_data=None, val_metrics=[],
        callbacks=[], options=quiet(), comm=None)),
    "Ovexor.train": (ovexor, lambda model, path: model.train(
        path, learning_rate=0.01, epochs=1,
        options=quiet())),
}


# Run in a fresh interpreter: under pytest, Python code that runs inside
# the call (its warning filters, its output capture) would run a pending
# handler there, wherever the library checks.
_CHILD = """
import signal, sys
sys.path.insert(0, sys.argv[1])
import test_interrupts as t
from _velmora import dataset

class Alarm(Exception):
    pass

def raise_alarm(*_):
    raise Alarm()

name, table = sys.argv[2], sys.argv[3]
make, call = t.CALLS[name]
model = make()
source = dataset.FileDataSource(table) if name.startswith("Ovexor") else table
signal.signal(signal.SIGALRM, raise_alarm)
# Armed last: an alarm that fired before the call would be raised by the
# interpreter itself.
signal.setitimer(signal.ITIMER_REAL, 0.02)
try:
    call(model, source)
    print("finished")
except Alarm:
    print("alarm")
if name.startswith("MachRetriever"):
    print(model.index.num_entities())
"""


@pytest.mark.parametrize("name", sorted(CALLS))
def test_an_alarm_ends_the_preparation_before_training(name, table, tmp_path):
    script = tmp_path / "child.py"
    script.write_text(_CHILD)
    out = subprocess.run(
        [sys.executable, str(script), os.path.dirname(__file__), name, table],
        capture_output=True, text=True, env=child_env(), timeout=300)
    assert out.returncode == 0, out.stderr
    lines = out.stdout.split()
    assert lines[0] == "alarm", out.stdout
    if name == "MachRetriever.coldstart":
        # Reading the table's ids augments every row first.
        assert lines[1] == "0", out.stdout
