/*
 * Holds the help texts for the Python data classes as constant C strings that live as long as the
 * program. The header has to come in before the definitions: a const pointer at namespace scope is
 * local to its source file unless an earlier extern declaration gives it external linkage, and the
 * bindings would then fail to link. Raw literals keep newlines and indentation exactly as typed,
 * including the newline right after each opening delimiter. Some limits and messages are stated in
 * several texts, so one change of behaviour can touch more than one of them.
 */
#include <velmora/dataset/python/SourceDocs.h>

namespace velmora::python::docs {

// The order given here, inputs before labels, is what the two dimension texts below build on:
// first output for the input, second for the labels.
const char* const kFeaturizer = R"doc(
Turns chunks of text lines into vector batches, one per output (inputs
first, then labels), for a DatasetLoader. Only library code makes one:
Python has no constructor for it.
)doc";

// By the chunk size stated here, 5000 lines are read as chunks of 2048, 2048 and 904.
const char* const kDatasetLoader = R"doc(
Reads a data source through a featurizer into datasets of batches: lines
in chunks of 2048, each row's vectors through a shuffle buffer, one
TovelDataset per featurizer output (inputs first, then labels). The
library's own loaders (load_tovel_svm_dataset, load_click_through_dataset)
build one; a featurizer comes only from library code.
)doc";

// The 64000 rows and the seed rule are stated again in kShuffleConfigInit, and the empty-file
// message in kDatasetLoaderRestart, so these texts have to change together.
const char* const kDatasetLoaderInit = R"doc(
A loader of one data source through one featurizer.

Parameters
----------
data_source : DataSource
    The lines to read; the loader shares it.
featurizer : Featurizer
    What turns a chunk of lines into vectors, one batch per output.
shuffle : bool
    Whether rows leave the buffer in a random order rather than in file
    order.
shuffle_config : Optional[ShuffleConfig], default None
    The rows kept back in the buffer and the seed of its draws; None: 64000
    rows and a seed drawn from the process-wide generator.

Raises
------
ValueError
    The featurizer expects a header and the source has no line ("Cannot
    read empty file.").
)doc";

const char* const kDatasetLoaderGetInputDim = R"doc(
The dimension of the featurizer's first output, the model's input.

Returns
-------
int

Raises
------
IndexError
    The featurizer has no output.
)doc";

// With exactly one output this call raises, while the input dimension can still be read.
const char* const kDatasetLoaderGetLabelDim = R"doc(
The dimension of the featurizer's second output, the labels.

Returns
-------
int

Raises
------
IndexError
    The featurizer has fewer than two outputs.
)doc";

// An exhausted source is an error here, whereas kDatasetLoaderLoadSome promises None for it. With
// 250 rows left and a batch_size of 100, the batches hold 100, 100 and 50 rows.
const char* const kDatasetLoaderLoadAll = R"doc(
Everything left of the source, as datasets of batches.

Parameters
----------
batch_size : int
    The rows of a batch; the last may hold fewer.
verbose : bool, default True
    Whether to print a "loaded data" line with the counts and the time.

Returns
-------
List[TovelDataset]
    One dataset per featurizer output, in output order.

Raises
------
ValueError
    Nothing is left to load ("Did not find any data to load from the data
    source."), or a line the featurizer refuses (the message names it).
)doc";

// None is the end signal, so a caller can loop until it appears. A batch_size of 100 with
// num_batches of 3 hands out at most 300 rows per call.
const char* const kDatasetLoaderLoadSome = R"doc(
Up to num_batches further batches; the buffer keeps its rows for later
calls.

Parameters
----------
batch_size : int
    The rows of a batch; the last may hold fewer.
num_batches : int
    The most batches to load.
verbose : bool, default True
    Whether to print a "loaded data" line with the counts and the time.

Returns
-------
Optional[List[TovelDataset]]
    One dataset per featurizer output, in output order; None once nothing
    is left (or for a batch_size or num_batches of 0).

Raises
------
ValueError
    A line the featurizer refuses (the message names it).
)doc";

