/*
 * Holds the help text that Python shows for the model class, its methods and its option records,
 * one constant per documented item. The texts are raw string literals, so line breaks and
 * indentation reach the reader exactly as typed, and the closing delimiter must not occur inside a
 * text. Where a learning rate is documented, a macro is spliced in by joining adjacent literals at
 * compile time, which requires it to expand to a string literal. Nothing here is computed:
 * defaults, option names and error messages repeat what other code does, such as the argument
 * defaults in defineOVEXConstructors, and have to be changed together with it.
 */
#include <velmora/automl/python/OVEXDocs.h>

#include <velmora/core/python/TrainingDocs.h>

namespace velmora::python::docs {

// ------------------------------------------------------------ constructors

const char* const kOvexor = R"doc(
A model built from a description of the data: CSV columns and their types,
query pairs, or SVM lines. It chooses the featurisation and the network,
then trains, evaluates, predicts, explains and saves. The four constructor
forms are listed under __init__; the options each reads are named there.
Picklable; a Python subclass keeps its own attributes.

Examples
--------
>>> model = tovel.Ovexor(
...     data_types={"text": tovel.types.text(), "label": tovel.types.categorical()},
...     target="label", n_target_classes=2)
>>> model.train(dataset.FileDataSource("train.csv"), learning_rate=0.001, epochs=3)
>>> model.predict({"text": "a good film"}, return_predicted_class=True)
)doc";

// The text for the form registered with makeOVEX; its defaults restate the py::arg values there.
// The option list matters to users because a name the built model does not read ends in the
// warning from warnUnreadOptions. Two of the rules in numbers: extreme_output_dim left unset gives
// 4000 buckets for 4000 classes, but 2000 for 50000 classes, since 50000 / 25 = 2000; and
// time_granularity "weekly" with lookahead 2 predicts two weeks ahead. Which options apply depends
// on the target type and on model_config, so a new option needs its model named here as well.
const char* const kOvexorDataTypes = R"doc(
Ovexor (OVEX) Constructor.

Builds a model for CSV rows described by their column types. The target's
type chooses the model: a categorical target gives a classifier (a MACH
extreme classifier with options={"extreme_classification": True}), a
numerical target a regression model, a sequence target a recurrent
classifier, and a neighbours column with a node-id column a graph model.

Parameters
----------
data_types : Dict[str, tovel.types.ColumnType]
    Maps column names to column types: tovel.types.categorical,
    tovel.types.numerical, tovel.types.text or tovel.types.date. It need
    not name every column of the data. When temporal_tracking_relationships
    is not empty there must be exactly one date column, holding dates as
    YYYY-MM-DD.
temporal_tracking_relationships : Dict[str, List[str or TemporalConfig]], default {}
    Maps a key column to the columns tracked over time for each key, given
    as names of categorical columns (tracking is then tuned automatically)
    or as tovel.temporal.categorical configurations. Only categorical
    columns can be tracked: a numerical column, by name or as
    tovel.temporal.numerical, is refused with "Only categorical temporal
    tracking is supported.".
target : str
    The column to predict. Give it by keyword.
n_target_classes : Optional[int], default None
    The number of target classes; needed for a categorical or sequence
    target.
integer_target : bool, default False
    Whether the classes are the integers 0 to n_target_classes - 1
    (required by the MACH models). False: classes are names, at most
    n_target_classes of them.
time_granularity : str, default "daily"
    One of "daily"/"d", "weekly"/"w", "biweekly"/"b" or "monthly"/"m": the
    interval of the temporal trackers.
lookahead : int, default 0
    How many intervals ahead to predict.
delimiter : str, default ","
    The single column separator of the CSV data.
model_config : Optional[str], default None
    A JSON configuration file whose model replaces the tuned one; the
    network options below are then not read.
options : dict, default {}
    Further settings; values are bool, int, float, str or a list of int.
    An option the model built does not read is ignored with a UserWarning.

    Read by every model of this form: "input_dim" (int, 100000; "fhr" is
    another name for it): the range input features are hashed into (the
    graph model's features always take 100000), and "contextual_columns"
    (bool, False): also pair the tabular columns' tokens with each other.
    A categorical target also reads "extreme_classification" (bool,
    False): a MACH classifier, the first-generation one with "v1" (bool,
    False).

    The network, unless model_config is given, reads (classifier,
    regression and MACH models):

    - "embedding_dimension" (int, 512): the hidden layer's size;
    - "use_tanh" (bool, False): tanh in the hidden layer, else ReLU;
    - "hidden_bias" (bool, True) and "output_bias" (bool, True): the
      biases of the two layers ("use_bias" is refused);
    - "normalize_embeddings" (bool, False): layer normalisation of the
      hidden layer.

    The recurrent model reads only "embedding_dimension" and "use_tanh" of
    these; the graph model's network is fixed. The classifier, recurrent
    and MACH models read "freeze_hash_tables" (bool, True): freeze the
    output layer's hash tables after the first epoch.

    The classifier also reads "sigmoid_bce" (bool, False: sigmoid outputs
    with binary cross-entropy, else softmax with categorical
    cross-entropy). The MACH classifiers read "extreme_output_dim" (int,
    the number of buckets: n_target_classes below 5000 classes, else
    n_target_classes / 25), "extreme_num_hashes" (int, 7: buckets per
    class), "mach_sampling_threshold" (float, 0.01), "rlhf" (bool, False:
    keep balancing samples for associate and upvote),
    "rlhf_balancing_docs" (int, 1000), "rlhf_balancing_samples_per_doc"
    (int, 10) and "norvax" (bool, False: a preset of 2048 hidden units,
    50000 buckets, 8 hashes, tanh, no biases and rlhf, which also chooses
    a MACH classifier); the second generation also "softmax" (bool, False)
    and "mach_index_seed" (int), the first "force_parallel" (bool, False).

Raises
------
ValueError
    The target is not in data_types, a categorical target has no
    n_target_classes, a MACH model has integer_target=False, or an option
    has a value of the wrong type.

See Also
--------
types.ColumnType, temporal.TemporalConfig

Examples
--------
>>> # Sales performance two weeks ahead, from what each product saw.
>>> model = tovel.Ovexor(
...     data_types={
...         "product_id": tovel.types.categorical(),
...         "timestamp": tovel.types.date(),
...         "ad_spend_level": tovel.types.categorical(),
...         "sales_performance": tovel.types.categorical(),
...     },
...     temporal_tracking_relationships={
...         "product_id": [
...             tovel.temporal.categorical(column_name="ad_spend_level", track_last_n=8),
...             tovel.temporal.categorical(column_name="sales_performance", track_last_n=4),
...         ]
...     },
...     target="sales_performance",
...     n_target_classes=5,
...     time_granularity="weekly",
...     lookahead=2,
... )
>>> # Movie recommendations from what each user watched.
>>> model = tovel.Ovexor(
...     data_types={
...         "user_id": tovel.types.categorical(),
...         "timestamp": tovel.types.date(),
...         "movie_title": tovel.types.categorical(),
...         "hours_watched": tovel.types.numerical(range=(0, 25)),
...     },
...     temporal_tracking_relationships={
...         "user_id": [
...             "movie_title",
...             tovel.temporal.categorical(column_name="movie_title", track_last_n=20),
...         ]
...     },
...     target="movie_title",
...     n_target_classes=500,
... )
)doc";

