"""A file that is not what a loader reads (a CSV, random bytes, another
kind's saved file) is refused with a message that names the file and what it
should have been, in the exception type the loader always raised; a file of
another kind is never read as one of another library version."""
import os
import random
import re
import struct
import subprocess

import numpy as np
import pytest

from _velmora import data, dataset, hashing, search, tovel
from conftest import _built_tool, dwta_bytes


def splade_config(path):
    """A SPLADE configuration on the checkpoint at path, which it loads."""
    return data.transformations.SpladeConfig(model_checkpoint=path,
                                             tokenizer_vocab=VOCAB)


VOCAB = None  # A vocabulary file, set by the saved_files fixture.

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
    "Splade": (splade_config, "model"),
}

# Kinds of file no loader reads by itself, by the name their messages give.
OTHER_KINDS = {"Transformation": "transformation"}

# The type each loader raised for a CSV and for random bytes before its
# messages named the file; the types are what callers catch, so they stay.
R, V, I = RuntimeError, ValueError, IndexError
EXPECTED = {
    #                   csv random
    "Ovexor":            (R, R),
    "Model":             (R, R),
    "MachRetriever":     (R, R),
    "InvertedIndex":     (R, R),
    "DocRetrieval":      (R, R),
    "GenerativeModel":   (R, R),
    "SeismicEmbedding":  (V, V),
    "SeismicClassifier": (V, V),
    "DWTA":              (R, R),
    "MachIndex":         (R, R),
    "TovelDataset":      (R, R),
    "Splade":            (R, R),
}

# The type each loader (row) raises for each other kind's file (column, in
# the order of KINDS), as it did before it told the kinds apart.
KINDS = [name for name in LOADERS if name != "Splade"] + list(OTHER_KINDS)
_ = None
CROSS = {
    #                   Ovx Mod MRt Inv Doc Gen SEm SCl DWT MIx Dat Trf
    "Ovexor":            (_, V, V, V, V, V, R, R, R, R, R, V),
    "Model":             (V, _, V, V, V, V, R, R, R, R, R, V),
    "MachRetriever":     (R, R, _, I, R, R, R, R, R, R, R, I),
    "InvertedIndex":     (R, R, I, _, R, R, R, R, R, R, R, I),
    "DocRetrieval":      (R, R, R, R, _, R, R, R, R, R, R, R),
    "GenerativeModel":   (R, R, R, R, R, _, R, R, R, R, R, R),
    "SeismicEmbedding":  (V, V, V, V, V, V, _, R, V, V, V, V),
    "SeismicClassifier": (V, V, V, V, V, V, V, _, V, V, V, V),
    "DWTA":              (R, R, R, R, R, R, R, R, _, V, R, V),
    "MachIndex":         (R, R, R, R, R, R, R, R, R, _, R, R),
    "TovelDataset":      (R, R, R, R, R, R, R, R, R, V, _, R),
    "Splade":            (V, _, V, V, V, V, R, R, R, R, R, V),
}

# Kinds whose files are told by their form; the others' files are refused in
# the reader's words.
TOLD = {"Ovexor", "Model", "MachRetriever", "InvertedIndex",
        "GenerativeModel", "SeismicEmbedding", "SeismicClassifier",
        "Transformation"}

# (loader, kind of file) whose file is also what the loader's own kind looks
# like cut short: told as that kind, and still perhaps damaged.
CUT_FORMS = {("SeismicEmbedding", "SeismicClassifier")}


def kind_name(name):
    return LOADERS[name][1] if name in LOADERS else OTHER_KINDS[name]


SENTENCE = ("The model you are loading is not compatible with the current "
            "version of velmora (v0.7.39). Please downgrade to the version "
            "the model was saved with (v{})")


def small_ovexor():
    types = tovel.types
    return tovel.Ovexor(
        data_types={"text": types.text(), "label": types.categorical()},
        target="label", n_target_classes=4, integer_target=True,
        options={"input_dim": 100, "embedding_dimension": 8})


