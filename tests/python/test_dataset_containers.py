"""The dataset submodules: layout, vectors, batches, in-memory datasets,
the dataset comparisons and the keyword-overlap ranker."""

import collections
import importlib
import re

import numpy as np
import pytest

import _velmora
from _velmora import dataset, dataset_internal
from _velmora.dataset import blocks
from plain_sequence import Sequence

CAST_ERROR = "Unable to cast Python instance to C++ type (compile in debug mode for details)"


def dense_dataset(rows, batch_size):
    return dataset.from_numpy(np.array(rows, dtype=np.float32), batch_size)


def test_submodules_import_by_qualified_name():
    for name in ["_velmora.dataset", "_velmora.dataset.blocks", "_velmora.dataset_internal"]:
        assert importlib.import_module(name).__name__ == name
    assert _velmora.dataset.blocks is blocks


@pytest.mark.parametrize("cls,base", [
    (dataset.CharKGramTokenizer, dataset_internal.TextTokenizer),
    (dataset.NaiveSplitTokenizer, dataset_internal.TextTokenizer),
    (dataset.WordPunctTokenizer, dataset_internal.TextTokenizer),
    (dataset.WordpieceTokenizer, dataset_internal.TextTokenizer),
    (dataset.NGramEncoder, dataset.TextEncoder),
    (dataset.PairGramEncoder, dataset.TextEncoder),
    (blocks.TextBlock, dataset_internal.Block),
    (dataset_internal.AbstractCategoricalBlock, dataset_internal.Block),
    (blocks.NumericalId, dataset_internal.AbstractCategoricalBlock),
    (blocks.NumericalId, dataset_internal.Block),
    (blocks.Date, dataset_internal.Block),
    (blocks.DenseArray, dataset_internal.Block),
    (dataset_internal.MockBlock, dataset_internal.Block),
    (dataset.ColdStartDataSource, dataset.DataSource),
    (dataset.FileDataSource, dataset.DataSource),
    (dataset.UnifiedDataSource, dataset.DataSource),
    (dataset.NumpyInMemoryDataset, dataset.TovelDataset),
    (dataset.KeywordOverlapRanker, dataset.QueryDocumentRanker),
])
def test_class_tree(cls, base):
    assert issubclass(cls, base)


@pytest.mark.parametrize("cls", [
    dataset_internal.Block, dataset_internal.TextTokenizer, dataset.TovelVector,
    dataset.Explanation, dataset.MachIndex, dataset.TextEncoder,
    dataset.QueryDocumentRanker, dataset.NumpyInMemoryDataset,
    dataset_internal.AbstractCategoricalBlock, dataset.ColdStartDataSource,
])
def test_abstract_classes_have_no_constructor(cls):
    with pytest.raises(TypeError, match="No constructor defined"):
        cls()


def test_docstrings():
    assert dataset_internal.Block.__doc__ == (
        "Block abstract class.\n\nA block accepts an input sample in the form of a "
        "sequence of strings then encodes this sequence as a vector.")
    assert dataset_internal.Block.feature_dim.__doc__.endswith(
        "\nReturns the dimension of the vector encoding.\n")
    assert dataset.Explanation.__doc__ == (
        "\n     Represents an input column that is responsible for a predicted\n"
        "     outcome.\n      ")
    assert dataset.Explanation.keyword.__doc__ == (
        "\n     A brief description of the value in this column.\n      ")
    assert dataset.Explanation.column_name.__doc__ == (
        "\n     Identifies the responsible input column.\n      ")
    assert dataset.Explanation.percentage_significance.__doc__.startswith(
        "\n     The column's contribution to the predicted outcome.")
    assert dataset.TovelBatch.__init__.__doc__.endswith(
        "\nParameters\n----------\nvectors : Iterable[TovelVector]\n"
        "    The TovelVectors constituting the batch, copied in order.\n\n")
    assert ("\nParameters\n----------\nbatches : Iterable[TovelBatch]\n"
            in dataset.TovelDataset.__init__.__doc__)
    assert dataset.load_click_through_dataset.__doc__.split("\n", 1)[1].startswith(
        "\nLoads a Clickthrough dataset from a file. To be used with DLRM. \n")
    assert "\n2. load_tovel_svm_dataset(data_source: _velmora.dataset.DataSource" in \
        dataset.load_tovel_svm_dataset.__doc__
    assert dataset_internal.dense_tovel_datasets_are_equal.__doc__.endswith(
        "For testing purposes only.\n")
    for fn in [dataset.make_sparse_vector, dataset.from_numpy]:
        assert fn.__doc__.count("\n") == 1  # the signature line alone


