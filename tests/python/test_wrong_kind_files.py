"""A file that is not what a loader reads (a CSV, random bytes, another
kind's saved file) is refused with a message that names the file and what it
should have been, in the exception type the loader always raised."""
import random
import re

import numpy as np
import pytest

from _velmora import dataset, hashing, search, tovel

# Python name -> (loader, the kind its messages name).
LOADERS = {
    "Ovexor": (tovel.Ovexor.load, "Ovexor model"),
    "Model": (tovel.nn.Model.load, "model"),
    "MachRetriever": (tovel.MachRetriever.load, "MACH retriever"),
    "InvertedIndex": (search.InvertedIndex.load, "inverted index"),
    "DocRetrieval": (search.DocRetrieval.deserialize_from_file,
                     "document retrieval index"),
    "GenerativeModel": (tovel.GenerativeModel.load, "generative model"),
    "SeismicEmbedding": (tovel.seismic.SeismicEmbedding.load,
                         "seismic embedding model"),
    "SeismicClassifier": (tovel.seismic.SeismicClassifier.load,
                          "seismic classifier"),
    "DWTA": (hashing.DWTA.load, "DWTA hash function"),
    "MachIndex": (dataset.MachIndex.load, "MACH index"),
    "TovelDataset": (dataset.TovelDataset.load, "dataset"),
}

# The type each loader raised for each file before its messages named the
# file; the types are what callers catch, so they stay.
R, V, I = RuntimeError, ValueError, IndexError
EXPECTED = {
    #                   csv random other
    "Ovexor":            (R, R, V),
    "Model":             (R, R, V),
    "MachRetriever":     (R, R, I),
    "InvertedIndex":     (R, R, R),
    "DocRetrieval":      (R, R, R),
    "GenerativeModel":   (R, R, R),
    "SeismicEmbedding":  (V, V, V),
    "SeismicClassifier": (V, V, V),
    "DWTA":              (R, R, R),
    "MachIndex":         (R, R, R),
    "TovelDataset":      (R, R, R),
}


@pytest.fixture(scope="module")
def wrong_files(tmp_path_factory):
    folder = tmp_path_factory.mktemp("wrong kind")
    csv = folder / "table.csv"
    csv.write_text("id,text,label\n1,apple pie,0\n2,banana bread,1\n" * 3)
    noise = folder / "noise.bin"
    draw = random.Random(7)
    noise.write_bytes(bytes(draw.randrange(256) for _ in range(4096)))
    index = folder / "index.bin"
    search.InvertedIndex().save(str(index))
    docs = folder / "docs.bin"
    search.DocRetrieval(np.eye(8, 16, dtype=np.float32).tolist(), 3, 32,
                        16).serialize_to_file(str(docs))
    return csv, noise, index, docs


@pytest.mark.parametrize("name", sorted(LOADERS))
def test_a_file_of_the_wrong_kind_is_named_as_such(name, wrong_files):
    load, kind = LOADERS[name]
    csv, noise, index, docs = wrong_files
    # Another kind's file: an inverted index, or for that loader a document
    # index.
    other = docs if name == "InvertedIndex" else index
    for path, error in zip([csv, noise, other], EXPECTED[name]):
        with pytest.raises(Exception) as caught:
            load(str(path))
        assert type(caught.value) is error, (path, caught.value)
        text = str(caught.value)
        prefix = f"File '{path}' is not a saved {kind} or is damaged: "
        assert text.startswith(prefix), text
        # The reader's own words follow, bounded.
        assert len(text) > len(prefix)
        assert len(text) < len(prefix) + 1000


def test_a_missing_file_is_no_file_of_the_wrong_kind(tmp_path):
    missing = tmp_path / "missing.bin"
    for name, (load, kind) in LOADERS.items():
        with pytest.raises(Exception) as caught:
            load(str(missing))
        assert "is not a saved" not in str(caught.value), name


def test_a_damaged_index_token_is_a_value_error_quoted_short(tmp_path):
    # A token of 3,000 characters, one of whose two stored copies has a byte
    # changed: the counts no longer match the documents.
    token = "x" * 3000
    index = search.InvertedIndex()
    index.index([1, 2], [token + " apple", token])
    path = tmp_path / "index.bin"
    index.save(str(path))
    data = bytearray(path.read_bytes())
    encoded = token.encode()
    first = data.find(encoded)
    second = data.find(encoded, first + 1)
    assert first >= 0 and second > first
    assert data.find(encoded, second + 1) < 0
    data[second + len(encoded) - 1] = ord("z")
    path.write_bytes(bytes(data))
    with pytest.raises(ValueError) as caught:
        search.InvertedIndex.load(str(path))
    text = str(caught.value)
    assert re.fullmatch(
        f"File '{re.escape(str(path))}' is not a saved inverted index or is "
        r"damaged: Token 'x{100}'\.\.\. \(3000 bytes\) has fewer counts than "
        r"documents\.", text), text
