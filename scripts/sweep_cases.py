"""The tables of the live sweep (fuzz-loaders.py --sweep, through sweep.py):
a small live instance of every bound class, good arguments for every call,
the wrong values put in their place one at a time, the calls made out of order and the
paths every reader and writer is given; and what makes an outcome a finding.

The calls are found by walking the module (bound_classes.py), so a call added
later is swept with arguments made from its signature; a class added later
without a builder here is a finding of its own ("uncovered"). Each case is a
small JSON text, run by fuzz-loaders.py in a fresh child of a worker."""
import json
import math
import os
import re
import shutil

import numpy as np

import _velmora
from _velmora import data as vdata, dataset, search, tovel
from _velmora.data import transformations as t
from bound_classes import (bound_classes, bound_functions, bound_methods,
                           named_overloads, split_parameters)

types, seismic, nn = tovel.types, tovel.seismic, tovel.nn
callbacks = tovel.train.callbacks

# Set by setup(): the fixtures the builders read, the seeds of the loaders'
# forms, and the folder a case writes in.
FIX = SEEDS = WORK = None

CLASSES = dict(bound_classes(_velmora))
SUBCUBE = (1, 64, 8)  # one subcube of the tool's seismic models
DOC_DIM = 8
SAMPLE = {"text": "x y"}


def fix(name):
    return os.path.join(FIX, name)


def seed(name):
    return os.path.join(SEEDS, name)


def out(name="out.bin"):
    return os.path.join(WORK, name)


# ------------------------------------------------------------ fixtures

def make_fixtures(fixture_dir):
    """The small files the builders and good arguments read."""
    os.makedirs(fixture_dir, exist_ok=True)
    at = lambda name: os.path.join(fixture_dir, name)  # noqa: E731
    with open(at("train.csv"), "w") as f:
        f.write("text,label\n")
        for i in range(16):
            f.write(f"word{i % 4} common{i % 3},{i % 4}\n")
    with open(at("docs.csv"), "w") as f:
        f.write("id,text\n")
        for i, text in enumerate(["abcdef ghijkl", "mnopqr stuvwx",
                                  "abcdef mnopqr", "ghijkl stuvwx"]):
            f.write(f"{i},{text}\n")
    with open(at("lines.jsonl"), "w") as f:
        for i in range(8):
            f.write('{"target": "%s"}\n' % " ".join(
                str((i + j) % 8) for j in range(6)))
    # As many pieces as the seeds' small model has inputs and outputs.
    with open(at("vocab.txt"), "w") as f:
        f.write("\n".join(["[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]", "a",
                           "b"]) + "\n")
    with open(at("svm.txt"), "w") as f:
        f.write("1 1:0.5 3:1.0\n0 2:1.0\n")
    with open(at("clicks.txt"), "w") as f:
        f.write("1\t0.5\t0.25\t3\t4\n0\t0.1\t0.2\t5\t6\n")
    with open(at("svm-source.txt"), "w") as f:
        f.write("1 1:0.5 3:1.0\n0 2:1.0\n")
    mach_ovexor().get_index().save(at("mach.index"))
    with open(at("metadata.csv"), "w") as f:
        f.write("key,colour\n1,red\n2,blue\n")
    with open(at("config.json"), "w") as f:
        f.write("{}\n")


def setup(fixture_dir, seed_dir, work_dir):
    global FIX, SEEDS, WORK
    FIX, SEEDS, WORK = fixture_dir, seed_dir, work_dir


# ------------------------------------------------------------ builders
# A small live instance of each class, untrained and empty: each method's
# good call on it is then also the call made before training, the save of an
# untrained model and the search of an empty index.

def ovexor():
    return tovel.Ovexor(
        data_types={"text": types.text(), "label": types.categorical()},
        target="label", n_target_classes=4, integer_target=True,
        options={"input_dim": 64, "embedding_dimension": 4})


def mach_ovexor(hashes=2):
    return tovel.Ovexor(
        data_types={"text": types.text(), "label": types.categorical()},
        target="label", n_target_classes=10, integer_target=True,
        options={"extreme_classification": True, "extreme_output_dim": 8,
                 "extreme_num_hashes": hashes, "input_dim": 64,
                 "embedding_dimension": 4, "rlhf": True})


def retriever():
    return (tovel.MachConfig().text_col("text").id_col("id").n_buckets(8)
            .n_hashes(2).emb_dim(4).text_feature_dim(64).build())


def embedding():
    return seismic.SeismicEmbedding.load(seed("seismic-embedding"))


def classifier():
    return seismic.SeismicClassifier.load(seed("seismic-classifier"))


def doc_retrieval():
    return search.DocRetrieval(np.eye(4, DOC_DIM, dtype=np.float32).tolist(),
                               2, 4, DOC_DIM)


def csv_iterator():
    return vdata.CsvIterator(fix("docs.csv"))


def id_iterator(to=None):
    """The documents with their ids read as the retriever reads them: token
    lists to train on, one token to introduce."""
    return vdata.TransformedIterator(csv_iterator(), to or t.ToTokenArrays(
        "id", "id", ":", 4294967295))


def column_map():
    return vdata.ColumnMap({"text": "x y", "id": "1"})


def train_state():
    """The state a callback sees, kept past its training."""
    kept = []

    class Keep(callbacks.Callback):
        def on_epoch_end(self):
            kept.append(self.train_state)

    model = ovexor()
    options = tovel.TrainOptions()
    options.verbose = False
    model.train(dataset.FileDataSource(fix("train.csv")), 0.01, 1,
                callbacks=[Keep()], options=options)
    return kept[0]


def loader():
    return vdata.Loader(csv_iterator(), t.ToTokens("id", "id_tokens", dim=8),
                        t.State(), [vdata.OutputColumns("id_tokens")],
                        [vdata.OutputColumns("id_tokens")], 2, verbose=False)


def text_block():
    return dataset.blocks.TextBlock(0)


