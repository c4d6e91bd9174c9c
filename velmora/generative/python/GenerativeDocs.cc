/*
 * Holds the docstrings that the bindings attach to the Python classes and methods. Argument names
 * and defaults are repeated here by hand, so a change in GenerativeBindings.cc needs the same
 * change in this text. The include must stay above the definitions, because a namespace-scope
 * const is local to its file unless an extern declaration comes first.
 */
#include <velmora/generative/python/GenerativeDocs.h>

#include <velmora/core/python/TrainingDocs.h>

namespace velmora::python::docs {

const char* const kGenerativeDecoder = R"doc(
The decoding of one streaming_generate request: each step of iteration
runs up to prediction_chunk_size more steps of beam search and gives every
id generated so far on the best beam, until max_predictions are made.
)doc";

// The bindings define no constructor, hence the closing sentence on how an instance is obtained.
const char* const kGenerativeModel = R"doc(
A generative text model over token ids, decoded by beam search. Ids among
the last max_predictions of a beam may not repeat, except those the model
exempts and, above its threshold, those it gates. Made by
GenerativeModel.load() or unpickling.
)doc";

// As an example of the temperature rule, probabilities 0.8 and 0.2 at temperature 0.5 are squared
// to 0.64 and 0.04 and become about 0.94 and 0.06; at 2 they become about 0.67 and 0.33. The
// errors listed start as std::invalid_argument, which pybind11 turns into ValueError.
const char* const kGenerativeModelGenerate = R"doc(
Generates up to max_predictions token ids after input_tokens by beam
search.

Parameters
----------
input_tokens : List[int]
    The context to continue.
prompt : List[int], default []
    Ids the backend reads with every step apart from the context (an
    instruction, for instance).
max_predictions : int
    The number of ids to generate.
beam_width : int
    The number of candidate sequences kept at each step, at least 1.
temperature : Optional[float], default None
    Scores candidates by probabilities raised to 1 / temperature and
    renormalised: below 1 sharper, above 1 flatter. A positive finite
    number; None: the probabilities as they are.

Returns
-------
List[int]
    The generated ids of the best sequence, without input_tokens.

Raises
------
ValueError
    beam_width is 0, temperature is not a positive finite number, or a
    token id is past the model's vocabulary.
)doc";

// The example yields lists of 4, 8, 12 and 16 ids, each complete from the first generated id. A
// later list need not extend the earlier one, because another beam may have become the best in
// between.
const char* const kGenerativeModelStreamingGenerate = R"doc(
As generate, but decoded chunk by chunk: the decoder returned yields,
after every prediction_chunk_size more steps, all ids generated so far.

Parameters
----------
input_tokens : List[int]
    The context to continue.
prompt : List[int], default []
    As in generate.
prediction_chunk_size : int
    Steps per yielded result.
max_predictions : int
    The number of ids to generate in all.
beam_width : int
    The number of candidate sequences kept, at least 1.
temperature : Optional[float], default None
    As in generate.

Returns
-------
GenerativeDecoder
    An iterator of List[int].

Examples
--------
>>> for ids in model.streaming_generate([5, 9], prediction_chunk_size=4,
...                                     max_predictions=16, beam_width=3):
...     print(ids)
)doc";

// The learning rate text is a macro joined in as a string literal at compile time. The literal
// after it starts directly with the next parameter, so the macro's text has to end with its own
// line break.
const char* const kGenerativeModelTrain = R"doc(
Trains the model on a data source of JSON lines whose fields hold token
ids as text, such as {"target": "4 8 15"}: the sequence to learn and,
where the model reads them, a context and a prompt, under the field names
the model was built with.

Parameters
----------
train_data : dataset.DataSource
    The training lines.
learning_rate : float, default 1e-05
)doc" VELMORA_LEARNING_RATE_PARAMETER R"doc(epochs : int, default 5
    Passes over the data.
batch_size : int, default 10000
    Samples per batch, at least 1.
train_metrics : List[str], default ['loss']
    Metrics measured on the training batches.
val_data : Optional[dataset.DataSource], default None
    Lines to validate on after each epoch.
val_metrics : List[str], default []
    Metrics measured on val_data.
max_in_memory_batches : Optional[int], default None
    Stream the data in chunks of this many batches; None: load it all.
callbacks : List[tovel.train.callbacks.Callback], default []
    Called around training, epochs and batches.
comm : Optional[tovel.train.Communication], default None
    Exchanges gradients with other workers.

Returns
-------
Dict[str, List[float]]
    The metric history.
)doc";

// The name arg0 is what pybind11 shows for an argument bound without a name; giving the path a
// py::arg would make this entry wrong.
const char* const kGenerativeModelSave = R"doc(
Writes the model to a file; the file is replaced only once complete.

Parameters
----------
arg0 : str
    The file to write, given by position only.

Raises
------
RuntimeError
    The file cannot be written.
)doc";

// Unlike save, load binds its path under the name filename, so it can be passed by keyword.
const char* const kGenerativeModelLoad = R"doc(
Reads a model that save wrote.

Parameters
----------
filename : str
    The file to read.

Returns
-------
GenerativeModel

Raises
------
RuntimeError
    The file cannot be opened.
ValueError, RuntimeError
    The file holds no generative model, or is damaged; the message names
    the file.
)doc";

// Because the network is shared, changes made to it through this property also affect later
// generation.
const char* const kGenerativeModelModel = R"doc(
The model's network (tovel.nn.Model), shared, not copied.
)doc";

}  // namespace velmora::python::docs
