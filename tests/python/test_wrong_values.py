"""Wrong values from Python: every refusal names the argument or option and
what it must be, in words of this library, never of C++ or the binding
layer. Sizes past memory are refused as a MemoryError naming them, in a
child whose address space is capped, so nothing large is ever allocated."""

import json
import math
import os
import sys

import numpy as np
import pytest

import _velmora
from child_env import child_env, run_child

tovel = _velmora.tovel
types = tovel.types
dataset = _velmora.dataset
data = _velmora.data
hashing = _velmora.hashing
compression = tovel.compression
seismic = tovel.seismic
MachConfig = tovel.MachConfig

INTERNALS = ("vector::", "_M_range_check", "basic_filebuf",
             "Unable to cast Python instance", "PYBIND11_")


def assert_clear(error, words):
    text = str(error)
    for word in words:
        assert word in text, (text, word)
    for marker in INTERNALS:
        assert marker not in text, text
    assert text not in ("std::bad_alloc", "vector", "")


def small_ovexor(options):
    settings = {"input_dim": 1000, "embedding_dimension": 16}
    settings.update(options)
    return tovel.Ovexor(
        data_types={"text": types.text(), "label": types.categorical()},
        target="label", n_target_classes=4, integer_target=True,
        options=settings)


def set_option(name, value):
    setattr(tovel.TrainOptions(), name, value)


def one_batch_dataset():
    return dataset.TovelDataset(
        [dataset.TovelBatch([dataset.make_dense_vector([1.0])])])


def mach_config():
    return (MachConfig().text_col("text").id_col("id").n_buckets(10)
            .emb_dim(4).text_feature_dim(10))


COUNT64 = "None or an integer from 1 to 18446744073709551615"
COUNT32 = "None or an integer from 1 to 4294967295"
UINT32 = "an integer from 0 to 4294967295"

CASES = [
    # The options record of Ovexor.train: every field names itself.
    (lambda: set_option("max_in_memory_batches", 0), ValueError,
     ["TrainOptions.max_in_memory_batches", COUNT64, "got 0"]),
    (lambda: set_option("max_in_memory_batches", -1), ValueError,
     ["TrainOptions.max_in_memory_batches", COUNT64, "got -1"]),
    (lambda: set_option("max_in_memory_batches", 2**64), ValueError,
     ["TrainOptions.max_in_memory_batches", COUNT64]),
    (lambda: set_option("max_in_memory_batches", "3"), TypeError,
     ["TrainOptions.max_in_memory_batches", COUNT64, "got '3'"]),
    (lambda: set_option("batch_size", 2**64 - 1), ValueError,
     ["TrainOptions.batch_size", COUNT32, "got 18446744073709551615"]),
    (lambda: set_option("batch_size", 2**32), ValueError,
     ["TrainOptions.batch_size", COUNT32]),
    (lambda: set_option("batch_size", 1.5), TypeError,
     ["TrainOptions.batch_size", COUNT32, "got 1.5"]),
    (lambda: set_option("steps_per_validation", -1), ValueError,
     ["TrainOptions.steps_per_validation", "None or " + UINT32]),
    (lambda: set_option("logging_interval", "often"), TypeError,
     ["TrainOptions.logging_interval", "None or " + UINT32]),
    (lambda: set_option("verbose", "yes"), TypeError,
     ["TrainOptions.verbose", "a bool"]),
    (lambda: set_option("shuffle_config", 3), TypeError,
     ["TrainOptions.shuffle_config", "ShuffleConfig"]),
    # The options dictionary of the constructors.
    (lambda: small_ovexor({"input_dim": -1}), ValueError,
     ["Option 'input_dim'", UINT32, "got -1"]),
    (lambda: small_ovexor({"input_dim": 2**40}), ValueError,
     ["Option 'input_dim'", UINT32, "got 1099511627776"]),
    (lambda: small_ovexor({"hidden": [2**31]}), ValueError,
     ["Option 'hidden'", "integers from -2147483648 to 2147483647"]),
    (lambda: small_ovexor({"name": "\ud800"}), ValueError,
     ["Option 'name'", "UTF-8"]),
    (lambda: small_ovexor({"\ud800": 1}), ValueError,
     ["Keys of parameters map", "UTF-8"]),
    # Containers past their end, and their constructors.
    (lambda: one_batch_dataset()[5], IndexError,
     ["Invalid index 5 for a TovelDataset of 1 batches."]),
    (lambda: one_batch_dataset().get(1), IndexError,
     ["Invalid index 1 for a TovelDataset of 1 batches."]),
    (lambda: one_batch_dataset()[0][5], IndexError,
     ["Invalid index 5 for a TovelBatch of 1 vectors."]),
    (lambda: dataset.TovelBatch([1, 2]), TypeError,
     ["'vectors' must be an iterable of TovelVector, but item 0 is a 'int' object."]),
    (lambda: dataset.TovelDataset([1]), TypeError,
     ["'batches' must be an iterable of TovelBatch, but item 0 is a 'int' object."]),
    (lambda: dataset.from_numpy(np.array(1.0, dtype=np.float32), 1),
     ValueError, ["0-dimensional"]),
    # No vector to compress: numpy would read None as one NaN.
    (lambda: compression.compress(None, "dragon", 0.5, 1, 10), TypeError,
     ["argument 'data' must be a numpy array of float32, got None"]),
    # Count sketches of no rows or of a density that cannot be meant.
    (lambda: compression.compress(np.ones(8), "count_sketch", 0.5, 1, 0),
     ValueError, ["Count sketch compression needs a sample_population_size "
                  "of at least 1."]),
    (lambda: compression.compress(np.ones(8), "count_sketch", 0.0, 1, 2),
     ValueError, ["Count sketch compression needs a finite "
                  "compression_density above 0; got 0."]),
    (lambda: compression.compress(np.ones(8), "count_sketch", -1.0, 1, 2),
     ValueError, ["compression_density above 0; got -1."]),
    (lambda: compression.compress(np.ones(8), "count_sketch", math.nan, 1, 2),
     ValueError, ["compression_density above 0; got nan."]),
    (lambda: compression.decompress(7), ValueError,
     ["compressed_vector must be a one-dimensional array of bytes",
      "0 dimensions"]),
    (lambda: compression.concat([7]), ValueError,
     ["each of compressed_vectors must be a one-dimensional array of bytes"]),
    # MACH settings whose model could be saved but never loaded.
    (lambda: mach_config().n_buckets(0).build(), ValueError,
     ["Invalid parameter: n_buckets must be greater than 0."]),
    (lambda: mach_config().emb_dim(0).build(), ValueError,
     ["Invalid parameter: emb_dim must be greater than 0."]),
    (lambda: mach_config().text_feature_dim(0).build(), ValueError,
     ["Invalid parameter: text_feature_dim must be greater than 0."]),
    (lambda: mach_config().n_buckets(2**32).build(), ValueError,
     ["Invalid parameter: n_buckets must be at most 4294967295."]),
    (lambda: mach_config().emb_dim(2**32).build(), ValueError,
     ["Invalid parameter: emb_dim must be at most 4294967295."]),
    (lambda: mach_config().n_hashes(11).build(), ValueError,
     ["Invalid parameter: n_hashes must be at most n_buckets (10), got 11."]),
    (lambda: mach_config().n_hashes(2**31).build(), ValueError,
     ["Invalid parameter: n_hashes must be at most n_buckets (10), got "
      "2147483648."]),
]