// One text serves both query-reformulation overloads, with and without source_column, so it has to
// describe the two together. The source is marked optional in the sense that it may be left out of
// the call, which selects the shorter overload. An n_grams value of [3, 4] would make features of
// three and four characters.
const char* const kOvexorQueryReformulation = R"doc(
Ovexor (OVEX) Constructor for query reformulation.

Builds a model that maps a query to the likeliest correct queries it has
seen, by an LSH index over character n-grams.

Parameters
----------
source_column : Optional[str]
    The column of source (possibly incorrect) queries. With it the model
    trains both supervised, from (incorrect query, correct query) pairs,
    and unsupervised, from correct queries alone; without it, only
    unsupervised.
target_column : str
    The column of target (correct) queries the model learns to predict.
dataset_size : str
    One of "small", "medium" or "large"; decides which index is built.
use_spell_checker : bool, default False
    Whether each query is first expanded into spelling-corrected candidates
    by a spelling dictionary learned from the target column.
delimiter : str, default ","
    The column separator of the CSV data.
model_config : Optional[str], default None
    A JSON configuration file whose index settings replace the chosen ones.
options : dict, default {}
    Reads only "n_grams" (list of positive int: the character n-gram
    lengths of the features). Any other option is ignored with a
    UserWarning.

Raises
------
ValueError
    dataset_size is not one of the three, or n_grams holds a 0.

Examples
--------
>>> model = tovel.Ovexor(
...     source_column="incorrect_query",
...     target_column="correct_query",
...     dataset_size="medium",
... )
)doc";

// Describes the form registered with makeSvmOVEX. Both ranges count from zero: with
// n_target_classes 10 the last label is 9, and with input_dim 100000 the last feature index is
// 99999. A line starting "1,3" has two labels, so each gets a share of one half.
const char* const kOvexorSvm = R"doc(
Ovexor (OVEX) Constructor for SVM-format data.

Builds a classifier over lines of the form "label[,label...] index:value
index:value ...", as train and evaluate read them from the data source.
Each label of a line gets an equal share of it.

Parameters
----------
file_format : str
    "svm", in any letter case.
n_target_classes : int
    The number of classes; labels run from 0 to n_target_classes - 1.
input_dim : int
    The feature range; feature indices run from 0 to input_dim - 1.
model_config : Optional[str], default None
    A JSON configuration file whose model replaces the default one; the
    network options below are then not read.
options : dict, default {}
    Reads "embedding_dimension" (int, 512: the hidden layer's size),
    "use_tanh" (bool, False: tanh in the hidden layer, else ReLU),
    "hidden_bias" (bool, True), "output_bias" (bool, True),
    "normalize_embeddings"
    (bool, False: layer normalisation of the hidden layer) and
    "freeze_hash_tables" (bool, True: freeze the output layer's hash
    tables after the first epoch). "use_bias" is refused; any other option
    is ignored with a UserWarning.

Raises
------
ValueError
    file_format is not "svm", or a dimension is 0.

Examples
--------
>>> model = tovel.Ovexor("svm", n_target_classes=10, input_dim=100000,
...                      options={"embedding_dimension": 256})
)doc";

// --------------------------------------- training, evaluation and inference

const char* const kOvexorTrain = R"doc(
Trains the model on a data source for a number of epochs.

Parameters
----------
data : dataset.DataSource
    The training rows, for example dataset.FileDataSource("train.csv"): a
    CSV file with a header naming the columns (the SVM form reads SVM
    lines).
learning_rate : float
)doc" VELMORA_LEARNING_RATE_PARAMETER R"doc(epochs : int
    The number of passes over the data.
train_metrics : List[str], default []
    Metrics measured on the training batches, such as "loss",
    "categorical_accuracy", "precision@k", "recall@k" or "f_measure(0.5)"
    (MACH models: also "hash_precision@k" and "hash_recall@k").
val_data : Optional[dataset.DataSource], default None
    Rows to validate on, at the end of each epoch or every
    options.steps_per_validation batches.
val_metrics : List[str], default []
    Metrics measured on val_data.
callbacks : List[tovel.train.callbacks.Callback], default []
    Called at the start and end of training, of each epoch and of each
    batch.
options : Optional[TrainOptions], default None
    Batch size, streaming, validation cadence, verbosity and shuffling.
    None: a TrainOptions() made for this call.
comm : Optional[tovel.train.Communication], default None
    Exchanges gradients with other workers for data-parallel training.
**kwargs
    The classifier and the second-generation MACH model read
    "splade_config" (data.transformations.SpladeConfig) and
    "use_splade_in_validation" (bool); the other models read none. Others
    are ignored with a UserWarning.

Returns
-------
dict
    The metric history: each metric's name, prefixed "train_" or "val_",
    to its values. Query reformulation returns None.

Raises
------
ValueError
    A metric name is unknown, or the data lacks a column the model needs.

Examples
--------
>>> model.train(dataset.FileDataSource("train.csv"), learning_rate=0.001,
...             epochs=3, train_metrics=["categorical_accuracy"])
)doc";

// The literal is split around the learning-rate macro. The second part opens with a line break,
// which leaves the blank line that separates the parameter list from the Returns heading; without
// it the two sections would run together. The target column belongs in each sample here, unlike in
// predict, because the step needs a label to learn from.
const char* const kOvexorTrainBatch = R"doc(
Trains the model on one batch of samples: one step and one update.

Parameters
----------
batch : List[Dict[str, str]]
    The samples, each a dictionary from column name to the column's
    value, the target column included.
learning_rate : float, default 0.001
)doc" VELMORA_LEARNING_RATE_PARAMETER R"doc(
Returns
-------
None

Raises
------
RuntimeError
    The model cannot train on a batch (regression, recurrent, graph, SVM
    and query-reformulation models).

Examples
--------
>>> model.train_batch([{"text": "a good film", "label": "1"}], learning_rate=0.001)
)doc";

// As a worked share, a sparsity of 0.05 on a layer of 1000 neurons computes 50 of them. The hash
// tables are left as they are unless asked for, so a caller who changes the sparsity a great deal
// has to request the rebuild.
const char* const kOvexorSetOutputSparsity = R"doc(
Sets the share of output neurons the classifier's output layer computes.

