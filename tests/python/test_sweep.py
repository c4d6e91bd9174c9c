"""The short form of the live sweep (scripts/fuzz-loaders.py --sweep): every
bound call with its good arguments and a seeded few of its wrong-argument,
out-of-order, bad-path, callback and option cases, each in a fresh child, at
most four at once. One test for each kind of finding, so that a failure names
what is open: the call, the case and what was seen."""
import json
import os
import subprocess
import sys

import pytest

from child_env import child_env

_here = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(_here, "..", "..", "scripts", "fuzz-loaders.py")
# Cases of each call beside its good one; the seed fixes which.
PER_CALL = 20
SEED = "20261219"
KINDS = ["signal", "time", "memory", "internals", "nan", "rate accepted",
         "saved file does not load", "path unnamed", "path accepted",
         "uncovered", "sweep", "worker", "exit", "sanitizer"]

# Findings known open while their fixes are made, by kind and call: a kind
# whose findings are all here is marked xfail, with them listed; any other
# finding fails. An entry goes once its fix is in.
KNOWN_OPEN = {
    "internals ArrayColumn::row": {
        "data.columns.DecimalArrayColumn().__getitem__",
        "data.columns.TokenArrayColumn().__getitem__",
    },
    "internals Unable to cast Python instance": {
        "dataset.TovelBatch", "dataset.TovelDataset",
        "tovel.Ovexor(options=contextual_columns)",
        "tovel.Ovexor(options=embedding_dimension)",
        "tovel.Ovexor(options=extreme_classification)",
        "tovel.Ovexor(options=extreme_num_hashes)",
        "tovel.Ovexor(options=extreme_output_dim)",
        "tovel.Ovexor(options=fhr)", "tovel.Ovexor(options=force_parallel)",
        "tovel.Ovexor(options=freeze_hash_tables)",
        "tovel.Ovexor(options=hidden_bias)", "tovel.Ovexor(options=input_dim)",
        "tovel.Ovexor(options=mach_sampling_threshold)",
        "tovel.Ovexor(options=normalize_embeddings)",
        "tovel.Ovexor(options=output_bias)", "tovel.Ovexor(options=rlhf)",
        "tovel.Ovexor(options=rlhf_balancing_docs)",
        "tovel.Ovexor(options=rlhf_balancing_samples_per_doc)",
        "tovel.Ovexor(options=sigmoid_bce)", "tovel.Ovexor(options=use_tanh)",
        "tovel.Ovexor(options=v1)",
    },
    "internals ValueColumn::value": {
        "data.columns.DecimalColumn().__getitem__",
        "data.columns.StringColumn().__getitem__",
        "data.columns.TimestampColumn().__getitem__",
        "data.columns.TokenColumn().__getitem__",
    },
    "internals basic_filebuf": {
        "search.DocRetrieval.deserialize_from_file",
    },
    "internals json.exception without a path": {
        "tovel.GenerativeModel().train", "tovel.Ovexor",
    },
    "internals std::bad_alloc": {
        "hashing.SignedRandomProjection", "tovel.MachConfig().emb_dim",
        "tovel.MachConfig().n_buckets", "tovel.MachConfig().text_feature_dim",
        "tovel.MachRetriever().associate", "tovel.Ovexor",
        "tovel.Ovexor().associate",
        "tovel.Ovexor().associate_cold_start_data_source",
        "tovel.Ovexor().associate_train_data_source", "tovel.Ovexor().upvote",
        "tovel.Ovexor(options=embedding_dimension)",
        "tovel.Ovexor(options=extreme_output_dim)",
        "tovel.Ovexor(options=fhr)", "tovel.Ovexor(options=input_dim)",
        "tovel.compression.compress", "tovel.seismic.SeismicClassifier",
        "tovel.seismic.SeismicEmbedding",
    },
    "internals vector": {
        "dataset.TovelBatch().__getitem__", "dataset.TovelBatch().get",
        "dataset.TovelDataset().__getitem__", "dataset.TovelDataset().get",
    },
    "internals vector::": {
        "tovel.TrainOptions().max_in_memory_batches=",
        "tovel.seismic.SeismicBase().embeddings_for_patches",
        "tovel.seismic.SeismicClassifier().predictions_for_patches",
        "tovel.seismic.SeismicEmbedding().forward_finetuning",
    },
    "nan": {
        "tovel.MachRetriever().coldstart", "tovel.MachRetriever().train",
        "tovel.Ovexor().cold_start",
        "tovel.Ovexor().cold_start_with_balancing_samples",
        "tovel.Ovexor().train", "tovel.Ovexor().train_batch",
        "tovel.seismic.SeismicClassifier().train_on_patches",
        "tovel.seismic.SeismicEmbedding().train_on_patches",
    },
    "path unnamed": {
        "data.CsvIterator", "data.CsvIterator.all",
        "dataset.load_click_through_dataset", "dataset.load_tovel_svm_dataset",
        "search.DocRetrieval.deserialize_from_file",
        "tovel.MachRetriever().coldstart", "tovel.MachRetriever().train",
        "tovel.Ovexor().associate_cold_start_data_source",
        "tovel.Ovexor().associate_train_data_source",
        "tovel.Ovexor().cold_start",
        "tovel.Ovexor().cold_start_with_balancing_samples",
        "tovel.Ovexor().evaluate", "tovel.Ovexor().insert_new_doc_ids",
        "tovel.Ovexor().introduce_documents", "tovel.Ovexor().train",
    },
    "rate accepted": {
        "tovel.GenerativeModel().train", "tovel.MachRetriever().coldstart",
        "tovel.MachRetriever().train", "tovel.Ovexor().cold_start",
        "tovel.Ovexor().cold_start_with_balancing_samples",
        "tovel.Ovexor().train",
        "tovel.seismic.SeismicClassifier().train_on_patches",
        "tovel.seismic.SeismicEmbedding().train_on_patches",
        "tovel.seismic.SeismicEmbedding().update_parameters",
        "tovel.train.callbacks.CosineAnnealingWarmRestart",
        "tovel.train.callbacks.LinearLR", "tovel.train.callbacks.MultiStepLR",
        "tovel.train.callbacks.ReduceLROnPlateau",
        "tovel.train.callbacks.TrainState().learning_rate=",
    },
    "saved file does not load": {
        "tovel.MachConfig().emb_dim", "tovel.MachConfig().n_buckets",
        "tovel.MachConfig().n_hashes",
    },
}
# A sanitizer build stops where a release build raises the bare MemoryError.
KNOWN_OPEN["memory"] = KNOWN_OPEN["internals std::bad_alloc"]


