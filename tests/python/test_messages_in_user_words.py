"""A refusal of what the user gave names it and what the model expects in
the names the user knows: the label, n_target_classes, input_dim, the
user's own columns, the file and its line; never an internal class or
column name."""
import json
import os
import re
import subprocess
import sys

import numpy as np
import pytest

from _velmora import data, dataset, search, tovel
from _velmora.data import columns, transformations
from _velmora.tovel import GenerativeModel, seismic
from test_file_paths import quiet

INTERNAL = ("__", "ThreadSafeVocabulary", "ColumnMap contains", "uid",
            "sparse index", "max_vocab_size", "TokenColumn",
            "TokenArrayColumn", "ArrayColumn", "ValueColumn", "metadatas",
            "entity", "Paramter", " 1 classes")


def refused(error, pattern, call):
    with pytest.raises(error, match=pattern) as info:
        call()
    text = str(info.value)
    assert not any(word.lower() in text.lower() for word in INTERNAL), text
    return str(info.value)


def svm_model():
    return tovel.Ovexor("svm", 200, 50, options={"embedding_dimension": 8})


@pytest.mark.parametrize("line, says", [
    ("300 2:1.0", "label 300 is not below n_target_classes (200): labels run "
     "from 0 to 199."),
    ("7,200 2:1.0", "label 200 is not below n_target_classes (200): labels run "
     "from 0 to 199."),
    ("1 50:0.5", "feature index 50 is not below input_dim (50): feature "
     "indices run from 0 to 49."),
])
def test_svm_labels_and_features_past_the_model_name_the_line(
        tmp_path, line, says):
    path = tmp_path / "rows.svm"
    # The refused line is the fourth: blank lines count.
    path.write_text(f"1 3:0.5\n\n2 4:0.5\n{line}\n5 1:1\n")
    expected = (rf'^Invalid SVM line "{re.escape(line)}": {re.escape(says)} '
                rf"In file '{re.escape(str(path))}', line 4\.$")
    model = svm_model()
    source = dataset.FileDataSource(str(path))
    refused(ValueError, expected,
            lambda: model.train(source, 0.01, 1, options=quiet()))
    refused(ValueError, expected,
            lambda: model.evaluate(source, verbose=False))
    good = tmp_path / "good.svm"
    good.write_text("1 3:0.5\n")
    refused(ValueError, expected, lambda: model.train(
        dataset.FileDataSource(str(good)), 0.01, 1,
        val_data=source, val_metrics=["categorical_accuracy"],
        options=quiet()))


def test_an_svm_sample_past_input_dim_names_the_index():
    model = svm_model()
    for call in (lambda: model.predict({"50": "0.5"}),
                 lambda: model.predict_batch([{"1": "1"}, {"50": "0.5"}])):
        refused(ValueError, r"^Invalid SVM sample entry '50': '0\.5'\. Feature "
                r"index 50 is not below input_dim \(50\)\.$", call)
    assert model.predict({"49": "0.5"}).shape == (200,)


def text_classifier(n_classes, **kwargs):
    return tovel.Ovexor(
        data_types={"text": tovel.types.text(),
                    "label": tovel.types.categorical()},
        target="label", n_target_classes=n_classes,
        options={"input_dim": 100, "embedding_dimension": 8}, **kwargs)


def test_one_class_too_many_names_it_and_n_target_classes(tmp_path):
    path = tmp_path / "rows.csv"
    path.write_text("text,label\na b,news\nc d,sports\ne f,sports2\n")
    model = text_classifier(2)
    refused(ValueError, r"^Found a new class 'sports2' in column 'label', but "
            r"the model takes 2 classes \(n_target_classes=2\) and has seen 2 "
            rf"others\. In file '{re.escape(str(path))}'\.$",
            lambda: model.train(dataset.FileDataSource(str(path)), 0.01, 1,
                                options=quiet()))
    # The refused file teaches no class; an id past the count is refused by
    # name.
    assert [model.class_name(i) for i in range(2)] == ["0", "1"]
    for model_kind in (model, text_classifier(2, integer_target=True)):
        refused(ValueError, r"^class_id 2 is not below n_target_classes "
                r"\(2\): class ids run from 0 to 1\.$",
                lambda: model_kind.class_name(2))


