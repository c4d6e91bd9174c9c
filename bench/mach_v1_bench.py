"""The first-generation MACH backend ("extreme_classification" with "v1")
through `tovel.Ovexor` against fastText with hierarchical softmax
(`-loss hs`) on a generated 20,000-class text set, both on the same thread
count (set OMP_NUM_THREADS before the start, as run_mach_v1_bench.sh does).
Reported per system: P@1 on the test split, training time and
predict_batch rows/s over the whole test split (top 1 class each; the best
of --repeats calls).
"""

import argparse
import os
import sys

import numpy as np

from ovexor_bench import generate_text, read_csv, timed


def best_of(repeats, call):
    """The last result and the best time of `repeats` calls: the first call
    of a new batch size also pays for the network's buffers."""
    best = float("inf")
    for _ in range(repeats):
        result, seconds = timed(call)
        best = min(best, seconds)
    return result, best


def bench_ovexor(args, train_file, texts, labels):
    from _velmora import dataset, tovel

    model = tovel.Ovexor(
        data_types={"text": tovel.types.text(),
                    "label": tovel.types.categorical()},
        target="label", n_target_classes=args.classes, integer_target=True,
        options={"extreme_classification": True, "v1": True,
                 "embedding_dimension": args.dim,
                 "extreme_output_dim": args.buckets,
                 "extreme_num_hashes": args.hashes,
                 "input_dim": args.input_dim})
    options = tovel.TrainOptions()
    options.verbose = False
    options.batch_size = args.batch
    _, train_time = timed(lambda: model.train(
        dataset.FileDataSource(train_file), learning_rate=args.lr,
        epochs=args.epochs, options=options))
    if args.buckets_to_eval:
        model.set_decode_params(1, args.buckets_to_eval)
    samples = [{"text": t} for t in texts]
    predicted, batch_time = best_of(
        args.repeats, lambda: model.predict_batch(samples, top_k=1))
    top = np.array([p[0][0] if p else -1 for p in predicted])
    return float(np.mean(top == labels)), train_time, len(texts) / batch_time


def bench_fasttext(args, train_file, texts, labels):
    import fasttext

    ft_train = os.path.join(os.path.dirname(train_file), "train.fasttext")
    _, rows = read_csv(train_file)
    with open(ft_train, "w") as f:
        for text, label in rows:
            f.write(f"__label__{label} {text}\n")
    model, train_time = timed(lambda: fasttext.train_supervised(
        ft_train, dim=args.dim, epoch=args.ft_epochs, lr=args.ft_lr,
        loss="hs", thread=args.threads, verbose=0))
    (predicted, _), batch_time = best_of(args.repeats,
                                         lambda: model.predict(texts))
    top = np.array([int(p[0][len("__label__"):]) for p in predicted])
    return float(np.mean(top == labels)), train_time, len(texts) / batch_time


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--data-dir", default="build-bench/mach-v1-data")
    parser.add_argument("--threads", type=int, default=4)
    parser.add_argument("--classes", type=int, default=20000)
    parser.add_argument("--train-rows", type=int, default=400000)
    parser.add_argument("--test-rows", type=int, default=20000)
    parser.add_argument("--dim", type=int, default=128,
                        help="Ovexor embedding_dimension and fastText -dim")
    parser.add_argument("--buckets", type=int, default=4000)
    parser.add_argument("--hashes", type=int, default=4)
    parser.add_argument("--input-dim", type=int, default=100000)
    parser.add_argument("--epochs", type=int, default=5)
    parser.add_argument("--lr", type=float, default=0.005)
    parser.add_argument("--batch", type=int, default=512)
    parser.add_argument("--ft-epochs", type=int, default=5)
    parser.add_argument("--ft-lr", type=float, default=0.5)
    parser.add_argument("--buckets-to-eval", type=int,
                        help="num_buckets_to_eval for decoding (default 25)")
    parser.add_argument("--repeats", type=int, default=3,
                        help="predict_batch calls, the best one counts")
    parser.add_argument("--only", choices=["ovexor", "fasttext"])
    args = parser.parse_args()

    if os.environ.get("OMP_NUM_THREADS") != str(args.threads):
        sys.exit(f"Set OMP_NUM_THREADS={args.threads} before starting.")
    os.makedirs(args.data_dir, exist_ok=True)
    train_file = os.path.join(args.data_dir, f"train-{args.classes}.csv")
    test_file = os.path.join(args.data_dir, f"test-{args.classes}.csv")
    if not os.path.exists(test_file):
        # Each class owns 8 words of a pool of 200,000; a row holds 3 of
        # them among 4 noise words.
        generate_text(train_file, test_file, args.train_rows, args.test_rows,
                      args.classes, seed=11, pool=200000, signature=8,
                      per_row=3, noise_words=4)
    _, test_rows = read_csv(test_file)
    texts = [r[0] for r in test_rows]
    labels = np.array([int(r[1]) for r in test_rows])

    print("| system | P@1 | training s | predict_batch rows/s |")
    print("|---|---|---|---|")
    results = {}
    for system, bench in [("Ovexor v1 MACH", bench_ovexor),
                          ("fastText -loss hs", bench_fasttext)]:
        if args.only and not system.lower().startswith(args.only):
            continue
        results[system] = bench(args, train_file, texts, labels)
        p1, train_time, rate = results[system]
        print(f"| {system} | {p1:.4f} | {train_time:.1f} | {rate:,.0f} |",
              flush=True)
    if len(results) == 2:
        (p_ours, _, r_ours), (p_ft, _, r_ft) = results.values()
        print(f"P@1 difference {100 * (p_ours - p_ft):+.2f} points; "
              f"predict_batch {r_ours / r_ft:.2f}x fastText's rate")


if __name__ == "__main__":
    main()
