/*
 * Takes an embedding op from seeded initialisation through forward, backward, updates and
 * archiving, against values worked out by hand or by a plain loop. An output is the sum of the
 * table rows named by the input's ids, scaled by the input's values, plus an optional bias, then
 * put through an activation. Backward adds into the input, table and bias gradients and marks the
 * rows it used, and the tests follow when those marks and gradients are cleared.
 */
#include "core/ops/OpTestHelpers.h"

#include <velmora/core/Adam.h>
#include <velmora/core/SGD.h>
#include <velmora/core/ops/Embedding.h>
#include <velmora/utils/Random.h>

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

namespace velmora::tovel {
namespace {

using testing::forwardOne;
using testing::reloaded;

// Builds a one-sample input. Empty ids take a separate path as one row with zero entries, since
// data() of an empty vector may be null and fromArray is given null ids for dense batches
// elsewhere; with_grad has no effect on that path.
ComputationPtr sparseInput(const std::vector<uint32_t>& ids,
                           const std::vector<float>& values, uint32_t dim,
                           bool with_grad = false) {
  auto input = Input::make(dim);
  if (ids.empty()) {
    input->setTensor(Tensor::sparseFromRows({}, {}, {0}, dim));
  } else {
    input->setTensor(Tensor::fromArray(ids.data(), values.data(), 1, dim,
                                       ids.size(), with_grad));
  }
  return input;
}

TEST(Embedding, InitialisationNamesAndForward) {
  setSeed(12);
  auto op = Embedding::make(3, 5, "linear", true);
  uint32_t n = std::stoul(op->name().substr(4));
  EXPECT_EQ(Embedding::make(3, 5, "linear", false)->name(),
            "emb_" + std::to_string(n + 1));

  // Table then bias, in memory order, from one draw of the global generator.
  setSeed(12);
  // Seeding again rewinds the global generator to where it stood before op was made, so this draw
  // equals the one op used. The biases must continue with the same gen and normal as the table, or
  // their values would differ.
  Mt19937 gen(randomEngineDraw());
  NormalSampler normal(0.0f, 0.01f);
  for (float w : op->embeddings()) {
    EXPECT_EQ(w, normal(gen));
  }
  for (float b : op->biases()) {
    EXPECT_EQ(b, normal(gen));
  }

  // Repeated ids add their row once per entry, weighted by each value.
  auto out =
      forwardOne(op->apply({sparseInput({2, 4, 2}, {1.0f, 0.5f, 2.0f}, 5)}));
  // The comparison is exact, so the sum starts at the bias and adds rows in input order. Merging
  // the two entries for id 2 into one add of weight 3 could round differently.
  for (uint32_t k = 0; k < 3; k++) {
    float expected = op->biases()[k];
    expected += 1.0f * op->embeddings()[2 * 3 + k];
    expected += 0.5f * op->embeddings()[4 * 3 + k];
    expected += 2.0f * op->embeddings()[2 * 3 + k];
    EXPECT_EQ(out[k], expected);
  }
}

TEST(Embedding, Activations) {
  // Empty input and no bias under softmax: every output is 1/(dim + 1e-7).
  auto softmax = Embedding::make(4, 3, "Softmax", false);
  auto out = forwardOne(softmax->apply({sparseInput({}, {}, 3)}));
  for (float v : out) {
    EXPECT_FLOAT_EQ(v, 1.0f / (4.0f + 1e-7f));
  }
  // All-negative pre-activations still shift by 0, not by their maximum.
  softmax->embeddings() = {-1, -2, -3, -4, 0, 0, 0, 0, 0, 0, 0, 0};
  // Id 0 picks the row -1, -2, -3, -4, so the first output is about 0.3679 / 0.5713 = 0.644.
  out = forwardOne(softmax->apply({sparseInput({0}, {1.0f}, 3)}));
  float sum = std::exp(-1.0f) + std::exp(-2.0f) + std::exp(-3.0f) +
              std::exp(-4.0f) + 1e-7f;
  EXPECT_FLOAT_EQ(out[0], std::exp(-1.0f) / sum);

  auto relu = Embedding::make(2, 2, "RELU", false);
  relu->embeddings() = {-1.0f, 2.0f, 5.0f, 5.0f};
  EXPECT_EQ(forwardOne(relu->apply({sparseInput({0}, {1.0f}, 2)})),
            (std::vector<float>{0.0f, 2.0f}));
  // Letter case in the name is ignored, as "Softmax" and "RELU" above show, but a leading space is
  // not.
  EXPECT_THROW(Embedding::make(2, 1, " relu", false), std::invalid_argument);
}

TEST(Embedding, BackwardAddsInputGradientsAndMarksRows) {
  auto op = Embedding::make(2, 6, "linear", true);
  op->embeddings() = {0, 0, 1, 2, 0, 0, 0, 0, 3, 4, 0, 0};
  op->initOptimizer(std::make_shared<SGDFactory>(), false);
  auto in = sparseInput({1, 4, 1}, {1.0f, 2.0f, 1.0f}, 6, true);
  auto out = op->apply({in});
  // Run for its effect: the output tensor must exist and hold this sample before its gradients can
  // be set below.
  forwardOne(out);
  TovelVector& x = in->tensor()->getVector(0);
  std::fill_n(x.gradients, 3, 10.0f);  // another consumer's share
  out->tensor()->getVector(0).gradients[0] = 1.0f;
  out->tensor()->getVector(0).gradients[1] = -1.0f;
  out->backpropagate(0);

  // An input gradient is the output gradient (1, -1) dotted with the entry's row. Row 1 is (1, 2)
  // and row 4 is (3, 4), so both give -1, and the 10 already there must survive: 10 - 1 = 9.
  EXPECT_EQ(x.gradients[0], 10.0f + (1 - 2));
  EXPECT_EQ(x.gradients[1], 10.0f + (3 - 4));
  auto& grads = *op->gradients()[0];
  EXPECT_EQ(grads[2], 2.0f);  // id 1 twice, value 1
  EXPECT_EQ(grads[3], -2.0f);
  EXPECT_EQ(grads[8], 2.0f);  // id 4, value 2
  // The bias takes the output gradient once per sample, not once per id.
  EXPECT_EQ(*op->gradients()[1], (std::vector<float>{1.0f, -1.0f}));
  std::vector<bool> rows = {false, true, false, false, true, false};
  EXPECT_EQ(op->touchedRows(), rows);

  // A dense update leaves the marks; a sparse one clears them.
  op->disableSparseParameterUpdates();
  op->updateParameters(0.1f, 1);
  EXPECT_EQ(op->touchedRows(), rows);
  op->enableSparseParameterUpdates();
  op->updateParameters(0.1f, 2);
  EXPECT_EQ(op->touchedRows(), std::vector<bool>(6, false));

  // Setting up again without replacing zeroes the gradients and the marks.
  out->backpropagate(0);
  op->initOptimizer(std::make_shared<SGDFactory>(), false);
  EXPECT_TRUE(op->hasOptimizers());
  EXPECT_EQ(*op->gradients()[0], std::vector<float>(12, 0.0f));
  EXPECT_EQ(*op->gradients()[1], std::vector<float>(2, 0.0f));
  EXPECT_EQ(op->touchedRows(), std::vector<bool>(6, false));
}

TEST(Embedding, ApplySummaryAndArchive) {
  auto op = Embedding::make(3, 5, "tanh", true);
  // The input dim must equal 5 exactly: a smaller one is refused with the same message as a larger
  // one.
  for (uint32_t wrong : {4u, 6u}) {
    try {
      op->apply({Input::make(wrong)});
      FAIL();
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(),
                   "Input has too large of a dimension for embedding.");
    }
  }
  EXPECT_THROW(op->apply(ComputationList{}), std::invalid_argument);

