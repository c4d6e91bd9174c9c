"""Rows/s of the block road's tabular dataset factory through its labelled
loader, against two peers:

- without temporal relationships, on the featurizer loader benchmark's table
  (20-word text, three categorical, two numerical columns, label): pandas
  read_csv followed by scikit-learn's ColumnTransformer (n_jobs=4), the same
  peer as bench/featurizer_loader_bench.py;
- with one numerical relationship (a user tracks an amount over 4 daily
  periods, rows in date order): pandas read_csv followed by
  groupby("user").rolling("4D").sum(). Both give each row the sum of its
  user's amounts over the row's day and the three before, up to and
  including the row; a prefix of the table is checked value for value
  (the factory's sums come from its count sketch, which may only
  overestimate).

Run through bench/run_tabular_factory_bench.sh, which builds the driver.
"""

import argparse
import os
import random
import subprocess
from datetime import date, timedelta

import numpy as np
import pandas as pd

from dataset_parse_bench import best_of, parse_rate
from featurizer_loader_bench import compare_with_peer


def make_history_table(path, rows, users, days, seed):
    rng = random.Random(seed)
    start = date(2023, 1, 1)
    per_day = rows / days
    with open(path, "w") as f:
        f.write("user,amount,date,label\n")
        for i in range(rows):
            day = (start + timedelta(days=int(i / per_day))).isoformat()
            f.write(f"u{rng.randrange(users)},{rng.randrange(1, 100)},{day},"
                    f"l{rng.randrange(10)}\n")


def rolling_sums(frame):
    return frame.groupby("user").rolling("4D", on="date")["amount"].sum()


def read_history(path):
    """The peer's read at its best: C engine, every dtype given, users and
    labels as categories, dates in their one known format."""
    dates = ({"date_format": "%Y-%m-%d"} if int(pd.__version__.split(".")[0]) >= 2
             else {"infer_datetime_format": True})
    return pd.read_csv(path, engine="c", parse_dates=["date"],
                       dtype={"user": "category", "amount": "int64",
                              "label": "category"}, **dates)


def read_and_sum(path):
    return rolling_sums(read_history(path))


def sums_in_row_order(path):
    frame = read_history(path)
    # The result runs group by group in ascending user order, each group's
    # rows in table order.
    order = np.concatenate([rows for _, rows in
                            sorted(frame.groupby("user").indices.items())])
    sums = np.empty(len(frame))
    sums[order] = rolling_sums(frame).to_numpy()
    return sums.tolist()


def check_sums(driver, path, rows, workdir):
    prefix = os.path.join(workdir, f"history_prefix_{rows}.csv")
    with open(path) as f, open(prefix, "w") as out:
        for _ in range(rows + 1):
            out.write(f.readline())
    # One row per featurization call: many tiny parallel regions, so one
    # thread.
    env = dict(os.environ, OMP_NUM_THREADS="1")
    ours = [float(v) for v in subprocess.run(
        [driver, "sums", prefix], check=True, capture_output=True, env=env,
        text=True).stdout.split()]
    theirs = sums_in_row_order(prefix)
    assert len(ours) == len(theirs) == rows, (len(ours), len(theirs))
    exact = sum(a == b for a, b in zip(ours, theirs))
    below = sum(a < b for a, b in zip(ours, theirs))
    assert below == 0, f"{below} sums below pandas'"
    print(f"  check: {exact} of {rows} rows equal to pandas' rolling sum, "
          f"the rest above it (sketch collisions)")


def history_rate(driver, path, threads):
    """The history mode's rows/s. OpenMP keeps its own wait policy unless
    the caller sets one: the rows come in 2,048-line calls, each a parallel
    region, and threads that sleep between them cost a wake-up per call."""
    env = dict(os.environ, OMP_NUM_THREADS=str(threads))
    out = subprocess.run([driver, "history", path], check=True,
                         capture_output=True, env=env, text=True).stdout
    return parse_rate(out, "rows_per_s")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--driver", required=True)
    parser.add_argument("--workdir", default="build-bench/tabular-factory-bench")
    parser.add_argument("--rows", type=int, default=1000000)
    parser.add_argument("--users", type=int, default=10000)
    parser.add_argument("--days", type=int, default=365)
    parser.add_argument("--check-rows", type=int, default=20000)
    parser.add_argument("--threads", type=int, default=4)
    parser.add_argument("--rounds", type=int, default=3,
                        help="turns of the peer and ours on the history table")
    parser.add_argument("--part", choices=["both", "loader", "history"],
                        default="both")
    args = parser.parse_args()
    os.makedirs(args.workdir, exist_ok=True)
    if args.part != "history":
        loader_part(args)
    if args.part != "loader":
        history_part(args)


def loader_part(args):
    compare_with_peer(args, "Labelled loader without relationships: ",
                      "getLabeledDatasetLoader")


def history_part(args):
    history = os.path.join(
        args.workdir, f"history_{args.rows}_{args.users}_{args.days}.csv")
    if not os.path.exists(history):
        make_history_table(history, args.rows, args.users, args.days, seed=7)
    print(f"One numerical relationship, 4 daily periods, rows in date order "
          f"({args.rows} rows, {args.users} users, {args.days} days)")
    check_sums(args.driver, history, args.check_rows, args.workdir)
    frame = read_history(history)
    alone = args.rows / best_of(2, lambda: rolling_sums(frame))
    print(f"  (groupby().rolling('4D').sum() alone, table in memory: "
          f"{alone:,.0f} rows/s)")
    # The peer and ours take turns, so a change in the machine's load falls
    # on both; each side's best round counts.
    peer_rates, our_rates = [], []
    for _ in range(args.rounds):
        peer_rates.append(args.rows / best_of(1, lambda: read_and_sum(history)))
        our_rates.append(history_rate(args.driver, history, args.threads))
    rate = max(peer_rates)
    ours = max(our_rates)
    rounds = ", ".join(f"{o / p:.2f}x" for p, o in zip(peer_rates, our_rates))
    print(f"  pandas read_csv (dtypes given) + groupby().rolling('4D').sum(): "
          f"{rate:,.0f} rows/s (best of {args.rounds})")
    print(f"  velmora getLabeledDatasetLoader, {args.threads} thread(s): "
          f"{ours:,.0f} rows/s (best of {args.rounds}), {ours / rate:.2f}x; "
          f"round by round {rounds}")
    single = history_rate(args.driver, history, 1)
    print(f"  velmora getLabeledDatasetLoader, 1 thread(s): {single:,.0f} "
          f"rows/s, {single / rate:.2f}x")


if __name__ == "__main__":
    main()
