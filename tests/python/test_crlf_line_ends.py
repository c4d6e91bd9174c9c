"""Text files with CRLF line ends, as Windows tools write them: every reader
reads a CRLF file as it reads the same file with LF ends, blank lines (a
lone carriage return once the newline is cut) skipped as blank, and a refused
row names the same line."""

import json
import re

import pytest

import _velmora
from test_file_paths import quiet
from test_integer_fields import classifier, mach

tovel = _velmora.tovel
data = _velmora.data
dataset = _velmora.dataset


def write(tmp_path, name, text, line_end):
    path = tmp_path / name
    path.write_bytes(text.replace("\n", line_end).encode())
    return str(path)


# Blank lines before, between and after the rows.
CSV = "text,label\n\nred fox,1\n\nsnow rain,0\nblue whale,1\n\n"
DOCS = "id,text\n\n3,red fox\n\n4,snow rain\n5,blue whale\n\n"
SVM = "\n1 3:0.5\n\n0 4:1 7:2\n\n2\n\n"
CLICKS = "\n1,0.5,7,9\n\n0,1.5,8,3\n\n"
JSONL = "\n" + json.dumps({"text": "red fox", "label": "1"}) + "\n\n" + \
    json.dumps({"text": "snow rain", "label": "0"}) + "\n\n"


def table_rows(table):
    return {name: list(table[name].data()) for name in table.columns()}


def vectors(loaded):
    return [[part[b].get(i).to_string() for b in range(len(part))
             for i in range(part[b].batch_size())] for part in loaded]


def read_csv(tmp, end):
    return table_rows(data.CsvIterator(write(tmp, "a.csv", CSV, end)).next())


def read_tsv(tmp, end):
    path = write(tmp, "a.tsv", CSV.replace(",", "\t"), end)
    return table_rows(data.CsvIterator(path, "\t").next())


def read_whole_csv(tmp, end):
    source = dataset.FileDataSource(write(tmp, "a.csv", CSV, end))
    return table_rows(data.CsvIterator.all(source, ","))


def read_jsonl(tmp, end):
    source = dataset.FileDataSource(write(tmp, "a.jsonl", JSONL, end))
    return table_rows(data.JsonIterator(source, ["text", "label"]).next())


def read_text_list(tmp, end):
    source = dataset.FileDataSource(write(tmp, "list.txt", "\nred\n\nsnow\n\n", end))
    # A line keeps its carriage return; blank lines are skipped all the same.
    return [line.rstrip("\r") for line in source.next_batch(10)]


def read_svm(tmp, end):
    return vectors(dataset.load_tovel_svm_dataset(write(tmp, "a.svm", SVM, end), 10))


def read_click_through(tmp, end):
    return vectors(dataset.load_click_through_dataset(
        write(tmp, "a.ctr", CLICKS, end), 10, 1, 2, ","))


def trained(make, tmp, end, cold_start=False):
    path = write(tmp, "train.csv", CSV, end)
    _velmora.set_seed(3)
    model = make()
    if cold_start:
        model.cold_start(dataset.FileDataSource(path), [], ["text"],
                         learning_rate=0.01, epochs=1, train_metrics=[],
                         val_data=None, val_metrics=[], callbacks=[],
                         options=quiet())
    else:
        model.train(dataset.FileDataSource(path), 0.01, 1, options=quiet())
    metrics = model.evaluate(dataset.FileDataSource(path),
                             ["categorical_accuracy" if make is classifier
                              else "precision@1"], verbose=False)
    # How long the pass took is no part of what the file holds.
    metrics = {k: v for k, v in metrics.items() if not k.endswith("_times")}
    return metrics, plain(model.predict_batch([{"text": "red fox"},
                                               {"text": "snow"}]))


def plain(predictions):
    return predictions.tolist() if hasattr(predictions, "tolist") else predictions


