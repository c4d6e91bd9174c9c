"""Saves of one path at once, from forked processes (after the parent saved,
as pool workers checkpointing one path do), spawned processes and threads:
every save succeeds, the file left is one of them whole, and no temporary
stays beside it."""

import multiprocessing
import os
import threading

import pytest

import _velmora
from _velmora.search import InvertedIndex

tovel = _velmora.tovel

SAVERS = 6
ROUNDS = 4


def _ovexor(seed):
    _velmora.set_seed(seed)
    return tovel.Ovexor(
        data_types={"text": tovel.types.text(),
                    "label": tovel.types.categorical()},
        target="label", n_target_classes=3, integer_target=True,
        options={"input_dim": 100, "embedding_dimension": 8})


def _saver(kind, seed):
    """(save, load) of an object that differs with the seed."""
    if kind == "inverted index":
        index = InvertedIndex(stem=False)
        index.index([seed, 1000], [f"word{seed} apples", "green pears"])
        return index.save, InvertedIndex.load
    if kind == "engine model":
        return _ovexor(seed)._get_model().save, tovel.nn.Model.load
    return _ovexor(seed).save, tovel.Ovexor.load


def _own_save(kind, seed, folder):
    """The saver, once saved to a private path: its bytes are what it
    writes."""
    save, _ = _saver(kind, seed)
    save(os.path.join(folder, "own", f"{seed}.bin"))
    return save


def _save_rounds(kind, seed, folder, barrier, errors, save=None):
    """Saves to the shared path in every round; reports any failure."""
    try:
        if save is None:
            save = _own_save(kind, seed, folder)
        for _ in range(ROUNDS):
            barrier.wait(timeout=120)
            save(os.path.join(folder, "shared", "m.bin"))
    except Exception as error:  # reported to the parent, which fails
        barrier.abort()  # the others stop waiting for this one
        errors.put(f"saver {seed}: {error!r}")
        raise SystemExit(1)


def _check_left(kind, folder):
    shared = os.path.join(folder, "shared")
    expected = ["m.bin", "m.bin.metadata"] if kind == "engine model" else ["m.bin"]
    assert sorted(os.listdir(shared)) == expected
    with open(os.path.join(shared, "m.bin"), "rb") as f:
        left = f.read()
    saved = []
    for name in os.listdir(os.path.join(folder, "own")):
        with open(os.path.join(folder, "own", name), "rb") as f:
            saved.append(f.read())
    assert left in saved
    _, load = _saver(kind, 0)
    load(os.path.join(shared, "m.bin"))


KINDS = ["inverted index", "engine model", "model builder"]


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("start", ["fork", "spawn"])
def test_processes_saving_one_path(tmp_path, kind, start):
    for sub in ("own", "shared"):
        (tmp_path / sub).mkdir()
    # The parent saves first: forked children inherit whatever it drew.
    _own_save(kind, SAVERS, str(tmp_path))(str(tmp_path / "shared" / "m.bin"))
    context = multiprocessing.get_context(start)
    barrier = context.Barrier(SAVERS)
    errors = context.SimpleQueue()
    children = [context.Process(target=_save_rounds,
                                args=(kind, seed, str(tmp_path), barrier, errors))
                for seed in range(SAVERS)]
    for child in children:
        child.start()
    for child in children:
        child.join(timeout=300)
    reported = []
    while not errors.empty():
        reported.append(errors.get())
    assert reported == []
    assert [child.exitcode for child in children] == [0] * SAVERS
    _check_left(kind, str(tmp_path))


@pytest.mark.parametrize("kind", KINDS)
def test_threads_saving_one_path(tmp_path, kind):
    for sub in ("own", "shared"):
        (tmp_path / sub).mkdir()
    barrier = threading.Barrier(SAVERS)

    class Errors(list):
        put = list.append

    errors = Errors()

    def run(seed, save):
        try:
            _save_rounds(kind, seed, str(tmp_path), barrier, errors, save)
        except SystemExit:
            pass

    # Built on this thread: the seeded generator serves one thread.
    saves = [_own_save(kind, seed, str(tmp_path)) for seed in range(SAVERS)]
    threads = [threading.Thread(target=run, args=(seed, save))
               for seed, save in enumerate(saves)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert errors == []
    _check_left(kind, str(tmp_path))
