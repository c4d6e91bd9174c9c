/*
 * Tests similarity scoring between sets of embeddings, from the bucket tables of one document up
 * to an array of documents. An embedding is reduced to one hash per table; a query embedding's
 * best match is the highest number of tables in which it shares a bucket with one document
 * embedding, and a similarity table turns that count into a score. Expected values come from
 * brute-force comparison, an exact byte layout and a stub hash that puts embeddings in chosen
 * buckets. The byte-matching kernels are also checked on their own.
 */
#include "search/RandomEmbeddings.h"

#include <velmora/archive/BinaryArchives.h>
#include <velmora/hashing/FastSRP.h>
#include <velmora/search/MaxSimIndex.h>
#include <velmora/search/MaxSimKernels.h>
#include <velmora/utils/Exceptions.h>

#include <gtest/gtest.h>

#include <algorithm>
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
  // Ids wrap around when a vector has fewer of them than there are tables, and the weights are
  // ignored. Ids are not reduced to the range, so tests must pass ids below it; an empty vector
  // would make t % length divide by zero.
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

  // Hashes are listed by embedding: 0 has (1, 3), 1 has (1, 0) and 2 has (2, 3). Bucket b of a
  // table owns the positions from offset b up to offset b + 1, so in table 0 the offsets 0 and 2
  // give bucket 1 the embeddings 0 and 1.
  const std::vector<uint8_t> data = {
      0, 0, 2, 3, 3,  // table 0 offsets: buckets 1 (x2) and 2
      0, 1, 1, 1, 3,  // table 1 offsets: buckets 0 and 3 (x2)
      0, 1, 2,        // table 0 positions
      1, 0, 2};       // table 1 positions
  std::ostringstream expected(std::ios::binary);
  {
    ar::BinaryOutputArchive archive(expected);
    // The header holds the range, the embedding count, the table count, the number of offsets, 2 *
    // (4 + 1) = 10, and the byte count, 10 + 2 * 3 = 16. The integer widths are part of the
    // layout, so changing one changes the saved form.
    archive(uint32_t{4}, uint8_t{3}, uint32_t{2}, uint64_t{10},
            uint64_t{data.size()});
    archive(cereal::binary_data(data.data(), data.size()));
  }
  EXPECT_EQ(bytesOf(document), expected.str());
  EXPECT_EQ(document.inconsistency(2, 4), "");

  // Hashes for 4 buckets run from 0 to 3, so the 4 given for table 1 is refused, not wrapped.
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
  // With no embeddings there are no hashes to read, so a null pointer is accepted.
  MaxSimIndex<uint8_t> empty(3, 8, 0, nullptr);

  struct Case {
    std::vector<uint32_t> query;
    float expected;
  };
  // In the fourth case (7, 5, 6) equals embedding 2 and gives 3, while (0, 1, 6) meets embeddings
  // 0 and 1 in two tables each and gives 2: the best count is taken, and counts are not added
  // across embeddings.
  const std::vector<Case> cases = {
      {{0, 1, 2}, 3},             // equals embedding 0
      {{0, 5, 3}, 2},             // embedding 1 in two tables
      {{4, 3, 3}, 0},             // no collision
      {{7, 5, 6, 0, 1, 6}, 3 + 2},  // two query embeddings
      {{}, 0},
  };
  for (const auto& c : cases) {
    uint32_t m = static_cast<uint32_t>(c.query.size() / 3);
    MaxSimQuery query(c.query.data(), m, 3, 8);
    // The scratch is built from the query and serves both documents in turn, so the first score
    // must leave nothing in it that alters the second.
    MaxSimScratch scratch(query);
    EXPECT_EQ(document.score(query, scratch, identity), c.expected);
    EXPECT_EQ(empty.score(query, scratch, identity), 0.0f);
  }
}

TEST(MaxSimIndex, ScoreCountsCollisionsAsADirectComparisonOfHashesDoes) {
  // Few distinct hashes make crowded buckets; table counts on and off the
  // kernels' block width; ranges up to a byte and past it, where the
  // document's own bucket codes stand in for the hashes; more query
  // embeddings than a document holds.
  struct Case {
    uint32_t num_tables;
    uint32_t range;
    std::vector<uint32_t> hashes;  // the values drawn from
  };
  const std::vector<Case> cases = {
      {8, 4, {0, 1, 2, 3}},
      {32, 256, {0, 1, 254, 255}},
      {64, 16, {3, 7, 15}},
      {41, 1000, {0, 1, 500, 999}},
      {70, 70000, {0, 69999}},
  };
  std::mt19937 gen(3);
  for (const auto& c : cases) {
    std::vector<float> identity(c.num_tables + 1);
    for (uint32_t i = 0; i <= c.num_tables; i++) {
      identity[i] = float(i);
    }
    auto draw = [&] { return c.hashes[gen() % c.hashes.size()]; };
    // 0 covers a document without embeddings, and 255 is the largest count a uint8_t holds.
    for (uint32_t n : {0u, 1u, 5u, 40u, 255u}) {
      std::vector<uint32_t> doc(n * c.num_tables);
      std::vector<uint32_t> hashes(70 * c.num_tables);
      std::generate(doc.begin(), doc.end(), draw);
      std::generate(hashes.begin(), hashes.end(), draw);
      MaxSimIndex<uint8_t> document(c.num_tables, c.range, uint8_t(n),
                                    doc.data());
      MaxSimQuery query(hashes.data(), 70, c.num_tables, c.range);
      MaxSimScratch scratch(query);
      // The sums are whole numbers of at most 70 * 70 = 4900, exact in float, so the comparison
      // needs no tolerance.
      float expected = 0.0f;
      for (uint32_t q = 0; q < 70; q++) {
        uint32_t best = 0;
        for (uint32_t p = 0; p < n; p++) {
          uint32_t same = 0;
          for (uint32_t t = 0; t < c.num_tables; t++) {
            same += hashes[q * c.num_tables + t] == doc[p * c.num_tables + t];
          }
          best = std::max(best, same);
        }
        expected += float(best);
      }
      EXPECT_EQ(document.score(query, scratch, identity), expected)
          << c.num_tables << " tables, range " << c.range << ", " << n;
    }
  }
}

