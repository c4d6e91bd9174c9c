/*
 * Defines the help texts that the bindings hand to pybind11 as docstrings. The header must be
 * included here: its extern declarations give these const pointers external linkage, and without
 * them the bindings would not link. Where two forms share a Python name, pybind11 joins their
 * texts into one docstring, numbered in order of registration, and "first form" and "second form"
 * in the texts rely on that order. The exception names follow pybind11's translation:
 * std::invalid_argument becomes ValueError, std::out_of_range IndexError and std::runtime_error
 * RuntimeError.
 */
#include <velmora/search/python/SearchDocs.h>

namespace velmora::python::docs {

// DocRetrieval: the first sentences are the texts it has always shown; what
// follows says what the calls do today. add_doc's said that a known id was
// overwritten, which it never is, and are rewritten.

const char* const kDocRetrieval =
    "The DocRetrieval module allows you to build, query, save, and load a "
    "semantic document search index.";

// Adjacent literals are joined into one string. The raw part opens with line breaks, which set the
// Parameters heading apart from the paragraph before it.
const char* const kDocRetrievalInit =
    "Constructs a new DocRetrieval index. Centroids should be a "
    "two-dimensional array of floats, where each row is of length "
    "dense_input_dimension (the dimension of the document embeddings). "
    "hashes_per_table and num_tables are hyperparameters for the doc "
    "sketches. Roughly, increase num_tables to increase accuracy at "
    "thecost of speed and memory (you can try powers of 2; a good starting "
    "value is 32). Hashes_per_table should be around log_2 the "
    "averagedocument size (by number of embeddings)."
    R"doc(

Parameters
----------
centroids : List[List[float]]
    The centroids, one row of dense_input_dimension floats each.
hashes_per_table : int
    Hashes per table of each document's sketch.
num_tables : int
    Tables of each document's sketch.
dense_input_dimension : int
    The length of every embedding.

Raises
------
ValueError
    A count is 0, or a centroid has another length.
)doc";

// The array errors come from the Embeddings helper, before the index is asked about doc_id: three
// dimensions give ValueError, shape (0, 128) gives IndexError. An id already held therefore goes
// unreported while the array itself is refused.
const char* const kDocRetrievalAddDoc = R"doc(
Adds a new document to the DocRetrieval index. The doc_embeddings should be
a two-dimensional numpy array of the document's embeddings, each row of
length dense_input_dimension. doc_text is kept with the document and
returned by get_doc and query. A doc_id the index holds already is
refused, and the index is left as it was: documents cannot be replaced.

Parameters
----------
doc_id : str
    The document's id (UTF-8 text).
doc_text : str
    Text kept with the document.
doc_embeddings : numpy.ndarray
    float32, one row of dense_input_dimension values per embedding, at
    least one row.

Returns
-------
bool
    True: the document was added.

Raises
------
RuntimeError
    doc_id is in the index already.
ValueError
    The array is not two-dimensional or a row has another length.
IndexError
    The array has no rows.
)doc";

// The first form asks for one nearest centroid per embedding; this one skips that search and hands
// the caller's list to addDocument.
const char* const kDocRetrievalAddDocWithCentroids = R"doc(
Adds a new document as the first form does, filed under the centroid ids
given instead of the nearest centroids of its embeddings (helpful where
these are precomputed, as for batch adds). A doc_id the index holds already is refused, and the index
is left as it was.

Parameters
----------
doc_id : str
    The document's id (UTF-8 text).
doc_text : str
    Text kept with the document.
doc_embeddings : numpy.ndarray
    float32, one row of dense_input_dimension values per embedding, at
    least one row.
doc_centroid_ids : List[int]
    The centroid ids the document is filed under, each below the number of
    centroids. They need not be one per embedding: the form without them
    files a document under the distinct nearest centroids of its
    embeddings, an id given twice counts twice at query time, and an empty
    list keeps the document (get_doc finds it) without offering it to any
    query.

Returns
-------
bool
    True: the document was added.

Raises
------
RuntimeError
    doc_id is in the index already.
ValueError
    The array is not two-dimensional, a row has another length, or a
    centroid id is not below the number of centroids.
IndexError
    The array has no rows.
)doc";

const char* const kDocRetrievalDeleteDoc =
    "Delete the document with the passed doc_id if such a document exists, "
    "otherwise this is a NOOP. Returns true if the document was "
    "succesfully deleted, false if no document with doc_id was found."
    R"doc(

In this version a document the index holds cannot be deleted: the call
raises RuntimeError ("Function not yet implemented: ...") and removes
nothing; for an id not in the index it returns False.

Parameters
----------
doc_id : str
    The document's id.

Returns
-------
bool
)doc";

// The method returns a std::optional, which pybind11 turns into a str or None, so an unknown id is
// an ordinary result here and not an exception.
const char* const kDocRetrievalGetDoc =
    "Returns the doc_text of the document with doc_id, or None if no "
    "document with doc_id was found."
    R"doc(