  auto in = sparseInput({0, 3}, {1.0f, -2.0f}, 5);
  in->setName("x");
  auto out = op->apply({in});
  out->setName("y");
  std::ostringstream line;
  op->summary(line, {in}, *out);
  EXPECT_EQ(line.str(), "Embedding(" + op->name() +
                            "): x -> y [dim=3, activation=Tanh, bias=true]");
  auto expected = forwardOne(out);

  // With the flag but before initOptimizer: no optimizer keys.
  auto bare = reloaded(op->toArchive(true));
  EXPECT_FALSE(bare->contains("embedding_optimizer"));
  auto rebuilt = Embedding::fromArchive(*bare);
  EXPECT_FALSE(rebuilt->hasOptimizers());
  EXPECT_EQ(rebuilt->name(), op->name());
  // Exact equality on the same input means the table and bias must come through the archive
  // without rounding.
  EXPECT_EQ(forwardOne(rebuilt->apply({in})), expected);

  op->initOptimizer(std::make_shared<AdamFactory>(), false);
  auto full = Embedding::fromArchive(*reloaded(op->toArchive(true)));
  EXPECT_TRUE(full->hasOptimizers());
  // The stored table has 3 * 5 = 15 weights, while a dim of 4 would call for 20.
  auto tree = reloaded(op->toArchive(false));
  // A table that does not match the stored shape is refused.
  EXPECT_THROW(Embedding::fromArchive(
                   *testing::withKey(tree, "dim", ar::value(uint64_t(4)))),
               std::invalid_argument);
  EXPECT_THROW(Embedding::fromArchive(*testing::withKey(
                   tree, "type", ar::value(std::string("robez")))),
               std::invalid_argument);
}

}  // namespace
}  // namespace velmora::tovel
