/*
 * Tests an index that files documents under centroids, takes as candidates the documents met most
 * often in the lists of the queried centroids, and ranks them for a query. Small hand-made indexes
 * check shapes, centroid choice and candidate order, while a fixture of 40 documents serves the
 * query, threading, failed-add and file tests. The file tests save the index to a string, find
 * byte positions with layoutOf and centroidListsOf, then cut or edit the bytes and load them
 * again. Those positions rest on the fixture's shape, so a change to SetUp must be carried into
 * the layoutOf calls and the counts of 8 fixed inside it.
 */
#include "core/MessageCases.h"
#include "search/RandomEmbeddings.h"
#include "support/ErrorText.h"
#include "support/TempFiles.h"

#include <velmora/archive/BinaryArchives.h>
#include <velmora/search/DocSearch.h>
#include <velmora/utils/Exceptions.h>
#include <velmora/utils/Random.h>

#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <sstream>

namespace velmora::search {
namespace {

using testing::randomDense;
using tovel::testing::expectMessages;
using tovel::testing::MessageCases;
using velmora::testing::errorOf;
using Results = std::vector<std::pair<std::string, std::string>>;

// Walks the axes with +1, then again with -1, so the centroids are distinct up to 2 * dim of them.
// With dim 2, ids 0 to 3 are (1, 0), (0, 1), (-1, 0) and (0, -1), and id 4 is (1, 0) again.
std::vector<std::vector<float>> unitCentroids(uint32_t count, uint32_t dim) {
  std::vector<std::vector<float>> centroids(count, std::vector<float>(dim));
  for (uint32_t j = 0; j < count; j++) {
    centroids[j][j % dim] = (j / dim % 2 == 0) ? 1.0f : -1.0f;
  }
  return centroids;
}

std::vector<TovelVector> dense(std::vector<std::vector<float>> rows) {
  std::vector<TovelVector> vectors;
  for (const auto& row : rows) {
    vectors.push_back(TovelVector::makeDenseVector(row));
  }
  return vectors;
}

// 40 documents of 8 embeddings each, filed under their nearest centroids.
class DocSearchFixture : public velmora::testing::TempFiles {
 protected:
  // The base SetUp runs first, and the seed is set before the index is built so that each run
  // starts from the same random state. The shape is 3 hashes per table, 32 tables and dimension
  // 16. Documents are added in order, so docs[d] holds the embeddings of the document with
  // internal id d.
  void SetUp() override {
    TempFiles::SetUp();
    setSeed(5);
    index = std::make_unique<DocSearch>(3, 32, 16, unitCentroids(8, 16));
    for (uint32_t d = 0; d < 40; d++) {
      docs.push_back(randomDense(8, 16, d));
      index->addDocument(docs[d], index->getNearestCentroids(docs[d], 1),
                         "doc" + std::to_string(d),
                         "text" + std::to_string(d));
    }
  }

  // Queries with the first 4 of document d's 8 embeddings. The rerank limit of 8192 is far above
  // the 40 documents, so it cuts no candidate.
  Results ask(const DocSearch& searcher, uint32_t d, uint32_t top_k) {
    std::vector<TovelVector> query(docs[d].begin(), docs[d].begin() + 4);
    return searcher.query(
        query,
        searcher.getNearestCentroids(query, searcher.centroidsPerQuery()),
        top_k, 8192);
  }

  std::string saved(const DocSearch& searcher) {
    std::ostringstream out(std::ios::binary);
    ar::BinaryOutputArchive archive(out);
    searcher.save(archive);
    return out.str();
  }

  // Loads into a default-constructed index, which takes its whole shape from the bytes. Exceptions
  // pass through to the caller, where errorOf picks up their text.
  std::unique_ptr<DocSearch> loaded(const std::string& bytes) {
    std::istringstream in(bytes, std::ios::binary);
    ar::BinaryInputArchive archive(in);
    auto searcher = std::make_unique<DocSearch>();
    searcher->load(archive);
    return searcher;
  }

