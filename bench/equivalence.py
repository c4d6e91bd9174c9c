#!/usr/bin/env python3
"""Step-by-step equivalence of velmora and PyTorch on the same dense network.

Builds a small data set (gen_xc_data.py), lets bench_XcEquivalence train
sparse input -> hidden ReLU -> softmax at sparsity 1.0 for the first steps and
dump its parameters, then trains the same network in PyTorch from velmora's
initial parameters on the same batches in the same order with the same Adam
settings, and compares the loss and every parameter after each step.

Two differences are rules of velmora, not faults, and are matched here (the
--torch-defaults flag turns the matching off to measure them):
- Adam's eps is 1e-7 (PyTorch's default is 1e-8);
- a layer whose input is sparse updates only the weight columns of the inputs
  that its batch touched (PyTorch's dense Adam moves every element whose
  moments are non-zero); the PyTorch side restores the rows of the embedding
  table (the columns of velmora's weight matrix) that a batch did not touch.

    equivalence.py [--steps 20] [--batch-size 64] [--threads 4]
"""

import argparse
import os
import subprocess
import sys
import tempfile

import numpy as np
import torch

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from torch_baseline import read_svm  # noqa: E402


def load(out, name, step, shape):
    return np.fromfile(os.path.join(out, f"{name}_{step}.f32"), dtype=np.float32).reshape(shape)


def main():
    p = argparse.ArgumentParser(description=__doc__)
    p.add_argument("--steps", type=int, default=20)
    p.add_argument("--batch-size", type=int, default=64)
    p.add_argument("--hidden", type=int, default=64)
    p.add_argument("--dim", type=int, default=2000)
    p.add_argument("--classes", type=int, default=500)
    p.add_argument("--lr", type=float, default=1e-3)
    p.add_argument("--threads", type=int, default=4)
    p.add_argument("--factor", type=float, default=4.0,
                   help="tolerance: velmora's largest distance from the float64 "
                        "run, as a multiple of PyTorch float32's")
    p.add_argument("--torch-defaults", action="store_true",
                   help="eps 1e-8 and dense Adam on the embedding table")
    p.add_argument("--velmora", default=os.path.join(HERE, "..", "build", "bench",
                                                     "bench_XcEquivalence"))
    args = p.parse_args()
    torch.set_num_threads(args.threads)

    with tempfile.TemporaryDirectory() as tmp:
        data = os.path.join(tmp, "data")
        out = os.path.join(tmp, "out")
        os.makedirs(out)
        subprocess.run([sys.executable, os.path.join(HERE, "gen_xc_data.py"), "--out", data,
                        "--dim", str(args.dim), "--classes", str(args.classes),
                        "--train", str(args.steps * args.batch_size), "--test", "10"],
                       check=True)
        subprocess.run([args.velmora, "--data", data, "--out", out, "--steps", str(args.steps),
                        "--batch-size", str(args.batch_size), "--hidden", str(args.hidden),
                        "--lr", str(args.lr), "--threads", str(args.threads)], check=True)
        shapes = {"w1": (args.hidden, args.dim), "b1": (args.hidden,),
                  "w2": (args.classes, args.hidden), "b2": (args.classes,)}
        ours = [{n: load(out, n, s, shape) for n, shape in shapes.items()}
                for s in range(args.steps + 1)]
        our_losses = [float(l) for l in open(os.path.join(out, "losses.txt"))]
        labels, offsets, indices, values = read_svm(os.path.join(data, "train.svm"))

    start = ours[0]
    batches = []
    for step in range(1, len(our_losses) + 1):
        rows = np.arange((step - 1) * args.batch_size,
                         min(step * args.batch_size, len(labels)))
        starts = offsets[rows]
        lens = offsets[rows + 1] - starts
        offs = np.concatenate([[0], np.cumsum(lens)[:-1]])
        pos = np.repeat(starts - offs, lens) + np.arange(lens.sum())
        batches.append((indices[pos], offs, values[pos], labels[rows]))
    single = run_torch(args, start, batches, torch.float32)
    double = run_torch(args, start, batches, torch.float64)

    # Adam's first steps divide each gradient by its own magnitude, so an
    # element whose gradient is nearly zero moves by an amount that rounding
    # alone decides. The yardstick is therefore PyTorch's own float32 run:
    # both are compared with the same computation in float64.
    print("largest parameter difference to PyTorch float64, over all arrays, "
          "as a share of lr\n"
          f"{'step':>4} | {'velmora loss':>12} {'torch loss':>12} {'diff':>9} | "
          f"{'velmora':>8} {'torch f32':>9} | velmora - torch f32")
    worst = 0.0
    for step in range(1, len(our_losses) + 1):
        per_array = {n: np.abs(ours[step][n] - double[0][step - 1][n]).max() for n in start}
        worst_array = max(per_array, key=per_array.get)
        ours_err = per_array[worst_array]
        torch_err = max(np.abs(single[0][step - 1][n] - double[0][step - 1][n]).max()
                        for n in start)
        direct = max(np.abs(ours[step][n] - single[0][step - 1][n]).max() for n in start)
        worst = max(worst, ours_err / max(torch_err, 1e-9 * args.lr))
        loss = single[1][step - 1]
        print(f"{step:>4} | {our_losses[step - 1]:>12.7f} {loss:>12.7f} "
              f"{our_losses[step - 1] - loss:>9.1e} | {ours_err / args.lr:>8.1e} "
              f"{torch_err / args.lr:>9.1e} | {direct / args.lr:.1e} (worst: {worst_array})")
    ok = worst <= args.factor
    print(f"\nvelmora's distance from float64 is at most {worst:.2f}x PyTorch float32's "
          f"(tolerance {args.factor:g}x): {'agree' if ok else 'DIFFER'}")
    return 0 if ok else 1


