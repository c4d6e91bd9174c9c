/*
 * Holds the help texts of the Python classes as constant C strings, which live as long as the
 * program and so can be handed out without a copy. Const pointers at namespace scope are private
 * to their source file unless an earlier declaration makes them extern, so this include matters to
 * users of the names. Several texts splice in the shared learning-rate paragraph by placing a
 * macro between two raw literals. Defaults, ranges and errors are written out by hand, so a change
 * in the retriever's behaviour needs a matching change here.
 */
#include <velmora/mach/python/MachDocs.h>

#include <velmora/core/python/TrainingDocs.h>

namespace velmora::python::docs {

// --------------------------------------------------------------- MachConfig

const char* const kMachConfig = R"doc(
The settings of a MachRetriever. Each setter changes one setting and returns
the configuration, so calls chain; nothing is checked until build().

Examples
--------
>>> retriever = (MachConfig().text_col("text").id_col("id")
...              .emb_dim(64).n_buckets(1000).build())
)doc";

// The two column names are singled out because they have no default to fall back on.
const char* const kMachConfigInit = R"doc(
A configuration with every setting at its default; text_col and id_col
must be set before build().
)doc";

// Checks wait until here because setters may come in any order: n_hashes of 7 against n_buckets of
// 5 can be judged only when both are known.
const char* const kMachConfigBuild = R"doc(
A new, untrained retriever with these settings, sharing nothing with
earlier ones.

Returns
-------
MachRetriever

Raises
------
ValueError
    text_col or id_col is not set, a width is 0 or above 4294967295,
    n_hashes is 0 or above n_buckets, or a tokenizer, encoding or
    activation name is unknown.
MemoryError
    The model does not fit in memory; the message names the sizes.
)doc";

// Training, search and evaluation read text from this column. Cold start is different: it takes
// the strong and weak columns and gives this name to the augmentation for its phrases.
const char* const kMachConfigTextCol = R"doc(
Sets the column that holds the text of queries and documents.

Parameters
----------
col : str
    The column name.

Returns
-------
MachConfig
)doc";

// The column holds a list per row, so one row may carry several ids. Training and evaluation
// refuse a row whose list is empty. Ids run from 0 to 4294967294, one below the column's
// dimension.
const char* const kMachConfigIdCol = R"doc(
Sets the column that holds document ids (unsigned integers).

Parameters
----------
col : str
    The column name.

Returns
-------
MachConfig
)doc";

// The choice decides what counts as the same token: split at spaces, "end." and "end" differ,
// while "words-punct" sets the full stop apart.
const char* const kMachConfigTokenizer = R"doc(
Sets how text is cut into tokens.

Parameters
----------
tokenizer : str
    "char-k" (character k-grams, k from 1, such as "char-4", the default),
    "words" (split at spaces) or "words-punct" (words and punctuation).

Returns
-------
MachConfig
)doc";

// For tokens a b c, "none" gives the three tokens and "local" adds ab and bc, the same n-grams as
// "ngram-2"; "ngram-3" also adds abc. Richer encodings put more features into the same hashed
// range.
const char* const kMachConfigContextualEncoding = R"doc(
Sets how tokens are combined into features.

Parameters
----------
encoding : str
    "none" (tokens alone), "local" (also pairs of neighbours, the
    default), "ngram-N" (n-grams up to N, N from 1) or "global" (every
    pair of tokens).

Returns
-------
MachConfig
)doc";

// The argument's default and the setting's default agree, so calling this without an argument
// changes nothing; only False has an effect. The bias setters differ on this point.
const char* const kMachConfigLowercase = R"doc(
Sets whether text is lower-cased before it is tokenised.

Parameters
----------
lowercase : bool, default True
    The setting (True when the setter is not called).

Returns
-------
MachConfig
)doc";

// Hashing lets different features land on the same input, more often as the range shrinks. The
// width also sets the hidden layer's size: 100000 inputs by 512 hidden units is 51,200,000
// weights.
const char* const kMachConfigTextFeatureDim = R"doc(
Sets the range text features are hashed into: the network's input width.

Parameters
----------
text_feature_dim : int
    From 1 to 4294967295; 100000 when the setter is not called.

Returns
-------
MachConfig
)doc";

