#include <velmora/search/python/SearchDocs.h>

namespace velmora::python::docs {

const char* const kInvertedIndex = R"doc(
An in-memory BM25 keyword index over short texts under integer ids. Text is
split at whitespace and ASCII punctuation, then lower-cased and stemmed as
set. Picklable.
)doc";

const char* const kInvertedIndexInit = R"doc(
An empty index.

Parameters
----------
max_docs_to_score : int, default 10000
    The most documents one query scores, reached through its rarest tokens
    first.
idf_cutoff_frac : float, default 0.2
    Once the index holds more than 1000 documents, tokens found in more
    than this share of them are not scored.
k1 : float, default 1.2
    BM25's term-frequency saturation; finite and at least 0.
b : float, default 0.75
    BM25's length normalisation; finite and at least 0.
stem : bool, default True
    Stem words (Porter).
lowercase : bool, default True
    Lower-case words.

Raises
------
ValueError
    k1 or b is negative or not finite.
)doc";

const char* const kInvertedIndexIndex = R"doc(
Adds documents.

Parameters
----------
ids : List[int]
    One new id per document.
docs : List[str]
    The documents' texts.

Raises
------
ValueError
    ids and docs differ in length.
RuntimeError
    An id is already indexed; the documents before it stay indexed.
)doc";

const char* const kInvertedIndexUpdate = R"doc(
Adds the tokens of extra text to documents already indexed.

Parameters
----------
ids : List[int]
    The documents' ids.
extra_tokens : List[str]
    One text per id.
ignore_missing_ids : bool, default True
    Skip ids that are not indexed; False: refuse them.

Raises
------
ValueError
    ids and extra_tokens differ in length.
RuntimeError
    An id is not indexed and ignore_missing_ids is False.
)doc";

const char* const kInvertedIndexQuery = R"doc(
The best k documents for each query by BM25, best first; equal scores
come smaller id first. Runs in parallel over the queries.

Parameters
----------
queries : List[str]
    The queries.
query : str
    One query (second form).
k : int
    The most documents per query.

Returns
-------
List[List[Tuple[int, float]]] or List[Tuple[int, float]]
    (id, score) pairs for each query; one list for one query.
)doc";

const char* const kInvertedIndexQueryOne = R"doc(
The same for one query (see the first form).
)doc";

const char* const kInvertedIndexRank = R"doc(
The best k of given candidate documents for each query, best first; only
candidates the query scores come back, and among equal scores the one
offered first comes first.

Parameters
----------
queries : List[str]
    The queries.
query : str
    One query (second form).
candidates : List[List[int]] or List[int]
    The candidate ids of each query.
k : int
    The most documents per query.

Returns
-------
List[List[Tuple[int, float]]] or List[Tuple[int, float]]
    (id, score) pairs for each query; one list for one query.

Raises
------
ValueError
    queries and candidates differ in length.
)doc";

const char* const kInvertedIndexRankOne = R"doc(
The same for one query (see the first form).
)doc";

const char* const kInvertedIndexRemove = R"doc(
Removes documents; ids that are not indexed are ignored.

Parameters
----------
ids : List[int]
    The documents' ids.
)doc";

const char* const kInvertedIndexSize = R"doc(
The number of documents indexed.

Returns
-------
int
)doc";

const char* const kInvertedIndexParallelQuery = R"doc(
Queries several indexes at once, each with its own statistics, and keeps
the best k answers of all (ids are not merged: an id found by two indexes
may come twice).

Parameters
----------
indices : List[InvertedIndex]
    The indexes; None is refused.
query : str
    The query.
k : int
    The most documents.

Returns
-------
List[Tuple[int, float]]
    (id, score) pairs, best first.
)doc";

const char* const kInvertedIndexSave = R"doc(
Writes the index to a file.

Parameters
----------
filename : str
    The file to write.

Raises
------
RuntimeError
    The file cannot be written.
)doc";

const char* const kInvertedIndexLoad = R"doc(
Reads an index that save wrote (or one in the older binary layout).

Parameters
----------
filename : str
    The file to read.

Returns
-------
InvertedIndex

Raises
------
RuntimeError
    The file cannot be read, or holds no index.
)doc";

}  // namespace velmora::python::docs
