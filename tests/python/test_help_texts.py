"""help() says what each call of the classes the README shows does: every
public member has a text beyond its signature line, defaults print as
written, signatures name Python types, never C++ ones, sections are numpy's,
and a learning rate's help names the bound its call refuses."""

import re
import types
import warnings

import pytest

import _velmora
from _velmora import data, dataset, search, tovel
from test_learning_rates import ENTRY_POINTS, message

DOCUMENTED = [
    tovel.Ovexor, tovel.TrainOptions, tovel.MachConfig, tovel.MachRetriever,
    search.InvertedIndex, search.DocRetrieval, tovel.GenerativeModel,
    tovel.seismic.SeismicBase, tovel.seismic.SeismicEmbedding,
    tovel.seismic.SeismicClassifier, dataset.DataSource,
    dataset.FileDataSource, data.Loader, data.ColumnMap,
    # What those take and give.
    tovel.Validation, tovel.TextDatasetConfig, tovel.GenerativeDecoder,
    tovel.seismic.Checkpoint, dataset.ShuffleConfig, data.ColumnMapIterator,
    data.CsvIterator, data.JsonIterator, data.TransformedIterator,
    data.OutputColumns, dataset.DatasetLoader, dataset.Featurizer,
    tovel.nn.Model, tovel.train.callbacks.Callback,
]

# Dunder members a user calls or reads about: pickling's.
DOCUMENTED_DUNDERS = {"__init__", "__getstate__", "__setstate__"}

# A float default the binding layer widened from single precision shows
# seven or more further digits (0.0010000000474974513, 9.999999747378752e-06).
FLOAT_NOISE = re.compile(r"= -?\d+\.\d*(0{6,}|9{6,})\d+")


def members(cls):
    """(name, docstring) of the class's own public members, __init__ and
    the pickling pair."""
    for name, member in sorted(vars(cls).items()):
        if name.startswith("__") and name not in DOCUMENTED_DUNDERS:
            continue
        if isinstance(member, (staticmethod, classmethod)):
            member = member.__func__
        yield name, getattr(member, "__doc__", None) or ""


def signature_lines(name, doc):
    """The binding layer's signature lines of a member, overloads numbered
    (__setstate__'s is named setstate)."""
    pattern = re.compile(r"^(\d+\. )?(__)?%s(__)?\(.*\)( -> .*)?$"
                         % re.escape(name.strip("_")))
    return [line for line in doc.splitlines() if pattern.match(line.strip())]


def described(name, doc):
    """The text of a docstring beyond its signature lines."""
    signatures = set(signature_lines(name, doc))
    return [line for line in doc.splitlines()
            if line.strip() and line not in signatures
            and line.strip() != "Overloaded function."]


@pytest.mark.parametrize("cls", DOCUMENTED, ids=lambda c: c.__name__)
def test_every_public_member_says_what_it_does(cls):
    assert (cls.__doc__ or "").strip(), f"{cls.__name__} has no class text"
    bare = [name for name, doc in members(cls) if not described(name, doc)]
    assert bare == [], f"{cls.__name__}: only a signature for {bare}"


def sections(doc):
    """The numpy-style section headings of a docstring."""
    return set(re.findall(r"^(\w+)\n-{3,}$", doc, re.M))


PICKLED = [cls for cls in DOCUMENTED if "__getstate__" in vars(cls)]


# The loader's members and every pickling pair, which were bare once.
SECTIONED = [
    *[(f"DatasetLoader.{name}", doc)
      for name, doc in members(dataset.DatasetLoader)],
    *[(f"{cls.__name__}.{name}", doc) for cls in PICKLED
      for name, doc in members(cls) if name in ("__getstate__", "__setstate__")],
]


@pytest.mark.parametrize("name, doc", SECTIONED,
                         ids=[name for name, _ in SECTIONED])
def test_loading_and_pickling_members_say_what_they_take_and_give(name, doc):
    found = sections(doc)
    takes = any(parameters for parameters in re.findall(
        r"\((?:self: [^,)]*|self)(, [^)]*)?\)", doc))
    assert ("Parameters" in found) == takes, (name, found)
    assert "Raises" in found, (name, found)
    if not name.endswith("__init__"):
        assert "Returns" in found, (name, found)


def test_the_readme_classes_that_pickle_are_the_ones_expected():
    assert {cls.__name__ for cls in PICKLED} >= {
        "Ovexor", "InvertedIndex", "GenerativeModel", "SeismicEmbedding",
        "SeismicClassifier"}


