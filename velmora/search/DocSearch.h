#pragma once

#include <velmora/archive/BinaryArchivesFwd.h>
#include <velmora/core/TovelVector.h>
#include <velmora/search/MaxSimIndex.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace velmora::search {

// A semantic index over documents given as sets of dense embeddings. Each
// document is filed under caller-chosen centroids (usually those nearest its
// embeddings); a query gathers the documents filed most often under its own
// centroids and reranks them by the multi-vector similarity that the
// documents' hash tables estimate. Documents are only ever added.
class DocSearch {
 public:
  DocSearch(uint32_t hashes_per_table, uint32_t num_tables, uint32_t dense_dim,
            const std::vector<std::vector<float>>& centroids);

  // Empty, for loading only.
  DocSearch() = default;

  DocSearch(const DocSearch&) = delete;
  DocSearch& operator=(const DocSearch&) = delete;

  // The sorted distinct ids of the k nearest centroids (by raw inner
  // product, ties to the smaller id) of every embedding; a k above the number
  // of centroids takes them all.
  std::vector<uint32_t> getNearestCentroids(
      const std::vector<TovelVector>& embeddings, uint32_t k) const;

  // Files the document under each given centroid id (repeats count more).
  // Nothing changes when the id is held already (exceptions::NotImplemented),
  // an embedding is not dense of dense_dim or the id or text is not UTF-8
  // (std::invalid_argument) or a centroid id is out of range
  // (std::out_of_range).
  bool addDocument(const std::vector<TovelVector>& embeddings,
                   const std::vector<uint32_t>& centroid_ids,
                   const std::string& doc_id, const std::string& doc_text);

  // False for an unknown id; deleting a held document is not supported.
  bool deleteDocument(const std::string& doc_id);

  std::optional<std::string> getDocument(const std::string& doc_id) const;

  // The best top_k (doc_id, doc_text) pairs, best first, among the
  // num_to_rerank documents met most often under the given centroids.
  std::vector<std::pair<std::string, std::string>> query(
      const std::vector<TovelVector>& embeddings,
      const std::vector<uint32_t>& centroid_ids, uint32_t top_k,
      uint32_t num_to_rerank) const;

  // The checks query makes before any work, in its order.
  void checkQuery(const std::vector<TovelVector>& embeddings, uint32_t top_k,
                  uint32_t num_to_rerank) const;

  // Internal ids by how often they are filed under the centroids, most first
  // (ties to the smaller id), at most num_to_rerank of them.
  std::vector<uint32_t> candidateDocuments(
      const std::vector<uint32_t>& centroid_ids, uint32_t num_to_rerank) const;

  // The candidates by estimated similarity to the embeddings, best first.
  std::vector<uint32_t> rankDocuments(
      const std::vector<TovelVector>& embeddings,
      const std::vector<uint32_t>& candidates) const;

  uint32_t centroidsPerQuery() const { return _centroids_per_query; }
  uint32_t denseDim() const { return _dense_dim; }
  uint32_t numCentroids() const { return _num_centroids; }

  // The fields in declaration order; load refuses a stream whose fields
  // disagree with each other.
  void save(ar::BinaryOutputArchive& archive) const;
  void load(ar::BinaryInputArchive& archive);

  // The file holds exactly what save writes; it replaces the file the path
  // names (through any links) as ReplacingFile does. A path that cannot be
  // written or read fails with the archives' "Failed to write " / "Failed to
  // read " errors; a failed write adds "Unable to open output file '<path>'"
  // (or "Unable to write output file '<path>'") after them.
  void saveToFile(const std::string& path) const;
  void loadFromFile(const std::string& path);

 private:
  void checkEmbeddings(const std::vector<TovelVector>& embeddings) const;
  void checkCentroidIds(const std::vector<uint32_t>& centroid_ids) const;
  void checkConsistent() const;
  void checkHashFunction() const;

  uint32_t _dense_dim = 0;
  uint32_t _centroids_per_query = 0;
  uint32_t _largest_internal_id = 0;
  uint32_t _num_centroids = 0;
  std::unique_ptr<MaxSimIndexArray<uint8_t>> _document_array;
  // dense_dim x num_centroids, column j is centroid j.
  std::vector<float> _centroids;
  std::vector<std::vector<uint32_t>> _centroid_documents;
  std::unordered_map<std::string, std::string> _doc_id_to_text;
  std::unordered_map<std::string, uint32_t> _doc_id_to_internal_id;
  std::vector<std::string> _internal_id_to_doc_id;
};

}  // namespace velmora::search