@pytest.mark.parametrize("call, error, words", CASES)
def test_wrong_values_are_named(call, error, words):
    with pytest.raises(error) as raised:
        call()
    assert type(raised.value) is error
    assert_clear(raised.value, words)


def test_a_refused_option_keeps_the_value_before():
    options = tovel.TrainOptions()
    options.batch_size, options.max_in_memory_batches = 64, 3
    for name in ("batch_size", "max_in_memory_batches"):
        with pytest.raises(ValueError):
            setattr(options, name, 0)
    assert (options.batch_size, options.max_in_memory_batches) == (64, 3)
    options.batch_size = options.max_in_memory_batches = None
    assert options.batch_size is None and options.max_in_memory_batches is None


@pytest.fixture
def docs(tmp_path):
    path = tmp_path / "docs.csv"
    path.write_text("id,text\n" + "".join(
        f"{i},alpha{i} beta{i} gamma{i % 3}\n" for i in range(20)))
    return str(path)


def test_keyword_options_of_training_name_themselves(docs):
    retriever = mach_config().build()
    cases = [
        (dict(batch_size="x"), TypeError,
         "batch_size must be an integer from 0 to 18446744073709551615, got "
         "'x'."),
        (dict(max_in_memory_batches=-2), ValueError,
         "max_in_memory_batches must be an integer from 0 to "
         "18446744073709551615, got -2."),
        (dict(verbose="loud"), TypeError, "verbose must be a bool, got 'loud'."),
        (dict(delimiter=";;"), ValueError,
         "delimiter must be a single character, got ';;'."),
    ]
    for kwargs, error, message in cases:
        with pytest.raises(error) as raised:
            retriever.train(docs, 0.01, 1, **kwargs)
        assert str(raised.value) == message
        assert_clear(raised.value, [])


