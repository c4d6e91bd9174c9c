#!/usr/bin/env python3
"""The seismic embedding model from Python against the same model in C++.

Runs bench_SeismicBench and `bench/seismic_bench.py --velmora-only` on the
same subcubes (a directory bench/seismic_volumes.py wrote) and settings,
alternately (each side first in every other round), `--rounds` times each, and prints the median samples/s of each
side for pretraining (per epoch), sparse-inference and dense-inference
embeddings, and Python's share of C++'s. Both build the model from seed 1,
so their losses must agree too.

  bench/run_seismic_python_vs_cpp.sh [rounds] [epochs] [threads] [subcubes]
"""

import argparse
import os
import re
import statistics
import subprocess
import sys

LINE = re.compile(r"^velmora: (epoch \d+|sparse-inference embeddings|"
                  r"dense-inference embeddings): .*?([0-9.]+) samples/s"
                  r"(?:, loss ([0-9.]+))?")


def run(command, env):
    out = subprocess.run(command, env=env, check=True, capture_output=True,
                         text=True).stdout
    rates, losses = {}, {}
    for line in out.replace("\r", "\n").splitlines():
        m = LINE.match(line)
        if m:
            rates[m.group(1)] = float(m.group(2))
            if m.group(3):
                losses[m.group(1)] = m.group(3)
    return rates, losses


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--dir", required=True)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--epochs", type=int, default=1)
    ap.add_argument("--threads", type=int, default=4)
    ap.add_argument("--batch-size", type=int, default=32)
    ap.add_argument("--cpp", default="build-bench/bench/bench_SeismicBench")
    ap.add_argument("--pythonpath", default="build-bench/python")
    args = ap.parse_args()

    env = dict(os.environ, OMP_NUM_THREADS=str(args.threads),
               OMP_WAIT_POLICY=os.environ.get("OMP_WAIT_POLICY", "passive"),
               PYTHONPATH=args.pythonpath)
    sides = {
        "C++": [args.cpp, args.dir, str(args.epochs), str(args.batch_size)],
        "Python": [sys.executable, os.path.join(here, "seismic_bench.py"),
                   "--data-dir", args.dir, "--velmora-only",
                   "--epochs", str(args.epochs),
                   "--batch-size", str(args.batch_size),
                   "--threads", str(args.threads)],
    }
    rates = {side: {} for side in sides}
    losses = {side: set() for side in sides}
    for r in range(args.rounds):
        # Each side goes first in every other round.
        order = list(sides) if r % 2 == 0 else list(sides)[::-1]
        for side in order:
            got, loss = run(sides[side], env)
            for key, value in got.items():
                rates[side].setdefault(key, []).append(value)
            losses[side].add(tuple(sorted(loss.items())))
            print(f"round {r + 1} {side}: " + ", ".join(
                f"{k} {v:.1f}" for k, v in got.items()), flush=True)

    print(f"\nmedian samples/s over {args.rounds} alternating runs, "
          f"{args.threads} threads:")
    for key in rates["C++"]:
        cpp = statistics.median(rates["C++"][key])
        py = statistics.median(rates["Python"].get(key, [0.0]))
        verdict = "within 10%" if py >= 0.9 * cpp else "NOT within 10%"
        print(f"  {key}: C++ {cpp:.1f}, Python {py:.1f} "
              f"({100 * py / cpp:.0f}% of C++, {verdict})")
    print("losses: " + "; ".join(f"{side} {sorted(v)}"
                                 for side, v in losses.items()))


if __name__ == "__main__":
    main()