BUILDERS = {
    "_velmora.dataset_internal.Block": text_block,
    "_velmora.dataset_internal.TextTokenizer": dataset.WordPunctTokenizer,
    "_velmora.dataset_internal.MockBlock":
        lambda: _velmora.dataset_internal.MockBlock(4, True),
    "_velmora.dataset.blocks.TextBlock": text_block,
    "_velmora.dataset.blocks.NumericalId":
        lambda: dataset.blocks.NumericalId(0, 4),
    "_velmora.dataset.blocks.Date": lambda: dataset.blocks.Date(0),
    "_velmora.dataset.blocks.DenseArray":
        lambda: dataset.blocks.DenseArray(0, 2),
    "_velmora.dataset.TovelVector":
        lambda: dataset.make_sparse_vector([1, 5], [0.5, 2.0]),
    "_velmora.dataset_internal.AbstractCategoricalBlock":
        lambda: dataset.blocks.NumericalId(0, 4),
    "_velmora.dataset.MachIndex": lambda: mach_ovexor().get_index(),
    "_velmora.dataset.CharKGramTokenizer":
        lambda: dataset.CharKGramTokenizer(3),
    "_velmora.dataset.NaiveSplitTokenizer":
        lambda: dataset.NaiveSplitTokenizer(" "),
    "_velmora.dataset.WordPunctTokenizer": dataset.WordPunctTokenizer,
    "_velmora.dataset.WordpieceTokenizer":
        lambda: dataset.WordpieceTokenizer(fix("vocab.txt")),
    "_velmora.dataset.TextEncoder": lambda: dataset.NGramEncoder(1),
    "_velmora.dataset.NGramEncoder": lambda: dataset.NGramEncoder(1),
    "_velmora.dataset.PairGramEncoder": dataset.PairGramEncoder,
    "_velmora.dataset.TovelBatch": lambda: dataset.TovelBatch(
        [dataset.make_dense_vector([1.0, 2.0])]),
    "_velmora.dataset.TovelDataset":
        lambda: dataset.TovelDataset.load(seed("tovel-dataset")),
    "_velmora.dataset.NumpyInMemoryDataset":
        lambda: dataset.from_numpy(np.ones((4, 3), dtype=np.float32), 2),
    "_velmora.dataset.DataSource":
        lambda: dataset.FileDataSource(fix("train.csv")),
    "_velmora.dataset.FileDataSource":
        lambda: dataset.FileDataSource(fix("train.csv")),
    "_velmora.dataset.UnifiedDataSource": lambda: dataset.UnifiedDataSource(
        [dataset.FileDataSource(fix("train.csv"))], [1.0], 0),
    "_velmora.dataset.ShuffleConfig": dataset.ShuffleConfig,
    "_velmora.dataset.KeywordOverlapRanker": dataset.KeywordOverlapRanker,
    "_velmora.dataset.QueryDocumentRanker": dataset.KeywordOverlapRanker,
    "_velmora.data.columns.Column":
        lambda: vdata.columns.TokenColumn([1, 2], 4),
    "_velmora.data.columns.TokenColumn":
        lambda: vdata.columns.TokenColumn([1, 2], 4),
    "_velmora.data.columns.DecimalColumn":
        lambda: vdata.columns.DecimalColumn([0.5, 1.5]),
    "_velmora.data.columns.StringColumn":
        lambda: vdata.columns.StringColumn(["a", "b"]),
    "_velmora.data.columns.TimestampColumn":
        lambda: vdata.columns.TimestampColumn([1, 2]),
    "_velmora.data.columns.TokenArrayColumn":
        lambda: vdata.columns.TokenArrayColumn([[1], [2, 3]], 4),
    "_velmora.data.columns.DecimalArrayColumn":
        lambda: vdata.columns.DecimalArrayColumn([[0.5], [1.0]], 1),
    "_velmora.data.ColumnMap": column_map,
    "_velmora.data.transformations.State": t.State,
    "_velmora.data.transformations.Transformation":
        lambda: t.ToTokens("id", "id_tokens", dim=8),
    "_velmora.data.transformations.Pipeline":
        lambda: t.Pipeline([t.ToTokens("id", "id_tokens", dim=8)]),
    "_velmora.data.transformations.ToTokens":
        lambda: t.ToTokens("id", "id_tokens", dim=8),
    "_velmora.data.transformations.ToTokenArrays":
        lambda: t.ToTokenArrays("text", "tokens", " ", 8),
    "_velmora.data.transformations.ToDecimals":
        lambda: t.ToDecimals("id", "value"),
    "_velmora.data.transformations.ToDecimalArrays":
        lambda: t.ToDecimalArrays("id", "values", ";"),
    "_velmora.data.transformations.ToTimestamps":
        lambda: t.ToTimestamps("text", "time"),
    "_velmora.data.transformations.VariableLengthConfig":
        t.VariableLengthConfig,
    "_velmora.data.transformations.SpladeConfig":
        lambda: t.SpladeConfig(seed("model"), fix("vocab.txt")),
    "_velmora.data.transformations.SpladeAugmentation":
        lambda: t.SpladeAugmentation("text", "augmented", t.SpladeConfig(
            seed("model"), fix("vocab.txt"))),
    "_velmora.data.ColumnMapIterator": csv_iterator,
    "_velmora.data.CsvIterator": csv_iterator,
    "_velmora.data.JsonIterator": lambda: vdata.JsonIterator(
        dataset.FileDataSource(fix("lines.jsonl")), ["target"]),
    "_velmora.data.TransformedIterator": lambda: vdata.TransformedIterator(
        csv_iterator(), t.ToTokens("id", "id_tokens", dim=8)),
    "_velmora.data.ValueFillType": lambda: vdata.ValueFillType(0),
    "_velmora.data.OutputColumns":
        lambda: vdata.OutputColumns("id_tokens"),
    "_velmora.data.Loader": loader,
    "_velmora.hashing.HashFunction":
        lambda: _velmora.hashing.MinHash(2, 2, 16),
    "_velmora.hashing.MinHash": lambda: _velmora.hashing.MinHash(2, 2, 16),
    "_velmora.hashing.SignedRandomProjection":
        lambda: _velmora.hashing.SignedRandomProjection(8, 2, 2),
    "_velmora.hashing.DWTA": lambda: _velmora.hashing.DWTA.load(seed("dwta")),
    "_velmora.tovel.nn.optimizers.Optimizer": nn.optimizers.Adam,
    "_velmora.tovel.nn.optimizers.Adam": nn.optimizers.Adam,
    "_velmora.tovel.nn.optimizers.SGD": nn.optimizers.SGD,
    "_velmora.tovel.nn.Model": lambda: nn.Model.load(seed("model")),
    "_velmora.tovel.nn.Tensor":
        lambda: nn.Tensor(np.ones((2, 7), dtype=np.float32)),
    "_velmora.tovel.train.Trainer":
        lambda: tovel.train.Trainer(nn.Model.load(seed("model"))),
    "_velmora.tovel.train.callbacks.TrainState": train_state,
    "_velmora.tovel.train.callbacks.Callback": callbacks.Callback,
    "_velmora.tovel.train.callbacks.ReduceLROnPlateau":
        lambda: callbacks.ReduceLROnPlateau("loss"),
    "_velmora.tovel.train.callbacks.Overfitting":
        lambda: callbacks.Overfitting("loss"),
    "_velmora.tovel.train.callbacks.LearningRateScheduler":
        lambda: callbacks.LinearLR(),
    "_velmora.tovel.train.callbacks.LinearLR": lambda: callbacks.LinearLR(),
    "_velmora.tovel.train.callbacks.MultiStepLR":
        lambda: callbacks.MultiStepLR(0.5, [1]),
    "_velmora.tovel.train.callbacks.CosineAnnealingWarmRestart":
        lambda: callbacks.CosineAnnealingWarmRestart(0.0, 0.01, 10),
    "_velmora.tovel.train.Communication": tovel.train.Communication,
    "_velmora.tovel.GenerativeDecoder":
        lambda: generative().streaming_generate([1, 2, 3], [], 1, 2, 1),
    "_velmora.tovel.GenerativeModel": lambda: generative(),
    "_velmora.tovel.seismic.SeismicBase": embedding,
    "_velmora.tovel.seismic.SeismicEmbedding": embedding,
    "_velmora.tovel.seismic.SeismicClassifier": classifier,
    "_velmora.tovel.seismic.Checkpoint":
        lambda: seismic.Checkpoint(embedding(), WORK + "/", 1),
    "_velmora.tovel.Validation":
        lambda: tovel.Validation(fix("train.csv"), ["categorical_accuracy"]),
    "_velmora.tovel.TrainOptions": tovel.TrainOptions,
    "_velmora.tovel.TextDatasetConfig":
        lambda: ovexor().text_dataset_config(),
    "_velmora.tovel.Ovexor": ovexor,
    "_velmora.tovel.MachConfig": lambda: tovel.MachConfig().text_col(
        "text").id_col("id").n_buckets(8).n_hashes(2).emb_dim(4)
        .text_feature_dim(64),
    "_velmora.tovel.MachRetriever": retriever,
    "_velmora.tovel.types.ColumnType": types.text,
    "_velmora.tovel.types.neighbors": types.neighbors,
    "_velmora.tovel.types.node_id": types.node_id,
    "_velmora.tovel.types.metadata": lambda: types.metadata(
        fix("metadata.csv"), "key", {"colour": types.categorical()}),
    "_velmora.tovel.types.categorical": types.categorical,
    "_velmora.tovel.types.numerical": lambda: types.numerical((0.0, 1.0)),
    "_velmora.tovel.types.text": types.text,
    "_velmora.tovel.types.date": types.date,
    "_velmora.tovel.types.sequence": types.sequence,
    "_velmora.tovel.temporal.TemporalConfig":
        lambda: tovel.temporal.categorical("label", 2),
    "_velmora.search.DocRetrieval": doc_retrieval,
    "_velmora.search.InvertedIndex": search.InvertedIndex,
}


