/*
 * Checks how a network over cubes cut into patches takes its input, swaps its model and runs
 * inference. Arrays come with a shape and byte strides, are checked against the patch count and
 * patch length the model expects, and are turned into dense batches. The swapping test confirms
 * that the embedding computation moves with the model and that a refused model leaves both as they
 * were. The last test runs embeddings and classifier predictions under different memory budgets
 * and compares the results byte by byte with one undivided pass.
 */
#include "../core/MessageCases.h"
#include "SeismicTesting.h"

#include <velmora/core/Adam.h>
#include <velmora/core/ComparativeLoss.h>
#include <velmora/core/Input.h>
#include <velmora/core/ops/FullyConnected.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>

namespace velmora::tovel::seismic {
namespace {

using testing::arrayOf;
using testing::cube;
using testing::smallEmbedding;
using tovel::testing::expectMessages;

TEST(SeismicBaseTest, PatchCountsAndRowLengthsFollowTheShapes) {
  struct Case {
    size_t subcube, patch;
    std::optional<size_t> pool;
    size_t n_patches, patch_dim;
  };
  // A side of 16 cut by 4 gives 4^3 = 64 patches of 4^3 = 64 values. A pool of 2 halves each patch
  // side, leaving 2^3 = 8 values, and does not touch the patch count. Likewise 64 cut by 8 gives
  // 512 patches of 512 values, or 64 when pooled.
  for (const Case& c : std::vector<Case>{{16, 4, std::nullopt, 64, 64},
                                         {16, 4, 2, 64, 8},
                                         {64, 8, std::nullopt, 512, 512},
                                         {64, 8, 2, 512, 64}}) {
    auto model = smallEmbedding(c.subcube, c.patch, c.pool);
    EXPECT_EQ(model->nPatches(), c.n_patches);
    EXPECT_EQ(model->patchDim(), c.patch_dim);
    EXPECT_EQ(model->model()->inputDims().at(0), c.n_patches * c.patch_dim);
  }
}

TEST(SeismicBaseTest, ConvertToBatchesCutsRowsInOrder) {
  auto model = smallEmbedding();
  std::vector<float> values = testing::randomValues(10 * 4096, 3);
  auto batches = model->convertToBatches(arrayOf(values, 10, 64, 64), 4);
  ASSERT_EQ(batches.size(), 3u);
  std::vector<size_t> rows;
  std::vector<float> seen;
  for (const TensorList& batch : batches) {
    ASSERT_EQ(batch.size(), 1u);
    // The 64 patches of 64 values in a subcube are flattened into one dense row, and an input
    // batch carries no gradients.
    EXPECT_EQ(batch[0]->dim(), 4096u);
    EXPECT_EQ(batch[0]->nonzeros(), 4096u);
    EXPECT_EQ(batch[0]->gradientsPtr(), nullptr);
    rows.push_back(batch[0]->batchSize());
    auto part = testing::valuesOf(batch[0]);
    seen.insert(seen.end(), part.begin(), part.end());
  }
  EXPECT_EQ(rows, (std::vector<size_t>{4, 4, 2}));
  EXPECT_EQ(seen, values);

  EXPECT_TRUE(model->convertToBatches(arrayOf(values, 0, 64, 64), 4).empty());

  // Every other subcube: apart in memory, gathered into one batch.
  PatchArray strided = arrayOf(values, 5, 64, 64);
  // Strides are in bytes. Doubling the first turns the 5 subcubes into rows 0, 2, 4, 6 and 8 of
  // the 10 held, so the reads stay inside values.
  strided.strides[0] *= 2;
  auto gathered = model->convertToBatches(strided, 8);
  ASSERT_EQ(gathered.size(), 1u);
  auto got = testing::valuesOf(gathered[0][0]);
  for (size_t i = 0; i < 5; i++) {
    EXPECT_TRUE(std::equal(got.begin() + i * 4096, got.begin() + (i + 1) * 4096,
                           values.begin() + 2 * i * 4096));
  }
}

TEST(SeismicBaseTest, ConvertToBatchesRefusesBadArrays) {
  auto pooled = smallEmbedding(16, 4, 2);
  std::vector<float> values(3 * 64 * 64, 0.5f);
  PatchArray strided = arrayOf(values, 3, 64, 8);
  // Doubling the first stride is accepted, as it leaves each subcube in one piece; doubling the
  // second puts gaps between the patches of a subcube and is refused.
  strided.strides[1] *= 2;
  PatchArray no_axes{values.data(), {}, {}};
  // Each subcube has the right 512 values, but on two axes: the number of axes is checked, not
  // just the total.
  PatchArray flat{values.data(), {3, 64 * 8}, {64 * 8 * 4, 4}};
  // The shape the model takes and the one given.
  auto shape = [](const std::string& given) {
    return "Expected a 3-D numpy array of shape (n_subcubes, 64, 8): this "
           "model takes subcubes of 64 patches of 8 values each (n_patches, "
           "patch_size), got shape " + given + ".";
  };
  expectMessages<std::invalid_argument>({
      {[&] { pooled->convertToBatches(arrayOf(values, 3, 64, 64), 2); },
       shape("(3, 64, 64)")},
      {[&] { pooled->convertToBatches(no_axes, 2); }, shape("()")},
      {[&] { pooled->convertToBatches(flat, 2); }, shape("(3, 512)")},
      {[&] { pooled->convertToBatches(arrayOf(values, 3, 32, 8), 2); },
       shape("(3, 32, 8)")},
      {[&] { pooled->convertToBatches(strided, 2); },
       "Expected array to be c_style and contiguous."},
      {[&] { pooled->convertToBatches(arrayOf(values, 3, 64, 8), 0); },
       "The batch size must be at least 1."},
      {[&] { pooled->embeddingsForPatches(no_axes, true); }, shape("()")},
  });
  // Cutting an array of no subcubes into batches gives an empty list, but inference on one is
  // refused.
  EXPECT_THROW(pooled->embeddingsForPatches(arrayOf(values, 0, 64, 8), true),
               std::invalid_argument);
}

TEST(SeismicBaseTest, SetModelKeepsTheEmbeddingDimension) {
  auto model = smallEmbedding(16, 4, std::nullopt, 256);
  ModelPtr old_model = model->model();

  // Same dimension: the embedding moves to the new next-to-last computation.
  auto same = smallEmbedding(16, 4, std::nullopt, 256);
  model->setModel(same->model());
  EXPECT_EQ(model->model(), same->model());
  auto order = same->model()->computationOrder();
  // The last computation is the output, so the one before it holds the embedding. The pointer has
  // to come from the new model, or embeddings would be read from a network that no longer runs.
  EXPECT_EQ(model->embeddingComputation(), order.at(order.size() - 2));
  EXPECT_EQ(model->embeddingComputation()->op()->name(), "emb");

  auto narrow = smallEmbedding(16, 4, std::nullopt, 64);
  try {
    model->setModel(narrow->model());
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(),
                 "Cannot set a model with embedding dimension 64 in place of a "
                 "model with embedding dimension 256");
  }
  // The refusal has to come before anything is replaced, so the model from the earlier swap is
  // still in place.
  EXPECT_EQ(model->model(), same->model());