Parameters
----------
sparsity : float
    The share, above 0 and at most 1 (1: every neuron).
rebuild_hash_tables : bool, default False
    Whether to rebuild the layer's hash tables for the new sparsity.

Raises
------
RuntimeError
    The model is not a classifier with a single fully connected output.
)doc";

// Results carry the same "val_" prefix that validation during training uses, so code reading a
// metric history can treat both alike: "categorical_accuracy" comes back as
// "val_categorical_accuracy". The "top_k" of query reformulation travels through the keyword
// arguments because evaluate has no parameter of that name. "use_splade_in_validation" is not
// listed, since evaluation has no separate validation data and reads only the configuration.
const char* const kOvexorEvaluate = R"doc(
Measures the model on a data source without training it.

Parameters
----------
data : dataset.DataSource
    The rows, with the target column.
metrics : List[str], default []
    The metrics to compute, as in train.
sparse_inference : bool, default False
    Whether to compute only the likeliest outputs.
verbose : bool, default True
    Whether to print progress.
**kwargs
    The classifier and the second-generation MACH model read
    "splade_config"; query reformulation requires "top_k" (int: how many
    candidates count for recall). Others are ignored with a UserWarning.

Returns
-------
dict
    Each metric's name, prefixed "val_", to its values.

Examples
--------
>>> model.evaluate(dataset.FileDataSource("test.csv"), metrics=["categorical_accuracy"])
)doc";

// The shape of the result depends on the model and on the flags, which is why the backends return
// a plain Python object. For a model over "text" and "label" with target "label", a sample needs
// "text" alone; an extra key is passed over, while a missing "text" is an error even when the
// value would be empty. MACH models already answer with class ids, so return_predicted_class is
// refused there instead of being ignored.
const char* const kOvexorPredict = R"doc(
Predicts the target of one sample.

Parameters
----------
sample : Dict[str, str]
    Column name to the column's value, for every column of data_types but
    the target, which is not needed: give an optional or empty field as ""
    (a column left out is refused). Columns data_types does not name are
    passed over.
sparse_inference : bool, default False
    Whether to compute only the likeliest outputs.
return_predicted_class : bool, default False
    Return the predicted class id instead of the output activations
    (classifiers only).
top_k : Optional[int], default None
    Return the top k classes with their scores; for MACH models, None
    returns the model's default number (see set_decode_params).

Returns
-------
numpy.ndarray, int, float, str or List[Tuple[int, float]]
    A classifier's output activations, its class id, or its top k; a
    regression model's value; a recurrent model's predicted sequence; a
    MACH model's (class id, score) pairs, best first; query
    reformulation's candidate queries.

Raises
------
ValueError
    A column of data_types other than the target is missing ("Unable to
    find column with name ..."), a value of the sample cannot be read, or
    return_predicted_class is given to a MACH model.

Examples
--------
>>> model.predict({"text": "a good film"}, return_predicted_class=True)
)doc";

// Each row is checked for its columns, and the error names the row so that one bad sample in a
// large batch can be found. The quoted message repeats text raised elsewhere and must follow it if
// that wording changes. The results keep one entry per sample, so a batch of 3 with top_k 5 gives
// 3 rows of results.
const char* const kOvexorPredictBatch = R"doc(
Predicts the target of every sample of a batch.

Parameters
----------
samples : List[Dict[str, str]]
    The samples, each column name to the column's value, every row with
    every column of data_types but the target, which is not needed: give an
    optional or empty field as "" (a row lacking a column is refused,
    naming the row).
sparse_inference : bool, default False
    Whether to compute only the likeliest outputs.
return_predicted_class : bool, default False
    Return the predicted class ids instead of the output activations.
top_k : Optional[int], default None
    Return the top k classes with their scores.

Returns
-------
numpy.ndarray or list
    One row of results per sample, each as predict gives it.

Raises
------
ValueError
    A row lacks a column of data_types other than the target ("The row at
    index 1 has no column 'title'."), or a value cannot be read.

Examples
--------
>>> model.predict_batch([{"text": "a good film"}, {"text": "dull"}])
)doc";

// The values are indexed by bucket, not by class: a model of 50000 classes over 2000 buckets has
// 2000 outputs per sample. Turning them into class scores needs the index, which is what predict
// does. A first-generation model has to go through migrate_to_v2 before this call works.
const char* const kOvexorPredictActivationsBatch = R"doc(
The MACH model's output activations (one per bucket) for a batch.

Parameters
----------
samples : List[Dict[str, str]]
    The samples, each column name to the column's value, every row with
    every column of data_types but the target, which is not needed: give an
    optional or empty field as "" (a row lacking a column is refused,
    naming the row).
sparse_inference : bool, default False
    Whether to compute only the likeliest buckets.

Returns
-------
numpy.ndarray
    One row of bucket activations per sample.

Raises
------
RuntimeError
    The model is not a second-generation MACH model.
)doc";

// The outer lists run in parallel, so classes[i] belongs to samples[i] and their lengths must
// agree. The inner lists may differ in length: for classes [[1, 4, 7], [2]] and top_k 2, the first
// sample returns two pairs and the second returns one.
const char* const kOvexorScoreBatch = R"doc(
Scores given classes of each sample with a MACH model.

Parameters
----------
samples : List[Dict[str, str]]
    The samples, each column name to the column's value, every row with
    every column of data_types but the target, which is not needed: give an
    optional or empty field as "" (a row lacking a column is refused,
    naming the row).
classes : List[List[Union[int, str]]]
    For each sample, the class ids to score.
top_k : Optional[int], default None
    Keep only the best k of each sample's classes; None keeps them all.

Returns
-------
List[List[Tuple[int, float]]]
    For each sample, (class id, score) pairs, best first.

Raises
------
RuntimeError
    The model is not a MACH model.
ValueError
    classes does not have one list per sample.
)doc";

// variable_length has a default while the arguments after it have none, so a call that leaves it
// out must name learning_rate and everything later. The literal after the macro therefore starts
// with four spaces: it continues the learning-rate description with that advice instead of opening
// a new parameter. Passing None for variable_length is different from leaving it out, since None
// turns variable-length phrases off and leaving it out uses the default configuration.
const char* const kOvexorColdStart = R"doc(
Trains a classifier from documents alone, with no queries: each row's
strong and weak columns are cut into phrases, and each phrase is taught as
a sample of the row's label.

Parameters
----------
data : dataset.DataSource
    The documents, a CSV file with the target column and the columns named
    below.
strong_column_names : List[str]
    Short columns (titles, keywords) taken whole into every phrase.
weak_column_names : List[str]
    Long columns (text) sampled into phrases.
