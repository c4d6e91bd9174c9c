#pragma once

#include <velmora/archive/BinaryArchivesFwd.h>
#include <velmora/core/TovelVector.h>
#include <velmora/hashing/HashFunction.h>
#include <velmora/utils/HugePages.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace velmora::search {

// A query's hashes made ready once for every document it is scored against:
// when every hash fits a byte, the hashes themselves as padded byte rows;
// otherwise the hashes as given, which each document turns into its own
// bucket codes.
struct MaxSimQuery {
  // From num_embeddings embeddings' hashes, embedding j's hash in table t at
  // j * num_tables + t, each below range.
  MaxSimQuery(const uint32_t* hashes, uint32_t num_embeddings,
              uint32_t num_tables, uint32_t range);

  uint32_t num_embeddings;
  uint32_t num_tables;
  uint64_t row_stride;
  bool hashes_are_codes;
  std::vector<uint32_t> hashes;  // when hashes are not codes
  std::vector<uint8_t> codes;    // when they are
};

// One thread's working space for scoring a query against documents.
struct MaxSimScratch {
  explicit MaxSimScratch(const MaxSimQuery& query);

  std::vector<uint8_t> codes;  // the query's codes for one document
  std::vector<uint32_t> best;  // best collision count per query embedding
};

// The locality-sensitive hashes of one document's embeddings, one small
// bucket table per hash table. T numbers the embeddings within the document
// and also holds the bucket offsets, so it caps the embeddings a document
// can hold. `data` holds, per table, range + 1 running counts (the offset
// area), then, per table, the n embedding positions grouped by bucket; that
// is the saved form. Scoring reads a second form of the same tables: per
// embedding, one byte per table naming its bucket, so that a query
// embedding is compared with all of an embedding's tables at once.
template <typename T>
class MaxSimIndex {
  static_assert(sizeof(T) == 1, "bucket codes are single bytes");

 public:
  // From the first num_embeddings embeddings of `hashes`, embedding j's hash
  // in table t at j * num_tables + t. A hash at or above range is refused
  // with std::out_of_range.
  MaxSimIndex(uint32_t num_tables, uint32_t range, T num_embeddings,
              const uint32_t* hashes);

  // The sum over the query embeddings of the similarity of each to its best
  // colliding embedding here. The query must have this document's number of
  // tables and range, and the scratch must be made for that query.
  float score(const MaxSimQuery& query, MaxSimScratch& scratch,
              const std::vector<float>& similarity_table) const;

  // The score from query codes already made for some document's rows (n of
  // the query's row stride): what score computes once it has its codes.
  static float scoreCodes(const uint8_t* query_codes, const uint8_t* rows,
                          uint64_t num_rows, const MaxSimQuery& query,
                          MaxSimScratch& scratch,
                          const std::vector<float>& similarity_table);

  // This document's codes: per embedding, one byte per table and padding 0
  // up to the row stride of its number of tables.
  const uint8_t* codeRows() const { return _rows.data(); }
  // Their bytes: none for a loaded document whose tables are refused.
  uint64_t codeBytes() const { return _rows.size(); }

  uint32_t range() const { return _range; }
  T numEmbeddings() const { return _num_embeddings; }
  uint32_t numTables() const { return _num_tables; }

  // What is wrong with a loaded document for a hash function of that many
  // tables and that range, or empty when nothing is.
  std::string inconsistency(uint32_t num_tables, uint32_t range) const;

  void save(ar::BinaryOutputArchive& archive) const;
  void load(ar::BinaryInputArchive& archive);

  MaxSimIndex() = default;  // for loading only

 private:
  // Whether a bucket's code is its number or, past a byte, where its
  // positions start in the id area.
  bool bucketIsCode() const;

  // What is wrong with the offset and id areas themselves.
  std::string layoutFault() const;

  // The per-embedding codes from the offset and id areas; left empty when a
  // table lists an embedding twice.
  void buildRows();

  uint32_t _range = 0;
  T _num_embeddings = 0;
  uint32_t _num_tables = 0;
  uint64_t _ids_offset = 0;
  std::vector<T> _data;
  // Embedding j's code in table t at j * row stride + t; padding 0.
  std::vector<uint8_t> _rows;
};

// The bucket tables of every document, the hash function that documents and
// queries share, the cap on embeddings per document and the similarity of
// each collision count. Documents are numbered 0, 1, 2, ... as added.
template <typename T>
class MaxSimIndexArray {
 public:
  // hashes_per_table only shapes the similarity table; the cap is clamped to
  // the largest value of T.
  MaxSimIndexArray(std::unique_ptr<hashing::HashFunction> hash_function,
                   uint32_t hashes_per_table, uint64_t max_embeddings_per_doc);

  // Hashes every embedding and keeps the first max_embeddings_per_doc;
  // returns the new document's index. A document that cannot be allocated
  // raises std::bad_alloc and nothing is added.
  uint32_t addDocument(const std::vector<TovelVector>& embeddings);

  // One score per given index, in the order given: the mean over the query
  // embeddings of the best estimated similarity, in [0, 1]. Refuses an empty
  // query (std::invalid_argument) and an unknown index (std::out_of_range).
  std::vector<float> scoreDocuments(
      const std::vector<TovelVector>& query_embeddings,
      const std::vector<uint32_t>& document_indices) const;

  // Entry c: the similarity estimate for c collisions among num_tables
  // tables of hashes_per_table bits, (c / num_tables)^(1 / hashes_per_table).
  static std::vector<float> similarityTable(uint32_t num_tables,
                                            uint32_t hashes_per_table);

  uint64_t numDocuments() const { return _documents.size(); }
  T maxEmbeddingsPerDoc() const { return _max_embeddings_per_doc; }
  const hashing::HashFunction& hashFunction() const { return *_hash_function; }
  const std::vector<float>& similarityTable() const {
    return _similarity_table;
  }

  // What is wrong with a loaded array, or empty when nothing is.
  std::string inconsistency() const;

  void save(ar::BinaryOutputArchive& archive) const;
  void load(ar::BinaryInputArchive& archive);

  MaxSimIndexArray() = default;  // for loading only

 private:
  // Where a document's codes are, kept beside the documents so that
  // scoring reaches them without visiting each document object.
  struct CodeView {
    const uint8_t* rows;
    uint64_t num_rows;
  };

  // A copy of a document's codes in the code blocks: documents met by a
  // query sit at random places, and blocks on huge pages spare the address
  // translation miss that small allocations cost on nearly each of them.
  CodeView keepCodes(const MaxSimIndex<T>* document);

  T _max_embeddings_per_doc = 0;
  std::unique_ptr<hashing::HashFunction> _hash_function;
  std::vector<std::unique_ptr<MaxSimIndex<T>>> _documents;
  std::vector<float> _similarity_table;
  std::vector<CodeView> _views;  // one per document
  std::vector<std::unique_ptr<void, FreeMemory>> _code_blocks;
  uint64_t _block_size = 0;
  uint64_t _block_used = 0;
};

}  // namespace velmora::search