def retriever_search(tmp, end):
    path = write(tmp, "docs.csv", DOCS, end)
    _velmora.set_seed(3)
    model = (tovel.MachConfig().text_col("text").id_col("id").n_buckets(30)
             .emb_dim(8).text_feature_dim(200).build())
    model.train(path, 0.01, 1, verbose=False)
    model.coldstart(path, [], ["text"], 0.01, 1, verbose=False)
    return model.search(["red fox", "snow rain"], 3)


def generative_history(tmp, end, write_generative):
    model = tovel.GenerativeModel.load(str(write_generative("dyadic", 16)))
    lines = "\n" + "".join(json.dumps({"target": "1 2 3 4 5"}) + "\n\n"
                           for _ in range(8))
    _velmora.set_seed(3)
    history = model.train(
        dataset.FileDataSource(write(tmp, "gen.jsonl", lines, end)),
        learning_rate=0.01, epochs=1, batch_size=4)
    return history["train_loss"]


READERS = [
    ("CSV", read_csv),
    ("TSV", read_tsv),
    ("whole CSV", read_whole_csv),
    ("JSONL", read_jsonl),
    ("text list", read_text_list),
    ("SVM", read_svm),
    ("click-through", read_click_through),
    ("classifier", lambda tmp, end: trained(classifier, tmp, end)),
    ("classifier cold start", lambda tmp, end: trained(classifier, tmp, end, True)),
    ("MACH", lambda tmp, end: trained(mach, tmp, end)),
    ("MACH v1", lambda tmp, end: trained(lambda: mach(True), tmp, end)),
    ("MACH introduce_documents", lambda tmp, end: introduced(tmp, end)),
    ("retriever", retriever_search),
]


def introduced(tmp, end):
    _velmora.set_seed(3)
    model = mach()
    model.introduce_documents(
        dataset.FileDataSource(write(tmp, "docs.csv", CSV, end)),
        strong_column_names=[], weak_column_names=["text"], verbose=False)
    return plain(model.predict_batch([{"text": "red fox"}, {"text": "snow"}]))


@pytest.mark.parametrize("name, read", READERS, ids=[r[0] for r in READERS])
def test_a_crlf_file_reads_as_its_lf_form(tmp_path, name, read):
    lf = read(tmp_path, "\n")
    assert lf, name
    assert read(tmp_path, "\r\n") == lf


def test_a_crlf_generative_file_trains_as_its_lf_form(tmp_path, write_generative):
    lf = generative_history(tmp_path, "\n", write_generative)
    assert generative_history(tmp_path, "\r\n", write_generative) == lf


# A refused row names the line it begins on, CRLF or not: blank lines (a lone
# carriage return) count as lines.
LINES = [
    ("CSV", 5, lambda tmp, end: data.Loader(
        data.CsvIterator(write(tmp, "lines.csv", "id,text\n\n3,red\n\n7abc,blue\n",
                               end)),
        data.transformations.ToTokens("id", "id"), None,
        [data.OutputColumns("id")], [], batch_size=4, shuffle=False,
        verbose=False).next()),
    ("SVM", 4, lambda tmp, end: dataset.load_tovel_svm_dataset(
        write(tmp, "lines.svm", "1 3:1\n\n\n7abc 4:1\n", end), 10)),
    ("click-through", 3, lambda tmp, end: dataset.load_click_through_dataset(
        write(tmp, "lines.ctr", "1,0.5,7\n\n7abc,0.5,7\n", end), 2, 1, 1, ",")),
    ("classifier", 4, lambda tmp, end: classifier().train(dataset.FileDataSource(
        write(tmp, "lines.csv", "text,label\n\nred fox,1\nblue,7abc\n", end)),
        0.01, 1, options=quiet())),
]


@pytest.mark.parametrize("end", ["\n", "\r\n"], ids=["LF", "CRLF"])
@pytest.mark.parametrize("name, line, call", LINES, ids=[e[0] for e in LINES])
def test_a_refused_row_names_its_line_whatever_the_line_ends(tmp_path, name,
                                                              line, call, end):
    with pytest.raises(ValueError) as error:
        call(tmp_path, end)
    assert re.search(r"7abc.*In file '.*lines\.\w+', line " + str(line) + r"\.$",
                     str(error.value), re.S), str(error.value)
