"""Data sources (also written in Python), the SVM and click-through file
loaders, the loader and shuffle classes, tokenizers, encoders and the text
block."""

import gc
import math
import re
import weakref

import numpy as np
import pytest
from sklearn.datasets import load_svmlight_file

from _velmora import data, dataset, dataset_internal
from _velmora.dataset import blocks

PURE = 'Tried to call pure virtual function "DataSource::{}"'
NEXT_BATCH = ("DataSource.next_batch must return None or a list of values, "
              "each a string.")
NO_DATA = "Did not find any data to load from the data source '{}'."


def write(tmp_path, name, data):
    path = tmp_path / name
    path.write_bytes(data)
    return str(path)


class ListSource(dataset.DataSource):
    """Serves its lines; returns them from next_batch through `wrap`."""

    def __init__(self, lines, wrap=tuple):
        dataset.DataSource.__init__(self)
        self.lines, self.wrap, self.position = lines, wrap, 0

    def next_batch(self, size):
        if self.position >= len(self.lines):
            return None
        chunk = self.lines[self.position:self.position + size]
        self.position += size
        return self.wrap(chunk)

    def next_line(self):
        if self.position >= len(self.lines):
            return None
        self.position += 1
        return self.lines[self.position - 1]

    def resource_name(self):
        return "list"

    def restart(self):
        self.position = 0


def test_a_plain_data_source_has_no_operations():
    source = dataset.DataSource()
    calls = [("next_line", lambda: source.next_line()),
             ("next_batch", lambda: source.next_batch(3)),
             ("resource_name", lambda: source.resource_name()),
             ("restart", lambda: source.restart())]
    for name, call in calls:
        with pytest.raises(RuntimeError, match="^" + re.escape(PURE.format(name)) + "$"):
            call()
    with pytest.raises(TypeError):
        source.next_batch(n=1)

    class Super(dataset.DataSource):
        def next_batch(self, n):
            return super().next_batch(n)

    with pytest.raises(RuntimeError, match=re.escape(PURE.format("next_batch"))):
        dataset.load_tovel_svm_dataset(Super(), 4)


def test_python_sources_feed_the_loaders(capfd):
    lines = ["1 0:1.5", "2 3:2", "3 4:1"]
    data, labels = dataset.load_tovel_svm_dataset(ListSource(lines), 2)
    assert "loaded data | source 'list' | vectors 3 | batches 2" in capfd.readouterr().out
    assert [str(data[0][0]), str(labels[1][0])] == ["[(0, 1.5)]", "[(3, 1)]"]
    assert ListSource(lines, wrap=list).next_batch(5) == lines
    assert ListSource(lines, wrap=list).next_batch(0) == []


@pytest.mark.parametrize("source,error,text", [
    (ListSource(["1 0:1"], wrap=lambda chunk: chunk[0]), TypeError, NEXT_BATCH),
    (ListSource(["1 0:1"], wrap=lambda chunk: [1]), TypeError, NEXT_BATCH),
    (ListSource([]), ValueError, NO_DATA.format("list")),
    (ListSource(["1 0:1"], wrap=lambda chunk: 1 / 0), ZeroDivisionError, "division"),
])
def test_python_source_results_are_checked(source, error, text):
    with pytest.raises(error, match=re.escape(text)):
        dataset.load_tovel_svm_dataset(source, 2)


def test_python_source_other_results():
    class Odd(ListSource):
        def resource_name(self):
            return None

    with pytest.raises(TypeError, match="^DataSource.resource_name must return "
                       "a string.$"):
        dataset.load_tovel_svm_dataset(Odd(["1 0:1"]), 1)

    class NoInit(dataset.DataSource):
        def __init__(self):
            pass

    with pytest.raises(TypeError, match=r"\.__init__\(\) must be called when overriding __init__"):
        NoInit()


def test_file_data_source(tmp_path):
    path = write(tmp_path, "lines", b"a\n\nb")
    source = dataset.FileDataSource(path)
    assert [source.next_line() for _ in range(4)] == ["a", "", "b", None]
    source.restart()
    assert source.next_batch(10) == ["a", "b"]
    assert source.next_batch(10) is None
    assert source.resource_name() == path
    with pytest.raises(RuntimeError, match=re.escape(f"Unable to open input file '{tmp_path}/x'")):
        dataset.FileDataSource(f"{tmp_path}/x")
    with pytest.raises(RuntimeError):
        dataset.FileDataSource(str(tmp_path)).next_line()