@pytest.mark.parametrize("cls,doc,is_dense_doc", [
    (dataset_internal.AbstractCategoricalBlock,
     "A block that encodes categorical features (e.g. a numerical ID or an "
     "identification string).",
     "Returns false since categorical blocks always produce sparse features."),
    (blocks.NumericalId, "A block that encodes categories represented as numerical IDs.",
     "Returns false since text blocks always produce sparse features."),
    (blocks.Date, "Encodes a date column given in YYYY-MM-DD format.",
     "Returns false since this is a sparse encoding."),
    (blocks.DenseArray, "Parses a contiguous set of columns as a dense vector segment.",
     "Returns true since this is a dense encoding."),
    (dataset_internal.MockBlock,
     "Mock implementation of block abstract class for testing purposes.",
     "True if the block produces dense features, False otherwise."),
])
def test_block_docstrings(cls, doc, is_dense_doc):
    assert cls.__doc__ == doc
    assert cls.is_dense.__doc__.endswith("\n" + is_dense_doc + "\n")
    dim_doc = ("The dimension of the vector encoding."
               if cls is dataset_internal.AbstractCategoricalBlock
               else "Returns the dimension of the vector encoding.")
    assert cls.feature_dim.__doc__.endswith("\n" + dim_doc + "\n")


def test_block_constructor_docstrings():
    for cls in [blocks.DenseArray, dataset_internal.MockBlock]:
        assert cls.__init__.__doc__.endswith(") -> None\n\nConstructor\n")
    assert blocks.Date.__init__.__doc__.count("\n") == 1
    numerical = blocks.NumericalId.__init__.__doc__.split("\n", 1)[1]
    assert numerical.startswith("\nConstructor.\n\nArguments:\n * col: Int")
    for argument in ["n_classes: Int", "delimiter: Char (Optional)"]:
        assert "\n * " + argument in numerical


@pytest.mark.parametrize("vector,text,numpy_form", [
    (dataset.make_dense_vector([1.5, -2]), "[1.5, -2]", [[1.5, -2.0]]),
    (dataset.make_sparse_vector([7, 3], [0.5, 1]), "[(7, 0.5), (3, 1)]",
     [[7, 3], [0.5, 1.0]]),
    (dataset.make_sparse_vector([], []), "[]", [[], []]),
    (dataset.make_dense_vector([]), "[]", [[], []]),
])
def test_vector_text_and_numpy(vector, text, numpy_form):
    assert str(vector) == repr(vector) == vector.to_string() == text
    arrays = vector.to_numpy()
    if isinstance(arrays, tuple):
        assert [a.dtype for a in arrays] == [np.uint32, np.float32]
    else:
        assert arrays.dtype == np.float32
        arrays = (arrays,)
    assert [a.tolist() for a in arrays] == numpy_form
    arrays[-1][...] = 9  # a copy: the vector keeps its values
    assert str(vector) == text


@pytest.mark.parametrize("call,error,message", [
    (lambda: dataset.make_sparse_vector([1, 2], [1.0]), ValueError,
     "Sparse vector indices and values must have the same length."),
    (lambda: dataset.make_sparse_vector([2**32], [1.0]), TypeError,
     r"argument 'indices' holds an integer too large for this call, got "
     r"\[4294967296\] \(item 0 is 4294967296\)\.$"),
    (lambda: dataset.make_sparse_vector([-1], [1.0]), TypeError,
     r"argument 'indices' must hold integers of at least 0, got \[-1\] "
     r"\(item 0 is -1\)\.$"),
])
def test_vector_refusals(call, error, message):
    with pytest.raises(error, match=message):
        call()


def batch_of(n, start=0):
    return dataset.TovelBatch([dataset.make_dense_vector([float(start + i)]) for i in range(n)])


def test_batches_copy_their_vectors_and_refuse_out_of_range_indices():
    source = dataset.make_sparse_vector([3, 9], [0.5, 1.5])
    batch = dataset.TovelBatch([source, dataset.make_dense_vector([])])
    assert batch.batch_size() == len(batch) == 2
    assert str(batch[0]) == str(batch.get(0)) == "[(3, 0.5), (9, 1.5)]"
    assert len(dataset.TovelBatch([])) == 0
    for call in [lambda: batch[2], lambda: batch.get(2)]:
        with pytest.raises(IndexError, match="^Invalid index 2 for a TovelBatch "
                           "of 2 vectors.$"):
            call()
    with pytest.raises(TypeError):
        batch.get(-1)


