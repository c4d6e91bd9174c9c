#!/usr/bin/env python3
"""Peak memory and time of dense seismic inference at full size.

Builds a `SeismicEmbedding` of subcubes 16^3, patches 4^3 and max_pool 2
(64 patches of 8 values: 2 KB per subcube) at size "small", whose patch
layer is 100,000 wide, and runs `embeddings_for_patches` (dense, the
default) and, with --classifier, `predictions_for_patches` of a 10-class
`SeismicClassifier` over N random subcubes. Prints the seconds of each call
and the process's peak resident memory; run it under `/usr/bin/time -v` for
the same figure from outside.

  PYTHONPATH=build/python OMP_WAIT_POLICY=passive \\
    /usr/bin/python3 bench/seismic_inference_memory.py [--subcubes N] \\
    [--classifier]
"""

import argparse
import resource
import time

import numpy as np

import _velmora

seismic = _velmora.tovel.seismic


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--subcubes", type=int, default=343)
    parser.add_argument("--classifier", action="store_true")
    args = parser.parse_args()

    _velmora.set_seed(1)
    model = seismic.SeismicEmbedding(16, 4, 8, "small", 2)
    x = np.random.default_rng(0).uniform(
        -1, 1, (args.subcubes, 64, 8)).astype(np.float32)
    print(f"{args.subcubes} subcubes, {x.nbytes / 1024:.0f} KB of input")

    start = time.perf_counter()
    emb = model.embeddings_for_patches(x)
    print(f"embeddings {emb.shape}: {time.perf_counter() - start:.2f} s")
    if args.classifier:
        classifier = seismic.SeismicClassifier(model, 10)
        start = time.perf_counter()
        scores = classifier.predictions_for_patches(x)
        print(f"predictions {scores.shape}: "
              f"{time.perf_counter() - start:.2f} s")
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    print(f"peak resident memory: {peak:.0f} MB")


if __name__ == "__main__":
    main()
