#include <velmora/search/DocSearch.h>

// clang-format off
#include <velmora/archive/BinaryArchives.h>
#include <cereal/types/polymorphic.hpp>
#include <cereal/types/memory.hpp>
#include <cereal/types/string.hpp>
#include <cereal/types/unordered_map.hpp>
#include <cereal/types/vector.hpp>
// clang-format on

#include <velmora/hashing/FastSRP.h>
#include <velmora/text/Scanners.h>
#include <velmora/utils/Exceptions.h>
#include <velmora/utils/QuotedText.h>
#include <velmora/utils/FileHelpers.h>
#include <velmora/utils/ParallelExceptions.h>
#include <velmora/utils/Random.h>
#include <velmora/utils/RowArithmetic.h>

// One product per call is small; Eigen's own threads would also make its
// blocking, and so the sums, depend on the thread count.
#define EIGEN_DONT_PARALLELIZE
#include <Eigen/Core>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <stdexcept>

namespace velmora::search {

namespace {

constexpr uint64_t kMaxEmbeddingsPerDoc = 255;

std::runtime_error inconsistentFile(const std::string& fault) {
  return std::runtime_error("Inconsistent document retrieval file: " + fault +
                            ".");
}

// Room for `extra` more appends, growing geometrically as push_back does.
template <class Vector>
void reserveMore(Vector& vector, size_t extra) {
  if (vector.capacity() - vector.size() < extra) {
    vector.reserve(std::max(vector.size() + extra, 2 * vector.capacity()));
  }
}

}  // namespace

DocSearch::DocSearch(uint32_t hashes_per_table, uint32_t num_tables,
                     uint32_t dense_dim,
                     const std::vector<std::vector<float>>& centroids)
    : _dense_dim(dense_dim),
      _centroids_per_query(2),
      _largest_internal_id(0),
      _num_centroids(static_cast<uint32_t>(centroids.size())) {
  if (hashes_per_table == 0 || num_tables == 0 || dense_dim == 0) {
    throw std::invalid_argument(
        "The passed in dense dimension, number of tables, and hashes per "
        "table must all be greater than 0.");
  }
  if (centroids.empty()) {
    throw std::invalid_argument("Must pass in at least one centroid, found 0.");
  }
  if (centroids.size() > std::numeric_limits<uint32_t>::max()) {
    throw std::invalid_argument("Too many centroids.");
  }
  _centroids_per_query = std::min<uint32_t>(2, _num_centroids);
  for (size_t i = 0; i < centroids.size(); i++) {
    if (centroids[i].size() != dense_dim) {
      throw std::invalid_argument(
          "Every centroids must have dimension equal to dense_dim. Instead "
          "found centroid " +
          std::to_string(i) + " with dimension of " +
          std::to_string(centroids[i].size()) + " and passed in dense_dim of " +
          std::to_string(dense_dim));
    }
  }
  auto hash_function = std::make_unique<hashing::FastSRP>(
      dense_dim, hashes_per_table, num_tables,
      std::numeric_limits<uint32_t>::max(), randomEngineDraw());
  _document_array = std::make_unique<MaxSimIndexArray<uint8_t>>(
      std::move(hash_function), hashes_per_table, kMaxEmbeddingsPerDoc);
  _centroids.resize(uint64_t{dense_dim} * _num_centroids);
  for (size_t j = 0; j < centroids.size(); j++) {
    std::copy(centroids[j].begin(), centroids[j].end(),
              _centroids.begin() + j * dense_dim);
  }
  _centroid_documents.resize(_num_centroids);
}

void DocSearch::checkEmbeddings(
    const std::vector<TovelVector>& embeddings) const {
  for (size_t i = 0; i < embeddings.size(); i++) {
    if (embeddings[i].len != _dense_dim) {
      throw std::invalid_argument(
          "Embedding " + std::to_string(i) + " has dimension " +
          std::to_string(embeddings[i].len) +
          " but should have dimension equal to the original passed in dense "
          "dimension, " +
          std::to_string(_dense_dim));
    }
    if (!embeddings[i].isDense()) {
      throw std::invalid_argument("Embedding " + std::to_string(i) +
                                  " is sparse but should be dense");
    }
    // Documents are ranked by scores computed from them: a NaN among them
    // has no place in any order.
    if (!allFinite(embeddings[i].activations, embeddings[i].len)) {
      throw std::invalid_argument("Embedding " + std::to_string(i) +
                                  " holds values that are not finite.");
    }
  }
}

void DocSearch::checkCentroidIds(
    const std::vector<uint32_t>& centroid_ids) const {
  for (uint32_t id : centroid_ids) {
    if (id >= _num_centroids) {
      throw std::out_of_range("Centroid id " + std::to_string(id) +
                              " is out of range for " +
                              std::to_string(_num_centroids) + " centroids.");
    }
  }
}

std::vector<uint32_t> DocSearch::getNearestCentroids(
    const std::vector<TovelVector>& embeddings, uint32_t k) const {
  checkEmbeddings(embeddings);
  k = std::min(k, _num_centroids);
  const uint64_t n = embeddings.size();
  if (n == 0 || k == 0) {
    return {};
  }
  using RowMajor =
      Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
  const auto d = static_cast<Eigen::Index>(_dense_dim);
  RowMajor rows(static_cast<Eigen::Index>(n), d);
  for (uint64_t i = 0; i < n; i++) {
    rows.row(static_cast<Eigen::Index>(i)) =
        Eigen::Map<const Eigen::RowVectorXf>(embeddings[i].activations, d);
  }
  Eigen::Map<const Eigen::MatrixXf> centroids(
      _centroids.data(), d, static_cast<Eigen::Index>(_num_centroids));
  // Coefficient by coefficient: a blocked product would repack all the
  // centroids on every call, which costs more than the few rows of a
  // document or a query.
  const RowMajor scores = rows.lazyProduct(centroids);

  std::vector<uint32_t> nearest(n * k);
  const uint32_t num_centroids = _num_centroids;
  ParallelExceptions errors;
#pragma omp parallel for schedule(static) default(none) \
    shared(scores, nearest, n, k, num_centroids, errors)
  for (uint64_t i = 0; i < n; i++) {
    errors.run(i, [&] {
      // (negated score, id) with the largest on top: the worst kept centroid.
      using Entry = std::pair<float, uint32_t>;
      std::vector<Entry> heap;
      heap.reserve(k + 1);
      const float* row = scores.data() + i * num_centroids;
      for (uint32_t j = 0; j < num_centroids; j++) {
        const float negated = -row[j];
        if (heap.size() < k) {
          heap.emplace_back(negated, j);
          std::push_heap(heap.begin(), heap.end());
        } else if (negated < heap.front().first) {
          std::pop_heap(heap.begin(), heap.end());
          heap.back() = {negated, j};
          std::push_heap(heap.begin(), heap.end());
        }
      }
      for (uint64_t p = heap.size(); p-- > 0;) {
        nearest[i * k + p] = heap.front().second;
        std::pop_heap(heap.begin(), heap.end());
        heap.pop_back();
      }
    });
  }
  errors.rethrow();
  std::sort(nearest.begin(), nearest.end());
  nearest.erase(std::unique(nearest.begin(), nearest.end()), nearest.end());
  return nearest;
}

bool DocSearch::addDocument(const std::vector<TovelVector>& embeddings,
                            const std::vector<uint32_t>& centroid_ids,
                            const std::string& doc_id,
                            const std::string& doc_text) {
  // Documents can be neither replaced nor deleted yet: a new one needs an
  // id of its own.
  if (_doc_id_to_text.count(doc_id) != 0) {
    throw std::invalid_argument(
        "A document with doc_id " + quotedText(doc_id) +
        " is held already: give the new document another doc_id (a held "
        "document can be neither replaced nor deleted yet).");
  }
  checkEmbeddings(embeddings);
  checkCentroidIds(centroid_ids);
  // Ids and texts are handed back as Python str, and a file holding others
  // is refused.
  if (!text::isValidUtf8(doc_id) || !text::isValidUtf8(doc_text)) {
    throw std::invalid_argument(
        "The document id and text must be UTF-8 text.");
  }
  if (!_document_array) {
    throw std::logic_error("The document retrieval index was never built.");
  }

  // Room for every append first, so that once the document is in the array
  // nothing can fail and leave it half filed.
  std::vector<uint32_t> sorted_ids = centroid_ids;
  std::sort(sorted_ids.begin(), sorted_ids.end());
  for (size_t i = 0; i < sorted_ids.size();) {
    size_t j = i;
    while (j < sorted_ids.size() && sorted_ids[j] == sorted_ids[i]) {
      j++;
    }
    reserveMore(_centroid_documents[sorted_ids[i]], j - i);
    i = j;
  }
  reserveMore(_internal_id_to_doc_id, 1);
  std::string stored_id = doc_id;

  const auto next_id =
      static_cast<uint32_t>(_document_array->numDocuments());
  auto text_entry = _doc_id_to_text.emplace(doc_id, doc_text).first;
  uint32_t id = 0;
  try {
    auto id_entry = _doc_id_to_internal_id.emplace(doc_id, next_id).first;
    try {
      id = _document_array->addDocument(embeddings);
    } catch (...) {
      _doc_id_to_internal_id.erase(id_entry);
      throw;
    }
  } catch (...) {
    _doc_id_to_text.erase(text_entry);
    throw;
  }

  _largest_internal_id = std::max(_largest_internal_id, id);
  for (uint32_t c : centroid_ids) {
    _centroid_documents[c].push_back(id);
  }
  if (_internal_id_to_doc_id.size() < uint64_t{id} + 1) {
    _internal_id_to_doc_id.resize(uint64_t{id} + 1);
  }
  _internal_id_to_doc_id[id] = std::move(stored_id);
  return true;
}

bool DocSearch::deleteDocument(const std::string& doc_id) {
  if (_doc_id_to_text.count(doc_id) == 0) {
    return false;
  }
  throw exceptions::NotImplemented(
      "Deleting documents is not yet implemented.");
}

std::optional<std::string> DocSearch::getDocument(
    const std::string& doc_id) const {
  auto found = _doc_id_to_text.find(doc_id);
  if (found == _doc_id_to_text.end()) {
    return std::nullopt;
  }
  return found->second;
}

void DocSearch::checkQuery(const std::vector<TovelVector>& embeddings,
                           uint32_t top_k, uint32_t num_to_rerank) const {
  if (embeddings.empty()) {
    throw std::invalid_argument("Need at least one query vector but found 0");
  }
  if (top_k == 0) {
    throw std::invalid_argument(
        "The passed in top_k must be at least 1, was 0");
  }
  if (num_to_rerank < top_k) {
    throw std::invalid_argument(
        "The passed in top_k must be <= the passed in num_to_rerank");
  }
  checkEmbeddings(embeddings);
}

std::vector<std::pair<std::string, std::string>> DocSearch::query(
    const std::vector<TovelVector>& embeddings,
    const std::vector<uint32_t>& centroid_ids, uint32_t top_k,
    uint32_t num_to_rerank) const {
  checkQuery(embeddings, top_k, num_to_rerank);
  std::vector<uint32_t> ranked =
      rankDocuments(embeddings, candidateDocuments(centroid_ids, num_to_rerank));
  const size_t count = std::min<size_t>(top_k, ranked.size());
  std::vector<std::pair<std::string, std::string>> results;
  results.reserve(count);
  for (size_t i = 0; i < count; i++) {
    const std::string& doc_id = _internal_id_to_doc_id.at(ranked[i]);
    results.emplace_back(doc_id, _doc_id_to_text.at(doc_id));
  }
  return results;
}

std::vector<uint32_t> DocSearch::candidateDocuments(
    const std::vector<uint32_t>& centroid_ids, uint32_t num_to_rerank) const {
  checkCentroidIds(centroid_ids);
  if (num_to_rerank == 0) {
    return {};
  }
  // Times met; once offered, the negated count when taken and 0 when not.
  std::vector<int32_t> counters(uint64_t{_largest_internal_id} + 1, 0);
  int32_t most = 0;
  for (uint32_t c : centroid_ids) {
    for (uint32_t d : _centroid_documents[c]) {
      most = std::max(most, ++counters[d]);
    }
  }
  // The documents, offered in the order first met, pass through a bounded
  // heap of R (negated count, id) pairs with the largest on top, which takes
  // a document while it holds fewer than R or when its count is above the
  // lowest held, then drops the top. Only how many of each count it holds
  // matters: once full its lowest count never falls again, so every count's
  // documents are all taken before any is dropped, and the dropped ones are
  // the largest ids of that count.
  std::vector<uint64_t> held(uint64_t(most) + 1, 0);
  uint64_t size = 0;
  int32_t lowest = most;
  for (uint32_t c : centroid_ids) {
    for (uint32_t d : _centroid_documents[c]) {
      const int32_t count = counters[d];
      if (count <= 0) {
        continue;
      }
      if (size < num_to_rerank || count > lowest) {
        counters[d] = -count;
        held[count]++;
        size++;
        lowest = std::min(lowest, count);
        if (size > num_to_rerank) {
          held[lowest]--;
          size--;
          while (held[lowest] == 0) {
            lowest++;
          }
        }
      } else {
        counters[d] = 0;
      }
    }
  }
  // By count descending, then id ascending: the smallest ids taken of each
  // count are the ones still held.
  std::vector<uint64_t> next(uint64_t(most) + 1, 0);
  for (int32_t count = most - 1; count >= 0; count--) {
    next[count] = next[count + 1] + held[count + 1];
  }
  std::vector<uint32_t> candidates(size);
  for (uint64_t d = 0; d < counters.size(); d++) {
    if (counters[d] < 0) {
      const int32_t count = -counters[d];
      if (held[count] > 0) {
        held[count]--;
        candidates[next[count]++] = static_cast<uint32_t>(d);
      }
    }
  }
  return candidates;
}

std::vector<uint32_t> DocSearch::rankDocuments(
    const std::vector<TovelVector>& embeddings,
    const std::vector<uint32_t>& candidates) const {
  if (candidates.empty()) {
    return {};
  }
  std::vector<float> scores =
      _document_array->scoreDocuments(embeddings, candidates);
  std::vector<std::pair<float, uint32_t>> ranked(candidates.size());
  for (size_t i = 0; i < candidates.size(); i++) {
    ranked[i] = {scores[i], candidates[i]};
  }
  std::sort(ranked.begin(), ranked.end(),
            [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<uint32_t> order(ranked.size());
  for (size_t i = 0; i < ranked.size(); i++) {
    order[i] = ranked[i].second;
  }
  return order;
}

void DocSearch::save(ar::BinaryOutputArchive& archive) const {
  archive(_dense_dim, _centroids_per_query, _largest_internal_id,
          _num_centroids);
  archive(static_cast<uint8_t>(_document_array ? 1 : 0));
  if (_document_array) {
    _document_array->save(archive);
  }
  const int64_t rows = _dense_dim;
  const int64_t cols = _num_centroids;
  archive(rows, cols);
  archive(cereal::binary_data(_centroids.data(),
                              _centroids.size() * sizeof(float)));
  archive(_centroid_documents, _doc_id_to_text, _doc_id_to_internal_id,
          _internal_id_to_doc_id);
}

void DocSearch::load(ar::BinaryInputArchive& archive) {
  archive(_dense_dim, _centroids_per_query, _largest_internal_id,
          _num_centroids);
  uint8_t present = 0;
  archive(present);
  _document_array.reset();
  if (present != 0) {
    _document_array = std::make_unique<MaxSimIndexArray<uint8_t>>();
    _document_array->load(archive);
  }
  int64_t rows = 0;
  int64_t cols = 0;
  archive(rows, cols);
  if (rows != int64_t{_dense_dim} || cols != int64_t{_num_centroids}) {
    throw inconsistentFile(
        "the centroid matrix is not dense_dim x num_centroids");
  }
  const uint64_t values = uint64_t{_dense_dim} * _num_centroids;
  archive.checkCount(values, sizeof(float));
  _centroids.resize(values);
  archive(cereal::binary_data(_centroids.data(), values * sizeof(float)));
  archive(_centroid_documents, _doc_id_to_text, _doc_id_to_internal_id,
          _internal_id_to_doc_id);
  checkConsistent();
}

void DocSearch::checkConsistent() const {
  if (!_document_array) {
    throw inconsistentFile("no document array");
  }
  std::string fault = _document_array->inconsistency();
  if (!fault.empty()) {
    throw inconsistentFile(fault);
  }
  checkHashFunction();
  const uint64_t num_docs = _document_array->numDocuments();
  // Internal ids are 0 .. n - 1, never reused, and the candidate counters
  // span every id up to the largest.
  if (uint64_t{_largest_internal_id} != std::max<uint64_t>(num_docs, 1) - 1) {
    throw inconsistentFile("the largest internal id " +
                           std::to_string(_largest_internal_id) +
                           " is not the last of " + std::to_string(num_docs) +
                           " documents");
  }
  if (_centroids_per_query != std::min<uint32_t>(2, _num_centroids)) {
    throw inconsistentFile("centroids_per_query " +
                           std::to_string(_centroids_per_query) +
                           " is not min(2, " + std::to_string(_num_centroids) +
                           ")");
  }
  if (_centroid_documents.size() != _num_centroids) {
    throw inconsistentFile("the document lists are not one per centroid");
  }
  for (const auto& list : _centroid_documents) {
    for (uint32_t id : list) {
      if (id >= num_docs) {
        throw inconsistentFile("internal id " + std::to_string(id) +
                               " is past the documents");
      }
    }
  }
  if (_doc_id_to_text.size() != num_docs ||
      _doc_id_to_internal_id.size() != num_docs ||
      _internal_id_to_doc_id.size() != num_docs) {
    throw inconsistentFile("the document maps disagree");
  }
  for (const auto& [doc_id, id] : _doc_id_to_internal_id) {
    if (id >= num_docs || _internal_id_to_doc_id[id] != doc_id ||
        _doc_id_to_text.count(doc_id) == 0) {
      throw inconsistentFile("the document maps disagree");
    }
  }
  for (const auto& [doc_id, text] : _doc_id_to_text) {
    if (!text::isValidUtf8(doc_id) || !text::isValidUtf8(text)) {
      throw inconsistentFile("internal id " +
                             std::to_string(_doc_id_to_internal_id.at(doc_id)) +
                             " has a document id or text that is not UTF-8");
    }
  }
}

void DocSearch::checkHashFunction() const {
  // The index builds its hash function as a signed random projection over
  // dense_dim inputs with 2^hashes_per_table buckets per table; every
  // document's tables and the similarity table are sized from it.
  const auto* srp =
      dynamic_cast<const hashing::FastSRP*>(&_document_array->hashFunction());
  if (srp == nullptr) {
    throw inconsistentFile("the hash function is not a FastSRP");
  }
  if (srp->getInputDim() != _dense_dim) {
    throw inconsistentFile("the hash function's input dimension " +
                           std::to_string(srp->getInputDim()) +
                           " is not dense_dim");
  }
  const uint32_t hashes_per_table = srp->getHashesPerTable();
  if (hashes_per_table == 0 || hashes_per_table >= 32 ||
      srp->getRange() != (uint32_t{1} << hashes_per_table)) {
    throw inconsistentFile("the hash function's range " +
                           std::to_string(srp->getRange()) +
                           " is not 2^hashes_per_table = 2^" +
                           std::to_string(hashes_per_table));
  }
  // Scores are means of table entries: the stored table must be the one
  // the hash function's shape gives, up to the last bits of expf and logf.
  const std::vector<float> expected = MaxSimIndexArray<uint8_t>::similarityTable(
      srp->getNumTables(), hashes_per_table);
  const std::vector<float>& stored = _document_array->similarityTable();
  for (size_t c = 0; c < expected.size(); c++) {
    if (!(std::fabs(stored[c] - expected[c]) <= 1e-6f)) {
      throw inconsistentFile("similarity table entry " + std::to_string(c) +
                             " is not the estimate for " + std::to_string(c) +
                             " collisions");
    }
  }
}

void DocSearch::saveToFile(const std::string& path) const {
  // Opened unchecked: a path that cannot be written fails the first write
  // with the archive's own error, and the path.
  ReplacingFile file(path, ReplacingFile::Open::Unchecked);
  try {
    ar::BinaryOutputArchive archive(file.stream());
    save(archive);
  } catch (...) {
    file.rethrowWriterError();
  }
  file.commit();
}

void DocSearch::loadFromFile(const std::string& path) {
  loadThroughStream(path, "document retrieval index", [&](std::istream& input) {
    ar::BinaryInputArchive archive(input);
    load(archive);
    return true;
  });
}

}  // namespace velmora::search
