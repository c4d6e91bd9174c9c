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
from torch_baseline import batches, read_svm  # noqa: E402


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
                   help="tolerance: velmora's root-mean-square distance from the "
                        "float64 run, as a multiple of PyTorch float32's with "
                        "velmora's Adam rule")
    p.add_argument("--torch-defaults", action="store_true",
                   help="eps 1e-8 and dense Adam on the embedding table")
    p.add_argument("--velmora", default=os.path.join(HERE, "..", "build", "bench",
                                                     "bench_XcEquivalence"))
    args = p.parse_args()
    torch.set_num_threads(args.threads)

    with tempfile.TemporaryDirectory() as tmp:
        data_dir = os.path.join(tmp, "data")
        out = os.path.join(tmp, "out")
        os.makedirs(out)
        subprocess.run([sys.executable, os.path.join(HERE, "gen_xc_data.py"), "--out", data_dir,
                        "--dim", str(args.dim), "--classes", str(args.classes),
                        "--train", str(args.steps * args.batch_size), "--valid", "10",
                        "--test", "10"],
                       check=True)
        subprocess.run([args.velmora, "--data", data_dir, "--out", out, "--steps", str(args.steps),
                        "--batch-size", str(args.batch_size), "--hidden", str(args.hidden),
                        "--lr", str(args.lr), "--threads", str(args.threads)], check=True)
        shapes = {"w1": (args.hidden, args.dim), "b1": (args.hidden,),
                  "w2": (args.classes, args.hidden), "b2": (args.classes,)}
        ours = [{n: load(out, n, s, shape) for n, shape in shapes.items()}
                for s in range(args.steps + 1)]
        our_losses = [float(l) for l in open(os.path.join(out, "losses.txt"))]
        data = read_svm(os.path.join(data_dir, "train.svm"))

    start = ours[0]
    steps = list(batches(data, args.batch_size, False, None))[:len(our_losses)]
    single = run_torch(args, start, steps, torch.float32)
    double = run_torch(args, start, steps, torch.float64)
    rule = run_torch(args, start, steps, torch.float32, velmora_rule=True)

    # Both float32 runs are compared with the same computation in float64, by
    # the root mean square over every parameter and by the largest single
    # difference (Adam's first steps divide each gradient by its own size, so
    # elements whose gradient is close to eps move by amounts that rounding
    # decides to a large part). velmora's Adam rounds differently from
    # PyTorch's (see VelmoraAdam), so the yardstick is PyTorch float32 with
    # velmora's rule; PyTorch's own rule is shown beside it.
    def rms(a, b):
        return np.sqrt(sum(((a[n] - b[n]) ** 2).sum() for n in start) /
                       sum(a[n].size for n in start))

    def largest(a, b):
        return max(np.abs(a[n] - b[n]).max() for n in start)

    print("parameter differences to PyTorch float64, as a share of lr: "
          "root mean square / largest\n"
          f"{'step':>4} | {'velmora loss':>12} {'torch loss':>12} {'diff':>9} | "
          f"{'velmora':>17} | {'torch, same rule':>17} | {'torch, own Adam':>17}")
    worst = 0.0
    for step in range(1, len(our_losses) + 1):
        exact = double[0][step - 1]
        cells = []
        for run in (ours[step], rule[0][step - 1], single[0][step - 1]):
            cells.append((rms(run, exact), largest(run, exact)))
        worst = max(worst, cells[0][0] / max(cells[1][0], 1e-9 * args.lr))
        loss = rule[1][step - 1]
        print(f"{step:>4} | {our_losses[step - 1]:>12.7f} {loss:>12.7f} "
              f"{our_losses[step - 1] - loss:>9.1e} | "
              + " | ".join(f"{a / args.lr:>8.1e} {b / args.lr:>8.1e}" for a, b in cells))
    ok = worst <= args.factor
    print(f"\nvelmora's root-mean-square distance from float64 is at most {worst:.2f}x "
          f"that of PyTorch float32 with the same Adam rule (tolerance {args.factor:g}x): "
          f"{'agree' if ok else 'DIFFER'}")
    return 0 if ok else 1


class VelmoraAdam:
    """velmora's Adam step in float32, operation by operation: momentum and
    velocity each one fused multiply-add of the form g + beta * (moment - g),
    bias corrections from float32 betas computed in double. A fused
    multiply-add of float32 values is exact in float64 before its rounding."""

    def __init__(self, params, lr, eps):
        self.params = params
        self.lr = torch.tensor(lr, dtype=torch.float32)
        self.eps = torch.tensor(eps, dtype=torch.float32)
        self.b1 = float(np.float32(0.9))
        self.b2 = float(np.float32(0.999))
        self.moments = [(torch.zeros_like(p), torch.zeros_like(p)) for p in params]
        self.steps = 0

    @staticmethod
    def fma(a, b, c):
        return (a.double() * b + c.double()).float()

    def step(self, rows=None):
        self.steps += 1
        c1 = torch.tensor(1.0 - self.b1 ** self.steps, dtype=torch.float32)
        c2 = torch.tensor(1.0 - self.b2 ** self.steps, dtype=torch.float32)
        with torch.no_grad():
            for i, (p, (m, v)) in enumerate(zip(self.params, self.moments)):
                sel = rows if (rows is not None and i == 0) else slice(None)
                g = -p.grad[sel]  # velmora's gradients point downhill
                new_m = self.fma(m[sel] - g, self.b1, g)
                gg = g * g
                new_v = self.fma(v[sel] - gg, self.b2, gg)
                m[sel], v[sel] = new_m, new_v
                p[sel] = p[sel] + (new_m * self.lr) / ((torch.sqrt(new_v / c2) + self.eps) * c1)

    def zero_grad(self):
        for p in self.params:
            if p.grad is not None:
                p.grad.zero_()


def run_torch(args, start, steps, dtype, velmora_rule=False):
    """Trains from velmora's start; returns per-step parameters and losses."""
    emb = torch.nn.EmbeddingBag(args.dim, args.hidden, mode="sum").to(dtype)
    b1 = torch.nn.Parameter(torch.from_numpy(start["b1"].copy()).to(dtype))
    out_layer = torch.nn.Linear(args.hidden, args.classes).to(dtype)
    with torch.no_grad():
        emb.weight.copy_(torch.from_numpy(start["w1"].T.copy()))
        out_layer.weight.copy_(torch.from_numpy(start["w2"]))
        out_layer.bias.copy_(torch.from_numpy(start["b2"]))
    eps = 1e-8 if args.torch_defaults else 1e-7
    params = [emb.weight, b1, out_layer.weight, out_layer.bias]
    if velmora_rule:
        opt = VelmoraAdam(params, args.lr, eps)
    else:
        opt = torch.optim.Adam(params, lr=args.lr, eps=eps)
    loss_fn = torch.nn.CrossEntropyLoss()
    params, losses = [], []
    for idx, offs, vals, y in steps:
        h = torch.relu(emb(idx, offs, per_sample_weights=vals.to(dtype)) + b1)
        loss = loss_fn(out_layer(h), y)
        opt.zero_grad()
        loss.backward()
        if velmora_rule:
            opt.step(None if args.torch_defaults else torch.unique(idx))
        elif not args.torch_defaults:
            untouched = torch.ones(args.dim, dtype=torch.bool)
            untouched[idx] = False
            state = opt.state.get(emb.weight)
            saved = [emb.weight.detach()[untouched].clone()]
            if state:
                saved += [state["exp_avg"][untouched].clone(),
                          state["exp_avg_sq"][untouched].clone()]
        if not velmora_rule:
            opt.step()
        if not args.torch_defaults and not velmora_rule:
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
