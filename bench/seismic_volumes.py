#!/usr/bin/env python3
"""Writes generated seismic subcubes for the seismic benchmarks.

A layered volume, sin(2 pi z / P + 0.5 sin(2 pi x / 32)) + 0.3 sin(2 pi y / 16)
plus seeded noise, whose period P changes in zones along axis 2, is cut into
subcubes (first corners on a grid), each into row-major patches, each patch
block max-pooled and flattened. Writes subcubes.f32 (raw float32, shape
(n, n_patches, patch_dim)), metadata.txt (one "name x y z" line per subcube)
and classes.txt (the zone of each subcube's centre).
"""

import argparse
import os

import numpy as np


def volume(shape, periods, seed):
    rng = np.random.default_rng(seed)
    x, y, z = np.meshgrid(*(np.arange(n, dtype=np.float64) for n in shape),
                          indexing="ij")
    zone = (z * len(periods) // shape[2]).astype(np.int64)
    period = np.asarray(periods, dtype=np.float64)[zone]
    v = (np.sin(2 * np.pi * z / period + 0.5 * np.sin(2 * np.pi * x / 32))
         + 0.3 * np.sin(2 * np.pi * y / 16)
         + 0.2 * rng.uniform(-1, 1, size=shape))
    return v.astype(np.float32)


def patches(cube, patch, pool):
    s = cube.shape[0]
    per = s // patch
    p = cube.reshape(per, patch, per, patch, per, patch)
    p = p.transpose(0, 2, 4, 1, 3, 5).reshape(per ** 3, patch, patch, patch)
    q = patch // pool
    p = p.reshape(-1, q, pool, q, pool, q, pool).max(axis=(2, 4, 6))
    return p.reshape(per ** 3, q ** 3)


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--out-dir", required=True)
    ap.add_argument("--subcubes", type=int, default=256)
    ap.add_argument("--subcube", type=int, default=32)
    ap.add_argument("--patch", type=int, default=8)
    ap.add_argument("--pool", type=int, default=2)
    ap.add_argument("--step", type=int, default=16)
    ap.add_argument("--seed", type=int, default=7)
    args = ap.parse_args()

    shape = (128, 128, 160)
    periods = [3.0, 8.0, 20.0]
    vol = volume(shape, periods, args.seed)
    s = args.subcube
    corners = [(x, y, z)
               for x in range(0, shape[0] - s + 1, args.step)
               for y in range(0, shape[1] - s + 1, args.step)
               for z in range(0, shape[2] - s + 1, args.step)]
    rng = np.random.default_rng(args.seed + 1)
    order = rng.permutation(len(corners))[: args.subcubes]
    corners = [corners[i] for i in order]
    if len(corners) < args.subcubes:
        raise SystemExit(f"the volume holds only {len(corners)} subcubes")

    os.makedirs(args.out_dir, exist_ok=True)
    data = np.stack([patches(vol[x:x + s, y:y + s, z:z + s], args.patch,
                             args.pool) for x, y, z in corners])
    data.astype(np.float32).tofile(os.path.join(args.out_dir, "subcubes.f32"))
    with open(os.path.join(args.out_dir, "metadata.txt"), "w") as f:
        for x, y, z in corners:
            f.write(f"bench_volume {x} {y} {z}\n")
    with open(os.path.join(args.out_dir, "classes.txt"), "w") as f:
        for _, _, z in corners:
            f.write(f"{(z + s // 2) * len(periods) // shape[2]}\n")
    print(f"wrote {data.shape[0]} subcubes of shape {data.shape[1:]} to "
          f"{args.out_dir}")


if __name__ == "__main__":
    main()
