import os
import pickle
import re
import struct

import numpy as np
import pytest

import _velmora
from _velmora.search import DocRetrieval

DIM = 16


def named_damage(path, message):
    """A load's refusal: the file and what it should have been, then the
    reader's words that `message` matches from their start."""
    return "^" + re.escape(f"File '{path}' is not a saved document retrieval "
                           "index or is damaged: ") + message.lstrip("^")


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
    with pytest.raises(ValueError,
                       match=r"^A document with doc_id 'd3' is held already: "
                       r"give the new document another doc_id \(a held "
                       r"document can be neither replaced nor deleted "
                       r"yet\)\.$"):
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
    # Bytes pass for str; the index hands back only text.
    for doc_id, text in [(b"bad\xff", "t"), ("bad", b"\xc0\x80")]:
        with pytest.raises(ValueError, match="^The document id and text must "
                           "be UTF-8 text.$"):
            index.add_doc(doc_id, text, docs[0])
    assert index.get_doc("bad") is None
    index.add_doc(b"bytes", b"ok \xc3\xa9", docs[0])
    assert index.get_doc("bytes") == "ok \u00e9"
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
    # Values numpy makes a scalar of, and arrays of rows of rows.
    (lambda ix: ix.query(None, 1), ValueError,
     "Expected query_embeddings to be a two-dimensional array of embeddings, "
     "one a row, but it has 0 dimensions."),
    (lambda ix: ix.query("3", [0], 1), ValueError,
     "Expected query_embeddings to be a two-dimensional array of embeddings, "
     "one a row, but it has 0 dimensions."),
    (lambda ix: ix.add_doc("x", "", 3.0), ValueError,
     "Expected doc_embeddings to be a two-dimensional array of embeddings, "
     "one a row, but it has 0 dimensions."),
    (lambda ix: ix.add_doc("x", "", np.ones((1, 2, DIM)), [0]), ValueError,
     "Expected doc_embeddings to be a two-dimensional array of embeddings, "
     "one a row, but it has 3 dimensions."),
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
    with pytest.raises(RuntimeError, match="^" + re.escape(
            f"File '{cut}' is not a saved document retrieval index or is "
            "damaged: Failed to read ")):
        DocRetrieval.deserialize_from_file(str(cut))
    # A path that cannot be opened, or a file that refuses bytes: the
    # archive's words, then the path.
    (tmp_path / "folder").mkdir()
    os.symlink("/dev/full", tmp_path / "full")
    for unwritable, failure in [(tmp_path / "missing" / "index.bin", "open"),
                                (tmp_path / "folder", "open"),
                                (tmp_path / "full", "write")]:
        with pytest.raises(RuntimeError, match="^" + re.escape(
                "Failed to write ") + r"\d+ bytes to output stream! Wrote \d+\. "
                + re.escape(f"Unable to {failure} output file '{unwritable}'")
                + "$"):
            index.serialize_to_file(str(unwritable))
    missing = tmp_path / "missing.bin"
    with pytest.raises(RuntimeError, match="^" + re.escape(
            f"Unable to open input file '{missing}'") + "$"):
        DocRetrieval.deserialize_from_file(str(missing))
    bad = tmp_path / "bad.bin"
    bad.write_bytes(struct.pack("<I", 5) + data[4:])
    with pytest.raises(RuntimeError,
                       match="is damaged: Inconsistent document retrieval file: "):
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


# ------------------------------------------------------------ damaged files

TABLES = 32
HASH_BODY = 56  # the FastSRP's own fields, after its name and presence byte


def _saved(tmp_path, num_docs):
    _velmora.set_seed(3)
    index = DocRetrieval(_centroids(), 3, TABLES, DIM)
    docs = _docs(num_docs)
    for i, doc in enumerate(docs):
        index.add_doc(f"doc-{i:04}", f"text-{i:04}", doc)
    path = tmp_path / "index.bin"
    index.serialize_to_file(str(path))
    return path.read_bytes(), docs


def _similarity_table_at(data):
    # The table comes just before the centroid matrix's shape.
    start = data.index(struct.pack("<qq", DIM, 8)) - 4 * (TABLES + 1)
    assert struct.unpack_from("<Q", data, start - 8) == (TABLES + 1,)
    return start


def _packed(data, at, form, *values):
    changed = bytearray(data)
    struct.pack_into(form, changed, at, *values)
    return bytes(changed)


def _with_table(data, values):
    return _packed(data, _similarity_table_at(data), f"<{TABLES + 1}f",
                   *values)


def _table(data):
    return list(struct.unpack_from(f"<{TABLES + 1}f", data,
                                   _similarity_table_at(data)))


def _swapped(values, i, j):
    values = list(values)
    values[i], values[j] = values[j], values[i]
    return values


INCONSISTENT = "^Inconsistent document retrieval file: "

