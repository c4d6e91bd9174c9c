#!/usr/bin/env python3
"""Time to accuracy, velmora against dense PyTorch, one after the other on the
same data, machine and threads.

PyTorch trains first (one epoch by default); velmora then trains for up to
--velmora-epochs epochs within PyTorch's training time. Both trainers print a P@1 curve on the same fixed sample of the test split
(evaluation outside the training clock). PyTorch's P@1 after its run (one
epoch by default) is the target: the summary gives the training time each
system needs to reach it and the given shares of it, the ratio, throughput,
rebuild share and peak memory.

    run_xc_bench.py --data DIR [--threads 8] [--velmora-lr 0.007]
        [--velmora-batch 512] [--sparsity 0.0005] [--tables 4] [--rebuild 16]
        [--reconstruct 100] [--hidden-init-std 0.1] [--torch-lr 0.01]
        [--torch-batch 1024]

The defaults are each system's best of tune_xc.py on the Zipf-1 shape
(100,000 classes, 20,000 dims, 30% noise features).
"""

import argparse
import os
import re
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
CURVE = re.compile(r"^(\w+) curve \| (?:epoch \d+ \| )?samples (\d+) \| train time ([\d.]+)s \| "
                   r"P@1 ([\d.]+) \| rebuild ([\d.]+)s")
DONE = re.compile(r"^(\w+) done \| (\d+) samples/s \| train time ([\d.]+)s \| "
                  r"rebuild ([\d.]+)s \(([\d.]+)%\) \| peak (\d+) MB")


def run(cmd, env, quiet=False):
    """Runs one trainer; returns its curve points and its final line. With
    BENCH_LOCK set, each run holds that file's lock (flock), so that timed
    runs of several benchmarks on one machine never overlap."""
    if os.environ.get("BENCH_LOCK"):
        cmd = ["flock", os.environ["BENCH_LOCK"], *cmd]
    if not quiet:
        print(f"$ {' '.join(cmd)}", flush=True)
    curve, done = [], None
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, text=True, env=env)
    for line in proc.stdout:
        if not quiet:
            print(line, end="", flush=True)
        m = CURVE.match(line)
        if m:
            curve.append(dict(samples=int(m[2]), time=float(m[3]), p1=float(m[4]),
                              rebuild=float(m[5])))
        m = DONE.match(line)
        if m:
            done = dict(sps=int(m[2]), time=float(m[3]), rebuild=float(m[4]),
                        share=float(m[5]), peak=int(m[6]))
    if proc.wait() != 0:
        sys.exit(f"{' '.join(cmd)} failed")
    return curve, done


def time_to(curve, target):
    for point in curve:
        if point["p1"] >= target:
            return point["time"]
    return None


def environments(threads, keep_heap=True):
    # Waiting threads sleep unless the caller says otherwise: on a shared
    # machine spinning threads lose whole time slices.
    env = dict(os.environ, OMP_NUM_THREADS=str(threads),
               OPENBLAS_NUM_THREADS=str(threads))
    env.setdefault("OMP_WAIT_POLICY", "passive")
    # Some machines pin OpenBLAS to an older kernel set for the sake of old
    # builds; PyTorch's products run faster on the machine's own kernels.
    torch_env = {k: v for k, v in env.items()
                 if k not in ("OPENBLAS_CORETYPE", "OPENBLAS_L2_SIZE")}
    # glibc would hand every logits-sized buffer back to the kernel and fault
    # it in again on the next batch; keeping freed memory in the heap roughly
    # doubles the full softmax's throughput. At 1,000,000 classes the kept
    # heap outgrows a 24 GB machine (--torch-keep-heap 0).
    if keep_heap:
        torch_env.update(MALLOC_MMAP_MAX_="0", MALLOC_TRIM_THRESHOLD_="100000000000")
    return env, torch_env