@pytest.mark.parametrize("sizes,message", [
    ([4, 4, 2], None),
    ([3], None),
    ([], "Must pass in at least one batch to the dataset constructor but found 0."),
    ([0], "The first batch was found to have an invalid length of 0."),
    ([2, 4, 4], "All batches but the last batch must have the same size."),
    ([4, 5], "The last batch in the dataset is larger than the others, when it should "
             "be equal to or smaller than them in length."),
    ([4, 0], "The last batch was found to have an invalid length of 0."),
])
def test_dataset_shapes(sizes, message):
    batches = [batch_of(n) for n in sizes]
    if message is None:
        assert len(dataset.TovelDataset(batches)) == len(sizes)
    else:
        with pytest.raises(ValueError, match="^" + re.escape(message) + "$"):
            dataset.TovelDataset(batches)


@pytest.mark.parametrize("argument,error,message", [
    ([dataset.make_dense_vector([1.0])], TypeError,
     "'batches' must be an iterable of TovelBatch, but item 0 is a "
     "'_velmora.dataset.TovelVector' object."),
    (iter([batch_of(1), 2.5]), TypeError,
     "'batches' must be an iterable of TovelBatch, but item 1 is a 'float' object."),
    ("ab", TypeError,
     "'batches' must be an iterable of TovelBatch, but item 0 is a 'str' object."),
    (5, TypeError,
     "TovelDataset(): argument 'batches' must be an iterable of TovelBatch, "
     "got 5."),
])
def test_dataset_refuses_other_arguments(argument, error, message):
    with pytest.raises(error, match=re.escape(message)):
        dataset.TovelDataset(argument)


def fresh(cls):
    return cls.__new__(cls)


# Every kind of iterable, of live items: a generator, an iterator, a set, a
# dict's keys, a deque and a sequence of Python's own making.
ITERABLES = {
    "generator": lambda items: (item for item in items),
    "iterator": iter,
    "set": set,
    "dict keys": lambda items: dict.fromkeys(items).keys(),
    "deque": collections.deque,
    "sequence": lambda items: Sequence(*items),
}


@pytest.mark.parametrize("kind", sorted(ITERABLES))
def test_batches_and_datasets_take_any_iterable(kind):
    make = ITERABLES[kind]
    vectors = [dataset.make_dense_vector([float(i)]) for i in range(3)]
    batch = dataset.TovelBatch(make(vectors))
    assert sorted(str(batch[i]) for i in range(3)) == ["[0]", "[1]", "[2]"]
    data = dataset.TovelDataset(make([batch_of(2), batch_of(2, 5)]))
    assert sorted(str(data[i][0]) for i in range(2)) == ["[0]", "[5]"]
    # Items read from the iterable are looked through as a list's are.
    with pytest.raises(TypeError, match="^cannot call 'TovelBatch.__init__' with "
                       "'_velmora.dataset.TovelVector' object: it was never initialised$"):
        dataset.TovelBatch(make([vectors[0], fresh(dataset.TovelVector)]))
    with pytest.raises(TypeError, match="^cannot call 'TovelDataset.__init__' with "
                       "'_velmora.dataset.TovelBatch' object: it was never initialised$"):
        dataset.TovelDataset(make([batch_of(1), fresh(dataset.TovelBatch)]))


def test_dataset_get_shares_memory_and_keeps_the_dataset_alive():
    data = dataset.TovelDataset([batch_of(2), batch_of(1, 5)])
    batch = data[1]
    vector = data.get(0)[1]
    assert data.get(1)[0].to_numpy().tolist() == [5.0]
    for call in [lambda: data[2], lambda: data.get(2)]:
        with pytest.raises(IndexError, match="^Invalid index 2 for a "
                           "TovelDataset of 2 batches.$"):
            call()
    with pytest.raises(TypeError):
        data[-1]
    del data
    assert str(batch[0]) == "[5]" and str(vector) == "[1]"


def test_save_load_save_gives_the_same_bytes(tmp_path):
    data = dense_dataset([[1, 2], [3, 4], [5, 6]], 2)
    first, second = tmp_path / "a", tmp_path / "b"
    data.save(str(first))
    loaded = dataset.TovelDataset.load(str(first))
    loaded.save(str(second))
    assert first.read_bytes() == second.read_bytes()
    assert dataset_internal.dense_tovel_datasets_are_equal(data, loaded)
    assert type(loaded) is dataset.TovelDataset

    (tmp_path / "cut").write_bytes(first.read_bytes()[:-3])
    with pytest.raises(RuntimeError, match="^" + re.escape(
            f"File '{tmp_path / 'cut'}' is not a saved dataset or is damaged: "
            "Failed to read 8 bytes from input stream! Read 5") + "$"):
        dataset.TovelDataset.load(str(tmp_path / "cut"))
    with pytest.raises(RuntimeError, match="^Unable to open input file '"):
        dataset.TovelDataset.load(str(tmp_path / "missing"))
    with pytest.raises(RuntimeError, match="^Unable to open output file '"):
        data.save(str(tmp_path / "no" / "dir"))