def test_a_missing_target_lists_only_the_files_own_columns(tmp_path):
    path = tmp_path / "rows.csv"
    path.write_text("text,category\na b,1\n")
    model = text_classifier(4, integer_target=True)
    source = dataset.FileDataSource(str(path))
    expected = (r"^Unable to find column with name 'label'\. The columns found "
                r"are \[('category', 'text'|'text', 'category')\]\. In file "
                rf"'{re.escape(str(path))}'\.$")
    refused(ValueError, expected,
            lambda: model.train(source, 0.01, 1, options=quiet()))
    refused(ValueError, expected, lambda: model.evaluate(source, verbose=False))


def retriever():
    return (tovel.MachConfig().text_col("text").id_col("id").emb_dim(8)
            .text_feature_dim(100).n_buckets(20).build())


def test_a_document_id_that_is_no_integer_names_the_file(tmp_path):
    path = tmp_path / "docs.csv"
    path.write_text("id,title,text\n0,a b,x y\nabc,c d,z w\n")
    # Ids are whole numbers, which the user may not know.
    expected = (r"^Invalid row 'abc' in column 'id'\. The column takes whole "
                r"numbers from 0 to 4294967294\. In file "
                rf"'{re.escape(str(path))}', line 3\.$")
    model = retriever()
    refused(ValueError, expected, lambda: model.coldstart(
        str(path), strong_cols=["title"], weak_cols=["text"],
        learning_rate=0.01, epochs=1, verbose=False))
    refused(ValueError, expected, lambda: model.train(
        str(path), learning_rate=0.01, epochs=1, verbose=False))
    # A stream the user made names its file too.
    ids = transformations.ToTokens("id", "id", dim=4294967295)
    refused(ValueError, expected,
            lambda: model.introduce(
                data.TransformedIterator(data.CsvIterator(str(path)), ids),
                strong_cols=["title"], weak_cols=["text"]))


def test_feedback_after_introduce_alone_says_what_it_needs(tmp_path):
    path = tmp_path / "docs.csv"
    path.write_text("id,title,text\n0,a b,x y\n1,c d,z w\n")
    model = retriever()
    ids = transformations.ToTokens("id", "id", dim=4294967295)
    model.introduce(data.TransformedIterator(data.CsvIterator(str(path)), ids),
                    strong_cols=["title"], weak_cols=["text"])
    words = (r"^upvote and associate mix in n_balancing_samples rows of the "
             r"documents the model was trained or cold-started on, and it "
             r"holds none: documents that were only introduced have none\. "
             r"Train or cold-start the model first, or give "
             r"n_balancing_samples=0\.$")
    table = data.ColumnMap({"text": columns.StringColumn(["x y"]),
                            "id": columns.TokenColumn([1], dim=4294967295)})
    refused(RuntimeError, words, lambda: model.upvote(table))
    sources = data.ColumnMap({"text": columns.StringColumn(["x y"])})
    targets = data.ColumnMap({"text": columns.StringColumn(["c d"])})
    refused(RuntimeError, words, lambda: model.associate(sources, targets, 4))
    model.upvote(table, n_balancing_samples=0)


def written(tmp_path, name, text):
    path = tmp_path / name
    path.write_text(text)
    return str(path)


def trained_classifier(tmp_path, **options):
    model = tovel.Ovexor(
        data_types={"text": tovel.types.text(),
                    "label": tovel.types.categorical()},
        target="label", n_target_classes=2, integer_target=True,
        options={"input_dim": 100, "embedding_dimension": 8, **options})
    model.train(dataset.FileDataSource(written(
        tmp_path, "known.csv", "text,label\na b,0\nc d,1\n")), 0.01, 1,
        options=quiet())
    return model


