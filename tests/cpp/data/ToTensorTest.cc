/*
 * Turns small column maps into tensors and checks the shape, indices and values of the result.
 * Each OutputColumns entry names an index column and either a value column or a rule for filling
 * in values, and yields one tensor per batch. The later tests cover columns that cannot be
 * converted and the archive form of these entries.
 */
#include <velmora/data/ToTensor.h>

#include <core/MessageCases.h>
#include <support/VectorContents.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora::data {
namespace {

using tovel::testing::expectMessages;

using velmora::testing::ids;
using velmora::testing::values;

TEST(ToTensorTest, BatchesRowsWithFillTypes) {
  // Row 0 has a repeated id and row 1 is empty; the other rows hold a single 1.
  std::vector<std::vector<uint32_t>> rows(10, std::vector<uint32_t>{1});
  rows[0] = {3, 3, 7};
  rows[1] = {};
  ColumnMap map(
      {{"tokens", TokenArrayColumn::make(std::move(rows), 10)},
       {"label", TokenColumn::make(std::vector<uint32_t>(10, 4), 5)}});

  auto batches =
      toTensorBatches(map,
                      {OutputColumns("tokens", ValueFillType::SumToOne),
                       OutputColumns("label")},
                      4);
  // Ten rows in batches of 4 give 4, 4 and 2: the short last batch is kept. The first index picks
  // the batch, the second the OutputColumns entry.
  ASSERT_EQ(batches.size(), 3u);
  EXPECT_EQ(batches[0][0]->batchSize(), 4u);
  EXPECT_EQ(batches[1][0]->batchSize(), 4u);
  EXPECT_EQ(batches[2][0]->batchSize(), 2u);
  EXPECT_EQ(batches[0][0]->dim(), 10u);
  EXPECT_EQ(batches[0][1]->dim(), 5u);

  const auto& first = batches[0][0]->getVector(0);
  EXPECT_EQ(ids(first), (std::vector<uint32_t>{3, 3, 7}));
  // SumToOne divides by the row's length, repeats included: three ids get 1/3 each. The empty row
  // 1 simply stays empty.
  for (float v : values(first)) EXPECT_FLOAT_EQ(v, 1.0f / 3.0f);
  EXPECT_EQ(batches[0][0]->getVector(1).len, 0u);
  // Row 1 of batch 2 is input row 2 * 4 + 1 = 9, the last one.
  EXPECT_EQ(ids(batches[2][1]->getVector(1)), std::vector<uint32_t>{4});

  auto ones = toTensors(map, {OutputColumns("tokens")});
  ASSERT_EQ(ones.size(), 1u);
  EXPECT_EQ(ones[0]->batchSize(), 10u);
  // With no fill type given, each index gets the value 1.
  EXPECT_EQ(values(ones[0]->getVector(0)), (std::vector<float>{1, 1, 1}));

  // A batch size of 0 gives no batches and does not throw, whereas toTensors on a table without
  // rows does.
  EXPECT_TRUE(toTensorBatches(map, {OutputColumns("tokens")}, 0).empty());
  EXPECT_THROW(toTensors(ColumnMap({{"t", TokenColumn::make({}, 3)}}),
                         {OutputColumns("t")}),
               std::out_of_range);
}

TEST(ToTensorTest, ValueColumnsAndErrors) {
  ColumnMap map({{"tokens", TokenArrayColumn::make({{1}, {2, 3}}, 10)},
                 {"one", TokenColumn::make({1, 2}, 10)},
                 {"weights", DecimalColumn::make({0.5f, 2.0f})},
                 {"nodim", TokenColumn::make({1, 2}, std::nullopt)},
                 {"text", StringColumn::make({"a", "b"})}});
  auto tensors = toTensors(map, {OutputColumns("one", "weights")});
  // With a value column, the weight comes from the same row as the index: row 1 gets 2.0.
  EXPECT_EQ(values(tensors[0]->getVector(1)), std::vector<float>{2.0f});

  // Row 0 has one token and one weight and passes; row 1 has two tokens for one weight, so the
  // message names row 1.
  expectMessages<std::invalid_argument>({
      {[&] { toTensors(map, {OutputColumns("tokens", "weights")}); },
       "Indices size does not batch values size in row 1."},
      {[&] { toTensors(map, {OutputColumns("nodim")}); },
       "No dimension found for column 'nodim'. Indices must have dimension "
       "to convert to tensor."},
      {[&] { toTensors(map, {OutputColumns("text")}); },
       "Column 'text' does not hold whole numbers, as it must here. A column "
       "read from text holds strings: ToTokens or ToTokenArrays turns them "
       "into whole numbers."},
  });
}

TEST(ToTensorTest, OutputColumnsArchiveRoundTrip) {
  OutputColumnsList list = {OutputColumns("a", "b"),
                            OutputColumns("c", ValueFillType::SumToOne),
                            OutputColumns("d")};
  auto archive = OutputColumns::toArchive(list);
  // An entry with a value column needs no fill type, so the key is left out.
  EXPECT_FALSE(archive->list().at(0)->contains("value_fill_type"));
  EXPECT_EQ(archive->list().at(1)->getAs<std::string>("value_fill_type"),
            "sum_to_one");
  EXPECT_EQ(OutputColumns::fromArchive(*archive), list);

  auto bad = ar::List::make();
  auto entry = ar::Map::make();
  entry->set("indices", ar::value(std::string("a")));
  // Fill types are matched by their archived spelling, such as "sum_to_one"; an unknown name is an
  // error and does not fall back to a default.
  entry->set("value_fill_type", ar::value(std::string("Ones")));
  bad->append(entry);
  expectMessages<std::runtime_error>(
      {{[&] { OutputColumns::fromArchive(*bad); },
        "Unsupported ValueFillType 'Ones' encountered in fromArchive."}});
}

}  // namespace
}  // namespace velmora::data
