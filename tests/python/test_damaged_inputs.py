"""Damaged saved forms, pickles and data files: each is refused with a Python
exception that says what is wrong, quickly and in little memory."""
import re
import struct

import numpy as np
import pytest

import _velmora
from _velmora import dataset, hashing
from _velmora.data import transformations as t
from _velmora.tovel import compression, nn
from conftest import dwta_bytes

tovel = _velmora.tovel
types = tovel.types
temporal = tovel.temporal

# Map keys and string values of the archive byte form are XORed with these
# bytes; they are part of the saved-file format.
SCRAMBLE = bytes([0x5A, 0xC3, 0x1E, 0x97, 0x6B, 0xD4, 0x28, 0xF1])
FIRST_APPEARANCE = 0x80000000


def scrambled(text):
    raw = text.encode()
    return struct.pack("<Q", len(raw)) + bytes(
        b ^ SCRAMBLE[i % 8] for i, b in enumerate(raw))


def children(data, key):
    """(start, payload) offsets of the node stored under each occurrence of
    the map key: the node's type word, and the payload after its object
    word."""
    found = []
    encoded = scrambled(key)
    pos = data.find(encoded)
    while pos >= 0:
        start = pos + len(encoded)
        (word,) = struct.unpack_from("<I", data, start)
        at = start + 4
        if word & FIRST_APPEARANCE:
            (length,) = struct.unpack_from("<Q", data, at)
            at += 8 + length
        found.append((start, at + 4))
        pos = data.find(encoded, pos + 1)
    return found


def type_number(data, name):
    """The number the archive gave a node type at its first appearance."""
    name = name.encode()
    at = data.index(struct.pack("<Q", len(name)) + name)
    return struct.unpack_from("<I", data, at - 4)[0] & ~FIRST_APPEARANCE


def raises_with_message(call, error=Exception, match=None):
    with pytest.raises(error) as caught:
        call()
    assert str(caught.value)
    if match is not None:
        assert re.search(match, str(caught.value)), str(caught.value)


def quiet():
    options = tovel.TrainOptions()
    options.verbose = False
    return options


# ---------------------------------------------------------------- null nodes

NULL_ROOTS = [
    bytes(4),
    # A map's type and name, then object id 0.
    struct.pack("<IQ", FIRST_APPEARANCE + 1, 16) + b"velmora::ar::Map" + bytes(4),
]


@pytest.mark.parametrize("state", NULL_ROOTS)
def test_null_roots_are_refused(state):
    raises_with_message(lambda: t.Transformation.deserialize(state),
                        RuntimeError, "null node")
    config = t.SpladeConfig.__new__(t.SpladeConfig)
    raises_with_message(lambda: config.__setstate__(state), RuntimeError, "null node")


def test_a_null_entry_in_a_saved_state_map_is_refused(tmp_path):
    model = tovel.Ovexor(
        data_types={"id": types.categorical(), "day": types.date(),
                    "shop": types.categorical(), "item": types.categorical()},
        target="item", n_target_classes=5,
        temporal_tracking_relationships={
            "id": ("shop", temporal.categorical("shop", 3))},
        options={"input_dim": 1000, "embedding_dimension": 8})
    for who in ["alpha", "beta"]:
        model.index({"id": who, "day": "2022-01-01", "shop": "s", "item": "2"})
    path = tmp_path / "model.bin"
    model.save(str(path))
    data = path.read_bytes()

    # One user's item list (its timestamps lie under the same key) is
    # replaced by a null node; the list chosen does not introduce its type.
    items_type = type_number(data, "velmora::ar::Value<std::vector<uint32_t>>")
    places = [(key, start, payload) for key in ["alpha", "beta"]
              for start, payload in children(data, key)
              if struct.unpack_from("<I", data, start)[0] == items_type]
    key, start, payload = places[0]
    (count,) = struct.unpack_from("<Q", data, payload)
    damaged = data[:start] + bytes(4) + data[payload + 8 + 4 * count:]
    path.write_bytes(damaged)
    raises_with_message(lambda: tovel.Ovexor.load(str(path)), RuntimeError,
                        f"^File '{re.escape(str(path))}' is not a saved Ovexor "
                        f"model or is damaged: Map holds a null node for key "
                        f"'{key}'.$")


