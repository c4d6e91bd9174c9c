#include <velmora/search/python/SearchBindings.h>

#include <velmora/core/python/PickleHelper.h>
#include <velmora/search/InvertedIndex.h>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <string>
#include <vector>

namespace py = pybind11;

namespace velmora::python {

namespace {

// Help texts: each names every argument of every form of its method.
const char* const kInitDoc = R"(
An in-memory BM25 index over short texts under integer ids.

Args:
    max_docs_to_score (int): Documents a query scores at most, rarest
        tokens first. Defaults to 10000.
    idf_cutoff_frac (float): Once the index holds over 1000 documents,
        tokens in more than this share of them are ignored. Defaults to 0.2.
    k1 (float): BM25's term-frequency saturation. Defaults to 1.2.
    b (float): BM25's length normalisation. Defaults to 0.75.
    stem (bool): Porter-stem tokens. Defaults to True.
    lowercase (bool): Lowercase tokens. Defaults to True.
)";

const char* const kIndexDoc = R"(
Adds documents.

Args:
    ids (List[int]): New ids, one per document.
    docs (List[str]): The texts.
)";

const char* const kUpdateDoc = R"(
Adds text to documents already in the index.

Args:
    ids (List[int]): The documents.
    extra_tokens (List[str]): One text per id, tokenised like a document.
    ignore_missing_ids (bool): Skip ids not in the index instead of
        raising. Defaults to True.
)";

const char* const kQueryDoc = R"(
The best documents for a query, or for each of several (in parallel).

Args:
    query (str) or queries (List[str]): The query text(s).
    k (int): Documents per query.

Returns:
    (id, score) pairs, best first: a list per query.
)";

const char* const kRankDoc = R"(
Ranks candidate documents for a query, or for each of several.

Args:
    query (str) or queries (List[str]): The query text(s).
    candidates (List[int], or a list of them for several queries): The ids
        to rank.
    k (int): Documents kept per query.

Returns:
    (id, score) pairs, best first: a list per query.
)";

const char* const kRemoveDoc = R"(
Removes documents.

Args:
    ids (List[int]): The documents.
)";

const char* const kSizeDoc = R"(
The number of documents.
)";

const char* const kParallelQueryDoc = R"(
Queries several indexes at once; ids are not merged across them.

Args:
    indices (List[InvertedIndex]): The indexes.
    query (str): The query text.
    k (int): Documents per index.

Returns:
    (id, score) pairs, best first, of all indexes.
)";

const char* const kSaveDoc = R"(
Saves the index to a file.

Args:
    filename (str): The file.
)";

const char* const kLoadDoc = R"(
Loads an index saved by save.

Args:
    filename (str): The file.
)";

}  // namespace

void defineInvertedIndex(py::module_& search) {
  using search::InvertedIndex;

  py::class_<InvertedIndex, std::shared_ptr<InvertedIndex>>(search,
                                                            "InvertedIndex")
      .def(py::init<uint64_t, float, float, float, bool, bool>(),
           py::arg("max_docs_to_score") = InvertedIndex::kDefaultMaxDocsToScore,
           py::arg("idf_cutoff_frac") = InvertedIndex::kDefaultIdfCutoffFrac,
           py::arg("k1") = InvertedIndex::kDefaultK1,
           py::arg("b") = InvertedIndex::kDefaultB, py::arg("stem") = true,
           py::arg("lowercase") = true, kInitDoc)
      .def("index", &InvertedIndex::index, py::arg("ids"), py::arg("docs"),
           kIndexDoc)
      .def("update", &InvertedIndex::update, py::arg("ids"),
           py::arg("extra_tokens"), py::arg("ignore_missing_ids") = true,
           kUpdateDoc)
      .def("query", &InvertedIndex::queryBatch, py::arg("queries"),
           py::arg("k"), kQueryDoc)
      .def("query", &InvertedIndex::query, py::arg("query"), py::arg("k"))
      .def("rank", &InvertedIndex::rankBatch, py::arg("queries"),
           py::arg("candidates"), py::arg("k"), kRankDoc)
      .def("rank", &InvertedIndex::rank, py::arg("query"),
           py::arg("candidates"), py::arg("k"))
      .def("remove", &InvertedIndex::remove, py::arg("ids"), kRemoveDoc)
      .def("size", &InvertedIndex::size, kSizeDoc)
      .def_static("parallel_query", &InvertedIndex::parallelQuery,
                  py::arg("indices"), py::arg("query"), py::arg("k"),
                  kParallelQueryDoc)
      .def("save", &InvertedIndex::save, py::arg("filename"), kSaveDoc)
      .def_static("load", &InvertedIndex::load, py::arg("filename"),
                  kLoadDoc)
      .def(py::pickle(
          [](const InvertedIndex& index) {
            return pickleState(
                [&](std::ostream& output) { index.saveStream(output); });
          },
          [](const py::bytes& state) {
            // Bytes that are not a tree are read again, from their start, in
            // the older binary layout; that attempt's error is the one shown.
            try {
              return readPickleState(state, &InvertedIndex::loadStream);
            } catch (...) {
              return readPickleState(state, &InvertedIndex::loadCerealStream);
            }
          }));
}

}  // namespace velmora::python