def cold_retriever(tmp_path):
    model = retriever()
    model.coldstart(written(tmp_path, "docs.csv",
                            "id,title,text\n0,a b,x y\n1,c d,z w\n"),
                    strong_cols=["title"], weak_cols=["text"],
                    learning_rate=0.01, epochs=1, verbose=False)
    return model


def generative(kind, write_generative):
    return GenerativeModel.load(str(write_generative(kind, 10)))


def generative_lines(tmp_path, kind, write_generative):
    model = generative(kind, write_generative)
    path = written(tmp_path, "lines.jsonl", "".join(
        json.dumps({"target": t}) + "\n" for t in ("1 2 3", "1 2 10")))
    return lambda: model.train(dataset.FileDataSource(path), epochs=1,
                               batch_size=4)


def seismic_classifier(labels):
    embedding = seismic.SeismicEmbedding(16, 4, 8, size="small", max_pool=2)
    model = seismic.SeismicClassifier(embedding, n_classes=10,
                                      freeze_emb_model=True)
    patches = np.random.default_rng(0).uniform(
        -1, 1, (4, 64, 8)).astype(np.float32)
    return lambda: model.train_on_patches(patches, labels, 1e-3, 2, [], None)


def unknown_id(n):
    return (rf"^Unknown id {n}: the model has not learned it \(by training, "
            r"cold-starting or introducing\), or has forgotten it\.")


def id_table(ids):
    return data.ColumnMap({
        "text": columns.StringColumn(["x y"] * len(ids)),
        "id": columns.TokenColumn(ids, dim=4294967295)})


IDS_RUN = r"The column takes whole numbers from 0 to 4294967294\."