variable_length : Optional[data.transformations.VariableLengthConfig], default VariableLengthConfig()
    How phrases of varying length are drawn; None: fixed-length phrases.
learning_rate : float
)doc" VELMORA_LEARNING_RATE_PARAMETER R"doc(    Give it and the arguments after it by keyword when variable_length is
    left out.
epochs : int
    The number of passes over the data.
train_metrics : List[str]
    Metrics measured on the training batches.
val_data : Optional[dataset.DataSource]
    Rows to validate on, or None.
val_metrics : List[str]
    Metrics measured on val_data.
callbacks : List[tovel.train.callbacks.Callback]
    Called around training, epochs and batches.
options : TrainOptions
    Batch size, streaming, validation cadence, verbosity and shuffling.
comm : Optional[tovel.train.Communication], default None
    Exchanges gradients with other workers.
**kwargs
    "splade_config" and "use_splade_in_validation", as in train.

Returns
-------
dict
    The metric history, as train returns it.

Raises
------
RuntimeError
    The model is neither a classifier nor a MACH model.

Examples
--------
>>> model.cold_start(dataset.FileDataSource("docs.csv"), ["title"], ["text"],
...                  learning_rate=0.001, epochs=5, train_metrics=[],
...                  val_data=None, val_metrics=[], callbacks=[],
...                  options=tovel.TrainOptions())
)doc";

// The result is a count per sample, not a yes or no. For an index with 7 hashes per class and
// num_hashes left at None, the top 7 buckets are compared with the class's 7, so a count of 7
// means all were found and 0 means none. A larger num_hashes widens the comparison and can only
// raise the count.
const char* const kOvexorOutputCorrectness = R"doc(
Whether each sample's true class lies among a MACH model's top buckets.

Parameters
----------
samples : List[Dict[str, str]]
    The samples, each column name to the column's value, every row with
    every column of data_types but the target, which is not needed: give an
    optional or empty field as "" (a row lacking a column is refused,
    naming the row).
labels : List[int]
    The true class id of each sample.
sparse_inference : bool, default False
    Whether to compute only the likeliest buckets.
num_hashes : Optional[int], default None
    How many top buckets to take; None: the index's hashes per class.

Returns
-------
List[int]
    For each sample, how many of its class's buckets are among the top
    buckets.

Raises
------
ValueError
    labels does not have one id per sample, or num_hashes is 0.
RuntimeError
    The model is not a MACH model.
)doc";

// The shape changes with the batch: three samples through a hidden layer of 512 give three rows of
// 512, while a single sample gives a flat vector of 512. Callers that index by row have to treat a
// batch of one separately.
const char* const kOvexorEmbedding = R"doc(
The hidden-layer output of the model for a batch of samples.

Parameters
----------
input_sample : List[Dict[str, str]]
    The samples, each column name to the column's value.

Returns
-------
numpy.ndarray
    One embedding per sample (a vector for a batch of one).

Examples
--------
>>> model.embedding_representation([{"text": "a good film"}])
)doc";

// The vector is as long as the hidden layer is wide, whichever model it comes from. For a MACH
// model the divisor is the hidden size and not the number of buckets: with 7 buckets per class and
// a hidden layer of 512, seven weight vectors are added and the sum is divided by 512. Values from
// the two kinds of model are therefore on different scales.
const char* const kOvexorEntityEmbedding = R"doc(
The output-layer weights of one class.

Parameters
----------
label_id : Union[int, str]
    The class id, or the class name.

Returns
-------
numpy.ndarray
    The weights from the hidden layer to the class's output neuron; for a
    MACH model, the sum of the weights of the class's buckets divided by
    the hidden layer's size.

Examples
--------
>>> model.get_entity_embedding(5)
)doc";

// Order matters to the caller: a sample indexed before a predict call is part of the history that
// the prediction sees. The date column has to be in the sample along with the key and tracked
// columns, as in the example.
const char* const kOvexorIndex = R"doc(
Updates the temporal context with one sample without training or
predicting. Does nothing for a model without temporal tracking.

Parameters
----------
input_sample : Dict[str, str]
    Column name to the column's value.

Examples
--------
>>> model.index({"user_id": "A33225", "timestamp": "2022-02-02", "movie_title": "Dune"})
)doc";

// The batch form of index, with the same effect on the histories and the same silence for a model
// without tracking. Labels are not learned from here; the network's weights stay as they were.
const char* const kOvexorIndexBatch = R"doc(
Updates the temporal context with a batch of samples without training or
predicting. Does nothing for a model without temporal tracking.

Parameters
----------
input_samples : List[Dict[str, str]]
    The samples.

Examples
--------
>>> model.index_batch([{"user_id": "A33225", "timestamp": "2022-02-02", "movie_title": "Dune"}])
)doc";

// The weights are untouched, so the model goes on predicting, but from empty histories. Because
// save writes the current temporal context, resetting before a save gives a file without any
// tracked history, and a caller who needs the histories later must index the rows again.
const char* const kOvexorResetTemporalTrackers = R"doc(
Forgets the temporal context: every tracked history starts empty again.

Examples
--------
>>> model.reset_temporal_trackers()
)doc";

// Nodes are added to those already present, so replacing a graph takes a clear_graph call first.
// Unlike index, which does nothing on a model without tracking, this raises on a model that has no
// graph.
const char* const kOvexorIndexNodes = R"doc(
Adds the graph nodes of a data source to the model's graph.

Parameters
----------
data_source : dataset.DataSource
    The nodes with their features and neighbours.

Raises
------
RuntimeError
    The model is not a graph model.

Examples
--------
>>> model.index_nodes(dataset.FileDataSource("nodes.csv"))
)doc";

// The counterpart of index_nodes. Predictions that depend on neighbours need the nodes indexed
// again afterwards.
const char* const kOvexorClearGraph = R"doc(
Empties the model's graph.

Raises
------
RuntimeError
    The model is not a graph model.

Examples
--------
>>> model.clear_graph()
)doc";

// ------------------------------------ the MACH index, association, feedback

const char* const kOvexorSetDecodeParams = R"doc(
Sets how a MACH model decodes predictions.

Parameters
----------
top_k_to_return : int
    The number of classes predict returns when top_k is None (at first 5);
    from 1 to the number of classes in the index.
num_buckets_to_eval : int
    The number of top buckets whose classes are scored (at first 25); from
    1 to the number of buckets.

Raises
------
ValueError
    A value is 0 or past its bound.
)doc";

// Only the index grows; nothing is trained, so the network does not yet know what the new ids
// mean. The buckets come from hashing the id, whereas introduce_documents takes them from what the
// model predicts for the document. Because known ids keep their buckets, the call can be repeated
// on overlapping data.
const char* const kOvexorInsertNewDocIds = R"doc(
Adds the class ids of a data source's target column to a MACH model's
index, each hashed to its buckets; ids already there are kept as they are.

