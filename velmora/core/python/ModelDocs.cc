/*
 * Holds the help texts of Model and of the callbacks as plain strings; ModelBindings.cc passes
 * Model's to pybind11 as docstrings. They are raw strings, so line breaks and indentation are kept
 * as typed. The compiler checks no text against the code it describes, so a changed default, name
 * or error has to be carried over by hand. The header must stay included, as its extern
 * declarations give these constants external linkage.
 */
#include <velmora/core/python/ModelDocs.h>

namespace velmora::python::docs {

const char* const kModel = R"doc(
A network of ops the library built (an Ovexor's, a retriever's, a seismic
model's): its parameters, their gradients and its optimizer. Python has no
constructor for it; `load` reads one saved with `save` or `checkpoint`.
)doc";

// The TypeError for None comes from none(false) at the binding: pybind11 rejects the argument
// before the native method runs.
const char* const kModelChangeOptimizer = R"doc(
Gives every op a new optimizer, whose state starts afresh; the parameters
stay.

Parameters
----------
optimizer : Optimizer
    The optimizer to use from the next update on (an nn.optimizers.Adam or
    SGD).

Returns
-------
None

Raises
------
TypeError
    optimizer is None or no optimizer.
)doc";

// Forms a pair with kModelEnableSparseUpdates, which states the default; the two have to agree.
const char* const kModelDisableSparseUpdates = R"doc(
Makes every op update all its parameters in each step, rather than only
those the batch's active neurons touched.

Returns
-------
None
)doc";

const char* const kModelEnableSparseUpdates = R"doc(
Lets every op update only the parameters the batch's active neurons touched
(the default), undoing `disable_sparse_parameter_updates`.

Returns
-------
None
)doc";

// The order promised here is the one set_gradients expects, so an array read can be written back
// as it is. With two ops of 6 and 4 parameters, it has 10 values, the first op's 6 in front.
const char* const kModelGetGradients = R"doc(
Every op's gradients, in op order, concatenated into one array: what the
last training pass left for the next update.

Returns
-------
numpy.ndarray[numpy.float32]
    One dimension, `num_params` long; a copy.
)doc";

// Quotes an error message word for word, so a change to that message belongs here too.
const char* const kModelSetGradients = R"doc(
Replaces every op's gradients, the next update's input, from one array in
the order `get_gradients` gives them.

Parameters
----------
new_values : numpy.ndarray[numpy.float32]
    One dimension, `num_params` long.

Returns
-------
None

Raises
------
ValueError
    The array is not flat ("Expected grads to be flattened."), or not
    `num_params` long; nothing changes then.
TypeError
    The values are not numbers.
)doc";

const char* const kModelNumParams = R"doc(
The number of parameters of all ops.

Returns
-------
int
)doc";

const char* const kModelVelmoraVersion = R"doc(
The library version the model was built with, or the one its saved file
names when it was loaded.

Returns
-------
str
)doc";

// The default repeats the one given to py::arg in createTovelNNSubmodule.
const char* const kModelFreezeHashTables = R"doc(
Stops every fully connected layer that samples its neurons through hash
tables from rebuilding them; training then keeps the tables as they are.

Parameters
----------
insert_labels_if_not_found : bool, default True
    Whether a frozen table still stores a batch's label neurons that it
    did not return.

Returns
-------
None
)doc";

const char* const kModelUnfreezeHashTables = R"doc(
Lets the hash tables frozen by `freeze_hash_tables` be rebuilt again.

Returns
-------
None
)doc";

// Differs from kModelCheckpoint only in what is said of the optimizer's state; the parameter and
// error sections are the same, so an edit to one usually belongs in both. The metadata suffix is
// appended, not swapped for an extension: "a.bin" gives "a.bin.metadata".
const char* const kModelSave = R"doc(
Writes the model, without its optimizer's state, to a file: training a
loaded copy starts the optimizer afresh. A save that raises leaves the
file as it was.

Parameters
----------
filename : str
    The file to write; its folder must exist.
save_metadata : bool, default True
    Whether to also write a summary of the model to "<filename>.metadata"
    (loading never reads it).

Returns
-------
None

Raises
------
RuntimeError
    The file cannot be written.
)doc";

const char* const kModelCheckpoint = R"doc(
Writes the model with its optimizer's state to a file, so that training a
loaded copy goes on as this one would. A checkpoint that raises leaves the
file as it was.

Parameters
----------
filename : str
    The file to write; its folder must exist.
save_metadata : bool, default True
    Whether to also write a summary of the model to "<filename>.metadata"
    (loading never reads it).

Returns
-------
None

Raises
------
RuntimeError
    The file cannot be written.
)doc";

// Bound with def_static, so it is called on the class, as Model.load(filename), with no model
// needed first.
const char* const kModelLoad = R"doc(
Reads a model written by `save` or `checkpoint`.

Parameters
----------
filename : str
    The file to read.

Returns
-------
Model

Raises
------
RuntimeError
    The file cannot be opened, or holds no model or a damaged one.
ValueError
    The model is of a layout that this library does not read (the message
    names both versions).
)doc";

// Event names have to be spelled exactly as listed: to Python, a misspelt one is just another
// method of the subclass.
const char* const kCallback = R"doc(
Watches and steers a training run: a Python subclass defines the events it
needs (on_train_begin, on_train_end, on_epoch_begin, on_epoch_end,
on_batch_begin, on_batch_end, before_update), each called with no argument
on the training thread; every other event does nothing. During training
it reads `model`, `train_state` and `history`. One callback serves one
model: given to the training of another, it is refused.
)doc";

// The call matters because pybind11 raises TypeError when a subclass's own __init__ leaves out the
// bound base's.
const char* const kCallbackInit = R"doc(
A callback bound to no model yet; a subclass that defines __init__ calls
this one.
)doc";

const char* const kCallbackModel = R"doc(
The model being trained: set when training starts, None before.

Returns
-------
Optional[Model]
)doc";

// Like the model, this is still None inside a subclass's __init__, so set-up that needs either has
// to wait for a training event.
const char* const kCallbackTrainState = R"doc(
The running training's state: its learning rate (which a callback may set)
and `stop_training`. Set when training starts, None before.

Returns
-------
Optional[TrainState]
)doc";

// Unlike the two attributes above, this one is described as empty rather than None before
// training, so its type is not Optional.
const char* const kCallbackHistory = R"doc(
The metrics recorded so far in the running training, each name's values in
order (a copy); empty before training starts.

Returns
-------
Dict[str, List[float]]
)doc";

}  // namespace velmora::python::docs
