/*
 * Tests single columns: what the factories accept, checked row access, and the operations that
 * reorder, split or join rows. Shuffle works in place and permute returns a new column, while
 * split and concat use up their operands, except for a value column appended to an array column. A
 * refused operation must leave its columns as they were, so several tests run failing calls first
 * and then read the same columns again.
 */
#include <velmora/data/Column.h>

#include <core/MessageCases.h>
#include <support/ThreadCount.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora::data {
namespace {

using tovel::testing::expectMessages;
using tovel::testing::MessageCases;

// Flattens the rows in order, losing their boundaries. Casting to the row-wise base lets a value
// column be read too, as rows of one token; the column must hold uint32_t, since the cast gives
// null for other kinds.
std::vector<uint32_t> tokens(const ColumnPtr& column) {
  auto typed = std::dynamic_pointer_cast<ArrayColumnBase<uint32_t>>(column);
  std::vector<uint32_t> all;
  for (size_t i = 0; i < typed->numRows(); i++) {
    for (uint32_t t : typed->row(i)) all.push_back(t);
  }
  return all;
}

TEST(ColumnTest, FactoriesTestTheirStorage) {
  // A decimal column has dimension 1 without being told so, while strings and timestamps have
  // none. Concat compares these dimensions, so the difference decides which refusal a mixed pair
  // gets.
  EXPECT_EQ(DecimalColumn::make({1.0f})->dim(), 1u);
  EXPECT_FALSE(StringColumn::make({"a"})->dim());
  EXPECT_FALSE(TimestampColumn::make({1})->dim());
  EXPECT_EQ(TokenColumn::make({7, 9}, std::nullopt)->numRows(), 2u);
  // For token arrays the dimension bounds the values, not the row length, so {} and {1} both fit
  // 2. For decimal arrays it is the row length, as the last refusal below shows.
  EXPECT_EQ(TokenArrayColumn::make({{}, {1}}, 2)->numRows(), 2u);
  EXPECT_EQ(DecimalArrayColumn::make({{1}, {2, 3}})->numRows(), 2u);

  expectMessages<std::invalid_argument>({
      {[] {
         // The bound is exclusive: dimension 5 admits tokens 0 to 4.
         TokenColumn::make({1, 5}, 5);
       },
       "Token 5 is not below the column's dim (5)."},
      {[] {
         TokenArrayColumn::make({{1, 2}, {9, 3}}, 4);
       },
       "Token 9 is not below the column's dim (4)."},
      {[] {
         DecimalArrayColumn::make({{1, 2, 3}, {1, 2}}, 3);
       },
       "Not all rows in DecimalArray column match provided dimension."},
  });
}

// Indices start at 0, so 3 is the first one refused for 3 rows. The elements within a row have a
// check of their own, in the at of the row reference.
TEST(ColumnTest, RowAccessIsChecked) {
  auto values = TokenColumn::make({4, 5, 6}, std::nullopt);
  auto arrays = TokenArrayColumn::make({{1, 2, 3}});
  EXPECT_EQ(values->row(1).size(), 1u);
  EXPECT_EQ(values->row(1).at(0), 5u);
  expectMessages<std::out_of_range>({
      {[&] { values->row(3); }, "Invalid index 3 for a column of 3 rows."},
      {[&] { values->value(3); }, "Invalid index 3 for a column of 3 rows."},
      {[&] { arrays->row(1); }, "Invalid index 1 for a column of 1 rows."},
      {[&] { arrays->row(0).at(3); },
       "Cannot access element 3 of Rowreference of length 3."},
  });
}

TEST(ColumnTest, ShufflePermuteSplit) {
  auto column = StringColumn::make({"a", "b", "c"});
  // Entry i names the old row that moves to position i, so {2, 0, 1} turns a, b, c into c, a, b.
  column->shuffle({2, 0, 1});
  EXPECT_EQ(column->data(), (std::vector<std::string>{"c", "a", "b"}));

  // Permute may repeat and omit rows, which shuffle refuses: from c, a, b the indices {2, 2, 0}
  // pick b, b, c.
  auto gathered =
      std::dynamic_pointer_cast<StringColumn>(column->permute({2, 2, 0}));
  EXPECT_EQ(gathered->data(), (std::vector<std::string>{"b", "b", "c"}));
  EXPECT_EQ(column->numRows(), 3u);

  auto tokens10 = TokenColumn::make({1, 2, 3}, 10);
  auto [front, back] = tokens10->split(0);
  EXPECT_EQ(front->numRows(), 0u);
  EXPECT_EQ(back->numRows(), 3u);
  EXPECT_EQ(back->dim(), 10u);
  // Split hands its contents on: the back part carries the dimension 10 and the source is left
  // without one.
  EXPECT_FALSE(tokens10->dim());

  // Zero rows are fine for shuffle, permute and concat. Split needs an offset below the row count,
  // and with 0 rows there is none, so split(0) is refused below.
  auto empty = StringColumn::make({});
  empty->shuffle({});
  EXPECT_EQ(empty->permute({})->numRows(), 0u);
  EXPECT_EQ(empty->concat(StringColumn::make({}))->numRows(), 0u);

  expectMessages<std::invalid_argument>({
      {[&] {
         column->shuffle({0, 1});
       },
       "Size of permutation must match the number of rows."},
      {[&] {
         column->shuffle({0, 0, 1});
       },
       "Invalid permutation. Every row index must occur exactly once, but "
       "found index 0 for a column of length 3."},
      {[&] {
         column->shuffle({0, 3, 1});
       },
       "Invalid permutation. Every row index must occur exactly once, but "
       "found index 3 for a column of length 3."},
      {[&] {
         column->permute({0, 3});
       },
       "Invalid permutation. Original vector has 3 elements but permutation "
       "contains index 3."},
      {[&] { column->split(3); },
       "invalid split offset 3 for column of length 3."},
      {[] { StringColumn::make({})->split(0); },
       "invalid split offset 0 for column of length 0."},
  });
  // Refused shuffles moved nothing.
  EXPECT_EQ(column->data(), (std::vector<std::string>{"c", "a", "b"}));
}

// Of several indices past the column, the first is named at every thread
// count.
TEST(ColumnTest, APermutationNamesItsFirstBadIndex) {
  std::vector<std::string> rows(200, "x");
  auto column = StringColumn::make(std::move(rows));
  std::vector<size_t> indices(200, 0);
  // If 200 indices are divided evenly among 15 threads, positions 3, 40 and 190 fall into
  // different blocks; with 4 threads, 190 is apart from the other two. Reporting whichever thread
  // failed first could then name 600 or 700.
  indices[3] = 500;
  indices[40] = 600;
  indices[190] = 700;
  for (int threads : {1, 4, 15}) {
    testing::ThreadCount count(threads);
    expectMessages<std::invalid_argument>({
        {[&] { column->permute(indices); },
         "Invalid permutation. Original vector has 200 elements but "
         "permutation contains index 500."},
    });
  }
}

TEST(ColumnTest, ConcatSameClassConsumesBoth) {
  auto a = TokenColumn::make({1, 2}, 10);
  auto b = TokenColumn::make({3}, 10);
  auto joined = a->concat(b);
  EXPECT_EQ(tokens(joined), (std::vector<uint32_t>{1, 2, 3}));
  EXPECT_EQ(joined->dim(), 10u);
  EXPECT_FALSE(a->dim());
  EXPECT_FALSE(b->dim());
  EXPECT_EQ(a->data(), (std::vector<uint32_t>{1, 2}));  // numbers remain

  auto s1 = StringColumn::make({"x"});
  auto s2 = StringColumn::make({"y"});
  auto strings = std::dynamic_pointer_cast<StringColumn>(s1->concat(s2));
  EXPECT_EQ(strings->data(), (std::vector<std::string>{"x", "y"}));
  // The string was moved out, so s1 keeps its one row but that row is now empty.
  EXPECT_EQ(s1->data(), (std::vector<std::string>{""}));
}

// Each appended value becomes a row of one token. The reverse is refused, because a value column
// cannot hold rows of other lengths.
TEST(ColumnTest, ArrayConcatWithValueColumnAppendsOneTokenRows) {
  auto arrays = TokenArrayColumn::make({{1, 2}}, 100);
  auto values = TokenColumn::make({7, 8}, 100);
  auto joined =
      std::dynamic_pointer_cast<TokenArrayColumn>(arrays->concat(values));
  EXPECT_EQ(joined->data(),
            (std::vector<std::vector<uint32_t>>{{1, 2}, {7}, {8}}));
  EXPECT_EQ(joined->dim(), 100u);
  // Only the array column is emptied; the value column keeps both its numbers and its dimension.
  EXPECT_EQ(arrays->numRows(), 0u);
  EXPECT_EQ(values->data(), (std::vector<uint32_t>{7, 8}));
  EXPECT_EQ(values->dim(), 100u);

  auto arrays2 = TokenArrayColumn::make({{1}}, 100);
  expectMessages<std::invalid_argument>(
      {{[&] { values->concat(arrays2); },
        "Can only concatenate value columns of the same type."}});
}

TEST(ColumnTest, ConcatRefusalsChangeNothing) {
  auto strings = StringColumn::make({"s"});
  auto decimal_array = DecimalArrayColumn::make({{1.0f}});
  auto token_array = TokenArrayColumn::make({{1}});
  // Dimensions are compared before kinds. Strings have none and decimals have 1, so that pair
  // fails on the dimension; strings and timestamps both have none, so they get as far as the kind.
  MessageCases cases = {
      {[&] { strings->concat(DecimalColumn::make({1})); },
       "Can only concatenate columns with the same dimension."},
      {[&] { strings->concat(TimestampColumn::make({1})); },
       "Can only concatenate value columns of the same type."},
      {[&] { decimal_array->concat(DecimalColumn::make({1})); },
       "Can only concatenate columns with the same dimension."},
      {[&] { token_array->concat(decimal_array); },
       "Can only concatenate array columns of the same type."},
      {[&] { strings->concat(strings); },
       "Cannot concatenate a column with itself."},
      {[&] { token_array->concat(token_array); },
       "Cannot concatenate a column with itself."},
  };
  expectMessages<std::invalid_argument>(cases);
  EXPECT_EQ(strings->data(), (std::vector<std::string>{"s"}));
  EXPECT_EQ(token_array->data(), (std::vector<std::vector<uint32_t>>{{1}}));

  // With width 1 stated, the array column matches the dimension of a decimal column and the two
  // join. decimal_array above also has a row of one number but was refused, as its width is not
  // inferred from the rows.
  auto width1 = DecimalArrayColumn::make({{2.0f}}, 1);
  EXPECT_EQ(width1->concat(DecimalColumn::make({3.0f}))->numRows(), 2u);
}

}  // namespace
}  // namespace velmora::data
