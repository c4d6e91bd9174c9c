/*
 * Trains, queries, saves and reloads ContextualModel, mostly through the GenerativeModel that
 * holds it. Small networks learn lines that count round a cycle, so the right continuation of a
 * prefix is known in advance. Refusals are compared as whole error texts, which errorOf takes from
 * the exception. The loading test joins a network to a featurizer that may not fit it, saves both,
 * and expects the mismatch to surface when the bytes are read back.
 */
#include "generative/ToolModels.h"
#include "support/ErrorText.h"
#include "support/LineSource.h"

#include <velmora/core/Model.h>
#include <velmora/generative/ContextualModel.h>

#include <gtest/gtest.h>
#include <omp.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace velmora::tovel {
namespace {

using Ids = std::vector<uint32_t>;

std::shared_ptr<testing::LineSource> cycleSource(uint32_t cycle) {
  return std::make_shared<testing::LineSource>(testing::cycleLines(cycle));
}

// Runs 30 epochs in batches of 64. The nullptr after the metrics is the absent validation source,
// and std::nullopt asks for all data in memory at once, since this backend refuses streaming.
MetricHistory trainOnCycle(GenerativeModel& model, uint32_t cycle = 10) {
  return model.train(cycleSource(cycle), 0.01f, 30, 64, {"loss"}, nullptr, {},
                     std::nullopt, {}, nullptr);
}

TEST(ContextualModelTest, LearnsACycleWithThreeAndFourInputs) {
  for (bool prompt : {false, true}) {
    SCOPED_TRACE(prompt ? "four inputs" : "three inputs");
    testing::ToolModelOptions options;
    options.prompt = prompt;
    auto model = testing::toolModel(options);
    EXPECT_EQ(model->model()->inputDims().size(), prompt ? 4u : 3u);
    auto history = trainOnCycle(*model);
    // Without validation data only training metrics are recorded.
    EXPECT_TRUE(history->count("train_loss"));
    // rfind with start position 0 can match nowhere but at the front, so it returns 0 exactly for
    // names that begin with val_.
    for (const auto& [name, values] : *history) {
      EXPECT_NE(name.rfind("val_", 0), 0u) << name;
    }
    // In a cycle of 10 the ids after 5 are 6 to 9 and then 0 and 1, so six new ids also check that
    // the wrap was learned.
    EXPECT_EQ(model->generate({3, 4, 5}, {}, 6, 2, std::nullopt),
              (Ids{6, 7, 8, 9, 0, 1}));
  }
}

TEST(ContextualModelTest, GivesOneFullRowPerSequence) {
  testing::ToolModelOptions options;
  options.vocab = 16;
  auto model = testing::toolModel(options);
  Ids prompt;
  auto probs =
      model->backend()->nextTokenProbs(prompt, {{1, 2}, {3, 4}, {5, 6}});
  ASSERT_EQ(probs->batchSize(), 3u);
  for (size_t i = 0; i < 3; i++) {
    EXPECT_TRUE(probs->getVector(i).isDense());
    EXPECT_EQ(probs->getVector(i).len, 16u);
  }
  // An id beyond the vocabulary fails while the inputs are built.
  EXPECT_THROW(model->generate({16}, {}, 1, 1, std::nullopt),
               std::invalid_argument);
}

TEST(ContextualModelTest, RefusesStreamingAndUnsupportedInputCounts) {
  auto model = testing::toolModel({});
  auto source = cycleSource(10);
  EXPECT_EQ(testing::errorOf([&] {
              model->train(source, 0.01f, 1, 64, {"loss"}, nullptr, {}, 10,
                           {}, nullptr);
            }),
            "Streaming data loading is not implemented for ContextualModel");
  // The refusal has to come before any line is taken, or a source that cannot rewind would lose
  // data to a call that trains nothing.
  EXPECT_EQ(source->linesRead(), 0u);

  ComputationList inputs;
  // Five inputs are one more than the prompt variant has. Joined at 10 values each, they give the
  // 50 that the output layer expects.
  for (int i = 0; i < 5; i++) {
    inputs.push_back(Input::make(10));
  }
  auto output = FullyConnected::make(10, 50, 1.0f, "softmax")
                    ->apply(Concatenate::make()->apply(inputs));
  auto network = Model::make(
      inputs, {output}, {CategoricalCrossEntropy::make(output, Input::make(10))});
  // Construction accepts the five-input network; it is train that refuses the count, so the
  // expected error belongs to that call alone.
  auto backend = std::make_shared<ContextualModel>(
      network, std::make_shared<dataset::TextGenerationFeaturizer>(
                   dataset::ContextWindowEncoder(8, 3, 4, 10, false), false));
  EXPECT_EQ(testing::errorOf([&] {
              backend->train(cycleSource(10), 0.01f, 1, 64, {"loss"}, nullptr,
                             {}, std::nullopt, {}, nullptr);
            }),
            "Unsupported model input size (5). Featurization logic doesnot "
            "fits for this model's inputs.");
}

TEST(ContextualModelTest, GenerationAndTrainingAreRepeatable) {
  testing::ToolModelOptions options;
  options.vocab = 1000;
  auto model = testing::toolModel(options);
  Ids input = {3, 17, 256, 999, 4};
  std::vector<Ids> generated;
  // The same model generates on one thread and then on four, so equal ids mean that the thread
  // count leaves no trace in the result.
  for (int threads : {1, 4}) {
    omp_set_num_threads(threads);
    generated.push_back(model->generate(input, {}, 8, 4, 0.7f));
  }
  EXPECT_EQ(generated[0], generated[1]);

  omp_set_num_threads(1);
  // Both training runs load these same bytes and therefore start from identical weights.
  std::stringstream saved;
  testing::toolModel({})->saveStream(saved);
  const std::string bytes = saved.str();
  std::vector<Ids> trained;
  for (int run = 0; run < 2; run++) {
    std::istringstream in(bytes);
    auto copy = GenerativeModel::loadStream(in);
    // Reseeding before each run gives both the same random state; without it the second would go
    // on from wherever the first left the generator.
    setSeed(5);
    copy->train(cycleSource(10), 0.01f, 2, 64, {"loss"}, nullptr, {},
                std::nullopt, {}, nullptr);
    trained.push_back(copy->generate({3, 4, 5}, {}, 6, 3, std::nullopt));
  }
  // Undoes the single-thread setting, which would otherwise carry over to tests that run later.
  omp_set_num_threads(omp_get_num_procs());
  EXPECT_EQ(trained[0], trained[1]);
}

// Three inputs of `pair_dim` for the pair window and 10 for the others,
// predicting 10 ids.
ModelPtr threeInputNetwork(uint32_t pair_dim) {
  ComputationList inputs, embeddings;
  for (uint32_t dim : {10u, pair_dim, 10u}) {
    inputs.push_back(Input::make(dim));
    // Each embedding is applied to the input just pushed, so both lists keep the same order, with
    // the pair window in the middle.
    embeddings.push_back(
        Embedding::make(8, dim, "linear", true)->apply(inputs.back()));
  }
  testing::ToolModelOptions options;
  return testing::toolHead(options, inputs, embeddings);
}

TEST(ContextualModelTest, LoadingRefusesFeaturizerSettingsUnlikeTheNetwork) {
  // Inputs 10, 2^32 - 1 and 10, output 10.
  auto tool = testing::toolModel({})->model();
  // One pairing to save and the full text its loading should give; "<no exception>" is what
  // errorOf returns when nothing is thrown.
  struct Case {
    std::string name;
    ModelPtr network;
    dataset::ContextWindowEncoder encoder;
    std::string message;
  };
  auto encoder = [](uint32_t long_len, uint32_t pair_len, uint32_t recent_len,
                    uint32_t vocab, bool position = false) {
    return dataset::ContextWindowEncoder(long_len, pair_len, recent_len, vocab,
                                         position);
  };
  const std::string saved = "Saved featurizer's ";
  // Long and recent windows are bounded by the dimension of their own network input. The pair
  // window is bounded by the long window instead, hence the separate pairOutside.
  auto window = [&](const std::string& name, uint32_t len, uint32_t dim) {
    return saved + name + " window of " + std::to_string(len) +
           " tokens is not between 1 and the dimension " +
           std::to_string(dim) + " of its network input.";
  };
  auto pairOutside = [&](uint32_t len, uint32_t long_len) {
    return saved + "pair window of " + std::to_string(len) +
           " tokens is not between 1 and the long window of " +
           std::to_string(long_len) + " tokens.";
  };
  // With inputs and output of 10, the vocabulary can be nothing but 10: 9 is below the output
  // dimension and anything larger exceeds the long input. With position ids on, the first is 10,
  // one past the last index of the recent input. A pair window of 1 makes no pairs and passes with
  // a pair input of 10, but a window of 3 sets 6 ids and cannot fit a dimension of 5.
  std::vector<Case> cases = {
      {"the tool's own settings", tool, encoder(8, 3, 4, 10), "<no exception>"},
      {"windows as wide as their inputs", tool, encoder(10, 3, 10, 10),
       "<no exception>"},
      {"no pairs need no room for them", threeInputNetwork(10),
       encoder(8, 1, 4, 10), "<no exception>"},
      {"a recent window of 2^24 + 4", tool, encoder(8, 3, 16777220, 10),
       window("recent", 16777220, 10)},
      {"a recent window of 2^31", tool, encoder(8, 3, 2147483648u, 10),
       window("recent", 2147483648u, 10)},
      {"an empty long window", tool, encoder(0, 3, 4, 10),
       window("long", 0, 10)},
      {"a pair window as long as the long window", tool, encoder(8, 8, 4, 10),
       "<no exception>"},
      {"an empty pair window", tool, encoder(8, 0, 4, 10), pairOutside(0, 8)},
      {"a pair window longer than the long window", tool,
       encoder(8, 9, 4, 10), pairOutside(9, 8)},
      {"a pair window of 2^31", tool, encoder(10, 2147483648u, 4, 10),
       pairOutside(2147483648u, 10)},
      {"more pair ids than the pair input holds", threeInputNetwork(5),
       encoder(8, 3, 4, 10),
       saved + "pair window of 3 tokens sets 6 ids, more than the dimension "
               "5 of its network input."},
      {"an empty recent window", tool, encoder(8, 3, 0, 10),
       window("recent", 0, 10)},
      {"a long window wider than its input", tool, encoder(11, 3, 4, 10),
       window("long", 11, 10)},
      {"a vocabulary of 2^32 - 1", tool, encoder(8, 3, 4, 4294967295u),
       saved + "vocabulary size 4294967295 exceeds the dimension 10 of its "
               "long window input."},
      {"a vocabulary smaller than the predicted ids", tool,
       encoder(8, 3, 4, 9),
       saved + "vocabulary size 9 is below the network's output dimension "
               "10."},
      {"pairs beyond their input", threeInputNetwork(1000),
       encoder(8, 3, 4, 10),
       saved + "vocabulary size 10 and a pair window input of dimension "
               "1000 leave no room for pair ids up to 4294967294."},
      {"positions beyond the recent input", tool,
       encoder(8, 3, 4, 10, /* position= */ true),
       saved + "position ids start at 10, beyond the dimension 10 of its "
               "recent window input."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto featurizer = std::make_shared<dataset::TextGenerationFeaturizer>(
        c.encoder, /* chunked= */ false);
    // Neither the constructor nor saveStream runs inside errorOf, so a bad pairing must build and
    // save without complaint and be refused on loading.
    GenerativeModel model(std::make_shared<ContextualModel>(c.network,
                                                            featurizer),
                          {}, {}, 0.0f);
    std::stringstream bytes;
    model.saveStream(bytes);
    EXPECT_EQ(testing::errorOf([&] { GenerativeModel::loadStream(bytes); }),
              c.message);
  }
}

}  // namespace
}  // namespace velmora::tovel
