/*
 * Checks a loader that pulls chunks of rows from an iterator, transforms them, keeps them in a
 * buffer and hands them out as batches of inputs and labels. Small transformations turn the CSV
 * ids into tokens, so the row numbers can be read back from the batches to see order, loss and
 * repetition. The tests cover shuffling, restarts and failures, and the last one drives a Trainer
 * from loaders and counts its steps.
 */
#include <velmora/core/train/Trainer.h>
#include <velmora/data/CsvIterator.h>
#include <velmora/data/loader/Loader.h>

#include <core/MessageCases.h>
#include <core/train/TrainingFixtures.h>
#include <support/LineSource.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace velmora::data {
namespace {

using tovel::testing::expectMessages;

// Turns the string column "id" into a token column "token" of dimension 1000;
// optionally fails on one numbered call.
class ParseIds final : public Transformation {
 public:
  // Calls are counted from 1, so the default of -1 matches none of them.
  explicit ParseIds(int fail_on_call = -1, std::string output = "token")
      : _failOn(fail_on_call), _output(std::move(output)) {}

  ColumnMap apply(ColumnMap columns, State& /*state*/) const final {
    // The count goes up before the comparison, so a failing call is counted too and the next one
    // succeeds: with 2, only the second call throws.
    if (++_calls == _failOn) {
      throw std::runtime_error("chunk failed");
    }
    auto ids = columns.getValueColumn<std::string>("id");
    std::vector<uint32_t> tokens;
    for (size_t i = 0; i < ids->numRows(); i++) {
      tokens.push_back(std::stoul(ids->value(i)));
    }
    columns.setColumn(_output, TokenColumn::make(std::move(tokens), 1000));
    return columns;
  }
  void traceColumns(ColumnTrace& /*trace*/) const final {}
  ar::ConstArchivePtr toArchive() const final { return ar::Map::make(); }

 private:
  int _failOn;
  std::string _output;
  // Mutable because apply is const yet has to count its calls.
  mutable int _calls = 0;
};

// The default of 3 rows per load does not divide the batch size of 4 used below, so batches have
// to be put together from more than one chunk. The source is called "ten rows" whatever n is.
std::shared_ptr<CsvIterator> rows(size_t n, size_t per_load = 3) {
  std::vector<std::string> lines = {"id,other"};
  for (size_t i = 0; i < n; i++) {
    lines.push_back(std::to_string(i) + ",x");
  }
  return std::make_shared<CsvIterator>(
      std::make_shared<testing::LineSource>(lines, "ten rows"), ',', per_load);
}

// The same column serves as input and label, so a test can check that both sides stay aligned. The
// default transformation is built anew on each call, so loaders do not share a call counter.
Loader loader(size_t n, bool shuffle, size_t buffer = 64000, uint32_t seed = 7,
              TransformationPtr t = std::make_shared<ParseIds>()) {
  return Loader(rows(n), std::move(t), nullptr, {OutputColumns("token")},
                {OutputColumns("token")}, 4, shuffle, false, buffer, seed);
}

// The token of every row handed out, batch by batch.
std::vector<uint32_t> handed(const TensorBatches& batches) {
  std::vector<uint32_t> all;
  for (const auto& batch : batches) {
    for (size_t i = 0; i < batch[0]->batchSize(); i++) {
      const auto& v = batch[0]->getVector(i);
      all.insert(all.end(), v.active_neurons, v.active_neurons + v.len);
    }
  }
  return all;
}

TEST(LoaderTest, InOrderWithoutShuffle) {
  auto l = loader(10, false, 0);
  std::vector<std::vector<uint32_t>> seen;
  std::vector<size_t> sizes;
  // Asks for one batch at a time until nothing is left. The 10 rows arrive as 3, 3, 3 and 1 and
  // leave as 4, 4 and 2, so the short last batch is kept.
  while (auto batches = l.next(1)) {
    ASSERT_EQ(batches->first.size(), 1u);
    sizes.push_back(batches->first[0][0]->batchSize());
    seen.push_back(handed(batches->first));
    EXPECT_EQ(handed(batches->second), seen.back());
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{4, 4, 2}));
  EXPECT_EQ(seen[0], (std::vector<uint32_t>{0, 1, 2, 3}));
  EXPECT_EQ(seen[2], (std::vector<uint32_t>{8, 9}));
  EXPECT_NE(l.state(), nullptr);  // a null state became a fresh one
}