@pytest.mark.parametrize("take", [1, 2])
def test_a_stored_name_that_swallows_the_file_is_quoted_short(tmp_path, take):
    # One changed length field: the root's type name runs to the end of the
    # file (or half of it), bytes of every kind; it is quoted escaped and cut.
    model = tovel.Ovexor("svm", 3, 10, options={"embedding_dimension": 8})
    path = tmp_path / "model.bin"
    model.save(str(path))
    data = bytearray(path.read_bytes())
    name = b"velmora::ar::Map"
    at = data.index(struct.pack("<Q", len(name)) + name)
    length = (len(data) - at - 8) // take
    struct.pack_into("<Q", data, at, length)
    path.write_bytes(bytes(data))
    with pytest.raises(RuntimeError) as caught:
        tovel.Ovexor.load(str(path))
    text = str(caught.value)
    assert text.startswith(
        f"File '{path}' is not a saved Ovexor model or is damaged: Trying to "
        "load an unregistered polymorphic type (velmora::ar::Map")
    assert re.search(r"\)\.\.\. \(\d+ bytes\)\.$", text), text
    assert len(text) < 400


def test_damaged_text_quoted_in_a_message_is_readable():
    # A map whose "type" string holds the byte ff, which is no UTF-8.
    name = b"velmora::ar::Value<std::string>"
    form = (struct.pack("<IQ", FIRST_APPEARANCE + 1, 16) + b"velmora::ar::Map"
            + struct.pack("<IQ", FIRST_APPEARANCE + 1, 1) + scrambled("type")
            + struct.pack("<IQ", FIRST_APPEARANCE + 2, len(name)) + name
            + struct.pack("<IQ", FIRST_APPEARANCE + 2, 1) + bytes([0xFF ^ SCRAMBLE[0]]))
    raises_with_message(lambda: t.Transformation.deserialize(form), RuntimeError,
                        "^Invalid transformation type '\ufffd'")


# ------------------------------------------------------- unbounded settings

def text_classifier(n_classes=4):
    return tovel.Ovexor(
        data_types={"text": types.text(), "label": types.categorical()},
        target="label", n_target_classes=n_classes, integer_target=True,
        options={"input_dim": 100, "embedding_dimension": 8})


def test_a_sparsity_leaving_no_active_neuron_is_refused(tmp_path):
    path = tmp_path / "model.bin"
    text_classifier().save(str(path))
    data = bytearray(path.read_bytes())
    places = children(bytes(data), "sparsity")
    assert places
    for _, payload in places:
        struct.pack_into("<f", data, payload, 0.001)
    path.write_bytes(bytes(data))
    raises_with_message(lambda: tovel.Ovexor.load(str(path)), ValueError,
                        "leaves no active neuron")


@pytest.mark.parametrize("fields, message", [
    (dict(num_tables=1 << 30), "num_hashes 2147483648 does not fit"),
    (dict(rng=0), "range 0 is not"),
    (dict(rng=12), "range 12 is not"),
    (dict(rng=24), "range 24 is not"),
    (dict(binsize=0), "binsize 0 is not"),
    (dict(binsize=3), "binsize 3 is not"),
    (dict(bin_map=(0, 1, 4)), "bin map holds bin 4"),
    (dict(positions=(3, 4, 0)), "positions hold 4"),
    (dict(input_dim=0, permutations=0, bin_map=(), positions=()), "at least 1"),
])
def test_dwta_fields_are_checked_against_each_other(tmp_path, fields, message):
    state = dwta_bytes(**fields)
    path = tmp_path / "dwta"
    path.write_bytes(state)
    raises_with_message(lambda: hashing.DWTA.load(str(path)), ValueError, message)
    fn = hashing.DWTA.__new__(hashing.DWTA)
    raises_with_message(lambda: fn.__setstate__(state), ValueError, message)


