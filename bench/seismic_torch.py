#!/usr/bin/env python3
"""PyTorch baseline for bench_SeismicBench.

The same architecture and loss as the seismic embedding model: Linear(64,
100000) + ReLU on every patch, the sum over the patches, Linear(100000, 256)
+ tanh, Linear(256, 20000), cross-entropy against the soft labels that
bench_SeismicBench wrote (each of a subcube's k label ids valued 1/k), Adam
(0.9, 0.999, eps 1e-7), the same batches in the same order. Prints training
samples/s and the loss per epoch, then the no-grad forward of the embeddings.
Each batch runs in micro-batches whose gradients add up to the batch's (the
patch layer's activations of a whole batch would take gigabytes).
"""

import argparse
import os
import sys
import time

import numpy as np
import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from torch_baseline import check_blas  # noqa: E402


class SeismicNet(torch.nn.Module):
    def __init__(self, patch_dim, emb_dim, n_labels):
        super().__init__()
        self.patch = torch.nn.Linear(patch_dim, 100000)
        self.emb = torch.nn.Linear(100000, emb_dim)
        self.out = torch.nn.Linear(emb_dim, n_labels)

    def embed(self, x):
        # In place: the patch layer's backward does not need its output.
        h = torch.relu_(self.patch(x)).sum(dim=1)
        return torch.tanh(self.emb(h))

    def forward(self, x):
        return self.out(self.embed(x))


def main():
    p = argparse.ArgumentParser(description=__doc__)
    p.add_argument("--dir", required=True)
    p.add_argument("--epochs", type=int, default=3)
    p.add_argument("--batch-size", type=int, default=32)
    p.add_argument("--learning-rate", type=float, default=1e-3)
    p.add_argument("--threads", type=int, default=4)
    p.add_argument("--micro-batch", type=int, default=8)
    p.add_argument("--blas-limit", type=float, default=2.0)
    args = p.parse_args()

    torch.set_num_threads(args.threads)
    check_blas(args.threads, args.blas_limit)
    torch.manual_seed(0)
    labels = [list(map(int, line.split()))
              for line in open(os.path.join(args.dir, "labels.txt"))]
    n = len(labels)
    data = np.fromfile(os.path.join(args.dir, "subcubes.f32"),
                       dtype=np.float32).reshape(n, 64, 64)
    n_labels = 20000
    targets = torch.zeros(n, n_labels)
    for i, ids in enumerate(labels):
        for j in ids:  # repeated ids count once each, as in velmora
            targets[i, j] += 1.0 / len(ids)
    x_all = torch.from_numpy(data)
    print(f"torch: {args.threads} threads, {n} subcubes, batch "
          f"{args.batch_size}, lr {args.learning_rate}", flush=True)

    model = SeismicNet(64, 256, n_labels)
    opt = torch.optim.Adam(model.parameters(), lr=args.learning_rate,
                           betas=(0.9, 0.999), eps=1e-7)
    for epoch in range(args.epochs):
        start = time.perf_counter()
        losses = []
        for b in range(0, n, args.batch_size):
            end = min(n, b + args.batch_size)
            opt.zero_grad(set_to_none=True)
            total = 0.0
            for m in range(b, end, args.micro_batch):
                me = min(end, m + args.micro_batch)
                logits = model(x_all[m:me])
                loss = -(targets[m:me] * torch.log_softmax(logits, dim=1)).sum()
                (loss / (end - b)).backward()
                total += loss.item()
            opt.step()
            losses.append(total / (end - b))
        took = time.perf_counter() - start
        print(f"torch: epoch {epoch + 1}: {took:.2f} s, {n / took:.1f} "
              f"samples/s, loss {np.mean(losses):.4f}", flush=True)

    best = float("inf")
    with torch.no_grad():
        for _ in range(2):
            start = time.perf_counter()
            for b in range(0, n, args.micro_batch):
                model.embed(x_all[b:b + args.micro_batch])
            best = min(best, time.perf_counter() - start)
    print(f"torch: no-grad embeddings: {best:.3f} s for {n}, "
          f"{n / best:.1f} samples/s", flush=True)


if __name__ == "__main__":
    main()