# Each case: (tmp_path, write_generative) -> the call, its error, the whole
# message ("<tmp>" stands for the folder the case writes its file in).
CASES = {
    "csv label equal to n_target_classes": (
        lambda tmp, gen: lambda: text_classifier(
            2, integer_target=True).train(dataset.FileDataSource(written(
                tmp, "rows.csv", "text,label\na b,1\nc d,2\n")), 0.01, 1,
                options=quiet()),
        ValueError, r"^Invalid row '2' in column 'label': 2 is not below "
        r"n_target_classes \(2\)\. The column takes whole numbers from 0 to "
        r"1\. In file '<tmp>/rows.csv', line 3\.$"),
    "dyadic training token equal to the vocabulary size": (
        lambda tmp, gen: generative_lines(tmp, "dyadic", gen), ValueError,
        r"^Invalid row '1 2 10' in column 'target': 10 is not below the "
        r"vocabulary size \(10\)\. The column takes whole numbers from 0 to "
        r"9\. In file '<tmp>/lines.jsonl', line 2\.$"),
    "contextual training token equal to the vocabulary size": (
        lambda tmp, gen: generative_lines(tmp, "contextual", gen), ValueError,
        r"^Field 'target' holds '1 2 10': token id 10 is not below the "
        r"vocabulary size \(10\): token ids run from 0 to 9\. In file "
        r"'<tmp>/lines.jsonl', line 2\.$"),
    "dyadic generate past the vocabulary": (
        lambda tmp, gen: lambda: generative("dyadic", gen).generate(
            [3, 10], max_predictions=2, beam_width=1),
        ValueError, r"^input_tokens: token id 10 is not below the vocabulary "
        r"size \(10\): token ids run from 0 to 9\.$"),
    "contextual streaming_generate prompt past the vocabulary": (
        lambda tmp, gen: lambda: generative("contextual", gen)
        .streaming_generate([3], prompt=[12], prediction_chunk_size=1,
                            max_predictions=2, beam_width=1),
        ValueError, r"^prompt: token id 12 is not below the vocabulary size "
        r"\(10\): token ids run from 0 to 9\.$"),
    "seismic label equal to n_classes": (
        lambda tmp, gen: seismic_classifier([[3], [10], [1], [2]]),
        ValueError, r"^labels\[1\]: label 10 is not below n_classes \(10\): "
        r"labels run from 0 to 9\.$"),
    "seismic labels fewer than subcubes": (
        lambda tmp, gen: seismic_classifier([[3], [1]]), ValueError,
        r"^labels has 2 entries for 4 subcubes: it takes one for each "
        r"subcube\.$"),
    "retriever id 4294967295 in a file": (
        lambda tmp, gen: lambda: retriever().coldstart(
            written(tmp, "docs.csv", "id,title,text\n4294967295,a,b\n"),
            strong_cols=["title"], weak_cols=["text"], learning_rate=0.01,
            epochs=1, verbose=False),
        ValueError, r"^Invalid row '4294967295' in column 'id'\. " + IDS_RUN +
        r" In file '<tmp>/docs.csv', line 2\.$"),
    "ToTokens value equal to its dim": (
        lambda tmp, gen: lambda: transformations.ToTokens(
            "id", "id", dim=4294967295)(data.ColumnMap(
                {"id": columns.StringColumn(["4294967295"])})),
        ValueError, r"^Invalid row '4294967295' in column 'id'\. " + IDS_RUN +
        "$"),
    "upvote of an unknown id": (
        lambda tmp, gen: lambda: cold_retriever(tmp).upvote(id_table([77])),
        ValueError, unknown_id(77) + "$"),
    "erase of an unknown id": (
        lambda tmp, gen: lambda: cold_retriever(tmp).erase([77]),
        ValueError, unknown_id(77) + "$"),
    "evaluate on an unknown id": (
        lambda tmp, gen: lambda: cold_retriever(tmp).evaluate(
            written(tmp, "val.csv", "id,text\n77,x y\n"), ["precision@1"],
            verbose=False),
        ValueError, unknown_id(77) + r" In file '<tmp>/val.csv'\.$"),
    "score_batch of an unknown class": (
        lambda tmp, gen: lambda: trained_classifier(
            tmp, extreme_classification=True, extreme_output_dim=20)
        .score_batch([{"text": "a"}], classes=[[99]]),
        ValueError, unknown_id(99) + "$"),
    "coldstart on a stream of text ids": (
        lambda tmp, gen: lambda: retriever().coldstart(
            data.CsvIterator(written(tmp, "docs.csv",
                                     "id,title,text\n0,a,b\n")),
            strong_cols=["title"], weak_cols=["text"], learning_rate=0.01,
            epochs=1, verbose=False),
        ValueError, r"^Column 'id' does not hold whole numbers, as it must "
        r"here\. A column read from text holds strings: ToTokens or "
        r"ToTokenArrays turns them into whole numbers\."),
    "introduce_document of a text label": (
        lambda tmp, gen: lambda: trained_classifier(
            tmp, extreme_classification=True, extreme_output_dim=20)
        .introduce_document({"text": "x"}, strong_column_names=[],
                            weak_column_names=["text"], label="5x"),
        ValueError, r"^Invalid label '5x': the model takes whole numbers as "
        r"labels, not text\.$"),
    "predict with top_k 0": (
        lambda tmp, gen: lambda: trained_classifier(tmp).predict(
            {"text": "a"}, top_k=0),
        ValueError, r"^top_k must be from 1 to 2 \(the number of target "
        r"classes\), got 0\.$"),
    "predict_batch with top_k past the classes": (
        lambda tmp, gen: lambda: trained_classifier(tmp).predict_batch(
            [{"text": "a"}], top_k=5),
        ValueError, r"^top_k must be from 1 to 2 \(the number of target "
        r"classes\), got 5\.$"),
    "a second class for n_target_classes=1": (
        lambda tmp, gen: lambda: text_classifier(1).train(
            dataset.FileDataSource(written(tmp, "rows.csv",
                                           "text,label\na,x\nb,y\n")),
            0.01, 1, options=quiet()),
        ValueError, r"^Found a new class 'y' in column 'label', but the model "
        r"takes 1 class \(n_target_classes=1\) and has seen 1 others\. In "
        r"file '<tmp>/rows.csv'\.$"),
    "a sequence target without max_length": (
        lambda tmp, gen: lambda: tovel.Ovexor(
            data_types={"text": tovel.types.text(),
                        "seq": tovel.types.sequence(delimiter=" ")},
            target="seq", n_target_classes=5),
        ValueError, r"^Parameter max_length must be specified for target "
        r"sequence\.$"),
}


