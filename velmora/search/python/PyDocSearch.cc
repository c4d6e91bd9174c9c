#include <velmora/search/python/PyDocSearch.h>

#include <velmora/dataset/python/NumpyDataset.h>

#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

namespace py = pybind11;

namespace velmora::search::python {

namespace {

// All rows as one batch of embeddings viewing the array; the dataset keeps
// the array alive while the vectors are in use.
class Embeddings {
 public:
  Embeddings(const EmbeddingArray& array, const char* name) {
    // A value numpy makes a scalar of (None, a number, a string) or an
    // array of more dimensions holds no rows of embeddings.
    if (array.ndim() == 0 || array.ndim() > 2) {
      throw std::invalid_argument(
          std::string("Expected ") + name +
          " to be a two-dimensional array of embeddings, one a row, but it "
          "has " +
          std::to_string(array.ndim()) + " dimensions.");
    }
    if (array.shape(0) == 0) {
      throw std::out_of_range("Expected at least one embedding, found 0.");
    }
    _dataset = velmora::python::fromNumpy(
        array, std::numeric_limits<uint64_t>::max());
  }

  const std::vector<TovelVector>& vectors() const {
    return (*_dataset)[0].vectors();
  }

 private:
  TovelDatasetPtr _dataset;
};

py::array toNumpy(
    const std::vector<std::pair<std::string, std::string>>& results) {
  py::list pairs;
  for (const auto& [doc_id, doc_text] : results) {
    pairs.append(py::make_tuple(doc_id, doc_text));
  }
  return py::module_::import("numpy").attr("array")(pairs);
}

}  // namespace

bool PyDocSearch::addDoc(const std::string& doc_id, const std::string& doc_text,
                         const EmbeddingArray& doc_embeddings) {
  Embeddings embeddings(doc_embeddings, "doc_embeddings");
  return addDocument(embeddings.vectors(),
                     getNearestCentroids(embeddings.vectors(), 1), doc_id,
                     doc_text);
}

bool PyDocSearch::addDocWithCentroidIds(
    const std::string& doc_id, const std::string& doc_text,
    const EmbeddingArray& doc_embeddings,
    const std::vector<uint32_t>& doc_centroid_ids) {
  Embeddings embeddings(doc_embeddings, "doc_embeddings");
  return addDocument(embeddings.vectors(), doc_centroid_ids, doc_id, doc_text);
}

py::array PyDocSearch::query(const EmbeddingArray& query_embeddings,
                             uint32_t top_k, uint32_t num_to_rerank) const {
  Embeddings embeddings(query_embeddings, "query_embeddings");
  // Checked before the centroids are computed, so the messages come in the
  // order the query gives them.
  checkQuery(embeddings.vectors(), top_k, num_to_rerank);
  return toNumpy(DocSearch::query(
      embeddings.vectors(),
      getNearestCentroids(embeddings.vectors(), centroidsPerQuery()), top_k,
      num_to_rerank));
}

py::array PyDocSearch::queryWithCentroidIds(
    const EmbeddingArray& query_embeddings,
    const std::vector<uint32_t>& query_centroid_ids, uint32_t top_k,
    uint32_t num_to_rerank) const {
  Embeddings embeddings(query_embeddings, "query_embeddings");
  return toNumpy(DocSearch::query(embeddings.vectors(), query_centroid_ids,
                                  top_k, num_to_rerank));
}

std::unique_ptr<PyDocSearch> PyDocSearch::deserializeFromFile(
    const std::string& path) {
  auto index = std::make_unique<PyDocSearch>();
  index->loadFromFile(path);
  return index;
}

}  // namespace velmora::search::python
