"""What the README promises across the instruction sets the processor has:
inference gives the same bits, seeded training the same parameters but for
the last bits of the whole-batch products' sums. Each run is a process of
its own, since the kernels are chosen once, at their first use, from
VELMORA_INSTRUCTION_SET."""
import os
import subprocess
import sys

import numpy as np
import pytest

import _velmora
from conftest import _built_tool

tovel = _velmora.tovel
types = tovel.types


def processor_sets():
    """baseline and every wider set this processor has."""
    try:
        with open("/proc/cpuinfo") as f:
            flags = next((line.split(":", 1)[1].split() for line in f
                          if line.startswith("flags")), [])
    except OSError:
        flags = []
    sets = ["baseline"]
    if {"avx2", "fma"} <= set(flags):
        sets.append("avx2")
        if {"avx512f", "avx512dq", "avx512vl", "avx512bw"} <= set(flags):
            sets.append("avx512")
    return sets


SETS = processor_sets()

# Each run loads the same saved model and writes, per seed, what it answers
# before training and what it holds after seeded training.
RUN = r"""
import pickle, sys
import numpy as np
import _velmora
kind, model_path, out_path = sys.argv[1:]
tovel = _velmora.tovel
results = []
for seed in range(8):
    _velmora.set_seed(seed)
    if kind == "classifier":
        model = tovel.Ovexor.load(model_path)
        rows = [{"text": "w1x0 w7 common3", "label": "1"},
                {"text": "w2x5 w9 w1x0", "label": "6"}]
        answers = np.asarray(model.predict_batch(rows))
        model.train_batch(rows, 0.01)
        results.append((answers, model.get_parameters()))
    else:
        model = tovel.seismic.SeismicEmbedding.load(model_path)
        rng = np.random.default_rng(seed)
        x = rng.uniform(-1, 1, (6, 64, 8)).astype(np.float32)
        answers = model.embeddings_for_patches(x)
        meta = [("vol", 16 * i, 0, 0) for i in range(len(x))]
        model.train_on_patches(x, meta, 1e-3, 3, [], None)
        results.append((answers, model.embeddings_for_patches(x)))
with open(out_path, "wb") as f:
    pickle.dump(results, f)
"""


def learned_under(instruction_set, kind, model_path, tmp_path):
    out = tmp_path / f"{kind}-{instruction_set}.pickle"
    env = dict(os.environ, VELMORA_INSTRUCTION_SET=instruction_set,
               OMP_WAIT_POLICY="passive")
    subprocess.run([sys.executable, "-c", RUN, kind, model_path, str(out)],
                   env=env, check=True, timeout=600)
    return np.load(out, allow_pickle=True)


def saved_classifier(tmp_path):
    _velmora.set_seed(3)
    model = tovel.Ovexor(
        data_types={"text": types.text(), "label": types.categorical()},
        target="label", n_target_classes=8, integer_target=True,
        options={"input_dim": 1000, "embedding_dimension": 16})
    path = tmp_path / "classifier.tovel"
    model.save(str(path))
    return str(path)


def saved_seismic_embedding(tmp_path):
    emb, cls = tmp_path / "embedding.bin", tmp_path / "classifier.bin"
    subprocess.run([_built_tool("write_seismic_model"), str(emb), str(cls)],
                   check=True)
    return str(emb)


@pytest.mark.skipif(len(SETS) < 2, reason="the processor has one set only")
@pytest.mark.parametrize("kind, save", [
    ("classifier", saved_classifier),
    ("seismic pretraining", saved_seismic_embedding),
])
def test_inference_is_the_same_and_training_within_the_last_bits_on_every_set(
        kind, save, tmp_path):
    """One train_batch of two rows, or two batches of seismic pretraining,
    from the same saved model and seed: the products' sums, rounded in
    another order, leave a few parameters some ulps apart (at most about
    1e-5 of their size); a wrong kernel would be far off."""
    path = save(tmp_path)
    baseline = learned_under("baseline", kind, path, tmp_path)
    for wider in SETS[1:]:
        other = learned_under(wider, kind, path, tmp_path)
        for seed, (want, got) in enumerate(zip(baseline, other)):
            assert want[0].tobytes() == got[0].tobytes(), (wider, seed)
            trained, other_trained = want[1], got[1]
            assert trained.shape == other_trained.shape
            scale = np.maximum(np.abs(trained), np.abs(other_trained))
            apart = np.abs(trained - other_trained)
            assert np.all(apart <= 1e-4 * scale + 1e-7), (
                wider, seed, float((apart / np.maximum(scale, 1e-30)).max()))
