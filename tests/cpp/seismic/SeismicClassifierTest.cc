/*
 * Tests a classifier that puts an output layer on the embedding ops of an existing seismic model
 * and shares those ops with it by pointer. Because of the sharing, training the classifier can
 * also change the source model, so parameters and embeddings are compared on the source side as
 * well. Patches go in as a PatchArray and labels as one list of class ids per subcube;
 * trainOnPatches takes both, and predictions are read back as tensors. The last two tests check
 * learning on a synthetic volume and exact repeatability under a set seed.
 */
#include "../core/MessageCases.h"
#include "SeismicTesting.h"
#include "support/ThreadCount.h"

#include <velmora/seismic/EmbeddingOps.h>

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace velmora::tovel::seismic {
namespace {

using testing::arrayOf;
using testing::parametersOf;
using testing::smallEmbedding;
using testing::valuesOf;
using tovel::testing::expectMessages;

// Looked up by name in both models. The freezing test also indexes its saved parameters by
// position in this list, so both of its loops must walk it in the same order.
const std::vector<std::string> kEmbeddingOps = {"patch_emb", "patch_sum", "emb"};

// Gives each sample one label, cycling through the classes: n = 5 with 10 classes yields {0}, {1},
// {2}, {3}, {4}. n_classes is a divisor and must not be zero.
std::vector<std::vector<uint32_t>> classesOf(size_t n, uint32_t n_classes) {
  std::vector<std::vector<uint32_t>> labels;
  for (size_t i = 0; i < n; i++) {
    labels.push_back({static_cast<uint32_t>(i % n_classes)});
  }
  return labels;
}

TEST(SeismicClassifierTest, OutputSparsityFollowsTheClassCount) {
  struct Case {
    size_t n_classes;
    float sparsity;
  };
  // The pairs 499/500 and 9999/10000 pin the edges: full output up to 499, 0.2 from 500, and 10000
  // still on the 0.2 side. Where the step down to 0.05 lies between 10000 and 40000 is not pinned.
  for (const Case& c : std::vector<Case>{
           {10, 1.0f}, {499, 1.0f}, {500, 0.2f}, {9999, 0.2f}, {10000, 0.2f},
           {40000, 0.05f}}) {
    EXPECT_EQ(classifierOutputSparsity(c.n_classes), c.sparsity) << c.n_classes;
  }
}

TEST(SeismicClassifierTest, SharesTheEmbeddingOpsAndPredicts) {
  auto source = smallEmbedding();
  auto classifier = std::make_shared<SeismicClassifier>(source, 10, false);
  for (const std::string& name : kEmbeddingOps) {
    // Compares pointers, so a copy of the op with equal parameters would fail here.
    EXPECT_EQ(classifier->model()->getOp(name), source->model()->getOp(name));
  }
  EXPECT_EQ(classifier->subcubeShape(), source->subcubeShape());
  EXPECT_EQ(classifier->labelDim(), 10u);
  EXPECT_EQ(classifier->embeddingComputation()->op()->name(), "emb");

  // Each subcube is 64 patches of 64 values, hence 4096 floats per subcube here and in the tests
  // below.
  std::vector<float> values = testing::randomValues(5 * 4096, 11);
  TensorPtr predictions =
      classifier->predictionsForPatches(arrayOf(values, 5, 64, 64), true);
  EXPECT_EQ(predictions->batchSize(), 5u);
  EXPECT_EQ(predictions->dim(), 10u);
  // Sparse inference is asked for, yet all 10 outputs are active, because fewer than 500 classes
  // give a sparsity of 1.0.
  EXPECT_EQ(predictions->nonzeros(), 10u);
  EXPECT_THROW(
      classifier->predictionsForPatches(arrayOf(values, 0, 64, 64), true),
      std::invalid_argument);

  // Three label rows in batches of 2 make batches of 2 and 1. The row {3, 7} spreads a total
  // weight of 1 over its labels, 0.5 each, and the row without labels is accepted and still counts
  // as a sample.
  auto batches = classifier->labelBatches({{3, 7}, {1}, {}}, 2);
  ASSERT_EQ(batches.size(), 2u);
  const TovelVector& row = batches[0][0]->getVector(0);
  ASSERT_EQ(row.len, 2u);
  EXPECT_EQ(row.active_neurons[0], 3u);
  EXPECT_EQ(row.active_neurons[1], 7u);
  EXPECT_EQ(row.activations[0], 0.5f);
  EXPECT_EQ(row.activations[1], 0.5f);
  EXPECT_EQ(batches[1][0]->batchSize(), 1u);

  // Bad labels fail before any update.
  PatchArray array = arrayOf(values, 5, 64, 64);
  // Label 10 equals the class count, the smallest value out of range. It sits in the last row,
  // which batches of 2 would reach only in the third batch, so a check made batch by batch would
  // already have trained on the first two.
  auto bad_class = classesOf(5, 10);
  bad_class[4] = {10};
  expectMessages<std::invalid_argument>({
      {[&] {
         classifier->trainOnPatches(array, classesOf(4, 10), 0.01f, 2, {},
                                    std::nullopt, nullptr);
       },
       "labels has 4 entries for 5 subcubes: it takes one for each subcube."},
      {[&] {
         classifier->trainOnPatches(array, bad_class, 0.01f, 2, {},
                                    std::nullopt, nullptr);
       },
       "labels[4]: label 10 is not below n_classes (10): labels run from 0 "
       "to 9."},
      {[&] {
         classifier->trainOnPatches(array, classesOf(5, 10), 0.01f, 0, {},
                                    std::nullopt, nullptr);
       },
       "The batch size must be at least 1."},
  });
  EXPECT_EQ(classifier->model()->trainSteps(), 0u);
}

TEST(SeismicClassifierTest, FreezingKeepsTheSharedOpsUnchanged) {
  std::vector<float> values = testing::randomValues(8 * 4096, 12);
  PatchArray array = arrayOf(values, 8, 64, 64);
  for (bool freeze : {true, false}) {
    SCOPED_TRACE(freeze);
    // A new source for each round: the unfrozen round changes the shared ops, and a common source
    // would carry those changes along.
    auto source = smallEmbedding();
    std::vector<float> embeddings_before =
        valuesOf(source->embeddingsForPatches(array, false));
    std::vector<std::vector<float>> before;
    for (const std::string& name : kEmbeddingOps) {
      before.push_back(parametersOf(source->model()->getOp(name)));
    }
    auto classifier = std::make_shared<SeismicClassifier>(source, 10, freeze);
    // The last computation is the classifier's own output layer. It has to learn whether or not
    // the shared ops are frozen, so its parameters must differ after training in both rounds.
    OpPtr output = classifier->model()->computationOrder().back()->op();
    std::vector<float> output_before = parametersOf(output);

    auto history = classifier->trainOnPatches(array, classesOf(8, 10), 0.01f,
                                              4, {}, std::nullopt, nullptr);
    EXPECT_EQ(history.count("train_loss"), 1u);
    EXPECT_NE(parametersOf(output), output_before);
    for (size_t i = 0; i < kEmbeddingOps.size(); i++) {
      if (kEmbeddingOps[i] == "patch_sum") {
        continue;  // no parameters
      }
      // One comparison serves both rounds: with freeze true the parameters must be equal to the
      // saved ones, with freeze false they must differ.
      EXPECT_EQ(parametersOf(source->model()->getOp(kEmbeddingOps[i])) ==
                    before[i],
                freeze)
          << kEmbeddingOps[i];
    }
    // The same rule seen from outside: the source model's embeddings stay identical under a frozen
    // classifier and move under an unfrozen one.
    EXPECT_EQ(valuesOf(source->embeddingsForPatches(array, false)) ==
                  embeddings_before,
              freeze);
  }
}

TEST(SeismicClassifierTest, BuildsOnFinetunedModelsAndOnClassifiers) {
  auto source = smallEmbedding();
  std::vector<float> values = testing::randomValues(4 * 4096, 13);
  PatchArray array = arrayOf(values, 4, 64, 64);
  // Switches the source to its fine-tuning state first, so the classifier has to find the
  // embedding in a model that no longer has its decoder.
  source->forwardFinetuning(array);
  auto on_finetuned = std::make_shared<SeismicClassifier>(source, 10, false);
  auto on_classifier =
      std::make_shared<SeismicClassifier>(on_finetuned, 600, false);
  // Sharing passes through both levels: the second classifier, built on the first, still holds the
  // op of the original embedding model.
  EXPECT_EQ(on_classifier->model()->getOp("emb"), source->model()->getOp("emb"));
  on_classifier->trainOnPatches(array, classesOf(4, 600), 0.01f, 2, {},
                                std::nullopt, nullptr);
  // Sparse output at 0.2: 120 active classes per row.
  TensorPtr sparse = on_classifier->predictionsForPatches(array, true);
  EXPECT_EQ(sparse->nonzeros(), 120u);
  EXPECT_NE(sparse->activeNeuronsPtr(), nullptr);
  // Dense inference ignores the output sparsity and returns a score for each of the 600 classes.
  EXPECT_EQ(on_classifier->predictionsForPatches(array, false)->nonzeros(),
            600u);
  // The first classifier keeps its own 10 outputs, although training the second one updated the
  // embedding ops they share.
  EXPECT_EQ(on_finetuned->predictionsForPatches(array, false)->dim(), 10u);
}

// A classifier trained on frozen pretrained embeddings tells the frequency
// zones of held-back subcubes apart; block max-pooling keeps the frequency
// in the patch values.
TEST(SeismicClassifierTest, FrozenClassifierLearnsVolumeZones) {
  // Seeded before the model is built, so that the accuracy threshold at the end does not depend on
  // a random start.
  setSeed(5);
  testing::ZonedVolume volume(48, 32, 96, {3.0f, 8.0f, 20.0f}, 17);
  auto cut = testing::cutSubcubes(volume, "zoned", 16, 4, 2, 8);
  auto embedding = smallEmbedding(16, 4, 2);
  for (int epoch = 0; epoch < 2; epoch++) {
    embedding->trainOnPatches(cut.array(), cut.metadata, 1e-4f, 32, {},
                              std::nullopt, nullptr);
  }

  // Every fourth subcube is held back.
  testing::Subcubes train, test;
  // The sizes of one subcube must be set on both parts before array() is called on them; the loop
  // below fills in only patches, classes and n.
  for (auto* part : {&train, &test}) {
    part->n_patches = cut.n_patches;
    part->patch_dim = cut.patch_dim;
  }
  // Number of floats in one subcube, used as the stride when whole subcubes are copied out of the
  // flat patch buffer.
  size_t row = cut.n_patches * cut.patch_dim;
  for (size_t i = 0; i < cut.n; i++) {
    testing::Subcubes& part = i % 4 == 3 ? test : train;
    part.patches.insert(part.patches.end(), cut.patches.begin() + i * row,
                        cut.patches.begin() + (i + 1) * row);
    part.classes.push_back(cut.classes[i]);
    part.n++;
  }
  // Three outputs, one for each frequency zone. The embedding ops are frozen, so what the
  // classifier learns has to come from the pretrained embeddings.
  auto classifier = std::make_shared<SeismicClassifier>(embedding, 3, true);
  std::vector<std::vector<uint32_t>> labels;
  for (uint32_t c : train.classes) {
    labels.push_back({c});
  }
  for (int epoch = 0; epoch < 5; epoch++) {
    classifier->trainOnPatches(train.array(), labels, 0.2f, 16, {},
                               std::nullopt, nullptr);
  }
  // Inference as trained: sparse patch embeddings.
  std::vector<float> scores =
      valuesOf(classifier->predictionsForPatches(test.array(), true));
  size_t correct = 0;
  for (size_t i = 0; i < test.n; i++) {
    // Position of the highest of the three scores in row i. Scores of {0.2, 0.7, 0.1} give 1,
    // which is then compared with the zone of that subcube.
    auto best = std::max_element(scores.begin() + i * 3,
                                 scores.begin() + (i + 1) * 3) -
                (scores.begin() + i * 3);
    correct += static_cast<uint32_t>(best) == test.classes[i];
  }
  double accuracy = static_cast<double>(correct) / test.n;
  // Guessing among three zones gets about 0.333 right, so the bar is about 0.633: 64 of 100 would
  // pass and 63 would not.
  EXPECT_GT(accuracy, 1.0 / 3 + 0.3) << correct << " of " << test.n;
}

// Bit-identical models after one seed, and the same bits from training,
// embeddings and predictions on any thread count: every sum the samples (and
// the patches) of a batch share takes them in order.
TEST(SeismicClassifierTest, SeededRunsRepeatAndThreadCountsAgree) {
  std::vector<float> values = testing::randomValues(8 * 4096, 14);
  PatchArray array = arrayOf(values, 8, 64, 64);
  std::vector<SubcubeMetadata> metadata;
  for (size_t i = 0; i < 8; i++) {
    // Subcubes 16 apart along the first axis. With the label cells of 32 used by smallEmbedding,
    // neighbours such as 0 and 16 fall in the same cell and share a pretraining label.
    metadata.emplace_back("v", 16 * i, 0, 0);
  }
  // Parameters as made, parameters after pretraining and classifier
  // training, embeddings, predictions.
  const std::array<const char*, 4> kParts = {"made", "trained", "embeddings",
                                             "predictions"};
  using Results = std::array<std::vector<float>, 4>;
  auto run = [&](int threads) {
    velmora::testing::ThreadCount count(threads);
    // Set inside run, before the model is made, so that each call starts from the same random
    // state whatever ran before it.
    setSeed(11);
    auto model = smallEmbedding();
    Results results;
    for (const OpPtr& op : model->model()->ops()) {
      auto p = parametersOf(op);
      results[0].insert(results[0].end(), p.begin(), p.end());
    }
    model->trainOnPatches(array, metadata, 0.01f, 4, {}, std::nullopt, nullptr);
    auto classifier = std::make_shared<SeismicClassifier>(model, 10, false);
    classifier->trainOnPatches(array, classesOf(8, 10), 0.01f, 4, {},
                               std::nullopt, nullptr);
    for (const OpPtr& op : classifier->model()->ops()) {
      auto p = parametersOf(op);
      results[1].insert(results[1].end(), p.begin(), p.end());
    }
    // Read after the unfrozen classifier was trained, so these embeddings contain the updates from
    // both trainings.
    results[2] = valuesOf(model->embeddingsForPatches(array, false));
    results[3] = valuesOf(classifier->predictionsForPatches(array, false));
    return results;
  };
  auto expectSame = [&](const Results& a, const Results& b,
                        const std::string& what) {
    for (size_t k = 0; k < kParts.size(); k++) {
      // Whole arrays, compared without printing them.
      EXPECT_TRUE(a[k] == b[k]) << what << ": " << kParts[k];
    }
  };
  // Repeatability is checked at each thread count by itself before the two counts are compared, so
  // a failure tells random variation apart from an effect of the threads.
  Results one = run(1);
  expectSame(run(1), one, "one thread, again");
  Results four = run(4);
  expectSame(run(4), four, "four threads, again");
  expectSame(four, one, "four threads against one");
}

}  // namespace
}  // namespace velmora::tovel::seismic
