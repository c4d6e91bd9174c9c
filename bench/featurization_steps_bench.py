"""Times the column steps that turn raw strings into features against the
peers a user would otherwise pick, on the same 1,000,000 generated rows:

- token cast (CastToValue<uint32_t>) against pandas.to_numeric;
- timestamp cast (CastToValue<int64_t>, "%Y-%m-%d") against
  pandas.to_datetime with the format;
- date tokens (Date) against to_datetime and the .dt fields that give the
  same four values (day of week, month, week of month, week of year);
- pairgrams over three token columns (CrossColumnPairgrams) against
  sklearn's FeatureHasher over "col=value" strings and their crossed pairs,
  Vowpal-Wabbit-style quadratic features, given the strings ready-made.

velmora runs with 1 and 4 threads. Run through bench/run_featurization_bench.sh,
which builds the driver.
"""

import argparse
import os
import subprocess
import time

import pandas as pd
from sklearn.feature_extraction import FeatureHasher


# The rows bench_FeaturizationStepsBench makes for itself.
def number_of(i):
    return str((i * 2654435761) % 1000000)


def date_of(i):
    return f"{1970 + i % 50:04d}-{1 + i % 12:02d}-{1 + i % 28:02d}"


def categories_of(i):
    return (i * 7) % 1000, (i * 13) % 500, (i * 31) % 10000


def best_rate(rows, f, repeats):
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        f()
        best = min(best, time.perf_counter() - start)
    return rows / best


def run_driver(driver, rows, repeats, threads):
    env = dict(os.environ, OMP_NUM_THREADS=str(threads), OMP_WAIT_POLICY="passive")
    out = subprocess.run([driver, str(rows), str(repeats)], check=True,
                         capture_output=True, env=env, text=True).stdout
    return {line.split()[0]: float(line.split()[3]) for line in out.splitlines()}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--driver", required=True)
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--repeats", type=int, default=3)
    args = parser.parse_args()
    n = args.rows

    numbers = pd.Series([number_of(i) for i in range(n)])
    dates = pd.Series([date_of(i) for i in range(n)])

    def date_fields():
        d = pd.to_datetime(dates, format="%Y-%m-%d").dt
        return d.dayofweek, d.month, (d.day - 1) // 7, (d.dayofyear - 1) // 7

    crossed = []
    for i in range(n):
        a, b, c = categories_of(i)
        crossed.append([f"a={a}", f"b={b}", f"c={c}", f"a={a}^b={b}",
                        f"a={a}^c={c}", f"b={b}^c={c}"])
    hasher = FeatureHasher(n_features=1 << 20, input_type="string",
                           alternate_sign=False)

    peers = {
        "to_tokens": ("pandas.to_numeric",
                      best_rate(n, lambda: pd.to_numeric(numbers), args.repeats)),
        "to_timestamps": ("pandas.to_datetime(format)",
                          best_rate(n, lambda: pd.to_datetime(dates, format="%Y-%m-%d"),
                                    args.repeats)),
        "date": ("pandas.to_datetime + .dt fields",
                 best_rate(n, date_fields, args.repeats)),
        "pairgrams": ("sklearn FeatureHasher, 3 columns + 3 pairs",
                      best_rate(n, lambda: hasher.transform(crossed), args.repeats)),
    }
    ours = {threads: run_driver(args.driver, n, args.repeats, threads)
            for threads in (1, 4)}

    print(f"{'step':<15}{'peer':<45}{'peer rows/s':>14}"
          f"{'velmora 1t':>14}{'velmora 4t':>14}{'4t / peer':>11}")
    for step, (peer, peer_rate) in peers.items():
        one, four = ours[1][step], ours[4][step]
        print(f"{step:<15}{peer:<45}{peer_rate:>14,.0f}{one:>14,.0f}{four:>14,.0f}"
              f"{four / peer_rate:>10.1f}x")


if __name__ == "__main__":
    main()
