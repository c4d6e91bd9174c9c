#!/usr/bin/env python3
"""Writes a synthetic extreme-classification data set in the SVM text format.

Every class owns a fixed signature of feature ids; a sample of a class takes a
random subset of its class's signature plus a few random noise features, so a
model can learn the classes from the features they share. Lines read
"label idx:val idx:val ...", with indices in ascending order.

    gen_xc_data.py --out data/ --train 200000 --test 10000
"""

import argparse
import os

import numpy as np


def generate(rng, signatures, n, per_sample, noise, dim):
    num_classes = signatures.shape[0]
    labels = rng.integers(0, num_classes, size=n)
    sig_len = signatures.shape[1]
    # Pick per_sample distinct signature slots per row.
    keys = rng.random((n, sig_len))
    slots = np.argpartition(keys, per_sample, axis=1)[:, :per_sample]
    feats = np.take_along_axis(signatures[labels], slots, axis=1)
    noise_feats = rng.integers(0, dim, size=(n, noise))
    feats = np.concatenate([feats, noise_feats], axis=1)
    feats.sort(axis=1)
    return labels, feats


def write(path, labels, feats):
    with open(path, "w") as f:
        for label, row in zip(labels, feats):
            uniq = np.unique(row)
            f.write(f"{label} " + " ".join(f"{i}:1" for i in uniq) + "\n")


def main():
    p = argparse.ArgumentParser(description=__doc__)
    p.add_argument("--out", required=True)
    p.add_argument("--dim", type=int, default=20000)
    p.add_argument("--classes", type=int, default=100000)
    p.add_argument("--signature", type=int, default=50)
    p.add_argument("--per-sample", type=int, default=32)
    p.add_argument("--noise", type=int, default=8)
    p.add_argument("--train", type=int, default=200000)
    p.add_argument("--test", type=int, default=10000)
    p.add_argument("--seed", type=int, default=1234)
    args = p.parse_args()

    rng = np.random.default_rng(args.seed)
    signatures = np.stack([
        rng.choice(args.dim, size=args.signature, replace=False)
        for _ in range(args.classes)
    ])
    os.makedirs(args.out, exist_ok=True)
    for name, n in (("train.svm", args.train), ("test.svm", args.test)):
        labels, feats = generate(rng, signatures, n, args.per_sample, args.noise, args.dim)
        write(os.path.join(args.out, name), labels, feats)
    with open(os.path.join(args.out, "meta.txt"), "w") as f:
        f.write(f"dim={args.dim}\nclasses={args.classes}\n")


if __name__ == "__main__":
    main()
