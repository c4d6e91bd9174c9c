"""from_numpy: dense, token and compressed-row inputs, batching, borrowing
and refusals."""

import re

import numpy as np
import pytest

from _velmora import dataset


def vectors(data):
    return [data[i][j] for i in range(len(data)) for j in range(len(data[i]))]


def sparse_tuple(offsets, n=5):
    return (np.arange(n, dtype=np.uint32), np.arange(n, dtype=np.float32) / 2,
            np.array(offsets, dtype=np.uint32))


FORMS = {
    "dense": lambda rows: np.ones((rows, 2), dtype=np.float32),
    "tokens": lambda rows: np.ones((rows, 2), dtype=np.uint32),
    "sparse": lambda rows: sparse_tuple(list(range(rows + 1)), rows),
}


@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize("rows,batch_size,sizes", [
    (10, 4, [4, 4, 2]),
    (10, 10, [10]),
    (10, 2**64 - 1, [10]),
    (1, 1, [1]),
])
def test_batching(form, rows, batch_size, sizes):
    data = dataset.from_numpy(FORMS[form](rows), batch_size=batch_size)
    assert type(data) is dataset.TovelDataset
    assert [len(data[i]) for i in range(len(data))] == sizes


def test_dense_rows_are_views_of_a_contiguous_input():
    matrix = np.arange(6, dtype=np.float32).reshape(3, 2)
    data = dataset.from_numpy(matrix, 2)
    matrix[2, 1] = 50
    assert [str(v) for v in vectors(data)] == ["[0, 1]", "[2, 3]", "[4, 50]"]
    del matrix  # the dataset keeps the array
    assert str(data[1][0]) == "[4, 50]"

    transposed = np.arange(6, dtype=np.float32).reshape(2, 3).T
    copied = dataset.from_numpy(transposed, 3)
    transposed[0, 0] = 99
    assert str(copied[0][0]) == "[0, 3]"

    readonly = np.frombuffer(np.arange(3, dtype=np.float32).tobytes(), dtype=np.float32)
    assert [str(v) for v in vectors(dataset.from_numpy(readonly, 5))] == ["[0]", "[1]", "[2]"]
    empty_rows = dataset.from_numpy(np.zeros((3, 0), np.float32), 5)
    assert [str(v) for v in vectors(empty_rows)] == ["[]"] * 3


def test_tokens_are_copied_with_unit_activations():
    tokens = np.array([[7, 7, 2]], dtype=np.uint32)
    data = dataset.from_numpy(tokens, 1)
    tokens[0, 0] = 1
    ids, values = data[0][0].to_numpy()
    assert ids.tolist() == [7, 7, 2] and values.tolist() == [1.0, 1.0, 1.0]
    column = dataset.from_numpy(np.array([4, 5], dtype=np.uint32), 8)
    assert [str(v) for v in vectors(column)] == ["[(4, 1)]", "[(5, 1)]"]


@pytest.mark.parametrize("offsets,expected", [
    ([0, 2, 2, 5], ["[(0, 0), (1, 0.5)]", "[]", "[(2, 1), (3, 1.5), (4, 2)]"]),
    ([3, 5], ["[(3, 1.5), (4, 2)]"]),
])
def test_compressed_rows_are_views(offsets, expected):
    arrays = sparse_tuple(offsets)
    data = dataset.from_numpy(arrays, 10)
    assert [str(v) for v in vectors(data)] == expected
    arrays[1][4] = 8
    assert str(vectors(data)[-1]).endswith("(4, 8)]")


def message_of(text):
    return "^" + re.escape(text) + "$"


LENGTH_MESSAGE = ("According to the offsets array, the flattened {} array should be "
                  "of length 4, but it is actually of length 3")