@pytest.mark.parametrize("state", [
    struct.pack("<5I", 0, 1 << 31, 1, 0, 0),
    struct.pack("<5I", 0, 0xFFFFFFFF, 1, 0, 0),
    struct.pack("<9If", 1, 1 << 31, 1, 1, 3, 1, 5, 1, 0, 1.0),
])
def test_compressed_sizes_past_the_limit_are_refused(state):
    raises_with_message(
        lambda: compression.decompress(np.frombuffer(state, dtype=np.int8)),
        ValueError, "at most 2147483647")


# ------------------------------------------------- saved parts that agree

AGREEING_OPTIONS = {"input_dim": 100, "embedding_dimension": 8}


def saved_model(kind):
    """The file of a small untrained model of one kind."""
    text = types.text()
    models = {
        "text": lambda: tovel.Ovexor(
            data_types={"text": text, "label": types.categorical()},
            target="label", n_target_classes=4, options=AGREEING_OPTIONS),
        "tabular": lambda: tovel.Ovexor(
            data_types={"text": text, "cat": types.categorical(),
                        "label": types.categorical()},
            target="label", n_target_classes=4, integer_target=True,
            options=AGREEING_OPTIONS),
        "regression": lambda: tovel.Ovexor(
            data_types={"text": text, "y": types.numerical(range=(0, 10))},
            target="y", n_target_classes=20, options=AGREEING_OPTIONS),
        "mach": lambda: tovel.Ovexor(
            data_types={"text": text, "label": types.categorical()},
            target="label", n_target_classes=20, integer_target=True,
            options={"extreme_classification": True, "extreme_output_dim": 50,
                     "extreme_num_hashes": 2, **AGREEING_OPTIONS}),
        "sequence": lambda: tovel.Ovexor(
            data_types={"text": text,
                        "seq": types.sequence(delimiter=" ", max_length=4)},
            target="seq", n_target_classes=10, options=AGREEING_OPTIONS),
        "temporal": lambda: tovel.Ovexor(
            data_types={"id": types.categorical(), "day": types.date(),
                        "text": text, "item": types.categorical()},
            target="item", n_target_classes=4,
            temporal_tracking_relationships={
                "id": ("item", temporal.categorical("item", 2))},
            options=AGREEING_OPTIONS),
    }
    return models[kind]().__getstate__()


def stored_names(data, name):
    """Offsets of every stored copy of a name: scrambled string values, and
    the plain entries of string lists."""
    found = []
    for encoded in [scrambled(name),
                    struct.pack("<Q", len(name)) + name.encode()]:
        at = data.find(encoded)
        while at >= 0:
            found.append((at, encoded))
            at = data.find(encoded, at + 1)
    return found


def other_name(name):
    """As long as the name, and internal when the name is."""
    at = len(name) - 3 if name.endswith("__") else len(name) - 1
    return name[:at] + ("x" if name[at] != "x" else "y") + name[at + 1:]


def refused_at_load(data, *names):
    path_free = tovel.Ovexor.__new__(tovel.Ovexor)
    with pytest.raises(ValueError) as caught:
        path_free.__setstate__(data)
    message = str(caught.value)
    assert message
    # It quotes the name, or the setting in which a saved copy differs.
    if names:
        assert (any(f"'{name}'" in message for name in names)
                or " differs in '" in message), message


