/*
 * Trains a small classifier through dataset loaders and checks how often the source is read, how
 * many updates are made and what the history holds. Sources of generated lines feed a loader,
 * which the trainer either reads whole into memory or streams in chunks of a given number of
 * batches. The sources count the lines read and the restarts, so a test can tell one pass from
 * two. A further source refuses to restart once it is read, which shows which calls need a second
 * pass.
 */
#include <velmora/core/train/Trainer.h>
#include <velmora/dataset/DatasetLoader.h>
#include <velmora/dataset/SvmFeaturizer.h>
#include <velmora/utils/SourceRewind.h>

#include <core/MessageCases.h>
#include <core/train/TrainingFixtures.h>
#include <support/LineSource.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace velmora::tovel {
namespace {

using testing::CountingMetric;
using testing::makeClassifier;
using tovel::testing::expectMessages;
using velmora::testing::LineSource;

// Writes one label and one feature per line, such as "1 3:1" for row 3. The label is the parity of
// the feature id, so the classes are easy to separate.
std::shared_ptr<LineSource> svmSource(uint32_t rows) {
  std::vector<std::string> lines;
  for (uint32_t i = 0; i < rows; i++) {
    lines.push_back(std::to_string(i % 2) + " " + std::to_string(i % 4) + ":1");
  }
  return std::make_shared<LineSource>(lines);
}

std::shared_ptr<dataset::DatasetLoader> loaderOver(
    const std::shared_ptr<LineSource>& source,
    dataset::FeaturizerPtr featurizer =
        std::make_shared<dataset::SvmFeaturizer>()) {
  return std::make_shared<dataset::DatasetLoader>(
      source, std::move(featurizer), false,
      dataset::DatasetShuffleConfig{0, 0});
}

TEST(TrainerLoaderTest, StreamsChunksAsPasses) {
  auto model = makeClassifier(4, 2);
  auto source = svmSource(100);  // 25 batches of 4
  Trainer trainer(model);
  auto history = trainer.trainWithDatasetLoader(
      loaderOver(source), 1, 4, 10,
      {{"train_count", std::make_shared<CountingMetric>()}}, nullptr, {}, 0.01f,
      std::nullopt, false, {}, false, /* verbose= */ false);
  // The 25 batches arrive in chunks of 10, 10 and 5. A metric gets one value per chunk, but the
  // time is recorded once per epoch.
  EXPECT_EQ(history.at("train_count").size(), 3u);
  EXPECT_EQ(history.at("epoch_times").size(), 1u);
  // Only a further epoch reads the source again: one pass over a pipe
  // trains.
  EXPECT_EQ(source->restarts, 0u);
  EXPECT_EQ(model->trainSteps(), 25u);
  EXPECT_EQ(model->epochs(), 1u);
}

// Lines that, as a pipe's, start again only before any is read.
class OnePass final : public dataset::DataSource {
 public:
  explicit OnePass(uint32_t rows) : _lines(svmSource(rows)) {}
  std::optional<dataset::LineBatch> nextBatch(size_t target) override {
    return _lines->nextBatch(target);
  }
  std::optional<std::string> nextLine() override { return _lines->nextLine(); }
  std::string resourceName() const override { return "/dev/stdin"; }
  // Restarting before the first line is harmless, so a loader may do it ahead of its first pass.
  // After any line is read the start is lost, and this throws.
  void restart() override {
    if (_lines->linesRead() > 0) {
      throw CannotRewind(resourceName());
    }
  }
  bool canRewind() const override { return false; }

