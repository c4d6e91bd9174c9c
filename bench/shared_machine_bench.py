"""Small trainings and inference on a quiet and on a shared machine.

Times, each in its own process with its thread count fixed before the start
(OMP_NUM_THREADS, torch.set_num_threads):
- the model builder (`tovel.Ovexor`) training on 4,000 text rows of 20
  classes (`input_dim` 20,000, `embedding_dimension` 128, batch 256,
  3 epochs), then `predict_batch` over 2,000 rows;
- a dyadic generative model training one short epoch (with --tool);
- PyTorch doing the same shape of work as the model builder: a summed
  EmbeddingBag over the same hashed words, ReLU, Linear, softmax, Adam.
Every case runs on all threads and on one, first on the machine as it is,
then beside --busy single-thread busy loops (default: twice the cores).
Pinned (`--loads ...,pinned`): every case runs on half the threads, pinned
to the first half of the cores, with the other half idle and then with
twice their count in busy loops pinned to them, alternately. Threads
(`--loads threads`): 1,000 `predict_batch` calls of 200 rows (`--calls`,
`--call-rows`) of a model trained one epoch, in a process kept to three
cores (`--threads-cpus`) with a team of three, beside 0, 64 and 256 Python
threads that only wait. Runs of the
cases alternate, `--repeats` times each, and the median is reported beside
the load average read at the time. `--rows`, `--input-dim`, `--dim`,
`--batch` and `--epochs` change the model builder's shape; `--nice` runs the
timed processes at another niceness.

    bench/run_shared_machine_bench.sh [--repeats 3] [--busy 16] ...
"""

import argparse
import contextlib
import fcntl
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
import zlib

TEST_ROWS, CLASSES = 2000, 20
IDLE_THREADS = (0, 64, 256)


def generate_text(path, rows, seed):
    import numpy as np
    rng = np.random.default_rng(seed)
    signatures = np.random.default_rng(0).integers(0, 500, size=(CLASSES, 30))
    noise_p = 1.0 / np.arange(1, 5001) ** 1.1
    noise_p /= noise_p.sum()
    labels = rng.integers(0, CLASSES, size=rows)
    sig = signatures[labels[:, None], rng.integers(0, 30, size=(rows, 2))]
    noise = rng.choice(5000, size=(rows, 8), p=noise_p)
    with open(path, "w") as f:
        f.write("text,label\n")
        for label, s, n in zip(labels, sig, noise):
            words = [f"s{w}" for w in s] + [f"n{w}" for w in n]
            f.write(" ".join(words) + f",{label}\n")


def read_rows(path):
    with open(path) as f:
        next(f)
        return [line.rstrip("\n").rsplit(",", 1) for line in f]


def trained_model(args, epochs):
    from _velmora import dataset, tovel
    model = tovel.Ovexor(
        data_types={"text": tovel.types.text(),
                    "label": tovel.types.categorical()},
        target="label", n_target_classes=CLASSES, integer_target=True,
        options={"embedding_dimension": args.dim,
                 "input_dim": args.input_dim})
    options = tovel.TrainOptions()
    options.verbose = False
    options.batch_size = args.batch
    model.train(dataset.FileDataSource(args.train), learning_rate=0.01,
                epochs=epochs, options=options)
    return model


def child_velmora(args):
    start = time.perf_counter()
    model = trained_model(args, args.epochs)
    train_s = time.perf_counter() - start
    samples = [{"text": text} for text, _ in read_rows(args.test)]
    start = time.perf_counter()
    model.predict_batch(samples, return_predicted_class=True)
    return {"train_s": train_s, "predict_s": time.perf_counter() - start}


def child_idle_threads(args):
    """Small `predict_batch` calls beside --idle Python threads that only
    wait, as a server's or a data loader's do."""
    import threading
    from _velmora import set_seed
    set_seed(7)
    model = trained_model(args, 1)
    rows = read_rows(args.test)
    samples = [{"text": text} for text, _ in rows[:args.call_rows]]
    stop = threading.Event()
    idle = [threading.Thread(target=stop.wait) for _ in range(args.idle)]
    for thread in idle:
        thread.start()
    model.predict_batch(samples, return_predicted_class=True)
    start = time.perf_counter()
    for _ in range(args.calls):
        model.predict_batch(samples, return_predicted_class=True)
    predict_s = time.perf_counter() - start
    stop.set()
    for thread in idle:
        thread.join()
    return {"train_s": predict_s, "predict_s": predict_s}