@pytest.mark.parametrize("cls", DOCUMENTED, ids=lambda c: c.__name__)
def test_every_overload_of_a_member_is_described(cls):
    # Each overload's signature is followed by its own text.
    for name, doc in members(cls):
        lines = [line.strip() for line in doc.splitlines()]
        numbered = [i for i, line in enumerate(lines)
                    if re.match(r"^\d+\. %s\(" % re.escape(name), line)]
        for at, start in enumerate(numbered):
            end = numbered[at + 1] if at + 1 < len(numbered) else len(lines)
            assert any(lines[start + 1:end]), (cls.__name__, lines[start])


def bound_items(module, seen=None):
    """(qualified name, object) of every function, class, member and
    property of the module and its submodules, nested classes included."""
    seen = set() if seen is None else seen
    for name in dir(module):
        item = getattr(module, name)
        if id(item) in seen:
            continue
        seen.add(id(item))
        path = f"{module.__name__}.{name}"
        if isinstance(item, types.ModuleType):
            if item.__name__.startswith("_velmora"):
                yield from bound_items(item, seen)
            continue
        yield path, item
        if isinstance(item, type):
            yield from class_items(path, item, seen)


def class_items(path, cls, seen):
    for name, member in vars(cls).items():
        if isinstance(member, (staticmethod, classmethod)):
            member = member.__func__
        if isinstance(member, type):
            if (member.__module__.startswith("_velmora")
                    and id(member) not in seen):
                seen.add(id(member))
                yield f"{path}.{name}", member
                yield from class_items(f"{path}.{name}", member, seen)
            continue
        yield f"{path}.{name}", member
        if isinstance(member, property):
            for accessor in (member.fget, member.fset):
                if accessor is not None:
                    yield f"{path}.{name}", accessor


def every_help_text(module):
    """(qualified name, docstring) of everything bound_items walks."""
    for path, item in bound_items(module):
        yield path, getattr(item, "__doc__", None) or ""


def test_no_default_shows_single_precision_noise():
    noisy = [(path, line.strip()) for path, doc in every_help_text(_velmora)
             for line in doc.splitlines() if FLOAT_NOISE.search(line)]
    assert noisy == []


@pytest.mark.parametrize("member, written", [
    (tovel.Ovexor.train_batch, "learning_rate: float = 0.001)"),
    (tovel.Ovexor.train_with_hashes, "learning_rate: float = 0.001)"),
    (tovel.Ovexor.associate, "learning_rate: float = 0.001,"),
    (tovel.Ovexor.upvote, "learning_rate: float = 0.001,"),
    (tovel.MachRetriever.upvote, "learning_rate: float = 0.001,"),
    (tovel.MachRetriever.associate, "learning_rate: float = 0.001,"),
    (tovel.GenerativeModel.train, "learning_rate: float = 1e-05,"),
    (search.InvertedIndex.__init__,
     "idf_cutoff_frac: float = 0.2, k1: float = 1.2, b: float = 0.75,"),
    # The double nearest a third, as the default is written.
    (tovel.train.callbacks.LinearLR.__init__,
     "end_factor: float = 0.3333333333333333,"),
])
def test_defaults_print_as_written(member, written):
    assert written in member.__doc__


def test_signatures_name_python_types():
    # A C++ name (velmora::..., std::...) shows where a type the signature
    # takes or gives has no Python class registered before it.
    signature = re.compile(r"^(\d+\. )?\w+\(.*\)( -> .*)?$")
    named = {}
    for path, doc in every_help_text(_velmora):
        for line in doc.splitlines():
            if signature.match(line.strip()):
                for found in re.findall(r"[\w:]*::[\w:]+", line):
                    named.setdefault(found, path)
    assert named == {}
    assert ("featurizer: _velmora.dataset.Featurizer"
            in dataset.DatasetLoader.__init__.__doc__)
    assert ("data_types: Dict[str, _velmora.tovel.types.ColumnType]"
            in tovel.Ovexor.__init__.__doc__)
    assert "-> _velmora.tovel.MachRetriever" in tovel.MachConfig.build.__doc__
    assert "List[List[_velmora.tovel.nn.Tensor]]" in data.Loader.next.__doc__


def quoted_options(text):
    return set(re.findall(r'"([a-z_0-9]+)"\s+\(', text))


def svm_form_doc():
    doc = tovel.Ovexor.__init__.__doc__
    return doc[doc.index("Constructor for SVM-format data."):]


def test_the_svm_form_reads_the_options_its_help_names():
    names = quoted_options(svm_form_doc())
    assert {"embedding_dimension", "use_tanh", "hidden_bias", "output_bias",
            "normalize_embeddings", "freeze_hash_tables"} <= names
    values = {"embedding_dimension": 8, "use_tanh": True, "hidden_bias": False,
              "output_bias": False, "normalize_embeddings": True,
              "freeze_hash_tables": False}
    with warnings.catch_warnings():
        warnings.simplefilter("error", UserWarning)
        tovel.Ovexor("svm", 3, 40, options={n: values[n] for n in names})
    # One it does not name is reported as ignored.
    with pytest.warns(UserWarning, match="input_dim"):
        tovel.Ovexor("svm", 3, 40, options={"embedding_dimension": 8,
                                            "input_dim": 10})


