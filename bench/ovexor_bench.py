"""The model builder through `tovel.Ovexor`, as a user writes it, beside the
models a user would otherwise pick: fastText and LogisticRegression on
hashed words for text, XGBoost and LogisticRegression for small tables.

Every system gets the same thread count (--threads, default 4; set
OMP_NUM_THREADS before the start, as run_ovexor_bench.sh does). Reported per
system: test accuracy, training time, predict_batch rows/s over the whole
test split, and the median latency of one single-row predict.
"""

import argparse
import csv
import os
import statistics
import sys
import time

import numpy as np


def timed(call):
    start = time.perf_counter()
    result = call()
    return result, time.perf_counter() - start


def latency(predict_one, rows, repeats):
    times = []
    for i in range(repeats):
        row = rows[i % len(rows)]
        start = time.perf_counter()
        predict_one(row)
        times.append(time.perf_counter() - start)
    return statistics.median(times)


# --- data -----------------------------------------------------------------

def generate_text(path_train, path_test, n_train, n_test, classes, seed,
                  pool=1000, signature=40, per_row=2, noise_words=10):
    """Each class owns `signature` words drawn from a shared pool of `pool`
    (by default 40 of 1,000, so a word belongs to about four classes of
    100); a row holds `per_row` of its class's signature words among
    `noise_words` Zipf-distributed noise words of 20,000, so no model is
    right on every row."""
    rng = np.random.default_rng(seed)
    signatures = rng.integers(0, pool, size=(classes, signature))
    noise_p = 1.0 / np.arange(1, 20001) ** 1.1
    noise_p /= noise_p.sum()

    def write(path, rows):
        labels = rng.integers(0, classes, size=rows)
        sig = signatures[labels[:, None],
                         rng.integers(0, signature, size=(rows, per_row))]
        noise = rng.choice(20000, size=(rows, noise_words), p=noise_p)
        with open(path, "w") as f:
            f.write("text,label\n")
            for label, s, n in zip(labels, sig, noise):
                words = [f"s{w}" for w in s] + [f"n{w}" for w in n]
                order = rng.permutation(len(words))
                f.write(" ".join(words[i] for i in order) + f",{label}\n")

    write(path_train, n_train)
    write(path_test, n_test)


def read_csv(path):
    with open(path) as f:
        reader = csv.reader(f)
        header = next(reader)
        return header, list(reader)


# --- text -----------------------------------------------------------------

def bench_text_ovexor(args, train_file, test_file, texts, labels):
    import _velmora
    from _velmora import tovel, dataset

    model = tovel.Ovexor(
        data_types={"text": tovel.types.text(),
                    "label": tovel.types.categorical()},
        target="label", n_target_classes=args.classes, integer_target=True,
        options={"embedding_dimension": args.dim})
    options = tovel.TrainOptions()
    options.verbose = False
    _, train_time = timed(lambda: model.train(
        dataset.FileDataSource(train_file), learning_rate=args.lr,
        epochs=args.epochs, options=options))
    samples = [{"text": t} for t in texts]
    predicted, batch_time = timed(
        lambda: model.predict_batch(samples, return_predicted_class=True))
    accuracy = float(np.mean(np.asarray(predicted) == labels))
    one = latency(lambda s: model.predict(s, return_predicted_class=True),
                  samples, args.latency_repeats)
    return accuracy, train_time, len(samples) / batch_time, one


def bench_text_fasttext(args, train_file, test_file, texts, labels):
    import fasttext

    folder = os.path.dirname(train_file)
    ft_train = os.path.join(folder, "train.fasttext")
    _, rows = read_csv(train_file)
    with open(ft_train, "w") as f:
        for text, label in rows:
            f.write(f"__label__{label} {text}\n")
    model, train_time = timed(lambda: fasttext.train_supervised(
        ft_train, dim=args.dim, epoch=args.ft_epochs, lr=args.ft_lr,
        thread=args.threads, verbose=0))
    (predicted, _), batch_time = timed(lambda: model.predict(texts))
    predicted = np.array([int(p[0][len("__label__"):]) for p in predicted])
    accuracy = float(np.mean(predicted == labels))
    one = latency(model.predict, texts, args.latency_repeats)
    return accuracy, train_time, len(texts) / batch_time, one


def bench_text_logistic(args, train_file, test_file, texts, labels):
    from sklearn.feature_extraction.text import HashingVectorizer
    from sklearn.linear_model import LogisticRegression

    _, rows = read_csv(train_file)
    vectorizer = HashingVectorizer(n_features=2 ** 16, alternate_sign=False)
    train_labels = np.array([int(r[1]) for r in rows])

    def fit():
        features = vectorizer.transform([r[0] for r in rows])
        return LogisticRegression(max_iter=100).fit(
            features, train_labels)

    model, train_time = timed(fit)
    predicted, batch_time = timed(
        lambda: model.predict(vectorizer.transform(texts)))
    accuracy = float(np.mean(predicted == labels))
    one = latency(lambda t: model.predict(vectorizer.transform([t])), texts,
                  args.latency_repeats)
    return accuracy, train_time, len(texts) / batch_time, one


# --- tables ---------------------------------------------------------------

def table_split(name, seed):
    from sklearn import datasets
    from sklearn.model_selection import train_test_split

    data = getattr(datasets, f"load_{name}")()
    return train_test_split(data.data, data.target, test_size=0.2,
                            random_state=seed, stratify=data.target)


