/*
 * Checks StringConcat by running it over a small in-memory table and reading the output column
 * back as strings. The first tests fix the joining rules, the sharing of a lone input and the
 * refusal of a column that is not text. The last one compares a one-thread run with a four-thread
 * run of a copy rebuilt from its archive, so row order and saved settings are checked together.
 */
#include <velmora/data/transformations/StringConcat.h>

#include <core/MessageCases.h>
#include <data/TransformationChecks.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora::data {
namespace {

using testing::valuesOf;
using tovel::testing::expectMessages;

ColumnMap threeColumns() {
  return ColumnMap({{"a", StringColumn::make({"x", "", "p"})},
                    {"b", StringColumn::make({"y", "", ""})},
                    {"c", StringColumn::make({"z", "", "q"})}});
}

TEST(StringConcatTest, JoinsValuesWithTheSeparatorKeepingEmptyOnes) {
  struct Case {
    std::vector<std::string> inputs;
    std::string separator;
    std::vector<std::string> expected;
  };
  // Order follows the input list, not the table: {"c", "a"} gives "z" + "x" = "zx". Empty values
  // still get their separators, so the all-empty row becomes ". . ". With no inputs the row count
  // must still come from the table, hence three empty strings.
  const std::vector<Case> cases = {
      {{"a", "b", "c"}, ". ", {"x. y. z", ". . ", "p. . q"}},
      {{"c", "a"}, "", {"zx", "", "qp"}},
      {{}, "-", {"", "", ""}},
  };
  for (const auto& c : cases) {
    StringConcat concat(c.inputs, "out", c.separator);
    EXPECT_EQ(
        valuesOf<std::string>(concat.applyStateless(threeColumns()), "out"),
        c.expected);
  }
}

TEST(StringConcatTest, OneInputIsSharedNotCopied) {
  ColumnMap columns = threeColumns();
  auto out = StringConcat({"b"}, "out", "-").applyStateless(columns);
  // This compares the column handles, not the strings, so an equal copy would fail.
  EXPECT_EQ(out.getColumn("out"), columns.getColumn("b"));
}

TEST(StringConcatTest, OutputMayReplaceAnInputAndFailuresAddNothing) {
  auto out = StringConcat({"a", "b"}, "a", "+").applyStateless(threeColumns());
  EXPECT_EQ(valuesOf<std::string>(out, "a"),
            (std::vector<std::string>{"x+y", "+", "p+"}));

  ColumnMap columns = threeColumns();
  columns.setColumn("t", TokenColumn::make({1, 2, 3}, std::nullopt));
  expectMessages<std::invalid_argument>({
      {[&] {
         // The single-input case below needs the same type check, although it has nothing to join.
         StringConcat({"a", "t"}, "out", " ").applyStateless(columns);
       },
       "Column 't' does not hold one string per row, as it must here."},
      {[&] { StringConcat({"t"}, "out", " ").applyStateless(columns); },
       "Column 't' does not hold one string per row, as it must here."},
  });
  EXPECT_FALSE(columns.containsColumn("out"));

  auto empty = StringConcat({"a", "b"}, "out", " ")
                   .applyStateless(ColumnMap({{"a", StringColumn::make({})},
                                              {"b", StringColumn::make({})}}));
  EXPECT_EQ(empty.getColumn("out")->numRows(), 0u);
}

TEST(StringConcatTest, ArchiveAndThreadCountsGiveTheSameOutput) {
  std::vector<std::string> a, b;
  // Every seventh b is empty, so row 7 reads "7 | " with its separator kept.
  for (int i = 0; i < 500; i++) {
    a.push_back(std::to_string(i));
    b.push_back(std::string(i % 7, 'k'));
  }
  ColumnMap columns({{"a", StringColumn::make(std::move(a))},
                     {"b", StringColumn::make(std::move(b))}});
  StringConcat concat({"a", "b"}, "out", " | ");
  auto expected = valuesOf<std::string>(
      testing::withThreads(1, [&] { return concat.applyStateless(columns); }),
      "out");
  auto loaded = testing::viaArchive(concat);
  EXPECT_EQ(valuesOf<std::string>(
                testing::withThreads(
                    4, [&] { return loaded->applyStateless(columns); }),
                "out"),
            expected);
  EXPECT_EQ(loaded->serialize(), concat.serialize());
  EXPECT_EQ(concat.toArchive()->getAs<std::string>("type"), "string_concat");
}

}  // namespace
}  // namespace velmora::data