def velmora_cmd(args, data, lr, batch, sparsity, rebuild, reconstruct, extra,
                init_std=0.0, tables=0, output_init_std=0.0):
    return [args.velmora, "--data", data, "--threads", str(args.threads),
            "--lr", str(lr), "--batch-size", str(batch), "--sparsity", str(sparsity),
            "--rebuild", str(rebuild), "--reconstruct", str(reconstruct),
            "--hidden", str(args.hidden), "--hidden-init-std", str(init_std),
            "--output-init-std", str(output_init_std), "--tables", str(tables), *extra]


def torch_cmd(args, data, meta, lr, batch, extra):
    return [sys.executable, os.path.join(HERE, "torch_baseline.py"), "--data", data,
            "--threads", str(args.threads), "--lr", str(lr), "--batch-size", str(batch),
            "--dim", meta["dim"], "--classes", meta["classes"],
            "--hidden", str(args.hidden), *extra]


def read_meta(data):
    return dict(l.strip().split("=", 1) for l in open(os.path.join(data, "meta.txt")))


def common_args(p):
    p.add_argument("--data", required=True)
    p.add_argument("--threads", type=int, default=8)
    p.add_argument("--hidden", type=int, default=256)
    p.add_argument("--eval-samples", type=int, default=2000)
    p.add_argument("--train-samples", type=int, default=0)
    p.add_argument("--velmora", default=os.path.join(HERE, "..", "build-bench", "bench",
                                                     "bench_XcTrain"))