  // One computation only: no next-to-last.
  ComputationPtr input = Input::make(4096);
  ComputationPtr output =
      FullyConnected::make(10, 4096, 1.0f, "softmax")->apply(input);
  auto one = Model::make(
      {input}, {output},
      {CategoricalCrossEntropy::make(output, Input::make(10))});
  // The model and the embedding computation are both checked afterwards: storing the model before
  // looking up its next-to-last computation would leave the two out of step.
  EXPECT_THROW(model->setModel(one), std::out_of_range);
  EXPECT_EQ(model->model(), same->model());
  EXPECT_EQ(model->embeddingComputation(), order.at(order.size() - 2));
}

TEST(SeismicBaseTest, LabelDimNeedsExactlyOneLabel) {
  ComputationPtr input = Input::make(4096);
  ComputationPtr hidden =
      FullyConnected::make(8, 4096, 1.0f, "tanh")->apply(input);
  ComputationPtr a = FullyConnected::make(10, 8, 1.0f, "softmax")->apply(hidden);
  ComputationPtr b = FullyConnected::make(12, 8, 1.0f, "softmax")->apply(hidden);
  auto two = Model::make(
      {input}, {a, b},
      {CategoricalCrossEntropy::make(a, Input::make(10)),
       CategoricalCrossEntropy::make(b, Input::make(12))});
  // Two outputs, each with labels of its own, leave no single label dimension, so construction
  // itself is refused.
  expectMessages<std::invalid_argument>({
      {[&] { SeismicEmbedding(cube(16), cube(4), std::nullopt, two); },
       "Expected model to only have 1 output layer."},
  });
  EXPECT_EQ(smallEmbedding()->labelDim(), 64u);
}

// The bytes of a tensor's values and ids, NaNs included.
std::pair<std::string, std::string> bitsOf(const TensorPtr& tensor) {
  // nonzeros() is an optional and value() throws when it is empty, so this needs a tensor that
  // reports one count for its rows.
  size_t count = tensor->batchSize() * tensor->nonzeros().value();
  const auto* values = reinterpret_cast<const char*>(tensor->activationsPtr());
  const auto* ids = reinterpret_cast<const char*>(tensor->activeNeuronsPtr());
  // Comparing bytes avoids the rule that a NaN is unequal to itself as a float. A tensor without
  // ids gives an empty second string.
  return {std::string(values, count * sizeof(float)),
          ids ? std::string(ids, count * sizeof(uint32_t)) : std::string()};
}

TEST(SeismicBaseTest, InferenceInChunksGivesTheBitsOfOnePass) {
  auto embedding = smallEmbedding(16, 4, 2);
  // Dense outputs (10 classes) and sparse ones (500 classes at 0.2).
  auto dense = std::make_shared<SeismicClassifier>(embedding, 10, false);
  auto sparse = std::make_shared<SeismicClassifier>(embedding, 500, false);
  const size_t n = 23;
  std::vector<float> values = testing::randomValues(n * 512, 51);
  // A NaN subcube is answered with a row of its own.
  values[7 * 512 + 100] = std::nanf("");
  PatchArray array = arrayOf(values, n, 64, 8);
  // Every other subcube of twice as many: apart in memory.
  std::vector<float> spread(2 * n * 512, 0.25f);
  // The rows in between keep the filler 0.25, so a pass that ignored the stride would read filler
  // and give other results.
  for (size_t i = 0; i < n; i++) {
    std::copy(values.begin() + i * 512, values.begin() + (i + 1) * 512,
              spread.begin() + 2 * i * 512);
  }
  PatchArray strided = arrayOf(spread, n, 64, 8);
  strided.strides[0] *= 2;

  using Pass = std::function<TensorPtr(const PatchArray&, bool, size_t)>;
  std::vector<std::pair<std::string, Pass>> passes = {
      {"embeddings",
       [&](const PatchArray& a, bool s, size_t bytes) {
         return embedding->embeddingsForPatches(a, s, bytes);
       }},
      {"dense predictions",
       [&](const PatchArray& a, bool s, size_t bytes) {
         return dense->predictionsForPatches(a, s, bytes);
       }},
      {"sparse predictions",
       [&](const PatchArray& a, bool s, size_t bytes) {
         return sparse->predictionsForPatches(a, s, bytes);
       }},
  };
  // The input row of 512, then activations and gradients of patch_emb (64
  // patches x 256), patch_sum (256), emb (8) and the decoder (64).
  EXPECT_EQ(embedding->inferenceRowBytes(false),
            4 * 512 + 8 * (64 * 256 + 256 + 8 + 64));
  for (bool sparse_inference : {false, true}) {
    // By the sum above, a dense row takes 2048 + 8 * 16712 = 135744 bytes. The size is asked for
    // again for each mode, because the budgets below are multiples of it.
    size_t row_bytes = embedding->inferenceRowBytes(sparse_inference);
    for (const auto& [name, pass] : passes) {
      SCOPED_TRACE(name + (sparse_inference ? ", sparse" : ", dense"));
      // The largest budget leaves all 23 rows in one pass, which becomes the reference for the
      // chunked ones.
      TensorPtr one = pass(array, sparse_inference,
                           std::numeric_limits<size_t>::max());
      ASSERT_EQ(one->batchSize(), n);
      auto expected = bitsOf(one);
      size_t dim = one->dim(), width = one->nonzeros().value();
      // Ids are present when the 500-class output runs sparse; in the other five combinations of
      // pass and mode they are absent.
      EXPECT_EQ(name == "sparse predictions" && sparse_inference,
                !expected.second.empty());
      // Row 7 answers with NaN, so the byte comparisons below also cover how NaN is carried
      // through the chunks.
      EXPECT_TRUE(std::isnan(one->getVector(7).activations[0]));
      // One row per pass, 5 rows with 3 left over, and every row apart.
      for (size_t bytes : {size_t{1}, 5 * row_bytes + row_bytes / 2}) {
        // A budget of 1 byte is less than a row, yet one row is still processed at a time. A
        // budget of 5.5 rows rounds down to 5, so 23 rows take four passes of 5 and one of 3. The
        // strided copy must give the same bytes as the contiguous array.
        for (const PatchArray& input : {array, strided}) {
          TensorPtr chunked = pass(input, sparse_inference, bytes);
          ASSERT_EQ(chunked->batchSize(), n);
          EXPECT_EQ(chunked->dim(), dim);
          EXPECT_EQ(chunked->nonzeros(), width);
          EXPECT_EQ(bitsOf(chunked), expected) << bytes;
        }
      }
    }
  }

  // Shape and emptiness are checked as in one pass.
  std::vector<float> wide(10 * 4096, 0.5f);
  // A tiny budget must not change these checks: the message names the shape of the whole array,
  // (10, 64, 64), not that of a chunk.
  expectMessages<std::invalid_argument>({
      {[&] { embedding->embeddingsForPatches(arrayOf(wide, 10, 64, 64), false, 1); },
       "Expected a 3-D numpy array of shape (n_subcubes, " +
           std::to_string(embedding->nPatches()) + ", " +
           std::to_string(embedding->patchDim()) +
           "): this model takes subcubes of " +
           std::to_string(embedding->nPatches()) + " patches of " +
           std::to_string(embedding->patchDim()) +
           " values each (n_patches, patch_size), got shape (10, 64, 64)."},
  });
  EXPECT_THROW(
      embedding->embeddingsForPatches(arrayOf(values, 0, 64, 8), false, 1),
      std::invalid_argument);
}

}  // namespace
}  // namespace velmora::tovel::seismic
