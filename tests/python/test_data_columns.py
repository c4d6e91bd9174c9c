"""The `data` submodule's columns, column maps and CSV iterator."""
import collections.abc
import types

import numpy as np
import pytest

from _velmora import data
from _velmora.data.columns import (Column, DecimalArrayColumn, DecimalColumn,
                                   StringColumn, TimestampColumn,
                                   TokenArrayColumn, TokenColumn)


# --- columns ---------------------------------------------------------------

@pytest.mark.parametrize("make, error, text", [
    (lambda: TokenColumn([5], dim=5), ValueError,
     "Token 5 is not below the column's dim (5)."),
    (lambda: TokenArrayColumn([[1, 2], [], [7]], dim=7), ValueError,
     "Token 7 is not below the column's dim (7)."),
    (lambda: DecimalArrayColumn([[1.0, 2.0], [1.0, 2.0, 3.0]], dim=2), ValueError,
     "Not all rows in DecimalArray column match provided dimension."),
    (lambda: TokenColumn(np.zeros((2, 2), dtype=np.uint32)), ValueError,
     "Expected 1D array when creating ValueColumn."),
    (lambda: DecimalColumn(np.zeros((2, 2), dtype=np.float32)), ValueError,
     "Expected 1D array when creating ValueColumn."),
    (lambda: TokenArrayColumn(np.zeros(3, dtype=np.uint32)), ValueError,
     "Expected 2D array when creating ArrayColumn."),
    (lambda: TokenColumn([1], dim=-1), TypeError, None),
    (lambda: TimestampColumn([1.5]), TypeError, None),
    (lambda: StringColumn("abc"), TypeError, None),
    (lambda: Column(), TypeError, None),
])
def test_column_refusals(make, error, text):
    with pytest.raises(error) as info:
        make()
    if text is not None:
        assert str(info.value) == text


def test_column_values_dims_and_copies():
    tokens = TokenColumn([3, 4], dim=5)
    assert (len(tokens), tokens.dim(), tokens[1], tokens.data()) == (2, 5, 4, [3, 4])
    assert TokenColumn([]).dim() is None and len(TokenColumn([], dim=0)) == 0
    assert DecimalColumn([0.5, 1.5]).dim() == 1
    assert StringColumn(["a"]).dim() is None and TimestampColumn([7]).dim() is None
    assert StringColumn(["a", "é"]).data() == ["a", "é"]

    rows = TokenArrayColumn([[1, 2], [], [7]])
    assert len(rows) == 3 and rows[1].dtype == np.uint32 and len(rows[1]) == 0
    row = rows[0]
    row[0] = 99  # a copy, not a view
    listed = rows.data()
    listed[0][0] = 98
    assert list(rows[0]) == [1, 2]

    for column, end, text in [
            (tokens, 2, "^Invalid index 2 for a column of 2 rows.$"),
            (rows, 3, "^Invalid index 3 for a column of 3 rows.$")]:
        with pytest.raises(IndexError, match=text):
            column[end]
        with pytest.raises(TypeError):
            column[-1]
    # No __iter__: iteration runs __getitem__ up to the IndexError.
    assert [int(t) for t in tokens] == [3, 4]


def test_columns_from_numpy():
    array = np.arange(12, dtype=np.uint32).reshape(3, 4)
    assert TokenArrayColumn(array).data() == array.tolist()
    # Non-contiguous and float64 arrays of whole numbers are converted, not
    # refused; a fraction is refused rather than cut.
    assert TokenArrayColumn(array[:, ::2]).data() == array[:, ::2].tolist()
    assert TokenColumn(np.array([1.0, 2.0])).data() == [1, 2]
    with pytest.raises(ValueError, match="position 1 holds 2.9"):
        TokenColumn(np.array([1.0, 2.9]))
    assert TokenArrayColumn(array, dim=99).dim() == 99
    assert TokenArrayColumn(np.zeros((4, 0), dtype=np.uint32)).data() == [[]] * 4
    assert len(TokenArrayColumn(np.zeros((0, 3), dtype=np.uint32))) == 0
    assert DecimalColumn(np.array([0.25, 2.0])).data() == [0.25, 2.0]
    with pytest.raises(ValueError, match="match provided dimension"):
        DecimalArrayColumn(np.zeros((2, 3), dtype=np.float32), dim=2)