def main():
    p = argparse.ArgumentParser(description=__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    common_args(p)
    p.add_argument("--epochs", type=int, default=1, help="PyTorch's epochs")
    p.add_argument("--velmora-epochs", type=int, default=3,
                   help="velmora's epochs at most, within PyTorch's training time")
    p.add_argument("--velmora-lr", type=float, default=0.007)
    p.add_argument("--velmora-batch", type=int, default=512)
    p.add_argument("--sparsity", type=float, default=0.0005)
    p.add_argument("--tables", type=int, default=4,
                   help="hash tables of velmora's output layer (0: the layer's "
                        "autotuned number for the sparsity)")
    p.add_argument("--rebuild", type=int, default=16,
                   help="velmora rebuilds its hash tables every this many updates")
    p.add_argument("--reconstruct", type=int, default=100,
                   help="and draws new hash functions every this many updates")
    p.add_argument("--hidden-init-std", type=float, default=0.1,
                   help="velmora's hidden weights drawn from N(0, this) (0: the "
                        "layer's own initialisation; PyTorch's EmbeddingBag uses 1)")
    p.add_argument("--output-init-std", type=float, default=0.0,
                   help="velmora's output weights drawn from N(0, this) (0: the "
                        "layer's own initialisation)")
    p.add_argument("--velmora-lr-end", type=float, default=0.0,
                   help="velmora's learning rate moves from --velmora-lr to this "
                        "over its --velmora-epochs epochs (0: constant)")
    p.add_argument("--velmora-lr-decay", default="linear",
                   help="shape of that move: linear, cosine or exp")
    p.add_argument("--velmora-lr-decay-start", type=int, default=0,
                   help="samples trained at --velmora-lr before the move starts")
    p.add_argument("--velmora-adam-eps", type=float, default=1e-7,
                   help="epsilon of velmora's Adam (the library's default 1e-7)")
    p.add_argument("--velmora-output-eps", type=float, default=0,
                   help="epsilon of an Adam of the output layer's own (0: the model's)")
    p.add_argument("--torch-lr", type=float, default=0.01)
    p.add_argument("--torch-batch", type=int, default=1024)
    p.add_argument("--torch-max-seconds", type=float, default=0,
                   help="stop PyTorch's epoch early (the target is then its P@1 there)")
    p.add_argument("--torch-keep-heap", type=int, default=1,
                   help="0: PyTorch runs with glibc's own malloc settings, which "
                        "hand large buffers back (needed at 1,000,000 classes)")
    p.add_argument("--points", type=int, default=20, help="evaluations per epoch")
    p.add_argument("--levels", default="0.5,0.75,0.9,1.0",
                   help="shares of PyTorch's final P@1 to time")
    args = p.parse_args()

    meta = read_meta(args.data)
    env, torch_env = environments(args.threads, args.torch_keep_heap != 0)
    common = ["--eval-samples", str(args.eval_samples),
              "--train-samples", str(args.train_samples), "--split", "test"]
    train = int(meta.get("train", 0)) if not args.train_samples else args.train_samples

    def every(batch):
        return str(max(1, train // batch // args.points)) if train else "0"

    theirs, theirs_done = run(torch_cmd(args, args.data, meta, args.torch_lr, args.torch_batch,
                                        [*common, "--epochs", str(args.epochs), "--eval-every", every(args.torch_batch),
                                         "--max-seconds", str(args.torch_max_seconds)]),
                              torch_env)
    # velmora may take more epochs, within PyTorch's training time.
    ours, ours_done = run(velmora_cmd(args, args.data, args.velmora_lr, args.velmora_batch,
                                      args.sparsity, args.rebuild, args.reconstruct,
                                      [*common, "--epochs", str(args.velmora_epochs),
                                       "--eval-every", every(args.velmora_batch),
                                       "--max-seconds", f"{theirs_done['time']:.2f}",
                                       "--lr-end", str(args.velmora_lr_end),
                                       "--lr-decay", args.velmora_lr_decay,
                                       "--lr-decay-start", str(args.velmora_lr_decay_start),
                                       "--adam-eps", str(args.velmora_adam_eps),
                                       "--output-eps", str(args.velmora_output_eps)],
                                      args.hidden_init_std, args.tables, args.output_init_std),
                          env)

    print(f"\n{meta['classes']} classes, input dim {meta['dim']}, hidden {args.hidden}, "
          f"{args.threads} threads; data: " +
          ", ".join(f"{k} {meta[k]}" for k in ("train", "zipf", "noise_share", "shared_share")
                    if k in meta))
    print(f"velmora: lr {args.velmora_lr}, batch {args.velmora_batch}, sparsity "
          f"{args.sparsity}, {args.tables or 'autotuned'} hash tables, rebuild every {args.rebuild}, new hash functions every "
          f"{args.reconstruct}, hidden init std {args.hidden_init_std or 'own'}, output init std "
          f"{args.output_init_std or 'own'}, Adam epsilon {args.velmora_adam_eps:g}"
          + (f" (output layer {args.velmora_output_eps:g})" if args.velmora_output_eps else "")
          + (f", lr to {args.velmora_lr_end} ({args.velmora_lr_decay}, from sample "
             f"{args.velmora_lr_decay_start})" if args.velmora_lr_end else "")
          + f"; torch: lr {args.torch_lr}, batch {args.torch_batch}")
    for name, curve in (("velmora", ours), ("torch", theirs)):
        print(f"{name:>8} curve (time s: P@1): " +
              "  ".join(f"{c['time']:.1f}: {c['p1']:.3f}" for c in curve))
    for name, d in (("velmora", ours_done), ("torch", theirs_done)):
        print(f"{name:>8}: {d['sps']} samples/s, train time {d['time']:.1f}s, rebuild "
              f"{d['rebuild']:.1f}s ({d['share']:.1f}%), peak {d['peak']} MB")
    target = theirs[-1]["p1"]
    print(f"\nPyTorch's P@1 after its run: {target:.4f}")
    for level in [float(x) for x in args.levels.split(",")]:
        goal = level * target
        a, b = time_to(ours, goal), time_to(theirs, goal)
        ratio = f"{b / a:.1f}x sooner" if a and b else "-"
        print(f"time to P@1 {goal:.4f}: velmora "
              f"{'%.1fs' % a if a is not None else 'not reached'}, torch "
              f"{'%.1fs' % b if b is not None else 'not reached'}: velmora {ratio}")


if __name__ == "__main__":
    main()
