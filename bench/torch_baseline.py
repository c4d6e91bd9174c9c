#!/usr/bin/env python3
"""Dense PyTorch baseline for the extreme-classification benchmark.

The same network as the velmora driver: sparse input -> hidden ReLU -> full
softmax over every class, Adam. Prints the same lines as bench_XcTrain: a
curve line with P@1 on a fixed sample of the test (or validation) split every
few batches or seconds (evaluation outside the training clock), then
throughput and peak memory. With --patience it stops once P@1 has not
improved for that many evaluations, and with --final-split it reports that
split's P@1 for the parameters of the best evaluation.
"""

import argparse
import resource
import time

import numpy as np
import torch


def read_svm(path, limit=0):
    labels, offsets, indices, values = [], [0], [], []
    with open(path) as f:
        for line in f:
            if limit and len(labels) == limit:
                break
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
    def __init__(self, dim, hidden, classes, sparse=False):
        super().__init__()
        self.inp = torch.nn.EmbeddingBag(dim, hidden, mode="sum", sparse=sparse)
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


def check_blas(threads, limit=None):
    """Refuses to run without an optimised BLAS, which would make the
    comparison unfair; reports how fast a product of the benchmark's size is.
    With `limit` (seconds) it also refuses a product slower than that."""
    a = torch.randn(2048, 256)
    b = torch.randn(256, 100000)
    a @ b
    start = time.perf_counter()
    a @ b
    took = time.perf_counter() - start
    with open("/proc/self/maps") as maps:
        blas = sorted({line.split()[-1] for line in maps
                       if "blas" in line.lower() and "/" in line})
    print(f"torch: 2048x256 @ 256x100000 on {threads} threads: {took:.2f}s; BLAS "
          f"{', '.join(blas) or 'built in'}", flush=True)
    if blas and not any("openblas" in path or "mkl" in path for path in blas):
        raise SystemExit("PyTorch runs on the reference BLAS; "
                         "run bench/install-bench-deps.sh")
    if limit is not None and took > limit:
        raise SystemExit("The BLAS behind PyTorch is too slow (reference BLAS?); "
                         "run bench/install-bench-deps.sh")


def main():
    p = argparse.ArgumentParser(description=__doc__)
    p.add_argument("--data", required=True)
    p.add_argument("--dim", type=int, default=20000)
    p.add_argument("--classes", type=int, default=100000)
    p.add_argument("--hidden", type=int, default=256)
    p.add_argument("--batch-size", type=int, default=2048)
    p.add_argument("--epochs", type=int, default=1)
    p.add_argument("--lr", type=float, default=1e-3)
    p.add_argument("--threads", type=int, default=8)
    p.add_argument("--eval-every", type=int, default=0,
                   help="batches between evaluations (0: about 20 per epoch)")
    p.add_argument("--eval-samples", type=int, default=2000)
    p.add_argument("--split", default="test")
    p.add_argument("--max-seconds", type=float, default=0)
    p.add_argument("--train-samples", type=int, default=0)
    p.add_argument("--sparse-input", action="store_true",
                   help="sparse gradients for the input layer, updated by "
                        "SparseAdam (only the rows a batch touched); Adam for "
                        "the rest")
    p.add_argument("--eval-seconds", type=float, default=0,
                   help="training seconds between evaluations (instead of "
                        "--eval-every)")
    p.add_argument("--patience", type=int, default=0,
                   help="stop after this many evaluations without a better P@1")
    p.add_argument("--final-split", default="",
                   help="report this split's P@1 with the best evaluation's "
                        "parameters")
    args = p.parse_args()

    torch.set_num_threads(args.threads)
    check_blas(args.threads)
    torch.manual_seed(0)
    rng = np.random.default_rng(0)
    train = read_svm(f"{args.data}/train.svm", args.train_samples)
    evaluation = read_svm(f"{args.data}/{args.split}.svm", args.eval_samples)
    model = Net(args.dim, args.hidden, args.classes, args.sparse_input)
    if args.sparse_input:
        dense = [q for name, q in model.named_parameters() if not name.startswith("inp.")]
        opts = [torch.optim.SparseAdam(list(model.inp.parameters()), lr=args.lr),
                torch.optim.Adam(dense, lr=args.lr)]
    else:
        opts = [torch.optim.Adam(model.parameters(), lr=args.lr)]
    loss_fn = torch.nn.CrossEntropyLoss()
    num_batches = (len(train[0]) + args.batch_size - 1) // args.batch_size
    eval_every = args.eval_every or max(1, num_batches // 20)
    print(f"torch setup | {len(train[0])} train / {len(evaluation[0])} {args.split} samples | "
          f"dim {args.dim} | {args.classes} classes | hidden {args.hidden} | batch "
          f"{args.batch_size} | lr {args.lr} | {args.threads} threads | "
          f"{'sparse input, SparseAdam + Adam' if args.sparse_input else 'Adam'}",
          flush=True)
    eval_batch = max(1, min(256, (64 << 20) // args.classes))

    elapsed, samples, steps, done = 0.0, 0, 0, False
    best_p1, best_time, best_state, stale, next_eval = -1.0, 0.0, None, 0, args.eval_seconds
    for epoch in range(1, args.epochs + 1):
        for b, (idx, offs, vals, y) in enumerate(
                batches(train, args.batch_size, True, rng)):
            start = time.perf_counter()
            for opt in opts:
                opt.zero_grad(set_to_none=True)
            loss_fn(model(idx, offs, vals), y).backward()
            for opt in opts:
                opt.step()
            elapsed += time.perf_counter() - start
            samples += len(y)
            steps += 1
            last = epoch == args.epochs and b + 1 == num_batches
            done = args.max_seconds > 0 and elapsed >= args.max_seconds
            due = (elapsed >= next_eval if args.eval_seconds > 0
                   else steps % eval_every == 0)
            if due or last or done:
                next_eval = elapsed + args.eval_seconds
                p1 = precision_at_1(model, evaluation, eval_batch, rng)
                print(f"torch curve | epoch {epoch} | samples {samples} | train time "
                      f"{elapsed:.2f}s | P@1 {p1:.4f} | rebuild 0.00s", flush=True)
                if p1 > best_p1:
                    best_p1, best_time, stale = p1, elapsed, 0
                    if args.final_split:
                        best_state = {k: v.clone() for k, v in model.state_dict().items()}
                else:
                    stale += 1
                    done = done or (args.patience > 0 and stale >= args.patience)
            if done:
                break
        if done:
            break
    peak_mb = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    print(f"torch done | {samples / elapsed:.0f} samples/s | train time {elapsed:.2f}s | "
          f"rebuild 0.00s (0.0%) | peak {peak_mb:.0f} MB", flush=True)
    print(f"torch best | {args.split} P@1 {best_p1:.4f} first reached at train time "
          f"{best_time:.2f}s", flush=True)
    if args.final_split and best_state is not None:
        model.load_state_dict(best_state)
        final = read_svm(f"{args.data}/{args.final_split}.svm")
        p1 = precision_at_1(model, final, eval_batch, rng)
        print(f"torch final | {args.final_split} P@1 {p1:.4f} with the parameters of "
              f"train time {best_time:.2f}s", flush=True)


if __name__ == "__main__":
    main()