@pytest.fixture(scope="module", autouse=True)
def _vocabulary(tmp_path_factory):
    global VOCAB
    VOCAB = str(tmp_path_factory.mktemp("vocabulary") / "vocab.txt")
    with open(VOCAB, "w") as vocab:
        vocab.write("[PAD]\n[UNK]\n[CLS]\n[SEP]\n[MASK]\napple\npie\n")


@pytest.fixture(scope="module")
def saved_files(tmp_path_factory):
    """A small saved file of every kind, by loader name."""
    folder = tmp_path_factory.mktemp("every kind")
    path = {name: folder / f"{name}.bin" for name in [*LOADERS, *OTHER_KINDS]}
    ovexor = small_ovexor()
    ovexor.save(str(path["Ovexor"]))
    ovexor._get_model().save(str(path["Model"]))
    retriever = (tovel.MachConfig().text_col("text").id_col("id")
                 .n_buckets(50).emb_dim(8).text_feature_dim(100).build())
    retriever.save(str(path["MachRetriever"]))
    retriever.index.save(str(path["MachIndex"]))
    index = search.InvertedIndex()
    index.index([1, 2], ["apple pie", "banana bread"])
    index.save(str(path["InvertedIndex"]))
    search.DocRetrieval(np.eye(8, 16, dtype=np.float32).tolist(), 3, 32,
                        16).serialize_to_file(str(path["DocRetrieval"]))
    subprocess.run([_built_tool("write_generative_model"),
                    str(path["GenerativeModel"]), "dyadic", "16"], check=True)
    subprocess.run([_built_tool("write_seismic_model"),
                    str(path["SeismicEmbedding"]),
                    str(path["SeismicClassifier"])], check=True)
    path["DWTA"].write_bytes(dwta_bytes())
    dataset.TovelDataset([dataset.TovelBatch(
        [dataset.make_dense_vector([1.0])])]).save(str(path["TovelDataset"]))
    path["Splade"] = path["Model"]
    path["Transformation"].write_bytes(
        data.transformations.ToTokens("a", "b", 10).serialize())
    for name, (load, _) in LOADERS.items():
        load(str(path[name]))
    return path


@pytest.fixture(scope="module")
def wrong_files(tmp_path_factory):
    folder = tmp_path_factory.mktemp("wrong kind")
    csv = folder / "table.csv"
    csv.write_text("id,text,label\n1,apple pie,0\n2,banana bread,1\n" * 3)
    noise = folder / "noise.bin"
    draw = random.Random(7)
    noise.write_bytes(bytes(draw.randrange(256) for _ in range(4096)))
    return csv, noise


@pytest.mark.parametrize("name", sorted(LOADERS))
def test_a_file_of_the_wrong_kind_is_named_as_such(name, wrong_files):
    load, kind = LOADERS[name]
    for path, error in zip(wrong_files, EXPECTED[name]):
        with pytest.raises(Exception) as caught:
            load(str(path))
        assert type(caught.value) is error, (path, caught.value)
        text = str(caught.value)
        prefix = f"File '{path}' is not a saved {kind} or is damaged: "
        assert text.startswith(prefix), text
        # The reader's own words follow, bounded.
        assert len(text) > len(prefix)
        assert len(text) < len(prefix) + 1000


@pytest.mark.parametrize("name", sorted(LOADERS))
def test_every_other_kinds_file_is_refused_as_another_kind(name, saved_files):
    load, kind = LOADERS[name]
    for other, error in zip(KINDS, CROSS[name]):
        if kind_name(other) == kind:
            continue
        path = saved_files[other]
        with pytest.raises(Exception) as caught:
            load(str(path))
        text = str(caught.value)
        assert type(caught.value) is error, (other, text)
        assert "downgrade" not in text, (other, text)
        if other in TOLD:
            damaged = " or is damaged" if (name, other) in CUT_FORMS else ""
            assert text == (f"File '{path}' is not a saved {kind}{damaged}: "
                            f"it holds a saved {kind_name(other)}."), text
        else:
            prefix = f"File '{path}' is not a saved {kind} or is damaged: "
            assert text.startswith(prefix), text
            assert len(prefix) < len(text) < len(prefix) + 1000