def test_unified_data_source_mixes_by_weight(tmp_path):
    class Endless(ListSource):
        def next_line(self):
            return self.lines[0]

    a, b = Endless(["a"]), Endless(["b"])
    mixed = dataset.UnifiedDataSource([a, b], [1, 3], 0)
    drawn = [mixed.next_line() for _ in range(4000)]
    assert 2.7 < drawn.count("b") / drawn.count("a") < 3.3
    one = dataset.UnifiedDataSource([a], [0.5], 0, seed=7)
    assert {one.next_line() for _ in range(20)} == {"a"}
    first, second = write(tmp_path, "1", b"x\n"), write(tmp_path, "2", b"y\n")
    files = dataset.UnifiedDataSource(
        data_sources=[dataset.FileDataSource(first), dataset.FileDataSource(second)],
        probabilities=[1, 1], stop_data_source_id=1)
    assert files.resource_name() == f"{first} {second} "


@pytest.mark.parametrize("lines, hold, read", [
    (["a"], lambda s: dataset.UnifiedDataSource([s], [1], 0),
     lambda mixed: mixed.next_line() == "a"),
    (["a,b", "1,2"], lambda s: data.CsvIterator(s),
     lambda rows: rows.next()["b"].data() == ["2"]),
    (['{"b": "2"}'], lambda s: data.JsonIterator(s, ["b"]),
     lambda rows: rows.next()["b"].data() == ["2"]),
])
def test_holders_keep_a_python_source_alive_as_long_as_they_live(lines, hold, read):
    source = ListSource(lines)
    alive = weakref.ref(source)
    holder = hold(source)
    del source
    gc.collect()
    assert read(holder)
    del holder
    gc.collect()
    assert alive() is None


@pytest.mark.parametrize("sources,probabilities,stop,error", [
    (2, [1.0], 0, "^Mismatch in counts: data sources and probabilities.$"),
    (0, [], 0, ""),
    (2, [1.0, -1.0], 0, ""),
    (2, [0.0, 0.0], 0, ""),
    (2, [1.0, 1.0], 2, ""),
])
def test_unified_data_source_refusals(sources, probabilities, stop, error):
    with pytest.raises(ValueError, match=error):
        dataset.UnifiedDataSource([ListSource([])] * sources, probabilities, stop)


@pytest.mark.parametrize("call", [
    lambda: dataset.UnifiedDataSource([ListSource([]), None], [1, 1], 0),
    lambda: dataset.UnifiedDataSource([ListSource([])], [1], 0, seed=-1),
    lambda: dataset.UnifiedDataSource([ListSource([])], [1], stop_data_source_id=2**32),
    lambda: dataset.load_tovel_svm_dataset(None, 4),
    lambda: dataset.DatasetLoader(None, None, False),
    lambda: dataset.ShuffleConfig(seed=-1),
    lambda: dataset.ShuffleConfig(seed=2**32),
])
def test_argument_refusals(call):
    with pytest.raises(TypeError):
        call()


def test_shuffle_config_and_loader_surface():
    dataset.ShuffleConfig(min_vecs_in_buffer=2**32)
    dataset.ShuffleConfig(10, 4)
    for name in ["get_input_dim", "get_label_dim", "load_all", "load_some", "restart"]:
        assert callable(getattr(dataset.DatasetLoader, name))
    # Made at each call: shown as None, never as an object made at import.
    assert ("shuffle_config: Optional[_velmora.dataset.ShuffleConfig] = None"
            in dataset.DatasetLoader.__init__.__doc__)
    assert "seed: Optional[int] = None" in dataset.ShuffleConfig.__init__.__doc__


SVM_LINES = [
    b"1 0:1.5 3:2e-3\n",
    b"2,5 1:3\t4:4.25  \n",
    b"3 2:1E2\r\n",
    b"0 10:-1.5e+1 11:0.5\t\n",
    b"4,9,11 5:1e-7 6:123456.789 7:3.25e10\n",
    b"6\t2:0.125 9:7\r\n",
]


def rows_of(data):
    ids, values = [], []
    for i in range(len(data)):
        for j in range(len(data[i])):
            pair = data[i][j].to_numpy()
            ids.append(pair[0].tolist())
            values.append(pair[1].tolist())
    return ids, values