@pytest.mark.parametrize("data,batch_size,error,text", [
    ([1.0], 0, ValueError, "Passed in batch size was 0, but must be greater than 0"),
    ([1.0], 1, ValueError, "Expected a numpy array or a tuple of numpy arrays, but "
                           "instead received an object of type <class 'list'>"),
    (np.ma.array([1.0], dtype=np.float32), 1, ValueError,
     "Expected a numpy array or a tuple of numpy arrays, but instead received an "
     "object of type <class 'numpy.ma.core.MaskedArray'>"),
    (np.zeros(2), 1, ValueError, "Expected a numpy array of type uint32 or float32 but "
                                 "instead recieved a numpy array of type float64"),
    (np.zeros(2, dtype=">f4"), 1, ValueError, "Expected a numpy array of type uint32 or "
     "float32 but instead recieved a numpy array of type >f4"),
    (np.zeros((1, 1, 1), np.float32), 1, ValueError,
     "For now, Numpy dense data must be 2D (each row is a dense data vector) or 1D "
     "(each element is treated as a row)."),
    (np.array(1.0, dtype=np.float32), 1, ValueError,
     "For now, Numpy dense data must be 2D (each row is a dense data vector) or 1D "
     "(each element is treated as a row); got a 0-dimensional array."),
    (np.zeros((1, 1, 1), np.uint32), 1, ValueError, "Expected 1D or 2D array of tokens."),
    (np.zeros((), np.uint32), 1, ValueError, "Expected 1D or 2D array of tokens."),
    (np.zeros((0, 2), np.float32), 1, ValueError,
     "Must pass in at least one batch to the dataset constructor but found 0."),
    ((np.zeros(1, np.uint32),) * 2, 1, ValueError,
     "If passing in a tuple to specify a sparse dataset, you must pass in a tuple of 3 "
     "arrays (indices, values, offsets), but you passed in a tuple of length: 2"),
    ((np.zeros(1, np.uint32), np.zeros(1, np.float32), [0, 1]), 1, ValueError,
     "If passing in a tuple to specify a sparse dataset, the tuple must be of 3 numpy "
     "arrays (indices, values, offsets), but you passed in a non numpy array for one "
     "of the tuple elements."),
    ((np.zeros(1, np.int32), np.zeros(1, np.float32), np.zeros(1, np.uint32)), 1,
     ValueError, "The first element of a tuple for conversion must be a uint32 numpy array"),
    ((np.zeros(1, np.uint32), np.zeros(1), np.zeros(1, np.uint32)), 1, ValueError,
     "The second element of a tuple for conversion must be a float32 numpy array"),
    ((np.zeros(1, np.uint32), np.zeros(1, np.float32), np.zeros(1, np.int64)), 1,
     ValueError, "The third element of a tuple for conversion must be a uint32 numpy array"),
    (sparse_tuple([], 0), 1, ValueError,
     "Offsets array must be at least of size 1, since it has n + 1 entries (where n "
     "is the number of vectors in the sparse dataset)"),
    (sparse_tuple([0], 0), 1, ValueError,
     "Must pass in at least one batch to the dataset constructor but found 0."),
    (sparse_tuple([0, 4], 3), 1, ValueError, LENGTH_MESSAGE.format("indices")),
    ((np.zeros(4, np.uint32), np.zeros(3, np.float32), np.array([0, 4], np.uint32)), 1,
     ValueError, LENGTH_MESSAGE.format("values")),
    (sparse_tuple([0, 4, 2, 5]), 1, ValueError,
     "The offsets array must not decrease, but offset 2 (2) is below offset 1 (4)."),
    (sparse_tuple([7, 5]), 1, ValueError,
     "The offsets array must not decrease, but offset 1 (5) is below offset 0 (7)."),
    (np.zeros((0, 2**32), np.float32), 1, ValueError,
     "Rows of numpy data may hold at most 4294967295 elements, but a row holds 4294967296."),
    (np.zeros((0, 2**32 + 3), np.uint32), 1, ValueError,
     "Rows of numpy data may hold at most 4294967295 elements, but a row holds 4294967299."),
])
def test_refusals(data, batch_size, error, text):
    with pytest.raises(error, match=message_of(text)):
        dataset.from_numpy(data, batch_size)


def test_zero_dimensional_offsets_raise_the_axis_error():
    arrays = (np.zeros(1, np.uint32), np.zeros(1, np.float32), np.zeros((), np.uint32))
    with pytest.raises(IndexError, match="invalid axis"):
        dataset.from_numpy(arrays, 1)


@pytest.mark.parametrize("kwargs, message", [
    ({}, "is missing the required argument 'batch_size'"),
    ({"batch_size": None}, "argument 'batch_size' must be an integer, got None"),
    ({"batch_size": -1},
     "argument 'batch_size' must be an integer of at least 0, got -1"),
    ({"batch_size": 2.0}, "argument 'batch_size' must be an integer, got 2.0")])
def test_batch_size_must_be_an_unsigned_integer(kwargs, message):
    with pytest.raises(TypeError, match=re.escape(message)):
        dataset.from_numpy(np.zeros(2, np.float32), **kwargs)


def test_a_converted_dataset_saves_like_any_other(tmp_path):
    path = str(tmp_path / "data")
    dataset.from_numpy(sparse_tuple([0, 2, 5]), 1).save(path)
    loaded = dataset.TovelDataset.load(path)
    assert [str(v) for v in vectors(loaded)] == ["[(0, 0), (1, 0.5)]",
                                                 "[(2, 1), (3, 1.5), (4, 2)]"]