def generative():
    return tovel.GenerativeModel.load(seed("generative-dyadic"))


# Classes no call gives Python an instance of: their bound methods cannot be
# reached, and their constructors, if any, are swept as functions.
UNREACHABLE = {
    "_velmora.dataset.Explanation": "no bound call returns one",
    "_velmora.dataset.ColdStartDataSource":
        "made by library code for its own training only",
    "_velmora.dataset.DatasetLoader":
        "its featurizer argument is of a type no bound call returns",
    "_velmora.dataset.Featurizer":
        "made by library code only, with no constructor of its own",
}


def build(name):
    builder = BUILDERS.get(name)
    if builder is None:
        raise LookupError(f"no builder for {name}")
    return builder()


def uncovered():
    """The bound classes no builder makes and no reason excuses."""
    return sorted(name for name in CLASSES
                  if BUILDERS.get(name) is None and name not in UNREACHABLE)


# A model's fixed question, asked after each call on it that returned
# normally: its answers must hold no NaN.
PROBES = {
    "_velmora.tovel.Ovexor": lambda m: m.predict(SAMPLE),
    "_velmora.tovel.MachRetriever": lambda m: [
        score for _, score in m.search("abcdef mnopqr", 2)],
    "_velmora.tovel.seismic.SeismicEmbedding":
        lambda m: m.embeddings_for_patches(np.ones(SUBCUBE, np.float32)),
    "_velmora.tovel.seismic.SeismicBase":
        lambda m: m.embeddings_for_patches(np.ones(SUBCUBE, np.float32)),
    "_velmora.tovel.seismic.SeismicClassifier":
        lambda m: m.predictions_for_patches(np.ones(SUBCUBE, np.float32)),
    "_velmora.search.InvertedIndex":
        lambda m: [score for _, score in m.query("red apples", 2)],
    "_velmora.search.DocRetrieval":
        lambda m: m.query(np.ones((2, DOC_DIM), np.float32), 2),
}


def quiet_options(options):
    options.verbose = False
    return options


# What is done with an object after a call on it returned normally, beyond
# its probe: settings are used, and a model saved is loaded again.
USES = {
    "_velmora.tovel.TrainOptions": lambda o: probe(
        "_velmora.tovel.Ovexor", trained_with(o)),
    "_velmora.tovel.MachConfig": lambda c: reloads(
        "_velmora.tovel.MachRetriever", c.build()),
}
# How each model is saved and loaded again.
SAVED = {
    "_velmora.tovel.Ovexor": ("save", tovel.Ovexor.load),
    "_velmora.tovel.MachRetriever": ("save", tovel.MachRetriever.load),
    "_velmora.tovel.GenerativeModel": ("save", tovel.GenerativeModel.load),
    "_velmora.tovel.seismic.SeismicEmbedding":
        ("save", seismic.SeismicEmbedding.load),
    "_velmora.tovel.seismic.SeismicClassifier":
        ("save", seismic.SeismicClassifier.load),
    "_velmora.search.InvertedIndex": ("save", search.InvertedIndex.load),
    "_velmora.search.DocRetrieval":
        ("serialize_to_file", search.DocRetrieval.deserialize_from_file),
    "_velmora.tovel.nn.Model": ("save", nn.Model.load),
}


def trained_with(options):
    model = ovexor()
    model.train(source(), 0.01, 1, options=options)
    return model


def reloads(owner, obj):
    """Saves a model and loads it again: a save that returned normally must
    give a file its loader takes."""
    if owner not in SAVED or obj is None:
        return
    save, load = SAVED[owner]
    path = out("reloaded.bin")
    try:
        getattr(obj, save)(path)
    except Exception as error:  # a model may refuse to be saved
        check_error(error, "in the save after the call")
        return
    try:
        load(path)
    except Exception as error:
        raise Outcome("saved file does not load",
                      f"{type(error).__name__}: {str(error)[:300]}")


# Options of the Ovexor models, each given a wrong value in a model's
# options; a new option is swept once named here.
OVEXOR_OPTIONS = [
    "contextual_columns", "embedding_dimension", "extreme_classification",
    "extreme_num_hashes", "extreme_output_dim", "fhr", "force_parallel",
    "freeze_hash_tables", "hidden_bias", "input_dim",
    "mach_sampling_threshold", "normalize_embeddings", "output_bias", "rlhf",
    "rlhf_balancing_docs", "rlhf_balancing_samples_per_doc", "sigmoid_bce",
    "use_tanh", "v1"]
OPTION_VALUES = ["None", "text for a number", "a number for a list", "nan",
                 "inf", "0", "-1", "2**31", "2**63", "empty list"]


# ------------------------------------------------------ good arguments
# Made from a parameter's annotation and name, but where a call needs more
# (a model's own columns, a reader's own file) the table below says.

def source():
    return dataset.FileDataSource(fix("train.csv"))


def ovexor_value(annotation, name):
    if annotation == "Dict[str, str]":
        return dict(SAMPLE)
    if annotation == "List[Dict[str, str]]":
        return [dict(SAMPLE), {"text": "word1 common2"}]
    if name in ("strong_column_names", "weak_column_names"):
        return ["text"]
    if name == "source_target_samples":
        return [("x y", "word1")] if "str, str" in annotation else [("x y", 1)]
    return None