def test_svm_loading_matches_scikit_learn(tmp_path, capfd):
    path = write(tmp_path, "edge.svm", b"".join(SVM_LINES))
    X, y = load_svmlight_file(path, multilabel=True, zero_based=True)
    X = X.tocsr()
    for source in [path, dataset.FileDataSource(path)]:
        data, labels = dataset.load_tovel_svm_dataset(source, 4)
        assert [len(data), len(data[0]), len(data[1])] == [2, 4, 2]
        ids, values = rows_of(data)
        label_ids, weights = rows_of(labels)
        for row in range(len(SVM_LINES)):
            start, end = X.indptr[row], X.indptr[row + 1]
            assert ids[row] == X.indices[start:end].tolist()
            assert values[row] == [float(np.float32(v)) for v in X.data[start:end]]
            assert label_ids[row] == [int(label) for label in y[row]]
            assert weights[row] == [float(np.float32(1 / len(y[row])))] * len(y[row])
    _, unweighted = dataset.load_tovel_svm_dataset(path, 10, False)
    assert rows_of(unweighted)[1][4] == [1.0, 1.0, 1.0]
    assert capfd.readouterr().out.count("loaded data") == 3


def test_svm_values_that_read_as_nan_are_missing_features(tmp_path):
    # Every spelling of NaN the number reader takes drops its pair, as if the
    # pair were absent; the rest of the line stays.
    with_nan = write(tmp_path, "nan.svm",
                     b"1 0:nan 3:2\n2 1:NaN\n0 2:-nan 4:nan(7) 5:1\r\n"
                     b"3,4 6:+NAN 7:-nan(x_1)\t8:0.5\n")
    without = write(tmp_path, "plain.svm", b"1 3:2\n2\n0 5:1\r\n3,4 8:0.5\n")
    read = [dataset.load_tovel_svm_dataset(path, 2) for path in [with_nan, without]]
    assert [rows_of(part) for part in read[0]] == [rows_of(part) for part in read[1]]

    # Infinite values, labels past 32 bits and a label of -1 stay refused,
    # naming the line.
    for line, reason in [(b"1 0:nan 3:inf", "values must be finite"),
                         (b"1 3:-inf", "values must be finite"),
                         (b"1 3:1e999", "values must be finite"),
                         (b"-1 3:nan", "labels must be unsigned 32-bit"),
                         (b"4294967296 3:1", "labels must be unsigned 32-bit"),
                         (b"1 4294967296:nan", "indices must be unsigned 32-bit")]:
        path = write(tmp_path, "bad.svm", b"1 2:nan\n" + line + b"\n")
        with pytest.raises(ValueError, match=re.escape(
                f'Invalid SVM line "{line.decode()}": {reason}')):
            dataset.load_tovel_svm_dataset(path, 2)


def test_svm_loading_reads_a_source_once(tmp_path):
    path = write(tmp_path, "a.svm", b"1 2:3\n")
    source = dataset.FileDataSource(path)
    dataset.load_tovel_svm_dataset(data_source=source, batch_size=1)
    with pytest.raises(ValueError,
                       match="^" + re.escape(NO_DATA.format(path)) + "$"):
        dataset.load_tovel_svm_dataset(source, 1)
    with pytest.raises(RuntimeError, match="^Unable to open input file 'missing.svm'$"):
        dataset.load_tovel_svm_dataset("missing.svm", 1)


def test_click_through_loading(tmp_path):
    path = write(tmp_path, "ct", b"1\t0.5\t\t17\t\t5\n0\t1\t2\t3\n")
    dense, categorical, labels = dataset.load_click_through_dataset(path, 2, 2, 3)
    assert dense[0][0].to_numpy().tolist() == [np.float32(math.log(1.5)), 0.0]
    ids, values = categorical[0][0].to_numpy()
    assert (ids.tolist(), values.tolist()) == ([17, 0, 5], [1.0, 0.0, 1.0])
    assert [str(labels[0][0]), str(labels[0][1])] == ["[(1, 1)]", "[(0, 1)]"]

    commas = write(tmp_path, "ct.csv", b"1,0.5,2,3\n")
    dense, _, _ = dataset.load_click_through_dataset(commas, 1, 2, 1, delimiter=",")
    assert len(dense[0][0].to_numpy()) == 2
    with pytest.raises(ValueError, match=re.escape(
            "Expected at least 6 columns in click through dataset, received line with 3 columns.")):
        dataset.load_click_through_dataset(write(tmp_path, "short", b"1\t0.5\t2\n"), 1, 2, 3)
    for delimiter in [",;", "", None]:
        with pytest.raises(ValueError, match=re.escape(
                "dataset.load_click_through_dataset(): argument 'delimiter' "
                f"must be a single character, got {delimiter!r}.")):
            dataset.load_click_through_dataset(commas, 1, 2, 1, delimiter)


