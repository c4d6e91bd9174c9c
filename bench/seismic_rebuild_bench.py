#!/usr/bin/env python3
"""Pretraining time of the README seismic block's model at small batches,
where hash-table rebuilds (every 4th step) take most of it.

  OMP_NUM_THREADS=1 PYTHONPATH=build/python /usr/bin/python3 \
    bench/seismic_rebuild_bench.py [--subcubes 12] [--batch-size 1]

Prints the instruction set the kernels run with (VELMORA_INSTRUCTION_SET
caps it) and the seconds train_on_patches takes.
"""

import argparse
import time

import numpy as np
from _velmora.tovel import seismic


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--subcubes", type=int, default=12)
    p.add_argument("--batch-size", type=int, default=1)
    args = p.parse_args()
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
