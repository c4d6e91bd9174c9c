"""Every loader and text reader, given a path that names no readable file
of its kind (missing, a directory, a loop of links, a file that refuses
reads, an empty file, /dev/null, another reader's file), refuses it with a
message that names the path and carries nothing of the C++ library."""
import os
import subprocess
import sys

import pytest

from _velmora import data, dataset, tovel
from conftest import _built_tool
import test_wrong_kind_files
from test_wrong_kind_files import LOADERS, small_ovexor

INTERNALS = ["basic_filebuf", "vector::", "_M_range_check", "json.exception",
             "[json.", "Unable to cast", "PYBIND11_", "std::"]


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    """Paths by case; "model" and "vocab" are good files readers need."""
    folder = tmp_path_factory.mktemp("paths")
    path = {"missing": folder / "missing.txt", "directory": folder / "dir",
            "loop": folder / "loop", "empty": folder / "empty.txt",
            "model": folder / "model.bin", "vocab": folder / "vocab.txt",
            "csv": folder / "table.csv", "generative": folder / "gen.bin"}
    path["directory"].mkdir()
    os.symlink(folder / "loop-back", path["loop"])
    os.symlink(path["loop"], folder / "loop-back")
    path["empty"].write_bytes(b"")
    small_ovexor()._get_model().save(str(path["model"]))
    path["vocab"].write_text("[PAD]\n[UNK]\n[CLS]\n[SEP]\n[MASK]\napple\n")
    test_wrong_kind_files.VOCAB = str(path["vocab"])
    path["csv"].write_text("id,text,label\n1,apple pie,0\n2,banana,1\n")
    subprocess.run([_built_tool("write_generative_model"),
                    str(path["generative"]), "dyadic", "16"], check=True)
    # Tests run as root, whom no permission bit stops: a file that opens and
    # then fails its first read stands for an unreadable one.
    path["unreadable"] = "/proc/self/mem"
    path["null"] = "/dev/null"
    return {name: str(p) for name, p in path.items()}


def ovexor_with_config(path):
    types = tovel.types
    return tovel.Ovexor(
        data_types={"text": types.text(), "label": types.categorical()},
        target="label", n_target_classes=4, integer_target=True,
        model_config=path, options={"input_dim": 100})


# Python name -> (reader of a path, given the good files).
READERS = {name: (lambda files, load=load: load)
           for name, (load, _) in LOADERS.items()}
READERS.update({
    "WordpieceTokenizer": lambda files: dataset.WordpieceTokenizer,
    "SpladeConfig.tokenizer_vocab": lambda files: lambda path:
        data.transformations.SpladeConfig(model_checkpoint=files["model"],
                                          tokenizer_vocab=path),
    "FileDataSource": lambda files: dataset.FileDataSource,
    "CsvIterator": lambda files: lambda path: data.CsvIterator(path).next(),
    "load_tovel_svm_dataset": lambda files: lambda path:
        dataset.load_tovel_svm_dataset(path, 2),
    "load_click_through_dataset": lambda files: lambda path:
        dataset.load_click_through_dataset(path, 2, 1, 1),
    "Ovexor.model_config": lambda files: ovexor_with_config,
    "GenerativeModel.train": lambda files: lambda path:
        tovel.GenerativeModel.load(files["generative"]).train(
            dataset.FileDataSource(path), epochs=1, batch_size=4),
})

# Readers for which an empty file is a valid input.
EMPTY_IS_DATA = {"FileDataSource"}


def check_message(text, path):
    assert f"'{path}'" in text, text
    for internal in INTERNALS:
        assert internal not in text, text


@pytest.mark.parametrize("reader", sorted(READERS))
@pytest.mark.parametrize("case", ["missing", "directory", "loop",
                                  "unreadable"])
def test_a_path_that_cannot_be_read_is_named(reader, case, files):
    read = READERS[reader](files)
    path = files[case]
    with pytest.raises(RuntimeError) as caught:
        read(path)
    text = str(caught.value)
    assert text.startswith(f"Unable to open input file '{path}'"), text
    if case == "directory":
        assert text == f"Unable to open input file '{path}': it is a directory"
    check_message(text, path)


