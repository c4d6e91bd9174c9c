import gc

import numpy as np
import pytest

from _velmora import search


def _numpy_beam(probabilities, transitions, beam_size):
    """A vectorised beam of the same definition: per step, the beam_size
    cheapest extensions of the current beams, costs summed in float32."""
    log_p = np.log(probabilities.astype(np.float32))
    log_t = np.log(transitions.astype(np.float32))
    results = []
    for row in log_p:
        costs = np.zeros(1, np.float32)
        seqs = np.zeros((1, 0), np.int64)
        for t, step in enumerate(row):
            cand = costs[:, None] - step[None, :]
            if t > 0:
                cand = cand - log_t[seqs[:, -1]]
            flat = cand.ravel()
            keep = np.argsort(flat, kind="stable")[:beam_size]
            beams, classes = np.divmod(keep, row.shape[1])
            seqs = np.concatenate([seqs[beams], classes[:, None]], axis=1)
            costs = flat[keep]
        results.append([(s.tolist(), float(c)) for s, c in zip(seqs, costs)])
    return results


def test_signature():
    assert search.beam_search.__doc__.startswith(
        "beam_search(probabilities: numpy.ndarray[numpy.float32], "
        "transition_matrix: numpy.ndarray[numpy.float32], beam_size: int) -> "
        "List[List[Tuple[List[int], float]]]")
    assert list(vars(search)).index("beam_search") < list(vars(search)).index(
        "InvertedIndex")


def test_one_step():
    result = search.beam_search(np.array([[[0.9, 0.1]]], np.float32),
                                np.ones((2, 2), np.float32), 1)
    assert result == [[([0], float(-np.log(np.float32(0.9))))]]


def test_matches_a_vectorised_numpy_beam():
    rng = np.random.default_rng(7)
    p = rng.dirichlet(np.ones(7), size=(64, 6)).astype(np.float32)
    t = rng.dirichlet(np.ones(7), size=7).astype(np.float32)
    ours = search.beam_search(probabilities=p, transition_matrix=t,
                              beam_size=5)
    theirs = _numpy_beam(p, t, 5)
    assert len(ours) == 64
    for mine, peer in zip(ours, theirs):
        assert [s for s, _ in mine] == [s for s, _ in peer]
        np.testing.assert_allclose([c for _, c in mine], [c for _, c in peer],
                                   rtol=1e-5)


def test_shapes_and_conversions():
    rng = np.random.default_rng(3)
    p = rng.dirichlet(np.ones(4), size=(1, 3)).astype(np.float32)
    t = rng.dirichlet(np.ones(4), size=4).astype(np.float32)
    result = search.beam_search(p, t, 2)
    assert len(result) == 1 and len(result[0]) == 2
    for seq, cost in result[0]:
        assert len(seq) == 3 and all(isinstance(c, int) for c in seq)
        assert isinstance(cost, float)
    assert search.beam_search(p.tolist(), t.tolist(), 2) == result
    # float64 and non-contiguous inputs are cast and copied.
    assert search.beam_search(p.astype(np.float64), np.asfortranarray(t),
                              2) == result

    assert search.beam_search(np.zeros((0, 3, 4)), t, 2) == []
    assert search.beam_search(np.zeros((2, 0, 4)), t, 2) == [[([], 0.0)]] * 2
    assert search.beam_search(np.zeros((2, 3, 0)), np.zeros((0, 0)), 2) == [
        [], []]
    every = search.beam_search(p[:, :2], t, 100)[0]
    assert len(every) == 16
    assert [c for _, c in every] == sorted(c for _, c in every)


def test_errors():
    t = np.ones((4, 4), np.float32)
    p = np.ones((1, 2, 4), np.float32)
    cases = [
        ((np.ones((2, 3)), t, 1), "probabilities should be 3D array."),
        ((p, np.ones(4), 1), "Transition matrix should be 2D array."),
        ((p, np.ones((4, 5)), 1),
         "transition matrix shape does not match output dimension of "
         "probabilities."),
        ((p, t, 0), "beam_size must be at least 1."),
        # Costs of NaN or minus infinity would be ranked as answers.
        ((np.full((1, 4, 5), np.nan), np.ones((5, 5)), 2),
         "probabilities must hold finite numbers of at least 0, but "
         "probabilities[0, 0, 0] is nan."),
        ((np.where(np.arange(8).reshape(1, 2, 4) == 6, np.inf, 0.5), t, 2),
         "probabilities must hold finite numbers of at least 0, but "
         "probabilities[0, 1, 2] is inf."),
        ((p, np.where(np.eye(4) > 0, np.nan, 0.25), 2),
         "transition_matrix must hold finite numbers of at least 0, but "
         "transition_matrix[0, 0] is nan."),
        ((p, -t, 2),
         "transition_matrix must hold finite numbers of at least 0, but "
         "transition_matrix[0, 0] is -1.0."),
    ]
    for args, message in cases:
        with pytest.raises(ValueError) as info:
            search.beam_search(*args)
        assert str(info.value) == message
    for beam_size in (-1, 2 ** 32, 1.5):
        with pytest.raises(TypeError):
            search.beam_search(p, t, beam_size)


def test_garbage_collector_left_as_found():
    # The result lists are built with the collector paused.
    p = np.full((2, 3, 4), 0.25, np.float32)
    t = np.full((4, 4), 0.25, np.float32)
    enabled = gc.isenabled()
    try:
        for state in (True, False):
            (gc.enable if state else gc.disable)()
            assert len(search.beam_search(p, t, 2)) == 2
            assert gc.isenabled() == state
    finally:
        (gc.enable if enabled else gc.disable)()
