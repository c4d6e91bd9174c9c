/*
 * Builds input blocks from small column maps and checks which block types come back, in what order
 * and over which columns. The helpers at the top make column types and read blocks back by cast
 * and column name. The non-temporal tests look at plain columns, while the temporal ones pass in a
 * TemporalHistories object that the builder fills and that a later build over the same object
 * reuses. That reuse is how a labelled and an inference set of blocks come to share what has been
 * recorded. The last test pins the error texts and the order in which bad configurations are
 * noticed.
 */
#include <velmora/automl/TabularBlocks.h>
#include <velmora/dataset/blocks/DateBlock.h>
#include <velmora/dataset/blocks/MetadataCategoricalBlock.h>
#include <velmora/dataset/blocks/TabularHashFeatures.h>
#include <velmora/dataset/blocks/TextBlock.h>

#include <core/MessageCases.h>
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace velmora::automl {
namespace {

using tovel::testing::expectMessages;
using Blocks = std::vector<dataset::BlockPtr>;

template <typename T>
std::shared_ptr<T> as(const dataset::BlockPtr& block) {
  // A block of another type gives a null pointer rather than an exception, so the cast doubles as
  // the type check. Tests assert on the result before they dereference it.
  return std::dynamic_pointer_cast<T>(block);
}

// Keeps the order in which the block reports its columns, so comparing the result with a literal
// vector checks order as well as membership.
std::vector<std::string> names(const dataset::BlockPtr& block) {
  std::vector<std::string> out;
  for (auto* column : block->columnIdentifiers()) {
    out.push_back(column->name());
  }
  return out;
}

// A delimiter or metadata changes which blocks a column gets: a plain column joins the tabular
// hash, whereas the ';' column with metadata below ends up in a text block and a metadata block.
// The config just names "meta.csv"; no test here writes such a file, and vectors are handed to the
// builder directly.
DataTypePtr categorical(std::optional<char> delimiter = std::nullopt,
                        bool with_metadata = false) {
  auto metadata = with_metadata
                      ? std::make_shared<CategoricalMetadataConfig>(
                            "meta.csv", "id", ColumnDataTypes{})
                      : nullptr;
  return std::make_shared<CategoricalDataType>(delimiter, metadata);
}

DataTypePtr numerical() {
  return std::make_shared<NumericalDataType>(std::make_pair(0.0, 10.0));
}

// Passes "target" as the excluded column on every call, which is why a "target" entry in the types
// must not turn up in any block's names.
Blocks nonTemporal(const ColumnDataTypes& types,
                   const TemporalRelationships& relationships = {},
                   const MetadataVectors& vectors = {}) {
  return makeNonTemporalBlocks(types, {"target"}, relationships, vectors,
                               TabularOptions());
}

TEST(TabularBlocksTest, PerColumnBlocksInNameOrderThenTabularHash) {
  Blocks blocks = nonTemporal({{"C", std::make_shared<TextDataType>()},
                               {"A", categorical()},
                               {"B", numerical()},
                               {"target", categorical()}});
  // Of the four columns "target" is excluded, C gets a text block of its own, and A and B share
  // the closing hash block, which makes two.
  ASSERT_EQ(blocks.size(), 2u);
  ASSERT_TRUE(as<dataset::TextBlock>(blocks[0]));
  EXPECT_EQ(names(blocks[0]), std::vector<std::string>{"C"});
  ASSERT_TRUE(as<dataset::TabularHashFeatures>(blocks[1]));
  EXPECT_EQ(names(blocks[1]), (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(blocks[0]->featureDim(), kUnreducedDim);

  // The hash block is appended even when no column is left for it, so the result is one block with
  // no names instead of an empty list.
  Blocks target_only = nonTemporal({{"target", categorical()}});
  ASSERT_EQ(target_only.size(), 1u);
  EXPECT_TRUE(names(target_only[0]).empty());

  // The map holds no vectors, just the dimension 7. The metadata block must therefore take its
  // feature dimension from the object and not from a stored entry.
  auto vectors = std::make_shared<dataset::PreprocessedVectors>(
      std::unordered_map<std::string, TovelVector>{}, 7);
  Blocks with_metadata =
      nonTemporal({{"m", categorical(';', true)}, {"d", std::make_shared<DateDataType>()}},
                  {}, {{"m", vectors}});
  // Traced by name order: "d" gives the date block, "m" gives the metadata block and then the text
  // block for its delimiter, and the empty hash block closes the list, so four.
  ASSERT_EQ(with_metadata.size(), 4u);
  EXPECT_TRUE(as<dataset::DateBlock>(with_metadata[0]));
  ASSERT_TRUE(as<dataset::MetadataCategoricalBlock>(with_metadata[1]));
  EXPECT_EQ(with_metadata[1]->featureDim(), 7u);
  EXPECT_TRUE(as<dataset::TextBlock>(with_metadata[2]));
  EXPECT_TRUE(names(with_metadata[3]).empty());
}

TEST(TabularBlocksTest, TrackedColumnsGiveWayToTheirHistories) {
  // "item" and "amount" are tracked and key nothing themselves, so they drop out. "shop" is
  // tracked under "user" but is also a key with its own tracked column, so it stays beside "user"
  // in the hash block.
  TemporalRelationships relationships{
      {"user", {TemporalConfig::categorical("item", 3),
                TemporalConfig::categorical("shop", 3)}},
      {"shop", {TemporalConfig::numerical("amount", 2)}}};
  Blocks blocks = nonTemporal({{"user", categorical()},
                               {"item", categorical()},
                               {"shop", categorical()},
                               {"amount", numerical()}},
                              relationships);
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(names(blocks[0]), (std::vector<std::string>{"shop", "user"}));
}

// Three configs under two keys, with the date column that temporal tracking requires. Counted in
// key order, k1/a is config 0, k1/b is 1 and k2/n is 2.
struct TemporalFixture {
  ColumnDataTypes types{{"k1", categorical()},
                        {"k2", categorical()},
                        {"a", categorical()},
                        {"b", categorical('|')},
                        {"n", numerical()},
                        {"date", std::make_shared<DateDataType>()}};
  TemporalRelationships relationships{
      {"k1", {TemporalConfig::categorical("a", 3),
              TemporalConfig::categorical("b", 4)}},
      {"k2", {TemporalConfig::numerical("n", 2, true)}}};
  // Starts empty and outlives each build: the first call to build fills it and a second call finds
  // the same entries again.
  TemporalHistories histories;

  Blocks build(bool update, TabularOptions options = TabularOptions()) {
    return makeTemporalBlocks(types, relationships, {}, histories, update,
                              options);
  }
};

TEST(TabularBlocksTest, HistoriesByConfigIndexSharedByBothFeaturizers) {
  TemporalFixture f;
  Blocks labelled = f.build(true);
  Blocks inference = f.build(false);
  ASSERT_EQ(labelled.size(), 3u);
  ASSERT_EQ(f.histories.item_history_collections.size(), 2u);
  ASSERT_EQ(f.histories.quantity_trackers.size(), 1u);
  // The index runs over all configs, not per kind. The sole quantity tracker therefore sits at 2,
  // after the two item histories at 0 and 1.
  ASSERT_TRUE(f.histories.quantity_trackers.count(2));
  for (int i = 0; i < 2; i++) {
    auto a = as<dataset::UserItemHistoryBlock>(labelled[i]);
    auto b = as<dataset::UserItemHistoryBlock>(inference[i]);
    ASSERT_TRUE(a && b);
    // Compares pointers, not contents. Rows recorded through the labelled block are visible to the
    // inference block because both hold one collection; equal copies would drift apart after the
    // first update.
    EXPECT_EQ(a->itemHistoryCollection(), b->itemHistoryCollection());
    EXPECT_EQ(a->itemHistoryCollection(),
              f.histories.item_history_collections.at(i));
    EXPECT_TRUE(a->shouldUpdateHistory());
    EXPECT_FALSE(b->shouldUpdateHistory());
  }
  auto count = as<dataset::UserCountHistoryBlock>(labelled[2]);
  ASSERT_TRUE(count);
  EXPECT_EQ(count->tracker(), f.histories.quantity_trackers.at(2));
  EXPECT_EQ(as<dataset::UserCountHistoryBlock>(inference[2])->tracker(),
            count->tracker());
  EXPECT_TRUE(count->includeCurrentRow());
  // The count block reads the key, the tracked value and the timestamp, in that order.
  EXPECT_EQ(names(labelled[2]), (std::vector<std::string>{"k2", "n", "date"}));
  EXPECT_EQ(count->featureDim(), 2u);
}

// The lag is the granularity in seconds times the lookahead, and letter case is ignored. A month
// counts as 30 days, so "monthly" with 2 gives 2 * 30 * 86400 = 5184000, and "b" with 1 gives 14 *
// 86400 = 1209600. A lookahead of 0 gives no lag whatever the granularity.
TEST(TabularBlocksTest, TimeLagOfGranularityAndLookahead) {
  struct Case {
    std::string granularity;
    uint32_t lookahead;
    int64_t lag;
  };
  for (const Case& c : std::vector<Case>{{"monthly", 2, 5184000},
                                         {"Weekly", 1, 604800},
                                         {"WEEKLY", 1, 604800},
                                         {"w", 1, 604800},
                                         {"b", 1, 1209600},
                                         {"D", 0, 0}}) {
    TemporalFixture f;
    f.relationships.erase("k2");  // no full-size tracker needed here
    TabularOptions options;
    options.time_granularity = c.granularity;
    options.lookahead = c.lookahead;
    auto block = as<dataset::UserItemHistoryBlock>(f.build(true, options)[0]);
    ASSERT_TRUE(block);
    EXPECT_EQ(block->timeLag(), c.lag) << c.granularity;
  }
}

TEST(TabularBlocksTest, MetadataTwinSharesTheCollectionAndAloneRecords) {
  TemporalFixture f;
  f.relationships = {{"k1", {TemporalConfig::categorical("a", 3, false, true)}}};
  auto vectors = std::make_shared<dataset::PreprocessedVectors>(
      std::unordered_map<std::string, TovelVector>{}, 5);
  Blocks blocks =
      makeTemporalBlocks(f.types, f.relationships, {{"a", vectors}},
                         f.histories, true, TabularOptions());
  ASSERT_EQ(blocks.size(), 2u);
  auto plain = as<dataset::UserItemHistoryBlock>(blocks[0]);
  auto twin = as<dataset::UserItemHistoryBlock>(blocks[1]);
  ASSERT_TRUE(plain && twin);
  EXPECT_FALSE(plain->itemMetadata());
  EXPECT_EQ(twin->itemMetadata(), vectors);
  EXPECT_EQ(plain->itemHistoryCollection(), twin->itemHistoryCollection());
  // The build asked for updates, yet the plain block has its flag off. Both blocks point at one
  // collection, so two recording blocks would enter each row twice.
  EXPECT_FALSE(plain->shouldUpdateHistory());
  EXPECT_TRUE(twin->shouldUpdateHistory());
  // Without metadata vectors the config gets one recording block.
  Blocks alone = makeTemporalBlocks(f.types, f.relationships, {}, f.histories,
                                    true, TabularOptions());
  ASSERT_EQ(alone.size(), 1u);
  EXPECT_TRUE(as<dataset::UserItemHistoryBlock>(alone[0])->shouldUpdateHistory());
}

TEST(TabularBlocksTest, Messages) {
  // Returns a closure over copies of its arguments, so nothing is built until expectMessages calls
  // it. Each call makes its own histories, which keeps one case from affecting the next.
  auto temporal = [](ColumnDataTypes types, TemporalRelationships rel,
                     std::string granularity = "d") {
    return [types, rel, granularity] {
      TemporalHistories histories;
      TabularOptions options;
      options.time_granularity = granularity;
      makeInputBlocks(types, {}, rel, {}, histories, true, options);
    };
  };
  DataTypePtr date = std::make_shared<DateDataType>();
  TemporalRelationships on_a{{"k", {TemporalConfig::categorical("a", 1)}}};
  expectMessages<std::invalid_argument>({
      {temporal({{"k", categorical()}, {"a", categorical()}}, on_a),
       "There has to be a timestamp column in order to use temporal tracking "
       "relationships."},
      {temporal({{"k", categorical()}, {"a", categorical()}, {"d1", date},
                 {"d2", date}},
                on_a),
       "There can only be one timestamp column."},
      {temporal({{"k", categorical()}, {"a", categorical()}, {"d", date}}, on_a,
                "Hourly"),
       "Hourly is not a valid granularity option. The options are 'daily' / "
       "'d', 'weekly' / 'w', 'biweekly' / 'b', and 'monthly' / 'm',"},
      {temporal({{"a", categorical()}, {"d", date}}, on_a),
       "The tracking key 'k' is not found in data_types."},
      {temporal({{"k", categorical()}, {"d", date}}, on_a),
       "The tracked column 'a' is not found in data_types."},
      {temporal({{"k", categorical()}, {"a", numerical()}, {"d", date}}, on_a),
       "temporal.categorical can only be used with categorical columns."},
      {temporal({{"k", categorical()}, {"a", categorical()}, {"d", date}},
                {{"k", {TemporalConfig::numerical("a", 1)}}}),
       "temporal.numerical can only be used with numerical columns."},
  });
  // An absent column under a numerical config surfaces as a failed map lookup, a different
  // exception type from the categorical case above, so it needs its own list.
  expectMessages<std::out_of_range>(
      {{temporal({{"k", categorical()}, {"d", date}},
                 {{"k", {TemporalConfig::numerical("a", 1)}}}),
        "map::at:  key not found"}});
  // Without relationships neither a date nor a valid granularity is needed.
  temporal({{"k", numerical()}}, {}, "Hourly")();
}

}  // namespace
}  // namespace velmora::automl