Parameters
----------
data : dataset.DataSource
    Rows with the target column.
)doc";

// The counts interact. With 7 hashes per class and 2000 buckets, num_buckets_to_sample may run
// from 7 to 2000, and a value of 5 is refused even with load_balancing, where it would not be
// used. With num_random_hashes 2, five of the document's seven buckets come from the vote and two
// are drawn at random. A failure adds nothing, so the caller can correct the data and repeat the
// whole call.
const char* const kOvexorIntroduceDocuments = R"doc(
Adds the documents of a data source to a MACH model as new classes, without
training: each document's buckets are the ones the model already predicts
for its strong and weak columns.

Parameters
----------
data_source : dataset.DataSource
    The documents, with the target column (their ids) and the columns named
    below.
strong_column_names : List[str]
    Short columns (titles, keywords) taken whole.
weak_column_names : List[str]
    Long columns (text) sampled into phrases.
num_buckets_to_sample : Optional[int], default None
    The top buckets of each phrase from which the document's buckets are
    voted; at least the index's hashes per class, at most its buckets.
    None: the hashes per class. With load_balancing every bucket is voted
    over, and a count given is still refused outside that range.
num_random_hashes : int, default 0
    How many of the document's buckets are drawn at random instead.
load_balancing : bool, default False
    Vote over all buckets and prefer those holding fewer classes than the
    expected load.
fast_approximation : bool, default False
    Take each document's columns as one phrase instead of sampling.
verbose : bool, default True
    Whether the first-generation model prints progress while it reads the
    data; the second generation prints nothing.
sort_random_hashes : bool, default False
    Sort the randomly drawn buckets.

Raises
------
ValueError
    No document gives a sample, a document's id is already a class, or
    num_buckets_to_sample is out of range; no document is added.
)doc";

// The label is a separate argument, so the document itself need not carry the target column. The
// largest id accepted, 4294967294, is 2 to the power 32 minus 2, one less than the largest
// uint32_t value. The sampling arguments point to introduce_documents instead of repeating its
// text, so a change to their meaning is described there once.
const char* const kOvexorIntroduceDocument = R"doc(
Adds one document to a MACH model as a new class, without training, as
introduce_documents does for a data source.

Parameters
----------
document : Dict[str, str]
    Column name to the column's value.
strong_column_names : List[str]
    Short columns taken whole.
weak_column_names : List[str]
    Long columns sampled into phrases.
label : Union[int, str]
    The new class's id, a whole number from 0 to 4294967294.
num_buckets_to_sample : Optional[int], default None
    As in introduce_documents.
num_random_hashes : int, default 0
    As in introduce_documents.
load_balancing : bool, default False
    As in introduce_documents.
sort_random_hashes : bool, default False
    As in introduce_documents.
)doc";

// All samples of the batch describe the same new class, so their predictions together decide one
// set of buckets. An empty batch has nothing to vote with and is therefore an error. No strong or
// weak columns are named because the samples are taken as they are, not cut into phrases.
const char* const kOvexorIntroduceLabel = R"doc(
Adds a new class to a MACH model from samples of it, without training: its
buckets are the ones the model predicts for the samples.

Parameters
----------
input_batch : List[Dict[str, str]]
    Samples of the class, each column name to the column's value.
label : Union[int, str]
    The new class's id, a whole number from 0 to 4294967294.
num_buckets_to_sample : Optional[int], default None
    As in introduce_documents.
num_random_hashes : int, default 0
    As in introduce_documents.
load_balancing : bool, default False
    As in introduce_documents.
sort_random_hashes : bool, default False
    As in introduce_documents.

Raises
------
ValueError
    input_batch is empty.
)doc";

// The change is to the index, not to the weights: the class loses its buckets and can no longer be
// decoded, while the buckets themselves and the other classes in them remain.
const char* const kOvexorForget = R"doc(
Removes a class from a MACH model's index, so it is no longer predicted.

Parameters
----------
label : Union[int, str]
    The class id.
)doc";

// Goes further than calling forget for each class would suggest, since the stored balancing
// samples go too. Associate and upvote then have nothing to mix in until new documents are
// learned.
const char* const kOvexorClearIndex = R"doc(
Removes every class from a MACH model's index, and its balancing samples.
)doc";

// The target column is read as bucket ids here, so a value such as "12 845 3" trains towards those
// three outputs directly, bypassing the index. As in the text for train_batch, the line break
// after the macro supplies the blank line before Returns.
const char* const kOvexorTrainWithHashes = R"doc(
Trains a MACH model on one batch whose target column holds bucket ids
(separated by spaces) instead of class ids.

Parameters
----------
batch : List[Dict[str, str]]
    The samples, each column name to the column's value.
learning_rate : float, default 0.001
)doc" VELMORA_LEARNING_RATE_PARAMETER R"doc(
Returns
-------
None
)doc";

// The ids returned are buckets, of the kind train_with_hashes takes, not classes. With
// force_non_empty a strong bucket that holds no class is skipped for the next best, which matters
// while the index is sparse; turning it off shows what the network favours regardless of the
// index.
const char* const kOvexorPredictHashes = R"doc(
The top buckets a MACH model predicts for one sample.

Parameters
----------
sample : Dict[str, str]
    Column name to the column's value.
sparse_inference : bool, default False
    Whether to compute only the likeliest buckets.
force_non_empty : bool, default True
    Take only buckets that hold at least one class.
num_hashes : Optional[int], default None
    How many buckets; None: the index's hashes per class.

Returns
-------
List[int]
    Bucket ids, best first.
)doc";

// The batch form of predict_hashes, with the same defaults. For 3 samples and an index of 7 hashes
// per class, leaving num_hashes at None gives 3 lists of 7 bucket ids.
const char* const kOvexorPredictHashesBatch = R"doc(
The top buckets a MACH model predicts for each sample of a batch.

Parameters
----------
samples : List[Dict[str, str]]
    The samples.
sparse_inference : bool, default False
    Whether to compute only the likeliest buckets.
force_non_empty : bool, default True
    Take only buckets that hold at least one class.
num_hashes : Optional[int], default None
    How many buckets; None: the index's hashes per class.

Returns
-------
List[List[int]]
    For each sample, bucket ids, best first.
)doc";

// The sample counts are per pair, so the work grows quickly: 10 pairs with the defaults give 160
// association samples and ask for 500 balancing samples, up to 660 rows in each of 3 epochs. The
// balancing samples keep earlier documents from being overwritten, which is why a model that
// stores none is refused. They can only be collected while documents are learned, so enable_rlhf
// has to come before that training to be of use.
const char* const kOvexorAssociate = R"doc(
Teaches a MACH model that each source text means what its target text
means: the source is trained towards buckets drawn from the target's top
buckets, mixed with balancing samples of the documents already learned.