TEST(LoaderTest, BufferedRowsSurviveRestart) {
  auto l = loader(10, false, 100);
  auto first = l.next(1);
  ASSERT_TRUE(first);
  EXPECT_EQ(handed(first->first), (std::vector<uint32_t>{0, 1, 2, 3}));
  // Restart rewinds the source but does not empty the buffer. Rows 4 to 9 are still waiting, so
  // the next read gives those 6 and then all 10 again: 16 rows in 4 batches.
  l.restart();
  auto rest = l.all();
  EXPECT_EQ(
      handed(rest.first),
      (std::vector<uint32_t>{4, 5, 6, 7, 8, 9, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_EQ(rest.first.size(), 4u);
  // At the end of the data next reports it with an empty result, whereas all treats having nothing
  // to return as an error.
  EXPECT_FALSE(l.next(1));
  expectMessages<std::invalid_argument>(
      {{[&] { l.all(); }, "Could not load data from 'ten rows'."}});
}

TEST(LoaderTest, EqualSeedsGiveEqualBatches) {
  auto a = loader(50, true, 10, 3);
  auto b = loader(50, true, 10, 3);
  auto c = loader(50, true, 10, 4);
  auto all_a = handed(a.all().first);
  EXPECT_EQ(all_a, handed(b.all().first));
  EXPECT_NE(all_a, handed(c.all().first));
  // Sorting the shuffled ids must give 0 to 49 again, which shows that no row was lost or repeated
  // even though the buffer size of 10 is far below the 50 rows.
  auto sorted = all_a;
  std::sort(sorted.begin(), sorted.end());
  for (uint32_t i = 0; i < 50; i++) EXPECT_EQ(sorted[i], i);
}

TEST(LoaderTest, ShuffleSeedsTheStandardShuffleWithOneDraw) {
  // Mirrors the generators step by step: one seeded with 7 yields a single draw, and that draw
  // seeds the generator handed to std::shuffle. The expected order is computed here because the
  // standard does not fix the order std::shuffle produces. The buffer size of 64000 leaves room
  // for all ten rows in one shuffle.
  std::mt19937 loader_generator(7);
  std::mt19937 reference(loader_generator());
  std::vector<uint32_t> expected(10);
  std::iota(expected.begin(), expected.end(), 0);
  std::shuffle(expected.begin(), expected.end(), reference);
  EXPECT_EQ(handed(loader(10, true, 64000, 7).all().first), expected);
}

TEST(LoaderTest, NextZeroKeepsRowsBuffered) {
  auto l = loader(10, false);
  auto none = l.next(0);
  // An engaged result with no batches is not the end of the data, which would be an empty
  // optional.
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->first.empty());
  EXPECT_EQ(handed(l.all().first).size(), 10u);
}

TEST(LoaderTest, FailingChunkKeepsEarlierRows) {
  // Chunks of 3 rows; the second transformation call fails.
  auto l = loader(10, false, 100, 7, std::make_shared<ParseIds>(2));
  // The error comes out of next before any batch is handed over, so the rows of the first chunk
  // are still in the buffer for the call below.
  EXPECT_THROW(l.next(1), std::runtime_error);
  auto rest = l.all();
  auto got = handed(rest.first);
  // Chunk 1 (rows 0-2) was kept; chunk 2 (rows 3-5) is lost with its error.
  EXPECT_EQ(got, (std::vector<uint32_t>{0, 1, 2, 6, 7, 8, 9}));
}

TEST(LoaderTest, RefusesBadSettingsAndMissingColumns) {
  auto t = std::make_shared<ParseIds>();
  expectMessages<std::invalid_argument>({
      {[&] { Loader(rows(3), t, nullptr, {OutputColumns("token")}, {}, 0); },
       "Loader batch_size must be greater than 0."},
      {[&] { Loader(nullptr, t, nullptr, {OutputColumns("token")}, {}, 1); },
       "Loader requires a data iterator."},
      {[&] {
         Loader(rows(3), nullptr, nullptr, {OutputColumns("token")}, {}, 1);
       },
       "Loader requires a transformation."},
  });
  // A wrong column name is not noticed at construction, which is why this line stands outside the
  // try block. It only fails when the first batch is built.
  Loader wrong(rows(3), t, nullptr, {OutputColumns("missing")}, {}, 2);
  try {
    wrong.next(1);
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    // Searches for the start of the message only, so text that follows it does not matter.
    EXPECT_NE(std::string(e.what()).find(
                  "Unable to find column with name 'missing'."),
              std::string::npos)
        << e.what();
  }
}

// Features id % 4 (dimension 4) and labels id % 2 (dimension 2).
class SmallTask final : public Transformation {
 public:
  ColumnMap apply(ColumnMap columns, State& /*state*/) const final {
    auto ids = columns.getValueColumn<std::string>("id");
    std::vector<uint32_t> x, y;
    for (size_t i = 0; i < ids->numRows(); i++) {
      x.push_back(std::stoul(ids->value(i)) % 4);
      y.push_back(std::stoul(ids->value(i)) % 2);
    }
    columns.setColumn("x", TokenColumn::make(std::move(x), 4));
    columns.setColumn("y", TokenColumn::make(std::move(y), 2));
    return columns;
  }
  void traceColumns(ColumnTrace& /*trace*/) const final {}
  ar::ConstArchivePtr toArchive() const final { return ar::Map::make(); }
};

// Reads 7 rows per load into batches of 4 and shuffles with a fixed seed, so repeated runs see the
// same batches.
std::shared_ptr<Loader> taskLoader(size_t n) {
  return std::make_shared<Loader>(
      rows(n, 7), std::make_shared<SmallTask>(), nullptr,
      OutputColumnsList{OutputColumns("x")},
      OutputColumnsList{OutputColumns("y")}, 4, true, false, 16, 1);
}

TEST(LoaderTest, TrainerStreamsAndValidatesFromLoaders) {
  auto model = tovel::testing::makeClassifier(4, 2);
  tovel::Trainer trainer(model);
  // Makes a new metric on each call, so the training runs do not add to each other's counts.
  auto count = [] {
    return tovel::metrics::MetricMap{
        {"train_count", std::make_shared<tovel::testing::CountingMetric>()}};
  };
  // 100 rows, 25 batches of 4, read 10 batches at a time: 3 chunks a pass.
  auto history = trainer.trainWithDataLoader(
      taskLoader(100), 2, 10, count(), taskLoader(12),
      {{"val_count", std::make_shared<tovel::testing::CountingMetric>()}},
      0.01f, std::nullopt, false, {}, false, /* verbose= */ false);
  // Metrics are recorded once per chunk, not per epoch: 25 batches split into 10, 10 and 5, and
  // two epochs give 6 entries. The model still takes 25 steps per epoch, 50 in all.
  EXPECT_EQ(history.at("train_count").size(), 6u);
  EXPECT_EQ(model->trainSteps(), 50u);
  EXPECT_EQ(model->epochs(), 2u);

  auto whole = trainer.trainWithDataLoader(
      taskLoader(10), 1, std::nullopt, count(), nullptr, {}, 0.01f,
      std::nullopt, false, {}, false, false);
  // 10 rows make batches of 4, 4 and 2, so this epoch adds 3 steps to the 50 from before.
  EXPECT_EQ(model->trainSteps(), 53u);
  auto val = tovel::Trainer(model).validateWithDataLoader(
      taskLoader(10),
      {{"val_count", std::make_shared<tovel::testing::CountingMetric>()}},
      false, false);
  EXPECT_EQ(val.at("val_count").size(), 1u);

  // Chunks of no batches are refused before anything trains.
  try {
    trainer.trainWithDataLoader(taskLoader(10), 1, 0, count(), nullptr, {},
                                0.01f, std::nullopt, false, {}, false, false);
    ADD_FAILURE() << "chunks of 0 batches were accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "max_in_memory_batches must be at least 1.");
  }
  // Still 53, so neither the validation run nor the refused call took a training step.
  EXPECT_EQ(model->trainSteps(), 53u);
}

}  // namespace
}  // namespace velmora::data