# Every stored copy of each name, renamed alone, is refused: a column name
# (user or internal) or a state key the chains must agree on. Not here: a
# target column read only by the label transformation (the file names it
# nowhere else), and a temporal step's item column in the chain that only
# reads history (that chain never reads the column).
RENAMED = {
    "text": ["text", "label", "__featurized_input_indices__",
             "__featurized_input_values__", "__labels__", "__label_vocab__"],
    "tabular": ["text", "cat", "__text_tokenized__", "__tabular_columns__",
                "__featurized_input_indices__", "__featurized_input_values__",
                "__labels__"],
    "regression": ["text", "__featurized_input_indices__", "__labels__"],
    "mach": ["text", "label", "__featurized_input_indices__",
             "__mach_labels__", "__mach_doc_ids__"],
    "sequence": ["text", "seq", "__text_tokenized__", "__sequential_target__",
                 "__labels__", "__featurized_input_values__",
                 "__recurrent_vocab__"],
    "temporal": ["id", "day", "__day_date__", "__timestamp__",
                 "__categorical_temporal_0__"],
}


@pytest.mark.parametrize("kind", sorted(RENAMED))
def test_a_renamed_column_or_state_key_is_refused_at_load(kind):
    data = saved_model(kind)
    tovel.Ovexor.__new__(tovel.Ovexor).__setstate__(data)
    for name in RENAMED[kind]:
        copies = stored_names(data, name)
        assert copies, name
        new = other_name(name)
        for at, encoded in copies:
            replacement = (scrambled(new) if encoded == scrambled(name)
                           else encoded[:8] + new.encode())
            damaged = data[:at] + replacement + data[at + len(encoded):]
            refused_at_load(damaged, name, new)


# Each stored copy of a setting, changed alone, is refused: dimensions that
# must match the network or the other chain, and the settings of which the
# file keeps a second copy.
CHANGED = [
    ("text", "max_vocab_size", "<Q", 5),
    ("tabular", "hash_range", "<Q", 99),
    ("regression", "num_bins", "<Q", 21),
    ("regression", "min", "<f", 1.0),
    ("regression", "binsize", "<f", 0.25),
    ("sequence", "max_vocab_size", "<Q", 11),
    ("sequence", "max_tokens", "<Q", 5),
    ("sequence", "target_vocab_size", "<Q", 11),
    ("sequence", "max_seq_len", "<Q", 5),
]


@pytest.mark.parametrize("kind, key, form, value", CHANGED)
def test_a_changed_dimension_or_copied_setting_is_refused_at_load(
        kind, key, form, value):
    data = saved_model(kind)
    places = children(data, key)
    assert places
    for _, payload in places:
        damaged = bytearray(data)
        struct.pack_into(form, damaged, payload, value)
        refused_at_load(bytes(damaged))


def trained_sequence_model(tmp_path):
    """A sequence model trained once, so its state holds the target
    vocabulary: 6 of the 10 tokens it may hold."""
    path = tmp_path / "sequence.csv"
    path.write_text("text,seq\n" + "".join(
        f"w{i} x,t{i % 6} t{(i + 3) % 6}\n" for i in range(40)))
    model = tovel.Ovexor(
        data_types={"text": types.text(),
                    "seq": types.sequence(delimiter=" ", max_length=4)},
        target="seq", n_target_classes=10, options=AGREEING_OPTIONS)
    model.train(dataset.FileDataSource(str(path)), 0.01, 1, options=quiet())
    return model, model.__getstate__()


# The vocabulary and the two lookups that fill it must allow exactly the 10
# tokens the model scores per position: 2^24 + 10 made every prediction
# reserve room for 16 million tokens, 2^32 + 10 narrows to 10, and 8 wrapped
# decoded ids.
@pytest.mark.parametrize("value", [2**24 + 10, 2**32 + 10, 8])
def test_a_target_vocabulary_unlike_the_models_classes_is_refused_at_load(
        tmp_path, value):
    model, data = trained_sequence_model(tmp_path)
    loaded = tovel.Ovexor.__new__(tovel.Ovexor)
    loaded.__setstate__(data)
    sample = {"text": "w3 x"}
    assert loaded.predict(sample) == model.predict(sample)
    places = children(data, "max_vocab_size")
    assert len(places) == 3
    for _, payload in places:
        damaged = bytearray(data)
        struct.pack_into("<Q", damaged, payload, value)
        refused_at_load(bytes(damaged))