def test_text_block_defaults_and_arguments():
    block = blocks.TextBlock(col=0)
    assert (block.feature_dim(), block.is_dense()) == (100000, False)
    custom = blocks.TextBlock(dim=7, lowercase=True, col=3)
    assert custom.feature_dim() == 7
    assert blocks.TextBlock(1, dataset.WordPunctTokenizer(), dataset.PairGramEncoder(),
                            True, 9).feature_dim() == 9
    # None stands for the default tokenizer and encoder, made for the block.
    assert (blocks.TextBlock(0, None, None).feature_dim()
            == blocks.TextBlock(0).feature_dim())
    for kwargs in [{"dim": 2**32}, {"tokenizer": dataset.NGramEncoder(2)},
                   {"encoder": dataset.NaiveSplitTokenizer(" ")}]:
        with pytest.raises(TypeError):
            blocks.TextBlock(col=0, **kwargs)
    with pytest.raises(ValueError):
        blocks.TextBlock(col=0, dim=0)


@pytest.mark.parametrize("make", [
    lambda: dataset.NaiveSplitTokenizer(","),
    lambda: dataset.NaiveSplitTokenizer(delimiter="\t"),
    lambda: dataset.NaiveSplitTokenizer("\u00e9"),
    lambda: dataset.CharKGramTokenizer(True),
    lambda: dataset.CharKGramTokenizer(k=3),
    lambda: dataset.WordPunctTokenizer(),
    lambda: dataset.NGramEncoder(n=2),
    lambda: dataset.PairGramEncoder(),
])
def test_tokenizers_and_encoders_build(make):
    make()


@pytest.mark.parametrize("make,error,text", [
    (lambda: dataset.NaiveSplitTokenizer("ab"), ValueError,
     "NaiveSplitTokenizer(): argument 'delimiter' must be a single character, "
     "got 'ab'."),
    (lambda: dataset.NaiveSplitTokenizer(""), ValueError,
     "argument 'delimiter' must be a single character, got ''."),
    (lambda: dataset.NaiveSplitTokenizer(None), ValueError,
     "argument 'delimiter' must be a single character, got None."),
    (lambda: dataset.NaiveSplitTokenizer("\u0100"), ValueError,
     "argument 'delimiter' must be a single character of code point 0 to 255, "
     "got '\u0100'."),
    (lambda: dataset.CharKGramTokenizer(-1), TypeError,
     "CharKGramTokenizer(): argument 'k' must be an integer of at least 0, "
     "got -1."),
    (lambda: dataset.NGramEncoder(2.0), TypeError,
     "NGramEncoder(): argument 'n' must be an integer, got 2.0."),
])
def test_tokenizer_refusals(make, error, text):
    with pytest.raises(error, match=re.escape(text)):
        make()


def test_wordpiece_tokenizer(tmp_path):
    path = write(tmp_path, "vocab", b"[PAD]\nhello\nworld\n##s\n")
    tokenizer = dataset.WordpieceTokenizer(path)
    assert tokenizer.size() == 6
    assert {tokenizer.unk_id(), tokenizer.mask_id()} == {4, 5}
    ids = tokenizer.tokenize("Hello worlds")
    assert ids == [tokenizer.id("hello"), tokenizer.id("world"), tokenizer.id("##s")]
    assert tokenizer.decode(piece_ids=ids) == "hello worlds"
    assert tokenizer.tokenize(sequence="") == [] and tokenizer.decode([]) == ""
    assert dataset.WordpieceTokenizer(path, lower_case=False).tokenize("Hello")[0] == \
        tokenizer.unk_id()
    assert isinstance(tokenizer, dataset_internal.TextTokenizer)
    with pytest.raises(TypeError):
        tokenizer.decode("abc")
    with pytest.raises(ValueError):
        tokenizer.decode([99])