def subcubes(count=2):
    return np.random.default_rng(0).uniform(
        -1, 1, (count,) + SUBCUBE[1:]).astype(np.float32)


def compressed():
    with open(seed("dragon"), "rb") as f:
        return np.frombuffer(f.read(), dtype=np.int8).copy()


# Target -> {parameter name, or name:annotation for one overload: maker of
# its good value}.
GOOD = {
    "_velmora.data.columns.DecimalColumn": {
        "data:numpy.ndarray[numpy.float32]":
            lambda: np.array([0.5, 1.5], np.float32),
        "data": lambda: [0.5, 1.5]},
    "_velmora.data.columns.TokenColumn": {
        "data:numpy.ndarray[numpy.uint32]":
            lambda: np.array([1, 2], np.uint32),
        "data": lambda: [1, 2], "dim": lambda: 4},
    "_velmora.data.columns.TokenArrayColumn": {
        "data:numpy.ndarray[numpy.uint32]":
            lambda: np.array([[1], [2]], np.uint32),
        "data": lambda: [[1], [2, 3]], "dim": lambda: 4},
    "_velmora.data.columns.DecimalArrayColumn": {
        "data:numpy.ndarray[numpy.float32]":
            lambda: np.array([[0.5], [1.0]], np.float32),
        "data": lambda: [[0.5], [1.0]], "dim": lambda: 1},
    "_velmora.data.transformations.Transformation.deserialize": {
        "binary": lambda: open(seed("transformation"), "rb").read()},
    "_velmora.dataset.MachIndex.load": {"arg0": lambda: fix("mach.index")},
    "_velmora.dataset.TovelDataset": {
        "batches": lambda: [build("_velmora.dataset.TovelBatch")]},
    "_velmora.dataset.TovelBatch": {
        "vectors": lambda: [dataset.make_dense_vector([1.0, 2.0])]},
    "_velmora.dataset.UnifiedDataSource": {
        "stop_data_source_id": lambda: 0, "probabilities": lambda: [1.0]},
    "_velmora.dataset.load_tovel_svm_dataset": {
        "filename": lambda: fix("svm.txt"), "batch_size": lambda: 2,
        "data_source": lambda: dataset.FileDataSource(fix("svm-source.txt"))},
    "_velmora.search.InvertedIndex().rank": {
        "queries": lambda: ["red apples"], "query": lambda: "red apples",
        "candidates:List[List[int]]": lambda: [[1]],
        "candidates": lambda: [1]},
    "_velmora.tovel.compression.concat": {
        "compressed_vectors": lambda: [compressed(), compressed()]},
    "_velmora.tovel.train.callbacks.CosineAnnealingWarmRestart": {
        "min_lr": lambda: 0.0, "max_lr": lambda: 0.01},
    "_velmora.tovel.Ovexor.parallel_inference": {
        "models": lambda: [mach_ovexor()]},
    # Label probes read models of one hash a class.
    "_velmora.tovel.Ovexor.label_probe_multiple_mach": {
        "models": lambda: [mach_ovexor(1)]},
    "_velmora.tovel.Ovexor.label_probe_multiple_shards": {
        "shards": lambda: [[mach_ovexor(1)]]},
    "_velmora.tovel.Ovexor().train_batch": {
        "batch": lambda: [{"text": "x y", "label": "1"}]},
    "_velmora.tovel.Ovexor().train_with_hashes": {
        "batch": lambda: [{"text": "x y", "label": "1 2"}]},
    "_velmora.tovel.Ovexor().set_output_sparsity": {
        "sparsity": lambda: 0.5},
    "_velmora.tovel.Ovexor": {
        "data_types": lambda: {"text": types.text(),
                               "label": types.categorical()},
        "temporal_tracking_relationships": dict, "target": lambda: "label",
        "n_target_classes": lambda: 4, "integer_target": lambda: True,
        "time_granularity": lambda: "daily", "lookahead": lambda: 0,
        "delimiter": lambda: ",", "model_config": lambda: None,
        "options": lambda: {"input_dim": 64, "embedding_dimension": 4}},
    "_velmora.tovel.MachRetriever().train": {
        "data": id_iterator, "filename": lambda: fix("docs.csv"),
        "epochs": lambda: 1},
    "_velmora.tovel.MachRetriever().coldstart": {
        "data": id_iterator, "filename": lambda: fix("docs.csv"),
        "strong_cols": lambda: ["text"], "weak_cols": lambda: ["text"],
        "epochs": lambda: 1},
    "_velmora.tovel.MachRetriever().introduce": {
        "data": lambda: id_iterator(t.ToTokens("id", "id", dim=4294967295)), "strong_cols": lambda: ["text"],
        "weak_cols": lambda: ["text"]},
    "_velmora.tovel.MachRetriever().evaluate": {
        "data": id_iterator, "filename": lambda: fix("docs.csv"),
        "metrics": lambda: ["precision@1"]},
    "_velmora.tovel.MachRetriever().search": {
        "queries": lambda: ["abcdef ghijkl"], "query": lambda: "abcdef"},
    "_velmora.tovel.MachRetriever().upvote": {
        "upvotes": lambda: vdata.ColumnMap({"text": "abcdef", "id": "1"})},
    "_velmora.tovel.MachRetriever().associate": {
        "sources": lambda: vdata.ColumnMap({"text": "abcdef"}),
        "targets": lambda: vdata.ColumnMap({"text": "mnopqr"})},
    "_velmora.tovel.GenerativeModel().train": {
        "train_data": lambda: dataset.FileDataSource(fix("lines.jsonl")),
        "epochs": lambda: 1, "batch_size": lambda: 4,
        "val_data": lambda: None},
    "_velmora.tovel.GenerativeModel().generate": {
        "input_tokens": lambda: [1, 2, 3], "prompt": list,
        "max_predictions": lambda: 2, "beam_width": lambda: 2,
        "temperature": lambda: None},
    "_velmora.tovel.GenerativeModel().streaming_generate": {
        "input_tokens": lambda: [1, 2, 3], "prompt": list,
        "prediction_chunk_size": lambda: 1, "max_predictions": lambda: 2,
        "beam_width": lambda: 2, "temperature": lambda: None},
    "_velmora.tovel.seismic.SeismicEmbedding().train_on_patches": {
        "subcubes": subcubes,
        "subcube_metadata": lambda: [("a", 0, 0, 0), ("a", 0, 0, 1)],
        "batch_size": lambda: 2, "callbacks": list, "log_interval":
        lambda: None, "comm": lambda: None},
    "_velmora.tovel.seismic.SeismicClassifier().train_on_patches": {
        "subcubes": subcubes, "labels": lambda: [[1], [2]],
        "batch_size": lambda: 2, "callbacks": list,
        "log_interval": lambda: None, "comm": lambda: None},
    "_velmora.tovel.seismic.SeismicEmbedding().forward_finetuning": {
        "subcubes": subcubes},
    "_velmora.tovel.seismic.SeismicBase().embeddings_for_patches": {
        "subcubes": subcubes},
    "_velmora.tovel.seismic.SeismicClassifier().predictions_for_patches": {
        "subcubes": subcubes},
    "_velmora.tovel.seismic.SeismicEmbedding": {
        "subcube_shape": lambda: 64, "patch_shape": lambda: 8,
        "embedding_dim": lambda: 4, "size": lambda: "small",
        "max_pool": lambda: None},
    "_velmora.tovel.seismic.SeismicClassifier": {
        "emb_model": embedding, "n_classes": lambda: 4},
    "_velmora.search.DocRetrieval": {
        "centroids": lambda: np.eye(4, DOC_DIM).tolist(),
        "hashes_per_table": lambda: 2, "num_tables": lambda: 4,
        "dense_input_dimension": lambda: DOC_DIM},
    "_velmora.search.DocRetrieval().add_doc": {
        "doc_embeddings": lambda: np.ones((3, DOC_DIM), np.float32),
        "doc_centroid_ids": lambda: [0]},
    "_velmora.search.DocRetrieval().query": {
        "query_embeddings": lambda: np.ones((2, DOC_DIM), np.float32),
        "query_centroid_ids": lambda: [0]},
    "_velmora.search.InvertedIndex().index": {
        "ids": lambda: [1, 2], "docs": lambda: ["red apples", "pears"]},
    "_velmora.search.InvertedIndex().query": {
        "queries": lambda: ["red apples"], "query": lambda: "red apples"},
    "_velmora.search.beam_search": {
        "probabilities": lambda: np.full((1, 2, 4), 0.25, np.float32),
        "transition_matrix": lambda: np.full((4, 4), 0.25, np.float32)},
    "_velmora.tovel.compression.compress": {
        "vector": lambda: np.linspace(-1, 1, 40, dtype=np.float32),
        "compression_scheme": lambda: "dragon",
        "compression_density": lambda: 0.5, "seed_for_hashing": lambda: 1,
        "sample_population_size": lambda: 20},
    "_velmora.tovel.compression.decompress": {
        "compressed_vector": compressed},
    "_velmora.tovel.nn.Model().set_gradients": {
        "new_values": lambda: nn.Model.load(seed("model")).get_gradients()},
    "_velmora.tovel.nn.Tensor": {
        "indices": lambda: np.array([[0, 2]], np.uint32),
        "values": lambda: np.array([[0.5, 1.0]], np.float32),
        "dense_dim": lambda: 4, "dim": lambda: 8},
    "_velmora.dataset.load_click_through_dataset": {
        "filename": lambda: fix("clicks.txt")},
    "_velmora.dataset.from_numpy": {
        "data": lambda: np.ones((4, 3), np.float32), "batch_size": lambda: 2},
    "_velmora.tovel.types.metadata": {
        "filename": lambda: fix("metadata.csv"), "key_column_name":
        lambda: "key", "data_types": lambda: {"colour": types.categorical()}},
    "_velmora.data.CsvIterator": {
        "filename": lambda: fix("docs.csv"), "delimiter": lambda: ","},
    "_velmora.data.JsonIterator": {
        "data_source": lambda: dataset.FileDataSource(fix("lines.jsonl")),
        "columns": lambda: ["target"]},
    "_velmora.dataset.WordpieceTokenizer": {
        "vocab_file_path": lambda: fix("vocab.txt")},
    "_velmora.data.transformations.SpladeConfig": {
        "model_checkpoint": lambda: seed("model"),
        "tokenizer_vocab": lambda: fix("vocab.txt")},
    "_velmora.tovel.Validation": {
        "filename": lambda: fix("train.csv"),
        "metrics": lambda: ["categorical_accuracy"]},
}