# A lookup of the target without its maximum (one flipped bit in its key
# suffices), or a position encoding over other than max_length positions, is
# refused at load, not by the first prediction: trained or not, as a pickle
# and as a file, which the refusal names.
def _renamed_max_vocab_size(data):
    encoded = scrambled("max_vocab_size")
    at = data.find(encoded)
    while at >= 0:
        damaged = bytearray(data)
        damaged[at + len(encoded) - 1] ^= 0x01
        yield bytes(damaged)
        at = data.find(encoded, at + 1)


def _other_max_tokens(data):
    for _, payload in children(data, "max_tokens"):
        for value in (3, 5, 2**63 + 4):
            damaged = bytearray(data)
            struct.pack_into("<Q", damaged, payload, value)
            yield bytes(damaged)


@pytest.mark.parametrize("damages", [_renamed_max_vocab_size, _other_max_tokens])
@pytest.mark.parametrize("trained", [False, True])
def test_a_target_encoding_unlike_the_constructors_is_refused_at_load(
        tmp_path, damages, trained):
    if trained:
        model, data = trained_sequence_model(tmp_path)
    else:
        model = tovel.Ovexor(
            data_types={"text": types.text(),
                        "seq": types.sequence(delimiter=" ", max_length=4)},
            target="seq", n_target_classes=10, options=AGREEING_OPTIONS)
        data = model.__getstate__()
    path = tmp_path / "sequence.model"
    model.save(str(path))
    saved = path.read_bytes()
    assert len(list(damages(data))) >= 2
    for damaged in damages(data):
        refused_at_load(damaged)
    for damaged in damages(saved):
        path.write_bytes(damaged)
        with pytest.raises(ValueError) as caught:
            tovel.Ovexor.load(str(path))
        assert str(caught.value).startswith(
            f"File '{path}' is not a saved Ovexor model or is damaged: ")


# The serialisation library's hints for a damaged file come after its path
# and "is damaged", like its other messages: a type name no class answers to
# (model builder), a node that is no map where a map is read (generative,
# model, model builder), a pointer stored in its non-polymorphic form
# (generative).
def _unregistered_type(data):
    at = data.index(b"velmora::ar::Map")
    return data[:at + 8] + b"X" + data[at + 9:]


def _value_for_a_map(load, path):
    """The first map node that, read as an integer, a loader then reads as
    a map."""
    def damage(data):
        value = struct.pack("<I", type_number(data, "velmora::ar::Value<uint64_t>"))
        word = struct.pack("<I", type_number(data, "velmora::ar::Map"))
        at = data.find(word)
        while at >= 0:
            damaged = data[:at] + value + data[at + 4:]
            path.write_bytes(damaged)
            try:
                load(str(path))
            except Exception as error:
                if "'get' can only be called on Map archives." in str(error):
                    return damaged
            at = data.find(word, at + 1)
        raise AssertionError("no map node is read as a map")
    return damage


def _non_polymorphic_backend(data):
    return struct.pack("<I", 0x40000000) + data[4:]


def _ovexor_file(path):
    tovel.Ovexor(
        data_types={"text": types.text(), "label": types.categorical()},
        target="label", n_target_classes=3, integer_target=True,
        options=AGREEING_OPTIONS).save(str(path))
    return path


