"""`data.transformations`: state, calls, byte form, pipelines and casts, and
the road from a CSV file through a pipeline into tensor batches."""
import pytest

from _velmora import data
from _velmora.data.columns import StringColumn, TokenColumn
from _velmora.data import transformations as t


def strings(**columns):
    return data.ColumnMap({name: StringColumn(values) for name, values in columns.items()})


CASTS = [
    (lambda: t.ToTokens("a", "out", dim=10), {"a": ["3", "7"]}, [3, 7]),
    (lambda: t.ToTokenArrays("a", "out", " ", dim=10), {"a": ["1 2", "9"]}, [[1, 2], [9]]),
    (lambda: t.ToDecimals("a", "out"), {"a": ["0.5", "-2"]}, [0.5, -2.0]),
    (lambda: t.ToDecimalArrays("a", "out", ";"), {"a": ["0.5;1", "2"]}, [[0.5, 1.0], [2.0]]),
    (lambda: t.ToTimestamps("a", "out"), {"a": ["1970-01-02", "1970-01-01"]}, [86400, 0]),
]


@pytest.mark.parametrize("make, columns, expected", CASTS)
def test_casts_apply_and_survive_their_byte_form(make, columns, expected):
    cast = make()
    table = strings(**columns)
    result = cast(table)
    assert result["out"].data() == expected
    assert "out" not in table.columns()  # the caller's map is untouched
    back = t.Transformation.deserialize(cast.serialize())
    assert type(back) is type(cast)
    assert back(table)["out"].data() == expected
    nested = t.Pipeline([t.Pipeline([cast])])
    again = t.Transformation.deserialize(nested.serialize())
    assert type(again) is t.Pipeline
    assert again(table)["out"].data() == expected


@pytest.mark.parametrize("make, error, text", [
    (lambda: t.ToTokens("a", "out")(strings(x=["1"])), ValueError,
     "Unable to find column with name 'a'. The columns found are ['x']."),
    (lambda: t.ToTokens("a", "out", dim=5)(strings(a=["5"])), ValueError,
     "Invalid row '5' in column 'a'. The column takes whole numbers from 0 "
     "to 4."),
    (lambda: t.ToTokens("a", "out", dim=-1), TypeError, None),
    (lambda: t.ToTokenArrays("a", "out", "ab"), ValueError, None),
    (lambda: t.ToDecimals("a", "out", 3), TypeError, None),
    (lambda: t.Pipeline([None]), TypeError, None),
    (lambda: t.Pipeline().then(None), TypeError, None),
    (lambda: t.Transformation.deserialize(b""), RuntimeError, None),
    (lambda: t.Transformation.deserialize(b"not an archive at all"), RuntimeError, None),
    (lambda: t.Transformation(), TypeError, None),
])
def test_refusals(make, error, text):
    with pytest.raises(error) as info:
        make()
    if text is not None:
        assert str(info.value) == text


def test_pipelines_share_steps_and_then_makes_a_new_one():
    first = t.ToTokens("a", "x")
    second = t.ToDecimals("b", "y")
    table = strings(a=["1", "2"], b=["0.5", "1.5"])
    empty = t.Pipeline()
    same = empty(table)
    assert sorted(same.columns()) == ["a", "b"] and same["a"] is table["a"]

    p = t.Pipeline([first])
    p2 = p.then(second)
    assert isinstance(p2, t.Pipeline) and p2 is not p.then(second)
    assert sorted(p(table).columns()) == ["a", "b", "x"]
    assert sorted(p2(table).columns()) == ["a", "b", "x", "y"]
    assert t.State(None) is not None


def test_a_shared_state_keeps_a_vocabulary_across_calls(string_lookup_bytes):
    lookup = t.Transformation.deserialize(string_lookup_bytes)
    assert type(lookup) is t.Transformation  # no class of its own in Python
    assert lookup.serialize() == string_lookup_bytes
    state = t.State()
    # Rows of one call take new ids in parallel, so only the set is fixed.
    (b,), (a,) = lookup(strings(s=["b", "a"]), state)["ids"].data()
    assert {a, b} == {0, 1}
    assert lookup(strings(s=["a", "c"]), state)["ids"].data() == [[a], [2]]
    assert lookup(strings(s=["a"]))["ids"].data() == [[0]]  # a fresh state
    other = data.TransformedIterator(_one_chunk(strings(s=["c"])), lookup, state)
    assert other.next()["ids"].data() == [[2]]


