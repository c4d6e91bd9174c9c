#!/usr/bin/env python3
"""Seismic models from Python against PyTorch, alternately in one process.

On the same generated subcubes (bench/seismic_volumes.py) and the same
pretraining labels (each subcube's hashed 32-voxel cells, computed here as
the library computes them), it times, side by side: pretraining of
`_velmora.tovel.seismic.SeismicEmbedding` (embedding 256, "small", max_pool 2)
and of the same architecture in PyTorch (bench/seismic_torch.py), sparse
inference of the embeddings against PyTorch's no-grad forward, classifier
training on the zones of the volume with the embedding ops trainable and
frozen (PyTorch's backbone under no_grad when frozen), and what a
`Checkpoint` at interval 50 adds to training.

  PYTHONPATH=build/python OMP_NUM_THREADS=4 OMP_WAIT_POLICY=passive \
    /usr/bin/python3 bench/seismic_bench.py [--subcubes N] [--epochs E]

With --data-dir (a directory bench/seismic_volumes.py wrote) it reads the
subcubes from there instead, and with --velmora-only it times only what
bench_SeismicBench times, on the same model and settings, and prints it in
that program's lines: pretraining, sparse and dense inference
(bench/seismic_python_vs_cpp.py compares the two).
"""

import argparse
import os
import struct
import sys
import tempfile
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from seismic_volumes import patches, volume  # noqa: E402

import _velmora  # noqa: E402

seismic = _velmora.tovel.seismic


def murmur3_32(data, seed):
    """MurmurHash3, x86 32-bit variant."""
    c1, c2, mask = 0xCC9E2D51, 0x1B873593, 0xFFFFFFFF
    h = seed & mask
    n = len(data) // 4
    for (k,) in struct.iter_unpack("<I", data[:4 * n]):
        k = (k * c1) & mask
        k = ((k << 15) | (k >> 17)) & mask
        h ^= (k * c2) & mask
        h = ((h << 13) | (h >> 19)) & mask
        h = (h * 5 + 0xE6546B64) & mask
    tail, k = data[4 * n:], 0
    for i, b in enumerate(tail):
        k |= b << (8 * i)
    if tail:
        k = (k * c1) & mask
        k = ((k << 15) | (k >> 17)) & mask
        h ^= (k * c2) & mask
    h ^= len(data)
    h ^= h >> 16
    h = (h * 0x85EBCA6B) & mask
    h ^= h >> 13
    h = (h * 0xC2B2AE35) & mask
    return h ^ (h >> 16)