def test_keyword_options_of_ovexor_training_name_themselves(tmp_path):
    path = tmp_path / "train.csv"
    path.write_text("text,label\n" + "".join(
        f"word{i % 5} other{i % 3},{i % 4}\n" for i in range(40)))
    model = small_ovexor({})
    options = tovel.TrainOptions()
    options.verbose = False
    cases = [
        (dict(splade_config=3), TypeError,
         "splade_config must be an instance of SpladeConfig, got 3."),
        (dict(use_splade_in_validation="x"), TypeError,
         "use_splade_in_validation must be a bool, got 'x'."),
    ]
    for kwargs, error, message in cases:
        with pytest.raises(error) as raised:
            model.train(dataset.FileDataSource(str(path)), 0.01, 1,
                        options=options, **kwargs)
        assert str(raised.value) == message


def test_results_of_python_subclasses_name_the_method():
    class Words(dataset.DataSource):
        def __init__(self, batch):
            dataset.DataSource.__init__(self)
            self.batch = batch

        def next_batch(self, target_batch_size):
            batch, self.batch = self.batch, None
            return batch

        def next_line(self):
            return None

        def resource_name(self):
            return "words"

        def restart(self):
            pass

    for batch in ([1, 2], "1 0:1"):
        with pytest.raises(TypeError) as raised:
            dataset.load_tovel_svm_dataset(Words(batch), 2)
        assert str(raised.value) == ("DataSource.next_batch must return None "
                                     "or a list of values, each a string.")


def test_no_subcubes_are_refused_naming_them():
    embedding = seismic.SeismicEmbedding(16, 4, 8, "small", 2)
    for call in (embedding.embeddings_for_patches,
                 embedding.forward_finetuning):
        with pytest.raises(ValueError) as raised:
            call(np.zeros((0, 64, 8), np.float32))
        assert str(raised.value) == ("subcubes must hold at least one "
                                     "subcube, got an array of 0.")


def test_a_sample_larger_than_the_vector_samples_the_vector():
    x = np.arange(1, 101, dtype=np.float32) * np.where(
        np.arange(100) % 2, 1, -1).astype(np.float32)
    # More draws than entries: the whole vector is the sample, so the
    # threshold is the exact tenth largest magnitude, whatever the count.
    outs = [compression.compress(x, "dragon", 0.1, 7, size)
            for size in (101, 2**31, 2**32 - 1)]
    assert all(np.array_equal(out, outs[0]) for out in outs)
    out = compression.decompress(outs[0])
    kept = out != 0
    assert kept.any() and np.array_equal(out[kept], x[kept])
    assert np.all(np.abs(x[kept]) > 90)
    # A sample no larger than the vector draws as before.
    assert np.array_equal(compression.compress(x, "dragon", 0.5, 7, 100),
                          compression.compress(x, "dragon", 0.5, 7, 100))