# Every Ovexor method takes the model's own columns.
for _key, _ in bound_methods(CLASSES["_velmora.tovel.Ovexor"]):
    GOOD.setdefault(f"_velmora.tovel.Ovexor().{_key}", {})

LOADERS = {
    "_velmora.tovel.Ovexor.load": "ovexor",
    "_velmora.tovel.nn.Model.load": "model",
    "_velmora.hashing.DWTA.load": "dwta",
    "_velmora.dataset.TovelDataset.load": "tovel-dataset",
    "_velmora.tovel.MachRetriever.load": "mach-retriever",
    "_velmora.search.InvertedIndex.load": "inverted-index",
    "_velmora.search.DocRetrieval.deserialize_from_file": "doc-retrieval",
    "_velmora.tovel.GenerativeModel.load": "generative-dyadic",
    "_velmora.tovel.seismic.SeismicEmbedding.load": "seismic-embedding",
    "_velmora.tovel.seismic.SeismicClassifier.load": "seismic-classifier",
}
WRITERS = ("save", "checkpoint", "serialize_to_file", "save_cpp_classifier")
PATH_NAME = re.compile(r"file(?!_format)|path|checkpoint|vocab|config$|_dir$")
# The readers that open their file at once: given a path that cannot be
# read, each must refuse it.
EAGER_READERS = set(LOADERS) | {
    "_velmora.dataset.WordpieceTokenizer", "_velmora.data.CsvIterator",
    "_velmora.dataset.load_tovel_svm_dataset",
    "_velmora.dataset.load_click_through_dataset",
    "_velmora.data.transformations.SpladeConfig",
    "_velmora.dataset.MachIndex.load", "_velmora.tovel.Ovexor",
    "_velmora.tovel.MachRetriever().train",
    "_velmora.tovel.MachRetriever().coldstart",
    "_velmora.tovel.MachRetriever().evaluate"}


def is_path(target, name, annotation):
    if annotation == "_velmora.dataset.DataSource":
        return True  # read through a file data source
    if "str" not in annotation or annotation.startswith(("List", "Dict")):
        return False
    if target.rsplit(".", 1)[-1] in WRITERS:
        return True
    return bool(PATH_NAME.search(name))


def class_of(target):
    """The class whose instance a method target is called on, or None."""
    if "()." in target:
        return target.split("().")[0]
    return None


def good_value(target, name, annotation):
    """The good value of one parameter of one call."""
    table = GOOD.get(target, {})
    for key in (f"{name}:{annotation}", name):
        if key in table:
            return table[key]()
    owner = class_of(target) or ""
    if owner == "_velmora.tovel.Ovexor":
        made = ovexor_value(annotation, name)
        if made is not None:
            return made
    if target in LOADERS:
        return seed(LOADERS[target])
    method = target.rsplit(".", 1)[-1]
    if method in WRITERS and "str" in annotation:
        return out()
    if "str" in annotation and is_path(target, name, annotation):
        # A copy: a call may write where it is given a path.
        return copied(fix("train.csv"))
    return from_annotation(annotation, name)


def copied(path):
    """A copy of a fixture or seed in the case's folder, so that a case
    that writes where it reads cannot change the files of later cases."""
    os.makedirs(WORK, exist_ok=True)
    copy = os.path.join(WORK, "copy-" + os.path.basename(path))
    shutil.copyfile(path, copy)
    return copy


NAMED_STRS = {"delimiter": ",", "tokenizer": "words", "activation": "relu",
              "format": "%Y-%m-%d", "size": "small", "encoding": "none",
              "granularity": "m", "dataset_size": "small",
              "file_format": "svm"}
