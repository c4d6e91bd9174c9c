"""Times Ovexor.parallel_inference over 8 MACH models on one-sample batches
against a Python loop of predict over the same models (run with
OMP_NUM_THREADS=4 to compare at 4 threads).

PYTHONPATH=build/python OMP_NUM_THREADS=4 OMP_WAIT_POLICY=passive /usr/bin/python3 \
    bench/parallel_inference_bench.py
"""

import os
import statistics
import tempfile
import time

import _velmora

tovel = _velmora.tovel
types = _velmora.tovel.types


def model(seed):
    _velmora.set_seed(seed)
    return tovel.Ovexor(
        data_types={"text": types.text(), "label": types.categorical()},
        target="label", n_target_classes=100000, integer_target=True,
        options={"extreme_classification": True,
                 "extreme_output_dim": 20000, "extreme_num_hashes": 8,
                 "embedding_dimension": 512})


def documents(path, count):
    with open(path, "w") as f:
        f.write("text,label\n")
        for i in range(count):
            f.write(f"doc{i} word{i % 97} term{i % 389},{i}\n")


def times_ms(call, repeats, offset):
    times = []
    for i in range(repeats):
        sample = [{"text": f"query number {offset + i} with a few words"}]
        start = time.perf_counter()
        call(sample)
        times.append((time.perf_counter() - start) * 1000)
    return times


def main():
    models = [model(seed) for seed in range(8)]
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "docs.csv")
        documents(path, 5000)
        for m in models:
            m.introduce_documents(_velmora.dataset.FileDataSource(path),
                                  ["text"], [], verbose=False)
            m.set_decode_params(5, 25)
    sample = {"text": "query to check the results"}
    assert tovel.Ovexor.parallel_inference(models, [sample]) == [
        [m.predict(sample)] for m in models]

    def loop(b):
        return [m.predict(b[0]) for m in models]

    def together(b):
        return tovel.Ovexor.parallel_inference(models, b)

    # Rounds alternate the two sides so that both meet the same load.
    loop_times, together_times = [], []
    for r in range(5):
        loop_times += times_ms(loop, 20, 100 * r)
        together_times += times_ms(together, 20, 100 * r)
    loop_med = statistics.median(loop_times)
    together_med = statistics.median(together_times)
    print(f"python loop of predict: median {loop_med:.2f} ms, "
          f"min {min(loop_times):.2f} ms")
    print(f"parallel_inference: median {together_med:.2f} ms, "
          f"min {min(together_times):.2f} ms")
    print(f"speedup {loop_med / together_med:.2f}x (medians), "
          f"{min(loop_times) / min(together_times):.2f}x (minimums)")


if __name__ == "__main__":
    main()
