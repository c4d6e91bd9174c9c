"""Checks that two builds of search.beam_search give the same results, bit
for bit: sequences and the float32 bits of every cost, on 1 and 4 threads.

    PYTHONPATH=<build A>/python python3 bench/beam_search_results.py dump a.pkl
    PYTHONPATH=<build B>/python python3 bench/beam_search_results.py dump b.pkl
    python3 bench/beam_search_results.py compare a.pkl b.pkl

Inputs: the two shapes of beam_search_bench.py at its seed, and 300 small
random batches, many of them with exact ties, zeros, negative, NaN,
infinite, subnormal or huge entries.
"""

import argparse
import ctypes
import pickle

import numpy as np


def cases():
    rng = np.random.default_rng(61)
    for batch, steps, classes, beam in [(512, 30, 50, 10), (64, 20, 1000, 8)]:
        p = rng.dirichlet(np.ones(classes), size=(batch, steps))
        t = rng.dirichlet(np.ones(classes), size=classes)
        yield f"bench {classes}", p.astype(np.float32), t.astype(np.float32), beam
    rng = np.random.default_rng(5)
    for i in range(300):
        batch, steps = int(rng.integers(0, 6)), int(rng.integers(0, 7))
        classes = int(rng.integers(0, 40))
        if rng.random() < 0.2:
            classes = int(rng.integers(100, 700))
        beam = int(rng.choice([1, 2, 3, 5, 8, 16, 50, 200, 2000]))
        kind = int(rng.integers(0, 8))
        width = max(classes, 1)
        p = rng.dirichlet(np.ones(width), size=(batch, steps))[..., :classes]
        t = rng.dirichlet(np.ones(width), size=classes)[..., :classes]
        p, t = p.astype(np.float32), t.astype(np.float32)
        if kind == 1:  # every cost tied
            p[:], t[:] = 1 / width, 1 / width
        elif kind == 2:  # zeros
            p[rng.random(p.shape) < 0.3] = 0
            t[rng.random(t.shape) < 0.3] = 0
        elif kind == 3:  # negatives, NaN and infinities
            p[rng.random(p.shape) < 0.1] = -0.5
            t[rng.random(t.shape) < 0.05] = np.nan
            p[rng.random(p.shape) < 0.05] = np.inf
            t[rng.random(t.shape) < 0.05] = np.inf
        elif kind == 4:  # a few distinct values: many exact ties
            p = np.round(p * 4) / 4 + 0.25
            t = np.round(t * 3) / 3 + 1 / 3
        elif kind == 5:  # subnormal and huge
            p = p * np.float32(1e-36)
            t = t * np.float32(1e30)
            p[rng.random(p.shape) < 0.1] = np.float32(1e-45)
        elif kind == 6:  # ones and zeros
            p, t = (p > 0.05), (t > 0.02)
        yield f"random {i} kind {kind}", p.astype(np.float32), t.astype(
            np.float32), beam


def dump(path):
    from _velmora import search
    gomp = ctypes.CDLL("libgomp.so.1")
    results = {}
    for threads in (1, 4):
        gomp.omp_set_num_threads(threads)
        for name, p, t, beam in cases():
            rows = search.beam_search(p, t, beam)
            results[name, threads] = [
                [(seq, np.float32(cost).view(np.uint32).item())
                 for seq, cost in row] for row in rows
            ]
    with open(path, "wb") as f:
        pickle.dump(results, f)
    print(f"{len(results)} results")


def compare(path_a, path_b):
    with open(path_a, "rb") as f:
        a = pickle.load(f)
    with open(path_b, "rb") as f:
        b = pickle.load(f)
    differ = sorted(k for k in a.keys() | b.keys() if a.get(k) != b.get(k))
    threads = sorted({name for name, _ in b if b[name, 1] != b[name, 4]})
    print(f"{len(a)} results: {len(differ)} differ {differ[:5]}; "
          f"1 and 4 threads differ on {len(threads)} {threads[:5]}")
    return 1 if differ or threads else 0


def main():
    parser = argparse.ArgumentParser()
    sub = parser.add_subparsers(dest="command", required=True)
    sub.add_parser("dump").add_argument("path")
    both = sub.add_parser("compare")
    both.add_argument("a")
    both.add_argument("b")
    args = parser.parse_args()
    if args.command == "dump":
        dump(args.path)
    else:
        raise SystemExit(compare(args.a, args.b))


if __name__ == "__main__":
    main()
