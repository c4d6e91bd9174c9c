/*
 * Feeds rows of user, item and date to a history block and checks both the features it returns and
 * the records it leaves in the collection. Blocks built on one collection share its histories, so
 * the scenarios use different user names to stay apart. Row order matters, since a row's features
 * come from the records of earlier rows. The last test runs a block through a featurizer to show
 * that a failing row does not stop later ones.
 */
#include <velmora/dataset/BlockList.h>
#include <velmora/dataset/TabularFeaturizer.h>
#include <velmora/dataset/blocks/UserItemHistoryBlock.h>
#include <velmora/hashing/MurmurHash.h>

#include <core/MessageCases.h>
#include <dataset/BlockRows.h>
#include <support/ErrorText.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora::dataset {
namespace {

using testing::explain;
using testing::Features;
using testing::features;
using tovel::testing::expectMessages;

constexpr uint32_t kRange = 100000;
constexpr int64_t kDay = 86400;

// Expected feature index of an item. It has to use the same third argument and the same modulus as
// the block, or the comparisons below would look for other indexes.
uint32_t h(const std::string& item) {
  return hashing::MurmurHash(item.data(), static_cast<uint32_t>(item.size()),
                             341) %
         kRange;
}

// The defaults describe a block that encodes the two items before the current row and then records
// the row's own item.
struct Options {
  uint32_t track_last_n = 2;
  bool update = true;
  bool include = false;
  std::optional<char> delimiter;
  int64_t time_lag = 0;
  PreprocessedVectorsPtr metadata;
};

// Columns: user, item, date.
std::shared_ptr<UserItemHistoryBlock> historyBlock(
    const ItemHistoryCollectionPtr& collection, const Options& o) {
  return std::make_shared<UserItemHistoryBlock>(
      0u, 1u, 2u, collection, o.track_last_n, kRange, o.update, o.include,
      o.delimiter, o.time_lag, o.metadata);
}

std::vector<std::string> items(const ItemHistory& history) {
  std::vector<std::string> out;
  for (const auto& record : history) out.push_back(record.item);
  return out;
}

TEST(UserItemHistoryBlockTest, EncodesTheLastItemsAndEvicts) {
  auto collection = std::make_shared<ItemHistoryCollection>();
  auto block = historyBlock(collection, {});
  EXPECT_EQ(block->featureDim(), kRange);
  EXPECT_FALSE(block->isDense());
  // The row's own item is not included, so a user's first row has nothing to encode.
  EXPECT_TRUE(features(*block, {"u", "d1", "1970-01-02"}).empty());
  features(*block, {"u", "d2", "1970-01-03"});
  features(*block, {"u", "d3", "1970-01-04"});
  // d4 is recorded by this row but not encoded, and d1 is already too old to count.
  EXPECT_EQ(features(*block, {"u", "d4", "1970-01-05"}),
            (Features{{h("d3"), 1.0f}, {h("d2"), 1.0f}}));
  const auto& history = collection->getHistory("u");
  // Three records stay although two are tracked: the two encoded for this row and the new one. The
  // reference stays live, so the check after the empty item reads the changed history through it.
  EXPECT_EQ(items(history), (std::vector<std::string>{"d2", "d3", "d4"}));
  EXPECT_EQ(history.back().timestamp, 4 * kDay);

  EXPECT_EQ(explain(*block, h("d3"), {"u", "", "1970-01-05"}).keyword,
            "'d3' is one of last 2 values");
  // An index that matches no tracked item gets the general wording without an item name.
  auto unmatched = explain(*block, h("d4") + 1, {"u", "", "1970-01-05"});
  EXPECT_EQ(unmatched.keyword, "One of last 2 values");
  EXPECT_EQ(unmatched.column_number, 1u);

  // An empty item adds no record but still encodes the history.
  EXPECT_EQ(features(*block, {"u", "", "1970-01-06"}).size(), 2u);
  EXPECT_EQ(items(history), (std::vector<std::string>{"d3", "d4"}));
}

TEST(UserItemHistoryBlockTest, FlagsLagAndDelimiter) {
  auto collection = std::make_shared<ItemHistoryCollection>();
  Options both;
  both.include = true;
  both.delimiter = ';';
  auto split = historyBlock(collection, both);
  // With the current row included, its split items count as history at once. Of a, b and c the
  // last two are encoded and kept.
  EXPECT_EQ(features(*split, {"v", "a;b;c", "2024-01-01"}),
            (Features{{h("c"), 1.0f}, {h("b"), 1.0f}}));
  EXPECT_EQ(items(collection->getHistory("v")),
            (std::vector<std::string>{"b", "c"}));

  Options peek;
  peek.include = true;
  peek.update = false;
  auto peeking = historyBlock(collection, peek);
  // p is encoded from the row itself, without being stored.
  EXPECT_EQ(features(*peeking, {"w", "p", "2024-01-01"}),
            (Features{{h("p"), 1.0f}}));
  EXPECT_TRUE(collection->getHistory("w").empty());

  // Records younger than the lag are kept for later rows.
  Options lagged;
  lagged.track_last_n = 5;
  lagged.time_lag = 2 * kDay;
  auto lag = historyBlock(collection, lagged);
  features(*lag, {"x", "a", "2024-01-01"});
  features(*lag, {"x", "b", "2024-01-02"});
  // On 3 January with a lag of two days, a is exactly two days old and counts, while b is one day
  // old and does not.
  EXPECT_EQ(features(*lag, {"x", "c", "2024-01-03"}),
            (Features{{h("a"), 1.0f}}));
  EXPECT_EQ(items(collection->getHistory("x")),
            (std::vector<std::string>{"a", "b", "c"}));

  Options none;
  none.track_last_n = 0;
  auto nothing = historyBlock(collection, none);
  features(*nothing, {"z", "a", "2024-01-01"});
  features(*nothing, {"z", "b", "2024-01-02"});
  // Tracking zero items gives no features, yet the rows are still recorded.
  EXPECT_TRUE(features(*nothing, {"z", "c", "2024-01-03"}).empty());
  EXPECT_EQ(items(collection->getHistory("z")),
            (std::vector<std::string>{"b", "c"}));

  // Dates before 1970 give negative timestamps. 1968 is a leap year, so the distance is 366 + 365
  // = 731 days.
  features(*lag, {"y", "old", "1968-01-01"});
  EXPECT_EQ(collection->getHistory("y").front().timestamp, -731 * kDay);

  expectMessages<std::invalid_argument>({
      {[&] { historyBlock(nullptr, {}); },
       "UserItemHistoryBlock needs an item history collection."},
      {[&] {
         // Built directly, because historyBlock passes kRange and could not give a range of 0.
         UserItemHistoryBlock(0u, 1u, 2u, collection, 1, 0, true, false,
                              std::nullopt, 0);
       },
       "UserItemHistoryBlock needs an item_hash_range greater than 0."},
      {[&] { features(*lag, {"x", "a", "01/02/2024"}); },
       "Failed to parse the string '01/02/2024'. Expected a timestamp "
       "string in the '%Y-%m-%d' format."},
  });
  // The unreadable date is refused before the history of x changes.
  EXPECT_EQ(items(collection->getHistory("x")),
            (std::vector<std::string>{"a", "b", "c"}));
}

TEST(UserItemHistoryBlockTest, OverflowingMetadataFailsOutsideTheLock) {
  std::unordered_map<std::string, TovelVector> vectors;
  vectors["a"] = TovelVector::makeDenseVector({0.1f, 0.2f, 0.3f});
  vectors["b"] = TovelVector::makeDenseVector({0.4f, 0.5f, 0.6f});
  Options o;
  o.include = true;
  o.delimiter = ';';
  o.metadata = std::make_shared<PreprocessedVectors>(std::move(vectors), 3);
  auto collection = std::make_shared<ItemHistoryCollection>();
  auto block = historyBlock(collection, o);
  // With metadata the dimension is the vector length, not the hash range.
  EXPECT_EQ(block->featureDim(), 3u);
  EXPECT_EQ(explain(*block, 0, {"u", "a", "2024-01-01"}).keyword,
            "Metadata of previously seen item.");

  TabularFeaturizer featurizer({BlockList({block})}, false, ',', true);
  // The later row uses a fresh user in each round, since a second b in one history would bring two
  // vectors and overflow as well. A lock left held by the failure would block that row.
  for (int round = 0; round < 3; round++) {
    // Row u splits into a and b with 3 values each, so the first value of the second vector is the
    // fourth in a segment of 3.
    EXPECT_EQ(velmora::testing::errorOf([&] {
                featurizer.featurize({"u,a;b,2024-01-01", "v,a,2024-01-01"});
              }),
              "[SegmentedSparseFeatureVector::addDenseFeatureToSegment] "
              "Adding 4-th dense feature to vector segment with dim = 3");
    // The lock is free again: later rows run.
    auto batches = featurizer.featurize(
        {"w" + std::to_string(round) + ",b,2024-01-02"});
    auto vector = batches[0][0];
    EXPECT_EQ(std::vector<float>(vector.activations,
                                 vector.activations + vector.len),
              (std::vector<float>{0.4f, 0.5f, 0.6f}));
  }
}

}  // namespace
}  // namespace velmora::dataset
