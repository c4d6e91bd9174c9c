/*
 * Checks two transformations on token rows: DeduplicateTokens, which merges repeated ids and sums
 * their weights, and CountTokens, which writes the number of tokens per row. Small tables with
 * hand-worked results fix the rules for empty rows, weights that do not match the ids, and limits.
 * A final test sends both through their archives and compares runs on one and four threads.
 */
#include <velmora/data/transformations/CountTokens.h>
#include <velmora/data/transformations/DeduplicateTokens.h>

#include <core/MessageCases.h>
#include <data/TransformationChecks.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora::data {
namespace {

using testing::rowsOf;
using testing::valuesOf;
using tovel::testing::expectMessages;

using Rows = std::vector<std::vector<uint32_t>>;
using Weights = std::vector<std::vector<float>>;

TEST(DeduplicateTokensTest, MergesRepeatsInFirstSeenOrder) {
  std::vector<uint32_t> many;
  for (uint32_t i = 0; i < 100; i++) {
    // Counts down from 50 to 1 twice, which gives 50 distinct ids seen twice each, with 50 first.
    many.push_back(50 - i % 50);  // past the short-row scan
  }
  ColumnMap columns(
      {{"ids",
        TokenArrayColumn::make({{7, 3, 7, 7}, {}, {5, 5, 2}, many}, 100)},
       {"w", DecimalArrayColumn::make({{1, 2, 3, 4, 99},
                                       {},
                                       {0.5f, 0.25f, 1.0f},
                                       std::vector<float>(100, 1.0f)})}});
  auto counted = DeduplicateTokens("ids", std::nullopt, "ids", "counts")
                     .applyStateless(columns);
  auto ids = rowsOf<uint32_t>(counted, "ids");
  // First-seen order, not sorted: 7 comes before 3. With no weight column each occurrence counts
  // 1, so 7 gets 3 and 3 gets 1.
  EXPECT_EQ(ids[0], (std::vector<uint32_t>{7, 3}));
  EXPECT_EQ(rowsOf<float>(counted, "counts")[0], (std::vector<float>{3, 1}));
  EXPECT_TRUE(ids[1].empty());
  EXPECT_EQ(ids[3].size(), 50u);
  EXPECT_EQ(ids[3][0], 50u);
  EXPECT_EQ(rowsOf<float>(counted, "counts")[3], std::vector<float>(50, 2.0f));
  // Merging adds no new ids, so the dimension of the input carries over even though the output
  // replaces that column. The counts are decimals and have none.
  EXPECT_EQ(counted.getColumn("ids")->dim(), 100u);
  EXPECT_FALSE(counted.getColumn("counts")->dim().has_value());

  // Row 0 pairs 7, 3, 7, 7 with 1, 2, 3, 4, so 7 sums to 1 + 3 + 4 = 8 and 3 keeps 2; the 99 has
  // no id beside it. In row 2 the two 5s sum to 0.75.
  auto weighted =
      DeduplicateTokens("ids", "w", "out", "sums").applyStateless(columns);
  EXPECT_EQ(rowsOf<uint32_t>(weighted, "out")[2],
            (std::vector<uint32_t>{5, 2}));
  // Extra weights past the ids are ignored.
  EXPECT_EQ(rowsOf<float>(weighted, "sums"),
            (Weights{{8, 2}, {}, {0.75f, 1.0f}, std::vector<float>(50, 2.0f)}));
}

TEST(DeduplicateTokensTest,
     ShortWeightRowsFailTheCallAndCancellingWeightsStay) {
  // Row 1 has three ids and one weight, so reading weight 1 fails. Too few weights are an error,
  // while too many are ignored.
  ColumnMap columns({{"ids", TokenArrayColumn::make({{1, 1}, {4, 5, 6}})},
                     {"w", DecimalArrayColumn::make({{1.0f, -1.0f}, {1.0f}})}});
  expectMessages<std::out_of_range>({
      {[&] { DeduplicateTokens("ids", "w", "o", "v").applyStateless(columns); },
       "Cannot access element 1 of Rowreference of length 1."},
  });
  ColumnMap cancel({{"ids", TokenArrayColumn::make({{1, 1}})},
                    {"w", DecimalArrayColumn::make({{1.0f, -1.0f}})}});
  auto out = DeduplicateTokens("ids", "w", "o", "v").applyStateless(cancel);
  // The id stays with a weight of 0; a zero sum does not remove it.
  EXPECT_EQ(rowsOf<float>(out, "v"), (Weights{{0.0f}}));
}

TEST(CountTokensTest, CountsAreCappedWhenAskedAndDimFollowsTheCap) {
  ColumnMap columns({{"t", TokenArrayColumn::make({{}, {4}, {4, 4, 9}})},
                     {"v", TokenColumn::make({8, 9, 10}, std::nullopt)}});
  auto plain = CountTokens("t", "n", std::nullopt).applyStateless(columns);
  // Repeats count: {4, 4, 9} is three tokens, not two.
  EXPECT_EQ(valuesOf<uint32_t>(plain, "n"), (std::vector<uint32_t>{0, 1, 3}));
  EXPECT_FALSE(plain.getColumn("n")->dim().has_value());
  auto capped = CountTokens("t", "n", 2).applyStateless(columns);
  EXPECT_EQ(valuesOf<uint32_t>(capped, "n"), (std::vector<uint32_t>{0, 1, 2}));
  // Capped counts run from 0 to 2, which is three possible values, so the dimension is the cap
  // plus one.
  EXPECT_EQ(capped.getColumn("n")->dim(), 3u);
  // A cap of 0 is valid and differs from no cap: all counts become 0. A column with one token per
  // row counts as 1 when uncapped.
  EXPECT_EQ(
      valuesOf<uint32_t>(CountTokens("v", "n", 0).applyStateless(columns), "n"),
      (std::vector<uint32_t>{0, 0, 0}));
  EXPECT_EQ(
      valuesOf<uint32_t>(
          CountTokens("v", "n", std::nullopt).applyStateless(columns), "n"),
      (std::vector<uint32_t>{1, 1, 1}));

  auto archive = ar::Map::make();
  archive->set("type", ar::value(std::string("count_tokens")));
  archive->set("input_column", ar::value(std::string("t")));
  archive->set("output_column", ar::value(std::string("n")));
  // One past the 32-bit range, so cutting it to 32 bits before the check would hide it as 0. The
  // constructor case uses 4294967295, for which the cap plus one would no longer fit in 32 bits.
  archive->set("max_tokens", ar::value<uint64_t>(4294967296u));
  const std::string message =
      "CountTokens: max_tokens must be below 4294967295, found ";
  expectMessages<std::invalid_argument>({
      {[] { CountTokens("t", "n", 4294967295u); }, message + "4294967295."},
      {[&] { Transformation::fromArchive(*archive); }, message + "4294967296."},
  });
}

TEST(TokenCountsTest, ArchivesRoundTripWithOptionalKeys) {
  std::vector<std::vector<uint32_t>> rows;
  std::vector<std::vector<float>> weights;
  for (uint32_t i = 0; i < 2000; i++) {
    // The first and third ids are equal, so every row has something to merge. For i = 7 the row is
    // 2, 1, 2, 1 with weights 0.5, 1.5, 2.5, 0, giving 3.0 for 2 and 1.5 for 1. The weights are
    // multiples of one half, so the sums are exact and can be compared with EXPECT_EQ.
    rows.push_back({i % 5, i % 3, i % 5, i % 2});
    weights.push_back({0.5f, 1.5f, 2.5f, float(i % 7)});
  }
  ColumnMap columns({{"t", TokenArrayColumn::make(std::move(rows), 5)},
                     {"w", DecimalArrayColumn::make(std::move(weights))}});
  const std::vector<TransformationPtr> steps = {
      std::make_shared<DeduplicateTokens>("t", std::nullopt, "o", "v"),
      std::make_shared<DeduplicateTokens>("t", "w", "o", "v"),
      std::make_shared<CountTokens>("t", "o", std::nullopt),
      std::make_shared<CountTokens>("t", "o", 3),
  };
  for (const auto& step : steps) {
    // The original runs on one thread and the reloaded copy on four, so a lost setting or a
    // thread-dependent result would both show as a difference.
    auto loaded = testing::viaArchive(*step);
    EXPECT_EQ(loaded->serialize(), step->serialize());
    auto one =
        testing::withThreads(1, [&] { return step->applyStateless(columns); });
    auto four = testing::withThreads(
        4, [&] { return loaded->applyStateless(columns); });
    EXPECT_EQ(rowsOf<uint32_t>(one, "o"), rowsOf<uint32_t>(four, "o"));
    // The CountTokens steps write no "v" column, so this applies to the DeduplicateTokens ones.
    if (one.containsColumn("v")) {
      EXPECT_EQ(rowsOf<float>(one, "v"), rowsOf<float>(four, "v"));
    }
  }
  // Optional settings are stored just when they are set: a missing key stands for no weights or no
  // cap on loading.
  EXPECT_FALSE(steps[0]->toArchive()->contains("input_values_column"));
  EXPECT_EQ(steps[1]->toArchive()->getAs<std::string>("input_values_column"),
            "w");
  EXPECT_FALSE(steps[2]->toArchive()->contains("max_tokens"));
  EXPECT_EQ(steps[3]->toArchive()->getAs<uint64_t>("max_tokens"), 3u);
  // These steps are saved through their archive; passing one to cerealBytes has to throw.
  EXPECT_THROW(testing::cerealBytes(steps[0]), std::exception);
}

}  // namespace
}  // namespace velmora::data