Parameters
----------
source_target_samples : List[Tuple[str, str]]
    (source text, target text) pairs.
n_buckets : int
    The target's top buckets each association sample draws from.
n_association_samples : int, default 16
    Samples made from each pair.
n_balancing_samples : int, default 50
    Balancing samples per pair.
learning_rate : float, default 0.001
)doc" VELMORA_LEARNING_RATE_PARAMETER R"doc(epochs : int, default 3
    Passes over the samples.
force_non_empty : bool, default True
    Draw only from buckets that hold a class.
batch_size : int, default 200
    Rows per training batch, at least 1.

Raises
------
RuntimeError
    The model keeps no balancing samples: build it with
    options={"rlhf": True} or call enable_rlhf() first.
)doc";

// Differs from associate in where the goal comes from: the class's own buckets are read from the
// index, so there is no n_buckets argument and the class has to be there already. With the
// defaults, 5 pairs give 80 copies and ask for 250 balancing samples.
const char* const kOvexorUpvote = R"doc(
Teaches a MACH model that each text should find its class: the text is
trained towards the class's buckets, mixed with balancing samples.

Parameters
----------
source_target_samples : List[Tuple[str, int]]
    (text, class id) pairs; the class must be in the index.
n_upvote_samples : int, default 16
    Copies of each pair.
n_balancing_samples : int, default 50
    Balancing samples per pair.
learning_rate : float, default 0.001
)doc" VELMORA_LEARNING_RATE_PARAMETER R"doc(epochs : int, default 3
    Passes over the samples.
batch_size : int, default 200
    Rows per training batch, at least 1.

Raises
------
RuntimeError
    The model keeps no balancing samples (see associate).
)doc";

// Here the rows of the data source take the place of the stored balancing samples, so the rlhf
// option is not among the requirements. The class ids go into the index before training because a
// row can be trained only once its class has buckets. Streaming is ruled out by the condition on
// max_in_memory_batches, and the options not listed have no effect on this call.
const char* const kOvexorAssociateTrainDataSource = R"doc(
Trains a MACH model on the rows of a data source together with association
samples made from (source, target) pairs, as associate makes them.

Parameters
----------
balancing_data : dataset.DataSource
    Training rows; their class ids join the index first.
source_target_samples : List[Tuple[str, str]]
    (source text, target text) pairs.
n_buckets : int
    The target's top buckets each association sample draws from.
n_association_samples : int
    Samples made from each pair.
learning_rate : float
)doc" VELMORA_LEARNING_RATE_PARAMETER R"doc(epochs : int
    Passes over the samples.
metrics : List[str]
    Metrics measured while training.
options : TrainOptions
    Its batch_size, verbose and logging_interval are used;
    max_in_memory_batches must be None.

Returns
-------
dict
    The metric history.
)doc";

// The same training as associate_train_data_source, but each document yields several phrases, so
// an epoch covers more samples than the data has rows. The settings of TrainOptions carry over
// unchanged, including the ban on max_in_memory_batches.
const char* const kOvexorAssociateColdStartDataSource = R"doc(
As associate_train_data_source, with the rows cut into phrases from their
strong and weak columns, as cold_start does.

Parameters
----------
balancing_data : dataset.DataSource
    The documents; their class ids join the index first.
strong_column_names : List[str]
    Short columns taken whole.
weak_column_names : List[str]
    Long columns sampled into phrases.
source_target_samples : List[Tuple[str, str]]
    (source text, target text) pairs.
n_buckets : int
    The target's top buckets each association sample draws from.
n_association_samples : int
    Samples made from each pair.
learning_rate : float
)doc" VELMORA_LEARNING_RATE_PARAMETER R"doc(epochs : int
    Passes over the samples.
metrics : List[str]
    Metrics measured while training.
options : TrainOptions
    As in associate_train_data_source.

Returns
-------
dict
    The metric history.
)doc";

// Two things happen to the stored samples: they are mixed into this training, and the new
// documents' samples are then kept with them, so a later call protects these documents as well.
// The default of 2048 rows per batch equals that of TrainOptions, but this call takes the batch
// size directly and no options record.
const char* const kOvexorColdStartWithBalancingSamples = R"doc(
Cold-starts a MACH model on documents mixed with the balancing samples it
keeps, so earlier documents are not forgotten; the documents' samples join
the balancing samples.

Parameters
----------
data : dataset.DataSource
    The documents, with the target column.
strong_column_names : List[str]
    Short columns taken whole.
weak_column_names : List[str]
    Long columns sampled into phrases.
learning_rate : float
)doc" VELMORA_LEARNING_RATE_PARAMETER R"doc(epochs : int
    Passes over the samples.
train_metrics : List[str], default []
    Metrics measured while training.
callbacks : List[tovel.train.callbacks.Callback], default []
    Called around training, epochs and batches.
batch_size : Optional[int], default None
    Rows per batch; None: 2048.
verbose : bool, default True
    Whether to print progress.
variable_length : Optional[data.transformations.VariableLengthConfig], default VariableLengthConfig()
    How phrases of varying length are drawn; None: fixed-length phrases.

Returns
-------
dict
    The metric history.

Raises
------
RuntimeError
    The model keeps no balancing samples (see associate).
)doc";

// The two limits multiply: with the defaults at most 1000 * 10 = 10000 samples are held. Because
// the call does nothing on a model that already keeps samples, it cannot be used to change the
// limits later.
const char* const kOvexorEnableRlhf = R"doc(
Makes a MACH model keep balancing samples of the documents it learns, which
associate, upvote and cold_start_with_balancing_samples mix in. Does
nothing when it keeps them already.

Parameters
----------
num_balancing_docs : int, default 1000
    At most this many documents keep samples.
num_balancing_samples_per_doc : int, default 10
    Samples kept per document, at least 1.
)doc";

// Since the object is shared, a change made through it reaches the model at once. It can also be
// given to set_index of another model with the same number of buckets, after which classes decode
// to the same buckets in both.
const char* const kOvexorGetIndex = R"doc(
The MACH model's index of classes to buckets (shared, not copied).

Returns
-------
dataset.MachIndex
)doc";

// The bucket count has to match because the network has one output per bucket: an index over 2000
// buckets cannot decode a layer of 1000. The classes in the new index may differ from the old
// ones, but the weights are not retrained, so predictions make sense only if the network was
// trained with those assignments.
const char* const kOvexorSetIndex = R"doc(
Replaces the MACH model's index of classes to buckets.

Parameters
----------
index : dataset.MachIndex
    An index over the same number of buckets.

Raises
------
ValueError
    The index has another number of buckets.
)doc";

