/*
 * Checks how a date string becomes calendar features and how numeric columns become dense values,
 * together with the texts that explain or refuse them. A case passes a row of column strings to a
 * block and compares the index and value pairs, or the float array, that comes out. The date block
 * sets one position in each of four consecutive ranges, and an explanation has to map an index
 * back through the same ranges. The dense block reads a run of neighbouring columns, where blank
 * counts as 0 but text that isn't a number is an error.
 */
#include <velmora/dataset/blocks/DateBlock.h>
#include <velmora/dataset/blocks/DenseArrayBlock.h>

#include <core/MessageCases.h>
#include <dataset/BlockRows.h>

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace velmora::dataset {
namespace {

using testing::explain;
using testing::Features;
using testing::features;
using tovel::testing::expectMessages;

Features ones(std::vector<uint32_t> indices) {
  Features out;
  for (uint32_t i : indices) out.emplace_back(i, 1.0f);
  return out;
}

TEST(DateBlockTest, CalendarFeatures) {
  DateBlock date(0u);
  EXPECT_EQ(date.featureDim(), 77u);
  EXPECT_FALSE(date.isDense());
  // Positions 0 to 6 are the weekday counted from Thursday, 7 to 18 the month, 19 to 23 the week
  // of the month and 24 to 76 the week of the year, which makes 77. Weeks are runs of seven days
  // from the first day of the month or year, whatever weekday that is.
  std::vector<std::pair<std::string, std::vector<uint32_t>>> cases = {
      {"1970-01-01", {0, 7, 19, 24}},
      {"2024-01-01", {4, 7, 19, 24}},  // a Monday
      {"2024-03-01", {1, 9, 19, 32}},  // day 60 of a leap year
      {"2000-03-01", {6, 9, 19, 32}},
      {"2023-12-31", {3, 18, 23, 76}},
      {"2024-12-31", {5, 18, 23, 76}},
      {"1969-12-31", {6, 18, 23, 76}},  // counted back from a Thursday
      {"1900-01-01", {3, 7, 19, 24}},  // 1900 counts as a leap year
      {"2024-05-29", {6, 11, 23, 45}},
      {"2024-05-30 12:00", {0, 11, 23, 45}},  // the time of day is ignored
  };
  // For 2024-05-29, a Wednesday, the weekday gives 6 and May gives 7 + 4 = 11. Day 29 is in the
  // fifth week of its month, 19 + 4 = 23, and 149 days have passed in the year, so 149 / 7 = 21
  // and 24 + 21 = 45.
  for (const auto& [text, indices] : cases) {
    EXPECT_EQ(features(date, {text}), ones(indices)) << text;
  }
  EXPECT_THROW(features(date, {"2024-13-01"}), std::invalid_argument);
}

TEST(DateBlockTest, ExplanationsAndNames) {
  DateBlock date(std::string("when"));
  std::vector<std::pair<uint32_t, std::string>> cases = {
      {0, "Thursday"},       {2, "Saturday"},      {3, "Sunday"},
      {6, "Wednesday"},      {7, "January"},       {18, "December"},
      {19, "week_of_month"}, {23, "week_of_month"}, {24, "week_of_year"},
      {76, "week_of_year"}};
  // The row is empty because the keyword depends on the index alone. Both ends of each week range
  // are tried, since they share one name.
  for (const auto& [index, keyword] : cases) {
    auto explanation = explain(date, index, {});
    EXPECT_EQ(explanation.keyword, keyword) << index;
    EXPECT_EQ(explanation.column_name, "when");
  }
  // With 77 features, 77 is the first index past the end. An empty string is refused like any
  // other text that isn't a date.
  expectMessages<std::invalid_argument>({
      {[&] { explain(date, 77, {}); },
       "index is out of bounds for date block."},
      {[] { DateBlock::dayName(7); },
       "Day number must be between 0 and 6. Received 7."},
      {[] { DateBlock::monthName(12); },
       "Month number must be between 0 and 11. Received 12."},
      {[&] { features(*std::make_shared<DateBlock>(0u), {""}); },
       "Failed to parse the string ''. Expected a timestamp string in "
       "the '%Y-%m-%d' format."},
  });
}

TEST(DenseArrayBlockTest, FiniteNumbersOfConsecutiveColumns) {
  // The block starts at column 2 and covers 3 columns, so the two leading 9s in the rows must not
  // appear in the output.
  DenseArrayBlock block(2, 3);
  EXPECT_EQ(block.featureDim(), 3u);
  EXPECT_TRUE(block.isDense());
  using Values = std::vector<float>;
  // 1e-40 is below the normal range of a float but can still be stored, so it is kept, while
  // 3.2e-58 and -1e-300 are too small and become 0. Spaces around a number and hexadecimal
  // notation are accepted.
  std::vector<std::pair<std::vector<std::string>, Values>> cases = {
      {{"9", "9", "1.5", "", "nan"}, {1.5f, 0, 0}},
      {{"9", "9", "1e-40", "3.2e-58", "-1e-300"}, {1e-40f, 0, 0}},
      {{"9", "9", " -2", "0x10", "3e-2 "}, {-2, 16, 0.03f}},
  };
  for (const auto& [row, values] : cases) {
    EXPECT_EQ(testing::denseValues(block, row), values) << row[2];
  }
  EXPECT_TRUE(testing::denseValues(*std::make_shared<DenseArrayBlock>(0, 0),
                                   {"1"})
                  .empty());

  // A value is read whole: text after the number is no value.
  for (std::string bad : {"abc", "3e-2z", "1.5 kg"}) {
    // The bad text is the second value of the block, and the message counts columns of the whole
    // row from 0, hence column 3.
    expectMessages<std::invalid_argument>({
        {[&] { testing::denseValues(block, {"9", "9", "1", bad, "2"}); },
         "Invalid row '" + bad + "' in column '3'."},
    });
  }
  // Infinity and values past float's range are refused, not written as 0.
  expectMessages<std::invalid_argument>({
      {[&] { testing::denseValues(block, {"9", "9", "1", "-inf", "2"}); },
       "Invalid row '-inf' in column '3': -inf is not a finite number."},
      {[&] { testing::denseValues(block, {"9", "9", "1", "2", "1e40"}); },
       "Invalid row '1e40' in column '4': 1e40 is outside the range of a "
       "32-bit float."},
  });

  // Index 1 of the block is column 2 + 1 = 3. Its text is blank, so it is explained as the 0 that
  // the block would write.
  auto explanation = explain(block, 1, {"9", "9", "1.5", "", "7"});
  EXPECT_EQ(explanation.column_number, 3u);
  EXPECT_EQ(explanation.keyword, "0.000000");
  EXPECT_EQ(explanation.column_name, "");
  EXPECT_EQ(explain(block, 0, {"9", "9", "1.5"}).keyword, "1.500000");

  // One column starting at the largest 32-bit index still fits, but a second one would have an
  // index past that limit.
  EXPECT_NO_THROW(DenseArrayBlock(4294967295u, 1));
  EXPECT_THROW(DenseArrayBlock(4294967295u, 2), std::invalid_argument);
  // The block needs columns 2 to 4, and this row ends at 2.
  EXPECT_THROW(testing::denseValues(block, {"1", "2", "3"}),
               std::invalid_argument);  // the row is too short
}

TEST(DenseArrayBlockTest, MockBlockWritesOneNumber) {
  // The second argument chooses between sparse and dense output.
  MockBlock sparse(0, false);
  MockBlock dense(0, true);
  EXPECT_EQ(sparse.featureDim(), 1u);
  EXPECT_FALSE(sparse.isDense());
  EXPECT_TRUE(dense.isDense());
  EXPECT_EQ(features(sparse, {"2.5"}), (Features{{0, 2.5f}}));
  EXPECT_EQ(testing::denseValues(dense, {"1e-40"}), std::vector<float>{1e-40f});
  // The mock block also refuses infinity, as the array block does.
  EXPECT_THROW(testing::denseValues(dense, {"inf"}), std::invalid_argument);
  expectMessages<std::invalid_argument>(
      {{[&] { explain(dense, 0, {"1"}); },
        "Explain feature is not yet implemented in mock block!"}});
}

}  // namespace
}  // namespace velmora::dataset