Parameters
----------
doc_id : str
    The document's id.

Returns
-------
Optional[str]
)doc";

// The default of 8192 is written in this text and again in the bindings of both query forms, so a
// change has to reach them all. The result is built by numpy from a list of pairs: three documents
// give an array of shape (3, 2), but no documents give shape (0,), without a second column.
const char* const kDocRetrievalQuery =
    "Finds the best top_k documents that are most likely to semantically "
    "answer the query. There is an additional optional parameter here "
    "called num_to_rerank that represents how many documents you want us "
    "to internally rerank. The default of 8192 is fine for most use cases."
    R"doc(

Parameters
----------
query_embeddings : numpy.ndarray
    float32, one row of dense_input_dimension values per embedding of the
    query.
top_k : int
    The most documents to return.
num_to_rerank : int, default 8192
    Candidates reranked by their estimated similarity.

Returns
-------
numpy.ndarray
    One row (doc_id, doc_text) per document found, best first.
)doc";

// Lists just the argument this form adds; the others are described in the text of the first form,
// which is shown above it.
const char* const kDocRetrievalQueryWithCentroids =
    "A normal query, except also accepts the ids of the closest centroid to "
    "each of the query_embeddings."
    R"doc(

Parameters
----------
query_centroid_ids : List[int]
    The centroids whose documents are gathered.
)doc";

const char* const kDocRetrievalSerialize =
    "Serialize the DocRetrieval index to a file."
    R"doc(

Parameters
----------
output_path : str
    The file to write.
)doc";

// Bound as a static method, so it is called on the class and returns a new index; the
// constructor's arguments are not needed.
const char* const kDocRetrievalDeserialize =
    "Deserialize the DocRetrieval index from a file."
    R"doc(

Parameters
----------
input_path : str
    The file to read.

Returns
-------
DocRetrieval
)doc";


// The promise of pickling rests on the definePickling call in the bindings.
const char* const kInvertedIndex = R"doc(
An in-memory BM25 keyword index over short texts under integer ids. Text is
split at whitespace and ASCII punctuation, then lower-cased and stemmed as
set. Picklable.
)doc";

// The defaults are repeated here as numbers, while the bindings take the values from
// InvertedIndex's constants and spell the three floats once more for the signature; all must
// agree. As an example of the cutoff, with 2000 documents and 0.2, a token found in more than 400
// of them is not scored, while at 1000 documents or fewer none is dropped. In the usual BM25
// formula, k1 of 0 makes repeated words count once and b of 0 ignores document length.
const char* const kInvertedIndexInit = R"doc(
An empty index.

Parameters
----------
max_docs_to_score : int, default 10000
    The most documents one query scores, reached through its rarest tokens
    first; at least 1.
idf_cutoff_frac : float, default 0.2
    Once the index holds more than 1000 documents, tokens found in more
    than this share of them are not scored; above 0 and at most 1.
k1 : float, default 1.2
    BM25's term-frequency saturation; finite and at least 0.
b : float, default 0.75
    BM25's length normalisation; from 0 to 1.
stem : bool, default True
    Stem words (Porter).
lowercase : bool, default True
    Lower-case words.

Raises
------
ValueError
    max_docs_to_score is 0, idf_cutoff_frac lies outside its range, k1 is
    negative or not finite, or b lies outside 0 to 1.
)doc";

// A batch goes in whole or not at all: ids [7, 8, 7] raise RuntimeError, and 8 is not added
// either.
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
    An id is already indexed or appears twice; no document is added.
)doc";

// With ids [1, 99] and 99 not indexed, the default updates document 1 and skips 99; with
// ignore_missing_ids False the call raises and document 1 stays as it was.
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
    An id is not indexed and ignore_missing_ids is False; no document
    changes.
)doc";

// Describes both forms, since the second form's text only points here. On a tie between ids 9 and
// 4, 4 comes first.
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

// Can be this short because both texts appear in one docstring; it needs the batch form to stay
// registered first.
const char* const kInvertedIndexQueryOne = R"doc(
The same for one query (see the first form).
)doc";

// Ties are settled differently from query: candidates [9, 4] with equal scores come back as 9, 4,
// where query would give 4, 9. The batch form takes one candidate list per query, so two queries
// need two lists.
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

// As with query, this relies on the batch form being registered before the single one.
const char* const kInvertedIndexRankOne = R"doc(
The same for one query (see the first form).
)doc";

// Repeating a removal is harmless, as ids already gone are ignored like any others that are not
// indexed.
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

// Scores rest on each index's own statistics, so the same text can score differently in two
// indexes. An id found by two of them can take two of the k places, leaving fewer distinct ids
// than k.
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

// Static, so it is called on the class, as InvertedIndex.load(filename). It accepts both layouts,
// as unpickling does.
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
    The file cannot be opened.
ValueError, RuntimeError
    The file holds no index, or is damaged.
)doc";

}  // namespace velmora::python::docs
