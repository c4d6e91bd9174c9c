"""Moving all gradients of a model through one flat numpy array and back.

velmora: Model.get_gradients() then Model.set_gradients(array), on a model
file written by the tests' write_test_model helper (dense 1000 -> 6400 ReLU
-> 1000 softmax, 12,807,400 parameters). PyTorch: parameters_to_vector over
the gradients of the same network, then vector_to_parameters back into them
(which only re-points each gradient at a slice of the vector). Both sides move
the same number of float32 values; the script checks that the values survive
the round trip on both sides. A third line shows PyTorch at its best, copying
into a vector allocated once and back: velmora hands out a fresh array on
every call, so it pays for first touching new memory, as
parameters_to_vector does.

    PYTHONPATH=build/python /usr/bin/python3 bench/flat_gradients_bench.py \
        [--build-dir build] [--repeats 20] [--threads N]
"""

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np


def timed(step, repeats):
    step()  # warm-up: first touch of every buffer
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        step()
        times.append(time.perf_counter() - start)
    return statistics.median(times), min(times)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build-dir", default="build")
    parser.add_argument("--repeats", type=int, default=20)
    parser.add_argument("--threads", type=int, default=os.cpu_count())
    args = parser.parse_args()

    # Before either library starts its thread pool.
    os.environ["OMP_NUM_THREADS"] = str(args.threads)
    sys.path.insert(0, os.path.join(args.build_dir, "python"))
    import torch
    from torch.nn.utils import parameters_to_vector, vector_to_parameters

    from _velmora.tovel.nn import Model

    torch.set_num_threads(args.threads)

    dims = (1000, 6400, 1000)
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "model.bin")
        tool = os.path.join(args.build_dir, "test-tools", "write_test_model")
        subprocess.run([tool, path, *map(str, dims)], check=True)
        model = Model.load(path)
    n = model.num_params()

    values = np.random.default_rng(0).standard_normal(n).astype(np.float32)
    model.set_gradients(values)
    assert np.array_equal(model.get_gradients(), values)

    def velmora_step():
        model.set_gradients(model.get_gradients())

    net = torch.nn.Sequential(
        torch.nn.Linear(dims[0], dims[1]), torch.nn.ReLU(),
        torch.nn.Linear(dims[1], dims[2]))
    params = list(net.parameters())
    assert sum(p.numel() for p in params) == n
    for p in params:
        p.grad = torch.zeros_like(p)
    vector_to_parameters(torch.from_numpy(values.copy()),
                         [p.grad for p in params])

    def torch_step():
        grads = [p.grad for p in params]
        vector_to_parameters(parameters_to_vector(grads), grads)

    flat = torch.empty(n)

    def torch_preallocated_step():
        grads = [p.grad.view(-1) for p in params]
        torch.cat(grads, out=flat)
        offset = 0
        for g in grads:
            g.copy_(flat[offset:offset + g.numel()])
            offset += g.numel()

    for step in [torch_step, torch_preallocated_step]:
        step()
        assert np.array_equal(
            parameters_to_vector([p.grad for p in params]).numpy(), values)

    v_med, v_min = timed(velmora_step, args.repeats)
    t_med, t_min = timed(torch_step, args.repeats)
    p_med, p_min = timed(torch_preallocated_step, args.repeats)
    print(f"{n:,} float32 gradients, {args.threads} threads, "
          f"median (min) of {args.repeats} runs")
    print(f"velmora get_gradients + set_gradients: {v_med * 1e3:7.2f} ms "
          f"({v_min * 1e3:.2f} ms)")
    print(f"torch parameters_to_vector + vector_to_parameters: "
          f"{t_med * 1e3:7.2f} ms ({t_min * 1e3:.2f} ms)")
    print(f"torch cat into a preallocated vector + copy back: "
          f"{p_med * 1e3:7.2f} ms ({p_min * 1e3:.2f} ms)")


if __name__ == "__main__":
    main()
