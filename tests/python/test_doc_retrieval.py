import os
import pickle
import struct

import numpy as np
import pytest

import _velmora
from _velmora.search import DocRetrieval

DIM = 16


def _centroids(count=8):
    return np.eye(count, DIM, dtype=np.float32).tolist()


def _docs(count, rows=6, seed=0):
    rng = np.random.default_rng(seed)
    return [rng.normal(size=(rows, DIM)).astype(np.float32)
            for _ in range(count)]


@pytest.fixture
def filled():
    _velmora.set_seed(3)
    index = DocRetrieval(_centroids(), 3, 32, DIM)
    docs = _docs(30)
    for i, doc in enumerate(docs):
        assert index.add_doc(f"d{i}", f"text {i}", doc) is True
    return index, docs


def test_class_members_and_docstrings():
    assert DocRetrieval.__doc__ == (
        "The DocRetrieval module allows you to build, query, save, and load a "
        "semantic document search index.")
    assert DocRetrieval.__init__.__doc__.startswith(
        "__init__(self: _velmora.search.DocRetrieval, centroids: "
        "List[List[float]], hashes_per_table: int, num_tables: int, "
        "dense_input_dimension: int) -> None\n\nConstructs a new DocRetrieval "
        "index.")
    assert "accuracy at thecost of speed" in DocRetrieval.__init__.__doc__
    add = DocRetrieval.add_doc.__doc__
    assert ("1. add_doc(self: _velmora.search.DocRetrieval, doc_id: str, "
            "doc_text: str, doc_embeddings: numpy.ndarray[numpy.float32]) "
            "-> bool") in add
    assert "doc_centroid_ids: List[int]) -> bool" in add
    query = DocRetrieval.query.__doc__
    assert ("top_k: int, num_to_rerank: int = 8192) -> numpy.ndarray\n\n"
            "Finds the best top_k") in query
    assert "query_centroid_ids: List[int], top_k: int" in query
    assert ("get_doc(self: _velmora.search.DocRetrieval, doc_id: str) -> "
            "Optional[str]") in DocRetrieval.get_doc.__doc__
    assert ("deserialize_from_file(input_path: str) -> "
            "_velmora.search.DocRetrieval") in (
                DocRetrieval.deserialize_from_file.__doc__)
    assert "succesfully deleted" in DocRetrieval.delete_doc.__doc__


@pytest.mark.parametrize("args, error, message", [
    ((_centroids(), 0, 32, DIM), ValueError,
     "The passed in dense dimension, number of tables, and hashes per table "
     "must all be greater than 0."),
    (([], 3, 32, DIM), ValueError,
     "Must pass in at least one centroid, found 0."),
    ((_centroids(), 3, 32, 15), ValueError,
     "Every centroids must have dimension equal to dense_dim. Instead found "
     "centroid 0 with dimension of 16 and passed in dense_dim of 15"),
    ((_centroids(), 32, 32, DIM), ValueError,
     "For now, we require <31 SRP per hash"),
    ((_centroids(), -1, 32, DIM), TypeError, None),
])
def test_constructor_refusals(args, error, message):
    with pytest.raises(error) as raised:
        DocRetrieval(*args)
    if message is not None:
        assert str(raised.value) == message


def test_documents_are_added_once_and_never_deleted(filled):
    index, docs = filled
    with pytest.raises(RuntimeError,
                       match="^Function not yet implemented: "):
        index.add_doc("d3", "other", docs[0])
    assert index.get_doc("d3") == "text 3"
    assert index.delete_doc("unknown") is False
    assert index.get_doc("unknown") is None
    with pytest.raises(RuntimeError,
                       match="^Function not yet implemented: "):
        index.delete_doc("d3")
    assert index.get_doc("d3") == "text 3"
    with pytest.raises(IndexError,
                       match="^Centroid id 9 is out of range for 8 centroids.$"):
        index.add_doc("new", "", docs[0], [1, 9])
    with pytest.raises(IndexError,
                       match="^Expected at least one embedding, found 0.$"):
        index.add_doc("new", "", np.zeros((0, DIM), dtype=np.float32))
    assert index.get_doc("new") is None
    with pytest.raises(TypeError):
        pickle.dumps(index)


def test_a_documents_own_embeddings_find_it_first(filled):
    index, docs = filled
    for i in (0, 11, 29):
        result = index.query(docs[i][:3], top_k=5)
        assert result.shape == (5, 2)
        assert list(result[0]) == [f"d{i}", f"text {i}"]
    # float64 arrays and nested lists are converted.
    assert list(index.query(docs[4].astype(np.float64), 1)[0]) == [
        "d4", "text 4"]
    assert list(index.query(docs[4].tolist(), 1, 100)[0]) == ["d4", "text 4"]


