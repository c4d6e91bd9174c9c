/*
 * Exercises an index that hashes a vector into one bucket per table and scores a label by how
 * often it turns up in the query's buckets. Exact scores, ordering and padding are checked through
 * a stub hash whose buckets are written out by hand, while recall and most of the saving tests use
 * DWTA hashing of random dense vectors. The saving tests fill an index, write it as an archive
 * tree or a binary stream, load it and compare the answers of both sides. Others hand the loader
 * mismatched or altered forms and expect a particular error. No index is shared between tests.
 */
#include "core/MessageCases.h"
#include "support/PointerStreams.h"

#include <velmora/archive/BinaryArchives.h>
#include <velmora/hashing/DWTAHashFunction.h>
#include <velmora/hashing/MinHash.h>
#include <velmora/search/FlashIndex.h>
#include <velmora/utils/Exceptions.h>
#include <velmora/utils/Random.h>

#include <gtest/gtest.h>

#include <sstream>

namespace velmora::search {
namespace {

// Table t's bucket is the vector's t-th id: tests place labels in exactly
// the buckets they want. Dense vectors cannot be hashed.
class StubHash final : public hashing::HashFunction {
 public:
  // Three tables of sixteen buckets. The loop bound and the modulus in hashSingleSparse repeat
  // these numbers, so all of them have to change together.
  StubHash() : HashFunction(3, 16) {}
  // Only the ids choose the buckets; the values are ignored. Ids {11, 12, 13} give buckets 11, 12
  // and 13, while an id of 17 would wrap to bucket 1. The length is a divisor, so a vector needs
  // at least one id.
  void hashSingleSparse(const uint32_t* indices, const float*, uint32_t length,
                        uint32_t* output) const final {
    for (uint32_t t = 0; t < 3; t++) {
      output[t] = indices[t % length] % 16;
    }
  }
  void hashSingleDense(const float*, uint32_t, uint32_t*) const final {
    throw exceptions::NotImplemented("no dense form");
  }
  // There are no seeds to renew, so the copy hashes exactly like the original.
  std::unique_ptr<HashFunction> copyWithNewSeeds() const final {
    return std::make_unique<StubHash>();
  }
  std::string getName() const final { return "stub"; }
};

TovelVector buckets(uint32_t a, uint32_t b, uint32_t c) {
  return TovelVector::makeSparseVector({a, b, c}, {1.0f, 1.0f, 1.0f});
}

using Labels = std::vector<uint32_t>;
using Scores = std::vector<float>;

// Label 40 is added twice and shares all three buckets with the query, so it is met 6 times and
// scores 6 / 3 = 2. Label 10 is met 3 times and scores 1. Label 20 shares only table 0's bucket 1
// and scores 1 / 3.
TEST(FlashIndex, ScoresAreCountsOverTables) {
  FlashIndex index(std::make_shared<StubHash>());
  index.addBatch(
      {buckets(1, 2, 3), buckets(1, 5, 6), buckets(1, 2, 3), buckets(1, 2, 3)},
      {10, 20, 40, 40});
  EXPECT_EQ(index.totalSamplesIndexed(), 4u);
  auto [labels, scores] = index.queryBatch({buckets(1, 2, 3)}, 5, false);
  ASSERT_EQ(labels.size(), 1u);
  EXPECT_EQ(labels[0], (Labels{40, 10, 20}));
  // The comparison is exact, so the last score is spelled as a count times the reciprocal of the
  // table count, which keeps the rounding the same.
  EXPECT_EQ(scores[0], (Scores{2.0f, 1.0f, 1.0f * (1.0f / 3.0f)}));
}

// Labels 7 and 9 both match in all three tables, and 4 matches in table 0 alone. That makes one
// tie and one clear loser, enough to see the order and the effect of a cut.
TEST(FlashIndex, TiesPaddingAndEmptyResults) {
  FlashIndex index(std::make_shared<StubHash>());
  index.addBatch({buckets(1, 2, 3), buckets(1, 2, 3), buckets(1, 9, 9)},
                 {7, 9, 4});
  // Equal counts: the larger label first, and it survives a cut.
  auto all = index.queryBatch({buckets(1, 2, 3)}, 3, false);
  EXPECT_EQ(all.first[0], (Labels{9, 7, 4}));
  auto one = index.queryBatch({buckets(1, 2, 3)}, 1, false);
  EXPECT_EQ(one.first[0], (Labels{9}));
  EXPECT_EQ(one.second[0], (Scores{1.0f}));

  // The second query reaches three empty buckets, so its whole row is padding: label 0 with score
  // 0. A padded 0 looks the same as a real label 0, and only the score tells them apart.
  auto padded =
      index.queryBatch({buckets(1, 2, 3), buckets(11, 12, 13)}, 5, true);
  EXPECT_EQ(padded.first[0], (Labels{9, 7, 4, 0, 0}));
  EXPECT_EQ(padded.second[0][4], 0.0f);
  EXPECT_EQ(padded.first[1], Labels(5, 0));
  EXPECT_EQ(padded.second[1], Scores(5, 0.0f));
  auto unpadded = index.queryBatch({buckets(11, 12, 13)}, 5, false);
  EXPECT_TRUE(unpadded.first[0].empty());
  EXPECT_TRUE(index.queryBatch({buckets(1, 2, 3)}, 0, false).first[0].empty());
}

TEST(FlashIndex, BatchErrors) {
  FlashIndex index(std::make_shared<StubHash>());
  index.addBatch({}, {});
  EXPECT_EQ(index.totalSamplesIndexed(), 0u);
  EXPECT_TRUE(index.queryBatch({}, 3, true).first.empty());

  try {
    // Two vectors against one label. The count and the query that follow show that nothing of the
    // batch was kept, not even the first vector, which did have a label.
    index.addBatch({buckets(1, 2, 3), buckets(4, 5, 6)}, {1});
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Batch size and number of labels must match.");
  }
  // A refused batch is not counted either: its count is saved.
  EXPECT_EQ(index.totalSamplesIndexed(), 0u);
  EXPECT_TRUE(index.queryBatch({buckets(1, 2, 3)}, 3, false).first[0].empty());

  // A refusal inside the parallel hashing comes out after the loop.
  std::vector<TovelVector> mixed;
  // Only vector 40 is dense, so the stub throws for one item among 63 that hash normally. Vector 1
  // lies exactly in the buckets queried below, so an empty answer there means that the good
  // vectors were not inserted either.
  for (int i = 0; i < 64; i++) {
    mixed.push_back(i == 40 ? TovelVector::makeDenseVector({1.0f, 2.0f})
                            : buckets(i, 2, 3));
  }
  EXPECT_THROW(index.addBatch(mixed, Labels(64, 1)),
               exceptions::NotImplemented);
  EXPECT_EQ(index.totalSamplesIndexed(), 0u);
  EXPECT_TRUE(index.queryBatch({buckets(1, 2, 3)}, 3, false).first[0].empty());
  EXPECT_THROW(index.queryBatch(mixed, 2, false), exceptions::NotImplemented);
}

// Random dense vectors and slightly perturbed copies of them.
std::vector<TovelVector> denseVectors(uint32_t n, uint32_t dim, uint32_t seed,
                                      float noise,
                                      const std::vector<TovelVector>* base) {
  // The generator is local and seeded by the argument, so equal arguments repeat the same vectors
  // whatever ran before.
  Mt19937 gen(seed);
  NormalSampler normal(0.0f, 1.0f);
  std::vector<TovelVector> out;
  for (uint32_t i = 0; i < n; i++) {
    std::vector<float> values(dim);
    for (uint32_t j = 0; j < dim; j++) {
      // Without a base, the values are plain standard normal draws and noise is unused. With one,
      // each value is the base value plus noise times a draw, so the base must hold at least n
      // vectors of dim values.
      values[j] = (base ? (*base)[i].activations[j] : 0.0f) +
                  (base ? noise : 1.0f) * normal(gen);
    }
    out.push_back(TovelVector::makeDenseVector(values));
  }
  return out;
}

// Range power 9 is exactly what 3 hashes per table over bins of 8 can produce: 3 x log2(8) = 9
// bits, or 512 buckets.
std::shared_ptr<hashing::DWTAHashFunction> dwta() {
  return std::make_shared<hashing::DWTAHashFunction>(64, 3, 24, 9, 8,
                                                     std::nullopt, 77);
}

TEST(FlashIndex, NearDuplicatesFindTheirLabelsFirst) {
  setSeed(5);
  FlashIndex index(dwta());
  auto vectors = denseVectors(200, 64, 1, 0.0f, nullptr);
  Labels labels(200);
  for (uint32_t i = 0; i < 200; i++) {
    // Labels start at 1000, so a returned position or a stray 0 cannot pass for a hit.
    labels[i] = 1000 + i;
  }
  index.addBatch(vectors, labels);
  auto queries = denseVectors(200, 64, 2, 0.02f, &vectors);
  auto [found, scores] = index.queryBatch(queries, 3, false);
  uint32_t hits = 0;
  for (uint32_t i = 0; i < 200; i++) {
    // Unpadded results may be empty, so this has to be tested before the first element is read.
    hits += !found[i].empty() && found[i][0] == labels[i];
  }
  // Hashing is approximate, so 5 misses in 200 are allowed.
  EXPECT_GE(hits, 195u);
}

TEST(FlashIndex, ArchiveAndBinaryFormsRoundTrip) {
  // A DWTA function read from its archive spans 2^(log_binsize x
  // hashes_per_table) = 2^9 values; a table made for range_pow 12 is wider.
  for (uint32_t range_pow : {9u, 12u}) {
    SCOPED_TRACE(range_pow);
    setSeed(6);
    FlashIndex index(std::make_shared<hashing::DWTAHashFunction>(
                         64, 3, 24, range_pow, 8, std::nullopt, 77),
                     4);
    auto vectors = denseVectors(50, 64, 3, 0.0f, nullptr);
    Labels labels(50);
    for (uint32_t i = 0; i < 50; i++) {
      labels[i] = i % 7;
    }
    index.addBatch(vectors, labels);
    // Taken before the second batch goes in, because the loaded copy is compared with this state
    // first.
    auto expected = index.queryBatch(vectors, 4, true);

    std::stringstream tree_bytes;
    ar::serialize(index.toArchive(), tree_bytes);
    auto from_tree = FlashIndex::fromArchive(*ar::deserialize(tree_bytes));
    EXPECT_EQ(from_tree->totalSamplesIndexed(), 50u);
    // The width must come from the saved table. Deriving it from the loaded hash function would
    // give 512 in both rounds, where the second needs 4096.
    EXPECT_EQ(from_tree->hashTable()->tableRange(), 1u << range_pow);
    EXPECT_EQ(from_tree->queryBatch(vectors, 4, true), expected);
    // The loaded index keeps growing like the original.
    from_tree->addBatch(vectors, labels);
    index.addBatch(vectors, labels);
    EXPECT_EQ(from_tree->queryBatch(vectors, 4, true),
              index.queryBatch(vectors, 4, true));
    std::stringstream again;
    ar::serialize(from_tree->toArchive(), again);
    EXPECT_NO_THROW(FlashIndex::fromArchive(*ar::deserialize(again)));

    std::stringstream binary;
    {
      // The inner scope ends the output archive before the stream is read back.
      ar::BinaryOutputArchive out(binary);
      index.save(out);
    }
    FlashIndex from_binary;
    ar::BinaryInputArchive in(binary);
    from_binary.load(in);
    // The index got the same 50 vectors twice by now, so the saved count is 100.
    EXPECT_EQ(from_binary.totalSamplesIndexed(), 100u);
    EXPECT_EQ(from_binary.queryBatch(vectors, 4, true),
              index.queryBatch(vectors, 4, true));
  }
}

TEST(FlashIndex, LoadingRefusesATableTheHashesDoNotFit) {
  auto archiveOf = [](uint32_t num_tables, uint32_t range_pow) {
    FlashIndex index(std::make_shared<hashing::DWTAHashFunction>(
        64, 3, num_tables, range_pow, 8, std::nullopt, 77));
    return index.toArchive();
  };
  auto fits = archiveOf(24, 9);
  tovel::testing::MessageCases cases;
  // Hashes up to 2^9 in a table of 2^8, and 24 hashes for 23 tables.
  for (const auto& table : {archiveOf(24, 8), archiveOf(23, 9)}) {
    // Each tree pairs the hash function of the fitting index with the table of another. Both parts
    // are valid alone, so only a check of one against the other can refuse them.
    auto map = ar::Map::make();
    map->set("hash_function", fits->get("hash_function"));
    map->set("hashtable", table->get("hashtable"));
    map->set("total_samples_indexed", ar::value(uint64_t(0)));
    // The case runs later, in expectMessages, so the lambda captures the shared pointer by value
    // to keep this round's tree alive.
    cases.emplace_back(
        [map] { FlashIndex::fromArchive(*map); },
        "FlashIndex hash table does not match its hash function.");
  }
  tovel::testing::expectMessages<std::invalid_argument>(cases);
}

TEST(FlashIndex, DamagedSavedFormsRaise) {
  setSeed(6);
  FlashIndex index(dwta(), 4);
  index.addBatch(denseVectors(20, 64, 3, 0.0f, nullptr), Labels(20, 1));

  // Objects: the hash function 1, the table 2.
  std::stringstream binary;
  {
    ar::BinaryOutputArchive out(binary);
    index.save(out);
  }
  // The table's entry now refers back to the hash function, so the bytes still parse but yield an
  // object of the wrong class.
  std::string confused = testing::referBack(binary.str(), 2, 1);
  // Guards the test itself: if the edit had changed nothing, the load below would not be tried on
  // damaged bytes.
  ASSERT_NE(confused, binary.str());
  std::istringstream in(confused, std::ios::binary);
  ar::BinaryInputArchive archive(in);
  FlashIndex from_binary;
  EXPECT_NE(testing::errorOf([&] {
              from_binary.load(archive);
            }).find("not of the expected class"),
            std::string::npos);

  auto tree = index.toArchive();
  for (const char* key :
       {"hash_function", "hashtable", "total_samples_indexed"}) {
    EXPECT_THROW(
        FlashIndex::fromArchive(*testing::withNode(*tree, key, nullptr)),
        std::runtime_error)
        << key;
  }
}

TEST(FlashIndex, FromArchiveChoosesTheHashFunctionByType) {
  auto minhash = std::make_shared<hashing::MinHash>(2, 4, 32, 9);
  FlashIndex index(minhash);
  index.addBatch({buckets(1, 2, 3)}, {5});
  auto rebuilt = FlashIndex::fromArchive(*index.toArchive());
  EXPECT_EQ(rebuilt->hashFunction()->getName(), "Minhash");
  EXPECT_EQ(rebuilt->queryBatch({buckets(1, 2, 3)}, 1, false).first[0],
            (Labels{5}));

  // The map holds nothing but the type, and the table beside it is a real one, so the expected
  // message can only be about the unknown name.
  auto fn = ar::Map::make();
  fn->set("type", ar::value(std::string("srp")));
  auto map = ar::Map::make();
  map->set("hash_function", fn);
  map->set("hashtable", index.hashTable()->toArchive());
  map->set("total_samples_indexed", ar::value(uint64_t(1)));
  try {
    FlashIndex::fromArchive(*map);
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Invalid hash function type 'srp'.");
  }
}

}  // namespace
}  // namespace velmora::search