// This width counts in both layers: with the defaults, the output layer adds 512 by 50000, or
// 25,600,000 weights, to those of the hidden layer.
const char* const kMachConfigEmbDim = R"doc(
Sets the width of the hidden (embedding) layer.

Parameters
----------
emb_dim : int
    From 1 to 4294967295; 512 when the setter is not called.

Returns
-------
MachConfig
)doc";

// Documents share buckets once there are enough of them: at 7 buckets each, about 7143 documents
// already claim 50000 places. Below 450 buckets, training computes the whole output layer, as the
// train text says.
const char* const kMachConfigNBuckets = R"doc(
Sets the number of MACH buckets: the output layer's width.

Parameters
----------
n_bukcets : int
    From 1 to 4294967295; 50000 when the setter is not called. The
    keyword is spelt as shown.

Returns
-------
MachConfig
)doc";

// Two defaults meet here: the setting is off until the setter is called, but the argument is True,
// so emb_bias() with no argument turns the bias on.
const char* const kMachConfigEmbBias = R"doc(
Sets whether the hidden layer has a bias (off when the setter is not
called).

Parameters
----------
bias : bool, default True
    The setting.

Returns
-------
MachConfig
)doc";

// As with the hidden layer's bias, a call without an argument turns it on, while leaving the call
// out keeps it off.
const char* const kMachConfigOutputBias = R"doc(
Sets whether the output layer has a bias (off when the setter is not
called).

Parameters
----------
bias : bool, default True
    The setting.

Returns
-------
MachConfig
)doc";

// A wider choice than for the output layer, since no loss hangs on this one.
const char* const kMachConfigEmbActivation = R"doc(
Sets the hidden layer's activation.

Parameters
----------
activation : str
    "relu" (the default), "tanh", "sigmoid", "linear" or "softmax", in any
    letter case.

Returns
-------
MachConfig
)doc";

// The choice changes the scale of scores. Under softmax a query's activations sum to 1, so a
// document with 7 distinct buckets, scored by their mean, cannot pass 1/7, about 0.143. Under
// sigmoid each bucket can near 1 on its own, and so can the mean. Score thresholds therefore do
// not carry over from one to the other.
const char* const kMachConfigOutputActivation = R"doc(
Sets the output layer's activation, and with it the loss.

Parameters
----------
activation : str
    "softmax" (the default: categorical cross-entropy, a query's bucket
    activations sum to 1) or "sigmoid" (binary cross-entropy), in any
    letter case.

Returns
-------
MachConfig
)doc";

// The number serves elsewhere as a default too: predictBuckets returns this many buckets when no k
// is given, and introduce samples this many per phrase when told nothing else.
const char* const kMachConfigNHashes = R"doc(
Sets how many buckets each document owns.

Parameters
----------
n_hashes : int
    From 1 to n_buckets; 7 when the setter is not called.

Returns
-------
MachConfig
)doc";

// With the defaults, 0.01 of 50000 is 500 buckets. At 7 buckets each and none shared, 71 documents
// fill 497 and stay within it, while 72 fill 504 and pass it. Shared buckets move that point
// further out.
const char* const kMachConfigMachSamplingThreshold = R"doc(
Sets the share of buckets holding documents at or below which training
computes only the buckets that hold documents.

Parameters
----------
threshold : float
    A share from 0 to 1; 0.01 when the setter is not called.

Returns
-------
MachConfig
)doc";

// Both search and the metrics of train and evaluate use this number, so raising it changes the
// measured figures as well as the results. Ranking given candidates does not use it.
const char* const kMachConfigNumBucketsToEval = R"doc(
Sets how many of a query's best buckets that hold documents are decoded:
only their documents are scored by search.

Parameters
----------
n_buckets_to_eval : int
    25 when the setter is not called.

Returns
-------
MachConfig
)doc";

// The two limits multiply: the defaults allow at most 1000 by 10, or 10000 rows. Rows are gathered
// while train and coldstart run; evaluate gathers none.
const char* const kMachConfigMachMemoryParams = R"doc(
Sets how many training rows the retriever keeps to mix into upvote and
associate.

Parameters
----------
max_memory_ids : int
    Documents whose rows are kept; 1000 when the setter is not called.
