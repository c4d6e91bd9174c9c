"""Generative decoding side by side: velmora's dyadic tool model against a
PyTorch model of the same shape that decodes with the same beam definition.

Data: seeded order-2 sequences over 1000 ids; each pair of preceding ids has
three successors (probabilities 0.7, 0.2, 0.1), none equal to the previous id.
Both models train on the same samples (the dyadic interval block windows, built
here in Python for PyTorch), then report training time, held-out next-token
top-1 accuracy (one prediction, width 1), the share of valid successors among
32 ids generated at width 4 from 16-id prompts, and tokens per second.

Run through bench/run_generative_bench.sh, once per thread count: the thread
count is fixed by OMP_NUM_THREADS before the module loads.
"""

import argparse
import contextlib
import io
import json
import math
import os
import subprocess
import sys
import tempfile
import time

import numpy as np
import torch

VOCAB = 1000
LENGTH = 64
INTERVALS = 4
BLOCK = 2 ** (INTERVALS - 1) + 1
EMBEDDING = 64
HIDDEN = 256
PAD = VOCAB


# ---------------------------------------------------------------- data

def successors(a, b):
    """The three successors of the pairs (a, b), as an (n, 3) array; none
    equals b and the three are distinct."""
    key = (a.astype(np.uint64) * np.uint64(VOCAB) + b.astype(np.uint64))
    h = key * np.uint64(0x9E3779B97F4A7C15)
    h ^= h >> np.uint64(29)
    h *= np.uint64(0xBF58476D1CE4E5B9)
    h ^= h >> np.uint64(32)
    base = (h % np.uint64(VOCAB - 1)).astype(np.int64)
    step = 1 + ((h >> np.uint64(20)) % np.uint64(332)).astype(np.int64)
    out = np.stack([(base + k * step) % (VOCAB - 1) for k in range(3)], 1)
    b = b.astype(np.int64)[:, None]
    return np.where(out >= b, out + 1, out)  # skip the previous id


def sequences(n, seed):
    rng = np.random.default_rng(seed)
    s = np.zeros((n, LENGTH), dtype=np.int64)
    s[:, 0] = rng.integers(0, VOCAB, n)
    s[:, 1] = (s[:, 0] + 1 + rng.integers(0, VOCAB - 1, n)) % VOCAB
    for j in range(2, LENGTH):
        succ = successors(s[:, j - 2], s[:, j - 1])
        choice = rng.choice(3, size=n, p=[0.7, 0.2, 0.1])
        s[:, j] = succ[np.arange(n), choice]
    return s


def write_jsonl(path, seqs):
    with open(path, "w") as f:
        for row in seqs:
            f.write(json.dumps({"target": " ".join(map(str, row))}) + "\n")


def block_windows(seqs):
    """The training samples of the dyadic intervals: inside blocks of BLOCK
    ids, every id after a block's first, with the 1, 2, 4, 8 ids before it
    (fewer at a block's start), padded with PAD."""
    xs = [[] for _ in range(INTERVALS)]
    ys = []
    for start in range(0, LENGTH, BLOCK):
        for j in range(start + 1, min(start + BLOCK, LENGTH)):
            for k in range(INTERVALS):
                w = min(2 ** k, j - start)
                x = np.full((len(seqs), 2 ** k), PAD, dtype=np.int64)
                x[:, :w] = seqs[:, j - w:j]
                xs[k].append(x)
            ys.append(seqs[:, j])
    return [np.concatenate(x) for x in xs], np.concatenate(ys)


def end_windows(beams):
    """Inference windows: the last 1, 2, 4, 8 ids of each beam."""
    xs = []
    for k in range(INTERVALS):
        x = np.full((len(beams), 2 ** k), PAD, dtype=np.int64)
        for i, beam in enumerate(beams):
            w = min(2 ** k, len(beam))
            if w:
                x[i, :w] = beam[len(beam) - w:]
        xs.append(torch.from_numpy(x))
    return xs


# ------------------------------------------------------- PyTorch model