# --- column maps -----------------------------------------------------------

def test_column_map_constructors():
    empty = data.ColumnMap({})
    assert (empty.num_rows(), len(empty), empty.columns(), list(empty)) == (0, 0, [], [])
    with pytest.raises(ValueError, match="invalid split offset 0 for ColumnMap with 0 rows."):
        empty.split(0)

    with pytest.raises(ValueError, match="All columns must have the same number of rows."):
        data.ColumnMap({"a": TokenColumn([1, 2, 3]), "b": TokenColumn([1, 2])})
    with pytest.raises(TypeError):
        data.ColumnMap({"a": None})

    one = data.ColumnMap({"x": "1", "y": "2"})
    assert len(one) == 1 and sorted(one.columns()) == ["x", "y"]
    assert isinstance(one["x"], StringColumn) and one["x"][0] == "1"
    assert len(data.ColumnMap([])) == 0
    # Samples of other names are refused, never merged into fewer rows.
    with pytest.raises(ValueError, match="^The row at index 0 has no column 'y'.$"):
        data.ColumnMap([{"x": "1"}, {"y": "2"}])
    with pytest.raises(ValueError, match="^The row at index 1 has no column 'y'.$"):
        data.ColumnMap([{"x": "1", "y": "2"}, {"x": "3"}])


class Entries(collections.abc.Mapping):
    """A mapping that is not a dict."""

    def __init__(self, entries):
        self.entries = entries

    def __getitem__(self, key):
        return self.entries[key]

    def __iter__(self):
        return iter(self.entries)

    def __len__(self):
        return len(self.entries)


@pytest.mark.parametrize("mapping", [Entries, types.MappingProxyType])
def test_column_map_of_any_mapping(mapping):
    columns = data.ColumnMap(mapping({"a": TokenColumn([1, 2]),
                                      "b": StringColumn(["x", "y"])}))
    assert sorted(columns.columns()) == ["a", "b"] and len(columns) == 2
    sample = data.ColumnMap(mapping({"x": "1", "y": "2"}))
    assert len(sample) == 1 and sample["y"][0] == "2"
    for entries in [{"a": 1}, {1: StringColumn(["x"])}]:
        with pytest.raises(TypeError, match="^'columns' must map column names to "
                           "columns, or names to strings"):
            data.ColumnMap(mapping(entries))
    with pytest.raises(TypeError, match="^cannot call 'ColumnMap.__init__' with "
                       "'_velmora.data.columns.StringColumn' object: it was never "
                       "initialised$"):
        data.ColumnMap(mapping({"a": StringColumn.__new__(StringColumn)}))


def test_column_map_lookup_iteration_and_sharing():
    a = TokenColumn([1, 2, 3, 4, 5])
    m = data.ColumnMap({"a": a, "b": StringColumn(list("vwxyz"))})
    names = m.columns()
    with pytest.raises(ValueError) as info:
        m["nope"]
    assert str(info.value).endswith(
        "The columns found are [" + ", ".join(f"'{n}'" for n in names) + "].")
    entries = list(m)
    assert [name for name, _ in entries] == names and "a" not in m
    assert m["a"] is a and dict(m)["a"] is a

    m.shuffle(7)
    other = TokenColumn([1, 2, 3, 4, 5])
    data.ColumnMap({"o": other}).shuffle(7)
    assert a.data() == other.data() != [1, 2, 3, 4, 5]
    for seed in (-1, 2**32, 1.5):
        with pytest.raises(TypeError):
            m.shuffle(seed)


