"""Dragon compression against numpy's top-1% selection, side by side.

    OMP_NUM_THREADS=4 PYTHONPATH=build/python /usr/bin/python3 bench/compression_vs_numpy.py

Both keep the largest-magnitude 1% of a vector of 10 million float32 values:
numpy with argpartition (positions and values), velmora with
tovel.compression.compress(..., "dragon", 0.01, ...). Also times the count
sketch and decompression, and reports how many of dragon's kept positions
lie in numpy's exact top 1%.
"""
import os
import sys
import time

os.environ.setdefault("OMP_NUM_THREADS", "4")

import numpy as np  # noqa: E402

from _velmora.tovel import compression  # noqa: E402

N = int(sys.argv[1]) if len(sys.argv) > 1 else 10_000_000
RUNS = 5
SAMPLES = 10_000


def best(f):
    fastest, result = float("inf"), None
    for _ in range(RUNS):
        start = time.perf_counter()
        result = f()
        fastest = min(fastest, time.perf_counter() - start)
    return fastest, result


def numpy_top(x, k):
    idx = np.argpartition(np.abs(x), len(x) - k)[len(x) - k:]
    return idx, x[idx]


def main():
    x = np.random.default_rng(7).standard_normal(N).astype(np.float32)
    k = N // 100
    print(f"{N} float32 values, OMP_NUM_THREADS={os.environ['OMP_NUM_THREADS']}, "
          f"best of {RUNS} runs")

    t_numpy, (idx, _) = best(lambda: numpy_top(x, k))
    t_dragon, dragon = best(lambda: compression.compress(x, "dragon", 0.01, 1, SAMPLES))
    t_dragon_back, dense = best(lambda: compression.decompress(dragon))
    kept = np.flatnonzero(dense)
    in_top = np.isin(kept, idx).mean() if len(kept) else 0.0

    rows = [("numpy argpartition top 1%", t_numpy, None),
            (f"dragon 0.01 (S={SAMPLES}) compress", t_dragon, len(dragon)),
            ("dragon 0.01 decompress", t_dragon_back, None)]
    for density, sketches in ((0.01, 4), (0.1, 4)):
        t_c, sketch = best(lambda: compression.compress(
            x, "count_sketch", density, 1, sketches))
        t_d, _ = best(lambda: compression.decompress(sketch))
        rows.append((f"count_sketch {density} x{sketches} compress", t_c, len(sketch)))
        rows.append((f"count_sketch {density} x{sketches} decompress", t_d, None))

    for name, seconds, size in rows:
        extra = f"{size:>10} bytes" if size else ""
        print(f"{name:<36} {seconds * 1e3:9.1f} ms {N / seconds / 1e6:9.0f} M floats/s {extra}")
    print(f"dragon kept {len(kept)} positions, {in_top:.1%} of them in numpy's top 1%")
    print(f"dragon compress is {t_numpy / t_dragon:.1f}x faster than argpartition")


if __name__ == "__main__":
    main()