DAMAGED_FILES = [
    # The largest internal id sizes the query's counters.
    (lambda d: _packed(d, 8, "<I", 0), RuntimeError,
     INCONSISTENT + "the largest internal id 0 is not the last of 10 "
     "documents.$"),
    (lambda d: _packed(d, 8, "<I", 8), RuntimeError,
     INCONSISTENT + "the largest internal id 8 "),
    (lambda d: _packed(d, 8, "<I", 10), RuntimeError,
     INCONSISTENT + "the largest internal id 10 "),
    (lambda d: _packed(d, 4, "<I", 0), RuntimeError,
     INCONSISTENT + r"centroids_per_query 0 is not min\(2, 8\).$"),
    (lambda d: _packed(d, 4, "<I", 1), RuntimeError,
     INCONSISTENT + "centroids_per_query 1 "),
    (lambda d: _packed(d, 4, "<I", 3), RuntimeError,
     INCONSISTENT + "centroids_per_query 3 "),
    (lambda d: _with_table(d, [float("nan")] * (TABLES + 1)), RuntimeError,
     INCONSISTENT + "similarity table entry 0 is not the estimate for 0 "
     "collisions.$"),
    (lambda d: _with_table(d, [float("inf")] * (TABLES + 1)), RuntimeError,
     INCONSISTENT + "similarity table entry 0 "),
    (lambda d: _with_table(d, _swapped(_table(d), 1, TABLES)), RuntimeError,
     INCONSISTENT + "similarity table entry 1 "),
    (lambda d: _with_table(d, [0.0] * (TABLES + 1)), RuntimeError,
     INCONSISTENT + "similarity table entry 1 "),
    (lambda d: d + b"\0", ValueError,
     "^Unexpected 1 bytes after the saved object.$"),
    (lambda d: d + bytes(100), ValueError,
     "^Unexpected 100 bytes after the saved object.$"),
    # Every copy of the id changes, so only its bytes are wrong.
    (lambda d: d.replace(b"doc-0003", b"doc-\xff003"), RuntimeError,
     INCONSISTENT + "internal id 3 has a document id or text that is not "
     "UTF-8.$"),
    (lambda d: d.replace(b"text-0007", b"text-\xed\xa0\x807"), RuntimeError,
     INCONSISTENT + "internal id 7 has a document id or text that is not "
     "UTF-8.$"),
]


@pytest.mark.parametrize("damage, error, message", DAMAGED_FILES)
def test_damaged_files_are_refused_at_load(tmp_path, damage, error, message):
    data, docs = _saved(tmp_path, 10)
    # The file as written loads and answers.
    loaded = DocRetrieval.deserialize_from_file(str(tmp_path / "index.bin"))
    assert list(loaded.query(docs[3][:2], 1)[0]) == ["doc-0003", "text-0003"]
    damaged = damage(data)
    assert damaged != data
    path = tmp_path / "damaged.bin"
    path.write_bytes(damaged)
    with pytest.raises(error, match=named_damage(path, message)):
        DocRetrieval.deserialize_from_file(str(path))


# Offsets of the FastSRP's fields: tables, range, hashes per table, hashes,
# their log, input dimension, bin size, permutations; then the bin map,
# positions and signs, each a count and its entries.
PERMUTATIONS = 3 * TABLES * 8 // DIM
SLOTS = DIM * PERMUTATIONS
BIN_MAP = HASH_BODY + 36 + 8
SIGNS = HASH_BODY + 36 + 2 * (8 + 4 * SLOTS) + 8


@pytest.mark.parametrize("at, form, value, error, message", [
    # One bit more in the range of an empty index: every document would
    # take 2^20 bytes per table.
    (HASH_BODY + 4, "<I", 8 | 1 << 20, ValueError,
     r"^FastSRP range 1048584 is past 2\^hashes_per_table = 2\^3.$"),
    (HASH_BODY + 4, "<I", 4, RuntimeError,
     INCONSISTENT + r"the hash function's range 4 is not "
     r"2\^hashes_per_table = 2\^3.$"),
    (HASH_BODY, "<I", TABLES + 1, ValueError,
     "^FastSRP num_hashes must equal hashes_per_table x num_tables.$"),
    (HASH_BODY + 8, "<I", 4, ValueError,
     "^FastSRP num_hashes must equal"),
    (HASH_BODY + 8, "<I", 40, ValueError,
     "^FastSRP input_dim, hashes_per_table and num_tables must be at least "
     "1, with fewer than 32 hashes per table.$"),
    (HASH_BODY + 16, "<I", 7, ValueError,
     "^FastSRP binsize, log_num_hashes and permutations must be"),
    (HASH_BODY + 20, "<I", DIM + 1, ValueError,
     "^FastSRP binsize, log_num_hashes and permutations must be"),
    (HASH_BODY + 24, "<I", 9, ValueError,
     "^FastSRP binsize, log_num_hashes and permutations must be"),
    (HASH_BODY + 28, "<I", PERMUTATIONS + 1, ValueError,
     "^FastSRP binsize, log_num_hashes and permutations must be"),
    (BIN_MAP, "<I", 10 ** 6, ValueError,
     "^FastSRP bin map and positions must send each permutation's inputs to "
     "distinct slots of its own.$"),
    (SIGNS, "<b", 3, ValueError, "^FastSRP signs must be 1 or -1.$"),
])
def test_hash_function_fields_are_checked_against_each_other(
        tmp_path, at, form, value, error, message):
    data, _ = _saved(tmp_path, 0)
    assert struct.unpack_from("<8I", data, HASH_BODY) == (
        TABLES, 8, 3, 3 * TABLES, 6, DIM, 8, PERMUTATIONS)
    assert struct.unpack_from("<Q", data, SIGNS - 8) == (SLOTS,)
    assert struct.unpack_from("<Q", data, SIGNS + SLOTS) == (0,)  # documents
    path = tmp_path / "damaged.bin"
    path.write_bytes(_packed(data, at, form, value))
    with pytest.raises(error, match=named_damage(path, message)):
        DocRetrieval.deserialize_from_file(str(path))