def test_a_saved_file_whose_sizes_disagree_is_refused(tmp_path):
    path = tmp_path / "data"
    dense_dataset([[1], [2], [3]], 2).save(str(path))
    raw = bytearray(path.read_bytes())
    raw[-16] += 1  # the stored total number of vectors
    path.write_bytes(bytes(raw))
    with pytest.raises(ValueError):
        dataset.TovelDataset.load(str(path))


MATRIX = [[1, 2], [3, 4], [5, 6]]


@pytest.mark.parametrize("matrix,expected", [
    (MATRIX, True),
    (MATRIX + [[7, 8]], True),
    ([[1, 2, 9], [3, 4], [5, 6]], True),
    ([[1, 2], [3, 4], [5, 7]], False),
    ([[1, 2], [3, 4]], False),  # a row short: nothing read past the matrix
    ([[1, 2], [3, 4], [5]], False),
])
def test_dataset_matches_dense_matrix(matrix, expected):
    data = dense_dataset(MATRIX, 2)
    assert dataset_internal.dense_tovel_dataset_matches_dense_matrix(data, matrix) is expected


def test_dataset_matches_compares_floats_by_value():
    data = dense_dataset([[-0.0], [float("nan")]], 2)
    assert dataset_internal.dense_tovel_dataset_matches_dense_matrix(data, [[0.0], [float("nan")]]) is False
    assert dataset_internal.dense_tovel_dataset_matches_dense_matrix(
        dataset=dense_dataset([[-0.0]], 1), matrix=[[0.0]]) is True


@pytest.mark.parametrize("rows,expected", [
    ([[2], [3], [1]], True),
    ([[2], [2], [1]], False),
    ([[2], [3], [1], [4]], False),
    ([[1, 9], [2, 9], [3, 9]], True),
    ([[2], [], [1]], ValueError),
])
def test_permutation_of_dense_matrix(rows, expected):
    data = dense_dataset([[3, 5], [1, 5], [2, 5]], 2)
    fn = dataset_internal.dense_tovel_dataset_is_permutation_of_dense_matrix
    if expected is ValueError:
        with pytest.raises(ValueError, match="^matrix rows must not be empty.$"):
            fn(data, rows)
    else:
        assert fn(data, rows) is expected


def test_permutation_with_an_empty_vector_is_false():
    data = dataset.from_numpy(np.zeros((2, 0), dtype=np.float32), 2)
    assert dataset_internal.dense_tovel_dataset_is_permutation_of_dense_matrix(data, [[0], [0]]) is False


def test_datasets_are_equal_walks_the_first_dataset_only():
    small = dense_dataset([[1, 2], [3, 4], [5, 6]], 2)
    longer = dense_dataset([[1, 2, 0], [3, 4, 0], [5, 6, 0], [7, 8, 0]], 2)
    equal = dataset_internal.dense_tovel_datasets_are_equal
    assert equal(small, longer) is True
    assert equal(dataset1=longer, dataset2=small) is False  # nothing read past dataset2
    assert equal(small, dense_dataset([[1, 2], [3, 4], [5, 7]], 2)) is False
    assert equal(small, dense_dataset([[1, 2], [3, 4], [5, 6]], 3)) is False


def test_keyword_overlap_ranker():
    ranker = dataset.KeywordOverlapRanker()
    documents = ["run", "cunning", "elephant"]
    assert ranker.rank("Running", documents) == ([1, 0, 2], [3.0, 0.0, 0.0]) or \
        ranker.rank("Running", documents) == ([1, 2, 0], [3.0, 0.0, 0.0])
    same = dataset.KeywordOverlapRanker(True, True, 4, 5)
    assert same.rank(query="Running", documents=["cunning"]) == ([0], [3.0])
    assert ranker.rank("Running", []) == ([], [])
    assert isinstance(ranker, dataset.QueryDocumentRanker)
    assert not hasattr(dataset.QueryDocumentRanker, "rank")
    for kwargs in [{"k_gram_length": -1}, {"k_gram_length": 2**32}, {"min_word_length": 1.0}]:
        with pytest.raises(TypeError):
            dataset.KeywordOverlapRanker(**kwargs)