def child_generative(args):
    import contextlib
    import io
    from _velmora import dataset
    from _velmora.tovel import GenerativeModel
    model = GenerativeModel.load(args.model)
    start = time.perf_counter()
    with contextlib.redirect_stdout(io.StringIO()):
        model.train(dataset.FileDataSource(args.train), learning_rate=0.001,
                    epochs=1, batch_size=args.gen_batch)
    return {"train_s": time.perf_counter() - start}


def child_torch(args, threads):
    import torch
    torch.set_num_threads(threads)
    torch.manual_seed(0)

    def tensors(path):
        rows = read_rows(path)
        ids, offsets = [], []
        for text, _ in rows:
            offsets.append(len(ids))
            ids.extend(zlib.crc32(w.encode()) % args.input_dim
                       for w in text.split())
        labels = torch.tensor([int(label) for _, label in rows])
        return torch.tensor(ids), torch.tensor(offsets), labels

    ids, offsets, labels = tensors(args.train)
    bag = torch.nn.EmbeddingBag(args.input_dim, args.dim, mode="sum")
    bias = torch.nn.Parameter(torch.zeros(args.dim))
    out = torch.nn.Linear(args.dim, CLASSES)
    params = list(bag.parameters()) + [bias] + list(out.parameters())
    opt = torch.optim.Adam(params, lr=0.01)
    ends = torch.cat([offsets[1:], torch.tensor([len(ids)])])

    def forward(first, last, ids, offsets, ends):
        lo, hi = int(offsets[first]), int(ends[last - 1])
        hidden = torch.relu(bag(ids[lo:hi], offsets[first:last] - lo) + bias)
        return out(hidden)

    start = time.perf_counter()
    for _ in range(args.epochs):
        for first in range(0, len(labels), args.batch):
            last = min(first + args.batch, len(labels))
            opt.zero_grad()
            loss = torch.nn.functional.cross_entropy(
                forward(first, last, ids, offsets, ends), labels[first:last])
            loss.backward()
            opt.step()
    train_s = time.perf_counter() - start
    t_ids, t_offsets, t_labels = tensors(args.test)
    t_ends = torch.cat([t_offsets[1:], torch.tensor([len(t_ids)])])
    start = time.perf_counter()
    with torch.no_grad():
        forward(0, len(t_labels), t_ids, t_offsets, t_ends).argmax(1)
    return {"train_s": train_s, "predict_s": time.perf_counter() - start}


def child(args):
    threads = int(os.environ.get("OMP_NUM_THREADS", "0")) or os.cpu_count()
    if args.child == "velmora":
        result = child_velmora(args)
    elif args.child == "generative":
        result = child_generative(args)
    elif args.child == "idle-threads":
        result = child_idle_threads(args)
    else:
        result = child_torch(args, threads)
    print(json.dumps(result))


def run_case(args, kind, threads, pythonpath, files, cpus=None, idle=0):
    env = dict(os.environ)
    env["OMP_NUM_THREADS"] = str(threads)
    env["OPENBLAS_NUM_THREADS"] = str(threads)
    if pythonpath:
        env["PYTHONPATH"] = pythonpath
    if kind == "torch":
        env.pop("OPENBLAS_CORETYPE", None)
        env.pop("OPENBLAS_L2_SIZE", None)
    cmd = [sys.executable, __file__, "--child", kind, "--train",
           files["gen_train"] if kind == "generative" else files["train"],
           "--test", files["test"], "--model", files.get("model", ""),
           "--gen-batch", str(args.gen_batch), "--idle", str(idle),
           "--calls", str(args.calls), "--call-rows", str(args.call_rows)] \
        + shape_args(args)
    def setup():
        if cpus:
            os.sched_setaffinity(0, cpus)
        if args.nice:
            os.nice(args.nice)
    done = subprocess.run(cmd, env=env, capture_output=True, text=True,
                          timeout=args.case_timeout, preexec_fn=setup)
    if done.returncode != 0:
        raise RuntimeError(f"{kind} failed:\n{done.stderr[-2000:]}")
    result = json.loads(done.stdout.strip().splitlines()[-1])
    result["load"] = os.getloadavg()[0]
    return result


