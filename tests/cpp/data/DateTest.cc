/*
 * Checks the four tokens that a date becomes. They share one id space of 77: 7 days of the week
 * from 0, 12 months from 7, 5 weeks of the month from 19 and 53 weeks of the year from 24. Rows
 * are parsed with the format given to the constructor, and the explanations are looked up by the
 * same ids.
 */
#include <velmora/data/transformations/Date.h>

#include <data/TransformationChecks.h>
#include <support/ErrorText.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora::data {
namespace {

using testing::rowsOf;
using velmora::testing::errorOf;

using Rows = std::vector<std::vector<uint32_t>>;

ColumnMap dates(std::vector<std::string> rows) {
  return ColumnMap({{"d", StringColumn::make(std::move(rows))}});
}

TEST(DateTest, TokensForDayOfWeekMonthAndWeeks) {
  Date date("d", "out", "%Y-%m-%d");
  // For 2024-03-01: weekdays count from Thursday, the day of 1970-01-01, so Friday is 1; March is
  // month 2 and 7 + 2 = 9; the first week of the month is 19; 60 / 7 = 8 and 24 + 8 = 32. Dates
  // before 1970 must still land in 0 to 6: 1969-12-31 is one day back and gives 6.
  const std::vector<std::pair<std::string, std::vector<uint32_t>>> cases = {
      {"1970-01-01", {0, 7, 19, 24}},
      {"2024-03-01", {1, 9, 19, 32}},   // leap year: day of the year 60
      {"2023-12-31", {3, 18, 23, 76}},  // the highest id
      {"1969-12-31", {6, 18, 23, 76}},
      {"1969-12-29 trailing", {4, 18, 23, 75}},
      {"1901-01-15", {5, 7, 21, 26}},
  };
  for (const auto& [text, tokens] : cases) {
    auto out = date.applyStateless(dates({text}));
    EXPECT_EQ(rowsOf<uint32_t>(out, "out")[0], tokens) << text;
    EXPECT_EQ(out.getColumn("out")->dim(), 77u);
  }
  // Without a day field the day is 0, the day before the first.
  EXPECT_EQ(rowsOf<uint32_t>(
                Date("d", "out", "%Y-%m").applyStateless(dates({"1970-01"})),
                "out")[0],
            (std::vector<uint32_t>{6, 7, 19, 24}));
}

TEST(DateTest, ABadRowFailsTheWholeCall) {
  // Two rows are bad. With a single thread the first of them, 'bad', is the one the message names.
  testing::ThreadCount one(1);
  Date date("d", "out", "%Y-%m-%d");
  ColumnMap columns = dates({"bad", "2020-01-01", "2020/01/01"});
  EXPECT_EQ(errorOf([&] { date.applyStateless(columns); }),
            "Failed to parse the string 'bad'. Expected a "
            "timestamp string in the '%Y-%m-%d' format.");
  auto empty = date.applyStateless(dates({}));
  EXPECT_EQ(empty.getColumn("out")->numRows(), 0u);
  EXPECT_EQ(empty.getColumn("out")->dim(), 77u);
}

TEST(DateTest, ExplanationsGiveEachValueWithItsSource) {
  Date date("d", "out", "%Y-%m-%d");
  ColumnMap input = dates({"1970-01-01"});
  ExplanationMap explanations(input);
  State state;
  date.buildExplanationMap(input, state, explanations);
  // The key is the token with its offset, while the text gives the value before it: 19 reads as
  // week 0.
  EXPECT_EQ(explanations.explain("out", 0),
            "day of the week = 0 from column 'd'");
  EXPECT_EQ(explanations.explain("out", 7),
            "month of the year = 0 from column 'd'");
  EXPECT_EQ(explanations.explain("out", 19),
            "week of the month = 0 from column 'd'");
  EXPECT_EQ(explanations.explain("out", 24),
            "week of the year = 0 from column 'd'");
}

TEST(DateTest, SavedFormsAndThreadCountsGiveTheSameOutput) {
  std::vector<std::string> rows;
  // The years 1950 to 2049 cover both sides of 1970, and the days stop at 28 so that they exist in
  // each month. Nothing is padded: row 0 is 1950-1-1.
  for (int i = 0; i < 2000; i++) {
    rows.push_back(std::to_string(1950 + i % 100) + "-" +
                   std::to_string(1 + i % 12) + "-" +
                   std::to_string(1 + i % 28));
  }
  ColumnMap columns = dates(rows);
  auto date = std::make_shared<Date>("d", "out", "%Y-%m-%d");
  Rows expected = rowsOf<uint32_t>(
      testing::withThreads(1, [&] { return date->applyStateless(columns); }),
      "out");
  for (const auto& loaded :
       {testing::viaArchive(*date), testing::viaCereal(date)}) {
    EXPECT_EQ(rowsOf<uint32_t>(
                  testing::withThreads(
                      4, [&] { return loaded->applyStateless(columns); }),
                  "out"),
              expected);
    EXPECT_EQ(loaded->serialize(), date->serialize());
  }
  std::string record = testing::stringBytes("d") + testing::stringBytes("out") +
                       testing::stringBytes("%Y-%m-%d");
  std::string bytes = testing::cerealBytes(date);
  EXPECT_EQ(bytes.substr(bytes.size() - record.size()), record);
  // The class name is in the bytes too, so that a load through a base pointer can tell which class
  // to build.
  EXPECT_NE(bytes.find("velmora::data::Date"), std::string::npos);
}

}  // namespace
}  // namespace velmora::data