@pytest.fixture(scope="module")
def findings(tmp_path_factory):
    import _velmora

    build = os.path.join(os.path.dirname(os.path.abspath(_velmora.__file__)),
                         "..")
    out = tmp_path_factory.mktemp("sweep")
    env = child_env()
    env.update(FUZZ_SEED=SEED, OMP_WAIT_POLICY="passive",
               PATH=os.environ.get("PATH", ""))
    done = subprocess.run([sys.executable, SCRIPT, "--sweep", build, str(out),
                           str(PER_CALL)], env=env, capture_output=True,
                          text=True, timeout=1200)
    report = out / "findings.json"
    assert report.exists(), done.stdout[-2000:] + done.stderr[-4000:]
    return json.loads(report.read_text())


def known(finding):
    call = finding["call"].replace("_velmora.", "", 1)
    return call in KNOWN_OPEN.get(finding["kind"], ())


@pytest.mark.parametrize("kind", KINDS)
def test_no_finding_of_kind(findings, kind):
    # "internals vector::", "signal SIGSEGV": the kind, then what it saw.
    found = [f for f in findings if f["kind"] == kind or (
        kind in ("internals", "signal", "worker", "exit")
        and f["kind"].startswith(kind + " "))]
    listed = "\n".join(
        f"{f['call']}: {f['kind']}: {f['how']}: {f['detail'][:300]}\n"
        f"  case {f['case']}" for f in found)
    assert all(known(f) for f in found), \
        f"{len(found)} calls with {kind}:\n{listed}"
    if found:
        pytest.xfail(f"known open, {len(found)} calls:\n{listed}")
