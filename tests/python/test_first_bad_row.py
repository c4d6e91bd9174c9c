"""Of several bad rows the message names the first, as a serial read would,
on every road and at every thread count: rows are checked in parallel, and
the failure kept is the lowest row's, not the one a thread met last."""
import json
import os
import subprocess
import sys

import pytest

from conftest import _built_tool

# Runs each road in a process of its own thread count and prints what each
# refusal says.
ROADS = r'''
import json, sys
from _velmora import data, dataset, tovel
from _velmora.data import columns, transformations
from _velmora.tovel import GenerativeModel
from test_file_paths import quiet

folder, dyadic, contextual = sys.argv[1:4]
said = {}

def road(name, call):
    try:
        call()
        said[name] = None
    except Exception as e:
        said[name] = str(e)

def classifier():
    return tovel.Ovexor(
        data_types={"text": tovel.types.text(),
                    "label": tovel.types.categorical()},
        target="label", n_target_classes=2, integer_target=True,
        options={"input_dim": 100, "embedding_dimension": 8})

def retriever():
    return (tovel.MachConfig().text_col("text").id_col("id").emb_dim(8)
            .text_feature_dim(100).n_buckets(20).build())

labels = folder + "/labels.csv"
docs = folder + "/docs.csv"
late = folder + "/late.csv"
svm = folder + "/rows.svm"
lines = folder + "/lines.jsonl"
road("classifier train", lambda: classifier().train(
    dataset.FileDataSource(labels), 0.01, 1, options=quiet()))
road("classifier evaluate", lambda: classifier().evaluate(
    dataset.FileDataSource(labels), verbose=False))
road("retriever coldstart", lambda: retriever().coldstart(
    docs, strong_cols=["title"], weak_cols=["text"], learning_rate=0.01,
    epochs=1, verbose=False))
road("retriever train", lambda: retriever().train(
    docs, learning_rate=0.01, epochs=1, verbose=False))
ids = transformations.ToTokens("id", "id", dim=4294967295)
road("retriever introduce past a chunk", lambda: retriever().introduce(
    data.TransformedIterator(data.CsvIterator(late, rows_per_load=1000), ids),
    strong_cols=["title"], weak_cols=["text"]))
road("svm train", lambda: tovel.Ovexor(
    "svm", 200, 50, options={"embedding_dimension": 8}).train(
        dataset.FileDataSource(svm), 0.01, 1, options=quiet()))
road("json iterator", lambda: data.JsonIterator(
    dataset.FileDataSource(lines), ["target"]).next())
road("dyadic training", lambda: GenerativeModel.load(dyadic).train(
    dataset.FileDataSource(lines), epochs=1, batch_size=4))
road("contextual training", lambda: GenerativeModel.load(contextual).train(
    dataset.FileDataSource(lines), epochs=1, batch_size=4))
dates = ["2023-01-01"] * 3000
dates[3], dates[11], dates[2900] = "2023-02-29", "2023-04-31", "x"
road("timestamps", lambda: transformations.ToTimestamps("d", "t")(
    data.ColumnMap({"d": columns.StringColumn(dates)})))
print(json.dumps(said))
'''


def bad_on(count, bad, good, wrong, header=None):
    """count lines (a header first, when given) with `wrong(line)` on the
    lines in `bad` and `good(line)` on the others."""
    rows = [header] if header else []
    first = 2 if header else 1
    rows += [wrong(n) if n in bad else good(n)
             for n in range(first, count + 1)]
    return "\n".join(rows) + "\n"


@pytest.fixture(scope="module")
def said(tmp_path_factory):
    folder = tmp_path_factory.mktemp("rows")
    bad = {5, 13, 2950}
    (folder / "labels.csv").write_text(bad_on(
        3000, bad, lambda n: f"a b,{n % 2}", lambda n: f"a b,{n}",
        "text,label"))
    (folder / "docs.csv").write_text(bad_on(
        3000, bad, lambda n: f"{n},a b,c d", lambda n: f"x{n},a b,c d",
        "id,title,text"))
    # Bad rows only in the second chunk of 1000 rows.
    (folder / "late.csv").write_text(bad_on(
        3000, {1005, 1013}, lambda n: f"{n},a b,c d",
        lambda n: f"x{n},a b,c d", "id,title,text"))
    (folder / "rows.svm").write_text(bad_on(
        3000, bad, lambda n: f"{n % 200} 3:0.5", lambda n: f"{200 + n} 3:0.5"))
    (folder / "lines.jsonl").write_text(bad_on(
        3000, bad, lambda n: json.dumps({"target": "1 2 3"}),
        lambda n: "no json " + str(n)))
    models = []
    for kind in ("dyadic", "contextual"):
        models.append(str(folder / f"{kind}.bin"))
        subprocess.run([_built_tool("write_generative_model"), models[-1], kind,
                        "10"], check=True)
    here = os.path.dirname(__file__)
    runs = {}
    for threads in (1, 4, 15):
        env = dict(os.environ, OMP_NUM_THREADS=str(threads),
                   OMP_WAIT_POLICY="passive",
                   PYTHONPATH=os.pathsep.join(
                       [here, os.environ.get("PYTHONPATH", "")]))
        out = subprocess.run([sys.executable, "-c", ROADS, str(folder),
                              *models], env=env, capture_output=True,
                             text=True, check=True, timeout=600)
        runs[threads] = json.loads(out.stdout.strip().splitlines()[-1])
    return folder, runs


FIRST = {
    "classifier train": ("Invalid row '5' in column 'label'", "line 5."),
    "classifier evaluate": ("Invalid row '5' in column 'label'", "line 5."),
    "retriever coldstart": ("Invalid row 'x5' in column 'id'", "line 5."),
    "retriever train": ("Invalid row 'x5' in column 'id'", "line 5."),
    "retriever introduce past a chunk": ("Invalid row 'x1005' in column 'id'",
                                         "line 1005."),
    "svm train": ('Invalid SVM line "205 3:0.5"', "line 5."),
    "json iterator": ("Expected row to be json but received 'no json 5'",
                      "line 5."),
    "dyadic training": ("Expected row to be json but received 'no json 5'",
                        "line 5."),
    "contextual training": ("Expected line to be json but received "
                            "'no json 5'", "line 5."),
    "timestamps": ("Invalid row '2023-02-29' in column 'd': February 2023 "
                   "has 28 days.", ""),
}


@pytest.mark.parametrize("road", FIRST)
def test_the_first_bad_row_is_named_at_every_thread_count(said, road):
    folder, runs = said
    begins, ends = FIRST[road]
    for threads, messages in runs.items():
        message = messages[road]
        assert message is not None, (road, threads)
        assert message.startswith(begins), (threads, message)
        assert message.endswith(ends), (threads, message)
        assert message == runs[1][road], threads
