/*
 * Tests the embedding model from its shape checks through pretraining to fine-tuning. Pretraining
 * turns each subcube's volume name and position into hashed cell labels, which trainOnPatches uses
 * as targets. Fine-tuning begins at the first forwardFinetuning call, which switches the model's
 * state; from then on the caller supplies the gradients, in the order forward, backpropagate,
 * update, and pretraining is refused. Error cases check the exact message and, where it matters,
 * that no training step was taken or that the model kept its state.
 */
#include "../core/MessageCases.h"
#include "SeismicTesting.h"

#include <velmora/core/ComparativeLoss.h>
#include <velmora/core/Input.h>
#include <velmora/core/ops/FullyConnected.h>
#include <velmora/core/ops/PatchEmbedding.h>
#include <velmora/hashing/MurmurHash.h>

#include <gtest/gtest.h>

#include <cstring>

namespace velmora::tovel::seismic {
namespace {

using testing::arrayOf;
using testing::cube;
using testing::smallEmbedding;
using tovel::testing::expectMessages;

// A communicator for a single process: it passes batch counts and metrics through unchanged and
// records what training does at each communicate call.
class FakeComm final : public DistributedComm {
 public:
  void communicate(std::shared_ptr<Model>& model) final {
    calls++;
    // The cast result is used without a null check, so this class fits only models whose
    // "patch_emb" is a PatchEmbedding.
    auto kernel = std::dynamic_pointer_cast<PatchEmbedding>(
                      model->getOp("patch_emb"))
                      ->kernel();
    // Accumulates with &=, so a single call made while sparse updates are enabled leaves the field
    // false for good.
    dense_during_updates &= kernel->disableSparseParameterUpdatesFlag();
  }
  uint64_t min_num_batches(uint64_t num_batches) final { return num_batches; }
  std::vector<std::pair<std::string, float>> broadcast_metrics(
      std::vector<std::pair<std::string, float>> metrics) final {
    return metrics;
  }
  int calls = 0;
  // Starts true and would stay true if communicate were not called, so it must be read together
  // with calls.
  bool dense_during_updates = true;
};

TEST(SeismicEmbeddingTest, ShapeAndSizeChecksComeInOrder) {
  const std::string nonzero = "Expected all dimensions of shape to be nonzero.";
  const std::string multiple =
      "subcube_shape must be a multiple of patch_shape (60 is not a multiple "
      "of 8).";
  const std::string pool =
      "patch_shape must be a multiple of max_pool (8 is not a multiple of 3).";
  const std::string size =
      "Invalid model size. Please use 'small', 'medium', or 'large'.";
  // Several cases break two rules at once to show which check comes first: a zero extent, then the
  // patch multiple, then the pool multiple, are each reported ahead of a bad size name. Size names
  // are case-sensitive. In the overflow cases, 4096 cubed is 2^36, beyond 32 bits, while 2^22
  // cubed is 2^66, which would wrap to 0 in 64-bit arithmetic and pass a check made only on the
  // final product.
  expectMessages<std::invalid_argument>({
      {[&] { SeismicEmbedding::make({16, 0, 16}, cube(4), 8, "Large"); },
       nonzero},
      {[&] { SeismicEmbedding::make(cube(16), cube(4), 8, "x", Shape{1, 0, 1}); },
       nonzero},
      {[&] { SeismicEmbedding::make({60, 64, 64}, cube(8), 8, "Large"); },
       multiple},
      {[&] { SeismicEmbedding::make(cube(64), cube(8), 8, "x", Shape{3, 2, 2}); },
       pool},
      {[&] { SeismicEmbedding::makeCubic(16, 4, 8, "Large"); }, size},
      {[&] { modelSizeFromString("Small"); }, size},
      {[&] { modelSizeFromString(""); }, size},
      {[&] { SeismicEmbedding::makeCubic(16, 4, 0, "small"); },
       "Expected embedding_dim to be from 1 to 4294967295, found 0."},
      {[&] { SeismicEmbedding::make({4096, 4096, 4096}, cube(1), 8, "small"); },
       "Expected n_patches * patch_dim to fit in 32 bits."},
      {[&] {
         // Beyond 64 bits before the last factor.
         SeismicEmbedding::make(cube(size_t{1} << 22), cube(1), 8, "small");
       },
       "Expected n_patches * patch_dim to fit in 32 bits."},

  });
  EXPECT_EQ(modelSizeFromString("small"), std::make_pair(20000u, 0.1f));
  EXPECT_EQ(modelSizeFromString("medium"), std::make_pair(50000u, 0.05f));
  EXPECT_EQ(modelSizeFromString("large"), std::make_pair(100000u, 0.025f));
  // Extents that differ per axis show that each axis is kept in its place; each axis here holds 4
  // patches.
  auto shapes = SeismicEmbedding::checkShapes({32, 16, 8}, {8, 4, 2}, cube(2));
  EXPECT_EQ(std::get<0>(shapes), Shape(32, 16, 8));
  EXPECT_EQ(std::get<2>(shapes), Shape(2, 2, 2));
}

// The expected id of one label cell, hashed here independently of the model.
uint32_t cellLabel(const std::string& name, uint64_t a, uint64_t b, uint64_t c,
                   uint32_t n_labels) {
  // The volume name is hashed first and its hash seeds the cell hash, so equal cell positions in
  // different volumes get unrelated labels.
  uint32_t seed = hashing::MurmurHash(name.data(),
                                      static_cast<uint32_t>(name.size()), 32);
  uint64_t key[3] = {a, b, c};
  char bytes[24];
  std::memcpy(bytes, key, sizeof(bytes));  // little-endian machine
  // The modulo comes last, so the raw hash and the label of a cell differ only by this step.
  return hashing::MurmurHash(bytes, 24, seed) % n_labels;
}

TEST(SeismicEmbeddingTest, PretrainingLabelsHashTheCoveredCells) {
  // Cells are counted per axis as the extent divided by the cell size, rounded down but at least
  // 1. 64 / 32 gives 2 x 2 x 2 = 8, a cube of 16 still gets 1, and {100, 40, 20} gives 3 x 1 x 1 =
  // 3. A cell size of 0 yields no labels.
  EXPECT_EQ(subcubePatchLabels({"v", 0, 0, 0}, cube(64), 32, 64).size(), 8u);
  EXPECT_EQ(subcubePatchLabels({"v", 0, 0, 0}, cube(16), 32, 64).size(), 1u);
  EXPECT_EQ(subcubePatchLabels({"v", 0, 0, 0}, {100, 40, 20}, 32, 64).size(),
            3u);
  EXPECT_TRUE(subcubePatchLabels({"v", 0, 0, 0}, cube(64), 0, 64).empty());

  // The position is divided by the cell size to find the first cell: 0, 64 and 96 over 32 give 0,
  // 2 and 3. With two cells per axis the subcube covers 0-1, 2-3 and 3-4.
  auto first = subcubePatchLabels({"vol", 0, 64, 96}, cube(64), 32, 1000);
  std::vector<uint32_t> expected;
  for (uint64_t i = 0; i < 2; i++) {
    // The nesting fixes the label order, with the last axis running fastest; the comparison below
    // is by position and not as a set.
    for (uint64_t j = 2; j < 4; j++) {
      for (uint64_t k = 3; k < 5; k++) {
        expected.push_back(cellLabel("vol", i, j, k, 1000));
      }
    }
  }
  EXPECT_EQ(first, expected);
  // (32, 64, 96) covers base_0 1 and 2: its first half is the second half
  // of the subcube above.
  auto second = subcubePatchLabels({"vol", 32, 64, 96}, cube(64), 32, 1000);
  EXPECT_TRUE(std::equal(second.begin(), second.begin() + 4, first.begin() + 4));
  EXPECT_NE(subcubePatchLabels({"other", 0, 64, 96}, cube(64), 32, 1000), first);
  // Without labels to spread over, the hash itself.
  uint32_t raw = subcubePatchLabels({"vol", 0, 0, 0}, cube(16), 32, 0).at(0);
  EXPECT_EQ(raw % 1000, cellLabel("vol", 0, 0, 0, 1000));

  // Puts larger shapes around the small engine model. Only label making is exercised, so the
  // engine does not have to fit these patches; its output size of 64 serves as the label count.
  auto model = std::make_shared<SeismicEmbedding>(
      cube(64), cube(8), std::nullopt, smallEmbedding()->model());
  std::vector<SubcubeMetadata> metadata = {
      {"vol", 0, 64, 96}, {"vol", 0, 64, 96}, {"vol", 32, 64, 96}};
  auto batches = model->pretrainingLabels(metadata, 2);
  ASSERT_EQ(batches.size(), 2u);
  const TovelVector& row = batches[0][0]->getVector(0);
  ASSERT_EQ(row.len, 8u);
  EXPECT_EQ(batches[0][0]->dim(), 64u);
  for (uint32_t i = 0; i < 8; i++) {
    // Unrolls the three nested cell loops into one index: i = 5 gives the cell (1, 2, 4).
    EXPECT_EQ(row.active_neurons[i], cellLabel("vol", i / 4, 2 + (i / 2) % 2,
                                               3 + i % 2, 64));
    // Eight labels share a total weight of 1, and 1/8 is exact in binary, so comparing for
    // equality is sound.
    EXPECT_EQ(row.activations[i], 0.125f);
  }
  const TovelVector& same = batches[0][0]->getVector(1);
  // Two subcubes with the same name and position get the same labels, in the same order.
  EXPECT_TRUE(std::equal(row.active_neurons, row.active_neurons + 8,
                         same.active_neurons));
  EXPECT_EQ(batches[1][0]->batchSize(), 1u);
  EXPECT_TRUE(model->pretrainingLabels({}, 2).empty());
  // A cube of 16 covers a single cell, so its one label carries the whole weight.
  EXPECT_EQ(smallEmbedding()->pretrainingLabels({{"v", 0, 0, 0}}, 4)[0][0]
                ->getVector(0)
                .activations[0],
            1.0f);
}

TEST(SeismicEmbeddingTest, PretrainingTrainsAndChecksItsInputs) {
  auto model = smallEmbedding();
  std::vector<float> values = testing::randomValues(6 * 4096, 5);
  std::vector<SubcubeMetadata> metadata;
  for (size_t i = 0; i < 6; i++) {
    metadata.emplace_back("v", i * 16, 0, 0);
  }
  PatchArray array = arrayOf(values, 6, 64, 64);
  expectMessages<std::invalid_argument>({
      {[&] {
         // Drops the last metadata entry, so that 5 entries meet 6 subcubes.
         model->trainOnPatches(array, {metadata.begin(), metadata.end() - 1},
                               0.01f, 2, {}, std::nullopt, nullptr);
       },
       "subcube_metadata has 5 entries for 6 subcubes: it takes one for each "
       "subcube."},
      {[&] {
         model->trainOnPatches(array, metadata, 0.01f, 0, {}, std::nullopt,
                               nullptr);
       },
       "The batch size must be at least 1."},
  });
  EXPECT_EQ(model->model()->trainSteps(), 0u);

  auto history =
      model->trainOnPatches(array, metadata, 0.01f, 4, {}, std::nullopt, nullptr);
  EXPECT_EQ(history.count("train_loss"), 1u);
  // Six subcubes in batches of 4 make two batches, 4 and 2, and each is one step.
  EXPECT_EQ(model->model()->trainSteps(), 2u);

  // With a communicator the updates are dense, and sparse again after.
  auto comm = std::make_shared<FakeComm>();
  // Batches of 2 give three batches, and communicate is expected once for each.
  model->trainOnPatches(array, metadata, 0.01f, 2, {}, std::nullopt, comm);
  EXPECT_EQ(comm->calls, 3);
  EXPECT_TRUE(comm->dense_during_updates);
  // The dense setting must not outlive the call. PatchEmbedding is not covered by the cast to
  // FullyConnected, so its kernel is checked separately below.
  for (const OpPtr& op : model->model()->ops()) {
    if (auto fc = std::dynamic_pointer_cast<FullyConnected>(op)) {
      EXPECT_FALSE(fc->kernel()->disableSparseParameterUpdatesFlag());
    }
  }
  EXPECT_FALSE(std::dynamic_pointer_cast<PatchEmbedding>(
                   model->model()->getOp("patch_emb"))
                   ->kernel()
                   ->disableSparseParameterUpdatesFlag());
}

TEST(SeismicEmbeddingTest, FinetuningDescendsOnExternalGradients) {
  auto model = smallEmbedding();
  const size_t n = 6;
  std::vector<float> values = testing::randomValues(n * 4096, 7);
  PatchArray array = arrayOf(values, n, 64, 64);
  std::vector<float> target = testing::randomValues(n * 8, 8);

  // Sums the squared differences over the whole batch. The target is matched by flat position, so
  // the output has to be dense, with 8 values per row.
  auto squaredError = [&](const TensorPtr& output) {
    std::vector<float> out = testing::valuesOf(output);
    double error = 0;
    for (size_t i = 0; i < out.size(); i++) {
      error += (target[i] - out[i]) * (target[i] - out[i]);
    }
    return error;
  };

  TensorPtr first = model->forwardFinetuning(array);
  // Taken after the first forward, since that call makes the switch; the check after the loop
  // shows that later calls keep working on this same engine model.
  ModelPtr finetuning = model->model();
  EXPECT_EQ(model->finetuningState(), 1u);
  ASSERT_EQ(first->batchSize(), n);
  ASSERT_EQ(first->dim(), 8u);
  ASSERT_EQ(first->nonzeros(), 8u);
  double initial = squaredError(first);

  double last = initial;
  for (int step = 0; step < 30; step++) {
    TensorPtr output = model->forwardFinetuning(array);
    last = squaredError(output);
    std::vector<float> out = testing::valuesOf(output);
    std::vector<float> direction(out.size());
    for (size_t i = 0; i < out.size(); i++) {
      // The vector points from the output towards the target, so it is the negative gradient of
      // half the squared error, averaged over the batch. A target of 0.5, an output of 0.2 and n =
      // 6 give 0.05. With the sign turned round, the error would grow instead of shrink.
      direction[i] = (target[i] - out[i]) / static_cast<float>(n);
    }
    model->backpropagateFinetuning(Tensor::fromArray(
        nullptr, direction.data(), n, 8, 8, /* with_grad= */ false));
    // Applies what the preceding backpropagation accumulated and counts as one step, which is why
    // 30 rounds end at trainSteps 30.
    model->updateParameters(0.01f);
  }
  EXPECT_EQ(model->model(), finetuning);
  EXPECT_EQ(finetuning->trainSteps(), 30u);
  // The last error is measured before the final update, so it reflects 29 updates.
  EXPECT_LT(last, 0.5 * initial);

  // One entry for each subcube, so the call below can fail only because of the fine-tuning state
  // and not over a count mismatch.
  std::vector<SubcubeMetadata> metadata(n, SubcubeMetadata{"v", 0, 0, 0});
  expectMessages<std::invalid_argument>({
      {[&] {
         model->trainOnPatches(array, metadata, 0.01f, 2, {}, std::nullopt,
                               nullptr);
       },
       "Can not use unsupervised pretraining on a model after using "
       "finetuning since the decoder has been invalidated."},
  });
  TensorPtr embeddings = model->embeddingsForPatches(array, false);
  EXPECT_EQ(embeddings->dim(), 8u);
  EXPECT_EQ(embeddings->batchSize(), n);
  // With the decoder gone, the embedding is the final computation of the engine model.
  EXPECT_EQ(model->embeddingComputation(),
            finetuning->computationOrder().back());

  // An empty batch after the switch fails, and the switch stays.
  auto fresh = smallEmbedding();
  EXPECT_THROW(fresh->forwardFinetuning(arrayOf(values, 0, 64, 64)),
               std::invalid_argument);
  EXPECT_EQ(fresh->finetuningState(), 1u);
}

TEST(SeismicEmbeddingTest, FinetuningRefusesOpsOfAnotherClass) {
  // A model whose "patch_emb" is a plain layer, with an embedding of 8.
  ComputationPtr input = Input::make(4096);
  auto patch_emb = FullyConnected::make(16, 4096, 1.0f, "relu");
  // The ops carry the expected names and sizes, so the lookup by name succeeds and the refusal has
  // to come from the check of the op's class.
  patch_emb->setName("patch_emb");
  auto emb = FullyConnected::make(8, 16, 1.0f, "tanh");
  emb->setName("emb");
  ComputationPtr embedding = emb->apply(patch_emb->apply(input));
  ComputationPtr output =
      FullyConnected::make(64, 8, 1.0f, "softmax")->apply(embedding);
  auto odd = Model::make({input}, {output},
                         {CategoricalCrossEntropy::make(output, Input::make(64))});

  auto model = smallEmbedding();
  // Accepted as it is: the class of "patch_emb" is checked only when fine-tuning begins or a
  // classifier is built.
  model->setModel(odd);
  std::vector<float> values = testing::randomValues(2 * 4096, 9);
  expectMessages<std::invalid_argument>({
      {[&] { model->forwardFinetuning(arrayOf(values, 2, 64, 64)); },
       "Expected op 'patch_emb' to be a PatchEmbedding."},
      {[&] { SeismicClassifier(model, 10, false); },
       "Expected op 'patch_emb' to be a PatchEmbedding."},
      {[&] { SeismicClassifier(nullptr, 10, false); },
       "Expected a seismic model, got none."},
  });
  // A refused switch changes nothing: the state is still 0 and the engine model is the one that
  // was set. This differs from the empty batch above, which fails after the switch.
  EXPECT_EQ(model->finetuningState(), 0u);
  EXPECT_EQ(model->model(), odd);
  EXPECT_EQ(model->embeddingComputation(), embedding);
}

}  // namespace
}  // namespace velmora::tovel::seismic
