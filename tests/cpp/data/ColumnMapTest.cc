/*
 * Exercises a table of named, equally long columns: construction, typed lookup, building from
 * string samples or a delimited source, shuffling, concatenation and splitting. One helper builds
 * a table whose values are the original row numbers, so a result shows where each row went, and
 * another reads a column back into a plain vector for comparison. Refusals are checked as pairs of
 * a call and the message it must throw, and several tests then read the operands again to see that
 * a refused call changed nothing. Concat and split use up their operands, so the order of
 * statements inside a test matters.
 */
#include <velmora/data/ColumnMap.h>

#include <core/MessageCases.h>
#include <support/LineSource.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <string>
#include <vector>

namespace velmora::data {
namespace {

using tovel::testing::expectMessages;

// Reads through getValueColumn, which throws for strings or array rows, so a column of the wrong
// kind ends the test with an exception instead of giving an empty vector.
std::vector<uint32_t> tokenValues(const ColumnMap& map,
                                  const std::string& name) {
  auto column = map.getValueColumn<uint32_t>(name);
  std::vector<uint32_t> values;
  for (size_t i = 0; i < column->numRows(); i++) {
    values.push_back(column->value(i));
  }
  return values;
}

// Row i holds i, and the dimension n is the tightest bound that admits the largest value, n - 1:
// numbered(3) holds 0, 1, 2 with dimension 3.
ColumnMap numbered(size_t n, const std::string& name = "a") {
  std::vector<uint32_t> values(n);
  std::iota(values.begin(), values.end(), 0);
  return ColumnMap({{name, TokenColumn::make(std::move(values), n)}});
}

TEST(ColumnMapTest, ConstructionAndLookup) {
  ColumnMap map({{"a", TokenColumn::make({1, 2}, std::nullopt)},
                 {"b", StringColumn::make({"x", "y"})}});
  EXPECT_EQ(map.numRows(), 2u);
  // A value column also answers as an array column whose rows have one element, so row(1).at(0) is
  // the second token, 2.
  EXPECT_EQ(map.getArrayColumn<uint32_t>("a")->row(1).at(0), 2u);
  EXPECT_EQ(map.getColumn("b"), map.getColumn("b"));  // shared, not copied

  // A map built without columns has a fixed row count of 0, not an undecided one, so even its
  // first column must have 0 rows: setting a one-row column is refused below.
  ColumnMap empty;
  expectMessages<std::invalid_argument>({
      {[] {
         ColumnMap(
             {{"a", StringColumn::make({"x"})}, {"b", StringColumn::make({})}});
       },
       "All columns must have the same number of rows."},
      {[&] { empty.getColumn("z"); },
       "Unable to find column with name 'z'. The columns found are []."},
      {[&] { map.getValueColumn<uint32_t>("b"); },
       "Column 'b' does not hold one whole number per row, as it must here. "
       "A column read from text holds strings: ToTokens turns them into "
       "whole numbers."},
      {[&] { map.getArrayColumn<float>("a"); },
       "Column 'a' does not hold decimals, as it must here. A column read "
       "from text holds strings: ToDecimals or ToDecimalArrays turns them "
       "into decimals."},
      {[&] {
         // The kind of the column decides, not the length of its rows: an array column whose only
         // row holds one token is still refused as a value column.
         ColumnMap({{"t", TokenArrayColumn::make({{1}})}})
             .getValueColumn<uint32_t>("t");
       },
       "Column 't' does not hold one whole number per row, as it must here. "
       "A column read from text holds strings: ToTokens turns them into "
       "whole numbers."},
      {[&] { empty.setColumn("a", StringColumn::make({"x"})); },
       "Cannot insert a Column with a different number of rows into a "
       "ColumnMap."},
  });
  ColumnMap one({{"a", StringColumn::make({"x"})}});
  EXPECT_EQ(one.formatColumnNames(), "['a']");
  // The row count outlives the last column. With 'a' gone the map still has 1 row, so a column of
  // 0 rows cannot be set.
  one.dropColumn("a");
  EXPECT_EQ(one.numRows(), 1u);
  EXPECT_THROW(one.setColumn("b", StringColumn::make({})),
               std::invalid_argument);
  // This refusal is a std::runtime_error, unlike the std::invalid_argument of the other cases, so
  // it is caught by hand; ADD_FAILURE covers the path where nothing is thrown.
  try {
    one.dropColumn("a");
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(),
                 "Cannot drop column 'a' from column map with columns [].");
  }
}

// One row per sample, always: a table refuses samples of different names,
// naming the first row without one; a batch for a reader of some columns
// names the row only when the column is read.
TEST(ColumnMapTest, BuildersFromSamples) {
  auto map = ColumnMap::fromSamples({{{"a", "1"}, {"b", "x"}}, {{"a", "2"}, {"b", "y"}}});
  EXPECT_EQ(map.numRows(), 2u);
  EXPECT_EQ(map.getValueColumn<std::string>("b")->value(1), "y");
  EXPECT_EQ(ColumnMap::fromSample({}).numRows(), 0u);
  EXPECT_EQ(ColumnMap::fromSamples({}).numRows(), 0u);
  // Names from later samples count for the earlier ones as well: 'b' first occurs in row 1, and
  // row 0 is reported for lacking it. In the third case rows 1 and 2 both lack 'a', and the lower
  // index is named.
  expectMessages<std::invalid_argument>({
      {[] { ColumnMap::fromSamples({{{"a", "1"}}, {{"b", "2"}}}); },
       "The row at index 0 has no column 'b'."},
      {[] { ColumnMap::fromSamples({{{"a", "1"}}, {{"a", "2"}, {"b", "3"}}}); },
       "The row at index 0 has no column 'b'."},
      {[] { ColumnMap::fromSamples({{{"a", "1"}, {"b", "1"}}, {{"b", "3"}}, {}}); },
       "The row at index 1 has no column 'a'."},
  });

  // The second sample is empty, so no name occurs in all four and no column is listed, yet the row
  // count stays 4.
  auto partial = ColumnMap::fromPartialSamples(
      {{{"text", "red fox"}, {"extra", "e"}}, {}, {{"text", "snow"}}, {{"text", "rain"}, {"late", "l"}}});
  EXPECT_EQ(partial.numRows(), 4u);
  EXPECT_TRUE(partial.columns().empty());
  // Only 't' is in both samples and gets listed. 'x' is still known to be missing from row 1, so
  // looking it up gives another message than 'y', which no sample has.
  auto full = ColumnMap::fromPartialSamples({{{"t", "1"}, {"x", "a"}}, {{"t", "2"}}});
  EXPECT_EQ(full.numRows(), 2u);
  EXPECT_EQ(full.columns(), std::vector<std::string>{"t"});
  EXPECT_EQ(full.getValueColumn<std::string>("t")->value(1), "2");
  expectMessages<std::invalid_argument>({
      {[&] { partial.getColumn("text"); }, "The row at index 1 has no column 'text'."},
      {[&] { partial.getColumn("extra"); }, "The row at index 1 has no column 'extra'."},
      {[&] { partial.getColumn("late"); }, "The row at index 0 has no column 'late'."},
      {[&] { partial.selectColumns({"late"}); }, "The row at index 0 has no column 'late'."},
      {[&] { full.getColumn("x"); }, "The row at index 1 has no column 'x'."},
      {[&] { full.getColumn("y"); },
       "Unable to find column with name 'y'. The columns found are ['t']."},
  });
  // A column written in is there, whatever the samples lacked.
  full.setColumn("x", StringColumn::make({"p", "q"}));
  EXPECT_EQ(full.getValueColumn<std::string>("x")->value(0), "p");
  // The row count comes from the number of samples, not from a column, so two empty samples make 2
  // rows.
  EXPECT_EQ(ColumnMap::fromPartialSamples({{}, {}}).numRows(), 2u);

  // The header names 'a' twice. Both fields end up in one column and the later one wins, so the
  // row 4,5,6 gives "6" for 'a', not "4".
  testing::LineSource source({"a,b,a", "1,2,3", "4,5,6"});
  auto table = ColumnMap::fromDataSource(source, ',');
  EXPECT_EQ(table.columns().size(), 2u);
  EXPECT_EQ(table.getValueColumn<std::string>("a")->value(1), "6");

  testing::LineSource bad({"a,b", "1,2,3"});
  expectMessages<std::invalid_argument>({
      {[&] { ColumnMap::fromDataSource(bad, ','); },
       "Received a row with a different number of entries than in the "
       "header. Expected 2 entries but received 3 entries. Line: 1,2,3"},
  });
}

// All columns must move under one permutation, or a row would mix values from different samples.
// 'copy' starts equal to 'a' and has to be equal afterwards.
TEST(ColumnMapTest, ShuffleIsFixedBySeedAndKeepsRowsAligned) {
  auto a = numbered(50);
  auto b = numbered(50);
  a.setColumn("copy", numbered(50).getColumn("a"));
  a.shuffle(17);
  b.shuffle(17);
  EXPECT_EQ(tokenValues(a, "a"), tokenValues(b, "a"));
  EXPECT_EQ(tokenValues(a, "a"), tokenValues(a, "copy"));
  // Without this check a shuffle that did nothing would pass the two equalities above.
  EXPECT_NE(tokenValues(a, "a"), tokenValues(numbered(50), "a"));
  // b was already shuffled with 17, so this compares one shuffle against two in a row.
  b.shuffle(18);
  EXPECT_NE(tokenValues(a, "a"), tokenValues(b, "a"));

  auto single = numbered(1);
  single.shuffle(3);
  EXPECT_EQ(tokenValues(single, "a"), std::vector<uint32_t>{0});
}

TEST(ColumnMapTest, ShuffleIsTheStandardShuffleOfItsSeed) {
  for (size_t rows : {10, 101}) {
    std::vector<uint32_t> expected(rows);
    std::iota(expected.begin(), expected.end(), 0);
    std::mt19937 reference(7);
    std::shuffle(expected.begin(), expected.end(), reference);
    // The column starts as 0, 1, 2 and so on, which makes its shuffled values the permutation
    // itself, directly comparable with the reference vector.
    auto map = numbered(rows);
    map.shuffle(7);
    EXPECT_EQ(tokenValues(map, "a"), expected) << rows << " rows";
  }
  // The C++ standard fixes the output of std::mt19937 but leaves the algorithm of std::shuffle to
  // the library. The loop above would follow a change there; this literal order does not.
  auto ten = numbered(10);
  ten.shuffle(7);
  EXPECT_EQ(tokenValues(ten, "a"),
            (std::vector<uint32_t>{2, 7, 6, 8, 1, 5, 3, 0, 4, 9}));
}

TEST(ColumnMapTest, ConcatAndSplitEmptyTheirOperands) {
  auto a = numbered(3);
  auto b = numbered(3);
  auto joined = a.concat(b);
  EXPECT_EQ(tokenValues(joined, "a"),
            (std::vector<uint32_t>{0, 1, 2, 0, 1, 2}));
  EXPECT_EQ(a.numRows(), 0u);
  EXPECT_EQ(b.numRows(), 0u);
  EXPECT_TRUE(a.columns().empty());

  // The offset is the first row of the second part: split(2) of 6 rows gives rows 0 and 1, then
  // the other 4.
  auto [front, back] = joined.split(2);
  EXPECT_EQ(tokenValues(front, "a"), (std::vector<uint32_t>{0, 1}));
  EXPECT_EQ(back.numRows(), 4u);
  EXPECT_EQ(joined.numRows(), 0u);

  // Offset 0 is allowed and yields an empty front, but an offset equal to the row count is not: 4
  // rows accept 0 to 3.
  auto [none, rest] = back.split(0);
  ColumnMap all = std::move(rest);  // lambdas capture variables, not bindings
  EXPECT_EQ(none.numRows(), 0u);
  EXPECT_EQ(all.numRows(), 4u);
  expectMessages<std::invalid_argument>({
      {[&] { all.split(4); },
       "invalid split offset 4 for ColumnMap with 4 rows."},
      {[&] { all.concat(all); }, "Cannot concatenate a ColumnMap with itself."},
  });
  EXPECT_EQ(all.numRows(), 4u);
}

TEST(ColumnMapTest, FailedConcatChangesNeitherMap) {
  // One column joins fine, the other fails on its kind or dimension: with the
  // checks run first, neither map loses a row.
  auto make = [](ColumnPtr second) {
    return ColumnMap({{"a", StringColumn::make({"x"})}, {"b", second}});
  };
  struct Case {
    ColumnPtr mine, theirs;
    std::string message;
  };
  // The first pair has the same kind but dimensions 5 and 6. The second has no dimension on either
  // side, so only value column against array column sets the two apart.
  std::vector<Case> cases = {
      {TokenColumn::make({1}, 5), TokenColumn::make({1}, 6),
       "Cannot concatenate column 'b'. The dimensions don't match between "
       "column maps."},
      {TokenColumn::make({1}, std::nullopt),
       TokenArrayColumn::make({{1}}, std::nullopt),
       "Can only concatenate value columns of the same type."},
  };
  for (auto& c : cases) {
    auto mine = make(c.mine);
    auto theirs = make(c.theirs);
    expectMessages<std::invalid_argument>(
        {{[&] { mine.concat(theirs); }, c.message}});
    EXPECT_EQ(mine.numRows(), 1u);
    EXPECT_EQ(theirs.numRows(), 1u);
    // 'a' is the column that could have joined. Had its string been moved out before the refusal,
    // it would no longer read "x".
    EXPECT_EQ(mine.getValueColumn<std::string>("a")->value(0), "x");
    EXPECT_EQ(theirs.getValueColumn<std::string>("a")->value(0), "x");
    EXPECT_TRUE(mine.getColumn("b")->dim() == c.mine->dim());
  }

  auto a = ColumnMap({{"a", StringColumn::make({"x"})}});
  auto b = ColumnMap({{"b", StringColumn::make({"x"})}});
  expectMessages<std::invalid_argument>(
      {{[&] { a.concat(b); },
        "Cannot call concat on ColumnMaps with different columns. One "
        "ColumnMap has columns ['a'] and the other has columns ['b']."}});
}

}  // namespace
}  // namespace velmora::data