class Net(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.bags = torch.nn.ModuleList(
            torch.nn.EmbeddingBag(VOCAB + 1, EMBEDDING, mode="sum",
                                  padding_idx=PAD) for _ in range(INTERVALS))
        self.hidden = torch.nn.Linear(EMBEDDING * INTERVALS, HIDDEN)
        self.out = torch.nn.Linear(HIDDEN, VOCAB)

    def forward(self, xs):
        h = torch.cat([bag(x) for bag, x in zip(self.bags, xs)], 1)
        return self.out(torch.relu(self.hidden(h)))


def train_torch(net, xs, ys, epochs, batch, rate, seed):
    opt = torch.optim.Adam(net.parameters(), lr=rate, betas=(0.9, 0.999),
                           eps=1e-7)
    loss_fn = torch.nn.CrossEntropyLoss()
    xs = [torch.from_numpy(x) for x in xs]
    ys = torch.from_numpy(ys)
    gen = torch.Generator().manual_seed(seed)
    for _ in range(epochs):
        order = torch.randperm(len(ys), generator=gen)
        for i in range(0, len(ys), batch):
            idx = order[i:i + batch]
            opt.zero_grad()
            loss = loss_fn(net([x[idx] for x in xs]), ys[idx])
            loss.backward()
            opt.step()


class CandidateHeap:
    """Max-heap on the score with the decoder's rules among equal scores."""

    def __init__(self):
        self.a = []

    def push(self, entry):
        self.a.append(entry)
        self._up(len(self.a) - 1)

    def top(self):
        return self.a[0]

    def pop(self):
        a = self.a
        root, n, hole = a[0], len(a), 0
        child = 1
        while child < n:
            if child + 1 < n and a[child][0] < a[child + 1][0]:
                child += 1
            a[hole] = a[child]
            hole = child
            child = 2 * hole + 1
        if hole != n - 1:
            a[hole] = a[n - 1]
            a.pop()
            self._up(hole)
        else:
            a.pop()
        return root

    def _up(self, pos):
        a = self.a
        moving = a[pos]
        while pos > 0:
            parent = (pos - 1) // 2
            if not a[parent][0] < moving[0]:
                break
            a[pos] = a[parent]
            pos = parent
        a[pos] = moving


def torch_decode(net, tokens, max_predictions, width, temperature=None,
                 exempt=(), gated=(), threshold=0.0):
    """The beam search of the generative models: repetition filter over the
    last max_predictions ids, optional temperature, top-k per row offered in
    ascending order to a heap of at most `width` candidates."""
    beams, scores = [list(tokens)], [0.0]
    for _ in range(max_predictions):
        with torch.no_grad():
            probs = torch.softmax(net(end_windows(beams)), 1).numpy()
        for i, beam in enumerate(beams):
            row = probs[i]
            for t in beam[max(0, len(beam) - max_predictions):]:
                if t in gated:
                    if row[t] < threshold:
                        row[t] = 0.0
                elif t not in exempt:
                    row[t] = 0.0
            if temperature is not None:
                inv = np.float32(1.0) / np.float32(temperature)
                with np.errstate(divide="ignore"):
                    row[:] = np.exp(np.log(row) * inv)
                total = np.cumsum(row, dtype=np.float32)[-1]
                if total != 0:
                    row *= np.float32(1.0) / total
        top_p, top_t = torch.topk(torch.from_numpy(probs), min(width, VOCAB),
                                  1)
        heap = CandidateHeap()
        for i in range(len(beams)):
            for p, t in zip(reversed(top_p[i].tolist()),
                            reversed(top_t[i].tolist())):
                with np.errstate(divide="ignore"):
                    score = scores[i] - float(np.log(np.float32(p)))
                if len(heap.a) < width or score < heap.top()[0]:
                    heap.push((score, i, t))
                    if len(heap.a) > width:
                        heap.pop()
        new_beams, new_scores = [], []
        while heap.a:
            score, i, t = heap.pop()
            new_beams.append(beams[i] + [t])
            new_scores.append(score)
        beams, scores = new_beams, new_scores
    return beams[-1][len(tokens):]


# ---------------------------------------------------------------- runs

def accuracy_cases(test):
    return [(row[:p].tolist(), int(row[p])) for row in test
            for p in range(8, LENGTH, 8)]


def valid_share(prompts, generated):
    valid = total = 0
    for prompt, ids in zip(prompts, generated):
        seq = list(prompt) + list(ids)
        for j in range(len(prompt), len(seq)):
            succ = successors(np.array([seq[j - 2]]), np.array([seq[j - 1]]))
            valid += seq[j] in succ[0]
            total += 1
    return valid / total


def decode_all(generate, prompts):
    start = time.perf_counter()
    out = [generate(p) for p in prompts]
    return out, len(prompts) * len(out[0]) / (time.perf_counter() - start)


def write_tool_model(tool, path, kind, *options):
    subprocess.run([tool, path, kind, str(VOCAB), *options], check=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--train", type=int, default=20000)
    parser.add_argument("--test", type=int, default=500)
    parser.add_argument("--epochs", type=int, default=3)
    parser.add_argument("--batch", type=int, default=2048)
    parser.add_argument("--rate", type=float, default=0.001)
    parser.add_argument("--tool", required=True)
    args = parser.parse_args()
    threads = int(os.environ.get("OMP_NUM_THREADS", "1"))
    torch.set_num_threads(threads)
    torch.manual_seed(0)

    from _velmora import dataset
    from _velmora.tovel import GenerativeModel

    train, test = sequences(args.train, 1), sequences(args.test, 2)
    result = {"threads": threads, "train_sequences": args.train}
    with tempfile.TemporaryDirectory() as tmp:
        data = os.path.join(tmp, "train.jsonl")
        write_jsonl(data, train)
        write_tool_model(args.tool, os.path.join(tmp, "dyadic.bin"), "dyadic",
                         "--intervals", str(INTERVALS), "--embedding",
                         str(EMBEDDING), "--hidden", str(HIDDEN))
        write_tool_model(args.tool, os.path.join(tmp, "contextual.bin"),
                         "contextual", "--embedding", str(EMBEDDING),
                         "--hidden", str(HIDDEN))
        model = GenerativeModel.load(os.path.join(tmp, "dyadic.bin"))
        contextual = GenerativeModel.load(os.path.join(tmp, "contextual.bin"))

        start = time.perf_counter()
        with contextlib.redirect_stdout(io.StringIO()):
            model.train(dataset.FileDataSource(data), learning_rate=args.rate,
                        epochs=args.epochs, batch_size=args.batch)
        result["velmora_train_s"] = time.perf_counter() - start

    net = Net()
    xs, ys = block_windows(train)
    start = time.perf_counter()
    train_torch(net, xs, ys, args.epochs, args.batch, args.rate, seed=0)
    result["torch_train_s"] = time.perf_counter() - start
    result["samples"] = int(len(ys))
    net.eval()

    cases = accuracy_cases(test)
    result["velmora_accuracy"] = float(np.mean([
        model.generate(p, max_predictions=1, beam_width=1)[0] == t
        for p, t in cases]))
    result["torch_accuracy"] = float(np.mean([
        torch_decode(net, p, 1, 1)[0] == t for p, t in cases]))

    prompts = [row[:16].tolist() for row in test]
    ids, rate = decode_all(
        lambda p: model.generate(p, max_predictions=32, beam_width=4), prompts)
    result["velmora_valid_share"] = valid_share(prompts, ids)
    result["velmora_tokens_per_s"] = rate
    ids, rate = decode_all(lambda p: torch_decode(net, p, 32, 4), prompts)
    result["torch_valid_share"] = valid_share(prompts, ids)
    result["torch_tokens_per_s"] = rate
    _, rate = decode_all(
        lambda p: contextual.generate(p, max_predictions=32, beam_width=4),
        prompts)
    result["contextual_tokens_per_s"] = rate
    print(json.dumps(result))


if __name__ == "__main__":
    main()
