#!/usr/bin/env python3
"""Chooses each system's settings for run_xc_bench.py on the validation split:
every combination trains for the same training-time budget, and the one with
the highest P@1 on the validation sample at the end wins (ties: sooner).

    tune_xc.py --data DIR [--seconds 60] [--threads 8]
        [--velmora-lr 0.005,0.007,0.01] [--velmora-batch 512,1024]
        [--sparsity 0.0005,0.005] [--tables 4,0] [--rebuild 16]
        [--hidden-init-std 0.1] [--torch-lr 0.001,0.003,0.01]
        [--torch-batch 256,1024]
"""

import argparse
import itertools

import run_xc_bench as bench


def floats(text):
    return [float(x) for x in text.split(",")]


def ints(text):
    return [int(x) for x in text.split(",")]


def main():
    p = argparse.ArgumentParser(description=__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    bench.common_args(p)
    p.add_argument("--seconds", type=float, default=60)
    p.add_argument("--velmora-lr", type=floats, default=floats("0.005,0.007,0.01"))
    p.add_argument("--velmora-batch", type=ints, default=ints("512,1024"))
    p.add_argument("--sparsity", type=floats, default=floats("0.0005,0.005"))
    p.add_argument("--tables", type=ints, default=ints("4,0"),
                   help="hash tables of velmora's output layer; 0: autotuned")
    p.add_argument("--rebuild", type=ints, default=ints("16"))
    p.add_argument("--reconstruct", type=int, default=100)
    p.add_argument("--hidden-init-std", type=floats, default=floats("0.1"),
                   help="velmora's hidden weights from N(0, s); 0: the layer's own")
    p.add_argument("--torch-lr", type=floats, default=floats("0.001,0.003,0.01"))
    p.add_argument("--torch-batch", type=ints, default=ints("256,1024"))
    p.add_argument("--only", choices=("velmora", "torch"), default=None)
    args = p.parse_args()

    meta = bench.read_meta(args.data)
    env, torch_env = bench.environments(args.threads)
    common = ["--split", "valid", "--eval-samples", str(args.eval_samples),
              "--max-seconds", str(args.seconds), "--eval-every", "1000000",
              "--train-samples", str(args.train_samples), "--epochs", "100"]
    results = {"velmora": [], "torch": []}
    if args.only != "torch":
        for lr, batch, sparsity, tables, rebuild, init_std in itertools.product(
                args.velmora_lr, args.velmora_batch, args.sparsity, args.tables,
                args.rebuild, args.hidden_init_std):
            curve, done = bench.run(bench.velmora_cmd(args, args.data, lr, batch, sparsity,
                                                      rebuild, args.reconstruct, common,
                                                      init_std, tables),
                                    env, quiet=True)
            setting = (f"lr {lr} batch {batch} sparsity {sparsity} tables "
                       f"{tables or 'autotuned'} rebuild {rebuild} init std {init_std or 'own'}")
            results["velmora"].append((curve[-1]["p1"], setting, curve[-1]["samples"]))
            print(f"velmora {setting}: P@1 {curve[-1]['p1']:.4f} after "
                  f"{curve[-1]['samples']} samples", flush=True)
    if args.only != "velmora":
        for lr, batch in itertools.product(args.torch_lr, args.torch_batch):
            curve, done = bench.run(bench.torch_cmd(args, args.data, meta, lr, batch, common),
                                    torch_env, quiet=True)
            setting = f"lr {lr} batch {batch}"
            results["torch"].append((curve[-1]["p1"], setting, curve[-1]["samples"]))
            print(f"torch {setting}: P@1 {curve[-1]['p1']:.4f} after "
                  f"{curve[-1]['samples']} samples", flush=True)
    for name, rows in results.items():
        if rows:
            best = max(rows, key=lambda r: r[0])
            print(f"best {name} after {args.seconds:g}s of training: {best[1]} "
                  f"(P@1 {best[0]:.4f})")


if __name__ == "__main__":
    main()
