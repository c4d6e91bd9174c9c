/*
 * Adapts DocSearch to the types Python passes and expects. The array methods turn their input into
 * embedding vectors before calling the base class, and the rest forward to it directly. The query
 * declared here hides the base's, which is therefore called as DocSearch::query.
 */
#pragma once

#include <velmora/search/DocSearch.h>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velmora::search::python {

// Embeddings arrive as any array numpy can make C-contiguous float32 of.
using EmbeddingArray =
    pybind11::array_t<float, pybind11::array::c_style |
                                 pybind11::array::forcecast>;

// The document retrieval index as Python sees it: arrays in, numpy out.
class PyDocSearch final : public DocSearch {
 public:
  using DocSearch::DocSearch;

  // Files the document under the nearest centroid of each embedding. An array without rows throws
  // std::out_of_range before the index is touched.
  bool addDoc(const std::string& doc_id, const std::string& doc_text,
              const EmbeddingArray& doc_embeddings);
  // Passes the ids on as given, with no nearest-centroid search.
  bool addDocWithCentroidIds(const std::string& doc_id,
                             const std::string& doc_text,
                             const EmbeddingArray& doc_embeddings,
                             const std::vector<uint32_t>& doc_centroid_ids);

  bool deleteDoc(const std::string& doc_id) { return deleteDocument(doc_id); }
  std::optional<std::string> getDoc(const std::string& doc_id) const {
    return getDocument(doc_id);
  }

  pybind11::array query(const EmbeddingArray& query_embeddings, uint32_t top_k,
                        uint32_t num_to_rerank) const;
  pybind11::array queryWithCentroidIds(
      const EmbeddingArray& query_embeddings,
      const std::vector<uint32_t>& query_centroid_ids, uint32_t top_k,
      uint32_t num_to_rerank) const;

  void serializeToFile(const std::string& path) const { saveToFile(path); }
  // Default-constructs an index and then loads into it; if loading throws, the unique_ptr frees
  // it.
  static std::unique_ptr<PyDocSearch> deserializeFromFile(
      const std::string& path);
};

}  // namespace velmora::search::python
