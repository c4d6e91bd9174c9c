#include <velmora/dataset/python/SourceDocs.h>

namespace velmora::python::docs {

const char* const kDataSource = R"doc(
A source of text lines that training and evaluation read. Subclass it in
Python by defining next_batch, next_line, resource_name and restart.
)doc";

const char* const kDataSourceInit = R"doc(
The base of a data source written in Python.
)doc";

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

const char* const kFileDataSource = R"doc(
The lines of a local file, in file order, as bytes; next_batch skips empty
lines, next_line returns them. A UTF-8 byte-order mark at the start of the
file, as spreadsheets write one, is skipped.

A pipe, FIFO or terminal (`/dev/stdin`, `<(zcat data.gz)`) is read once:
one pass trains, and its first 256 KiB can be read again, but a further
epoch, validation on the same source or a restart past that block raises
a ValueError naming the source. Write such data to a file to read it
more than once.

Example:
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