  std::unique_ptr<DocSearch> index;
  std::vector<std::vector<TovelVector>> docs;
};

TEST(DocSearch, ConstructorRefusesBadShapes) {
  // Two centroids of dimension 16, so every case but the empty list and the one with dense_dim 15
  // gets past the centroid checks and fails on its own argument.
  const auto centroids = unitCentroids(2, 16);
  expectMessages<std::invalid_argument>({
      {[&] { DocSearch(0, 32, 16, centroids); },
       "The passed in dense dimension, number of tables, and hashes per table "
       "must all be greater than 0."},
      {[&] { DocSearch(3, 0, 16, centroids); },
       "The passed in dense dimension, number of tables, and hashes per table "
       "must all be greater than 0."},
      {[&] { DocSearch(3, 32, 0, centroids); },
       "The passed in dense dimension, number of tables, and hashes per table "
       "must all be greater than 0."},
      {[&] { DocSearch(3, 32, 16, {}); },
       "Must pass in at least one centroid, found 0."},
      {[&] { DocSearch(3, 32, 15, centroids); },
       "Every centroids must have dimension equal to dense_dim. Instead found "
       "centroid 0 with dimension of 16 and passed in dense_dim of 15"},
      {[&] { DocSearch(32, 32, 16, centroids); },
       "For now, we require <31 SRP per hash"},
  });
  EXPECT_EQ(DocSearch(3, 32, 16, unitCentroids(1, 16)).centroidsPerQuery(), 1u);
  EXPECT_EQ(DocSearch(3, 32, 16, unitCentroids(5, 16)).centroidsPerQuery(), 2u);
}

TEST(DocSearch, NearestCentroidsAreSortedDistinctIdsByRawInnerProduct) {
  // Ids 1 and 3 are the same vector, which makes ties, and the lengths differ, so normalising the
  // centroids would change the answers.
  DocSearch searcher(2, 4, 2, {{1, 0}, {2, 0}, {0, 1}, {2, 0}, {-5, 0}});
  struct Case {
    std::vector<std::vector<float>> embeddings;
    uint32_t k;
    std::vector<uint32_t> expected;
  };
  // In the fourth case (0, 1) has products 0, 0, 1, 0, 0 and takes id 2, then id 0 from the tie at
  // 0. (-1, 0) has products -1, -2, 0, -2, 5 and takes ids 4 and 2. Joined, sorted and without the
  // repeat, that gives {0, 2, 4}.
  const std::vector<Case> cases = {
      {{{1, 0}}, 1, {1}},                 // (2, 0) is nearer than (1, 0)
      {{{1, 0}}, 2, {1, 3}},              // a tie goes to the smaller id
      {{{1, 0}, {3, 0.1f}}, 1, {1}},      // a shared nearest id comes once
      {{{0, 1}, {-1, 0}}, 2, {0, 2, 4}},
      {{{1, 0}}, 9, {0, 1, 2, 3, 4}},     // k above the centroids takes all
  };
  for (const auto& c : cases) {
    EXPECT_EQ(searcher.getNearestCentroids(dense(c.embeddings), c.k),
              c.expected);
  }
}

TEST(DocSearch, EmbeddingsAreCheckedByPositionLengthBeforeKind) {
  DocSearch searcher(2, 4, 2, {{1, 0}});
  // Two entries, equal to the dense dimension, so this vector can be refused for its kind but not
  // for its length.
  auto sparse = TovelVector::makeSparseVector({0, 1}, {1.0f, 1.0f});
  auto short_one = TovelVector::makeDenseVector({1.0f});
  auto good = TovelVector::makeDenseVector({1.0f, 0.0f});
  const std::string too_short =
      "Embedding 1 has dimension 1 but should have dimension equal to the "
      "original passed in dense dimension, 2";
  const std::string is_sparse = "Embedding 1 is sparse but should be dense";
  // The order of the checks shows in the cases. A top_k of 0 is reported although the only
  // embedding is too short as well, and with two bad embeddings the one at the lower position is
  // named.
  expectMessages<std::invalid_argument>({
      {[&] { searcher.query({}, {0}, 1, 1); },
       "Need at least one query vector but found 0"},
      {[&] { searcher.query({short_one}, {0}, 0, 1); },
       "The passed in top_k must be at least 1, was 0"},
      {[&] { searcher.query({short_one}, {0}, 2, 1); },
       "The passed in top_k must be <= the passed in num_to_rerank"},
      {[&] { searcher.query({good, short_one, sparse}, {0}, 1, 1); },
       too_short},
      {[&] { searcher.query({good, sparse, short_one}, {0}, 1, 1); },
       is_sparse},
      {[&] { searcher.getNearestCentroids({good, short_one}, 1); }, too_short},
      {[&] { searcher.addDocument({good, sparse}, {0}, "a", ""); }, is_sparse},
  });
  // The refused add above left no document behind.
  EXPECT_EQ(searcher.getDocument("a"), std::nullopt);
}

TEST(DocSearch, CandidatesAreTheDocumentsMetMostOften) {
  DocSearch searcher(2, 4, 2, unitCentroids(4, 2));
  const std::vector<std::vector<uint32_t>> filed = {
      {0}, {0, 1}, {1, 2}, {2}, {0, 1, 2}, {3, 3}, {}};
  // All the documents share these embeddings, so only the lists they are filed under can set them
  // apart.
  auto embeddings = randomDense(2, 2, 3);
  for (uint32_t d = 0; d < filed.size(); d++) {
    searcher.addDocument(embeddings, filed[d], std::to_string(d), "");
  }
  struct Case {
    std::vector<uint32_t> centroids;
    uint32_t num_to_rerank;
    std::vector<uint32_t> expected;
  };
  // For centroids {0, 1, 2} the documents 0 to 4 are met 1, 2, 2, 1 and 3 times, giving 4 first,
  // then 1 and 2, then 0 and 3, with ties by id. Documents 5 and 6 are not met and so are no
  // candidates. With a limit of 2 the heap already holds 4 and 1 when document 2 is reached, and
  // an equal count does not displace an entry.
  const std::vector<Case> cases = {
      {{0, 1, 2}, 10, {4, 1, 2, 0, 3}},
      {{0, 1, 2}, 4, {4, 1, 2, 0}},
      // Document 2 meets document 1's count only after the heap is full.
      {{0, 1, 2}, 2, {4, 1}},
      {{2, 3}, 10, {5, 2, 3, 4}},  // filed twice under 3
      {{}, 10, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(searcher.candidateDocuments(c.centroids, c.num_to_rerank),
              c.expected);
  }
  // A document filed under no centroid is still held and found by its id. Its text is empty, which
  // differs from the nullopt of an unknown id.
  EXPECT_EQ(searcher.getDocument("6"), "");
  EXPECT_EQ(errorOf([&] { searcher.candidateDocuments({4}, 1); }),
            "Centroid id 4 is out of range for 4 centroids.");
}

// The bounded heap of (negated count, id) pairs that candidates pass through.
std::vector<uint32_t> candidatesThroughAHeap(
    const std::vector<std::vector<uint32_t>>& lists,
    const std::vector<uint32_t>& centroid_ids, uint32_t num_to_rerank) {
  // Counts are complete before any document is offered to the heap, so a document enters with its
  // final count. A centroid named twice in the query counts its documents twice.
  std::map<uint32_t, int32_t> counters;
  for (uint32_t c : centroid_ids) {
    for (uint32_t d : lists[c]) {
      counters[d]++;
    }
  }
  std::vector<std::pair<int32_t, uint32_t>> heap;
  for (uint32_t c : centroid_ids) {
    for (uint32_t d : lists[c]) {
      const int32_t count = counters[d];
      // A negative counter marks a document that was already offered, so one that appears in
      // several lists goes through the heap once.
      if (count < 0) {
        continue;
      }
      counters[d] = -count;
      // The front is the worst entry kept: the lowest count and, among equals, the largest id. The
      // comparison is strict, so once the heap is full a tie goes to the document met first, even
      // against a smaller id. With lists {5} and {2}, both queried, and a limit of 1, document 5
      // stays and 2 is turned away.
      if (heap.size() < num_to_rerank || -count < heap.front().first) {
        heap.emplace_back(-count, d);
        std::push_heap(heap.begin(), heap.end());
        if (heap.size() > num_to_rerank) {
          std::pop_heap(heap.begin(), heap.end());
          heap.pop_back();
        }
      }
    }
  }
  // Sorting the negated counts upwards puts the highest count first and the smaller id first among
  // equals.
  std::sort(heap.begin(), heap.end());
  std::vector<uint32_t> ids;
  for (const auto& entry : heap) {
    ids.push_back(entry.second);
  }
  return ids;
}

TEST(DocSearch, CandidatesAreThoseABoundedHeapOfCountsKeeps) {
  // Crowded centroids, documents filed under one more than once, queries
  // naming a centroid twice and heaps that fill early or never.
  const uint32_t num_centroids = 6;
  // Centroids 4 and 5 repeat the vectors of 0 and 1, which has no effect here because the test
  // files and queries by centroid id.
  DocSearch searcher(2, 4, 2, unitCentroids(num_centroids, 2));
  std::vector<std::vector<uint32_t>> lists(num_centroids);
  std::mt19937 gen(11);
  auto embeddings = randomDense(1, 2, 3);
  for (uint32_t d = 0; d < 300; d++) {
    // From 0 to 3 centroids, drawn with repeats. A repeated centroid gets the document twice in
    // the lists as well, so the reference counts it the same way as the index.
    std::vector<uint32_t> filed(gen() % 4);
    for (auto& c : filed) {
      c = gen() % num_centroids;
      lists[c].push_back(d);
    }
    searcher.addDocument(embeddings, filed, std::to_string(d), "");
  }
  for (int round = 0; round < 40; round++) {
    std::vector<uint32_t> centroid_ids(1 + gen() % 4);
    for (auto& c : centroid_ids) {
      c = gen() % num_centroids;
    }
    // A limit of 1 fills the heap with the first document, while 1000 exceeds the 300 documents
    // and never fills it.
    for (uint32_t num_to_rerank : {1u, 2u, 7u, 60u, 1000u}) {
      EXPECT_EQ(searcher.candidateDocuments(centroid_ids, num_to_rerank),
                candidatesThroughAHeap(lists, centroid_ids, num_to_rerank))
          << "round " << round << ", " << num_to_rerank;
    }
  }
}

TEST(DocSearch, WithOneCentroidTheFirstDocumentsAddedAreTheCandidates) {
  DocSearch searcher(2, 8, 4, unitCentroids(1, 4));
  for (uint32_t d = 0; d < 10; d++) {
    auto embeddings = randomDense(3, 4, d);
    auto ids = searcher.getNearestCentroids(embeddings, 1);
    EXPECT_EQ(ids, std::vector<uint32_t>{0});
    searcher.addDocument(embeddings, ids, std::to_string(d), "");
  }
  // Every document is met exactly once, so the limit of 4 falls entirely among ties and the lowest
  // ids win.
  EXPECT_EQ(searcher.candidateDocuments({0}, 4),
            (std::vector<uint32_t>{0, 1, 2, 3}));
}

TEST_F(DocSearchFixture, QueryingWithADocumentsOwnEmbeddingsFindsItFirst) {
  for (uint32_t d : {0u, 17u, 39u}) {
    auto results = ask(*index, d, 3);
    ASSERT_FALSE(results.empty());
    EXPECT_EQ(results[0], std::make_pair("doc" + std::to_string(d),
                                         "text" + std::to_string(d)));
  }
  // top_k above the candidates returns them all, best first.
  auto candidates = index->candidateDocuments({0}, 8192);
  // top_k may not exceed the rerank limit, so the limit is raised along with it. The same centroid
  // and limit as in the line above make the two sizes comparable.
  auto all = index->query(docs[0], {0}, 1000, 8192);
  EXPECT_EQ(all.size(), candidates.size());
}

TEST_F(DocSearchFixture, AnswersDoNotDependOnTheThreadCount) {
  const int threads = omp_get_max_threads();
  omp_set_num_threads(1);
  std::vector<Results> one;
  for (uint32_t d = 0; d < 40; d += 3) {
    one.push_back(ask(*index, d, 10));
  }
  omp_set_num_threads(4);
  for (uint32_t d = 0, i = 0; d < 40; d += 3, i++) {
    EXPECT_EQ(ask(*index, d, 10), one[i]);
  }
  // The thread setting outlives the test, so the earlier value is put back. The checks above are
  // EXPECTs, which do not return early and skip this.
  omp_set_num_threads(threads);
}

TEST_F(DocSearchFixture, FailedAddsChangeNothing) {
  const std::string before = saved(*index);
  auto embeddings = randomDense(2, 16, 99);
  EXPECT_EQ(errorOf([&] { index->addDocument(embeddings, {0}, "doc3", "x"); }),
            "A document with doc_id 'doc3' is held already: give the new "
            "document another doc_id (a held document can be neither "
            "replaced nor deleted yet).");
  EXPECT_THROW(index->addDocument(embeddings, {0}, "doc3", "x"),
               std::invalid_argument);
  // Centroid 1 is valid and 9 is not. If ids were filed as they were checked, the list of centroid
  // 1 would already hold the new document and the saved bytes below would differ.
  EXPECT_EQ(errorOf([&] { index->addDocument(embeddings, {1, 9}, "new", ""); }),
            "Centroid id 9 is out of range for 8 centroids.");
  EXPECT_THROW(index->deleteDocument("doc3"), exceptions::NotImplemented);
  EXPECT_FALSE(index->deleteDocument("never"));
  EXPECT_EQ(saved(*index), before);
  EXPECT_EQ(index->getDocument("doc3"), "text3");
  EXPECT_EQ(index->getDocument("new"), std::nullopt);

  // The id refused above is still free. The document gets internal id 40, the next after 0 to 39,
  // so the failed adds used up no number. It comes last because all documents met through a single
  // centroid tie and are ordered by id.
  EXPECT_TRUE(index->addDocument(embeddings, {1}, "new", "fine"));
  EXPECT_EQ(index->candidateDocuments({1}, 8192).back(), 40u);
}

// The byte positions of one saved index, from its known layout.
struct Layout {
  size_t hash_body;        // the FastSRP body, after its presence byte
  size_t num_documents;    // item 8
  size_t first_document;   // item 9
  size_t document_data;    // the first data byte of document 0
  size_t similarity_table; // item 10
  size_t centroid_lists;   // item 14
};

// For documents of 8 embeddings each, 8 centroids of dimension 16.
Layout layoutOf(uint32_t dim, uint32_t hashes, uint32_t tables,
                uint32_t num_docs) {
  // Adds up field sizes in file order. For the fixture (16, 3, 32, 40) the hash body starts at 56,
  // with 96 hashes, 48 permutations and 768 slots. That puts the document count at 7028 and
  // document 0 at 7036. Each document takes 26 + 32 * 17 = 570 bytes, so the similarity table
  // starts at 29836 and the centroid lists at 30504.
  Layout layout{};
  layout.hash_body = 16 + 1 + 1 + 4 + 8 + 25 + 1;
  uint64_t total = uint64_t{hashes} * tables;
  uint64_t permutations = (total * 8 + dim - 1) / dim;
  uint64_t slots = dim * permutations;
  layout.num_documents =
      layout.hash_body + 8 + 28 + (8 + 4 * slots) * 2 + (8 + slots);
  layout.first_document = layout.num_documents + 8;
  layout.document_data = layout.first_document + 1 + 4 + 1 + 4 + 8 + 8;
  uint64_t range = uint64_t{1} << hashes;
  // Per table a document stores range + 1 one-byte offsets and then one byte for each of its 8
  // embeddings.
  layout.similarity_table =
      layout.first_document + num_docs * (26 + tables * (range + 1 + 8));
  layout.centroid_lists =
      layout.similarity_table + 8 + 4 * (tables + 1) + 16 + 4 * dim * 8;
  return layout;
}

// Copies the bytes out because a field may start at an unaligned position. The caller must leave
// sizeof(T) bytes after `at`, as nothing here checks it.
template <typename T>
T readAt(const std::string& bytes, size_t at) {
  T value;
  std::memcpy(&value, bytes.data() + at, sizeof(T));
  return value;
}

// Where the centroid lists end, and the position of the first id filed.
std::pair<size_t, size_t> centroidListsOf(const std::string& bytes,
                                          size_t at) {
  // Zero means that no id was found. It cannot be a real position, since the 8-byte number of
  // lists comes before any id. Each list is an 8-byte count followed by that many 4-byte ids, and
  // empty lists are stepped over.
  size_t first_id = 0;
  uint64_t lists = readAt<uint64_t>(bytes, at);
  at += 8;
  for (uint64_t c = 0; c < lists; c++) {
    uint64_t count = readAt<uint64_t>(bytes, at);
    if (count > 0 && first_id == 0) {
      first_id = at + 8;
    }
    at += 8 + 4 * count;
  }
  return {at, first_id};
}

// Overwrites in place and keeps the length, so positions worked out beforehand stay valid.
template <typename T>
void writeAt(std::string& bytes, size_t at, T value) {
  std::memcpy(&bytes[at], &value, sizeof(T));
}

TEST_F(DocSearchFixture, TheFileHoldsTheFieldsInOrder) {
  const std::string bytes = saved(*index);
  EXPECT_EQ(readAt<uint32_t>(bytes, 0), 16u);
  EXPECT_EQ(readAt<uint32_t>(bytes, 4), 2u);
  EXPECT_EQ(readAt<uint32_t>(bytes, 8), 39u);
  EXPECT_EQ(readAt<uint32_t>(bytes, 12), 8u);
  EXPECT_EQ(readAt<uint8_t>(bytes, 16), 1);
  EXPECT_EQ(readAt<uint8_t>(bytes, 17), 255);
  EXPECT_EQ(readAt<uint32_t>(bytes, 18), 0x80000001u);
  EXPECT_EQ(readAt<uint64_t>(bytes, 22), 25u);
  EXPECT_EQ(bytes.substr(30, 25), "velmora::hashing::FastSRP");
  EXPECT_EQ(readAt<uint8_t>(bytes, 55), 1);

  Layout layout = layoutOf(16, 3, 32, 40);
  EXPECT_EQ(readAt<uint32_t>(bytes, layout.hash_body), 32u);     // tables
  EXPECT_EQ(readAt<uint32_t>(bytes, layout.hash_body + 4), 8u);  // range
  EXPECT_EQ(readAt<uint64_t>(bytes, layout.num_documents), 40u);
  size_t doc = layout.first_document;
  EXPECT_EQ(readAt<uint8_t>(bytes, doc), 1);
  // Document 0 has range 2^3 = 8, 8 embeddings and 32 tables. Its embedding ids start 32 * 9 = 288
  // bytes into its data, after 9 offsets for each table, and the data is 32 * 17 = 544 bytes long.
  EXPECT_EQ(readAt<uint32_t>(bytes, doc + 1), 8u);
  EXPECT_EQ(readAt<uint8_t>(bytes, doc + 5), 8);
  EXPECT_EQ(readAt<uint32_t>(bytes, doc + 6), 32u);
  EXPECT_EQ(readAt<uint64_t>(bytes, doc + 10), 32u * 9);
  EXPECT_EQ(readAt<uint64_t>(bytes, doc + 18), 32u * (9 + 8));
}

TEST_F(DocSearchFixture, ALoadedIndexGivesTheSameAnswersAndBytes) {
  const std::string path = (_dir / "index.bin").string();
  index->saveToFile(path);
  DocSearch copy;
  copy.loadFromFile(path);
  for (uint32_t d = 0; d < 40; d += 7) {
    EXPECT_EQ(ask(copy, d, 5), ask(*index, d, 5));
  }
  // The map entries may come in another order; everything before them may
  // not.
  std::string first = saved(*index);
  std::string second = saved(copy);
  EXPECT_EQ(second.size(), first.size());
  // The maps start where the centroid lists end, so the bytes up to here must match exactly, while
  // the maps are compared by total size only.
  size_t maps =
      centroidListsOf(first, layoutOf(16, 3, 32, 40).centroid_lists).first;
  EXPECT_EQ(second.substr(0, maps), first.substr(0, maps));

  // A file cut short anywhere fails to read.
  std::string bytes = saved(*index);
  // The cuts fall before the first field, inside it, inside the stored type name at bytes 30 to
  // 54, inside the hash body, halfway, and just before the last byte.
  for (size_t cut : {size_t{0}, size_t{3}, size_t{40}, size_t{200},
                     bytes.size() / 2, bytes.size() - 1}) {
    // rfind with position 0 can match only at the start, so a result of 0 means that the message
    // begins with this text.
    EXPECT_EQ(errorOf([&] { loaded(bytes.substr(0, cut)); })
                  .rfind("Failed to read ", 0),
              0u)
        << cut;
  }
  // A path that cannot be written or read.
  std::string missing = (_dir / "no" / "such.bin").string();
  EXPECT_EQ(errorOf([&] { index->saveToFile(missing); }).rfind(
                "Failed to write ", 0),
            0u);
  EXPECT_EQ(errorOf([&] { DocSearch().loadFromFile(missing); }),
            "Unable to open input file '" + missing + "'");
}

TEST_F(DocSearchFixture, InconsistentFilesAreRefused) {
  const std::string bytes = saved(*index);
  const Layout layout = layoutOf(16, 3, 32, 40);
  const size_t doc = layout.first_document;
  // Start of document 0's embedding ids, after 9 offset bytes for each of its 32 tables.
  const size_t ids = layout.document_data + 32 * 9;
  const size_t first_filed =
      centroidListsOf(bytes, layout.centroid_lists).second;
  // With no id found, the edit of the first filed id would hit position 0 and change dense_dim
  // instead.
  ASSERT_NE(first_filed, 0u);
  using Edit = std::function<void(std::string&)>;
  const std::vector<Edit> edits = {
      [](std::string& b) { writeAt<uint32_t>(b, 8, 40); },   // largest id
      [](std::string& b) { writeAt<uint32_t>(b, 8, 0); },    // below n - 1
      [](std::string& b) { writeAt<uint32_t>(b, 4, 0); },    // per query
      [](std::string& b) { writeAt<uint32_t>(b, 4, 1); },
      [&](std::string& b) {  // range below 2^hashes_per_table
        // Three hashes per table need a range of at least 8, so 4 is too small.
        writeAt<uint32_t>(b, layout.hash_body + 4, 4);
      },
      [&](std::string& b) {  // a similarity table out of order
        // Skips the 8-byte length and entry 0, so entry 1 becomes 1.0 and stands above entries
        // that come later.
        writeAt<float>(b, layout.similarity_table + 8 + 4, 1.0f);
      },
      [&](std::string& b) {
        // The last of the 33 entries. Comparisons with NaN are false, so a check that only looks
        // for a drop between neighbours would let it through.
        writeAt<float>(b, layout.similarity_table + 8 + 4 * 32,
                       std::nanf(""));
      },
      [](std::string& b) { writeAt<uint32_t>(b, 12, 9); },   // centroids
      [](std::string& b) { writeAt<uint32_t>(b, 0, 15); },   // dense_dim
      [](std::string& b) { writeAt<uint8_t>(b, 16, 0); },    // no array
      [&](std::string& b) { writeAt<uint8_t>(b, 17, 7); },   // cap below n
      [&](std::string& b) { writeAt<uint32_t>(b, doc + 1, 4); },  // range
      [&](std::string& b) { writeAt<uint32_t>(b, doc + 6, 31); },  // tables
      [&](std::string& b) { writeAt<uint64_t>(b, doc + 10, 1); },  // offset
      [&](std::string& b) {  // offsets that do not run up to n
        // Offset 8 of table 0, its last, which has to equal the document's 8 embeddings.
        writeAt<uint8_t>(b, layout.document_data + 8, 7);
      },
      [&](std::string& b) { writeAt<uint8_t>(b, ids, 8); },  // id >= n
      [&](std::string& b) { b[ids] = b[ids + 1]; },  // one id listed twice
      [&](std::string& b) {  // one entry short
        // The stored length drops from 33 to 32 and one 4-byte entry goes with it, so all later
        // fields still line up and the refusal comes from the table's size rather than from
        // misread data.
        writeAt<uint64_t>(b, layout.similarity_table, 32);
        b.erase(layout.similarity_table + 8, 4);
      },
      [&](std::string& b) { writeAt<uint32_t>(b, first_filed, 40); },
      [&](std::string& b) {  // the last stored name no longer maps back
        b[b.size() - 1] = 'X';
      },
  };
  for (size_t i = 0; i < edits.size(); i++) {
    // Each edit works on a fresh copy, so a refusal is due to that edit alone.
    std::string changed = bytes;
    edits[i](changed);
    EXPECT_EQ(errorOf([&] { loaded(changed); })
                  .rfind("Inconsistent document retrieval file: ", 0),
              0u)
        << "edit " << i << ": " << errorOf([&] { loaded(changed); });
  }
}

TEST(DocSearch, DamagedFilesAreRefusedOrStillAnswerSafely) {
  setSeed(9);
  DocSearch searcher(2, 4, 4, unitCentroids(3, 4));
  for (uint32_t d = 0; d < 4; d++) {
    auto embeddings = randomDense(3, 4, d);
    searcher.addDocument(embeddings, searcher.getNearestCentroids(embeddings, 1),
                         std::to_string(d), "t");
  }
  std::ostringstream out(std::ios::binary);
  {
    // The scope ends the archive before the stream's bytes are taken.
    ar::BinaryOutputArchive archive(out);
    searcher.save(archive);
  }
  const std::string bytes = out.str();
  auto query = randomDense(2, 4, 7);
  std::mt19937 gen(1);
  for (int round = 0; round < 300; round++) {
    std::string damaged = bytes;
    // One to three bytes change per round, and the fixed generator seed makes every run damage the
    // same places. A byte may land in a document's text or be given its old value, so some rounds
    // load without an error.
    for (int k = 0; k < 1 + round % 3; k++) {
      damaged[gen() % damaged.size()] = static_cast<char>(gen());
    }
    std::istringstream in(damaged, std::ios::binary);
    // Declared outside the try block so that an index that did load can be queried below. A
    // refused file ends its round as an accepted outcome.
    DocSearch loaded;
    try {
      ar::BinaryInputArchive archive(in);
      loaded.load(archive);
    } catch (const std::exception&) {
      continue;
    }
    // What loads must answer without reading out of bounds.
    try {
      // No answer is compared and a std::exception is accepted too, so what this step can expose
      // is a crash or a memory checker's report.
      loaded.query(query, loaded.getNearestCentroids(query, 2), 2, 4);
    } catch (const std::exception&) {
    }
  }
}

}  // namespace
}  // namespace velmora::search
