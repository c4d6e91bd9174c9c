#!/usr/bin/env python3
"""Writes a synthetic extreme-classification data set in the SVM text format.

Every class owns a signature of feature ids; a sample of a class takes a
random subset of its class's signature plus some noise features, so a model
can learn the classes from the features they share. Lines read
"label idx:val idx:val ...", with indices in ascending order. Writes
train.svm, valid.svm (for choosing settings), test.svm and meta.txt.

Harder data:
- --zipf a: class frequencies fall off as 1 / rank^a (0: uniform);
- --noise-share s: that share of each sample's features is noise (random
  features), in place of --noise random features;
- --shared-share f with --cluster-size m: classes come in clusters of m, and
  a share f of each class's signature is its cluster's, so that classes of a
  cluster share those features.

    gen_xc_data.py --out data/ --train 200000 --valid 5000 --test 10000

--recipe NAME starts from one of the named shapes below (100,000 classes,
20,000 dims, 200,000 training samples); options given as well override it.
Settings are chosen on the validation split of the "tune" shapes and
reported on the test split of the "report" shapes:

    gen_xc_data.py --recipe tune-zipf1 --out data/tune-zipf1
"""

import argparse
import os

import numpy as np


def make_signatures(rng, args):
    """The signature of every class, and every class's cluster (None
    without clusters)."""
    classes, sig = args.classes, args.signature
    # Ids drawn with repetition: at 50 of 20,000 a repeat is rare, and a
    # repeated id only makes a signature one feature shorter.
    own = rng.integers(0, args.dim, size=(classes, sig), dtype=np.int64)
    shared = int(round(args.shared_share * sig))
    cluster_of = None
    if shared > 0 and args.cluster_size > 1:
        clusters = (classes + args.cluster_size - 1) // args.cluster_size
        cluster_sigs = rng.integers(0, args.dim, size=(clusters, shared), dtype=np.int64)
        # Cluster members are scattered over the class ids.
        cluster_of = rng.permutation(classes) // args.cluster_size
        own[:, :shared] = cluster_sigs[cluster_of]
    return own, cluster_of


def class_probabilities(rng, args):
    if args.zipf <= 0:
        return None
    weights = 1.0 / np.arange(1, args.classes + 1, dtype=np.float64) ** args.zipf
    weights = weights[rng.permutation(args.classes)]  # frequent ids anywhere
    return weights / weights.sum()


def generate(rng, signatures, probs, n, args):
    num_classes = signatures.shape[0]
    if probs is None:
        labels = rng.integers(0, num_classes, size=n)
    else:
        labels = rng.choice(num_classes, size=n, p=probs)
    sig_len = signatures.shape[1]
    # Pick per_sample distinct signature slots per row.
    keys = rng.random((n, sig_len))
    slots = np.argpartition(keys, args.per_sample, axis=1)[:, :args.per_sample]
    feats = np.take_along_axis(signatures[labels], slots, axis=1)
    if args.noise_share > 0:
        noise = int(round(args.noise_share * args.per_sample / (1 - args.noise_share)))
    else:
        noise = args.noise
    noise_feats = rng.integers(0, args.dim, size=(n, noise))
    feats = np.concatenate([feats, noise_feats], axis=1)
    feats.sort(axis=1)
    return labels, feats


# Named shapes: Zipf exponent, features per sample (signature + noise),
# signature (prototype) size and noise share differ between them.
RECIPES = {
    # A few dozen features, mostly from a small prototype, plus noise.
    "tune-zipf1": dict(zipf=1.0, signature=40, per_sample=30, noise_share=0.25),
    # Flatter frequencies, short samples with much noise.
    "tune-zipf08": dict(zipf=0.8, signature=24, per_sample=15, noise_share=0.4),
    # Steep frequencies, long samples from a large prototype, little noise.
    "report-zipf12": dict(zipf=1.2, signature=80, per_sample=54, noise_share=0.1),
    # Between them: a tight prototype, a third noise.
    "report-zipf09": dict(zipf=0.9, signature=28, per_sample=24, noise_share=0.33),
}


def main():
    p = argparse.ArgumentParser(description=__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--out", required=True)
    p.add_argument("--recipe", choices=sorted(RECIPES), default=None)
    p.add_argument("--dim", type=int, default=20000)
    p.add_argument("--classes", type=int, default=100000)
    p.add_argument("--signature", type=int, default=50)
    p.add_argument("--per-sample", type=int, default=32)
    p.add_argument("--noise", type=int, default=8)
    p.add_argument("--noise-share", type=float, default=0.0)
    p.add_argument("--zipf", type=float, default=0.0)
    p.add_argument("--shared-share", type=float, default=0.0)
    p.add_argument("--cluster-size", type=int, default=10)
    p.add_argument("--train", type=int, default=200000)
    p.add_argument("--valid", type=int, default=5000)
    p.add_argument("--test", type=int, default=10000)
    p.add_argument("--seed", type=int, default=1234)
    # A recipe's values become defaults, so options given still win.
    recipe = p.parse_known_args()[0].recipe
    if recipe:
        p.set_defaults(**RECIPES[recipe])
    args = p.parse_args()

    rng = np.random.default_rng(args.seed)
    signatures, _ = make_signatures(rng, args)
    probs = class_probabilities(rng, args)
    os.makedirs(args.out, exist_ok=True)
    for name, n in (("train.svm", args.train), ("valid.svm", args.valid),
                    ("test.svm", args.test)):
        for start in range(0, n, 100000):  # bounded memory at any size
            labels, feats = generate(rng, signatures, probs, min(100000, n - start), args)
            mode = "w" if start == 0 else "a"
            with open(os.path.join(args.out, name), mode) as f:
                for label, row in zip(labels, feats):
                    uniq = row[np.concatenate([[True], row[1:] != row[:-1]])]
                    f.write(f"{label} " + " ".join(f"{i}:1" for i in uniq) + "\n")
    with open(os.path.join(args.out, "meta.txt"), "w") as f:
        f.write(f"dim={args.dim}\nclasses={args.classes}\n")
        f.write(f"recipe={args.recipe or ''}\n")
        for key in ("signature", "per_sample", "noise", "noise_share", "zipf",
                    "shared_share", "cluster_size", "train", "valid", "test", "seed"):
            f.write(f"{key}={getattr(args, key)}\n")


if __name__ == "__main__":
    main()