SIMPLE = {"int": 2, "float": 0.01, "bool": False, "str": "text",
          "bytes": b"x", "dict": {}, "object": [1.0, 2.0], "Iterable": [],
          "handle": None}
NAMED_INTS = {"epochs": 1, "batch_size": 2, "dim": 8, "seed": 1, "arg0": 0,
              "i": 0, "index": 0, "label": 1, "class_id": 0}


def from_annotation(annotation, name=""):
    a = annotation
    if a.startswith("Optional["):
        return from_annotation(a[9:-1], name)
    if a.startswith("Union["):
        return from_annotation(split_parameters(a[6:-1])[0], name)
    if a in ("Iterable", "object") and name == "data":
        return [1.0, 2.0]
    if a == "List[str]" and name.endswith("metrics"):
        return ["loss"]
    if a.startswith(("List[", "Set[")):
        inner = from_annotation(a[a.index("[") + 1:-1], "")
        return {inner} if a.startswith("Set[") else [inner]
    if a.startswith("Tuple["):
        return tuple(from_annotation(p) for p in split_parameters(a[6:-1]))
    if a.startswith("Dict["):
        key, value = split_parameters(a[5:-1])
        return {"text": from_annotation(value, "")}
    if a == "numpy.ndarray[numpy.float32]":
        return np.ones((2, DOC_DIM), np.float32)
    if a == "numpy.ndarray[numpy.uint32]":
        return np.arange(2, dtype=np.uint32)
    if a == "numpy.ndarray[numpy.int8]":
        return np.zeros(8, np.int8)
    if a.startswith("numpy"):
        return np.ones(2)
    if a == "int" and name in NAMED_INTS:
        return NAMED_INTS[name]
    if a == "str" and name in NAMED_STRS:
        return NAMED_STRS[name]
    if a in SIMPLE:
        return SIMPLE[a]
    if a in CLASSES:
        # A class no call gives an instance of stands in as None.
        if a in UNREACHABLE and a not in BUILDERS:
            return None
        return build(a)
    if a == "velmora::tovel::Model":
        return nn.Model.load(seed("model"))
    if a == "velmora::automl::DataType":
        return types.text()
    if a == "velmora::automl::TemporalConfig":
        return tovel.temporal.categorical("label", 2)
    return None


# ---------------------------------------------------------------- cases

CALLABLES = {name: (function, overloads) for name, function, overloads
             in bound_functions(_velmora)}


def _targets():
    """(target, overloads with names) of every function, constructor,
    method and property setter."""
    found = []
    for name, function, _ in bound_functions(_velmora):
        key = name.rsplit(".", 1)[-1]
        if isinstance(function, type):
            found.append((name, named_overloads(function.__init__,
                                                "__init__", True)))
        else:
            found.append((name, named_overloads(function, key, False)))
    for cname, cls in CLASSES.items():
        for key, _ in bound_methods(cls):
            if key in ("__repr__", "__str__", "__hash__", "__int__",
                       "__index__", "__getstate__", "__iter__", "__len__",
                       "__ne__", "__eq__", "__next__"):
                continue
            found.append((f"{cname}().{key}", named_overloads(
                getattr(cls, key), key, True)))
        for key, raw in vars(cls).items():
            if isinstance(raw, property) and raw.fset is not None:
                doc = (raw.fset.__doc__ or "").split(") -> ")[0]
                annotation = doc.rsplit(": ", 1)[-1] if ": " in doc \
                    else "object"
                found.append((f"{cname}().{key}=", [[("value", annotation,
                                                      False)]]))
    return found


TARGETS = dict(_targets())

# The wrong values put in one argument's place; the numpy ones only where a
# call takes an array.
WRONG = ["None", "another instance", "text for a number", "bytes for text",
         "a number for a list", "nan", "inf", "-inf", "0", "-1", "2**31",
         "2**63", "empty text", "empty list", "1 MB of text"]
WRONG_ARRAYS = ["float64", "int64", "object dtype", "zero dimensions",
                "wrong shape",
                "one more dimension", "one less dimension", "zero rows",
                "strided", "transposed", "read-only", "holding NaN"]
BIG = ("2**31", "2**63")
PATHS = ["missing", "directory", "symlink loop", "unreadable", "empty",
         "another binary", "another text"]
ORDERS = ["after a failed call", "after __init__ again"]
# What a callback sets the running learning rate to, before every batch.
CALLBACK_RATES = ["nan", "inf", "-1"]


class SetRate(callbacks.Callback):
    def __init__(self, rate):
        super().__init__()
        self.rate = rate

    def on_batch_begin(self):
        self.train_state.learning_rate = self.rate


def wrong_value(kind, good, target):
    if kind in WRONG_ARRAYS:
        base = good if isinstance(good, np.ndarray) else np.ones(
            (2, DOC_DIM), np.float32)
        if kind == "float64":
            return base.astype(np.float64)
        if kind == "int64":
            return base.astype(np.int64)
        if kind == "object dtype":
            return base.astype(object)
        if kind == "zero dimensions":
            return np.array(1, base.dtype)
        if kind == "wrong shape":
            return np.ones(base.shape[:-1] + (base.shape[-1] + 3,),
                           base.dtype) if base.ndim else base
        if kind == "one more dimension":
            return base[None]
        if kind == "one less dimension":
            return base.reshape(-1) if base.ndim > 1 else base[0]
        if kind == "zero rows":
            return base[:0]
        if kind == "strided":
            return np.repeat(base, 2, axis=-1)[..., ::2] if base.ndim else base
        if kind == "transposed":
            return base.T
        if kind == "read-only":
            copy = base.copy()
            copy.setflags(write=False)
            return copy
        copy = base.astype(np.float32) if base.dtype.kind != "f" else \
            base.copy()
        copy.reshape(-1)[:1] = np.nan
        return copy
    return {
        "None": None,
        "another instance": build("_velmora.search.InvertedIndex")
        if "InvertedIndex" not in target else tovel.TrainOptions(),
        "text for a number": "3",
        "bytes for text": b"text",
        "a number for a list": 3,
        "nan": math.nan, "inf": math.inf, "-inf": -math.inf,
        "0": 0, "-1": -1, "2**31": 1 << 31, "2**63": 1 << 63,
        "empty text": "", "empty list": [],
        "1 MB of text": "x" * (1 << 20),
    }[kind]


def good_arity(target, parameters):
    """How many arguments a good call passes: up to the last required one (a
    parameter with a default may come before it), or all where the table
    gives each."""
    if all(name in GOOD.get(target, {}) for name, _, _ in parameters):
        return len(parameters)
    return max([at + 1 for at, (_, _, default) in enumerate(parameters)
                if not default] or [0])


def _takes_array(annotation):
    return "numpy" in annotation or annotation in ("object",)


