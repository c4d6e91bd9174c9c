"""search.beam_search against a vectorised numpy beam and a PyTorch beam
(torch.topk) of the same definition: per step, the beam_size cheapest
extensions of the current beams, cost = beam cost - ln P[t][c] - ln T[last][c]
in float32.

Shapes (batch, steps, classes, beam): (512, 30, 50, 10) and
(64, 20, 1000, 8); probabilities and transitions drawn from a flat Dirichlet
at a fixed seed. Reported: rows/s for each on 1 and 4 threads (numpy's
element-wise operations use one thread either way; best of --repeats runs)
and the share of rows whose sequences agree with numpy's. Run through
bench/run_beam_search_bench.sh.
"""

import argparse
import ctypes
import time

import numpy as np
import torch

from _velmora import search

_gomp = ctypes.CDLL("libgomp.so.1")

SHAPES = [(512, 30, 50, 10), (64, 20, 1000, 8)]


def numpy_beam(p, t, beam_size):
    log_p = np.log(p)
    log_t = np.log(t)
    batch, steps, classes = p.shape
    costs = np.zeros((batch, 1), np.float32)
    seqs = np.zeros((batch, 1, 0), np.int64)
    for s in range(steps):
        cand = costs[:, :, None] - log_p[:, s, None, :]
        if s > 0:
            cand = cand - log_t[seqs[:, :, -1]]
        flat = cand.reshape(batch, -1)
        k = min(beam_size, flat.shape[1])
        if k < flat.shape[1]:
            part = np.argpartition(flat, k - 1, axis=1)[:, :k]
        else:
            part = np.broadcast_to(np.arange(k), (batch, k))
        order = np.argsort(np.take_along_axis(flat, part, 1), axis=1,
                           kind="stable")
        keep = np.take_along_axis(part, order, 1)
        costs = np.take_along_axis(flat, keep, 1)
        beams, cls = np.divmod(keep, classes)
        seqs = np.concatenate(
            [np.take_along_axis(seqs, beams[:, :, None], 1), cls[:, :, None]],
            axis=2)
    return seqs, costs


def torch_beam(p, t, beam_size):
    log_p = torch.log(p)
    log_t = torch.log(t)
    batch, steps, classes = p.shape
    costs = torch.zeros((batch, 1), dtype=torch.float32)
    seqs = torch.zeros((batch, 1, 0), dtype=torch.int64)
    for s in range(steps):
        cand = costs[:, :, None] - log_p[:, s, None, :]
        if s > 0:
            cand = cand - log_t[seqs[:, :, -1]]
        flat = cand.reshape(batch, -1)
        k = min(beam_size, flat.shape[1])
        costs, keep = torch.topk(flat, k, dim=1, largest=False, sorted=True)
        beams = torch.div(keep, classes, rounding_mode="floor")
        cls = keep - beams * classes
        prev = torch.gather(seqs, 1, beams[:, :, None].expand(-1, -1, s))
        seqs = torch.cat([prev, cls[:, :, None]], dim=2)
    return seqs, costs


def best_time(fn, repeats):
    best = float("inf")
    result = None
    for _ in range(repeats):
        start = time.perf_counter()
        result = fn()
        best = min(best, time.perf_counter() - start)
    return result, best


def agreement(rows, reference):
    return sum(1 for mine, ref in zip(rows, reference) if mine == ref) / len(
        reference)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--seed", type=int, default=61)
    args = parser.parse_args()
    rng = np.random.default_rng(args.seed)

    for batch, steps, classes, beam in SHAPES:
        p = rng.dirichlet(np.ones(classes), size=(batch, steps)).astype(
            np.float32)
        t = rng.dirichlet(np.ones(classes), size=classes).astype(np.float32)
        print(f"shape (batch {batch}, steps {steps}, classes {classes}, "
              f"beam {beam})")

        (np_seqs, _), seconds = best_time(lambda: numpy_beam(p, t, beam),
                                          args.repeats)
        reference = [row.tolist() for row in np_seqs]
        print(f"  numpy              {batch / seconds:10,.0f} rows/s")

        pt, tt = torch.from_numpy(p), torch.from_numpy(t)
        for threads in (1, 4):
            torch.set_num_threads(threads)
            (seqs, _), seconds = best_time(lambda: torch_beam(pt, tt, beam),
                                           args.repeats)
            share = agreement([row.tolist() for row in seqs], reference)
            print(f"  pytorch, {threads} thread{'s' if threads > 1 else ' '} "
                  f"{batch / seconds:10,.0f} rows/s   agrees {share:.4f}")

        for threads in (1, 4):
            _gomp.omp_set_num_threads(threads)
            ours, seconds = best_time(lambda: search.beam_search(p, t, beam),
                                      args.repeats)
            share = agreement([[s for s, _ in row] for row in ours], reference)
            print(f"  velmora, {threads} thread{'s' if threads > 1 else ' '} "
                  f"{batch / seconds:10,.0f} rows/s   agrees {share:.4f}")


if __name__ == "__main__":
    main()
