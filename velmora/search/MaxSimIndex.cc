/*
 * Estimates how well a query's embeddings match a document's by counting, table by table, how
 * often their hashes fall in the same bucket. Adding a document hashes its embeddings, sorts them
 * into bucket tables, derives one byte row per embedding and copies the rows into large shared
 * blocks. A query is hashed once; threads then compare its rows with each requested document's and
 * turn the best collision count per query embedding into a similarity through a lookup table. Only
 * the bucket tables are saved, and loading rebuilds the rest. A loaded array should pass
 * inconsistency() before scoring, which does not repeat those checks.
 */
#include <velmora/search/MaxSimIndex.h>

// clang-format off
#include <velmora/archive/BinaryArchives.h>
#include <cereal/types/polymorphic.hpp>
#include <cereal/types/memory.hpp>
#include <cereal/types/vector.hpp>
// clang-format on

#include <velmora/search/HashVectors.h>
#include <velmora/search/MaxSimKernels.h>
#include <velmora/utils/ParallelExceptions.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>

namespace velmora::search {

// A counting sort per table: count each bucket, sum the counts into starts, then place the
// positions. With range 4 and one table's hashes 2, 0, 2, the counts land as 0 1 0 2 0, the sums
// make the offsets 0 1 1 3 3, and the ids become 1, 0, 2, so bucket 2 holds ids[1] and ids[2].
template <typename T>
MaxSimIndex<T>::MaxSimIndex(uint32_t num_tables, uint32_t range,
                            T num_embeddings, const uint32_t* hashes)
    : _range(range),
      _num_embeddings(num_embeddings),
      _num_tables(num_tables),
      _ids_offset(static_cast<uint64_t>(num_tables) * (uint64_t{range} + 1)) {
  const uint64_t n = num_embeddings;
  const uint64_t stride = uint64_t{range} + 1;
  // Every hash is checked before any serves as an index, since the counting below writes to
  // offsets[hash + 1] unchecked.
  for (uint64_t j = 0; j < n; j++) {
    for (uint32_t t = 0; t < num_tables; t++) {
      uint32_t hash = hashes[j * num_tables + t];
      if (hash >= range) {
        throw std::out_of_range("Hash " + std::to_string(hash) +
                                " is out of range for " +
                                std::to_string(range) + " buckets.");
      }
    }
  }

  _data.assign(_ids_offset + uint64_t{num_tables} * n, T{0});
  // Where the next position of each bucket goes; one table at a time.
  std::vector<T> cursor(stride);
  for (uint32_t t = 0; t < num_tables; t++) {
    T* offsets = _data.data() + t * stride;
    for (uint64_t j = 0; j < n; j++) {
      // Counted one slot late, so that the running sum leaves offsets[b] as the start of bucket b
      // and offsets[b + 1] as its end.
      offsets[hashes[j * num_tables + t] + 1]++;
    }
    for (uint64_t b = 0; b < range; b++) {
      // No sum passes n, itself a T, so narrowing back from int loses nothing.
      offsets[b + 1] = static_cast<T>(offsets[b + 1] + offsets[b]);
    }
    // Placing advances the starts, so it works on a copy; the offsets themselves must keep naming
    // where each bucket begins.
    std::copy(offsets, offsets + stride, cursor.begin());
    T* ids = _data.data() + _ids_offset + t * n;
    for (uint64_t j = 0; j < n; j++) {
      ids[cursor[hashes[j * num_tables + t]]++] = static_cast<T>(j);
    }
  }
  buildRows();
}

namespace {

// Padding that never equals a document row's padding (0).
constexpr uint8_t kQueryPadding = 1;
// A query code no document embedding has: bucket starts are below n <= 255.
constexpr uint8_t kEmptyBucket = 255;

// Buckets run from 0 to range - 1, so 256 of them still fit a byte. From 257 on, queries and
// documents switch together to codes made from bucket starts.
bool hashesFitBytes(uint32_t range) { return range <= 256; }

constexpr uint64_t kHugePage = uint64_t{1} << 21;

// Documents between the one scored and the one whose codes are fetched.
constexpr size_t kPrefetchAhead = 8;

}  // namespace

MaxSimQuery::MaxSimQuery(const uint32_t* hashes, uint32_t num_embeddings,
                         uint32_t num_tables, uint32_t range)
    : num_embeddings(num_embeddings),
      num_tables(num_tables),
      row_stride(maxsim::rowStride(num_tables)),
      hashes_are_codes(hashesFitBytes(range)) {
  const uint64_t count = uint64_t{num_embeddings} * num_tables;
  if (!hashes_are_codes) {
    // The bare name is the parameter, which hides the member. Codes have to wait for score, since
    // each document derives them from its own bucket starts.
    this->hashes.assign(hashes, hashes + count);
    return;
  }
  // Padding fills whole rows first and the codes then overwrite their front. With 20 tables and a
  // stride of 32, the last 12 bytes stay 1 against a document's 0, so a pair of rows never counts
  // more than 20 equal bytes.
  codes.assign(num_embeddings * row_stride, kQueryPadding);
  for (uint64_t q = 0; q < num_embeddings; q++) {
    for (uint64_t t = 0; t < num_tables; t++) {
      codes[q * row_stride + t] =
          static_cast<uint8_t>(hashes[q * num_tables + t]);
    }
  }
}

MaxSimScratch::MaxSimScratch(const MaxSimQuery& query)
    : best(query.num_embeddings) {
  if (!query.hashes_are_codes) {
    // score rewrites only the first num_tables bytes of each row, so the padding set here lasts
    // from one document to the next.
    codes.assign(query.num_embeddings * query.row_stride, kQueryPadding);
  }
}

template <typename T>
bool MaxSimIndex<T>::bucketIsCode() const {
  return hashesFitBytes(_range);
}

// Turns the tables around, from embeddings per bucket to buckets per embedding. The tables must
// pass layoutFault first, as offsets and ids are used as indices unchecked. Past 256 buckets the
// code is the bucket's start: two filled buckets never share one, because the earlier moves the
// later's start on by at least one.
template <typename T>
void MaxSimIndex<T>::buildRows() {
  const uint64_t n = _num_embeddings;
  const uint64_t stride = uint64_t{_range} + 1;
  const uint64_t row_stride = maxsim::rowStride(_num_tables);
  _rows.assign(n * row_stride, 0);
  std::vector<bool> seen(n);
  for (uint64_t t = 0; t < _num_tables; t++) {
    const T* offsets = _data.data() + t * stride;
    const T* ids = _data.data() + _ids_offset + t * n;
    std::fill(seen.begin(), seen.end(), false);
    for (uint64_t b = 0; b < _range; b++) {
      // With offsets 0 1 1 3 3 and codes made from starts, the embeddings of bucket 2 get code 1.
      const auto code = static_cast<uint8_t>(bucketIsCode() ? b : offsets[b]);
      for (uint64_t i = offsets[b]; i < offsets[b + 1]; i++) {
        // Each table has n places for n embeddings, so a repeat also means that another embedding
        // is left out. Clearing the rows makes the size test in inconsistency fail, which is how
        // the repeat gets reported.
        if (seen[ids[i]]) {
          _rows.clear();
          return;
        }
        seen[ids[i]] = true;
        _rows[ids[i] * row_stride + t] = code;
      }
    }
  }
}

template <typename T>
float MaxSimIndex<T>::score(const MaxSimQuery& query, MaxSimScratch& scratch,
                            const std::vector<float>& similarity_table) const {
  const uint64_t num_query = query.num_embeddings;
  const uint8_t* codes = query.codes.data();
  if (!query.hashes_are_codes) {
    // This document's code of the bucket each query hash names.
    const uint64_t stride = uint64_t{_range} + 1;
    const uint64_t num_tables = _num_tables;
    for (uint64_t q = 0; q < num_query; q++) {
      uint8_t* row = scratch.codes.data() + q * query.row_stride;
      // Steps by this document's number of tables, and hashes[t] + 1 stays within a table's
      // offsets only for a hash below this document's range; hence the demand that query and
      // document agree on both.
      const uint32_t* hashes = query.hashes.data() + q * num_tables;
      for (uint64_t t = 0; t < num_tables; t++) {
        const T* offsets = _data.data() + t * stride;
        const uint64_t begin = offsets[hashes[t]];
        // An empty bucket can share its start with the next filled one, so using that start would
        // count collisions with embeddings of another bucket.
        row[t] = begin < offsets[hashes[t] + 1]
                     ? static_cast<uint8_t>(begin)
                     : kEmptyBucket;
      }
    }
    codes = scratch.codes.data();
  }
  return scoreCodes(codes, _rows.data(), _num_embeddings, query, scratch,
                    similarity_table);
}

// A document without rows leaves each best count at 0, so each query embedding adds table entry 0.
// The lookup is unchecked: a count reaches num_tables at most, which is why the table has
// num_tables + 1 entries.
template <typename T>
float MaxSimIndex<T>::scoreCodes(const uint8_t* query_codes,
                                 const uint8_t* rows, uint64_t num_rows,
                                 const MaxSimQuery& query,
                                 MaxSimScratch& scratch,
                                 const std::vector<float>& similarity_table) {
  maxsim::bestMatches(query_codes, query.num_embeddings, rows, num_rows,
                      query.row_stride, scratch.best.data());
  float total = 0.0f;
  for (uint64_t q = 0; q < query.num_embeddings; q++) {
    total += similarity_table[scratch.best[q]];
  }
  return total;
}

template <typename T>
std::string MaxSimIndex<T>::inconsistency(uint32_t num_tables,
                                          uint32_t range) const {
  if (_range != range || _num_tables != num_tables) {
    return "its tables are unlike the hash function's";
  }
  std::string fault = layoutFault();
  if (!fault.empty()) {
    return fault;
  }
  // Tells something only after the layout has passed, since load builds rows for no other
  // document. One with no embeddings passes with no rows.
  if (_rows.size() !=
      uint64_t{_num_embeddings} * maxsim::rowStride(_num_tables)) {
    return "a table lists an embedding twice";
  }
  return "";
}

template <typename T>
std::string MaxSimIndex<T>::layoutFault() const {
  const uint64_t n = _num_embeddings;
  const uint64_t num_tables = _num_tables;
  const uint64_t range = _range;
  const uint64_t stride = range + 1;
  // Wide products: loaded sizes may be anything.
  using Wide = unsigned __int128;
  if (Wide{_ids_offset} != Wide{num_tables} * stride) {
    return "its id area does not follow the offsets";
  }
  // Once the sizes agree, the loops below stay inside _data.
  if (Wide{_data.size()} != Wide{_ids_offset} + Wide{num_tables} * n) {
    return "its tables have the wrong size";
  }
  for (uint64_t t = 0; t < num_tables; t++) {
    const T* offsets = _data.data() + t * stride;
    // Starting at 0, ending at n and never falling keeps each offset at n or below, so buildRows
    // reads only a table's own n ids.
    if (offsets[0] != 0 || offsets[range] != n) {
      return "its offsets do not count up to its embeddings";
    }
    for (uint64_t b = 0; b < range; b++) {
      if (offsets[b + 1] < offsets[b]) {
        return "its offsets do not count up to its embeddings";
      }
    }
  }
  // buildRows indexes its rows by these ids, so each has to be below n. Repeats pass here and are
  // left for buildRows to find.
  for (uint64_t i = _ids_offset; i < _data.size(); i++) {
    if (_data[i] >= n) {
      return "it names an embedding it does not hold";
    }
  }
  return "";
}

template <typename T>
void MaxSimIndex<T>::save(ar::BinaryOutputArchive& archive) const {
  // This order is the file format and has to match load. _rows is left out because it follows from
  // _data.
  archive(_range, _num_embeddings, _num_tables, _ids_offset, _data);
}

template <typename T>
void MaxSimIndex<T>::load(ar::BinaryInputArchive& archive) {
  archive(_range, _num_embeddings, _num_tables, _ids_offset, _data);
  // An object that held a document before would otherwise keep its old rows when the new layout is
  // bad.
  _rows.clear();
  // A damaged layout leaves no codes; the file is refused on checking.
  if (layoutFault().empty()) {
    buildRows();
  }
}

// The clamp comes before the narrowing: a cap of 1000 becomes 255, where a bare cast to uint8_t
// would make it 232.
template <typename T>
MaxSimIndexArray<T>::MaxSimIndexArray(
    std::unique_ptr<hashing::HashFunction> hash_function,
    uint32_t hashes_per_table, uint64_t max_embeddings_per_doc)
    : _max_embeddings_per_doc(static_cast<T>(std::min<uint64_t>(
          max_embeddings_per_doc, std::numeric_limits<T>::max()))),
      _hash_function(std::move(hash_function)) {
  if (!_hash_function) {
    throw std::invalid_argument("MaxSimIndexArray needs a hash function.");
  }
  _similarity_table =
      similarityTable(_hash_function->getNumTables(), hashes_per_table);
}

template <typename T>
std::vector<float> MaxSimIndexArray<T>::similarityTable(
    uint32_t num_tables, uint32_t hashes_per_table) {
  // The reciprocals' products, not quotients, feed the logarithm, so the
  // table is the same bit for bit wherever it is built.
  const float r_tables = 1.0f / static_cast<float>(num_tables);
  const float r_hashes = 1.0f / static_cast<float>(hashes_per_table);
  std::vector<float> table(uint64_t{num_tables} + 1);
  for (uint64_t c = 0; c <= num_tables; c++) {
    // The logarithm and exponential take the root: with 4 tables of 2 hashes, 1 collision gives
    // 0.25 and then 0.5. For c = 0 the logarithm is minus infinity and its exponential 0, so no
    // collision means no similarity.
    table[c] = expf(logf(static_cast<float>(c) * r_tables) * r_hashes);
  }
  return table;
}

template <typename T>
uint32_t MaxSimIndexArray<T>::addDocument(
    const std::vector<TovelVector>& embeddings) {
  std::vector<uint32_t> hashes = hashVectors(*_hash_function, embeddings);
  // The index reads hashes embedding after embedding, so a smaller count just leaves the tail
  // unread. Under a cap of 255, a document of 300 embeddings keeps 0 to 254.
  const auto kept = static_cast<T>(
      std::min<uint64_t>(embeddings.size(), _max_embeddings_per_doc));
  auto document = std::make_unique<MaxSimIndex<T>>(
      _hash_function->getNumTables(), _hash_function->getRange(), kept,
      hashes.data());
  _views.reserve(_views.size() + 1);
  _views.push_back(keepCodes(document.get()));
  try {
    _documents.push_back(std::move(document));
  } catch (...) {
    // The view went in first; taking it back keeps _views[i] and _documents[i] on the same
    // document, which scoreDocuments relies on.
    _views.pop_back();
    throw;
  }
  return static_cast<uint32_t>(_documents.size() - 1);
}

// Views hold raw pointers into the blocks. These last because a block is never resized, and
// growing _code_blocks moves only the owning pointers.
template <typename T>
typename MaxSimIndexArray<T>::CodeView MaxSimIndexArray<T>::keepCodes(
    const MaxSimIndex<T>* document) {
  // An absent, empty or refused document still gets a view, of no rows, so that views stay
  // numbered like documents.
  if (!document || document->codeBytes() == 0) {
    return {nullptr, 0};
  }
  const uint64_t size = document->codeBytes();
  // Rows of one document are never split between blocks; what is left of the last block stays
  // unused. 255 embeddings with a stride of 64 take 16320 bytes, so the first block of 4 MiB holds
  // 257 such documents and the 258th opens a block of 8 MiB.
  if (_code_blocks.empty() || _block_used + size > _block_size) {
    // Blocks double from two huge pages up to 32.
    const uint64_t next = _code_blocks.empty()
                              ? 2 * kHugePage
                              : std::min(2 * _block_size, 32 * kHugePage);
    // Codes larger than the next planned block get one of exactly their size.
    const uint64_t block_size = std::max(next, size);
    _code_blocks.reserve(_code_blocks.size() + 1);
    _code_blocks.push_back(allocateZeroed(block_size));
    _block_size = block_size;
    _block_used = 0;
  }
  auto* codes = static_cast<uint8_t*>(_code_blocks.back().get()) + _block_used;
  std::copy(document->codeRows(), document->codeRows() + size, codes);
  _block_used += size;
  return {codes, document->numEmbeddings()};
}

template <typename T>
std::vector<float> MaxSimIndexArray<T>::scoreDocuments(
    const std::vector<TovelVector>& query_embeddings,
    const std::vector<uint32_t>& document_indices) const {
  if (query_embeddings.empty()) {
    throw std::invalid_argument("Need at least one query vector but found 0");
  }
  // Checked up front because an exception may not leave an OpenMP parallel region, and the loop
  // there uses the indices unchecked.
  for (uint32_t index : document_indices) {
    if (index >= _documents.size()) {
      throw std::out_of_range("Document index " + std::to_string(index) +
                              " is out of range for " +
                              std::to_string(_documents.size()) +
                              " documents.");
    }
  }
  const auto num_query = static_cast<uint32_t>(query_embeddings.size());
  // The hashes are a temporary that lives until the end of this statement, which is enough because
  // MaxSimQuery copies them.
  const MaxSimQuery query(
      hashVectors(*_hash_function, query_embeddings).data(), num_query,
      _hash_function->getNumTables(), _hash_function->getRange());
  const float denominator = static_cast<float>(num_query);
  std::vector<float> scores(document_indices.size());

  // default(none) wants each variable listed, and the shared clause takes variables rather than
  // members, hence these references.
  const auto& documents = _documents;
  const auto& views = _views;
  const auto& similarity_table = _similarity_table;
  const size_t count = document_indices.size();
  ParallelExceptions errors;
#pragma omp parallel default(none)                                     \
    shared(query, denominator, scores, errors, document_indices, count, \
               documents, views, similarity_table)
  {
    // A thread whose scratch cannot be allocated still reaches the loop's
    // barrier; its share is left undone and the error raised afterwards.
    std::optional<MaxSimScratch> scratch;
    errors.run(0, [&] { scratch.emplace(query); });
#pragma omp for schedule(static)
    // Each i belongs to one thread, so no two threads write the same score.
    for (size_t i = 0; i < count; i++) {
      if (!scratch) {
        continue;
      }
      // These codes depend on the document's own bucket starts, so the document itself is needed
      // and its view does not suffice.
      if (!query.hashes_are_codes) {
        scores[i] = documents[document_indices[i]]->score(query, *scratch,
                                                          similarity_table) /
                    denominator;
        continue;
      }
      // Documents sit at random places: their views are fetched well ahead,
      // their codes a little ahead, while earlier ones are scored.
      if (i + 2 * kPrefetchAhead < count) {
        __builtin_prefetch(&views[document_indices[i + 2 * kPrefetchAhead]]);
      }
      if (i + kPrefetchAhead < count) {
        const CodeView ahead = views[document_indices[i + kPrefetchAhead]];
        const auto* bytes = reinterpret_cast<const char*>(ahead.rows);
        const uint64_t size = ahead.num_rows * query.row_stride;
        // One fetch per 64 bytes: 10 embeddings with a stride of 32 make 320 bytes and take five.
        // An empty document's null rows take none.
        for (uint64_t b = 0; b < size; b += 64) {
          __builtin_prefetch(bytes + b);
        }
      }
      const CodeView view = views[document_indices[i]];
      scores[i] = MaxSimIndex<T>::scoreCodes(query.codes.data(), view.rows,
                                             view.num_rows, query, *scratch,
                                             similarity_table) /
                  denominator;
    }
  }
  errors.rethrow();
  return scores;
}

template <typename T>
std::string MaxSimIndexArray<T>::inconsistency() const {
  if (!_hash_function) {
    return "no hash function";
  }
  const uint32_t num_tables = _hash_function->getNumTables();
  const uint32_t range = _hash_function->getRange();
  if (num_tables == 0 || range == 0) {
    return "the hash function has no buckets";
  }
  // Scoring indexes this table by collision count: 32 tables can give 0 to 32 collisions, so 33
  // entries.
  if (_similarity_table.size() != uint64_t{num_tables} + 1) {
    return "the similarity table does not have one entry per collision "
           "count";
  }
  for (size_t i = 0; i < _documents.size(); i++) {
    if (!_documents[i]) {
      return "document " + std::to_string(i) + " is absent";
    }
    if (_documents[i]->numEmbeddings() > _max_embeddings_per_doc) {
      return "document " + std::to_string(i) +
             " holds more embeddings than the cap";
    }
    std::string fault = _documents[i]->inconsistency(num_tables, range);
    if (!fault.empty()) {
      return "document " + std::to_string(i) + ": " + fault;
    }
  }
  return "";
}

template <typename T>
void MaxSimIndexArray<T>::save(ar::BinaryOutputArchive& archive) const {
  archive(_max_embeddings_per_doc, _hash_function);
  archive(cereal::make_size_tag(static_cast<cereal::size_type>(_documents.size())));
  for (const auto& document : _documents) {
    // This byte tells load whether a document follows, so a null entry is kept and later documents
    // keep their numbers.
    archive(static_cast<uint8_t>(document ? 1 : 0));
    if (document) {
      document->save(archive);
    }
  }
  archive(_similarity_table);
}

template <typename T>
void MaxSimIndexArray<T>::load(ar::BinaryInputArchive& archive) {
  // The views point into the blocks, so both are dropped together. With no block left, the next
  // keepCodes starts again from the smallest size.
  _views.clear();
  _code_blocks.clear();
  _block_size = 0;
  _block_used = 0;
  archive(_max_embeddings_per_doc, _hash_function);
  cereal::size_type count = 0;
  archive(cereal::make_size_tag(count));
  ar::readElements(archive, _documents, count, [&](auto& document) {
    uint8_t present = 0;
    archive(present);
    if (present != 0) {
      document = std::make_unique<MaxSimIndex<T>>();
      document->load(archive);
    }
  });
  archive(_similarity_table);
  _views.reserve(_documents.size());
  for (const auto& document : _documents) {
    _views.push_back(keepCodes(document.get()));
  }
}

// The member definitions are in this source file, so other sources can link only against the types
// instantiated here.
template class MaxSimIndex<uint8_t>;
template class MaxSimIndexArray<uint8_t>;

}  // namespace velmora::search