TEST(MaxSimKernels, EveryKernelCountsTheBestRowMatch) {
  std::mt19937 gen(5);
  for (uint64_t stride : {32u, 64u, 96u}) {
    const uint64_t num_rows = 9;
    std::vector<uint8_t> queries(4 * stride);
    std::vector<uint8_t> rows(num_rows * stride);
    // Mostly equal bytes, so that counts spread over the whole row.
    for (auto& byte : queries) {
      byte = gen() % 3;
    }
    for (auto& byte : rows) {
      byte = gen() % 3;
    }
    std::vector<uint32_t> expected(4);
    for (uint64_t q = 0; q < 4; q++) {
      for (uint64_t p = 0; p < num_rows; p++) {
        uint32_t same = 0;
        for (uint64_t i = 0; i < stride; i++) {
          same += queries[q * stride + i] == rows[p * stride + i];
        }
        expected[q] = std::max(expected[q], same);
      }
    }
    const auto kernels = maxsim::supportedKernels();
    ASSERT_EQ(kernels.front(), maxsim::kernelName());
    for (const auto& kernel : kernels) {
      // 99 is more than the longest row, 96 bytes, can match, so a kernel that keeps the old value
      // or takes the larger of the two fails.
      std::vector<uint32_t> best(4, 99);
      maxsim::bestMatchesWith(kernel, queries.data(), 4, rows.data(),
                              num_rows, stride, best.data());
      EXPECT_EQ(best, expected) << kernel << " " << stride;
      // With no rows the results must be written as 0, not left over from the call before.
      maxsim::bestMatchesWith(kernel, queries.data(), 4, rows.data(), 0,
                              stride, best.data());
      EXPECT_EQ(best, std::vector<uint32_t>(4, 0)) << kernel;
    }
  }
  EXPECT_THROW(maxsim::bestMatchesWith("none", nullptr, 0, nullptr, 0, 32,
                                       nullptr),
               std::invalid_argument);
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
      // This is (c / L) ^ (1 / 3), for example 0.5 for 4 of 32 tables. At c = 0 logf gives minus
      // infinity, which expf turns into 0. The equality is exact, so the reciprocals and the order
      // of steps matter.
      EXPECT_EQ(table[c], expf(logf(float(c) * r_tables) * r_hashes));
      if (c > 0) {
        EXPECT_GT(table[c], table[c - 1]);
      }
    }
    EXPECT_EQ(table[0], 0.0f);
    // 1 / 41 is not exact in float, so 41 of 41 may end one step below 1. 1 / 32 is exact, and the
    // array of 32 tables below must reach 1.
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
  // Scores follow the order of the ids given, so the repeated 0 is answered twice. The document
  // without embeddings keeps its id and scores 0.
  auto scores = array.scoreDocuments(query, {0, 1, 2, 0});
  ASSERT_EQ(scores.size(), 4u);
  EXPECT_EQ(scores[0], 1.0f);
  EXPECT_EQ(scores[1], 0.0f);
  EXPECT_LT(scores[2], 1.0f);
  EXPECT_EQ(scores[3], 1.0f);
  EXPECT_TRUE(array.scoreDocuments(query, {}).empty());

  // 3 is one past the last document. An empty query is refused as well: a mean over no embeddings
  // has no value.
  EXPECT_THROW(array.scoreDocuments(query, {3}), std::out_of_range);
  EXPECT_THROW(array.scoreDocuments({}, {0}), std::invalid_argument);
}

TEST(MaxSimIndexArray, OnlyTheFirstEmbeddingsUpToTheCapAreIndexed) {
  MaxSimIndexArray<uint8_t> array(std::make_unique<StubHash>(2, 8), 1, 2);
  EXPECT_EQ(array.maxEmbeddingsPerDoc(), 2);
  MaxSimIndexArray<uint8_t> clamped(std::make_unique<StubHash>(2, 8), 1,
                                    100000);
  // A cap beyond what uint8_t can count is lowered to 255, not refused.
  EXPECT_EQ(clamped.maxEmbeddingsPerDoc(), 255);

  EXPECT_EQ(array.addDocument({inBuckets({1, 1}), inBuckets({2, 2}),
                               inBuckets({3, 3})}),
            0u);
  // Similarity table for K = 1, L = 2: 0, 0.5, 1.
  EXPECT_EQ(array.scoreDocuments({inBuckets({2, 2})}, {0})[0], 1.0f);
  // The third embedding is past the cap of 2, so nothing held by the document shares a bucket with
  // it.
  EXPECT_EQ(array.scoreDocuments({inBuckets({3, 3})}, {0})[0], 0.0f);
}

}  // namespace
}  // namespace velmora::search
