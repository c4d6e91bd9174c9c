#!/usr/bin/env python3
"""Runs the velmora driver and the dense PyTorch baseline on the same data,
batch size, thread count and number of epochs, and prints their figures side
by side, with the training time each needs to reach the same P@1.

    run_xc_bench.py --data DIR [--epochs 3] [--batch-size 2048] [--threads 8]
"""

import argparse
import os
import re
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
LINE = re.compile(r"^(\w+) epoch (\d+) \| (\d+) samples/s \| P@1 ([\d.]+) \| "
                  r"train time ([\d.]+)s \| rebuild ([\d.]+)s \| peak (\d+) MB")


def run(name, cmd, env):
    print(f"$ {' '.join(cmd)}", flush=True)
    rows = []
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, text=True, env=env)
    for line in proc.stdout:
        print(line, end="", flush=True)
        m = LINE.match(line)
        if m:
            rows.append(dict(epoch=int(m[2]), sps=int(m[3]), p1=float(m[4]),
                             time=float(m[5]), rebuild=float(m[6]), peak=int(m[7])))
    if proc.wait() != 0:
        sys.exit(f"{name} failed")
    return rows


def time_to(rows, target):
    for r in rows:
        if r["p1"] >= target:
            return f"{r['time']:.1f}s (epoch {r['epoch']})"
    return "not reached"


def main():
    p = argparse.ArgumentParser(description=__doc__)
    p.add_argument("--data", required=True)
    p.add_argument("--epochs", type=int, default=3)
    p.add_argument("--batch-size", type=int, default=2048)
    p.add_argument("--threads", type=int, default=8)
    p.add_argument("--sparsity", type=float, default=0.005)
    p.add_argument("--velmora", default=os.path.join(HERE, "..", "build-bench", "bench", "bench_XcTrain"))
    args = p.parse_args()

    meta = dict(l.strip().split("=") for l in open(os.path.join(args.data, "meta.txt")))
    env = dict(os.environ, OMP_NUM_THREADS=str(args.threads))
    # Some machines pin OpenBLAS to an older kernel set for the sake of old
    # builds; PyTorch's products run faster on the machine's own kernels.
    torch_env = {k: v for k, v in env.items()
                 if k not in ("OPENBLAS_CORETYPE", "OPENBLAS_L2_SIZE")}
    common = ["--data", args.data, "--epochs", str(args.epochs),
              "--batch-size", str(args.batch_size), "--threads", str(args.threads)]
    ours = run("velmora", [args.velmora, *common, "--sparsity", str(args.sparsity)], env)
    torch = run("torch", [sys.executable, os.path.join(HERE, "torch_baseline.py"), *common,
                          "--dim", meta["dim"], "--classes", meta["classes"]], torch_env)

    print(f"\nclasses {meta['classes']}, input dim {meta['dim']}, batch {args.batch_size}, "
          f"{args.threads} threads, output sparsity {args.sparsity}\n")
    print(f"{'epoch':>5} | {'velmora samples/s':>17} {'P@1':>6} {'rebuild':>8} {'peak MB':>8} | "
          f"{'torch samples/s':>15} {'P@1':>6} {'peak MB':>8}")
    for a, b in zip(ours, torch):
        print(f"{a['epoch']:>5} | {a['sps']:>17} {a['p1']:>6.3f} {a['rebuild']:>7.1f}s {a['peak']:>8} | "
              f"{b['sps']:>15} {b['p1']:>6.3f} {b['peak']:>8}")
    target = min(ours[-1]["p1"], torch[-1]["p1"])
    print(f"\ntime to P@1 >= {target:.3f}: velmora {time_to(ours, target)}, "
          f"torch {time_to(torch, target)}")
    print(f"mean throughput ratio: "
          f"{sum(r['sps'] for r in ours) / max(sum(r['sps'] for r in torch), 1):.1f}x")


if __name__ == "__main__":
    main()