@pytest.mark.parametrize("reader", sorted(set(READERS) - EMPTY_IS_DATA))
@pytest.mark.parametrize("case", ["empty", "null", "other"])
def test_a_file_with_nothing_of_its_kind_is_named(reader, case, files):
    read = READERS[reader](files)
    # Another reader's file: a saved model for the text readers, a CSV
    # table for the loaders of saved files.
    if case == "other":
        path = files["csv"] if reader in LOADERS else files["model"]
    else:
        path = files[case]
    with pytest.raises((RuntimeError, ValueError)) as caught:
        read(path)
    check_message(str(caught.value), path)


def write_lines(folder, name, lines):
    path = folder / name
    path.write_bytes(b"".join(line + b"\n" for line in lines))
    return str(path)


@pytest.mark.parametrize("name, lines, read, words", [
    ("bad.svm", [b"1 0:1", b"1 x:y"],
     lambda path: dataset.load_tovel_svm_dataset(path, 2),
     'Invalid SVM line "1 x:y"'),
    ("bad.ctr", [b"1\t0.5\t7", b"x\ty"],
     lambda path: dataset.load_click_through_dataset(path, 2, 1, 1),
     "Expected at least 3 columns"),
    ("bad.csv", [b"a,b", b"1,2", b"1,2,3"],
     lambda path: data.CsvIterator(path).next(), "'1,2,3'"),
    ("bad.jsonl", [b'{"a": "1"}', b"not json"],
     lambda path: data.JsonIterator(dataset.FileDataSource(path), ["a"]).next(),
     "'not json'"),
])
def test_a_bad_line_names_the_file_it_is_in(name, lines, read, words,
                                            tmp_path):
    path = write_lines(tmp_path, name, lines)
    with pytest.raises((RuntimeError, ValueError)) as caught:
        read(path)
    text = str(caught.value)
    # The bad line is the last.
    assert text.endswith(f" In file '{path}', line {len(lines)}."), text
    assert words in text, text
    check_message(text, path)


def test_a_generative_training_file_that_is_not_json_is_named(files, tmp_path):
    path = write_lines(tmp_path, "lines.txt", [b'{"target": "1 2 3"}', b"1 2"])
    model = tovel.GenerativeModel.load(files["generative"])
    with pytest.raises(RuntimeError) as caught:
        model.train(dataset.FileDataSource(path), epochs=1, batch_size=4)
    text = str(caught.value)
    assert text.startswith("Expected row to be json but received '1 2': "), \
        text
    assert text.endswith(f" In file '{path}', line 2."), text
    check_message(text, path)


@pytest.mark.parametrize("content", [
    b"", b"\n[UNK]\n", bytes(range(256)), b"[UNK]\nok\n\xff\xfe\n"])
def test_a_vocabulary_file_without_a_vocabulary_is_refused(content, tmp_path,
                                                           files):
    path = tmp_path / "vocab.txt"
    path.write_bytes(content)
    for read in [dataset.WordpieceTokenizer,
                 lambda p: data.transformations.SpladeConfig(
                     model_checkpoint=files["model"], tokenizer_vocab=p)]:
        with pytest.raises(ValueError) as caught:
            read(str(path))
        assert str(caught.value).startswith(
            f"Vocabulary file '{path}' holds no vocabulary: "), caught.value
    # A real vocabulary still reads, and its tokens are not all unknown.
    tokenizer = dataset.WordpieceTokenizer(files["vocab"])
    assert tokenizer.tokenize("apple") != tokenizer.tokenize("zzz")


def text_table(folder, rows=120):
    lines = [b"text,label"] + [f"w{i % 4} c{i % 7},{i % 4}".encode()
                               for i in range(rows)]
    return write_lines(folder, "a_train.csv", lines)


def text_classifier(**options):
    types = tovel.types
    return tovel.Ovexor(
        data_types={"text": types.text(), "label": types.categorical()},
        target="label", n_target_classes=4, integer_target=True,
        options={"input_dim": 100, "embedding_dimension": 8, **options})


def quiet(**settings):
    options = tovel.TrainOptions()
    options.verbose = False
    for name, value in settings.items():
        setattr(options, name, value)
    return options


