/*
 * Checks that Recurrence turns one row per sequence into one row per step, where a step pairs the
 * source tokens before a position with a label that encodes both the target token and that
 * position. The helper builds the three-column input, and the tests compare the unrolled rows with
 * values worked out by hand. Further tests cover which labels mark an end, which inputs and sizes
 * are refused, and whether copies reloaded from both saved forms give the same rows under four
 * threads as the original does under one.
 */
#include <velmora/data/transformations/Recurrence.h>

#include <core/MessageCases.h>
#include <data/TransformationChecks.h>
#include <support/ErrorText.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora::data {
namespace {

using testing::rowsOf;
using testing::valuesOf;
using tovel::testing::expectMessages;
using velmora::testing::errorOf;

using Rows = std::vector<std::vector<uint32_t>>;

// The source dim is fixed at 100, while the target dim is left to the caller because
// applyStateless compares it with the vocabulary size given to the Recurrence.
ColumnMap sequences(Rows source, Rows target, uint64_t vocab,
                    std::vector<std::string> tags) {
  return ColumnMap({{"src", TokenArrayColumn::make(std::move(source), 100)},
                    {"tgt", TokenArrayColumn::make(std::move(target), vocab)},
                    {"tag", StringColumn::make(std::move(tags))}});
}

TEST(RecurrenceTest, RowsUnrollIntoOneStepPerPosition) {
  // V = 3, L = 4.
  Recurrence recurrence("src", "tgt", "prefix", "label", 3, 4);
  auto out = recurrence.applyStateless(sequences(
      {{7, 9}, {}, {1, 2, 3}, {1, 2, 3, 4, 5}},
      {{2, 0}, {}, {0, 1, 2}, {0, 1, 2, 0, 1}}, 3, {"a", "b", "c", "d"}));
  // A row of n tokens gives min(n + 1, L) steps, so lengths 2, 0, 3 and 5 give 3 + 1 + 4 + 4 = 12
  // rows. Step k holds the first k source tokens, so the token at the step's own position is not
  // yet in its prefix.
  EXPECT_EQ(rowsOf<uint32_t>(out, "prefix"), (Rows{{},
                                                   {7},
                                                   {7, 9},
                                                   {},
                                                   {},
                                                   {1},
                                                   {1, 2},
                                                   {1, 2, 3},
                                                   {},
                                                   {1},
                                                   {1, 2},
                                                   {1, 2, 3}}));
  // A label is position * (V + 1) + token, with V itself standing for the end. For {2, 0} that is
  // 0 * 4 + 2 = 2, 1 * 4 + 0 = 4 and the end at 2 * 4 + 3 = 11. The empty row still yields its end
  // step, 3.
  EXPECT_EQ(valuesOf<uint32_t>(out, "label"),
            (std::vector<uint32_t>{2, 4, 11,      //
                                   3,             //
                                   0, 5, 10, 15,  // the largest id: L(V+1) - 1
                                   0, 5, 10, 12}));  // cut: no end step
  // A column that takes no part is repeated once per step of its row, here 3, 1, 4 and 4 times.
  EXPECT_EQ(valuesOf<std::string>(out, "tag"),
            (std::vector<std::string>{"a", "a", "a", "b", "c", "c", "c", "c",
                                      "d", "d", "d", "d"}));
  // The label dim is L * (V + 1) = 4 * 4, while the prefix keeps the dim of the source column.
  EXPECT_EQ(out.getColumn("label")->dim(), 16u);
  EXPECT_EQ(out.getColumn("prefix")->dim(), 100u);
  EXPECT_EQ(out.getArrayColumn<uint32_t>("src")->numRows(), 12u);

  // A maximum length of 0 leaves no position even for the end step, so no row comes out and the
  // label dim is 0 * 4 = 0.
  auto none = Recurrence("src", "tgt", "src", "label", 3, 0)
                  .applyStateless(sequences({{1}}, {{2}}, 3, {"a"}));
  EXPECT_EQ(none.numRows(), 0u);
  EXPECT_EQ(none.getColumn("label")->dim(), 0u);

  auto empty = recurrence.applyStateless(sequences({}, {}, 3, {}));
  EXPECT_EQ(empty.getColumn("prefix")->numRows(), 0u);
  EXPECT_EQ(empty.getColumn("label")->numRows(), 0u);
}

TEST(RecurrenceTest, EndOfSequenceLabelsEndEachBlock) {
  Recurrence recurrence("src", "tgt", "p", "l", 3, 4);
  for (uint32_t id : {3u, 7u, 11u, 15u}) {
    EXPECT_TRUE(recurrence.isEOS(id)) << id;
  }
  // An end label leaves remainder 3 when divided by V + 1 = 4. 14 = 3 * 4 + 2 is an ordinary token
  // at the last position.
  for (uint32_t id : {0u, 1u, 2u, 4u, 14u}) {
    EXPECT_FALSE(recurrence.isEOS(id)) << id;
  }
  // The widest vocabulary does not wrap the block size to 0.
  EXPECT_FALSE(Recurrence("s", "t", "p", "l", UINT64_MAX, 0).isEOS(5));
}

TEST(RecurrenceTest, MismatchedRowsAndDimensionsFail) {
  // Rows 1 and 2 both differ in length. The test runs on one thread and expects the message to
  // name the earlier one.
  testing::ThreadCount one(1);
  Recurrence recurrence("src", "tgt", "p", "l", 3, 4);
  // The target dim is checked even when there are no rows. For the size limit, 65537 * 65536 is
  // 2^32 + 65536 and so too large, while 65536 * 65536 below is exactly 2^32 and fits. With
  // UINT64_MAX the + 1 would wrap to 0 in 64 bits, so the limit must hold without relying on that
  // sum.
  expectMessages<std::invalid_argument>({
      {[&] {
         recurrence.applyStateless(
             sequences({{1}, {1, 2}, {3}}, {{1}, {1}, {}}, 3, {"a", "b", "c"}));
       },
       "Recurrence error: source is not the same size as target (2 vs. 1) in "
       "row 1."},
      {[&] { recurrence.applyStateless(sequences({}, {}, 4, {})); },
       "Recurrence: Expected target vocab size 3 but received target column "
       "with dimension 4"},
      {[&] {
         recurrence.applyStateless(
             ColumnMap({{"src", TokenArrayColumn::make({})},
                        {"tgt", TokenArrayColumn::make({})}}));
       },
       "Recurrence: Expected target column to have a dimension."},
      {[] { Recurrence("s", "t", "p", "l", 65535, 65537); },
       "Recurrence: max_seq_len 65537 times target_vocab_size + 1 (65535 + 1) "
       "exceeds 2^32, so labels of different positions would collide."},
      {[] { Recurrence("s", "t", "p", "l", UINT64_MAX, 1); },
       "Recurrence: max_seq_len 1 times target_vocab_size + 1 "
       "(18446744073709551615 + 1) exceeds 2^32, so labels of different "
       "positions would collide."},
  });
  // The largest label space that fits.
  Recurrence("s", "t", "p", "l", 65535, 65536);
}

TEST(RecurrenceTest, SavedFormsAndThreadCountsGiveTheSameOutput) {
  Rows source, target;
  std::vector<std::string> tags;
  // Lengths cycle through 0 to 8 against a maximum of 6, which gives empty rows, rows with an end
  // step and rows that are cut. Target tokens stay within 0 to 4, below the vocabulary size of 5.
  for (uint32_t i = 0; i < 1000; i++) {
    std::vector<uint32_t> s, t;
    for (uint32_t k = 0; k < i % 9; k++) {
      s.push_back((i + k) % 100);
      t.push_back((i * k) % 5);
    }
    source.push_back(s);
    target.push_back(t);
    tags.push_back(std::to_string(i));
  }
  ColumnMap columns = sequences(source, target, 5, tags);
  auto recurrence =
      std::make_shared<Recurrence>("src", "tgt", "src", "label", 5, 6);
  auto expected = testing::withThreads(
      1, [&] { return recurrence->applyStateless(columns); });
  for (const auto& loaded :
       {testing::viaArchive(*recurrence), testing::viaCereal(recurrence)}) {
    auto out = testing::withThreads(
        4, [&] { return loaded->applyStateless(columns); });
    EXPECT_EQ(rowsOf<uint32_t>(out, "src"), rowsOf<uint32_t>(expected, "src"));
    EXPECT_EQ(valuesOf<uint32_t>(out, "label"),
              valuesOf<uint32_t>(expected, "label"));
    EXPECT_EQ(valuesOf<std::string>(out, "tag"),
              valuesOf<std::string>(expected, "tag"));
    EXPECT_EQ(loaded->serialize(), recurrence->serialize());
  }
  std::string bytes = testing::cerealBytes(recurrence);
  // The binary form ends with the label column's name, the vocabulary size and the maximum length,
  // each number in eight bytes.
  std::string record = testing::stringBytes("label") + testing::u64Bytes(5) +
                       testing::u64Bytes(6);
  EXPECT_EQ(bytes.substr(bytes.size() - record.size()), record);
  // Replacing the last eight bytes changes the maximum length alone. 2^40 * 6 is far past 2^32, so
  // loading has to apply the size limit as construction does.
  std::string wide =
      bytes.substr(0, bytes.size() - 8) + testing::u64Bytes(1ull << 40);
  EXPECT_THROW(testing::fromCerealBytes(wide), std::invalid_argument);
}

}  // namespace
}  // namespace velmora::data
