#include "search/RandomEmbeddings.h"

#include <velmora/archive/BinaryArchives.h>
#include <velmora/hashing/FastSRP.h>
#include <velmora/search/MaxSimIndex.h>
#include <velmora/utils/Exceptions.h>

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <sstream>

namespace velmora::search {
namespace {

using testing::randomDense;
// Table t's bucket is the vector's t-th id: tests place embeddings in
// exactly the buckets they want. Dense vectors cannot be hashed.
class StubHash final : public hashing::HashFunction {
 public:
  StubHash(uint32_t num_tables, uint32_t range)
      : HashFunction(num_tables, range) {}
  void hashSingleSparse(const uint32_t* indices, const float*, uint32_t length,
                        uint32_t* output) const final {
    for (uint32_t t = 0; t < _num_tables; t++) {
      output[t] = indices[t % length];
    }
  }
  void hashSingleDense(const float*, uint32_t, uint32_t*) const final {
    throw exceptions::NotImplemented("no dense form");
  }
  std::unique_ptr<HashFunction> copyWithNewSeeds() const final {
    return std::make_unique<StubHash>(_num_tables, _range);
  }
  std::string getName() const final { return "stub"; }
};

TovelVector inBuckets(std::vector<uint32_t> buckets) {
  return TovelVector::makeSparseVector(
      buckets, std::vector<float>(buckets.size(), 1.0f));
}

std::string bytesOf(const MaxSimIndex<uint8_t>& document) {
  std::ostringstream out(std::ios::binary);
  ar::BinaryOutputArchive archive(out);
  document.save(archive);
  return out.str();
}

TEST(MaxSimIndex, BucketTablesHoldRunningCountsThenPositionsByBucket) {
  // Embedding j's hashes in tables 0 and 1, 4 buckets each.
  const std::vector<uint32_t> hashes = {1, 3, 1, 0, 2, 3};
  MaxSimIndex<uint8_t> document(2, 4, 3, hashes.data());

  const std::vector<uint8_t> data = {
      0, 0, 2, 3, 3,  // table 0 offsets: buckets 1 (x2) and 2
      0, 1, 1, 1, 3,  // table 1 offsets: buckets 0 and 3 (x2)
      0, 1, 2,        // table 0 positions
      1, 0, 2};       // table 1 positions
  std::ostringstream expected(std::ios::binary);
  {
    ar::BinaryOutputArchive archive(expected);
    archive(uint32_t{4}, uint8_t{3}, uint32_t{2}, uint64_t{10},
            uint64_t{data.size()});
    archive(cereal::binary_data(data.data(), data.size()));
  }
  EXPECT_EQ(bytesOf(document), expected.str());
  EXPECT_EQ(document.inconsistency(2, 4), "");

  const std::vector<uint32_t> wild = {1, 4};
  EXPECT_THROW(MaxSimIndex<uint8_t>(2, 4, 1, wild.data()), std::out_of_range);
}

TEST(MaxSimIndex, ScoreSumsTheBestCollisionCountOfEachQueryEmbedding) {
  // An identity table makes the score the sum of best counts.
  const std::vector<float> identity = {0, 1, 2, 3};
  const std::vector<uint32_t> doc = {0, 1, 2,  // embedding 0
                                     0, 5, 6,  // embedding 1
                                     7, 5, 6};
  MaxSimIndex<uint8_t> document(3, 8, 3, doc.data());
  MaxSimIndex<uint8_t> empty(3, 8, 0, nullptr);
  std::vector<uint32_t> counts(MaxSimIndex<uint8_t>::scratchSize(3));

  struct Case {
    std::vector<uint32_t> query;
    float expected;
  };
  const std::vector<Case> cases = {
      {{0, 1, 2}, 3},             // equals embedding 0
      {{0, 5, 3}, 2},             // embedding 1 in two tables
      {{4, 3, 3}, 0},             // no collision
      {{7, 5, 6, 0, 1, 6}, 3 + 2},  // two query embeddings
      {{}, 0},
  };
  for (const auto& c : cases) {
    uint32_t m = static_cast<uint32_t>(c.query.size() / 3);
    EXPECT_EQ(document.score(c.query.data(), m, counts.data(), identity),
              c.expected);
    EXPECT_EQ(empty.score(c.query.data(), m, counts.data(), identity), 0.0f);
  }
}

TEST(MaxSimIndex, ScoreCountsCollisionsAsADirectComparisonOfHashesDoes) {
  // Few buckets make crowded ones; more query embeddings than one block.
  const uint32_t num_tables = 8;
  const uint32_t range = 4;
  std::mt19937 gen(3);
  std::vector<float> identity(num_tables + 1);
  for (uint32_t c = 0; c <= num_tables; c++) {
    identity[c] = float(c);
  }
  for (uint32_t n : {1u, 5u, 40u}) {
    std::vector<uint32_t> doc(n * num_tables);
    std::vector<uint32_t> query(70 * num_tables);
    for (auto& hash : doc) {
      hash = gen() % range;
    }
    for (auto& hash : query) {
      hash = gen() % range;
    }
    MaxSimIndex<uint8_t> document(num_tables, range, n, doc.data());
    std::vector<uint32_t> counts(MaxSimIndex<uint8_t>::scratchSize(n));
    float expected = 0.0f;
    for (uint32_t q = 0; q < 70; q++) {
      uint32_t best = 0;
      for (uint32_t p = 0; p < n; p++) {
        uint32_t same = 0;
        for (uint32_t t = 0; t < num_tables; t++) {
          same += query[q * num_tables + t] == doc[p * num_tables + t];
        }
        best = std::max(best, same);
      }
      expected += float(best);
    }
    EXPECT_EQ(document.score(query.data(), 70, counts.data(), identity),
              expected);
  }
}

TEST(MaxSimIndexArray, SimilarityTableIsTheRootOfTheCollisionFraction) {
  for (uint32_t num_tables : {32u, 41u}) {
    MaxSimIndexArray<uint8_t> array(
        std::make_unique<hashing::FastSRP>(8, 3, num_tables, 4294967295u, 1),
        3, 255);
    const auto& table = array.similarityTable();
    ASSERT_EQ(table.size(), num_tables + 1);
    const float r_tables = 1.0f / float(num_tables);
    const float r_hashes = 1.0f / 3.0f;
    for (uint32_t c = 0; c <= num_tables; c++) {
      EXPECT_EQ(table[c], expf(logf(float(c) * r_tables) * r_hashes));
      if (c > 0) {
        EXPECT_GT(table[c], table[c - 1]);
      }
    }
    EXPECT_EQ(table[0], 0.0f);
    EXPECT_GE(table[num_tables], std::nextafter(1.0f, 0.0f));
    EXPECT_LE(table[num_tables], 1.0f);
  }
  MaxSimIndexArray<uint8_t> power_of_two(
      std::make_unique<hashing::FastSRP>(8, 3, 32, 4294967295u, 1), 3, 255);
  EXPECT_EQ(power_of_two.similarityTable()[32], 1.0f);
}

TEST(MaxSimIndexArray, ScoresAreMeansOfBestSimilaritiesPerDocument) {
  MaxSimIndexArray<uint8_t> array(
      std::make_unique<hashing::FastSRP>(16, 4, 32, 4294967295u, 7), 4, 255);
  auto doc = randomDense(6, 16, 1);
  auto other = randomDense(5, 16, 2);
  EXPECT_EQ(array.addDocument(doc), 0u);
  EXPECT_EQ(array.addDocument({}), 1u);
  EXPECT_EQ(array.addDocument(other), 2u);

  // Every query embedding is held by document 0, so it scores exactly 1.
  std::vector<TovelVector> query(doc.begin(), doc.begin() + 3);
  auto scores = array.scoreDocuments(query, {0, 1, 2, 0});
  ASSERT_EQ(scores.size(), 4u);
  EXPECT_EQ(scores[0], 1.0f);
  EXPECT_EQ(scores[1], 0.0f);
  EXPECT_LT(scores[2], 1.0f);
  EXPECT_EQ(scores[3], 1.0f);
  EXPECT_TRUE(array.scoreDocuments(query, {}).empty());

  EXPECT_THROW(array.scoreDocuments(query, {3}), std::out_of_range);
  EXPECT_THROW(array.scoreDocuments({}, {0}), std::invalid_argument);
}

TEST(MaxSimIndexArray, OnlyTheFirstEmbeddingsUpToTheCapAreIndexed) {
  MaxSimIndexArray<uint8_t> array(std::make_unique<StubHash>(2, 8), 1, 2);
  EXPECT_EQ(array.maxEmbeddingsPerDoc(), 2);
  MaxSimIndexArray<uint8_t> clamped(std::make_unique<StubHash>(2, 8), 1,
                                    100000);
  EXPECT_EQ(clamped.maxEmbeddingsPerDoc(), 255);

  EXPECT_EQ(array.addDocument({inBuckets({1, 1}), inBuckets({2, 2}),
                               inBuckets({3, 3})}),
            0u);
  // Similarity table for K = 1, L = 2: 0, 0.5, 1.
  EXPECT_EQ(array.scoreDocuments({inBuckets({2, 2})}, {0})[0], 1.0f);
  EXPECT_EQ(array.scoreDocuments({inBuckets({3, 3})}, {0})[0], 0.0f);
}

}  // namespace
}  // namespace velmora::search
