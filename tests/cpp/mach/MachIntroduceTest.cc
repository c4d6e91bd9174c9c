#include <velmora/core/ops/FullyConnected.h>
#include <velmora/core/sampling/MachNeuronIndex.h>
#include <velmora/utils/Random.h>

#include <core/MessageCases.h>
#include <mach/MachTesting.h>

#include <gtest/gtest.h>

#include <algorithm>

namespace velmora::mach {
namespace {

using namespace testing;

using Rows = GatheredScores::mapped_type;

// One row in which bucket b of 0 .. n-1 scores n - b.
Rows descending(uint32_t n) {
  std::vector<std::pair<float, uint32_t>> row;
  for (uint32_t b = 0; b < n; b++) {
    row.emplace_back(static_cast<float>(n - b), b);
  }
  return {row};
}

// Puts sizes[b] new ids into bucket b; their other six buckets are 14..19.
void fill(dataset::mach::MachIndex& index, const std::vector<uint32_t>& sizes) {
  uint32_t id = 1000;
  for (uint32_t b = 0; b < sizes.size(); b++) {
    for (uint32_t n = 0; n < sizes[b]; n++) {
      index.insert(id++, {b, 14, 15, 16, 17, 18, 19});
    }
  }
}

TEST(MachIntroduceTest, LoadThresholdIsCeilingInSixtyFourBits) {
  EXPECT_EQ(MachRetriever::loadThreshold(50, 8, 10, 2), 2u);
  EXPECT_EQ(MachRetriever::loadThreshold(50, 8, 0, 50), 8u);
  EXPECT_EQ(MachRetriever::loadThreshold(0, 8, 10, 2), 0u);
  // 1000 * 5e6 wraps in 32 bits.
  EXPECT_EQ(MachRetriever::loadThreshold(100, 1000, 5000000, 0), 50000000u);
}

TEST(MachIntroduceTest, BucketChoice) {
  auto retriever = smallConfig(20, 7).build();
  auto& index = *retriever->index();

  // Without sorting: the model's five best, then two random buckets.
  auto chosen = retriever->sampleBuckets(descending(7), 7, 0, 2, false, false);
  ASSERT_EQ(chosen.size(), 7u);
  EXPECT_EQ(std::vector<uint32_t>(chosen.begin(), chosen.begin() + 5),
            (std::vector<uint32_t>{0, 1, 2, 3, 4}));

  // Ten best considered, the seven least filled taken, equal fills in the
  // model's order.
  fill(index, {3, 0, 2, 0, 1, 0, 0, 5, 0, 0});
  chosen = retriever->sampleBuckets(descending(12), 10, 0, 0, false, false);
  EXPECT_EQ(chosen, (std::vector<uint32_t>{1, 3, 5, 6, 8, 9, 4}));

  // With balancing every bucket below the threshold (2) comes first: 0..4
  // and 14..19 are at or above it.
  index.clear();
  fill(index, {2, 2, 2, 2, 2, 1});
  chosen = retriever->sampleBuckets(descending(20), 20, 2, 0, true, false);
  EXPECT_EQ(chosen, (std::vector<uint32_t>{5, 6, 7, 8, 9, 10, 11}));
  // Balanced random draws land below the threshold too.
  chosen = retriever->sampleBuckets(descending(20), 20, 2, 2, true, false);
  EXPECT_EQ(std::vector<uint32_t>(chosen.begin(), chosen.begin() + 5),
            (std::vector<uint32_t>{5, 6, 7, 8, 9}));
  for (size_t i = 5; i < 7; i++) {
    EXPECT_GE(chosen[i], 5u);
    EXPECT_LE(chosen[i], 13u);
  }
  // Sorted random draws compete with the model's buckets.
  chosen = retriever->sampleBuckets(descending(20), 20, 2, 7, true, true);
  EXPECT_EQ(chosen.size(), 7u);
}

// With every bucket below the load threshold of 1 (an empty index), the
// balancing order and the order by fill agree, so introducing with balancing
// (every bucket a candidate, rows summed per bucket) must choose what the
// tally of every row's full ranking chooses without it.
TEST(MachIntroduceTest, BalancingOverAllBucketsMatchesTheFullTally) {
  std::vector<std::string> texts;
  std::vector<uint32_t> ids;
  for (uint32_t d = 0; d < 6; d++) {
    std::string text;
    for (uint32_t w = 0; w < 40; w++) {
      text += "w" + std::to_string((d * 7 + w * 3) % 23) +
              (w % 9 == 8 ? ". " : " ");
    }
    texts.push_back(text);
    ids.push_back(10 + d);
  }
  auto chunk = documents(texts, ids);
  std::vector<std::vector<uint32_t>> chosen;
  for (bool balancing : {true, false}) {
    setSeed(5);
    auto built = smallConfig(50, 3).build();
    auto& retriever = *built;
    // A sorted random draw adds to one candidate's count.
    retriever.introduce(stream({chunk}), {}, {"text"}, true, 50, 1,
                        balancing, true);
    std::vector<uint32_t> all;
    for (uint32_t id : ids) {
      auto hashes = retriever.index()->getHashes(id);
      all.insert(all.end(), hashes.begin(), hashes.end());
    }
    chosen.push_back(all);
  }
  EXPECT_EQ(chosen[0], chosen[1]);
}

TEST(MachIntroduceTest, SamplingFollowsHowFullTheIndexIs) {
  auto retriever = MachConfig()
                       .textCol("text")
                       .idCol("id")
                       .nHashes(1)
                       .embDim(4)
                       .textFeatureDim(100)
                       .build();
  auto layer = std::dynamic_pointer_cast<tovel::FullyConnected>(
                   retriever->model()->computationOrder().back()->op())
                   ->kernel();
  auto& index = *retriever->index();
  uint32_t id = 0;
  auto fillTo = [&](uint32_t filled) {
    while (index.nonemptyBuckets().size() < filled) {
      index.insert(id, {id});
      id++;
    }
  };

  fillTo(300);
  // Nothing to introduce: the sampling stays as it is.
  retriever->introduce(stream({}), {}, {"text"}, true, std::nullopt, 0, true,
                       false);
  EXPECT_FLOAT_EQ(layer->sparsity(), 0.005f);

  retriever->updateSamplingStrategy();
  EXPECT_FLOAT_EQ(layer->sparsity(), 0.006f);
  EXPECT_NE(std::dynamic_pointer_cast<tovel::MachNeuronIndex>(
                layer->neuronIndex()),
            nullptr);

  fillTo(600);
  retriever->updateSamplingStrategy();
  EXPECT_FLOAT_EQ(layer->sparsity(), 0.005f);
  EXPECT_EQ(std::dynamic_pointer_cast<tovel::MachNeuronIndex>(
                layer->neuronIndex()),
            nullptr);
  EXPECT_NE(layer->neuronIndex(), nullptr);
}

TEST(MachIntroduceTest, DocumentsWithoutTextAreRefused) {
  auto retriever = smallConfig(50, 3).build();
  const std::string message = "Document 4 has no text to introduce.";
  tovel::testing::expectMessages<std::invalid_argument>({
      // Alone, beside another without text, and beside one with text.
      {[&] {
         retriever->introduce(stream({documents({""}, {4})}), {}, {"text"},
                              true, std::nullopt, 0, true, false);
       },
       message},
      {[&] {
         retriever->introduce(stream({documents({"", ""}, {4, 5})}), {},
                              {"text"}, true, std::nullopt, 0, true, false);
       },
       message},
      {[&] {
         retriever->introduce(stream({documents({"", "some words"}, {4, 5})}),
                              {}, {"text"}, true, std::nullopt, 0, true, false);
       },
       message},
      // No text columns: no document has text.
      {[&] {
         retriever->introduce(stream({documents({"some words"}, {4})}), {}, {},
                              true, std::nullopt, 0, true, false);
       },
       message},
  });
  EXPECT_EQ(retriever->index()->numEntities(), 0u);

  // A chunk without documents has nothing to introduce.
  retriever->introduce(stream({documents({}, {})}), {}, {}, true, std::nullopt,
                       0, true, false);
  EXPECT_EQ(retriever->index()->numEntities(), 0u);
}

TEST(MachFeedbackTest, RepeatRowsKeepsEachRowTogether) {
  auto table = documents({"a", "b"}, {1, 2});
  auto repeated = repeatRows(table, 3);
  auto texts = repeated.getValueColumn<std::string>("text");
  std::vector<std::string> got;
  for (size_t i = 0; i < repeated.numRows(); i++) got.push_back(texts->value(i));
  EXPECT_EQ(got, (std::vector<std::string>{"a", "a", "a", "b", "b", "b"}));
  EXPECT_EQ(repeatRows(table, 0).numRows(), 0u);
}

TEST(MachFeedbackTest, AssociationRowsCarryTheSourceAndZeroIds) {
  auto retriever = smallConfig(50, 3).build();
  retriever->train(stream({documents({"red apples", "blue skies", "green"},
                                     {1, 2, 3})}),
                   0.01f, 1, {}, {}, quiet());
  auto sources = documents({"first source", "second source"}, {0, 0});
  auto targets = documents({"red apples", "blue skies"}, {0, 0});
  retriever->associate(sources, targets, 4, 3, 0, 1, true, 0.01f, 8);

  ASSERT_EQ(sources.numRows(), 6u);
  auto texts = sources.getValueColumn<std::string>("text");
  auto ids = sources.getValueColumn<uint32_t>("id");
  auto buckets = sources.getArrayColumn<uint32_t>(MachRetriever::kBuckets);
  const auto& filled = retriever->index()->nonemptyBuckets();
  for (size_t i = 0; i < 6; i++) {
    EXPECT_EQ(texts->value(i), i < 3 ? "first source" : "second source");
    EXPECT_EQ(ids->value(i), 0u);
    EXPECT_EQ(buckets->row(i).size(), 4u);
    for (uint32_t bucket : buckets->row(i)) {
      EXPECT_TRUE(filled.count(bucket));
    }
  }
}

}  // namespace
}  // namespace velmora::mach