// With the default of 0.01 and 2000 buckets, the limit is 20: while fewer than 20 buckets hold a
// class, only those are computed. A threshold of 0 never triggers this, as no share lies below it.
// The argument is documented by position, so the name shown here is not a keyword to rely on.
const char* const kOvexorSetMachSamplingThreshold = R"doc(
Sets the share of buckets holding classes below which a MACH model's output
layer computes only the buckets that hold classes.

Parameters
----------
threshold : float
    A share from 0 to 1, given by position.
)doc";

// ------------------------------------------------------- queries on a model

const char* const kOvexorExplain = R"doc(
The contribution of each input feature to a prediction.

Parameters
----------
input_sample : Dict[str, str]
    Column name to the column's value.
target_class : Optional[Union[int, str]], default None
    The class to explain; None: the predicted class.

Returns
-------
List[Tuple[str, float]]
    A description of each feature with its weight.

Examples
--------
>>> model.explain({"text": "a good film"})
)doc";

// For an integer target there are no stored names, so id 7 gives "7". For named classes this is
// the way back from the ids that predict returns to the names in the data.
const char* const kOvexorClassName = R"doc(
The name of a class id.

Parameters
----------
class_id : int
    The id, given by position only.

Returns
-------
str
    The class's name; the id itself as text for integer targets.

Examples
--------
>>> model.class_name(0)
)doc";

// No copy is made, so training or editing the returned network changes what this model predicts.
// Use get_parameters for a snapshot that stays as it is.
const char* const kOvexorGetModel = R"doc(
The model's network, shared: changes to it change this model.

Returns
-------
tovel.nn.Model
)doc";

// The dimensions have to match because the rest of the model stays: the featurisation still
// produces inputs of the old width and the outputs are still decoded by the old classes. Hidden
// layers are not among the dimensions compared, so the new network may have a different hidden
// size.
const char* const kOvexorSetModel = R"doc(
Replaces the model's network by one with the same input, output and label
dimensions.

Parameters
----------
trained_model : tovel.nn.Model
    The new network.

Raises
------
ValueError
    A dimension differs.
)doc";

// One entry per input and per computation, in the order they run. A network with an input of
// 100000, a computation 512 wide and one 2 wide gives [100000, 512, 2].
const char* const kOvexorModelDims = R"doc(
The output dimension of every layer of the network: its inputs first, then
each computation in execution order.

Returns
-------
List[int]
)doc";

// As the record is a copy, changing its fields does not change which columns the model reads. Its
// fields are documented by the column texts at the end of these constants.
const char* const kOvexorTextDatasetConfig = R"doc(
The text and label columns of a model over one text column.

Returns
-------
TextDatasetConfig
    A copy.
)doc";

// Both conditions are settled when the model is built, so a model that fails the check must be
// constructed again, with integer_target or without temporal relationships, before it can train
// with comm.
const char* const kOvexorVerifyCanDistribute = R"doc(
Checks that the model can train data-parallel with a comm object.

Raises
------
ValueError
    The model has temporal tracking, or a categorical target with names
    (use integer_target=True).
)doc";

// ------------------------------------------------------------------ saving

const char* const kOvexorSave = R"doc(
Writes the model to a file: its parameters and its current temporal
context, without optimizer state (checkpoint keeps that too). A failed save
keeps an existing file.

Parameters
----------
filename : str
    The file to write.

Raises
------
RuntimeError
    The file cannot be written.

Examples
--------
>>> model.save("ovex_savefile.tovel")
)doc";

// The choice between this and save is one of size against resumability: a file without optimizer
// state serves for prediction, while training continued from it starts the optimizer afresh. Both
// are read back by load.
const char* const kOvexorCheckpoint = R"doc(
Writes the model to a file as save does, and the optimizer state with it,
so that training resumes where it stopped once the file is loaded.

Parameters
----------
filename : str
    The file to write.

Raises
------
RuntimeError
    The file cannot be written.

Examples
--------
>>> model.checkpoint("ovex_savefile.tovel")
)doc";

// A static entry point in the example: it is called on the class and returns a new model. A file
// that opens but does not hold a model gives an error that names the file, which keeps it
// distinguishable from a missing one.
const char* const kOvexorLoad = R"doc(
Reads a model that save or checkpoint wrote, older file layouts included.

Parameters
----------
filename : str
    The file to read.

Returns
-------
Ovexor
    The loaded model.

Raises
------
RuntimeError
    The file cannot be opened.
ValueError, RuntimeError
    The file is not a saved model, or is damaged; the message names the
    file.

Examples
--------
>>> model = tovel.Ovexor.load("ovex_savefile.tovel")
)doc";

// Being a copy, the array has to be handed to set_parameters for an edit to take effect. It can be
// large: an input of 100000 and a hidden layer of 512 with biases, followed by 2 outputs with
// biases, hold 51200000 + 512 + 1024 + 2 = 51201538 values, about 205 MB as float32.
const char* const kOvexorGetParameters = R"doc(
Every parameter of the network as one flat array (a copy).

Returns
-------
numpy.ndarray
    float32, in the order set_parameters reads.
)doc";

// The hash tables are rebuilt because they are made from the weights, and would otherwise select
// neurons by the old values. The order of the values carries the meaning and only the length is
// checked, so an array from a network of another layout but equal size would be accepted and
// scramble the weights.
const char* const kOvexorSetParameters = R"doc(
Overwrites every parameter of the network from one flat array, as
get_parameters gives it, and rebuilds the hash tables.

Parameters
----------
parameters : numpy.ndarray
    One-dimensional, of the network's parameter count; cast to float32.
    Given by position.

Raises
------
ValueError
    The array is not flat or has another length.
)doc";

// Worth asking before a save, and before calls that need the second generation, such as
// predict_activations_batch or label_probe_multiple_mach.
const char* const kOvexorIsV1 = R"doc(
Whether the model is a first-generation MACH model, which cannot be saved
until migrate_to_v2().

Returns
-------
bool
)doc";

// Works on the object itself, so existing references see the migrated model and nothing is
// returned. Calling it on a model that is already of the second generation has no effect, so it
// can be called without asking is_v1 first.
const char* const kOvexorMigrateToV2 = R"doc(
Turns a first-generation MACH model into a second-generation one in place;
any other model is left as it is.
)doc";

// Since these are the bytes of save and not of checkpoint, a pickled copy carries the temporal
// context but no optimizer state.
const char* const kOvexorGetState = R"doc(
The pickled state: the bytes save writes.
)doc";

// The reverse of the pickled state above; it has to accept what that text promises.
const char* const kOvexorSetState = R"doc(
Builds the model from pickled state.
)doc";

