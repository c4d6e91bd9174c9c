"""A refusal of what the user gave names it and what the model expects in
the names the user knows: the label, n_target_classes, input_dim, the
user's own columns, the file and its line; never an internal class or
column name."""
import re

import pytest

from _velmora import data, dataset, tovel
from _velmora.data import columns, transformations

INTERNAL = ("__", "ThreadSafeVocabulary", "ColumnMap contains", "uid",
            "sparse index", "max_vocab_size")


def quiet():
    options = tovel.TrainOptions()
    options.verbose = False
    return options


def refused(error, pattern, call):
    with pytest.raises(error, match=pattern) as info:
        call()
    assert not any(word in str(info.value) for word in INTERNAL), info.value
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
    # The classes seen before stay; an id past them is refused by name.
    assert [model.class_name(i) for i in range(2)] == ["news", "sports"]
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
                r"numbers from 0 to 4294967295\. In file "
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