def cases():
    """Every case of the sweep, in a fixed order: (JSON text, what it
    does)."""
    found = []
    for target, overloads in sorted(TARGETS.items()):
        owner = class_of(target) or target.rstrip("=")
        if owner.rsplit(".", 1)[0] in CLASSES and owner not in CLASSES:
            owner = owner.rsplit(".", 1)[0]  # a static method's class
        if class_of(target) and BUILDERS.get(class_of(target)) is None:
            continue  # reported as uncovered
        for number, parameters in enumerate(overloads):
            required = good_arity(target, parameters)
            found.append(({"leg": "good", "target": target,
                           "overload": number, "arity": required},
                          f"{target} with good arguments"))
            for at, (name, annotation, _) in enumerate(parameters):
                arity = max(required, at + 1)
                kinds = WRONG + (WRONG_ARRAYS if _takes_array(annotation)
                                 else [])
                for kind in kinds:
                    found.append(({"leg": "argument", "target": target,
                                   "overload": number, "arity": arity,
                                   "position": at, "value": kind},
                                  f"{target} with {name}={kind}"))
                if is_path(target, name, annotation):
                    for kind in PATHS:
                        found.append(({"leg": "path", "target": target,
                                       "overload": number, "arity": arity,
                                       "position": at, "value": kind},
                                      f"{target} with {name} {kind}"))
            for at, (name, annotation, _) in enumerate(parameters):
                if name != "callbacks":
                    continue
                for rate in CALLBACK_RATES:
                    found.append(({"leg": "callback", "target": target,
                                   "overload": number,
                                   "arity": max(required, at + 1),
                                   "position": at, "value": rate},
                                  f"{target} with a callback that sets the "
                                  f"learning rate to {rate}"))
            if class_of(target) and parameters is overloads[0]:
                for order in ORDERS:
                    found.append(({"leg": "order", "target": target,
                                   "overload": number, "arity": required,
                                   "order": order},
                                  f"{target} {order}"))
    for option in OVEXOR_OPTIONS:
        for kind in OPTION_VALUES:
            for model in ("classifier", "extreme"):
                found.append(({"leg": "option", "target":
                               f"_velmora.tovel.Ovexor(options={option})",
                               "option": option,
                               "model": model, "value": kind},
                              f"_velmora.tovel.Ovexor ({model}) with "
                              f"options {option}={kind}"))
    return [(json.dumps(case), how) for case, how in found]


# -------------------------------------------------------------- running

INTERNALS = re.compile(r"vector::|_M_range_check|basic_filebuf|"
                       r"Unable to cast Python instance|PYBIND11_|"
                       # A C++ name alone: "vector", "ValueColumn::value".
                       r"^(vector|map::at|\w+::\w+)$")


class Outcome(Exception):
    """A case's finding: its kind and what was seen."""

    def __init__(self, kind, detail):
        super().__init__(f"{kind}: {detail}")
        self.kind, self.detail = kind, detail


def internal_message(error):
    """What in an error's text shows the internals, or None."""
    text = str(error)
    found = INTERNALS.search(text)
    if found:
        return found.group(0)
    if text.strip() in ("std::bad_alloc", "bad_alloc", "std::bad_array_new_length"):
        return f"bare {text.strip()}"
    if "json.exception" in text and not re.search(r"/\S", text):
        return "json.exception without a path"
    return None


# The binding layer's own refusals, which name no argument: every call's
# refusal of one that does not convert names it instead.
BINDING_WORDS = ("incompatible function arguments",
                 "incompatible constructor arguments",
                 "Expected a character, but multi-character string found")


def check_error(error, where):
    internal = internal_message(error)
    if internal:
        raise Outcome("internals", f"{type(error).__name__} {where} "
                      f"({internal}): {str(error)[:300]}")
    if any(words in str(error) for words in BINDING_WORDS):
        raise Outcome("binding words", f"{type(error).__name__} {where}: "
                      f"{str(error)[:300]}")


def holds_nan(value):
    if isinstance(value, np.ndarray):
        return value.dtype.kind == "f" and bool(np.isnan(value).any())
    if isinstance(value, float):
        return math.isnan(value)
    if isinstance(value, (list, tuple)):
        return any(holds_nan(v) for v in value)
    if isinstance(value, dict):
        return any(holds_nan(v) for v in value.values())
    return False


def probe(owner, obj):
    """Asks a model its fixed question; a finding if the answer holds
    NaN."""
    ask = PROBES.get(owner)
    if ask is None or obj is None:
        return
    try:
        answer = ask(obj)
    except Exception as error:  # a model may refuse once changed
        check_error(error, "in the probe after the call")
        return
    if holds_nan(answer):
        raise Outcome("nan", "the answers hold NaN after the call returned")


# Ovexor methods only an extreme-classification model has.
MACH_METHODS = {
    "associate", "associate_cold_start_data_source",
    "associate_train_data_source", "clear_index", "cold_start",
    "cold_start_with_balancing_samples", "enable_rlhf", "forget",
    "get_index", "insert_new_doc_ids", "introduce_documents",
    "introduce_document", "introduce_label", "output_correctness",
    "predict_activations_batch", "predict_hashes", "predict_hashes_batch",
    "score_batch", "set_decode_params", "set_mach_sampling_threshold",
    "set_index", "train_with_hashes", "upvote"}


def resolve(target):
    """The callable of a target and the instance it is called on."""
    owner = class_of(target)
    if owner is None:
        return CALLABLES[target][0], None, None
    key = target.split("().", 1)[1]
    obj = mach_ovexor() if (owner == "_velmora.tovel.Ovexor"
                            and key in MACH_METHODS) else build(owner)
    if key.endswith("="):
        return (lambda value: setattr(obj, key[:-1], value)), obj, owner
    return getattr(obj, key), obj, owner


def arguments(case):
    parameters = TARGETS[case["target"]][case["overload"]]
    return [good_value(case["target"], name, annotation)
            for name, annotation, _ in parameters[:case["arity"]]]


def path_value(kind, target):
    os.makedirs(WORK, exist_ok=True)
    if kind == "missing":
        return os.path.join(WORK, "no-such-folder", "file.bin")
    if kind == "directory":
        return WORK + ("/" if target.endswith("Checkpoint") else "")
    if kind == "symlink loop":
        a, b = os.path.join(WORK, "loop-a"), os.path.join(WORK, "loop-b")
        os.symlink(b, a)
        os.symlink(a, b)
        return a
    if kind == "empty":
        path = os.path.join(WORK, "empty")
        open(path, "w").close()
        return path
    if kind == "unreadable":
        path = os.path.join(WORK, "unreadable")
        good = seed(LOADERS[target]) if target in LOADERS else fix(
            "train.csv")
        shutil.copyfile(good, path)
        os.chmod(path, 0)
        return path
    if kind == "another binary":
        return copied(seed("inverted-index" if LOADERS.get(target) == "model"
                           else "model"))
    return copied(fix("lines.jsonl") if "Json" not in target
                  else fix("train.csv"))


def drop_privileges():
    # As root an unreadable file reads; the case runs as nobody instead.
    if os.getuid() == 0:
        os.chmod(WORK, 0o777)
        os.setgid(65534)
        os.setuid(65534)


