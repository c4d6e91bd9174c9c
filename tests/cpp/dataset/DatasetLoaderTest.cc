/*
 * Checks how rows from a source become batched datasets, passing through a featurizer and a buffer
 * that may shuffle them. Many rows carry their own row number as label, so the labels read back
 * show the order in which rows left the buffer. The loader reads ahead in chunks and fills batches
 * from the buffer, and it goes on from call to call until it is restarted. The tests at the end
 * drive the buffer directly.
 */
#include <velmora/dataset/DatasetLoader.h>
#include <velmora/dataset/SvmFeaturizer.h>
#include <velmora/dataset/TabularFeaturizer.h>
#include <velmora/dataset/VectorBuffer.h>

#include <core/MessageCases.h>
#include <support/LineSource.h>

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <utility>
#include <vector>

namespace velmora::dataset {
namespace {

using tovel::testing::expectMessages;

std::vector<std::string> svmLines(uint32_t n) {
  std::vector<std::string> lines;
  for (uint32_t i = 0; i < n; i++) {
    // Row 3 becomes "3 3:1", with the row number both as the label and as the index of the one
    // feature.
    lines.push_back(std::to_string(i) + " " + std::to_string(i) + ":1");
  }
  return lines;
}

// Each call builds a new source, so two loaders made here don't share a reading position.
std::shared_ptr<DatasetLoader> svmLoader(uint32_t rows, bool shuffle,
                                         size_t min_vecs, uint32_t seed = 1) {
  return std::make_shared<DatasetLoader>(
      std::make_shared<testing::LineSource>(svmLines(rows)),
      std::make_shared<SvmFeaturizer>(), shuffle,
      DatasetShuffleConfig{min_vecs, seed});
}

// Dataset 1 holds the labels as sparse vectors, and the label itself is the index of the first
// active neuron.
std::vector<uint32_t> labelOrder(const TovelDatasetList& datasets) {
  std::vector<uint32_t> order;
  for (const auto& batch : *datasets.at(1)) {
    for (const auto& v : batch) order.push_back(v.active_neurons[0]);
  }
  return order;
}

TEST(DatasetLoaderTest, LoadAllMakesFixedSizeBatches) {
  auto loader = svmLoader(10, false, 64000);
  ::testing::internal::CaptureStdout();
  auto datasets = loader->loadAll(4);
  std::string printed = ::testing::internal::GetCapturedStdout();
  ASSERT_EQ(datasets.size(), 2u);
  // Ten rows in batches of 4 make 4, 4 and 2; the short last batch is kept.
  EXPECT_EQ(datasets[0]->numBatches(), 3u);
  EXPECT_EQ(datasets[0]->get(2).batchSize(), 2u);
  EXPECT_EQ(datasets[1]->len(), 10u);
  EXPECT_EQ(labelOrder(datasets),
            (std::vector<uint32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  // Searching backwards from position 0 can match only at the very start, so this compares the
  // prefix and leaves out the time, which varies.
  EXPECT_EQ(
      printed.rfind(
          "loaded data | source 'lines' | vectors 10 | batches 3 | time ", 0),
      0u)
      << printed;
  EXPECT_NE(printed.find("s | complete\n\n"), std::string::npos);

  ::testing::internal::CaptureStdout();
  // The source is used up by now. loadSome reports that quietly as no result, whereas loadAll
  // below treats having no data as an error.
  EXPECT_EQ(loader->loadSome(4, 1), std::nullopt);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  expectMessages<std::invalid_argument>({
      {[&] { loader->loadAll(4, false); },
       "Did not find any data to load from the data source 'lines'."},
  });
}

TEST(DatasetLoaderTest, LoadSomeKeepsTheBufferFull) {
  auto source = std::make_shared<testing::LineSource>(svmLines(100000));
  auto loader =
      std::make_shared<DatasetLoader>(source, std::make_shared<SvmFeaturizer>(),
                                      false, DatasetShuffleConfig{64000, 0});
  auto datasets = loader->loadSome(4, 1, false);
  ASSERT_TRUE(datasets);
  EXPECT_EQ((*datasets)[0]->len(), 4u);
  // Whole chunks of 2048 rows until the buffer holds more than 64004.
  EXPECT_EQ(source->linesRead(), 65536u);
  size_t rest = 0;
  // Rows that were read ahead must come out in later calls, so the sum falls short of the total
  // only by the 4 rows already taken.
  while (auto more = loader->loadSome(10000, 1, false)) {
    rest += (*more)[0]->len();
  }
  EXPECT_EQ(rest, 100000u - 4);
}

TEST(DatasetLoaderTest, ShuffleRepeatsForASeed) {
  auto a = labelOrder(svmLoader(500, true, 100, 9)->loadAll(64, false));
  auto b = labelOrder(svmLoader(500, true, 100, 9)->loadAll(64, false));
  auto c = labelOrder(svmLoader(500, true, 100, 10)->loadAll(64, false));
  EXPECT_EQ(a, b);
  // With 500 rows, two seeds giving the same order by chance is as good as impossible.
  EXPECT_NE(a, c);
  // Sorting shows that the shuffle neither loses nor repeats a row.
  auto sorted = a;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, labelOrder(svmLoader(500, false, 100)->loadAll(64, false)));
}

// Each inserted row swaps with a position drawn by the standard uniform
// integer distribution; rows then leave from the front.
TEST(DatasetLoaderTest, ShuffleSwapsByTheStandardDraw) {
  std::mt19937 reference(9);
  std::vector<uint32_t> expected;
  for (uint32_t row = 0; row < 300; row++) {
    expected.push_back(row);
    // Both bounds are inclusive, so a new row may also stay where it is. The standard doesn't fix
    // how this distribution turns generator output into numbers, so the expected order is computed
    // with the library at hand instead of being written out.
    std::uniform_int_distribution<size_t> position(0, row);
    std::swap(expected.back(), expected[position(reference)]);
  }
  // The minimum of 1000 exceeds the 300 rows, so each row is inserted before the first one leaves.
  // With a smaller minimum, rows popped in between would change the positions and the order above
  // wouldn't hold.
  EXPECT_EQ(labelOrder(svmLoader(300, true, 1000, 9)->loadAll(64, false)),
            expected);
}

TEST(DatasetLoaderTest, HeaderIsReadOnceAndSkippedOnRestart) {
  auto source = std::make_shared<testing::LineSource>(
      std::vector<std::string>{"a,b", "1,2", "3,4"});
  // The final true marks the first line as a header. The block list is empty because the test is
  // about row counts, not features.
  auto featurizer = std::make_shared<TabularFeaturizer>(
      std::vector<BlockList>{BlockList(std::vector<BlockPtr>{})}, true);
  DatasetLoader loader(source, featurizer, false, {0, 0});
  EXPECT_EQ(loader.loadAll(10, false)[0]->len(), 2u);
  // The source goes back to its first line, so the header has to be passed over again. Otherwise
  // the count would be 3.
  loader.restart();
  EXPECT_EQ(loader.loadAll(10, false)[0]->len(), 2u);

  auto maps_source = std::make_shared<testing::LineSource>(
      std::vector<std::string>{"a,b", "1,2", "3,4", "5,6"});
  DatasetLoader maps(maps_source, featurizer, false, {0, 0});
  auto batches = maps.loadAllMapInputs(2, "key", "b");
  ASSERT_EQ(batches.size(), 2u);
  // Three rows in batches of 2 leave the third one alone in batch 1. Its column b is stored under
  // the name asked for, key.
  EXPECT_EQ(batches[1][0].at("key"), "6");

  expectMessages<std::invalid_argument>({
      {[&] {
         // The header is read while the loader is constructed, so an empty source fails here and
         // not at the first load.
         DatasetLoader(
             std::make_shared<testing::LineSource>(std::vector<std::string>{}),
             featurizer, false, {0, 0});
       },
       "Cannot read empty file."},
  });
}

// Unshuffled rows keep their chunks; pops that take parts of chunks, whole
// chunks and single rows give every row once, in order.
TEST(VectorBufferTest, UnshuffledRowsLeaveInOrderAcrossChunks) {
  VectorBuffer buffer(false, 0, 2);
  uint32_t next = 0;
  // The chunks hold rows 0 to 2, 3 and 4, and 5 to 8. The counter next runs on across them.
  for (uint32_t rows : {3u, 2u, 4u}) {
    std::vector<TovelBatch> batches(2);
    for (uint32_t i = 0; i < rows; i++, next++) {
      for (uint32_t d = 0; d < 2; d++) {
        // Row r is stored as 2r in the first dataset and 2r + 1 in the second. This lets the check
        // below see that the pair stayed together, and halving gives the row back.
        batches[d].vectors().push_back(
            TovelVector::singleElementSparseVector(next * 2 + d, 1.0f));
      }
    }
    buffer.insertRows(batches);
  }
  std::vector<uint32_t> order;
  auto take = [&](size_t rows) {
    std::vector<std::vector<TovelVector>> vectors(2);
    buffer.popInto(rows, vectors);
    // A failed ASSERT leaves only this lambda, which is why the lambda returns nothing.
    ASSERT_EQ(vectors[0].size(), vectors[1].size());
    for (size_t i = 0; i < vectors[0].size(); i++) {
      EXPECT_EQ(vectors[1][i].active_neurons[0],
                vectors[0][i].active_neurons[0] + 1);
      order.push_back(vectors[0][i].active_neurons[0] / 2);
    }
  };
  // The first take stops inside the first chunk. The second finishes that chunk and takes the next
  // one whole, which leaves 4 rows.
  take(2);
  take(3);
  EXPECT_EQ(buffer.size(), 4u);
  auto row = buffer.pop();
  ASSERT_TRUE(row);
  order.push_back((*row)[0].active_neurons[0] / 2);
  // Three rows are left after the single pop, so asking for 10 gives those 3, and the next take
  // finds an empty buffer and adds nothing.
  take(10);
  take(1);
  EXPECT_EQ(order, (std::vector<uint32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(buffer.size(), 0u);
}

TEST(VectorBufferTest, InsertPopAndMessages) {
  VectorBuffer buffer(false, 0, 2);
  // One row is one vector for each dataset, in the order of the datasets.
  buffer.insert({TovelVector::singleElementSparseVector(1, 1.0f),
                 TovelVector::singleElementSparseVector(2, 1.0f)});
  EXPECT_EQ(buffer.size(), 1u);
  auto row = buffer.pop();
  ASSERT_TRUE(row);
  EXPECT_EQ((*row)[1].active_neurons[0], 2u);
  // An empty buffer answers with no value instead of throwing.
  EXPECT_EQ(buffer.pop(), std::nullopt);

  expectMessages<std::runtime_error>({
      {[&] { buffer.insert({TovelVector()}); },
       "[VectorBuffer::insert] Attempted to insert a different number of "
       "corresponding vectors than the buffer was configured with (the buffer "
       "was configured to track 2datasets, trying to insert 1)."},
  });
  expectMessages<std::invalid_argument>({
      {[] { VectorBuffer(true, 0, 0); },
       "The buffer must be for at least 1 dataset, but was constructed with a "
       "value of 0 for num_datasets."},
  });
}

}  // namespace
}  // namespace velmora::dataset