@pytest.mark.parametrize("name", ["Ovexor", "Model", "DWTA",
                                  "SeismicEmbedding"])
def test_a_pipe_is_told_as_its_bytes_are(name, saved_files, tmp_path):
    # Another kind's file, a damaged one and a good one, each through a pipe.
    load, kind = LOADERS[name]
    other = "Transformation"
    cases = [(saved_files[other].read_bytes(),
              f"is not a saved {kind}: it holds a saved transformation."),
             (saved_files[name].read_bytes()[:40], f"is not a saved {kind} "
                                                   "or is damaged: "),
             (saved_files[name].read_bytes(), None)]
    source = tmp_path / "source.bin"
    for data, words in cases:
        source.write_bytes(data)
        pipe = tmp_path / "pipe"
        os.mkfifo(pipe)
        # Written by another process: the load holds the interpreter.
        writer = subprocess.Popen(["cp", str(source), str(pipe)])
        try:
            if words is None:
                load(str(pipe))
            else:
                with pytest.raises(Exception) as caught:
                    load(str(pipe))
                assert str(caught.value).startswith(f"File '{pipe}' {words}"), \
                    str(caught.value)
        finally:
            writer.wait(timeout=60)
            pipe.unlink()


def test_another_kinds_pickled_state_is_no_other_version(saved_files):
    objects = {
        "Ovexor": tovel.Ovexor.load(str(saved_files["Ovexor"])),
        "Model": tovel.nn.Model.load(str(saved_files["Model"])),
        "InvertedIndex": search.InvertedIndex.load(
            str(saved_files["InvertedIndex"])),
        "GenerativeModel": tovel.GenerativeModel.load(
            str(saved_files["GenerativeModel"])),
        "SeismicEmbedding": tovel.seismic.SeismicEmbedding.load(
            str(saved_files["SeismicEmbedding"])),
        "SeismicClassifier": tovel.seismic.SeismicClassifier.load(
            str(saved_files["SeismicClassifier"])),
        "DWTA": hashing.DWTA.load(str(saved_files["DWTA"])),
    }
    states = {name: obj.__getstate__() for name, obj in objects.items()}
    # What the two loaders with a version header say of each state.
    told = {"Ovexor": "It holds a saved Ovexor model, not a saved {}.",
            "Model": "It holds a saved model, not a saved {}.",
            "InvertedIndex": "Its version field holds 'velmora::ar::Map', "
                             "which is not a library version.",
            "GenerativeModel": "Its version field holds "
                               "'velmora::tovel::DyadicModel', which is not "
                               "a library version."}
    for name, obj in objects.items():
        for other, state in states.items():
            if other == name:
                continue
            fresh = type(obj).__new__(type(obj))
            with pytest.raises(Exception) as caught:
                fresh.__setstate__(state)
            text = str(caught.value)
            assert "downgrade" not in text, (name, other, text)
            if name in ("Ovexor", "Model") and other in told:
                assert type(caught.value) is ValueError, (name, other, text)
                assert text == told[other].format(LOADERS[name][1]), text


def with_header(data, class_version, version=None):
    """The saved bytes with the class version, and the version text (its
    length with it), replaced."""
    (length,) = struct.unpack_from("<Q", data, 4)
    text = data[12:12 + length] if version is None else version.encode()
    return struct.pack("<IQ", class_version, len(text)) + text + \
        data[12 + length:]


# Older class versions from an older library, newer ones from a newer one.
@pytest.mark.parametrize("name, other_versions", [
    ("Ovexor", [(0, "0.6.12"), (1, "0.6.12"), (4, "0.9.12")]),
    ("Model", [(0, "0.6.12"), (4, "0.6.12"), (7, "0.9.12")])])