def run_torch(args, start, batches, dtype):
    """Trains from velmora's start; returns per-step parameters and losses."""
    emb = torch.nn.EmbeddingBag(args.dim, args.hidden, mode="sum").to(dtype)
    b1 = torch.nn.Parameter(torch.from_numpy(start["b1"].copy()).to(dtype))
    out_layer = torch.nn.Linear(args.hidden, args.classes).to(dtype)
    with torch.no_grad():
        emb.weight.copy_(torch.from_numpy(start["w1"].T.copy()))
        out_layer.weight.copy_(torch.from_numpy(start["w2"]))
        out_layer.bias.copy_(torch.from_numpy(start["b2"]))
    eps = 1e-8 if args.torch_defaults else 1e-7
    opt = torch.optim.Adam([emb.weight, b1, out_layer.weight, out_layer.bias],
                           lr=args.lr, eps=eps)
    loss_fn = torch.nn.CrossEntropyLoss()
    params, losses = [], []
    for idx, offs, vals, y in batches:
        idx = torch.from_numpy(idx)
        h = torch.relu(emb(idx, torch.from_numpy(offs),
                           per_sample_weights=torch.from_numpy(vals).to(dtype)) + b1)
        loss = loss_fn(out_layer(h), torch.from_numpy(y))
        opt.zero_grad(set_to_none=False)
        loss.backward()
        if not args.torch_defaults:
            untouched = torch.ones(args.dim, dtype=torch.bool)
            untouched[idx] = False
            state = opt.state.get(emb.weight)
            saved = [emb.weight.detach()[untouched].clone()]
            if state:
                saved += [state["exp_avg"][untouched].clone(),
                          state["exp_avg_sq"][untouched].clone()]
        opt.step()
        if not args.torch_defaults:
            with torch.no_grad():
                emb.weight[untouched] = saved[0]
                if len(saved) > 1:
                    state["exp_avg"][untouched] = saved[1]
                    state["exp_avg_sq"][untouched] = saved[2]
        params.append({"w1": emb.weight.detach().numpy().T.astype(np.float64),
                       "b1": b1.detach().numpy().astype(np.float64),
                       "w2": out_layer.weight.detach().numpy().astype(np.float64),
                       "b2": out_layer.bias.detach().numpy().astype(np.float64)})
        losses.append(float(loss))
    return params, losses


if __name__ == "__main__":
    sys.exit(main())
