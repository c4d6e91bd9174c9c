#!/usr/bin/env python3
"""Dense PyTorch baseline for the extreme-classification benchmark.

The same network as the velmora driver: sparse input -> hidden ReLU -> full
softmax over every class, Adam, the same batch size, epochs and threads.
Prints one line per epoch: samples/s, P@1 on the test split, cumulative
training time and peak memory.
"""

import argparse
import resource
import time

import numpy as np
import torch


def read_svm(path):
    labels, offsets, indices, values = [], [0], [], []
    with open(path) as f:
        for line in f:
            parts = line.split()
            labels.append(int(parts[0].split(",")[0]))
            for tok in parts[1:]:
                i, v = tok.split(":")
                indices.append(int(i))
                values.append(float(v))
            offsets.append(len(indices))
    return (np.array(labels, dtype=np.int64), np.array(offsets, dtype=np.int64),
            np.array(indices, dtype=np.int64), np.array(values, dtype=np.float32))


class Net(torch.nn.Module):
    def __init__(self, dim, hidden, classes):
        super().__init__()
        self.inp = torch.nn.EmbeddingBag(dim, hidden, mode="sum")
        self.bias = torch.nn.Parameter(torch.zeros(hidden))
        self.out = torch.nn.Linear(hidden, classes)

    def forward(self, idx, offs, vals):
        h = torch.relu(self.inp(idx, offs, per_sample_weights=vals) + self.bias)
        return self.out(h)


def batches(data, batch_size, shuffle, rng):
    labels, offsets, indices, values = data
    n = len(labels)
    order = rng.permutation(n) if shuffle else np.arange(n)
    for start in range(0, n, batch_size):
        rows = order[start:start + batch_size]
        starts = offsets[rows]
        lens = offsets[rows + 1] - starts
        offs = np.concatenate([[0], np.cumsum(lens)[:-1]])
        pos = np.repeat(starts - offs, lens) + np.arange(lens.sum())
        idx = indices[pos]
        val = values[pos]
        yield (torch.from_numpy(idx), torch.from_numpy(offs),
               torch.from_numpy(val), torch.from_numpy(labels[rows]))


def precision_at_1(model, data, batch_size, rng):
    model.eval()
    correct = total = 0
    with torch.no_grad():
        for idx, offs, vals, y in batches(data, batch_size, False, rng):
            pred = model(idx, offs, vals).argmax(dim=1)
            correct += int((pred == y).sum())
            total += len(y)
    model.train()
    return correct / max(total, 1)


def check_blas(threads, limit=2.0):
    """Refuses to run on a slow BLAS, which would make the comparison unfair.

    On a machine busy with other work the product is slower; `limit` (seconds)
    may then be raised, well below what the reference BLAS needs (about ten
    times the default)."""
    a = torch.randn(2048, 256)
    b = torch.randn(256, 100000)
    a @ b
    start = time.perf_counter()
    a @ b
    took = time.perf_counter() - start
    print(f"torch: 2048x256 @ 256x100000 on {threads} threads: {took:.2f}s", flush=True)
    if took > limit:
        raise SystemExit("The BLAS behind PyTorch is too slow (reference BLAS?); "
                         "run bench/install-bench-deps.sh")


def main():
    p = argparse.ArgumentParser(description=__doc__)
    p.add_argument("--data", required=True)
    p.add_argument("--dim", type=int, default=20000)
    p.add_argument("--classes", type=int, default=100000)
    p.add_argument("--hidden", type=int, default=256)
    p.add_argument("--batch-size", type=int, default=2048)
    p.add_argument("--epochs", type=int, default=3)
    p.add_argument("--lr", type=float, default=1e-3)
    p.add_argument("--threads", type=int, default=8)
    args = p.parse_args()

    torch.set_num_threads(args.threads)
    check_blas(args.threads)
    torch.manual_seed(0)
    rng = np.random.default_rng(0)
    train = read_svm(f"{args.data}/train.svm")
    test = read_svm(f"{args.data}/test.svm")
    model = Net(args.dim, args.hidden, args.classes)
    opt = torch.optim.Adam(model.parameters(), lr=args.lr)
    loss_fn = torch.nn.CrossEntropyLoss()

    elapsed = 0.0
    for epoch in range(1, args.epochs + 1):
        start = time.perf_counter()
        for idx, offs, vals, y in batches(train, args.batch_size, True, rng):
            opt.zero_grad(set_to_none=True)
            loss_fn(model(idx, offs, vals), y).backward()
            opt.step()
        took = time.perf_counter() - start
        elapsed += took
        p1 = precision_at_1(model, test, args.batch_size, rng)
        peak_mb = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
        print(f"torch epoch {epoch} | {len(train[0]) / took:.0f} samples/s | "
              f"P@1 {p1:.4f} | train time {elapsed:.1f}s | rebuild 0.0s | "
              f"peak {peak_mb:.0f} MB", flush=True)


if __name__ == "__main__":
    main()