def date_classifier():
    return tovel.Ovexor(
        data_types={"date": tovel.types.date(),
                    "label": tovel.types.categorical()},
        target="label", n_target_classes=2, integer_target=True,
        options={"input_dim": 100, "embedding_dimension": 8})


def timestamps(text):
    return lambda: transformations.ToTimestamps("d", "t")(data.ColumnMap(
        {"d": columns.StringColumn(["2023-01-01", text])}))


def json_lines(tmp, text):
    return written(tmp, "rows.jsonl",
                   '{"target": "1 2 3"}\n{"target": "1 2", "x": ' + text +
                   '}\n')


def generative_training(kind, tmp, gen):
    model = generative(kind, gen)
    path = json_lines(tmp, "1e400")
    return lambda: model.train(dataset.FileDataSource(path), epochs=1,
                               batch_size=4)


def doc_retrieval_with(doc_id):
    index = search.DocRetrieval(np.eye(4, 8, dtype=np.float32).tolist(), 2,
                                16, 8)
    embeddings = np.ones((2, 8), dtype=np.float32)
    index.add_doc(doc_id, "text", embeddings)
    return lambda: index.add_doc(doc_id, "other", embeddings)


TOO_LARGE = (r"the number '1e400' is too large: numbers are read as 64-bit "
             r"floats, which reach about 1\.8e\+308\. In file "
             r"'<tmp>/rows\.jsonl', line 2\.$")