def _one_chunk(table):
    """A column-map iterator over one table, through a CSV file's reader."""
    import tempfile
    handle = tempfile.NamedTemporaryFile("w", suffix=".csv", delete=False)
    handle.write("s\n" + "".join(v + "\n" for v in table["s"].data()))
    handle.close()
    return data.CsvIterator(handle.name)


def test_csv_through_casts_and_loader_into_batches(tmp_path):
    path = tmp_path / "rows.csv"
    rows = [(i % 7, f"{i % 5} {(i + 1) % 5}") for i in range(10)]
    path.write_text("label,tokens\n" + "".join(f"{a},{b}\n" for a, b in rows))
    pipeline = t.Pipeline([t.ToTokens("label", "label", dim=7),
                           t.ToTokenArrays("tokens", "tokens", " ", dim=5)])
    loader = data.Loader(data.CsvIterator(str(path)), pipeline, None,
                         [data.OutputColumns("tokens")], [data.OutputColumns("label")],
                         batch_size=4, shuffle=False)
    inputs, labels = loader.next()
    assert [len(b[0]) for b in inputs] == [4, 4, 2] and len(labels) == 3
    assert loader.next() is None
    with pytest.raises(ValueError, match="Could not load data from"):
        loader.all()

    table = data.TransformedIterator(data.CsvIterator(str(path)), pipeline).next()
    assert table["label"].data() == [a for a, _ in rows]
    assert table["tokens"].data() == [[int(x) for x in b.split()] for _, b in rows]

    with pytest.raises(ValueError, match="batch_size must be greater than 0"):
        data.Loader(data.CsvIterator(str(path)), pipeline, None,
                    [data.OutputColumns("tokens")], [], batch_size=0)
    for bad in ({"data_iterator": None}, {"transformation": None}):
        args = dict(data_iterator=data.CsvIterator(str(path)), transformation=pipeline,
                    state=None, input_columns=[], output_columns=[], batch_size=1)
        args.update(bad)
        with pytest.raises(TypeError):
            data.Loader(**args)
    with pytest.raises(TypeError):
        data.TransformedIterator(None, pipeline)
    from _velmora.dataset import FileDataSource
    with pytest.raises(TypeError):
        data.CsvIterator.all(FileDataSource(str(path)))  # no delimiter default
    assert len(data.CsvIterator.all(FileDataSource(str(path)), ",")) == 10
    with pytest.raises(TypeError):
        data.CsvIterator(None)


def test_loader_refuses_missing_columns_and_keeps_buffered_rows(tmp_path):
    path = tmp_path / "rows.csv"
    path.write_text("a\n" + "".join(f"{i}\n" for i in range(6)))
    cast = t.ToTokens("a", "a", dim=10)
    missing = data.Loader(data.CsvIterator(str(path)), cast, None,
                          [data.OutputColumns("nope")], [], batch_size=2)
    with pytest.raises(ValueError, match="Unable to find column with name 'nope'"):
        missing.next_column_map()

    # The second chunk fails to cast; the rows of the first stay buffered.
    bad = tmp_path / "bad.csv"
    bad.write_text("a\n1\n2\nx\n")
    loader = data.Loader(data.CsvIterator(str(bad), rows_per_load=2), cast, None,
                         [data.OutputColumns("a")], [], batch_size=1, shuffle=False,
                         shuffle_buffer_size=0)
    first = loader.next_column_map(1)
    assert first["a"].data() == [1]
    with pytest.raises(ValueError, match="Invalid row 'x'"):
        loader.next_column_map(5)
    assert loader.next_column_map(1)["a"].data() == [2]
