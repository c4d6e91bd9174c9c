/*
 * Trains and queries DyadicModel on short lines of ids held in memory. A callback records how many
 * batches each trainer epoch contains, and the line sources record lines read and restarts, so the
 * tests see how training consumes its data as well as what it returns. Rows of probabilities are
 * compared exactly, to show when the prompt matters and that batch size does not.
 */
#include "generative/ToolModels.h"
#include "support/ErrorText.h"
#include "support/LineSource.h"

#include <velmora/core/Model.h>
#include <velmora/generative/DyadicModel.h>

#include <gtest/gtest.h>
#include <omp.h>

#include <memory>
#include <string>
#include <vector>

namespace velmora::tovel {
namespace {

using Ids = std::vector<uint32_t>;

testing::ToolModelOptions dyadicOptions(uint32_t vocab = 10,
                                        bool prompt = false) {
  testing::ToolModelOptions options;
  options.kind = "dyadic";
  options.vocab = vocab;
  options.prompt = prompt;
  return options;
}

std::shared_ptr<testing::LineSource> lines(std::vector<std::string> l) {
  return std::make_shared<testing::LineSource>(std::move(l));
}

// The batches of each trainer epoch, which is one chunk here.
class ChunkCounter final : public callbacks::Callback {
 public:
  // Opens a new count, which onBatchEnd then raises; a batch reported before the first epoch would
  // call back() on an empty vector, which is undefined.
  void onEpochBegin() override { batches.push_back(0); }
  void onBatchEnd() override { batches.back()++; }
  std::vector<size_t> batches;
};

TEST(DyadicModelTest, RefusesANetworkWithoutASingleOutput) {
  auto network = testing::twoOutputNetwork(10);
  // One interval gives the single column i_from_end_1, which matches the column list below, so the
  // two outputs are what is left to refuse.
  data::DyadicInterval intervals("target", std::nullopt, std::nullopt, "i_",
                                 "next", 1, false);
  EXPECT_EQ(testing::errorOf([&] {
              DyadicModel(network, intervals,
                          {data::OutputColumns("i_from_end_1")});
            }),
            "Expected model to have a single output.");
}

TEST(DyadicModelTest, ThePromptReachesEveryRowOnlyWithAPromptColumn) {
  for (bool with_prompt : {true, false}) {
    SCOPED_TRACE(with_prompt ? "prompt column" : "no prompt column");
    auto model = testing::toolModel(dyadicOptions(10, with_prompt));
    auto& backend = *model->backend();
    Ids p = {1, 2}, q = {7};
    // Copies the values out, since some calls pass a temporary tensor that may be gone once the
    // statement ends.
    auto row = [](const TensorPtr& t, size_t i) {
      const auto& v = t->getVector(i);
      return std::vector<float>(v.activations, v.activations + v.len);
    };
    auto three = backend.nextTokenProbs(p, {{3, 4}, {3, 4}, {3, 4}});
    ASSERT_EQ(three->batchSize(), 3u);
    auto first = row(three, 0);
    EXPECT_EQ(first.size(), 10u);
    EXPECT_EQ(row(three, 1), first);
    EXPECT_EQ(row(three, 2), first);
    // A row computed alone equals the same row in a batch of three, so its neighbours do not
    // influence it.
    EXPECT_EQ(row(backend.nextTokenProbs(p, {{3, 4}}), 0), first);
    auto other = row(backend.nextTokenProbs(q, {{3, 4}}), 0);
    if (with_prompt) {
      EXPECT_NE(other, first);
    } else {
      EXPECT_EQ(other, first);
    }
  }
}

TEST(DyadicModelTest, TrainsEachChunkAsAnEpochOfItsOwn) {
  // Three intervals cut a line of 12 ids into blocks of 5: 9 samples, so
  // 5 lines in batches of 9 are 5 batches.
  auto data = testing::cycleLines(10, 5);
  auto model = testing::toolModel(dyadicOptions());
  auto& backend = *model->backend();

  auto counter = std::make_shared<ChunkCounter>();
  auto train = lines(data);
  auto val = lines(data);
  // Chunks of 2 batches split the 5 into 2, 2 and 1. Each chunk is a trainer epoch with its own
  // validation, hence three validation values for one pass over the data.
  auto history = backend.train(train, 0.01f, 1, 9, {"loss"}, val,
                               {"categorical_accuracy"}, 2, {counter}, nullptr);
  EXPECT_EQ(counter->batches, (std::vector<size_t>{2, 2, 1}));
  EXPECT_EQ(history->at("val_categorical_accuracy").size(), 3u);

  counter->batches.clear();
  train = lines(data);
  // Without a chunk limit all 5 batches form one trainer epoch, repeated for each of the 3 epochs.
  history = backend.train(train, 0.01f, 3, 9, {"loss"}, nullptr, {},
                          std::nullopt, {counter}, nullptr);
  EXPECT_EQ(counter->batches, (std::vector<size_t>{5, 5, 5}));
  // Once before each further epoch: one pass over a pipe trains.
  EXPECT_EQ(train->restarts, 2u);
  for (const auto& [name, values] : *history) {
    EXPECT_NE(name.rfind("val_", 0), 0u) << name;
  }

  counter->batches.clear();
  train = lines(data);
  val = lines(data);
  // Zero epochs leave the training source unread, but the validation source is still read in full.
  history = backend.train(train, 0.01f, 0, 9, {"loss"}, val,
                          {"categorical_accuracy"}, std::nullopt, {counter},
                          nullptr);
  EXPECT_TRUE(history->empty());
  EXPECT_TRUE(counter->batches.empty());
  EXPECT_EQ(train->linesRead(), 0u);
  EXPECT_EQ(val->linesRead(), data.size());
}

TEST(DyadicModelTest, LearnsACycleAndRefusesBadInput) {
  auto model = testing::toolModel(dyadicOptions());
  model->train(lines(testing::cycleLines(10)), 0.01f, 30, 64, {"loss"},
               nullptr, {}, std::nullopt, {}, nullptr);
  EXPECT_EQ(model->generate({3, 4, 5}, {}, 6, 2, std::nullopt),
            (Ids{6, 7, 8, 9, 0, 1}));

  auto wide = testing::toolModel(dyadicOptions(16));
  // Each call wraps its lines in a fresh source, so a failed run leaves no half-read data to the
  // next.
  auto train = [&](std::vector<std::string> l, std::optional<size_t> chunk) {
    return testing::errorOf([&] {
      wide->train(lines(std::move(l)), 0.01f, 1, 64, {"loss"}, nullptr, {},
                  chunk, {}, nullptr);
    });
  };
  EXPECT_EQ(testing::errorOf([&] {
              wide->generate({16}, {}, 1, 1, std::nullopt);
            }),
            "input_tokens: token id 16 is not below the vocabulary size (16): "
            "token ids run from 0 to 15.");
  // The value has to be a JSON string; the bare number 5 is refused even though 5 is a valid id.
  EXPECT_EQ(train({"{\"target\": 5}"}, std::nullopt),
            "Expected values of fields in row to be string. In file 'lines'.");
  EXPECT_EQ(train({"{\"target\": \"1 2 16\"}"}, std::nullopt),
            "Invalid row '1 2 16' in column 'target': 16 is not below the "
            "vocabulary size (16). The column takes whole numbers from 0 to "
            "15. In file 'lines'.");
  EXPECT_EQ(train({"{\"target\": \"1 2\"}"}, 0),
            "max_in_memory_batches must be at least 1.");
  EXPECT_EQ(train({}, std::nullopt), "Could not load data from 'lines'.");
}

TEST(DyadicModelTest, GenerationDoesNotDependOnTheThreadCount) {
  auto model = testing::toolModel(dyadicOptions(1000));
  std::vector<Ids> generated;
  // Both rounds use one model and the same input, so the thread count is the one setting that
  // changes between them.
  for (int threads : {1, 4}) {
    omp_set_num_threads(threads);
    generated.push_back(model->generate({5, 900, 13, 77}, {}, 8, 4, 0.7f));
  }
  // Later tests in this process would otherwise keep the 4 threads of the last round.
  omp_set_num_threads(omp_get_num_procs());
  EXPECT_EQ(generated[0], generated[1]);
}

}  // namespace
}  // namespace velmora::tovel