COLUMN_TYPE_OPTIONS = {
    "input_dim": 1000, "contextual_columns": True, "embedding_dimension": 8,
    "use_tanh": True, "hidden_bias": False, "output_bias": False,
    "normalize_embeddings": True, "freeze_hash_tables": False,
    "extreme_classification": False, "sigmoid_bce": True}


def test_the_column_types_form_reads_the_options_its_help_names():
    """The options the help names for a plain classifier are the ones it
    reads: given all, none is reported as ignored."""
    doc = tovel.Ovexor.__init__.__doc__
    text = doc[doc.index("Read by every model of this form"):
               doc.index("The MACH classifiers read")]
    names = quoted_options(text) - {"v1"}
    assert names == set(COLUMN_TYPE_OPTIONS), names
    with warnings.catch_warnings():
        warnings.simplefilter("error", UserWarning)
        tovel.Ovexor(
            data_types={"text": tovel.types.text(),
                        "label": tovel.types.categorical()},
            target="label", n_target_classes=4, options=COLUMN_TYPE_OPTIONS)


def test_a_mach_classifier_reads_the_options_its_help_names():
    doc = tovel.Ovexor.__init__.__doc__
    text = doc[doc.index("The MACH classifiers read"):
               doc.index("the first \"force_parallel\"")]
    names = quoted_options(text) - {"norvax"}
    values = {"extreme_output_dim": 50, "extreme_num_hashes": 2,
              "mach_sampling_threshold": 0.5, "rlhf": True,
              "rlhf_balancing_docs": 10, "rlhf_balancing_samples_per_doc": 2,
              "softmax": True, "mach_index_seed": 3}
    assert names == set(values), names
    with warnings.catch_warnings():
        warnings.simplefilter("error", UserWarning)
        tovel.Ovexor(
            data_types={"text": tovel.types.text(),
                        "id": tovel.types.categorical()},
            target="id", n_target_classes=100, integer_target=True,
            options=dict(values, extreme_classification=True,
                         embedding_dimension=8, input_dim=1000))


def test_the_query_reformulation_form_names_its_one_option():
    doc = tovel.Ovexor.__init__.__doc__
    text = doc[doc.index("Constructor for query reformulation."):
               doc.index("Constructor for SVM-format data.")]
    assert '"n_grams"' in text
    with warnings.catch_warnings():
        warnings.simplefilter("error", UserWarning)
        tovel.Ovexor(target_column="q", dataset_size="small",
                     options={"n_grams": [3, 4]})


# Headings of the Google style ("Args:", "Returns:"), where numpy's are a
# word underlined with dashes. The older road's block and loader texts keep
# their "Arguments:" bullet lists as written.
GOOGLE_HEADING = re.compile(
    r"^\s*(Args|Returns|Raises|Yields|Example|Examples|Note|Notes|"
    r"Attributes|See Also):\s*$", re.M)


def test_sections_are_numpy_style():
    google = [(path, found) for path, doc in every_help_text(_velmora)
              for found in GOOGLE_HEADING.findall(doc)]
    assert google == []
    for member in (tovel.Ovexor.save, tovel.Ovexor.checkpoint,
                   tovel.Ovexor.load):
        assert {"Parameters", "Raises", "Examples"} <= sections(
            member.__doc__), member.__name__
    assert "Returns" in sections(tovel.Ovexor.load.__doc__)


# The class of each kind of model the refusal table trains.
MODEL_CLASSES = {
    **dict.fromkeys(["classifier", "regression", "svm", "reformulation",
                     "mach", "mach v1"], tovel.Ovexor),
    "retriever": tovel.MachRetriever,
    "generative": tovel.GenerativeModel,
    "seismic embedding": tovel.seismic.SeismicEmbedding,
    "seismic fine-tuning": tovel.seismic.SeismicEmbedding,
    "seismic classifier": tovel.seismic.SeismicClassifier,
}

# What every call of the refusal table is refused with for a rate of 0,
# which test_learning_rates checks call by call.
REFUSED_BELOW = re.search(r"must be (.*), got", message("0")).group(1)


def learning_rate_texts(doc):
    """The description of each learning_rate parameter of a docstring."""
    return re.findall(r"^ ?learning_rate : .*\n((?: {4,}.*\n)+)", doc, re.M)