max_memory_samples_per_id : int
    Rows kept per document; 10 when the setter is not called.

Returns
-------
MachConfig
)doc";

// coldstart needs no setting of its own, because it trains through train, which passes this count
// to the trainer.
const char* const kMachConfigFreezeHashTablesEpoch = R"doc(
Sets the epoch after which train and coldstart freeze the output layer's
hash tables.

Parameters
----------
epoch : int
    The epoch count; 1 when the setter is not called.

Returns
-------
MachConfig
)doc";

// ------------------------------------------------------------ MachRetriever

const char* const kMachRetriever = R"doc(
Maps text to document ids through MACH buckets: every id owns n_hashes
buckets of an index, a network scores the buckets for a query, and a
document scores the mean of its buckets. Made by MachConfig.build() or
MachRetriever.load(); not picklable.
)doc";

// Because the index is shared, a change made through it shows in the retriever's next search,
// which looks the index up again on each call.
const char* const kMachRetrieverIndex = R"doc(
The retriever's MACH index of document ids to buckets (dataset.MachIndex,
shared, not copied).
)doc";

// The macro joins the two raw literals into one string at compile time, so it must expand to a
// string literal. The second part starts right at "epochs", which leaves it to the macro's text to
// end its own line. Bad metric names are refused before any id enters the index.
const char* const kMachRetrieverTrain = R"doc(
Trains the retriever on rows of text and document ids (a column-table
iterator, or a CSV file whose ids are split at ":"), adding new ids to the
index first. Returns the history of the metrics named in `metrics`
("precision@k", "recall@k", "hash_precision@k", "hash_recall@k", "loss"),
prefixed "train_".

The training figures are measured on each batch's output in its training
step, where the output layer computes only a sampled share of the buckets
(all of them below 450 buckets), always including those of the row's own
document. Decoded from so few buckets, `train_precision@k` runs well above
the retriever's precision, even for an untrained retriever. Measure the
retriever with `evaluate`, which scores every bucket as `search` does.

Parameters
----------
data : data.ColumnMapIterator
    Rows with the text column and an id column of integer tokens.
filename : str
    A CSV file with a header naming the text and id columns (second form).
learning_rate : float
)doc" VELMORA_LEARNING_RATE_PARAMETER R"doc(epochs : int
    Passes over the data.
metrics : List[str], default []
    As above.
callbacks : List[tovel.train.callbacks.Callback], default []
    Called around training, epochs and batches.
**kwargs
    "batch_size" (int, rows per batch), "max_in_memory_batches" (int:
    stream in chunks of that many batches) and "verbose" (bool); the file
    form also "delimiter" (str, ",") and "label_delimiter" (str, ":").
    Others are ignored with a UserWarning.

Returns
-------
Dict[str, List[float]]

Raises
------
ValueError
    A metric is unknown, an id is not an unsigned integer, or a column is
    missing.
)doc";

// Says "the first form", so the overload with the full text has to be registered ahead of the one
// that carries this.
const char* const kMachRetrieverFileForm = R"doc(
The same, reading the rows from a CSV file (see the first form).
)doc";

// For overloads that take a single string; their result is one list rather than a list per query,
// as the full text explains.
const char* const kMachRetrieverOneQuery = R"doc(
The same for one query string (see the first form).
)doc";

// Kept apart from the single-string text so that help on the overloads tells the two kinds of
// input from each other.
const char* const kMachRetrieverQueryList = R"doc(
The same for a list of query strings (see the first form).
)doc";

// The text column is not asked for among the parameters, since the phrases made from the strong
// and weak columns take its place. Ids are checked on the documents before they are cut up, so an
// error points at the document's own line.
const char* const kMachRetrieverColdstart = R"doc(
Trains the retriever from documents alone: each row's strong and weak
columns are cut into phrases, each taught as a query of the row's id. New
ids join the index first.

Parameters
----------
data : data.ColumnMapIterator
    Documents with an id column of integer tokens and the columns below.
filename : str
    A CSV file of documents (second form), ids split at ":".
strong_cols : List[str]
    Short columns (titles, keywords) taken whole into every phrase.
weak_cols : List[str]
    Long columns (text) sampled into phrases.
