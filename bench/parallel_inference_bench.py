"""Times Ovexor.parallel_inference over 8 MACH models on one-sample batches
against a Python loop of predict over the same models (run with
OMP_NUM_THREADS=4 to compare at 4 threads).

PYTHONPATH=build/python OMP_NUM_THREADS=4 /usr/bin/python3 \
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


def median_ms(call, repeats):
    times = []
    for i in range(repeats):
        sample = [{"text": f"query number {i} with a few words"}]
        start = time.perf_counter()
        call(sample)
        times.append((time.perf_counter() - start) * 1000)
    return statistics.median(times)


def main():
    models = [model(seed) for seed in range(8)]
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "docs.csv")
        documents(path, 5000)
        for m in models:
            m.introduce_documents(_velmora.dataset.FileDataSource(path),
                                  ["text"], [], verbose=False)
            m.set_decode_params(5, 25)
    loop = median_ms(lambda b: [m.predict(b[0]) for m in models], 50)
    together = median_ms(
        lambda b: tovel.Ovexor.parallel_inference(models, b), 50)
    print(f"python loop of predict: {loop:.2f} ms, parallel_inference: "
          f"{together:.2f} ms, speedup {loop / together:.2f}x")


if __name__ == "__main__":
    main()