// Meant for a separate native program, so the file is not one that load is said to read. A model
// that should return to Python needs save as well.
const char* const kOvexorSaveCppClassifier = R"doc(
Writes the classifier in the form a native program loads with
CppClassifier::load.

Parameters
----------
save_path : str
    The file to write.

Raises
------
RuntimeError
    The model is not a classifier.
)doc";

// The result is nested by model, then by sample: 3 models, 2 samples and top_k 5 give 3 lists,
// each of 2 lists of up to 5 pairs. The models' scores are not combined, and with top_k None the
// lists may differ in length from model to model, since each uses its own default.
const char* const kOvexorParallelInference = R"doc(
Predicts a batch with several MACH models, in parallel over the models for
a batch of one sample.

Parameters
----------
models : List[Ovexor]
    MACH models.
batch : List[Dict[str, str]]
    The samples.
sparse_inference : bool, default False
    Whether to compute only the likeliest buckets.
top_k : Optional[int], default None
    Classes per sample; None: each model's default.

Returns
-------
List[List[List[Tuple[int, float]]]]
    For each model, for each sample, (class id, score) pairs.

Raises
------
ValueError
    A model is not a MACH model.
)doc";

// Each shard is decoded on its own and the results stay apart, so merging the best classes across
// shards is left to the caller. For 2 shards and 4 samples there are 2 lists of 4 lists. An empty
// shard is not allowed, because its first model supplies the default for top_k.
const char* const kOvexorLabelProbeMultipleShards = R"doc(
label_probe_multiple_mach for each shard of models, with the same batch.

Parameters
----------
shards : List[List[Ovexor]]
    Shards, each a non-empty list of models over one label space.
batch : List[Dict[str, str]]
    The samples.
sparse_inference : bool, default False
    Whether to compute only the likeliest buckets.
top_k : Optional[int], default None
    Classes per sample; None: the first model's default.

Returns
-------
List[List[List[Tuple[int, float]]]]
    For each shard, for each sample, (class id, score) pairs.
)doc";

// One hash per class means that each model contributes one activation to a class: activations of
// 0.5, 0.25 and 0.125 in three models score 0.875. The default of extreme_num_hashes is 7, so the
// models have to be built with that option set to 1. They must share one label space, or the sums
// would mix activations of different classes.
const char* const kOvexorLabelProbeMultipleMach = R"doc(
Decodes a batch with several second-generation MACH models of one hash per
class over one label space: each candidate class scores the sum of its
bucket's activation in every model.

Parameters
----------
models : List[Ovexor]
    At least one model.
batch : List[Dict[str, str]]
    The samples.
sparse_inference : bool, default False
    Whether to compute only the likeliest buckets.
top_k : Optional[int], default None
    Classes per sample; None: the first model's default.

Returns
-------
List[List[Tuple[int, float]]]
    For each sample, (class id, score) pairs, best first.

Raises
------
ValueError
    models is empty, or a model is not such a MACH model.
)doc";

// ----------------------------------------------------------------- records

const char* const kValidation = R"doc(
Options for validating a model while it trains.

Parameters
----------
filename : str
    The CSV file to validate on.
metrics : List[str]
    The metrics to compute during validation.
interval : Optional[int], default None
    Number of training batches between validation passes; None:
    validation after every epoch.
use_sparse_inference : bool, default False
    Whether validation runs with sparse inference.

Examples
--------
>>> validation = tovel.Validation(
...     filename="validation.csv",
...     metrics=["categorical_accuracy"],
...     interval=10,
... )
)doc";

// Shown for the class itself; the longer text below belongs to its constructor, where the fields
// and their defaults are listed.
const char* const kTrainOptions = R"doc(
The loader and trainer settings of one training call, given to
Ovexor.train and Ovexor.cold_start as options=.
)doc";

// The moment of construction matters, because the shuffle seed is drawn then and not when training
// starts: set_seed has to be called before the record is made, as in the example. For streaming,
// the two sizes multiply: a batch_size of 256 with max_in_memory_batches 100 loads 25600 rows at a
// time.
const char* const kTrainOptionsInit = R"doc(
The loader and trainer settings of one training call, given to
Ovexor.train as options=. Every field starts unset or at its default:
batch_size (2048 when unset), max_in_memory_batches (stream in chunks of
that many batches; unset: load all), steps_per_validation (unset: validate
after each epoch), sparse_validation (False), verbose (True: progress bars),
logging_interval, and shuffle_config, whose seed is drawn from the
process-wide generator when the record is made: a record made after
set_seed shuffles the same way in every run.

Examples
--------
>>> _velmora.set_seed(42)
>>> options = tovel.TrainOptions()
>>> options.batch_size, options.verbose = 256, False
>>> model.train(dataset.FileDataSource("train.csv"), 0.01, 5, options=options)
)doc";

// The None case of label_delimiter separates single-label data from data where one field holds
// several labels, so readers must test for it before splitting.
const char* const kTextDatasetConfig = R"doc(
The columns of a model over one text column, from
Ovexor.text_dataset_config(): text_column, label_column and
label_delimiter (None when each row holds one label).
)doc";

// Says outright that the training calls do not take this record, since its fields look as if they
// should. The same settings go to train as val_data and val_metrics, with steps_per_validation and
// sparse_validation in its options.
const char* const kValidationClass = R"doc(
The file, metrics, interval and sparsity of a validation pass, as a record
(no training call takes one: train takes val_data and val_metrics, and its
TrainOptions the cadence).
)doc";

// A path, whereas val_data in train expects a data source, so the value has to be wrapped, for
// example in dataset.FileDataSource.
const char* const kValidationFilename = R"doc(
The CSV file to validate on (str).
)doc";

// The names are those that train and evaluate accept, without the "val_" prefix that appears in
// the results.
const char* const kValidationMetrics = R"doc(
The metrics to compute during validation (List[str]).
)doc";

// The constructor calls this value interval. With 10 and an epoch of 35 batches, validation falls
// after batches 10, 20 and 30.
const char* const kValidationSteps = R"doc(
Training batches between validation passes (Optional[int]); None: after
every epoch.
)doc";

// The counterpart in TrainOptions is sparse_validation, which is likewise off by default.
const char* const kValidationSparse = R"doc(
Whether validation runs with sparse inference (bool).
)doc";

// A column name as it stands in the data, not a position.
const char* const kTextColumn = R"doc(
The name of the input text column (str).
)doc";

// The column that holds the target; with a label delimiter, one field of it may name several
// classes.
const char* const kLabelColumn = R"doc(
The name of the label column (str).
)doc";

// With ":" as the delimiter, a field "3:8" stands for the labels 3 and 8; with None the whole
// field is one label.
const char* const kLabelDelimiter = R"doc(
The character between several labels of a row (Optional[str]); None: one
label per row.
)doc";

}  // namespace velmora::python::docs