def test_column_map_split_concat_and_emptied_iteration():
    def five():
        return data.ColumnMap({"a": TokenColumn([0, 1, 2, 3, 4])})

    for offset, sizes in [(0, (0, 5)), (4, (4, 1))]:
        m = five()
        first, second = m.split(offset)
        assert (len(first), len(second), len(m), m.columns()) == (*sizes, 0, [])
    with pytest.raises(ValueError, match="invalid split offset 5 for ColumnMap with 5 rows."):
        five().split(5)

    m = five()
    with pytest.raises(ValueError, match="Cannot concatenate a ColumnMap with itself."):
        m.concat(m)
    shared = TokenColumn([1, 2])
    left, right = data.ColumnMap({"a": shared}), data.ColumnMap({"a": shared})
    with pytest.raises(ValueError, match="Cannot concatenate a column with itself."):
        left.concat(right)
    assert len(left) == len(right) == 2
    with pytest.raises(ValueError, match="different columns"):
        five().concat(data.ColumnMap({"b": TokenColumn([1])}))

    left, right = five(), five()
    joined = left.concat(right)
    assert (len(joined), len(left), len(right)) == (10, 0, 0)
    assert joined["a"].data() == [0, 1, 2, 3, 4] * 2

    m = data.ColumnMap({"a": TokenColumn([1]), "b": TokenColumn([2])})
    walk = iter(m)
    next(walk)
    m.split(0)
    with pytest.raises(RuntimeError):
        next(walk)


# --- CSV iterator ----------------------------------------------------------

def test_csv_iterator(tmp_path):
    path = tmp_path / "rows.csv"
    path.write_text("a,b\n1,x\n2,y\n3,z\n")
    chunks = data.CsvIterator(str(path), rows_per_load=2)
    first, second = chunks.next(), chunks.next()
    assert (len(first), len(second), chunks.next(), chunks.next()) == (2, 1, None, None)
    assert first["a"].data() == ["1", "2"] and second["b"].data() == ["z"]
    assert len(data.CsvIterator(str(path)).next()) == 3  # "," and 1000000 by default
    assert data.CsvIterator(str(path), rows_per_load=0).next() is None

    header_only = tmp_path / "header.csv"
    header_only.write_text("a,b\n")
    assert data.CsvIterator(str(header_only)).next() is None
    for delimiter in ("", ",,"):
        with pytest.raises(ValueError):
            data.CsvIterator(str(path), delimiter)
    with pytest.raises(RuntimeError, match="Unable to open input file"):
        data.CsvIterator(str(tmp_path / "missing.csv"))
    with pytest.raises(TypeError):
        data.ColumnMapIterator()


# --- tensors and stemming ------------------------------------------------

def test_to_tensors_and_output_columns():
    rows = [[i, i + 1] for i in range(10)]
    m = data.ColumnMap({"t": TokenArrayColumn(rows, dim=20),
                        "v": DecimalArrayColumn([[0.5, 2.0]] * 10)})
    batches = data.to_tensors(m, [data.OutputColumns("t"),
                                  data.OutputColumns("t", data.SumToOne),
                                  data.OutputColumns("t", "v")], 4)
    assert [len(b) for b in batches] == [3, 3, 3]
    assert data.Ones is data.ValueFillType.Ones
    from _velmora.tovel.nn import Tensor
    first = batches[0]
    assert all(isinstance(t, Tensor) for t in first)
    # Batch contents are checked natively; here the shape and the class.
    assert [[len(t) for t in b] for b in batches] == [[4] * 3, [4] * 3, [2] * 3]
    assert data.to_tensors(m, [data.OutputColumns("t")], 0) == []
    with pytest.raises(ValueError, match="Unable to find column with name 'nope'"):
        data.to_tensors(m, [data.OutputColumns("nope")], 4)


def test_stem():
    assert data.stem([]) == [] and data.stem("") == ""
    assert data.stem(["Running", "ponies"]) == ["run", "poni"]
    assert data.stem("Running", lowercase=False) == "Run"
    assert data.stem("IS") == "is"
