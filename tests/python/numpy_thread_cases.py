"""The calls that take or return numpy arrays, as the thread tests make them
first: each case is (what a thread makes, the call it then makes). Inputs are
plain lists, and nothing here imports numpy. Pickling is here too: its first
call looks up what the module keeps of Python's own."""

import pickle

from _velmora import data, dataset, search, tovel
from _velmora.tovel import compression, nn, seismic

ROWS = [{"text": f"w{i % 4} common{i}"} for i in range(50)]
ROW = {"text": "w1 common2"}
SUBCUBES = [[[0.01 * (p + v) for v in range(8)] for p in range(64)]] * 2
FLOATS = [float(i % 7) - 3.0 for i in range(256)]


def embedding():
    return seismic.SeismicEmbedding(16, 4, 8, size="small", max_pool=2)


def retrieval():
    index = search.DocRetrieval([[1.0] * 16] * 8, 3, 32, 16)
    index.add_doc("a", "text", [[1.0] * 16])
    return index



def cases(files):
    """Case name to (make, call); files maps "classifier", "regression",
    "mach" and "network" to the saved models the cases load."""
    classifier, regression, mach, network = (
        files["classifier"], files["regression"], files["mach"],
        files["network"])
    return {
        "Ovexor.predict": (lambda: tovel.Ovexor.load(classifier),
                           lambda m: m.predict(ROW)),
        "Ovexor.predict_batch": (lambda: tovel.Ovexor.load(classifier),
                                 lambda m: m.predict_batch(ROWS)),
        "Ovexor.predict (regression)": (lambda: tovel.Ovexor.load(regression),
                                        lambda m: m.predict(ROW)),
        "Ovexor.predict_batch (regression)": (
            lambda: tovel.Ovexor.load(regression),
            lambda m: m.predict_batch(ROWS)),
        "Ovexor.predict_batch (mach)": (lambda: tovel.Ovexor.load(mach),
                                        lambda m: m.predict_batch(ROWS)),
        "Ovexor.get_parameters": (lambda: tovel.Ovexor.load(classifier),
                                  lambda m: m.get_parameters()),
        "Ovexor.set_parameters": (
            lambda: tovel.Ovexor.load(classifier),
            lambda m: m.set_parameters(m.get_parameters().tolist())),
        "nn.Model.get_gradients": (lambda: nn.Model.load(network),
                                   lambda m: m.get_gradients()),
        "nn.Model.set_gradients": (
            lambda: nn.Model.load(network),
            lambda m: m.set_gradients(m.get_gradients().tolist())),
        "pickle.dumps": (lambda: search.InvertedIndex(),
                         lambda index: pickle.dumps(index, 2)),
        "nn.Tensor": (lambda: None, lambda _: nn.Tensor([[1.0, 2.0]])),
        "nn.Tensor (sparse)": (
            lambda: None, lambda _: nn.Tensor([[0, 2]], [[1.0, 2.0]], 4)),
        "TovelVector.to_numpy": (lambda: dataset.make_sparse_vector([1], [1.0]),
                                 lambda v: v.to_numpy()),
        "compression.compress": (
            lambda: None,
            lambda _: compression.compress(FLOATS, "dragon", 0.1, 1, 64)),
        "compression.decompress": (
            lambda: None, lambda _: compression.decompress(
                compression.compress(FLOATS, "count_sketch", 0.1, 1, 2))),
        "compression.concat": (
            lambda: None, lambda _: compression.concat(
                [compression.compress(FLOATS, "dragon", 0.1, 1, 64)] * 2)),
        "DocRetrieval.add_doc": (
            lambda: search.DocRetrieval([[1.0] * 16] * 8, 3, 32, 16),
            lambda d: d.add_doc("a", "text", [[1.0] * 16])),
        "DocRetrieval.query": (retrieval, lambda d: d.query([[1.0] * 16], 1)),
        "search.beam_search": (
            lambda: None, lambda _: search.beam_search(
                [[[0.5, 0.5]]], [[0.5, 0.5], [0.5, 0.5]], 1)),
        "data.columns.TokenColumn.data": (
            lambda: data.columns.TokenColumn([1, 2, 3], dim=4),
            lambda c: c.data()),
        "data.columns.DecimalColumn.data": (
            lambda: data.columns.DecimalColumn([1.0, 2.0]),
            lambda c: c.data()),
        "SeismicEmbedding.embeddings_for_patches": (
            embedding, lambda e: e.embeddings_for_patches(SUBCUBES)),
        "SeismicEmbedding.forward_finetuning": (
            embedding, lambda e: e.forward_finetuning(SUBCUBES)),
        "SeismicClassifier.predictions_for_patches": (
            lambda: seismic.SeismicClassifier(embedding(), n_classes=3),
            lambda c: c.predictions_for_patches(SUBCUBES)),
    }