@pytest.mark.parametrize("kind, make, damage, hint", [
    ("Ovexor model", lambda w, p: _ovexor_file(p), lambda load, p: _unregistered_type,
     "Make sure your type is registered"),
    ("generative model", lambda w, p: w("dyadic", 16),
     _value_for_a_map, "'get' can only be called on Map archives."),
    ("model", lambda w, p: w(), _value_for_a_map,
     "'get' can only be called on Map archives."),
    ("Ovexor model", lambda w, p: _ovexor_file(p), _value_for_a_map,
     "'get' can only be called on Map archives."),
    ("generative model", lambda w, p: w("contextual", 16),
     lambda load, p: _non_polymorphic_backend,
     "Cannot load a polymorphic type that is not default constructable"),
])
def test_serialisation_hints_name_the_damaged_file(
        tmp_path, write_model, write_generative, kind, make, damage, hint):
    def write(*args):
        return write_model(*args) if kind == "model" else write_generative(*args)
    load = {"Ovexor model": tovel.Ovexor.load, "model": nn.Model.load,
            "generative model": tovel.GenerativeModel.load}[kind]
    path = make(write, tmp_path / "saved.bin")
    damaged = tmp_path / "damaged.bin"
    damaged.write_bytes(damage(load, damaged)(path.read_bytes()))
    with pytest.raises(RuntimeError) as caught:
        load(str(damaged))
    text = str(caught.value)
    assert text.startswith(f"File '{damaged}' is not a saved {kind} or is "
                           "damaged: "), text
    assert hint in text, text


# ----------------------------------------------------------- trailing bytes

def ovexor_file(tmp_path):
    path = tmp_path / "ovexor.bin"
    text_classifier().save(str(path))
    return path


def dataset_file(tmp_path):
    path = tmp_path / "data.bin"
    dataset.TovelDataset([dataset.TovelBatch([dataset.make_dense_vector([1.0])])]).save(str(path))
    return path


def dwta_file(tmp_path):
    path = tmp_path / "dwta.bin"
    path.write_bytes(dwta_bytes())
    return path


def file_loads(write_model):
    return [
        (ovexor_file, tovel.Ovexor.load),
        (lambda tmp: write_model(), nn.Model.load),
        (dwta_file, hashing.DWTA.load),
        (dataset_file, dataset.TovelDataset.load),
    ]


def test_bytes_after_a_saved_file_are_refused(tmp_path, write_model):
    for write, load in file_loads(write_model):
        path = write(tmp_path)
        load(str(path))
        path.write_bytes(path.read_bytes() + b"\x00\x01\x02")
        raises_with_message(lambda: load(str(path)), ValueError,
                            f"^File '{re.escape(str(path))}' is not a saved "
                            ".+ or is damaged: Unexpected 3 bytes after the "
                            "saved object.$")


def test_bytes_after_a_pickle_or_byte_form_are_refused(tmp_path, write_model):
    vocab = tmp_path / "vocab.txt"
    vocab.write_text("\n".join(["[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]", "a"]) + "\n")
    splade_model = write_model("splade.bin", dims=(6, 4, 6))
    pickled = [
        text_classifier(),
        nn.Model.load(str(write_model())),
        hashing.DWTA.load(str(dwta_file(tmp_path))),
        t.VariableLengthConfig(),
        t.SpladeConfig(str(splade_model), str(vocab)),
    ]
    for obj in pickled:
        state = obj.__getstate__()
        fresh = type(obj).__new__(type(obj))
        raises_with_message(lambda: fresh.__setstate__(state + b"\x00"), ValueError,
                            "^Unexpected 1 bytes after the saved object.$")

    # A damaged stream may apply a state that is no bytes, or apply it to the
    # class itself: the refusal names types and never quotes the state.
    big = b"\x07" * 1_000_000
    for obj in pickled:
        cls = type(obj)
        fresh = cls.__new__(cls)
        for call in [lambda: fresh.__setstate__((big,)),
                     lambda: fresh.__setstate__(bytearray(big)),
                     lambda: fresh.__setstate__(big, big),
                     lambda: fresh.__setstate__(),
                     lambda: cls.__setstate__(big),
                     lambda: cls.__setstate__(big, big)]:
            with pytest.raises(TypeError) as caught:
                call()
            message = str(caught.value)
            # Named as the call, with what is wrong, not as a list of forms.
            assert message.startswith(f"{cls.__name__}.__setstate__()"), message
            assert "incompatible" not in message
            assert len(message) < 300
        fresh.__setstate__(obj.__getstate__())   # still builds afterwards

    form = t.ToTokens("a", "out", dim=10).serialize()
    raises_with_message(lambda: t.Transformation.deserialize(form + b"\x00\x00"),
                        ValueError, "^Unexpected 2 bytes after the saved object.$")
    for scheme in ["dragon", "count_sketch"]:
        array = compression.compress(np.ones(10, dtype=np.float32), scheme, 0.5, 1, 2)
        longer = np.concatenate([array, np.zeros(4, dtype=np.int8)])
        raises_with_message(lambda: compression.decompress(longer), ValueError,
                            "^Unexpected 4 bytes after the saved object.$")