// Only the source goes back, not the buffer, so the load after a restart can return rows read
// before it.
const char* const kDatasetLoaderRestart = R"doc(
Starts the source again from its first line (past the header, which the
loader keeps). Rows still in the buffer stay there for the next load.

Returns
-------
None

Raises
------
ValueError
    The featurizer expects a header and the source has no line ("Cannot
    read empty file.").
)doc";

// This is the contract for Python subclasses; the method texts that follow each spell out one part
// of it.
const char* const kDataSource = R"doc(
A source of text lines that training and evaluation read. Subclass it in
Python by defining next_batch, next_line, resource_name and restart, and
can_rewind where restart cannot start again (a stream).

A call restarts its source before reading it only once the source has
served more than its first line, so a source that cannot rewind serves one
pass. A source you have read from yourself, restart before passing it.
Once next_batch or next_line has returned None, neither is called again
until the source is restarted, so a stream whose next read would wait (a
queue with None as its end marker) is never left waiting.
)doc";

const char* const kDataSourceInit = R"doc(
The base of a data source written in Python.
)doc";

// The count is an upper limit: a list shorter than target does not mean the end, only None does.
const char* const kDataSourceNextBatch = R"doc(
Up to `target` further lines.

Parameters
----------
target : int
    The most lines to return.

Returns
-------
Optional[List[str]]
    The lines, or None once no line is left.
)doc";

// A blank line is an empty string and must stay distinct from None, which ends the source.
const char* const kDataSourceNextLine = R"doc(
The next line.

Returns
-------
Optional[str]
    The line without its newline, or None at the end.
)doc";

const char* const kDataSourceResourceName = R"doc(
A name of the input, for messages and logs (a file source's path).

Returns
-------
str
)doc";

const char* const kDataSourceRestart = R"doc(
Starts again from the first line.
)doc";

const char* const kDataSourceCanRewind = R"doc(
Whether restart can start again after any amount has been read. True
unless a subclass says otherwise; a source that says False is read once
where a call would read it twice (for ids or samples before training),
its lines held in memory, and its restart is not called: a further pass
(another epoch, the same source for validation) raises a ValueError that
names the source and what asked for the pass.

Returns
-------
bool
)doc";

// The quotes and closing parentheses in this text are harmless because the literal ends only at a
// parenthesis followed by the doc delimiter and a quote.
const char* const kFileDataSource = R"doc(
The lines of a local file, in file order, as bytes, without their line
feeds (a carriage return before one stays, for the reader of the line to
drop); next_batch skips blank lines (empty, or a lone carriage return),
next_line returns them. A UTF-8 byte-order mark at the start of the file,
as spreadsheets write one, is skipped.

A pipe, FIFO or terminal (`/dev/stdin`, `<(zcat data.gz)`) is read once:
one pass trains, and its first 256 KiB can be read again, but a further
epoch, validation on the same source or a restart past that block raises
a ValueError naming the source. Write such data to a file to read it
more than once.

Examples
--------
>>> model.train(dataset.FileDataSource("train.csv"), learning_rate=0.001, epochs=3)
)doc";

const char* const kFileDataSourceInit = R"doc(
Opens a file to read line by line.

Parameters
----------
filename : str
    The file's path.

Raises
------
RuntimeError
    The file cannot be opened (the message names it).
)doc";

const char* const kShuffleConfig = R"doc(
How a loader shuffles: the rows it keeps back and the seed of its draws
(TrainOptions.shuffle_config is one).
)doc";

// Handing out 100 rows while keeping 64000 back takes 64100 rows read, if the source has that
// many. Since the seed is fixed when the configuration is made, a later set_seed does not alter
// it.
const char* const kShuffleConfigInit = R"doc(
A shuffle configuration.

Parameters
----------
min_vecs_in_buffer : int, default 64000
    Rows kept in the buffer beyond those handed out, so later batches
    still mix with earlier rows.
seed : Optional[int], default None
    The seed; None: drawn from the process-wide generator when the
    configuration is made, so set_seed before it repeats the shuffle.
)doc";

}  // namespace velmora::python::docs