learning_rate : float
)doc" VELMORA_LEARNING_RATE_PARAMETER R"doc(epochs : int
    Passes over the data.
metrics : List[str], default []
    As in train; measured in training, not the retriever's precision.
callbacks : List[tovel.train.callbacks.Callback], default []
    Called around training, epochs and batches.
**kwargs
    As in train, and "variable_length"
    (data.transformations.VariableLengthConfig: phrases of varying length)
    and "splade_config" (data.transformations.SpladeConfig).

Returns
-------
Dict[str, List[float]]
    The metric history, names prefixed "train_".
)doc";

// No "batch_size" is listed because evaluation runs with a fixed one. The index stays as it is:
// ids in these rows are not added, unlike in train.
const char* const kMachRetrieverEvaluate = R"doc(
Measures the retriever on rows of queries and the ids each should find,
scoring every bucket as search does.

Parameters
----------
data : data.ColumnMapIterator
    Rows with the text column and an id column of integer tokens.
filename : str
    A CSV file of such rows (second form), ids split at ":".
metrics : List[str]
    "precision@k", "recall@k", "hash_precision@k", "hash_recall@k" or
    "loss".
**kwargs
    "verbose" (bool) and "use_sparsity" (bool: compute only the likeliest
    buckets); the file form also "delimiter" and "label_delimiter".

Returns
-------
Dict[str, List[float]]
    Each metric's name, prefixed "val_", to its value.
)doc";

// For example, with top_k 10 and 25 buckets that together hold 6 documents, 6 come back. An empty
// table gives an empty list.
const char* const kMachRetrieverSearch = R"doc(
The best documents for each query, best first.

At most top_k documents come back, and fewer when the query's
num_buckets_to_eval best buckets that hold documents hold fewer: only those
documents are scored.

Parameters
----------
queries : data.ColumnMap or List[str]
    Queries, as a table with the text column or as strings.
query : str
    One query (second form).
top_k : int
    The most documents per query.
sparse_inference : bool, default False
    Whether to compute only the likeliest buckets.

Returns
-------
List[List[Tuple[int, float]]] or List[Tuple[int, float]]
    (id, score) pairs for each query; one list for one query.
)doc";

// Candidates are scored whether or not their buckets are among the query's best, so a document
// that search misses can still get a score here. The ValueError is the length check at the start
// of rank, which runs before any scoring.
const char* const kMachRetrieverRank = R"doc(
Scores given candidate documents for each query, best first.

Parameters
----------
queries : data.ColumnMap or List[str]
    Queries, as a table with the text column or as strings.
query : str
    One query (second form).
candidate : List[Set[int]] or Set[int]
    The candidate ids of each query (a Python set each).
top_k : Optional[int] or int
    The most candidates per query; None (table form only) keeps them all.
sparse_inference : bool, default False
    Whether to compute only the likeliest buckets.

Returns
-------
List[List[Tuple[int, float]]] or List[Tuple[int, float]]
    (id, score) pairs for each query; one list for one query.

Raises
------
ValueError
    candidate does not have one set per query.
)doc";

// The counts split one total: with 7 buckets per document and n_random_hashes of 2, the vote fills
// 5 and chance fills 2. Since the buckets come from what the network already predicts, the result
// depends on its earlier training.
const char* const kMachRetrieverIntroduce = R"doc(
Adds documents without training: each new id takes n_hashes buckets among
those the model already predicts for the document's text.

Parameters
----------
data : data.ColumnMapIterator
    Documents whose id column holds integer tokens (cast CSV strings with
    data.transformations.ToTokens in a data.TransformedIterator).
strong_cols : List[str]
    Short columns (titles, keywords).
weak_cols : List[str]
    Long columns (text).
text_augmentation : bool, default True
    Cut the columns into phrases as coldstart does; False: one text per
    document, the columns joined.
n_buckets_to_sample : Optional[int], default None
    The top buckets of each phrase from which the document's buckets are
    voted; at least n_hashes, at most n_buckets. None: n_hashes. With
    load_balancing every bucket is voted over, and a count given is still
    refused outside that range.
n_random_hashes : int, default 0
    How many of the document's buckets are drawn at random instead; at
    most n_hashes.
