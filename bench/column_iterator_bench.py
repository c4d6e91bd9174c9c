"""Times CsvIterator::all against pandas.read_csv(dtype=str) on a generated
CSV of 1,000,000 rows by 8 columns (both read every field as a string), with
1 and 4 threads for the library, and reports the loader's rows/s to tensors.

Run through bench/run_column_bench.sh, which builds the driver.
"""

import argparse
import os
import random
import string
import subprocess
import tempfile
import time

import pandas as pd


def make_csv(path, rows, cols, seed):
    rng = random.Random(seed)
    words = ["".join(rng.choice(string.ascii_lowercase) for _ in range(rng.randint(2, 9)))
             for _ in range(5000)]
    with open(path, "w") as f:
        f.write(",".join(f"c{j}" for j in range(cols)) + "\n")
        for i in range(rows):
            fields = [str(i)]
            for j in range(1, cols):
                kind = j % 3
                if kind == 0:
                    fields.append(f"{rng.random() * 1000:.4f}")
                elif kind == 1:
                    fields.append(rng.choice(words))
                else:
                    fields.append(" ".join(rng.choice(words) for _ in range(4)))
            f.write(",".join(fields) + "\n")


def run_driver(driver, path, threads):
    env = dict(os.environ, OMP_NUM_THREADS=str(threads), OMP_WAIT_POLICY="passive")
    out = subprocess.run([driver, path], check=True, capture_output=True,
                         env=env, text=True).stdout
    return {line.split()[0]: float(line.split()[3]) for line in out.splitlines()}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--driver", required=True)
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--cols", type=int, default=8)
    parser.add_argument("--repeats", type=int, default=3)
    args = parser.parse_args()

    with tempfile.TemporaryDirectory() as workdir:
        path = os.path.join(workdir, "bench.csv")
        make_csv(path, args.rows, args.cols, 7)

        pandas_best = 0.0
        for _ in range(args.repeats):
            start = time.perf_counter()
            frame = pd.read_csv(path, dtype=str, keep_default_na=False)
            pandas_best = max(pandas_best, len(frame) / (time.perf_counter() - start))
        print(f"pandas read_csv(dtype=str): {pandas_best:,.0f} rows/s")

        for threads in (1, 4):
            best = {}
            for _ in range(args.repeats):
                for name, rate in run_driver(args.driver, path, threads).items():
                    best[name] = max(best.get(name, 0.0), rate)
            print(f"CsvIterator::all, {threads} thread(s): {best['csv_all']:,.0f} rows/s "
                  f"({best['csv_all'] / pandas_best:.2f}x pandas)")
            print(f"Loader to tensors, {threads} thread(s): "
                  f"{best['loader_to_tensors']:,.0f} rows/s")


if __name__ == "__main__":
    main()