# A model, the file it trains on and the call that trains it with one
# source as both its data and its validation data.
def _ovexor(streaming, metric="categorical_accuracy", **model_options):
    def train(folder):
        source = dataset.FileDataSource(text_table(folder))
        settings = {"max_in_memory_batches": 2, "batch_size": 16} \
            if streaming else {}
        return text_classifier(**model_options).train(
            source, 0.01, 2, val_data=source, val_metrics=[metric],
            options=quiet(**settings))
    return train


def _regression(folder):
    types = tovel.types
    source = dataset.FileDataSource(text_table(folder))
    model = tovel.Ovexor(
        data_types={"text": types.text(),
                    "label": types.numerical(range=(0, 10))},
        target="label", n_target_classes=10,
        options={"input_dim": 100, "embedding_dimension": 8})
    return model.train(source, 0.01, 2, val_data=source,
                       val_metrics=["categorical_accuracy"], options=quiet())


def _svm(folder):
    path = write_lines(folder, "a_train.svm",
                       [f"{i % 3} {i % 7}:1 {8 + i % 3}:0.5".encode()
                        for i in range(60)])
    source = dataset.FileDataSource(path)
    return tovel.Ovexor("svm", 3, 12, options={"embedding_dimension": 8}).train(
        source, 0.01, 2, val_data=source,
        val_metrics=["categorical_accuracy"], options=quiet())


def _cold_start(folder):
    source = dataset.FileDataSource(text_table(folder))
    return text_classifier().cold_start(
        source, [], ["text"], learning_rate=0.01, epochs=2, train_metrics=[],
        val_data=source, val_metrics=["categorical_accuracy"], callbacks=[],
        options=quiet())


def _generative(kind):
    def train(folder):
        path = folder / "a_train.jsonl"
        path.write_text("".join(
            '{"target": "%s"}\n' % " ".join(str((i + j) % 10)
                                            for j in range(12))
            for i in range(40)))
        model_path = folder / "model.bin"
        subprocess.run([_built_tool("write_generative_model"),
                        str(model_path), kind, "16"], check=True)
        source = dataset.FileDataSource(str(path))
        return tovel.GenerativeModel.load(str(model_path)).train(
            source, epochs=2, batch_size=8, val_data=source,
            val_metrics=["loss"])
    return train


@pytest.mark.parametrize("train", [
    _ovexor(False), _ovexor(True),
    _ovexor(False, "precision@1", extreme_classification=True,
            extreme_output_dim=20, extreme_num_hashes=2),
    _ovexor(False, "precision@1", extreme_classification=True,
            extreme_output_dim=20, extreme_num_hashes=2, v1=True),
    _regression, _svm, _cold_start, _generative("dyadic"),
    _generative("contextual"),
], ids=["ovexor", "ovexor streaming", "mach", "mach v1", "regression", "svm",
        "cold start", "dyadic", "contextual"])
def test_one_source_serves_training_and_validation(train, tmp_path):
    history = train(tmp_path)
    validated = [name for name in history if name.startswith("val_")]
    assert validated, history
    assert all(len(history[name]) >= 1 for name in validated), history


def test_a_file_its_reader_may_not_open_is_named(files, tmp_path):
    # Root opens any file: the readers run in a child that is not root.
    if os.geteuid() != 0:
        pytest.skip("needs root to become another user")
    from child_env import child_env, run_child
    folder = tmp_path / "open to all"
    folder.mkdir()
    folder.chmod(0o755)
    tmp_path.chmod(0o755)
    path = folder / "private.bin"
    path.write_bytes(open(files["model"], "rb").read())
    path.chmod(0)
    script = (
        "import sys\n"
        "from _velmora import dataset, tovel\n"
        "for read in (tovel.nn.Model.load, dataset.FileDataSource,\n"
        "             dataset.WordpieceTokenizer):\n"
        "    try:\n"
        "        read(sys.argv[1])\n"
        "    except RuntimeError as e:\n"
        "        print(e, file=sys.stderr)\n")
    err, code = run_child([sys.executable, "-c", script, str(path)],
                          child_env(), 120, "the child hung",
                          preexec_fn=lambda: os.setuid(65534))
    if "No module named" in err or "Permission denied" in err and code:
        pytest.skip("the module cannot be read by another user here")
    assert code == 0, err
    assert err.splitlines() == [f"Unable to open input file '{path}'"] * 3, err