# ------------------------------------------------------------------- text

def test_non_finite_values_in_data_files_are_refused(tmp_path):
    for text in [b"1 3:inf\n", b"1 3:1e999\n", b"0 2:-inf\n"]:
        path = tmp_path / "data.svm"
        path.write_bytes(b"0 1:0.5\n" + text)
        raises_with_message(lambda: dataset.load_tovel_svm_dataset(str(path), 2),
                            ValueError, "non-finite")
    for value in [b"-5", b"-1"]:
        path = tmp_path / "data.ct"
        path.write_bytes(b"1\t" + value + b"\t3\n")
        raises_with_message(
            lambda: dataset.load_click_through_dataset(str(path), 2, 1, 1),
            ValueError, "log\\(1 \\+ value\\) is not finite")
    # Infinity and a value past float's range are refused as every
    # numerical cell refuses them.
    for value, reason in [(b"inf", "inf is not a finite number."),
                          (b"1e999", "1e999 is outside the range of a 32-bit "
                                     "float.")]:
        path = tmp_path / "data.ct"
        path.write_bytes(b"1\t" + value + b"\t3\n")
        raises_with_message(
            lambda: dataset.load_click_through_dataset(str(path), 2, 1, 1),
            ValueError, re.escape(f"in column '1': {reason}"))


def test_an_out_of_range_number_names_its_cell(tmp_path):
    model = tovel.Ovexor(
        data_types={"x": types.numerical(range=(0, 1)), "label": types.categorical()},
        target="label", n_target_classes=2, integer_target=True,
        options={"input_dim": 100, "embedding_dimension": 8})
    path = tmp_path / "train.csv"
    path.write_text("x,label\n0.5,1\n1e999,0\n")
    raises_with_message(
        lambda: model.train(dataset.FileDataSource(str(path)), 0.01, 1, options=quiet()),
        ValueError, "^Invalid row '1e999' in column 'x': 1e999 is outside the "
        "range of a 32-bit float. In file '" + re.escape(str(path))
        + "', line 3.$")


def test_a_loss_naming_a_missing_computation_is_refused(write_model):
    path = write_model()
    data = bytearray(path.read_bytes())
    # The loss's label name gets another last letter; the model has only
    # computations named tensor_<number>.
    string_type = type_number(bytes(data), "velmora::ar::Value<std::string>")
    for start, payload in children(bytes(data), "labels"):
        if struct.unpack_from("<I", data, start)[0] & ~FIRST_APPEARANCE == string_type:
            (length,) = struct.unpack_from("<Q", data, payload)
            data[payload + 8 + length - 1] = ord("x") ^ SCRAMBLE[(length - 1) % 8]
    path.write_bytes(bytes(data))
    raises_with_message(lambda: nn.Model.load(str(path)), ValueError,
                        f"^File '{re.escape(str(path))}' is not a saved model "
                        r"or is damaged: Saved loss names computation "
                        r"'tensor_\d*x', which the model does not hold.$")