def test_each_training_call_documents_the_rate_it_refuses():
    """A table: every call that refuses a rate of 0 (test_learning_rates)
    says so in its help, and every help text that describes a learning_rate
    parameter is of such a call."""
    documented = {}
    for path, item in bound_items(_velmora):
        texts = learning_rate_texts(getattr(item, "__doc__", None) or "")
        if texts and not isinstance(item, type):
            documented[id(item)] = (path, texts)
    trained = {}
    for kind, name, _ in ENTRY_POINTS:
        member = getattr(MODEL_CLASSES[kind], name.split(" ")[0])
        trained[id(member)] = f"{MODEL_CLASSES[kind].__name__}.{member.__name__}"
    assert set(documented) == set(trained), (
        sorted(path for key, (path, _) in documented.items()
               if key not in trained),
        sorted(name for key, name in trained.items() if key not in documented))
    for path, texts in documented.values():
        for text in texts:
            assert REFUSED_BELOW in text, (path, text)
            assert "at least 0" not in text, (path, text)


# A parameter line of a numpy section: "name : type", "name", "*args".
PARAMETER_LINE = re.compile(r"^(\*{0,2}\w+(?:, \*{0,2}\w+)*)(?: : .*)?$")


def listed_parameters(doc):
    """The names each numpy "Parameters" section of a docstring lists: the
    unindented lines up to the next heading (a line underlined by dashes) or
    the end."""
    lines = doc.splitlines()
    names = []
    for at, line in enumerate(lines):
        if (line.strip() != "Parameters" or at + 1 >= len(lines)
                or not re.match(r"^\s*-{3,}$", lines[at + 1])):
            continue
        indent = len(line) - len(line.lstrip())
        for entry in lines[at + 2:]:
            if not entry.strip():
                continue
            if re.match(r"^\s*-{3,}$", entry):
                # The heading of the next section was taken as a name.
                names.pop()
                break
            if len(entry) - len(entry.lstrip()) != indent:
                continue
            found = PARAMETER_LINE.match(entry.strip())
            if found:
                names.extend(name.strip().lstrip("*")
                             for name in found.group(1).split(","))
    # The older road's "Arguments:" bullets, " * name: Type - text".
    for block in re.findall(r"^Arguments:\n((?: \* .*\n?|   .*\n?)+)", doc,
                            re.M):
        names += re.findall(r"^ \* (\w+):", block, re.M)
    return names


SIGNATURE = re.compile(r"^(?:\d+\. )?(\w+)\((.*)\)(?: -> .*)?$")


def call_parameters(doc):
    """The names the signature lines of a bound function take (self
    included), of all its overloads; None where it has none."""
    taken = None
    for line in doc.splitlines():
        found = SIGNATURE.match(line.strip())
        if not found:
            continue
        taken = set() if taken is None else taken
        depth, start, text = 0, 0, found.group(2)
        pieces = []
        for i, c in enumerate(text):
            depth += c in "[(" or 0
            depth -= c in "])" or 0
            if c == "," and depth == 0:
                pieces.append(text[start:i])
                start = i + 1
        pieces.append(text[start:])
        for piece in pieces:
            name = piece.split(":")[0].split("=")[0].strip().lstrip("*")
            if name:
                taken.add(name)
    return taken


def test_every_listed_parameter_is_one_the_call_takes():
    """A table: each name a help text lists under Parameters is a name its
    call takes, for every bound function, method and constructor."""
    wrong = {}
    for path, item in bound_items(_velmora):
        if isinstance(item, (type, property)):
            continue
        doc = getattr(item, "__doc__", None) or ""
        taken = call_parameters(doc)
        if taken is None:
            continue
        listed = [name for name in listed_parameters(doc)
                  if name not in taken and name != "kwargs"]
        if listed:
            wrong[path] = listed
    assert wrong == {}


@pytest.mark.parametrize("doc, names, taken", [
    ("f(self: X, a: int, b: List[int] = [1, 2]) -> None\n\nText.\n\n"
     "Parameters\n----------\na : int\n    One.\nb : List[int]\n    Two.\n\n"
     "Returns\n-------\nNone\n", ["a", "b"], {"self", "a", "b"}),
    ("Overloaded function.\n\n1. f(x: int) -> int\n\nParameters\n----------\n"
     "x, y : int\n    Both.\n\nRaises\n------\nValueError\n    Never.\n\n"
     "2. f(arg0: Dict[str, int], *args, **kwargs) -> int\n", ["x", "y"],
     {"x", "arg0", "args", "kwargs"}),
    ("g(arg0: str) -> None\n\nArguments:\n * target: Int - The most.\n"
     "   Continued.\n * other: Str - Else.\n", ["target", "other"], {"arg0"}),
])
def test_the_parameters_walk_reads_names_and_signatures(doc, names, taken):
    assert listed_parameters(doc) == names
    assert call_parameters(doc) == taken
