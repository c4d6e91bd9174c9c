"""Saving, loading and pickling large models: speed and peak memory.

For a large model of each main kind (the engine model, the model builder,
the MACH retriever, a seismic embedding model), each step runs in a fresh
process, which reports its time, MB/s and how far its peak resident memory
rose over the memory before the step (reset through /proc/self/clear_refs):
- save, against a plain Python write of as many bytes from memory to the
  same folder, side by side;
- load, whose peak is given over what stays resident after it;
- __getstate__, pickle.dumps, pickle.dump to a file, and pickle.load back
  (for the picklable kinds);
- torch.save / torch.load of float32 tensors of the same size, where
  PyTorch is installed.
Steps alternate, `--repeats` times each; medians are reported. `--folder`
is where the files go (a tmpfs such as /dev/shm times the copying alone,
a disk adds its own speed); `--compare` runs another build's module
interleaved.

    bench/run_save_load_bench.sh [--repeats 3] [--folder /dev/shm] [--compare OTHER_BUILD/python]
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile

KINDS = ["model", "ovexor", "retriever", "seismic"]
PICKLABLE = {"model", "ovexor", "seismic"}

# Both children time a step and read how far the peak rose over the memory
# before it (reset through clear_refs) and what stays after.
MEASURE = r'''
import json, os, pickle, sys, time

def resident():
    fields = {}
    with open("/proc/self/status") as status:
        for line in status:
            key, value = line.split(":", 1)
            if key in ("VmRSS", "VmHWM"):
                fields[key] = int(value.split()[0]) * 1024
    return fields

def measure(step):
    before = resident()["VmRSS"]
    with open("/proc/self/clear_refs", "w") as refs:
        refs.write("5")
    start = time.perf_counter()
    kept = step()
    seconds = time.perf_counter() - start
    after = resident()
    return kept, seconds, after["VmHWM"] - before, after["VmRSS"] - before
'''

CHILD = MEASURE + r'''

kind, step, path = sys.argv[1], sys.argv[2], sys.argv[3]

def build():
    from _velmora import tovel
    if kind == "seismic":
        from _velmora.tovel import seismic
        return seismic.SeismicEmbedding(32, 8, 64, size="small")
    if kind == "retriever":
        from _velmora.tovel import MachConfig
        return MachConfig().text_col("text").id_col("id").build()
    ovexor = tovel.Ovexor(
        data_types={"text": tovel.types.text(),
                    "label": tovel.types.categorical()},
        target="label", n_target_classes=2000, integer_target=True,
        options={"embedding_dimension": 1024, "input_dim": 100000})
    return ovexor._get_model() if kind == "model" else ovexor

def load(file):
    from _velmora import tovel
    if kind == "seismic":
        return tovel.seismic.SeismicEmbedding.load(file)
    if kind == "retriever":
        return tovel.MachRetriever.load(file)
    if kind == "model":
        return tovel.nn.Model.load(file)
    return tovel.Ovexor.load(file)

out = {}
if step in ("save", "plain", "getstate", "dumps", "dump"):
    model = build()
    if step == "plain":
        # As many bytes as the model's file, already in memory.
        model.save(path)
        with open(path, "rb") as f:
            data = f.read()
        os.remove(path)
        def write():
            with open(path, "wb") as f:
                f.write(data)
        _, out["s"], out["peak"], _ = measure(write)
        out["bytes"] = len(data)
    elif step == "save":
        # Into a new file, as the plain write: replacing an old one frees
        # its pages on the way, which either would pay alike.
        if os.path.exists(path):
            os.remove(path)
        _, out["s"], out["peak"], _ = measure(lambda: model.save(path))
        out["bytes"] = os.path.getsize(path)
    elif step == "getstate":
        state, out["s"], out["peak"], _ = measure(model.__getstate__)
        out["bytes"] = len(state)
    elif step == "dumps":
        data, out["s"], out["peak"], _ = measure(lambda: pickle.dumps(model))
        out["bytes"] = len(data)
    else:
        def dump():
            with open(path, "wb") as f:
                pickle.dump(model, f)
        _, out["s"], out["peak"], _ = measure(dump)
        out["bytes"] = os.path.getsize(path)
else:
    if step == "load":
        _, out["s"], out["peak"], out["stays"] = measure(lambda: load(path))
    else:
        def unpickle():
            with open(path, "rb") as f:
                return pickle.load(f)
        _, out["s"], out["peak"], out["stays"] = measure(unpickle)
    out["bytes"] = os.path.getsize(path)
print(json.dumps(out))
'''

TORCH_CHILD = MEASURE + r'''
import torch
step, path, size = sys.argv[1], sys.argv[2], int(sys.argv[3])

out = {}
if step == "save":
    # A few tensors, as a model's layers would be.
    n = size // 4
    tensors = {f"w{i}": torch.rand(n // 4) for i in range(4)}
    _, out["s"], out["peak"], _ = measure(lambda: torch.save(tensors, path))
else:
    _, out["s"], out["peak"], out["stays"] = measure(lambda: torch.load(path))
out["bytes"] = os.path.getsize(path)
print(json.dumps(out))
'''


def run(pythonpath, code, args):
    env = dict(os.environ)
    env["PYTHONPATH"] = pythonpath
    done = subprocess.run([sys.executable, "-c", code, *args], env=env,
                          capture_output=True, text=True, timeout=900)
    if done.returncode != 0:
        raise RuntimeError(done.stderr[-2000:])
    return json.loads(done.stdout)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--folder", default=None)
    parser.add_argument("--kinds", default=",".join(KINDS))
    parser.add_argument("--compare", metavar="PYTHONPATH",
                        help="another build's module folder, run interleaved")
    parser.add_argument("--no-torch", action="store_true")
    args = parser.parse_args()

    builds = [("this", os.environ.get("PYTHONPATH", ""))]
    if args.compare:
        builds.append(("other", args.compare))
    try:
        import torch  # noqa: F401
        have_torch = not args.no_torch
    except ImportError:
        have_torch = False

    folder = tempfile.mkdtemp(dir=args.folder)
    results = {}
    for _ in range(args.repeats):
        for kind in args.kinds.split(","):
            steps = ["plain", "save", "load"]
            if kind in PICKLABLE:
                steps += ["getstate", "dumps", "dump", "unpickle"]
            for build, path in builds:
                file = os.path.join(folder, f"{kind}.bin")
                for step in steps:
                    target = file + ".pkl" if step in ("dump", "unpickle") \
                        else file
                    r = run(path, CHILD, [kind, step, target])
                    results.setdefault((build, kind, step), []).append(r)
                    print(f"# {build} {kind} {step}: {json.dumps(r)}",
                          file=sys.stderr, flush=True)
                size = os.path.getsize(file)
                for name in (file, file + ".pkl"):
                    if os.path.exists(name):
                        os.remove(name)
            if have_torch:
                file = os.path.join(folder, "torch.pt")
                for step in ("save", "load"):
                    r = run(os.environ.get("PYTHONPATH", ""), TORCH_CHILD,
                            [step, file, str(size)])
                    results.setdefault(("torch", kind, step), []).append(r)
                os.remove(file)

    print(f"| build | kind | step | MB | s | MB/s | peak rise / size "
          f"| peak / what stays |")
    print("| --- | --- | --- | --- | --- | --- | --- | --- |")
    for (build, kind, step), runs in results.items():
        mb = runs[0]["bytes"] / 1e6
        s = statistics.median(r["s"] for r in runs)
        peak = statistics.median(r["peak"] for r in runs) / runs[0]["bytes"]
        stays = ""
        if "stays" in runs[0]:
            stays = "%.2f" % statistics.median(
                r["peak"] / max(r["stays"], 1) for r in runs)
        print(f"| {build} | {kind} | {step} | {mb:.0f} | {s:.3f} | "
              f"{mb / s:.0f} | {peak:.2f} | {stays} |")
    os.rmdir(folder)


if __name__ == "__main__":
    main()