# Each call asks for about 2^31 elements of something, with the address
# space capped a gigabyte above what the interpreter holds: each must fail
# at once as a MemoryError naming the sizes.
_PAST_MEMORY_CHILD = r"""
import json, resource, sys
import _velmora
from _velmora import data, hashing
tovel = _velmora.tovel
types = tovel.types
seismic = tovel.seismic
folder = sys.argv[1]

def ovexor(n_target_classes=4, **options):
    settings = {"input_dim": 1000, "embedding_dimension": 16}
    settings.update(options)
    return tovel.Ovexor(
        data_types={"text": types.text(), "label": types.categorical()},
        target="label", n_target_classes=n_target_classes,
        integer_target=True, options=settings)

retriever = (tovel.MachConfig().text_col("text").id_col("id").n_buckets(10)
             .emb_dim(4).text_feature_dim(100).build())
with open(f"{folder}/docs.csv", "w") as f:
    f.write("id,text\n1,alpha beta\n2,gamma delta\n")
retriever.coldstart(data.TransformedIterator(
    data.CsvIterator(f"{folder}/docs.csv", ","),
    data.transformations.ToTokenArrays("id", "id", ":", 4294967295)),
    [], ["text"], 0.01, 1, verbose=False)
cols = data.columns
upvotes = data.ColumnMap({"text": cols.StringColumn(["alpha"]),
                          "id": cols.TokenColumn([1], dim=4294967295)})
sources = data.ColumnMap({"text": cols.StringColumn(["alpha"])})
targets = data.ColumnMap({"text": cols.StringColumn(["gamma delta"])})
embedding = seismic.SeismicEmbedding(16, 4, 8, "small", 2)
with open(f"{folder}/labels.csv", "w") as f:
    f.write("text,label\n")
    for i in range(200):
        f.write(f"w{i % 20}x{i % 3} common{i % 9},{i % 20}\n")
mach = ovexor(n_target_classes=20, extreme_classification=True,
              extreme_output_dim=50, extreme_num_hashes=2, rlhf=True)
quiet = tovel.TrainOptions()
quiet.verbose = False
mach.train(_velmora.dataset.FileDataSource(f"{folder}/labels.csv"),
           learning_rate=0.01, epochs=1, options=quiet)
big = 2**31

calls = {
    "SignedRandomProjection": lambda: hashing.SignedRandomProjection(big, 4, 4),
    "Ovexor input_dim": lambda: ovexor(input_dim=big),
    "Ovexor embedding_dimension": lambda: ovexor(embedding_dimension=big),
    "Ovexor n_target_classes": lambda: ovexor(n_target_classes=big),
    "MachConfig": lambda: tovel.MachConfig().text_col("text").id_col("id")
        .text_feature_dim(big).emb_dim(64).build(),
    "SeismicEmbedding": lambda: seismic.SeismicEmbedding(16, 4, big, "small", 2),
    "SeismicClassifier": lambda: seismic.SeismicClassifier(embedding, big),
    "upvote n_upvote_samples": lambda: retriever.upvote(
        upvotes, n_upvote_samples=big),
    "upvote n_balancing_samples": lambda: retriever.upvote(
        upvotes, n_balancing_samples=big),
    "associate n_association_samples": lambda: retriever.associate(
        sources, targets, 4, n_association_samples=big),
    "associate n_balancing_samples": lambda: retriever.associate(
        sources, targets, 4, n_balancing_samples=big),
    "Ovexor upvote n_upvote_samples": lambda: mach.upvote(
        [("w5x0", 5)], n_upvote_samples=big),
    "Ovexor upvote n_balancing_samples": lambda: mach.upvote(
        [("w5x0", 5)], n_balancing_samples=big),
    "Ovexor associate n_association_samples": lambda: mach.associate(
        [("w1x0", "w2x0")], 4, n_association_samples=big),
    "Ovexor associate n_balancing_samples": lambda: mach.associate(
        [("w1x0", "w2x0")], 4, n_balancing_samples=big),
}
with open("/proc/self/status") as f:
    size = next(int(line.split()[1]) * 1024 for line in f
                if line.startswith("VmSize:"))
resource.setrlimit(resource.RLIMIT_AS,
                   (size + (1 << 30), resource.getrlimit(resource.RLIMIT_AS)[1]))
report = {}
for name, call in calls.items():
    try:
        call()
        report[name] = ["returned", ""]
    except Exception as error:
        report[name] = [type(error).__name__, str(error)]
with open(f"{folder}/report.json", "w") as f:
    json.dump(report, f)
"""

PAST_MEMORY = {
    "SignedRandomProjection": ["a SignedRandomProjection of input_dim="
                               "2147483648, hashes_per_table=4, num_tables=4"],
    "Ovexor input_dim": ["options['input_dim']=2147483648"],
    "Ovexor embedding_dimension": ["options['embedding_dimension']=2147483648"],
    "Ovexor n_target_classes": ["n_target_classes=2147483648"],
    "MachConfig": ["a MachRetriever of text_feature_dim=2147483648, "
                   "emb_dim=64, n_buckets=50000"],
    "SeismicEmbedding": ["a SeismicEmbedding of embedding_dim=2147483648"],
    "SeismicClassifier": ["a SeismicClassifier of n_classes=2147483648"],
    "upvote n_upvote_samples": ["upvote of n_upvote_samples=2147483648"],
    "upvote n_balancing_samples": ["upvote of", "n_balancing_samples="
                                   "2147483648"],
    "associate n_association_samples": ["associate of",
                                        "n_association_samples=2147483648"],
    "associate n_balancing_samples": ["associate of",
                                      "n_balancing_samples=2147483648"],
    "Ovexor upvote n_upvote_samples": ["upvote of n_upvote_samples="
                                       "2147483648"],
    "Ovexor upvote n_balancing_samples": ["upvote of", "n_balancing_samples="
                                          "2147483648"],
    "Ovexor associate n_association_samples": [
        "associate of", "n_association_samples=2147483648"],
    "Ovexor associate n_balancing_samples": ["associate of",
                                             "n_balancing_samples=2147483648"],
}


@pytest.mark.skipif(
    "asan" in os.environ.get("LD_PRELOAD", ""),
    reason="AddressSanitizer reserves its shadow memory as address space")
def test_sizes_past_memory_are_memory_errors_naming_them(tmp_path):
    env = child_env()
    env["OMP_NUM_THREADS"] = "2"
    err, code = run_child([sys.executable, "-c", _PAST_MEMORY_CHILD,
                           str(tmp_path)], env, timeout=300,
                          hung="a call past memory hung")
    assert code == 0, err
    report = json.loads((tmp_path / "report.json").read_text())
    assert set(report) == set(PAST_MEMORY)
    for name, words in PAST_MEMORY.items():
        kind, message = report[name]
        assert kind == "MemoryError", (name, kind, message)
        assert message.startswith("Not enough memory for "), (name, message)
        assert message.count("Not enough memory") == 1, (name, message)
        assert_clear(message, words)
