/*
 * Holds the help texts that the data bindings attach to their classes and methods. Each is a raw
 * string, so quotes and line breaks appear in Python's help just as they are written. The include
 * is needed for linking: a const pointer at namespace scope is private to its source file unless
 * an extern declaration came first. The Raises sections use Python's names: pybind11 turns
 * std::invalid_argument into ValueError and std::runtime_error into RuntimeError.
 */
#include <velmora/data/python/DataDocs.h>

namespace velmora::python::docs {

const char* const kColumnMap = R"doc(
A table of named columns (data.columns), all of the same number of rows:
what iterators yield, transformations rewrite and loaders batch.

Examples
--------
>>> from _velmora.data.columns import StringColumn, TokenColumn
>>> table = ColumnMap({"text": StringColumn(["a b", "c"]),
...                    "id": TokenColumn([1, 2], dim=10)})
)doc";

// Documents the constructor bound to fromMapping. The TypeError for None comes from fromColumns
// and the one for other values from the end of fromMapping, so a change to either check belongs
// here too.
const char* const kColumnMapFromMapping = R"doc(
A table from a mapping of names to columns, or of names to strings (one
row, as from a dict).

Parameters
----------
columns : Mapping[str, Union[data.columns.Column, str]]
    A dict, or any other mapping.

Raises
------
ValueError
    The columns differ in their number of rows.
TypeError
    A value is None, or neither a column nor a string.
)doc";

// "The first form" relies on the order of registration: pybind11 numbers overloads in that order
// in the help, and the mapping constructor comes first.
const char* const kColumnMapFromColumns = R"doc(
A table from a dict of names to columns (see the first form).
)doc";

const char* const kColumnMapFromSample = R"doc(
A table of one row of string columns, from a dict of names to values.
)doc";

const char* const kColumnMapFromSamples = R"doc(
A table of string columns, one row per dict of names to values.

Parameters
----------
samples : List[Dict[str, str]]
    The rows; each must name the same columns.

Raises
------
ValueError
    A row lacks a column that another row names: the message names the
    first such row, by its index, and the column.
)doc";

const char* const kColumnMapNumRows = R"doc(
The number of rows.

Returns
-------
int
)doc";

// The parameter is called arg0 because the binding gives it no name and pybind11 then makes one
// up. Naming it in the binding means changing it here as well.
const char* const kColumnMapGetItem = R"doc(
The column of a name.

Parameters
----------
arg0 : str
    The column's name.

Returns
-------
data.columns.Column

Raises
------
ValueError
    No column has that name; the message lists the columns.
)doc";

const char* const kColumnMapIter = R"doc(
Iterates over (name, column) pairs.
)doc";

// Rows, not columns: for a table of 5 rows and 2 columns len gives 5, although iterating yields 2
// pairs.
const char* const kColumnMapLen = R"doc(
The number of rows, as num_rows().
)doc";

const char* const kColumnMapColumns = R"doc(
The names of the columns.

Returns
-------
List[str]
)doc";

// The wording for None matches the binding, which calls randomEngineDraw at each shuffle without a
// seed. Two such calls in a row therefore use two separate draws.
const char* const kColumnMapShuffle = R"doc(
Reorders the rows of every column in place by one random permutation.

Parameters
----------
seed : Optional[int], default None
    The permutation's seed; None: drawn from the process-wide generator at
    the call, so set_seed before it repeats it.
)doc";

const char* const kColumnMapConcat = R"doc(
This table's rows followed by other's. Both tables are left empty; a
failure changes neither.

Parameters
----------
other : ColumnMap
    A table of the same columns (names and kinds), not this one.

Returns
-------
ColumnMap

Raises
------
ValueError
    The columns differ, or other is this table.
)doc";

// With 5 rows and an offset of 2 the parts have 2 and 3 rows. An offset of 0 is allowed and leaves
// the first part without rows, while the upper limit keeps at least one row in the second.
const char* const kColumnMapSplit = R"doc(
The rows before offset and the rows from offset on, as two tables; this one
is left empty.

Parameters
----------
offset : int
    From 0 to num_rows() - 1.

Returns
-------
Tuple[ColumnMap, ColumnMap]

Raises
------
ValueError
    offset is num_rows() or more.
)doc";

const char* const kColumnMapIterator = R"doc(
Yields a source's rows as ColumnMap chunks, one chunk at a time.
)doc";

// The end is signalled by None, not by StopIteration, so callers loop until they get None.
const char* const kColumnMapIteratorNext = R"doc(
The next chunk of rows.

Returns
-------
Optional[ColumnMap]
    None when no row is left.
)doc";

const char* const kCsvIterator = R"doc(
Delimited text whose first record is a header of column names; every
column comes out as strings. A quoted field may span lines; blank lines
between rows are skipped.
)doc";

const char* const kCsvIteratorFile = R"doc(
An iterator over a CSV file.

Parameters
----------
filename : str
    The file's path.
delimiter : str, default ","
    The single column separator.
rows_per_load : int, default 1000000
    Rows per chunk.

Raises
------
RuntimeError
    The file cannot be opened.
)doc";

// Here the first form is the filename constructor, which is registered before this one and
// explains the shared parameters.
const char* const kCsvIteratorSource = R"doc(
An iterator over the lines of a data source (see the first form).
)doc";

