#!/usr/bin/env python3
"""Dense PyTorch baseline for bench_PatchBench.

The same pair as dense PyTorch: one Linear(patch_dim, 100000) with ReLU over
every patch, then the sum over the patches, forward and backward (weight and
bias gradients; the patches need none), on the same batches shapes and
thread count. Prints milliseconds per batch and samples per second.
"""

import argparse
import os
import sys
import time

import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from torch_baseline import check_blas  # noqa: E402


def main():
    p = argparse.ArgumentParser(description=__doc__)
    p.add_argument("--batch-size", type=int, default=32)
    p.add_argument("--patches", type=int, default=16)
    p.add_argument("--patch-dim", type=int, default=64)
    p.add_argument("--batches", type=int, default=10)
    p.add_argument("--threads", type=int, default=8)
    p.add_argument("--blas-limit", type=float, default=2.0,
                   help="seconds the BLAS check may take (raise on a busy machine)")
    args = p.parse_args()
    emb_dim = 100000

    torch.set_num_threads(args.threads)
    check_blas(args.threads, args.blas_limit)
    torch.manual_seed(0)
    print(f"torch: {args.threads} threads, batch {args.batch_size}, "
          f"{args.patches} patches of {args.patch_dim}, emb_dim {emb_dim}, dense",
          flush=True)
    layer = torch.nn.Linear(args.patch_dim, emb_dim)
    inputs = [torch.randn(args.batch_size, args.patches, args.patch_dim)
              for _ in range(args.batches)]
    grad = 0.01 * torch.randn(args.batch_size, emb_dim)

    total = 0.0
    for b in range(args.batches + 1):
        x = inputs[b % args.batches]
        start = time.perf_counter()
        layer.zero_grad(set_to_none=True)
        y = torch.relu(layer(x)).sum(dim=1)
        y.backward(grad)
        took = time.perf_counter() - start
        if b > 0:
            total += took
    print(f"torch: {1000 * total / args.batches:.1f} ms per batch "
          f"forward+backward, {args.batch_size * args.batches / total:.0f} "
          f"samples/s", flush=True)


if __name__ == "__main__":
    main()