def run_case(text):
    """Runs one case: "returned" or "refused" and the error, or raises
    Outcome with a finding."""
    case = json.loads(text)
    target, leg = case["target"], case["leg"]
    if leg == "option":
        return run_option(case)
    function, obj, owner = resolve(target)
    args = arguments(case)
    path = None
    if leg in ("argument", "pair"):
        at = case["position"]
        args[at] = wrong_value(case["value"], args[at], target)
    if leg == "pair":
        at = case["position2"]
        args[at] = wrong_value(case["value2"], args[at], target)
    elif leg == "path":
        # Only where the good call is taken: a call refused for another
        # reason says nothing of its path.
        try:
            function(*args)
        except Exception:
            return "skipped: the good call is refused"
        function, obj, owner = resolve(target)
        args = arguments(case)
        at = case["position"]
        path = path_value(case["value"], target)
        if case["value"] == "unreadable":
            drop_privileges()
        args[at] = path
        if TARGETS[target][case["overload"]][at][1] == \
                "_velmora.dataset.DataSource":
            try:
                args[at] = dataset.FileDataSource(path)
            except Exception as error:
                check_path_error(error, case, path)
                return f"refused {type(error).__name__}: {str(error)[:200]}"
    elif leg == "callback":
        rate = float(case["value"])
        args[case["position"]] = [SetRate(rate)]
    elif leg == "order":
        if case["order"] == "after a failed call":
            fail_once(function, args, target)
        else:
            again = constructor_arguments(owner)
            try:
                obj.__init__(*again)
            except Exception as error:
                check_error(error, "in __init__ again")
    try:
        answer = function(*args)
    except Exception as error:
        check_error(error, "")
        if leg == "path":
            check_path_error(error, case, path)
        return f"refused {type(error).__name__}: {str(error)[:200]}"
    check_answer(target, args, answer)
    if leg == "path" and case["value"] in ("missing", "directory",
                                           "symlink loop", "unreadable") \
            and (target in EAGER_READERS or isinstance(
                args[case["position"]], dataset.DataSource)):
        raise Outcome("path accepted",
                      f"returned normally for a {case['value']} path")
    probe(owner, obj)
    if owner in USES:
        try:
            USES[owner](obj)
        except Outcome:
            raise
        except Exception as error:
            check_error(error, "in the use after the call")
    if leg != "path":
        reloads(owner, obj)
    if leg == "callback":
        raise Outcome("rate accepted", f"returned normally though a callback "
                      f"set the learning rate to {case['value']}")
    for key, value in (("position", "value"), ("position2", "value2")):
        if key in case and bad_rate(
                case, TARGETS[target][case["overload"]], key, value):
            raise Outcome("rate accepted", f"returned normally with "
                          f"{TARGETS[target][case['overload']][case[key]][0]}"
                          f"={case[value]}")
    return "returned"


def finite(value):
    """Whether a value holds no NaN or infinity, nested or in an array."""
    if isinstance(value, np.ndarray):
        return value.dtype.kind != "f" or bool(np.isfinite(value).all())
    if isinstance(value, float):
        return math.isfinite(value)
    if isinstance(value, (list, tuple, set)):
        return all(finite(v) for v in value)
    if isinstance(value, dict):
        return all(finite(v) for v in value.values())
    return True


# What is asked of a function's answer beyond itself: a compressed vector
# is decompressed.
FOLLOW = {"_velmora.tovel.compression.compress":
          lambda answer: tovel.compression.decompress(answer)}


def check_answer(target, args, answer):
    """A finding if a call given only finite values answers NaN, or if
    what its answer is asked for next does."""
    if not finite(args):
        return
    if holds_nan(answer):
        raise Outcome("nan returned", "the call's answer holds NaN on "
                      "finite arguments")
    follow = FOLLOW.get(target)
    if follow is None:
        return
    try:
        further = follow(answer)
    except Exception as error:
        check_error(error, "in the use of the answer")
        return
    if holds_nan(further):
        raise Outcome("nan returned", "the answer's use holds NaN on finite "
                      "arguments")


def check_path_error(error, case, path):
    """A finding if a file is refused without being named: one that cannot
    be read, or one whose content the reader cannot take."""
    check_error(error, "")
    # A call that reads one source and finds it without a column it needs
    # says which columns it found: that tells the wrong file apart.
    if case["value"] == "another text" and str(error).startswith(
            "Unable to find column with name") \
            and "The columns found are" in str(error):
        return
    if str(path) not in str(error):
        raise Outcome("path unnamed", f"{type(error).__name__}: "
                      f"{str(error)[:300]}")


def fail_once(function, args, target):
    """Makes one call that the library itself refuses (not the binding's
    argument check): the good arguments with one made wrong."""
    for at in range(len(args)):
        for kind in ("nan", "-1", "2**63", "empty list", "empty text"):
            wrong = list(args)
            wrong[at] = wrong_value(kind, args[at], target)
            try:
                function(*wrong)
            except TypeError:
                continue
            except Exception as error:
                check_error(error, "in the failed call")
                return
            return  # accepted: the instance has changed, as calls may


def constructor_arguments(owner):
    """The good arguments of a class's first constructor, for __init__
    called again on a live instance."""
    overloads = TARGETS.get(owner)
    if not overloads:
        return []
    return arguments({"target": owner, "overload": 0,
                      "arity": good_arity(owner, overloads[0])})


def run_option(case):
    options = {"input_dim": 64, "embedding_dimension": 4}
    if case["model"] == "extreme":
        options.update(extreme_classification=True, extreme_output_dim=8,
                       extreme_num_hashes=2)
    options[case["option"]] = wrong_value(case["value"], None, "")
    try:
        model = tovel.Ovexor(
            data_types={"text": types.text(), "label": types.categorical()},
            target="label", n_target_classes=10 if case["model"] == "extreme"
            else 4, integer_target=True, options=options)
    except Exception as error:
        check_error(error, "")
        return f"refused {type(error).__name__}: {str(error)[:200]}"
    probe("_velmora.tovel.Ovexor", model)
    reloads("_velmora.tovel.Ovexor", model)
    return "returned"


RATE = re.compile(r"learning_rate|(^|_)lr$|factor|^gamma$")


def huge_rate(case):
    """Whether the case gives a learning rate of 2^31 or more: one the
    library must take, as it is finite, and that may spoil the model in the
    one update of a call that trains a single batch, where no later forward
    pass can see it."""
    if case.get("leg") not in ("argument", "pair"):
        return False
    target = TARGETS.get(case["target"])
    if target is None:
        return False
    return any(
        case.get(value) in BIG and target[case["overload"]][case[key]][0]
        == "learning_rate"
        for key, value in (("position", "value"), ("position2", "value2"))
        if key in case)


def bad_rate(case, parameters, key="position", value="value"):
    """Whether the case gives a learning rate, or a schedule's rate or
    factor, a value that must be refused: one not finite or below 0, and
    for a learning rate itself also 0."""
    name, annotation, _ = parameters[case[key]]
    if case["target"].endswith(".learning_rate="):
        name, annotation = "running rate", "float"
    if "float" not in annotation or not RATE.search(name) and \
            name != "running rate":
        return False
    refused = {"nan", "inf", "-inf", "-1"}
    if name == "learning_rate":
        refused.add("0")
    return case[value] in refused