// The delimiter is listed without a default because the binding gives none, unlike the two
// constructors, which default to a comma.
const char* const kCsvIteratorAll = R"doc(
Every row of a data source in one table.

Parameters
----------
data_source : dataset.DataSource
    The CSV lines, header first.
delimiter : str
    The single column separator.

Returns
-------
ColumnMap
)doc";

const char* const kJsonIterator = R"doc(
One JSON object per line; the named string members become string columns.
)doc";

// "Raised by next" matters to callers: lines are read when a chunk is asked for, so making the
// iterator does not reveal a bad line.
const char* const kJsonIteratorInit = R"doc(
An iterator over JSON lines.

Parameters
----------
data_source : dataset.DataSource
    The lines.
columns : List[str]
    The members every object must hold, as strings.
rows_per_load : int, default 1000000
    Rows per chunk.

Raises
------
ValueError
    A line is not an object, lacks a member, or holds one that is not a
    string (raised by next).
RuntimeError
    A line is not JSON (raised by next).
)doc";

// The state outlives a restart because TransformedIterator::restart only restarts the wrapped
// iterator and leaves its own state as it is.
const char* const kTransformedIterator = R"doc(
Rewrites every chunk of another iterator with one transformation, and one
state shared across chunks and restarts.
)doc";

const char* const kTransformedIteratorInit = R"doc(
An iterator of transformed chunks.

Parameters
----------
iter : data.ColumnMapIterator
    The chunks to rewrite.
transformation : data.transformations.Transformation
    Applied to every chunk, such as data.transformations.ToTokens.
state : Optional[data.transformations.State], default None
    The state the transformation reads and updates; None: one of the
    iterator's own.
)doc";

const char* const kOutputColumns = R"doc(
The columns of a table that become one tensor: token ids, with values from
a column or filled in.
)doc";

const char* const kOutputColumnsValues = R"doc(
Ids from one column and values from another.

Parameters
----------
indices : str
    The column of token ids.
values : str
    The column of decimal values, one per id.
)doc";

// With SumToOne a row of 4 ids gets the value 0.25 for each, and a row of one id gets 1. This is
// also the form used when only indices is given.
const char* const kOutputColumnsFill = R"doc(
Ids from one column, their values filled in.

Parameters
----------
indices : str
    The column of token ids.
value_fill_type : data.ValueFillType, default ValueFillType.Ones
    Ones: every id 1; SumToOne: each of a row's k ids 1/k.
)doc";

const char* const kLoader = R"doc(
Reads chunks of rows from a column-map iterator, transforms them, keeps
shuffle_buffer_size rows beyond those handed out in a shuffled buffer and
hands out batches of tensors: the input columns' and the output columns'.
)doc";

// The state is listed without a default because the binding requires the argument, even if it is
// None. The seed is drawn when the loader is made, not at each shuffle, unlike ColumnMap.shuffle.
const char* const kLoaderInit = R"doc(
A loader over an iterator.

Parameters
----------
data_iterator : data.ColumnMapIterator
    The rows, such as data.CsvIterator("train.csv").
transformation : data.transformations.Transformation
    Applied to every chunk.
state : Optional[data.transformations.State]
    The state the transformation reads and updates (vocabularies, the MACH
    index); None: a fresh one.
input_columns : List[data.OutputColumns]
    The columns that become the input tensors, in order.
output_columns : List[data.OutputColumns]
    The columns that become the label tensors, in order.
batch_size : int
    Rows per batch, at least 1.
shuffle : bool, default True
    Whether to shuffle rows.
verbose : bool, default True
    Whether to print progress.
shuffle_buffer_size : int, default 64000
    Rows kept back beyond those handed out, so rows mix across chunks.
shuffle_seed : Optional[int], default None
    The shuffle's seed; None: drawn from the process-wide generator when
    the loader is made.

Raises
------
ValueError
    batch_size is 0.
)doc";

// The default shown is 2^64 - 1, the largest size_t on a 64-bit platform, which the bindings pass
// as their kAll.
const char* const kLoaderNext = R"doc(
The next batches of tensors.

Parameters
----------
max_batches : int, default 18446744073709551615
    The most batches to return; the default takes all that remain.

Returns
-------
Optional[Tuple[List[List[tovel.nn.Tensor]], List[List[tovel.nn.Tensor]]]]
    (inputs, labels): for each batch, one tensor per input column and one
    per output column; None when no row remains.
)doc";

// The product is an upper limit: with a batch_size of 256, max_batches=3 gives at most 768 rows,
// and fewer when the source runs out first.
const char* const kLoaderNextColumnMap = R"doc(
The next max_batches * batch_size rows, transformed, as a table.

Parameters
----------
max_batches : int, default 18446744073709551615
    The most batches of rows; the default takes all that remain.

Returns
-------
Optional[ColumnMap]
    None when no row remains.
)doc";

// Differs from next at the end of the data: next returns None there, while this raises. The quoted
// message is part of the text, so the two must be changed together.
const char* const kLoaderAll = R"doc(
Every batch that remains, as next returns them.

Returns
-------
Tuple[List[List[tovel.nn.Tensor]], List[List[tovel.nn.Tensor]]]

Raises
------
ValueError
    No row remains ("Could not load data from ...").
)doc";

}  // namespace velmora::python::docs