@contextlib.contextmanager
def bench_lock():
    """With BENCH_LOCK set, holds that file's lock (flock), so that timed runs
    of several benchmarks on one machine never overlap."""
    path = os.environ.get("BENCH_LOCK")
    if not path:
        yield
        return
    with open(path, "a") as f:
        fcntl.flock(f, fcntl.LOCK_EX)
        try:
            yield
        finally:
            fcntl.flock(f, fcntl.LOCK_UN)


def shape_args(args):
    return ["--rows", str(args.rows), "--input-dim", str(args.input_dim),
            "--dim", str(args.dim), "--batch", str(args.batch),
            "--epochs", str(args.epochs)]


def busy_loops(count, cpus=None):
    """Single-thread busy loops, pinned to `cpus` in turn when given. Each
    loop also ends by itself, so a killed bench leaves none behind."""
    def pin(cpu):
        return lambda: os.sched_setaffinity(0, {cpu})
    return [subprocess.Popen(
        ["timeout", "1800", "sh", "-c", "while :; do :; done"],
        start_new_session=True,
        preexec_fn=pin(cpus[i % len(cpus)]) if cpus else None)
        for i in range(count)]


def stop_loops(loops):
    for p in loops:
        os.killpg(p.pid, 15)
    for p in loops:
        p.wait()