def cell_labels(name, corner, subcube, n_labels, d=32):
    seed = murmur3_32(name.encode(), d)
    counts = [1 if s < d else s // d for s in subcube]
    base = [c // d for c in corner]
    return [murmur3_32(struct.pack("<QQQ", base[0] + i, base[1] + j,
                                   base[2] + k), seed) % n_labels
            for i in range(counts[0]) for j in range(counts[1])
            for k in range(counts[2])]


def timed(f):
    start = time.perf_counter()
    result = f()
    return time.perf_counter() - start, result


def read_volumes(directory):
    """Subcubes, metadata and classes as bench/seismic_volumes.py wrote them."""
    with open(os.path.join(directory, "metadata.txt")) as f:
        meta = [(name, int(a), int(b), int(c))
                for name, a, b, c in (line.split() for line in f)]
    x = np.fromfile(os.path.join(directory, "subcubes.f32"),
                    dtype=np.float32).reshape(len(meta), 64, 64)
    classes = np.loadtxt(os.path.join(directory, "classes.txt"),
                         dtype=np.int64, ndmin=1)
    return x, meta, classes


def velmora_only(args, x, meta):
    """What bench_SeismicBench times, as it times it and in its lines."""
    n = len(x)
    print(f"velmora (Python): {args.threads} threads, {n} subcubes, batch "
          f"{args.batch_size}, lr {args.learning_rate:g}", flush=True)
    _velmora.set_seed(1)
    took, emb = timed(lambda: seismic.SeismicEmbedding(32, 8, 256, "small", 2))
    print(f"velmora: model built in {took:.2f} s", flush=True)
    for epoch in range(args.epochs):
        took, history = timed(lambda: emb.train_on_patches(
            x, meta, args.learning_rate, args.batch_size, [], None))
        print(f"velmora: epoch {epoch + 1}: {took:.2f} s, {n / took:.1f} "
              f"samples/s, loss {history['train_loss'][-1]:.4f}", flush=True)
    for what, rows, reps, sparse in (("sparse", x, 3, True),
                                     ("dense", x[:8], 2, False)):
        best = min(timed(lambda: emb.embeddings_for_patches(
            rows, sparse_inference=sparse))[0] for _ in range(reps))
        print(f"velmora: {what}-inference embeddings: {best:.3f} s for "
              f"{len(rows)}, {len(rows) / best:.1f} samples/s", flush=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--subcubes", type=int, default=256)
    ap.add_argument("--epochs", type=int, default=2)
    ap.add_argument("--batch-size", type=int, default=32)
    ap.add_argument("--learning-rate", type=float, default=1e-3)
    ap.add_argument("--threads", type=int, default=4)
    ap.add_argument("--micro-batch", type=int, default=8,
                    help="PyTorch runs each batch in parts of this many "
                    "subcubes, adding up their gradients")
    ap.add_argument("--blas-limit", type=float, default=2.0)
    ap.add_argument("--data-dir",
                    help="read the subcubes bench/seismic_volumes.py wrote "
                    "here instead of generating them (--subcubes is then "
                    "ignored)")
    ap.add_argument("--velmora-only", action="store_true",
                    help="time only what bench_SeismicBench times")
    args = ap.parse_args()

    # Volumes: subcubes 32^3, patches 8^3 max-pooled by 2.
    shape, periods, s = (128, 128, 160), [3.0, 8.0, 20.0], 32
    if args.data_dir:
        x, meta, classes = read_volumes(args.data_dir)
    else:
        vol = volume(shape, periods, 7)
        corners = [(x, y, z) for x in range(0, shape[0] - s + 1, 16)
                   for y in range(0, shape[1] - s + 1, 16)
                   for z in range(0, shape[2] - s + 1, 16)]
        order = np.random.default_rng(8).permutation(len(corners))
        corners = [corners[i] for i in order[:args.subcubes]]
        x = np.stack([patches(vol[a:a + s, b:b + s, c:c + s], 8, 2)
                      for a, b, c in corners]).astype(np.float32)
        meta = [("bench_volume", a, b, c) for a, b, c in corners]
        classes = np.array([(c + s // 2) * len(periods) // shape[2]
                            for _, _, c in corners])
    if args.velmora_only:
        velmora_only(args, x, meta)
        return
    # Only now: PyTorch's BLAS starts its threads when it loads.
    import torch
    from seismic_torch import SeismicNet
    from torch_baseline import check_blas
    torch.set_num_threads(args.threads)
    check_blas(args.threads, args.blas_limit)
    torch.manual_seed(0)
    _velmora.set_seed(1)
    n, bs = len(x), args.batch_size
    n_labels = 20000
    targets = torch.zeros(n, n_labels)
    for i, (name, *corner) in enumerate(meta):
        ids = cell_labels(name, corner, (s, s, s), n_labels)
        for j in ids:
            targets[i, j] += 1.0 / len(ids)
    print(f"{n} subcubes of {x.shape[1:]}, batch {bs}, {args.threads} "
          f"threads, lr {args.learning_rate}", flush=True)

    took, emb = timed(lambda: seismic.SeismicEmbedding(32, 8, 256, "small", 2))
    print(f"velmora: model built in {took:.1f} s", flush=True)
    net = SeismicNet(64, 256, n_labels)
    opt = torch.optim.Adam(net.parameters(), lr=args.learning_rate,
                           betas=(0.9, 0.999), eps=1e-7)
    xt = torch.from_numpy(x)

    mb = args.micro_batch

    def torch_epoch(model, optimizer, loss_of, frozen=False):
        # loss_of gives the summed loss of a micro-batch.
        losses = []
        for b in range(0, n, bs):
            end = min(n, b + bs)
            optimizer.zero_grad(set_to_none=True)
            total = 0.0
            for m in range(b, end, mb):
                loss = loss_of(model, m, min(end, m + mb), frozen)
                (loss / (end - b)).backward()
                total += loss.item()
            optimizer.step()
            losses.append(total / (end - b))
        return float(np.mean(losses))

    def pretrain_loss(model, b, e, frozen):
        logits = model(xt[b:e])
        return -(targets[b:e] * torch.log_softmax(logits, 1)).sum()

    for epoch in range(args.epochs):
        took_v, history = timed(lambda: emb.train_on_patches(
            x, meta, args.learning_rate, bs, [], None))
        took_t, loss_t = timed(lambda: torch_epoch(net, opt, pretrain_loss))
        print(f"pretraining epoch {epoch + 1}: velmora {n / took_v:.1f} "
              f"samples/s (loss {history['train_loss'][-1]:.4f}), torch "
              f"{n / took_t:.1f} samples/s (loss {loss_t:.4f}), "
              f"{took_t / took_v:.1f}x", flush=True)

    # The best of three and of two, as bench_SeismicBench and
    # seismic_torch.py take them.
    took_v = min(timed(lambda: emb.embeddings_for_patches(
        x, sparse_inference=True))[0] for _ in range(3))
    with torch.no_grad():
        took_t = min(timed(lambda: [net.embed(xt[b:b + mb])
                                    for b in range(0, n, mb)])[0]
                     for _ in range(2))
    print(f"embeddings: velmora sparse {n / took_v:.1f} samples/s, torch "
          f"no-grad {n / took_t:.1f} samples/s, {took_t / took_v:.1f}x",
          flush=True)

    labels = [[int(c)] for c in classes]
    yt = torch.from_numpy(classes)
    # Trainable first: freezing is a lasting change to the shared ops.
    for frozen in (False, True):
        cls = seismic.SeismicClassifier(emb, 3, freeze_emb_model=frozen)
        head = torch.nn.Linear(256, 3)
        params = list(head.parameters()) + ([] if frozen else
                                            list(net.parameters()))
        head_opt = torch.optim.Adam(params, lr=args.learning_rate,
                                    betas=(0.9, 0.999), eps=1e-7)

        def cls_loss(model, b, end, frozen):
            if frozen:
                with torch.no_grad():
                    e = net.embed(xt[b:end])
            else:
                e = net.embed(xt[b:end])
            return torch.nn.functional.cross_entropy(model(e), yt[b:end],
                                                     reduction="sum")

        took_v, _ = timed(lambda: cls.train_on_patches(
            x, labels, args.learning_rate, bs, [], None))
        took_t, _ = timed(lambda: torch_epoch(head, head_opt, cls_loss,
                                              frozen))
        kind = "frozen" if frozen else "trainable"
        print(f"classifier ({kind} embedding ops): velmora {n / took_v:.1f} "
              f"samples/s, torch {n / took_t:.1f} samples/s, "
              f"{took_t / took_v:.1f}x", flush=True)

    with tempfile.TemporaryDirectory() as tmp:
        plain, _ = timed(lambda: cls.train_on_patches(
            x, labels, args.learning_rate, bs, [], None))
        saved, _ = timed(lambda: emb.save(os.path.join(tmp, "model")))
        size = os.path.getsize(os.path.join(tmp, "model"))
        ckpt = seismic.Checkpoint(cls, tmp, 50)
        with_ckpt, _ = timed(lambda: cls.train_on_patches(
            x, labels, args.learning_rate, bs, [ckpt], None))
        batches = (n + bs - 1) // bs
        print(f"checkpoint: one save {saved:.2f} s ({size / 1e6:.0f} MB); "
              f"at interval 50 that is {100 * saved / (50 * plain / batches):.1f}% "
              f"of the training time; an epoch of {batches} batches "
              f"{plain:.2f} s without, {with_ckpt:.2f} s with the callback",
              flush=True)


if __name__ == "__main__":
    main()