 private:
  std::shared_ptr<LineSource> _lines;
};

TEST(TrainerLoaderTest, OnePassTrainsAndASecondSaysWhatAskedForIt) {
  auto model = makeClassifier(4, 2);
  Trainer trainer(model);
  auto loader = [](const dataset::DataSourcePtr& source) {
    return std::make_shared<dataset::DatasetLoader>(
        source, std::make_shared<dataset::SvmFeaturizer>(), false,
        dataset::DatasetShuffleConfig{0, 0});
  };
  // Without a chunk size the data is held in memory and further epochs need no new pass. A null
  // val trains without validation.
  auto train = [&](const dataset::DataSourcePtr& data,
                   const dataset::DataSourcePtr& val, uint32_t epochs,
                   std::optional<uint32_t> chunk) {
    trainer.trainWithDatasetLoader(loader(data), epochs, 4, chunk, {},
                                   val ? loader(val) : nullptr, {}, 0.01f,
                                   std::nullopt, false, {}, false, false);
  };
  // One pass, in memory or in chunks, over many epochs in memory.
  train(std::make_shared<OnePass>(40), nullptr, 1, 3);
  // Three epochs succeed on sources that can be read once, because both are loaded before training
  // and reused.
  train(std::make_shared<OnePass>(40), std::make_shared<OnePass>(8), 3,
        std::nullopt);
  train(std::make_shared<OnePass>(40), std::make_shared<OnePass>(8), 1, 3);

  const std::string cannot =
      "The data source '/dev/stdin' cannot be read a second time, which ";
  const std::string rest =
      " asks for: it is a pipe or another stream that cannot rewind. Write "
      "the data to a file to read it more than once.";
  // The same source serves training and validation, so even a single epoch needs two passes over
  // it.
  auto same = std::make_shared<OnePass>(40);
  // Each message names what asked for the second pass. In the first case that is the second epoch:
  // chunks are not kept, so it has to read the source again.
  expectMessages<std::invalid_argument>({
      {[&] { train(std::make_shared<OnePass>(40), nullptr, 2, 3); },
       cannot + kFurtherEpochPass + rest},
      {[&] { train(same, same, 1, std::nullopt); },
       cannot + kValidationPass + rest},
      {[&] {
         // A source of its own keeps this case independent of what the case before has read.
         auto other = std::make_shared<OnePass>(40);
         train(other, other, 1, 3);
       },
       cannot + kValidationPass + rest},
  });
}

TEST(TrainerLoaderTest, ShortLastChunkFailsTheUpdateInterval) {
  auto model = makeClassifier(4, 2);
  Trainer trainer(model, std::nullopt, /* gradient_update_interval= */ 8);
  expectMessages<std::runtime_error>({
      {[&] {
         // The interval is checked against each chunk and not against the whole epoch: 8 fits the
         // chunks of 10 batches but not the last one of 5. The error therefore comes after the
         // model has already changed.
         trainer.trainWithDatasetLoader(loaderOver(svmSource(100)), 1, 4, 10,
                                        {}, nullptr, {}, 0.01f, std::nullopt,
                                        false, {}, false, false);
       },
       "Error: gradient_update_interval (8) exceeds num_batches (5). Model "
       "parameters will not be updated under this condition."},
  });
  // The first two chunks trained: one update of 8 batches each.
  EXPECT_EQ(model->trainSteps(), 2u);
}

TEST(TrainerLoaderTest, LoadsWholeAndChecksTheOutputCount) {
  auto model = makeClassifier(4, 2);
  Trainer trainer(model);
  auto source = svmSource(10);
  auto history = trainer.trainWithDatasetLoader(
      loaderOver(source), 2, 4, std::nullopt,
      {{"train_count", std::make_shared<CountingMetric>()}},
      loaderOver(svmSource(6)),
      {{"val_count", std::make_shared<CountingMetric>()}}, 0.01f, std::nullopt,
      false, {}, false, false);
  // Ten rows make batches of 4, 4 and 2. Two epochs give two metric values and 6 updates, from a
  // single read of the source.
  EXPECT_EQ(history.at("train_count").size(), 2u);
  EXPECT_EQ(source->restarts, 0u);
  EXPECT_EQ(model->trainSteps(), 6u);

  // 4100 rows in batches of 2048 leave a last batch of 4, which is kept.
  auto data = trainer.loadAll(loaderOver(svmSource(4100)), 2048, false);
  EXPECT_EQ(data.first.size(), 3u);
  auto val = Trainer(model).validateWithDatasetLoader(
      loaderOver(svmSource(10)),
      {{"val_count", std::make_shared<CountingMetric>()}}, false, false);
  EXPECT_EQ(val.at("val_count").size(), 1u);

  // This loader has no rows from the start. Loading it whole is an error, while the streaming call
  // at the end accepts it.
  auto exhausted = loaderOver(svmSource(0));
  expectMessages<std::runtime_error>({
      {[&] { trainer.loadAll(exhausted, 4, false); },
       "Unable to load data from data source."},
  });
  // The featurizer turns this row into three columns, and the model takes two, one input and one
  // label. The mismatch is reported on loading, before any training.
  auto three = loaderOver(
      std::make_shared<LineSource>(std::vector<std::string>{"1,0.5,2,3"}),
      std::make_shared<dataset::ClickThroughFeaturizer>(1, 1));
  expectMessages<std::invalid_argument>({
      {[&] { trainer.loadSome(three, 4, 1, false); },
       "DatasetLoader generated 3 but the model was expecting 1 inputs and 1 "
       "labels."},
  });

  // With a chunk size an exhausted loader trains nothing but times the epoch.
  auto streamed = trainer.trainWithDatasetLoader(
      exhausted, 1, 4, 10, {}, nullptr, {}, 0.01f, std::nullopt, false, {},
      false, false);
  // The history belongs to the trainer and grows across calls: two epochs from the first training
  // and one from this call. The validation above ran on a separate Trainer.
  EXPECT_EQ(streamed.at("epoch_times").size(), 3u);
}

}  // namespace
}  // namespace velmora::tovel