def pinned_halves():
    cpus = sorted(os.sched_getaffinity(0))
    return cpus[:len(cpus) // 2], cpus[len(cpus) // 2:]


def run_pinned(args, kinds, files, results):
    """Each case pinned to the first half of the cores, with the other half
    idle and then running busy loops pinned to them, alternately."""
    ours, others = pinned_halves()
    busy = args.busy_pinned or 2 * len(others)
    for _ in range(args.repeats):
        for kind, path in kinds:
            for load in ("pinned-idle", "pinned-busy"):
                loops = busy_loops(busy, others) if load == "pinned-busy" \
                    else []
                try:
                    time.sleep(1 if loops else 0)
                    result = run_case(args, kind, len(ours), path, files,
                                      cpus=set(ours))
                finally:
                    stop_loops(loops)
                key = (load, kind, path, len(ours))
                results.setdefault(key, []).append(result)
                print(f"# {load} {kind} {path or '.'} {len(ours)}: "
                      f"{json.dumps(result)}", file=sys.stderr, flush=True)


def run_idle_threads(args, paths, files, results):
    """The small `predict_batch` calls, kept to --threads-cpus (default the
    first three cores) with a team as large, beside 0, 64 and 256 idle
    Python threads; counts and builds alternate."""
    cpus = [int(c) for c in args.threads_cpus.split(",")] if \
        args.threads_cpus else sorted(os.sched_getaffinity(0))[:3]
    for _ in range(args.repeats):
        for idle in IDLE_THREADS:
            for path in paths:
                result = run_case(args, "idle-threads", len(cpus), path, files,
                                  cpus=set(cpus), idle=idle)
                key = (f"idle {idle}", "idle-threads", path, len(cpus))
                results.setdefault(key, []).append(result)
                print(f"# idle {idle} {path or '.'} cpus {cpus}: "
                      f"{json.dumps(result)}", file=sys.stderr, flush=True)


def run_load(args, load, cases, files, results):
    loops = busy_loops(args.busy) if load == "busy" else []
    try:
        time.sleep(2 if loops else 0)
        for _ in range(args.repeats):
            for kind, path, threads in cases:
                key = (load, kind, path, threads)
                result = run_case(args, kind, threads, path, files)
                results.setdefault(key, []).append(result)
                print(f"# {load} {kind} {path or '.'} {threads}: "
                      f"{json.dumps(result)}", file=sys.stderr, flush=True)
    finally:
        stop_loops(loops)


def generative_files(args, folder):
    import random
    rng = random.Random(1)
    path = os.path.join(folder, "gen.jsonl")
    with open(path, "w") as f:
        for _ in range(args.gen_sequences):
            seq = [rng.randrange(1000) for _ in range(64)]
            f.write(json.dumps({"target": " ".join(map(str, seq))}) + "\n")
    model = os.path.join(folder, "dyadic.bin")
    subprocess.run([args.tool, model, "dyadic", "1000", "--intervals", "4",
                    "--embedding", "64", "--hidden", "256"], check=True)
    return path, model


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--child", choices=["velmora", "generative", "torch",
                                            "idle-threads"])
    parser.add_argument("--train")
    parser.add_argument("--test")
    parser.add_argument("--model", default="")
    parser.add_argument("--tool", help="write_generative_model, for the "
                        "generative case")
    parser.add_argument("--gen-sequences", type=int, default=100)
    parser.add_argument("--gen-batch", type=int, default=200)
    parser.add_argument("--busy", type=int, default=2 * os.cpu_count())
    parser.add_argument("--threads", type=int, default=os.cpu_count())
    parser.add_argument("--busy-pinned", type=int, default=0,
                        help="busy loops on the other half of the cores in "
                        "the pinned leg (default: twice that half)")
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--nice", type=int, default=0,
                        help="niceness of the timed processes (not of the "
                        "busy loops); a negative one shields them from "
                        "other work on a shared machine")
    parser.add_argument("--case-timeout", type=float, default=600)
    parser.add_argument("--no-torch", action="store_true")
    parser.add_argument("--loads", default="quiet,busy,pinned",
                        help="which of quiet,busy,pinned,threads to run")
    parser.add_argument("--threads-cpus", default="",
                        help="cores of the threads leg, e.g. 0,1,2 (default: "
                        "the first three)")
    parser.add_argument("--idle", type=int, default=0, help=argparse.SUPPRESS)
    parser.add_argument("--calls", type=int, default=1000,
                        help="predict_batch calls of the threads leg")
    parser.add_argument("--call-rows", type=int, default=200,
                        help="rows of each of those calls")
    parser.add_argument("--rows", type=int, default=4000)
    parser.add_argument("--input-dim", type=int, default=20000)
    parser.add_argument("--dim", type=int, default=128)
    parser.add_argument("--batch", type=int, default=256)
    parser.add_argument("--epochs", type=int, default=3)
    parser.add_argument("--compare", metavar="PYTHONPATH",
                        help="also run another build's module, labelled "
                        "'other', interleaved with this one")
    args = parser.parse_args()
    if args.child:
        child(args)
        return

    here = os.environ.get("PYTHONPATH", "")
    with tempfile.TemporaryDirectory() as folder:
        files = {"train": os.path.join(folder, "train.csv"),
                 "test": os.path.join(folder, "test.csv")}
        generate_text(files["train"], args.rows, 1)
        generate_text(files["test"], TEST_ROWS, 2)
        kinds = [("velmora", here)]
        if args.compare:
            kinds.append(("velmora", args.compare))
        if args.tool:
            files["gen_train"], files["model"] = generative_files(args, folder)
            kinds.append(("generative", here))
            if args.compare:
                kinds.append(("generative", args.compare))
        if not args.no_torch:
            kinds.append(("torch", here))
        cases = [(kind, path, threads) for kind, path in kinds
                 for threads in (args.threads, 1)]
        results = {}
        for load in args.loads.split(","):
            with bench_lock():
                if load == "pinned":
                    run_pinned(args, kinds, files, results)
                elif load == "threads":
                    run_idle_threads(
                        args, [path for kind, path in kinds
                               if kind == "velmora"], files, results)
                else:
                    run_load(args, load, cases, files, results)

    print("x 1-thread: against the same case on one thread; pinned: "
          "against the same case beside idle cores; idle N (the threads "
          "leg, predict s = its calls): against 0 idle threads")
    print(f"{'load':11} {'system':22} {'threads':>7} {'train s':>9} "
          f"{'predict s':>9} {'x 1-thread':>10} {'loadavg':>8}")
    for (load, kind, path, threads), runs in results.items():
        name = kind if kind == "torch" else (
            f"{kind} ({'other' if path == args.compare else 'this'})")
        train = statistics.median(r["train_s"] for r in runs)
        predict = [r["predict_s"] for r in runs if "predict_s" in r]
        if load.startswith("pinned"):
            base = ("pinned-idle", kind, path, threads)
        elif load.startswith("idle "):
            base = ("idle 0", kind, path, threads)
        else:
            base = (load, kind, path, 1)
        one = statistics.median(r["train_s"] for r in results[base])
        print(f"{load:11} {name:22} {threads:7d} {train:9.3f} "
              f"{statistics.median(predict) if predict else float('nan'):9.3f} "
              f"{train / one:10.2f} "
              f"{statistics.mean(r['load'] for r in runs):8.1f}")


if __name__ == "__main__":
    main()