def bench_table_ovexor(args, folder, name, x_train, x_test, y_train, y_test):
    from _velmora import tovel, dataset

    columns = [f"f{i}" for i in range(x_train.shape[1])]
    low, high = x_train.min(axis=0), x_train.max(axis=0)
    path = os.path.join(folder, f"{name}.csv")
    with open(path, "w") as f:
        f.write(",".join(columns + ["label"]) + "\n")
        for row, label in zip(x_train, y_train):
            f.write(",".join(repr(float(v)) for v in row) + f",{label}\n")
    data_types = {c: tovel.types.numerical(range=(float(lo), float(hi)),
                                           granularity=args.table_granularity)
                  for c, lo, hi in zip(columns, low, high)}
    data_types["label"] = tovel.types.categorical()
    n_classes = int(max(y_train.max(), y_test.max())) + 1
    model = tovel.Ovexor(data_types=data_types, target="label",
                         n_target_classes=n_classes, integer_target=True)
    options = tovel.TrainOptions()
    options.verbose = False
    options.batch_size = args.table_batch
    _, train_time = timed(lambda: model.train(
        dataset.FileDataSource(path), learning_rate=args.table_lr,
        epochs=args.table_epochs, options=options))
    samples = [{c: repr(float(v)) for c, v in zip(columns, row)}
               for row in x_test]
    predicted, batch_time = timed(
        lambda: model.predict_batch(samples, return_predicted_class=True))
    accuracy = float(np.mean(np.asarray(predicted) == y_test))
    one = latency(lambda s: model.predict(s, return_predicted_class=True),
                  samples, args.latency_repeats)
    return accuracy, train_time, len(samples) / batch_time, one


def bench_table_xgboost(args, x_train, x_test, y_train, y_test):
    import xgboost

    model = xgboost.XGBClassifier(n_jobs=args.threads, tree_method="hist")
    _, train_time = timed(lambda: model.fit(x_train, y_train))
    predicted, batch_time = timed(lambda: model.predict(x_test))
    accuracy = float(np.mean(predicted == y_test))
    one = latency(lambda r: model.predict(r[None, :]), x_test,
                  args.latency_repeats)
    return accuracy, train_time, len(x_test) / batch_time, one


def bench_table_logistic(args, x_train, x_test, y_train, y_test):
    from sklearn.linear_model import LogisticRegression
    from sklearn.pipeline import make_pipeline
    from sklearn.preprocessing import StandardScaler

    model = make_pipeline(StandardScaler(),
                          LogisticRegression(max_iter=5000))
    _, train_time = timed(lambda: model.fit(x_train, y_train))
    predicted, batch_time = timed(lambda: model.predict(x_test))
    accuracy = float(np.mean(predicted == y_test))
    one = latency(lambda r: model.predict(r[None, :]), x_test,
                  args.latency_repeats)
    return accuracy, train_time, len(x_test) / batch_time, one


# --- report ---------------------------------------------------------------

def row(task, system, result):
    accuracy, train_time, rows_per_s, one = result
    print(f"| {task} | {system} | {accuracy:.4f} | {train_time:.2f} | "
          f"{rows_per_s:,.0f} | {one * 1e6:,.0f} |", flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--data-dir", default="build-bench/ovexor-data")
    parser.add_argument("--threads", type=int, default=4)
    parser.add_argument("--train-rows", type=int, default=200000)
    parser.add_argument("--test-rows", type=int, default=20000)
    parser.add_argument("--classes", type=int, default=100)
    parser.add_argument("--dim", type=int, default=128,
                        help="Ovexor embedding_dimension and fastText -dim")
    parser.add_argument("--epochs", type=int, default=3)
    # On the last 20,000 training rows held out: 0.9064 at 0.003, 0.9048
    # at 0.01.
    parser.add_argument("--lr", type=float, default=0.003)
    parser.add_argument("--ft-epochs", type=int, default=5)
    parser.add_argument("--ft-lr", type=float, default=0.1)
    parser.add_argument("--table-epochs", type=int, default=30)
    # Chosen on a validation quarter of the training rows: with "m" bins
    # wine reached 0.67-0.69, with "xs" and 0.001 0.97.
    parser.add_argument("--table-lr", type=float, default=0.001)
    parser.add_argument("--table-granularity", default="xs",
                        help="granularity of every numerical column")
    parser.add_argument("--table-batch", type=int, default=32)
    parser.add_argument("--latency-repeats", type=int, default=1000)
    parser.add_argument("--only", choices=["text", "tables"])
    args = parser.parse_args()

    if os.environ.get("OMP_NUM_THREADS") != str(args.threads):
        sys.exit(f"Set OMP_NUM_THREADS={args.threads} before starting.")
    os.makedirs(args.data_dir, exist_ok=True)

    print("| task | system | accuracy | training s | predict_batch rows/s "
          "| predict latency µs |")
    print("|---|---|---|---|---|---|")

    if args.only != "tables":
        train_file = os.path.join(args.data_dir, "text-train.csv")
        test_file = os.path.join(args.data_dir, "text-test.csv")
        if not os.path.exists(test_file):
            generate_text(train_file, test_file, args.train_rows,
                          args.test_rows, args.classes, seed=7)
        _, test_rows = read_csv(test_file)
        texts = [r[0] for r in test_rows]
        labels = np.array([int(r[1]) for r in test_rows])
        for system, bench in [("Ovexor", bench_text_ovexor),
                              ("fastText", bench_text_fasttext),
                              ("LogisticRegression", bench_text_logistic)]:
            row("text", system, bench(args, train_file, test_file, texts,
                                      labels))

    if args.only != "text":
        for name in ["digits", "wine", "breast_cancer"]:
            split = table_split(name, seed=7)
            row(name, "Ovexor",
                bench_table_ovexor(args, args.data_dir, name, *split))
            row(name, "XGBoost", bench_table_xgboost(args, *split))
            row(name, "LogisticRegression", bench_table_logistic(args, *split))


if __name__ == "__main__":
    main()
