/*
 * Checks an op that splits its input into equal chunks, multiplies every input position by a
 * weight of its own and adds the chunks up position by position. The tests build ops directly,
 * call initOptimizer before a backward pass so that a gradient array exists, and then compare
 * outputs, weight gradients and input gradients with values worked out by hand. Further tests
 * cover archives, the limits on sizes, the refusal of sparse input, and many threads adding into
 * the shared weight gradients.
 */
#include <gtest/gtest.h>
#include <omp.h>
#include <velmora/core/Adam.h>
#include <velmora/core/OpLoading.h>
#include <velmora/core/SGD.h>
#include <velmora/core/ops/Activation.h>
#include <velmora/core/ops/WeightedSum.h>
#include <velmora/utils/Random.h>

#include <cmath>
#include <sstream>

#include "core/MessageCases.h"
#include "core/ops/GraphOpTestUtils.h"
#include "core/ops/OpTestHelpers.h"

namespace velmora::tovel {
namespace {

using namespace graphtest;
using testing::expectMessages;
using testing::reloaded;

TEST(WeightedSum, ForwardBackwardAndFiniteDifferences) {
  auto op = WeightedSum::make(2, 3);
  // Weights are laid out chunk after chunk: {1, 2, 3} scales the first three inputs and {4, 5, 6}
  // the last three. Output 0 is 1 * 1 + 2 * 4 = 9.
  op->weights() = {1, 2, 3, 4, 5, 6};
  op->initOptimizer(std::make_shared<SGDFactory>(), false);
  auto x = sample({1, 1, 1, 2, 2, 2});
  auto out = op->apply({x});
  EXPECT_EQ(op->dim(), 3u);
  EXPECT_EQ(forward(out), (std::vector<float>{9, 12, 15}));
  // Input gradients add to what the position held, so a second consumer of
  // the same input keeps its contribution.
  setGradients(x, {10, 10, 10, 10, 10, 10});
  // A weight's gradient is the output gradient times its input, so weight 3 gets 1 * 2 = 2. An
  // input's gradient grows by the output gradient times the weight, so input 5 goes from 10 to 10
  // - 1 * 6 = 4.
  backward(out, {1, 0, -1});
  EXPECT_EQ(op->weightGradients(), (std::vector<float>{1, 0, -1, 2, 0, -2}));
  EXPECT_EQ(gradients(x), (std::vector<float>{11, 10, 7, 14, 10, 4}));

  auto smooth = WeightedSum::make(3, 2);
  // Fractions and mixed signs make a swapped index or a lost sign show up against the numeric
  // derivative, which small equal weights could hide.
  smooth->weights() = {0.5f, -1.0f, 2.0f, 0.25f, -0.75f, 1.5f};
  smooth->initOptimizer(std::make_shared<SGDFactory>(), false);
  auto y = smooth->apply({sample({0.3f, -1.2f, 2.0f, 0.7f, -0.1f, 0.9f})});
  forward(y);
  expectFiniteDifferences(y, smooth->parameters(), smooth->gradients());
}

TEST(WeightedSum, SharedInputKeepsBothGradients) {
  auto x = sample({1, 2, 3, 4});
  auto ws = WeightedSum::make(2, 2);
  ws->weights() = {1, 1, 1, 1};
  ws->initOptimizer(std::make_shared<SGDFactory>(), false);
  auto summed = ws->apply({x});
  auto relu = Relu::make()->apply({x});
  forward(summed);
  forward(relu);
  // Both consumers write to the gradients of x. Relu passes 1 to each position because the inputs
  // are positive, and the sum adds {2, 3} to both chunks, which gives {3, 4, 3, 4}. An op that
  // assigned instead of adding would leave {2, 3, 2, 3}.
  backward(relu, {1, 1, 1, 1});
  backward(summed, {2, 3});
  EXPECT_EQ(gradients(x), (std::vector<float>{3, 4, 3, 4}));
}

TEST(WeightedSum, NoChunksAndWeightDraws) {
  auto empty = WeightedSum::make(0, 3);
  EXPECT_EQ(empty->dim(), 3u);
  empty->initOptimizer(std::make_shared<SGDFactory>(), false);
  // With no chunks the expected input dim is 0 * 3 = 0, so an input of dim 3 is refused even
  // though it equals the chunk size.
  empty->apply({Input::make(0)});
  EXPECT_THROW(empty->apply({Input::make(3)}), std::invalid_argument);
  // A tensor cannot be of dim 0, so an emptied vector stands in for one.
  auto x = sample({5});
  x->tensor()->getVector(0).len = 0;
  auto out = Tensor::make(1, 3, 3);
  // The 7s stand for leftovers in the output buffer. A sum over no chunks must still write zeros
  // over them.
  std::fill_n(out->getVector(0).activations, 3, 7.0f);
  empty->forward({x}, out, 0, true);
  EXPECT_EQ(std::vector<float>(out->getVector(0).activations,
                               out->getVector(0).activations + 3),
            (std::vector<float>{0, 0, 0}));
  empty->backpropagate({x}, out, 0);
  x->tensor()->getVector(0).len = 1;

  // One draw of the global generator, also for an op without weights.
  setSeed(11);
  auto first = WeightedSum::make(4, 8)->weights();
  setSeed(11);
  EXPECT_EQ(WeightedSum::make(4, 8)->weights(), first);
  setSeed(11);
  // Making the op without weights still advances the generator, so the op made after it gets other
  // weights than the first op made from the same seed.
  WeightedSum::make(0, 8);
  EXPECT_NE(WeightedSum::make(4, 8)->weights(), first);
  for (float w : first) {
    EXPECT_LT(std::abs(w), 0.06f);
  }
}

TEST(WeightedSum, OptimizerNormsAndArchive) {
  auto op = WeightedSum::make(2, 3);
  // Before initOptimizer there are no gradients to report, hence three entries. Afterwards three
  // gradient norms follow the weight norms, and they are zero because the new gradient array
  // starts cleared.
  auto norms = op->parameterAndGradNorms();
  ASSERT_EQ(norms.size(), 3u);
  EXPECT_EQ(norms[0].first, "weights_l1_norm");
  op->initOptimizer(AdamFactory::make(), false);
  norms = op->parameterAndGradNorms();
  ASSERT_EQ(norms.size(), 6u);
  EXPECT_EQ(norms[3].first, "weights_grad_l1_norm");
  EXPECT_EQ(norms[5].second, 0.0);

  EXPECT_EQ(keysOf(op->toArchive(false)),
            (std::set<std::string>{"name", "type", "n_chunks", "chunk_size",
                                   "weights"}));
  auto tree = reloaded(op->toArchive(true));
  EXPECT_TRUE(keysOf(tree).count("optimizer"));
  // The prefix "weighted_sum_" has 13 characters, so the rest of the name is the op's number.
  // Loading keeps the archived name and uses up no number, which is why the next op made below is
  // n + 1.
  uint32_t n = std::stoul(op->name().substr(13));
  auto loaded = std::dynamic_pointer_cast<WeightedSum>(loadOp(*tree));
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(loaded->name(), op->name());
  EXPECT_EQ(loaded->weights(), op->weights());
  EXPECT_TRUE(loaded->hasOptimizer());
  // Optimizer state comes back from the archive, but gradients are not part of it.
  EXPECT_TRUE(loaded->weightGradients().empty());
  EXPECT_EQ(WeightedSum::make(1, 1)->name(),
            "weighted_sum_" + std::to_string(n + 1));

  // Gradients accumulated before a second initOptimizer are cleared.
  op->weightGradients()[0] = 5.0f;
  op->initOptimizer(AdamFactory::make(), false);
  EXPECT_EQ(op->weightGradients()[0], 0.0f);

  // Three chunks of size 3 call for 9 weights while the archive still holds 6.
  auto short_weights = testing::withKey(reloaded(op->toArchive(false)),
                                        "n_chunks", ar::value<uint64_t>(3));
  // 2^32 would become 0 if it were cut to 32 bits before the check, and 65536 x 65536 would wrap
  // to 0 in the same way. The sizes therefore have to be multiplied in 64 bits.
  auto wrapped =
      testing::withKey(tree, "chunk_size", ar::value<uint64_t>(0x100000000ull));
  expectMessages<std::invalid_argument>({
      {[&] { WeightedSum::fromArchive(*short_weights); },
       "Expected 9 weights in WeightedSum archive but found 6."},
      {[&] { WeightedSum::fromArchive(*wrapped); },
       "WeightedSum input of 2 x 4294967296 values exceeds the largest vector "
       "length 4294967295."},
      {[] { WeightedSum::make(0x10000, 0x10000); },
       "WeightedSum input of 65536 x 65536 values exceeds the largest vector "
       "length 4294967295."},
  });
}

TEST(WeightedSum, ApplyAndPassChecks) {
  auto op = WeightedSum::make(2, 3);
  expectMessages<std::invalid_argument>({
      {[&] {
         op->apply({Input::make(6), Input::make(6)});
       },
       "QuantileMixing op expects a single input."},
      {[&] { op->apply({Input::make(7)}); },
       "Cannot apply WeightedSum expecting 2 chunks of size 3 to input with "
       "dim 7."},
      {[&] { op->apply({fixedInput(6, 2)}); },
       "WeightedSum expects a dense input but received one with 2 nonzeros "
       "of dim 6."},
  });
  // A model input has no nonzeros count; its sparse samples fail per sample.
  auto x = Input::make(6);
  std::vector<uint32_t> x_ids = {0, 4};
  std::vector<float> x_values = {1.0f, 2.0f};
  x->setTensor(Tensor::fromArray(x_ids.data(), x_values.data(), 1, 6, 2, true));
  auto out = op->apply({x});
  // Passes are run here for a single sample without the test helpers, so the output needs its
  // tensor set by hand.
  out->setTensor(Tensor::make(1, 3, 3));
  op->initOptimizer(std::make_shared<SGDFactory>(), false);
  std::string message =
      "WeightedSum expects a dense input vector of length 6 but received a "
      "sparse vector of length 2.";
  expectMessages<std::invalid_argument>({
      {[&] { out->forward(0, true); }, message},
      {[&] { out->backpropagate(0); }, message},
  });

  EXPECT_EQ(
      summaryLine(op, {Input::make(6)}, "b"),
      "WeightedSum(" + op->name() + "): a -> b[n_chunks=2, chunk_size=3]");
}

// Many samples add into the one weight gradient array at once.
TEST(WeightedSum, ConcurrentSamplesLoseNoGradient) {
  const uint32_t batch = 256;
  auto op = WeightedSum::make(4, 300);
  op->initOptimizer(std::make_shared<SGDFactory>(), false);
  std::vector<float> values(batch * 1200);
  for (size_t i = 0; i < values.size(); i++) {
    // The values are multiples of 0.25 up to 1.5. A sum of 256 of them is at most 384 and exact in
    // a float whatever the order of addition, so the comparison at the end can ask for equality.
    values[i] = static_cast<float>(i % 7) * 0.25f;
  }
  auto x = Input::make(1200);
  x->setTensor(
      Tensor::fromArray(nullptr, values.data(), batch, 1200, 1200, false));
  auto out = op->apply({x});
  out->setTensor(Tensor::make(batch, 300, 300));
  for (uint32_t i = 0; i < batch; i++) {
    // With output gradients of 1, a weight's gradient is simply the sum of its input over the
    // batch.
    std::fill_n(out->tensor()->getVector(i).gradients, 300, 1.0f);
  }
  int before = omp_get_max_threads();
  // Eight threads with a static schedule of 1 put neighbouring samples on different threads, so
  // their updates to the same weights overlap. The earlier thread count is put back afterwards for
  // the tests that follow.
  omp_set_num_threads(8);
#pragma omp parallel for schedule(static, 1)
  for (uint32_t i = 0; i < batch; i++) {
    out->backpropagate(i);
  }
  omp_set_num_threads(before);
  for (size_t p = 0; p < 1200; p++) {
    float expected = 0.0f;
    for (uint32_t i = 0; i < batch; i++) {
      expected += values[i * 1200 + p];
    }
    ASSERT_EQ(op->weightGradients()[p], expected) << p;
  }
}

}  // namespace
}  // namespace velmora::tovel