def test_candidates_and_empty_answers():
    index = DocRetrieval(_centroids(2), 2, 16, DIM)
    docs = _docs(5, seed=1)
    for i, doc in enumerate(docs):
        index.add_doc(f"d{i}", "", doc, [0])
    index.add_doc("hidden", "kept", docs[0], [])
    assert index.get_doc("hidden") == "kept"
    # Centroid 1 holds nothing: an empty answer.
    empty = index.query(docs[0], [1], 3)
    assert isinstance(empty, np.ndarray) and empty.size == 0
    # top_k above the candidates returns them all, never the unfiled one.
    everything = index.query(docs[0], [0, 1], 50, 100)
    assert sorted(everything[:, 0]) == [f"d{i}" for i in range(5)]
    assert everything[0, 0] == "d0"


@pytest.mark.parametrize("call, error, message", [
    (lambda ix: ix.query(np.zeros((0, DIM)), 1), IndexError,
     "Expected at least one embedding, found 0."),
    (lambda ix: ix.query(np.ones((1, DIM)), 0), ValueError,
     "The passed in top_k must be at least 1, was 0"),
    (lambda ix: ix.query(np.ones((1, DIM)), 5, 4), ValueError,
     "The passed in top_k must be <= the passed in num_to_rerank"),
    (lambda ix: ix.query(np.ones((2, DIM - 1)), 0), ValueError,
     "The passed in top_k must be at least 1, was 0"),
    (lambda ix: ix.query(np.ones((2, DIM - 1)), 1), ValueError,
     "Embedding 0 has dimension 15 but should have dimension equal to the "
     "original passed in dense dimension, 16"),
    (lambda ix: ix.add_doc("x", "", np.ones((2, DIM - 1))), ValueError,
     "Embedding 0 has dimension 15 but should have dimension equal to the "
     "original passed in dense dimension, 16"),
    (lambda ix: ix.query(np.ones((1, DIM)), [8], 1), IndexError,
     "Centroid id 8 is out of range for 8 centroids."),
    (lambda ix: ix.query(np.ones((1, DIM)), -1), TypeError, None),
])
def test_query_refusals(filled, call, error, message):
    index, _ = filled
    with pytest.raises(error) as raised:
        call(index)
    if message is not None:
        assert str(raised.value) == message
    assert index.get_doc("x") is None


def test_file_items_and_round_trip(filled, tmp_path):
    index, docs = filled
    path = tmp_path / "index.bin"
    index.serialize_to_file(str(path))
    data = path.read_bytes()
    assert struct.unpack_from("<4I", data, 0) == (DIM, 2, 29, 8)
    assert data[16] == 1 and data[17] == 255
    assert struct.unpack_from("<IQ", data, 18) == (0x80000001, 25)
    assert data[30:55] == b"velmora::hashing::FastSRP"

    loaded = DocRetrieval.deserialize_from_file(str(path))
    assert isinstance(loaded, DocRetrieval)
    for i in range(0, 30, 4):
        assert (loaded.query(docs[i][:2], 4) == index.query(docs[i][:2], 4)).all()
    again = tmp_path / "again.bin"
    loaded.serialize_to_file(str(again))
    assert len(again.read_bytes()) == len(data)

    cut = tmp_path / "cut.bin"
    cut.write_bytes(data[:len(data) // 3])
    with pytest.raises(RuntimeError, match="^Failed to read "):
        DocRetrieval.deserialize_from_file(str(cut))
    with pytest.raises(RuntimeError, match="^Failed to write "):
        index.serialize_to_file(str(tmp_path / "missing" / "index.bin"))
    with pytest.raises(RuntimeError, match="^Failed to read "):
        DocRetrieval.deserialize_from_file(str(tmp_path / "missing.bin"))
    bad = tmp_path / "bad.bin"
    bad.write_bytes(struct.pack("<I", 5) + data[4:])
    with pytest.raises(RuntimeError,
                       match="^Inconsistent document retrieval file: "):
        DocRetrieval.deserialize_from_file(str(bad))


def test_seeded_builds_write_identical_files(tmp_path):
    docs = _docs(4, seed=7)
    files = []
    for attempt in range(2):
        _velmora.set_seed(11)
        index = DocRetrieval(_centroids(), 4, 16, DIM)
        index.add_doc("only", "one", docs[0])
        path = tmp_path / f"{attempt}.bin"
        index.serialize_to_file(str(path))
        files.append(path.read_bytes())
    assert files[0] == files[1]


@pytest.mark.skipif(
    "asan" in os.environ.get("LD_PRELOAD", ""),
    reason="AddressSanitizer reports an allocation this large instead of "
    "letting it fail")
def test_a_document_too_large_to_allocate_changes_nothing():
    # 1024 tables of 2^30 buckets each: over a terabyte for one document.
    index = DocRetrieval(_centroids(), 30, 1024, DIM)
    doc = _docs(1, rows=2)[0]
    with pytest.raises(MemoryError):
        index.add_doc("huge", "", doc)
    assert index.get_doc("huge") is None
    assert index.delete_doc("huge") is False
    assert index.query(doc, 1).size == 0
