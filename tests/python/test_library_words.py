"""Messages the library raises itself keep their words whole when the data
they quote holds words of the C++ standard library or of the binding layer
(a row about std::vector, a column named vector::size, a label
vector::push_back, a path through such names); only a message that is the
standard library's own is replaced, and then the file stays named."""

import pytest

import _velmora
from test_ovexor import small_model

tovel = _velmora.tovel
types = tovel.types
dataset = _velmora.dataset

_REPLACED = ("This call failed on a value it was given.",
             "An index given to this call is out of range.",
             "A value given to this call has the wrong type")


def _write(folder, name, text):
    folder.mkdir(parents=True, exist_ok=True)
    path = folder / name
    path.write_text(text)
    return str(path)


def _train(model, path):
    options = tovel.TrainOptions()
    options.verbose = False
    return lambda: model.train(dataset.FileDataSource(path), 0.01, 1,
                               options=options)


def _row(tmp_path):
    path = _write(tmp_path, "q.csv", "text,label\nhow now,1\n"
                  "why does std::vector::at throw, and not [],2\n")
    return path, ["why does std::vector::at throw, and not []"], \
        _train(small_model(), path)


def _column(tmp_path):
    path = _write(tmp_path, "c.csv", "text,label\nhow now,1\n")
    model = tovel.Ovexor(
        data_types={"vector::size": types.text(),
                    "label": types.categorical()},
        target="label", n_target_classes=4, integer_target=True,
        options={"input_dim": 1000, "embedding_dimension": 16})
    return path, ["vector::size"], _train(model, path)


def _label(tmp_path):
    path = _write(tmp_path, "l.csv",
                  "text,label\nhow now,vector::push_back\n")
    return path, ["vector::push_back"], _train(small_model(), path)


def _path(tmp_path):
    folder = tmp_path / "vector::_M_range_check" / "basic_string::_M_create"
    path = _write(folder, "basic_filebuf::underflow.csv",
                  "text,label\nhow now,1\nwhy,not,3\n")
    return path, ["why,not,3"], _train(small_model(), path)


def _missing_path(tmp_path):
    path = str(tmp_path / "vector::_M_range_check" / "PYBIND11_x.csv")
    return path, [], lambda: dataset.FileDataSource(path)


@pytest.mark.parametrize("case", [_row, _column, _label, _path,
                                  _missing_path],
                         ids=lambda case: case.__name__.strip("_"))
def test_own_messages_keep_the_data_and_the_file(tmp_path, case):
    path, words, call = case(tmp_path)
    with pytest.raises(Exception) as caught:
        call()
    message = str(caught.value)
    assert not message.startswith(_REPLACED), message
    for text in [path] + words:
        assert text in message, message
