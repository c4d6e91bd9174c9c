/*
 * Runs the cold-start text augmentation over the same 200 documents with one thread and with four,
 * then compares the two results row by row. The ids equal the input row numbers, so they also show
 * whether the phrases stayed in input order.
 */
#include <velmora/data/transformations/ColdStartTextAugmentation.h>

#include <gtest/gtest.h>

#include <omp.h>

#include <string>
#include <vector>

namespace velmora::data {
namespace {

// The phrases of every row, in row order, whatever the number of threads.
TEST(TextAugmentationOrderTest, RowsJoinInRowOrderOnAnyThreadCount) {
  std::vector<std::string> weak, ids;
  for (int i = 0; i < 200; i++) {
    weak.push_back("document " + std::to_string(i) +
                   " has words that the augmentation cuts into phrases, "
                   "several of them, and more words after a comma");
  }
  std::vector<uint32_t> id_values(200);
  for (uint32_t i = 0; i < 200; i++) id_values[i] = i;
  ColumnMap docs({{"weak", ValueColumn<std::string>::make(std::move(weak))},
                  {"id", ValueColumn<uint32_t>::make(std::move(id_values),
                                                     200)}});
  ColdStartTextAugmentation augmentation({}, {"weak"}, "text", {}, 17);

  auto run = [&](int threads) {
    // The thread count is global to OpenMP, so it is put back before the result is returned.
    int before = omp_get_max_threads();
    omp_set_num_threads(threads);
    auto result = augmentation.applyStateless(docs);
    omp_set_num_threads(before);
    return result;
  };
  auto one = run(1);
  auto four = run(4);
  // Fatal on purpose: the loop below indexes both results by the row count of the first.
  ASSERT_EQ(one.numRows(), four.numRows());
  auto ids_one = one.getValueColumn<uint32_t>("id");
  auto ids_four = four.getValueColumn<uint32_t>("id");
  auto text_one = one.getValueColumn<std::string>("text");
  auto text_four = four.getValueColumn<std::string>("text");
  for (size_t i = 0; i < one.numRows(); i++) {
    EXPECT_EQ(ids_one->value(i), ids_four->value(i));
    EXPECT_EQ(text_one->value(i), text_four->value(i));
    if (i > 0) {
      // Not strictly less, because one document may yield several phrases that repeat its id.
      EXPECT_LE(ids_four->value(i - 1), ids_four->value(i));
    }
  }
}

}  // namespace
}  // namespace velmora::data