load_balancing : bool, default True
    Vote over all buckets and prefer lightly filled ones.
sort_random_hashes : bool, default False
    Sort the randomly drawn buckets.

Raises
------
ValueError
    An id is already in the index or appears twice, a document has no
    text, or a count is out of range; no document is introduced.
)doc";

// The list is taken whole or not at all: [5, 5] is refused and document 5 stays in the index. A
// caller can correct the list and call again without working out what was removed.
const char* const kMachRetrieverErase = R"doc(
Removes documents from the index, so searches no longer find them.

Parameters
----------
ids : List[int]
    The document ids.

Raises
------
ValueError
    An id is not in the index or appears twice; no id is removed.
)doc";

// As the weights stay, documents introduced afterwards are still placed by what the network
// learned from the earlier ones.
const char* const kMachRetrieverClear = R"doc(
Removes every document from the index; the network is kept.
)doc";

// Ten votes at the defaults ask for 160 copies and 500 balancing rows, 660 in all: four batches of
// up to 200 per epoch, twelve over three epochs. The balancing rows come from training, so the
// memory settings limit how varied they can be. The dimension asked of the id column is the
// largest 32-bit value, the same bound that training uses for ids.
const char* const kMachRetrieverUpvote = R"doc(
Teaches the retriever that each query should find its document: epochs
passes over n_upvote_samples copies of each vote mixed with
n_balancing_samples rows per vote kept from training.

Parameters
----------
upvotes : data.ColumnMap
    The text column (queries) and the id column as a
    data.columns.TokenColumn of dim=4294967295.
n_upvote_samples : int, default 16
    Copies of each vote.
n_balancing_samples : int, default 50
    Rows kept from training mixed in per vote.
learning_rate : float, default 0.001
)doc" VELMORA_LEARNING_RATE_PARAMETER R"doc(epochs : int, default 3
    Passes over the samples.
batch_size : int, default 200
    Rows per batch, at least 1.

Raises
------
ValueError
    A column is missing, or the id column has another dimension.
MemoryError
    The samples do not fit in memory; the message names the sizes.
)doc";

// Rows pair up by position, which is why the two tables must be equally long. Targets give buckets
// rather than ids, so no document has to be named. With force_non_empty, training does not push a
// source towards buckets that no document owns.
const char* const kMachRetrieverAssociate = R"doc(
Teaches the retriever that each source text means what its target text
means: each source is trained towards buckets drawn from its target's best
buckets, mixed with rows kept from training.

Parameters
----------
sources : data.ColumnMap
    The text column: the texts to teach.
targets : data.ColumnMap
    The text column: one target per source, in the same order.
n_buckets : int
    The target's best buckets each sample draws from (at most n_buckets of
    the retriever).
n_association_samples : int, default 16
    Samples made from each pair.
n_balancing_samples : int, default 50
    Rows kept from training mixed in per pair.
learning_rate : float, default 0.001
)doc" VELMORA_LEARNING_RATE_PARAMETER R"doc(epochs : int, default 3
    Passes over the samples.
force_non_empty : bool, default True
    Draw only from buckets that hold documents.
batch_size : int, default 200
    Rows per batch, at least 1.

Raises
------
ValueError
    sources and targets differ in length.
)doc";

// Because replacement comes last, a save that fails midway leaves an earlier file of that name as
// it was. Without with_optimizer the weights are kept but not the optimizer's state.
const char* const kMachRetrieverSave = R"doc(
Writes the retriever to a file; the file is replaced only once complete.

Parameters
----------
filename : str
    The file to write.
with_optimizer : bool, default False
    Also keep the optimizer's state, so training resumes where it stopped.

Raises
------
RuntimeError
    The file cannot be written.
)doc";

// RuntimeError stands in both entries because a damaged file can raise either type; code that
// catches ValueError alone will miss some damaged files.
const char* const kMachRetrieverLoad = R"doc(
Reads a retriever that save wrote.

Parameters
----------
filename : str
    The file to read.

Returns
-------
MachRetriever

Raises
------
RuntimeError
    The file cannot be opened.
ValueError, RuntimeError
    The file holds no retriever, or is damaged; the message names the
    file.
)doc";

}  // namespace velmora::python::docs