# The reason each message gives, not one its wording hides or inverts.
CASES.update({
    "ToTimestamps of February 29 in 2023": (
        lambda tmp, gen: timestamps("2023-02-29"), ValueError,
        r"^Invalid row '2023-02-29' in column 'd': February 2023 has 28 "
        r"days\.$"),
    "ToTimestamps of April 31": (
        lambda tmp, gen: timestamps("2023-04-31"), ValueError,
        r"^Invalid row '2023-04-31' in column 'd': April 2023 has 30 days\.$"),
    "date column in a training file": (
        lambda tmp, gen: lambda: date_classifier().train(
            dataset.FileDataSource(written(
                tmp, "rows.csv", "date,label\n2023-01-01,0\n2023-02-29,1\n")),
            0.01, 1, options=quiet()),
        ValueError, r"^Invalid date '2023-02-29': February 2023 has 28 days\. "
        r"In file '<tmp>/rows\.csv', line 3\.$"),
    "date column in predict": (
        lambda tmp, gen: lambda: date_classifier().predict(
            {"date": "2023-04-31"}),
        ValueError, r"^Invalid date '2023-04-31': April 2023 has 30 days\.$"),
    "SeismicEmbedding max_pool that does not divide patch_shape": (
        lambda tmp, gen: lambda: seismic.SeismicEmbedding(16, 4, 8,
                                                          max_pool=3),
        ValueError, r"^patch_shape must be a multiple of max_pool \(4 is not "
        r"a multiple of 3\)\.$"),
    "SeismicEmbedding patch_shape that does not divide subcube_shape": (
        lambda tmp, gen: lambda: seismic.SeismicEmbedding(16, 3, 8),
        ValueError, r"^subcube_shape must be a multiple of patch_shape \(16 "
        r"is not a multiple of 3\)\.$"),
    "SeismicEmbedding embedding_dim 0": (
        lambda tmp, gen: lambda: seismic.SeismicEmbedding(16, 4, 0,
                                                          size="small"),
        ValueError, r"^Expected embedding_dim to be from 1 to 4294967295, "
        r"found 0\.$"),
    "SeismicEmbedding size tiny": (
        lambda tmp, gen: lambda: seismic.SeismicEmbedding(16, 4, 8,
                                                          size="tiny"),
        ValueError, r"^Invalid model size\. Please use 'small', 'medium', or "
        r"'large'\.$"),
    "InvertedIndex idf_cutoff_frac 0.0": (
        lambda tmp, gen: lambda: search.InvertedIndex(idf_cutoff_frac=0.0),
        ValueError, r"^idf_cutoff_frac must be a number above 0 and at most "
        r"1, got 0\.0\.$"),
    "InvertedIndex k1 -1": (
        lambda tmp, gen: lambda: search.InvertedIndex(k1=-1),
        ValueError, r"^k1 must be a finite number of at least 0, got "
        r"-1\.0\.$"),
    "InvertedIndex b 1e-05 below 0": (
        lambda tmp, gen: lambda: search.InvertedIndex(b=-1e-05),
        ValueError, r"^b must be a finite number of at least 0 and at most 1, "
        r"got -1e-05\.$"),
    "JsonIterator of a number past the float range": (
        lambda tmp, gen: lambda: data.JsonIterator(
            dataset.FileDataSource(json_lines(tmp, "1e400")),
            ["target"]).next(),
        RuntimeError, r"^Expected row to be json but received "
        r"'\{\"target\": \"1 2\", \"x\": 1e400\}': " + TOO_LARGE),
    "dyadic training on a number past the float range": (
        lambda tmp, gen: generative_training("dyadic", tmp, gen),
        RuntimeError, r"^Expected row to be json but received "
        r"'\{\"target\": \"1 2\", \"x\": 1e400\}': " + TOO_LARGE),
    "contextual training on a number past the float range": (
        lambda tmp, gen: generative_training("contextual", tmp, gen),
        RuntimeError, r"^Expected line to be json but received "
        r"'\{\"target\": \"1 2\", \"x\": 1e400\}': " + TOO_LARGE),
    "ColumnMap of samples whose values are numbers": (
        lambda tmp, gen: lambda: data.ColumnMap([{"a": 1}, {"a": 2.5}]),
        TypeError, r"^ColumnMap\(\): argument 'samples' must be a list of "
        r"Dict\[str, str\], got \[\{'a': 1\}, \{'a': 2\.5\}\] \(item 0 is "
        r"\{'a': 1\}: the value of 'a' is 1, not a string\)\.$"),
    "predict with a key that is no column name": (
        lambda tmp, gen: lambda: text_classifier(2).predict({3: "1"}),
        TypeError, r"^Ovexor\.predict\(\): argument 'sample' must be a dict "
        r"of str to str, got \{3: '1'\} \(key 3 must be a column name, a "
        r"string\)\.$"),
    "predict_batch with a key that is no column name": (
        lambda tmp, gen: lambda: text_classifier(2).predict_batch(
            [{"text": "a"}, {3: "1"}]),
        TypeError, r"^Ovexor\.predict_batch\(\): argument 'samples' must be "
        r"a list of Dict\[str, str\], got \[\{'text': 'a'\}, \{3: '1'\}\] "
        r"\(item 1 is \{3: '1'\}: key 3 must be a column name, a "
        r"string\)\.$"),
    "DocRetrieval.add_doc of an id it holds": (
        lambda tmp, gen: doc_retrieval_with("d1"), ValueError,
        r"^A document with doc_id 'd1' is held already: give the new document "
        r"another doc_id \(a held document can be neither replaced nor "
        r"deleted yet\)\.$"),
})


@pytest.mark.parametrize("case", CASES)
def test_each_refusal_names_the_value_and_the_users_bound(
        tmp_path, write_generative, case):
    make, error, pattern = CASES[case]
    pattern = pattern.replace("<tmp>", re.escape(str(tmp_path)))
    refused(error, pattern, make(tmp_path, write_generative))


def test_set_output_sparsity_works_on_the_svm_classifier_as_help_says():
    model = svm_model()
    assert "single fully connected output" in model.set_output_sparsity.__doc__
    model.set_output_sparsity(0.5)
    assert model.predict({"1": "0.5"}).shape == (200,)
    with pytest.raises(ValueError):
        model.set_output_sparsity(0.0)