@pytest.mark.parametrize("make,dim,dense", [
    (lambda: blocks.NumericalId(0, 10), 10, False),
    (lambda: blocks.NumericalId(col=2, n_classes=3, delimiter=";"), 3, False),
    (lambda: blocks.NumericalId(1, 5, None), 5, False),
    (lambda: blocks.Date(0), 77, False),
    (lambda: blocks.Date(col=4), 77, False),
    (lambda: blocks.DenseArray(2, 3), 3, True),
    (lambda: blocks.DenseArray(start_col=0, dim=0), 0, True),
    (lambda: dataset_internal.MockBlock(0, False), 1, False),
    (lambda: dataset_internal.MockBlock(column=3, dense=True), 1, True),
])
def test_blocks_report_their_dimension(make, dim, dense):
    block = make()
    assert (block.feature_dim(), block.is_dense()) == (dim, dense)
    # The base class's methods reach the same answers.
    assert dataset_internal.Block.feature_dim(block) == dim
    assert dataset_internal.Block.is_dense(block) is dense
    with pytest.raises(AttributeError):
        block.extra = 1


@pytest.mark.parametrize("make,error,text", [
    (lambda: blocks.DenseArray(0, 2**32), TypeError,
     "DenseArray(): argument 'dim' is an integer too large for this call, got "
     "4294967296."),
    (lambda: blocks.DenseArray(-1, 2), TypeError,
     "DenseArray(): argument 'start_col' must be an integer of at least 0, "
     "got -1."),
    (lambda: blocks.DenseArray(2**32 - 2, 3), ValueError, "start_col 4294967294 + dim 3"),
    (lambda: blocks.NumericalId(0, 2.0), TypeError,
     "NumericalId(): argument 'n_classes' must be an integer, got 2.0."),
    (lambda: blocks.NumericalId(0, 3, ";;"), ValueError,
     "NumericalId(): argument 'delimiter' must be a single character, got ';;'."),
    (lambda: blocks.NumericalId(0, 3, ""), ValueError,
     "argument 'delimiter' must be a single character, got ''."),
    (lambda: blocks.NumericalId(0, 3, "\u0100"), ValueError,
     "argument 'delimiter' must be a single character of code point 0 to 255"),
    (lambda: blocks.Date(), TypeError,
     "Date() is missing the required argument 'col'. It takes: col."),
    (lambda: dataset_internal.MockBlock(0), TypeError,
     "MockBlock() is missing the required argument 'dense'."),
])
def test_block_refusals(make, error, text):
    with pytest.raises(error, match=re.escape(text)):
        make()


def _ovexor_train(path):
    from _velmora import tovel
    options = tovel.TrainOptions()
    options.verbose = False
    model = tovel.Ovexor(
        data_types={"text": tovel.types.text(),
                    "label": tovel.types.categorical()},
        target="label", n_target_classes=3, integer_target=True,
        options={"input_dim": 100, "embedding_dimension": 8})
    model.train(dataset.FileDataSource(path), 0.01, 1, options=options)


def _mach_train(path):
    from _velmora.tovel import MachConfig
    retriever = (MachConfig().text_col("text").id_col("label").n_buckets(50)
                 .emb_dim(8).text_feature_dim(100).build())
    retriever.train(path, 0.01, 1, verbose=False)


# The CSV reader's complaints about a file's rows keep their words and name
# the file and the record's line, on every road that reads one: a data iterator (from a path or a
# data source), a model builder's and a MACH retriever's training.
@pytest.mark.parametrize("read", [
    lambda path: data.CsvIterator(path, ",").next(),
    lambda path: data.CsvIterator(dataset.FileDataSource(path), ",").next(),
    lambda path: data.CsvIterator.all(dataset.FileDataSource(path), ","),
    _ovexor_train,
    _mach_train,
])
@pytest.mark.parametrize("rows, message", [
    ("text,label\nred,1\n\"open quote,2\nblue,0\n",
     "Reached EOF without closing quoted column."),
    ("text,label\nred,1\nblue,0,9\n",
     "Expected 2 columns. But received row 'blue,0,9' with 3 columns."),
])
def test_csv_row_errors_name_the_file(tmp_path, read, rows, message):
    path = write(tmp_path, "rows.csv", rows.encode())
    with pytest.raises(ValueError) as error:
        read(path)
    # Both bad records begin on line 3.
    assert str(error.value) == f"{message} In file '{path}', line 3."
