"""Text files saved with a UTF-8 byte-order mark, as spreadsheets write
"CSV UTF-8" and some editors write every file: each reader skips the mark at
the start of the file, so the first column's name, the first JSON object,
label or token reads as it would without it."""

import json

import numpy as np
import pytest

import _velmora

tovel = _velmora.tovel
types = tovel.types
data = _velmora.data
dataset = _velmora.dataset
GenerativeModel = tovel.GenerativeModel

MARK = b"\xef\xbb\xbf"


def quiet():
    options = tovel.TrainOptions()
    options.verbose = False
    return options


def marked(tmp_path, name, text):
    path = tmp_path / name
    path.write_bytes(MARK + text.encode())
    return str(path)


def labelled_rows(n=40):
    return "".join(f"w{i % 4} common,{i % 4}\n" for i in range(n))


def read_csv(tmp_path):
    table = data.CsvIterator(marked(tmp_path, "a.csv", "text,label\nred fox,1\n")).next()
    return sorted(table.columns()), table["text"][0]


def read_tsv(tmp_path):
    table = data.CsvIterator(marked(tmp_path, "a.tsv", "text\tlabel\nred fox\t1\n"), "\t").next()
    return sorted(table.columns()), table["text"][0]


def read_whole_csv(tmp_path):
    source = dataset.FileDataSource(marked(tmp_path, "a.csv", "text,label\nred fox,1\n"))
    table = data.CsvIterator.all(source, ",")
    return sorted(table.columns()), table["text"][0]


def read_jsonl(tmp_path):
    path = marked(tmp_path, "a.jsonl", '{"text": "red fox", "label": "1"}\n')
    table = data.JsonIterator(dataset.FileDataSource(path), ["text", "label"]).next()
    return sorted(table.columns()), table["text"][0]


def read_lines(tmp_path):
    source = dataset.FileDataSource(marked(tmp_path, "list.txt", "red fox\nsnow\n"))
    first = source.next_line()
    source.restart()
    return first, source.next_line(), source.next_batch(5)


def read_svm(tmp_path):
    loaded = dataset.load_tovel_svm_dataset(marked(tmp_path, "a.svm", "1 3:0.5\n0 4:1\n"), 10)
    return [len(part) for part in loaded]


def read_click_through(tmp_path):
    text = "1\t0.5\t\t17\t\t5\n0\t1\t2\t3\n"
    plain = tmp_path / "plain_clicks"
    plain.write_text(text)
    # A mark left in place would make the first label unreadable.
    loaded = dataset.load_click_through_dataset(marked(tmp_path, "clicks", text), 2, 2, 3)
    expected = dataset.load_click_through_dataset(str(plain), 2, 2, 3)
    def rows(part):
        batch = part[0]
        return [batch.get(i).to_string() for i in range(batch.batch_size())]
    return [rows(a) == rows(b) for a, b in zip(loaded, expected)]


def read_wordpiece(tmp_path):
    tokenizer = dataset.WordpieceTokenizer(marked(tmp_path, "vocab", "hello\nworld\n"))
    return tokenizer.tokenize("hello world"), tokenizer.size()


def train_ovexor(tmp_path):
    model = tovel.Ovexor(
        data_types={"text": types.text(), "label": types.categorical()},
        target="label", n_target_classes=4, integer_target=True,
        options={"input_dim": 1000, "embedding_dimension": 8})
    path = marked(tmp_path, "train.csv", "text,label\n" + labelled_rows())
    model.train(dataset.FileDataSource(path), 0.01, 1, options=quiet())
    model.evaluate(dataset.FileDataSource(path), ["categorical_accuracy"],
                   verbose=False)
    return len(model.predict_batch([{"text": "w1"}, {"text": "w2"}]))


def train_retriever(tmp_path):
    retriever = (tovel.MachConfig().text_col("text").id_col("id").n_buckets(10)
                 .emb_dim(4).text_feature_dim(100).build())
    path = marked(tmp_path, "docs.csv", "id,text\n" + "".join(
        f"{i},w{i} common\n" for i in range(8)))
    retriever.train(path, 0.01, 1)
    retriever.coldstart(path, ["text"], [], 0.01, 1)
    return len(retriever.search(["w1", "w2"], 2))


def metadata_categories(tmp_path):
    path = marked(tmp_path, "meta.csv", "id,colour\n1,red\n2,blue\n")
    metadata = types.metadata(path, "id", {"colour": types.categorical()})
    model = tovel.Ovexor(
        data_types={"item": types.categorical(metadata=metadata),
                    "label": types.categorical()},
        target="label", n_target_classes=2, integer_target=True)
    train = marked(tmp_path, "train.csv", "item,label\n1,0\n2,1\n")
    model.train(dataset.FileDataSource(train), 0.01, 1, options=quiet())
    return len(model.predict_batch([{"item": "1"}, {"item": "2"}]))


def train_generative(tmp_path, write_generative):
    model = GenerativeModel.load(str(write_generative("dyadic", 16)))
    lines = "".join(json.dumps({"target": "1 2 3 4 5"}) + "\n" for _ in range(20))
    path = marked(tmp_path, "gen.jsonl", lines)
    history = model.train(dataset.FileDataSource(path), learning_rate=0.01,
                          epochs=1, batch_size=8)
    return "train_loss" in history


READERS = [
    (read_csv, (["label", "text"], "red fox")),
    (read_tsv, (["label", "text"], "red fox")),
    (read_whole_csv, (["label", "text"], "red fox")),
    (read_jsonl, (["label", "text"], "red fox")),
    (read_lines, ("red fox", "red fox", ["snow"])),
    (read_svm, [1, 1]),
    (read_click_through, [True, True, True]),
    (train_ovexor, 2),
    (train_retriever, 2),
    (metadata_categories, 2),
]


@pytest.mark.parametrize("read, expected", READERS, ids=[r.__name__ for r, _ in READERS])
def test_each_reader_skips_a_byte_order_mark(read, expected, tmp_path):
    assert read(tmp_path) == expected


def test_wordpiece_vocabulary_skips_a_byte_order_mark(tmp_path):
    ids, size = read_wordpiece(tmp_path)
    plain = tmp_path / "plain"
    plain.write_text("hello\nworld\n")
    unmarked = dataset.WordpieceTokenizer(str(plain))
    assert (ids, size) == (unmarked.tokenize("hello world"), unmarked.size())
    assert unmarked.unk_id() not in ids


def test_generative_training_file_skips_a_byte_order_mark(tmp_path, write_generative):
    assert train_generative(tmp_path, write_generative)


def test_a_mark_past_the_start_is_data(tmp_path):
    path = tmp_path / "late.csv"
    path.write_bytes(b"text,label\n" + MARK + b"red,1\n")
    table = data.CsvIterator(str(path)).next()
    assert table["text"][0] == "\ufeffred"
