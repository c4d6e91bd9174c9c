#!/usr/bin/env python3
"""Pretraining time of the README seismic block's model at small batches,
where hash-table rebuilds (every 4th step) take most of it.

  OMP_NUM_THREADS=1 PYTHONPATH=build/python /usr/bin/python3 \
    bench/seismic_rebuild_bench.py [--subcubes 12] [--batch-size 1]

Prints the processor, the instruction set the hand-written kernels run with
(the processor's widest, capped by VELMORA_INSTRUCTION_SET, as the library
chooses it), the one the load-time clones run with (the processor's: the
setting does not reach them, only a build's VELMORA_WIDEST_CLONE does) and
the seconds train_on_patches takes.
"""

import argparse
import os
import time

import numpy as np
from _velmora.tovel import seismic


SETS = ["baseline", "avx2", "avx512"]


def processor():
    """The processor's name and its CPU flags, from /proc/cpuinfo."""
    name, flags = "unknown processor", set()
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                key, _, value = line.partition(":")
                if key.strip() == "model name" and name == "unknown processor":
                    name = value.strip()
                elif key.strip() == "flags" and not flags:
                    flags = set(value.split())
    except OSError:
        pass
    return name, flags


def kernel_set(flags):
    """The set velmora/utils/InstructionSet.cc chooses."""
    widest = "baseline"
    if {"avx2", "fma"} <= flags:
        widest = "avx2"
        if {"avx512f", "avx512dq", "avx512vl", "avx512bw"} <= flags:
            widest = "avx512"
    cap = os.environ.get("VELMORA_INSTRUCTION_SET", "")
    if cap in SETS and SETS.index(cap) < SETS.index(widest):
        return widest, cap
    return widest, widest


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--subcubes", type=int, default=12)
    p.add_argument("--batch-size", type=int, default=1)
    args = p.parse_args()
    name, flags = processor()
    widest, kernels = kernel_set(flags)
    capped = (f" (VELMORA_INSTRUCTION_SET={kernels}, the processor's: "
              f"{widest})" if kernels != widest else "")
    print(f"{name}: kernels {kernels}{capped}, load-time clones {widest}")
    emb = seismic.SeismicEmbedding(16, 4, 8, size="small", max_pool=2)
    rng = np.random.default_rng(0)
    subcubes = rng.uniform(-1, 1, (args.subcubes, 64, 8)).astype(np.float32)
    meta = [("volume_a", 16 * i, 0, 0) for i in range(args.subcubes)]
    start = time.perf_counter()
    emb.train_on_patches(subcubes, meta, learning_rate=1e-3,
                         batch_size=args.batch_size, callbacks=[],
                         log_interval=None)
    print(f"{args.subcubes} subcubes at batch {args.batch_size}: "
          f"{time.perf_counter() - start:.3f} s")


if __name__ == "__main__":
    main()