def test_a_right_kind_file_of_another_class_version_names_the_versions(
        name, other_versions, saved_files, tmp_path):
    load, kind = LOADERS[name]
    data = saved_files[name].read_bytes()
    path = tmp_path / "other version.bin"
    for class_version, version in other_versions:
        path.write_bytes(with_header(data, class_version, version + "+0a1b2cd"))
        with pytest.raises(ValueError) as caught:
            load(str(path))
        assert str(caught.value) == (
            f"File '{path}' is not a saved {kind} or is damaged: " +
            SENTENCE.format(version)), class_version
        # A version field that is no version: not a file of another version.
        path.write_bytes(with_header(data, class_version, "v0.6.12-0a1b2c"))
        with pytest.raises(ValueError) as caught:
            load(str(path))
        assert str(caught.value) == (
            f"File '{path}' is not a saved {kind} or is damaged: Its version "
            "field holds 'v0.6.12-0a1b2c', which is not a library version."), \
            class_version


def damaged_headers(saved_files):
    """(loader, bytes, class version the header ends up with) of files whose
    header no library version wrote."""
    ovexor = saved_files["Ovexor"].read_bytes()
    model = saved_files["Model"].read_bytes()
    (ovexor_version,) = struct.unpack_from("<I", ovexor, 0)
    (model_version,) = struct.unpack_from("<I", model, 0)
    flipped = bytearray(model)
    flipped[1] ^= 0x01
    return [
        # Half of one headed kind's file given to the other's loader.
        ("Model", ovexor[:len(ovexor) // 2], ovexor_version),
        ("Ovexor", model[:len(model) // 2], model_version),
        # One damaged byte in the class-version field.
        ("Model", bytes(flipped), model_version ^ 0x100),
        # A newer layout than this library writes, from an older library.
        ("Model", with_header(model, model_version + 1, "0.6.12+0a1b2cd"),
         model_version + 1),
    ]


def test_a_damaged_header_is_never_told_to_downgrade(saved_files, tmp_path):
    path = tmp_path / "damaged.bin"
    for name, data, class_version in damaged_headers(saved_files):
        load, kind = LOADERS[name]
        path.write_bytes(data)
        with pytest.raises(ValueError) as caught:
            load(str(path))
        text = str(caught.value)
        assert "downgrade" not in text, (name, text)
        assert text.startswith(
            f"File '{path}' is not a saved {kind} or is damaged: Its class "
            f"version field holds {class_version}, which is "), (name, text)


def test_a_flipped_byte_in_a_seismic_file_is_damage(saved_files, tmp_path):
    path = tmp_path / "seismic.bin"
    for name in ["SeismicEmbedding", "SeismicClassifier"]:
        load, kind = LOADERS[name]
        data = bytearray(saved_files[name].read_bytes())
        data[8] ^= 0x01
        path.write_bytes(bytes(data))
        with pytest.raises(ValueError) as caught:
            load(str(path))
        text = str(caught.value)
        assert "downgrade" not in text, text
        assert text.startswith(
            f"File '{path}' is not a saved {kind} or is damaged: "), text


@pytest.mark.parametrize("name", ["Ovexor", "Model"])
def test_a_version_field_that_is_no_version_is_refused_at_the_current_class_version(
        name, saved_files, tmp_path):
    load, kind = LOADERS[name]
    data = saved_files[name].read_bytes()
    (current,) = struct.unpack_from("<I", data, 0)
    path = tmp_path / "current class version.bin"
    # Another library version writing the current layout is read alike.
    path.write_bytes(with_header(data, current, "0.6.12+0a1b2cd"))
    load(str(path))
    for version in ["v0.6.12-0a1b2c", "vvelmora::ar::", "\x08" * 14]:
        path.write_bytes(with_header(data, current, version))
        with pytest.raises(ValueError) as caught:
            load(str(path))
        text = str(caught.value)
        assert text.startswith(f"File '{path}' is not a saved {kind}"), text
        assert "which is not a library version." in text, text
        assert "downgrade" not in text, text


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
