/*
 * Runs LayerNorm on single samples and compares outputs and gradients with hand-worked statistics
 * and finite differences. The helper run() applies the op, allocates an output and does one
 * forward pass; the computations it returns stay live, so a test can change gamma, beta or the
 * input values and run forward again on the same tensors. For a backward pass the tests write the
 * output gradients by hand first. The last test covers naming, the dimension fixed by the first
 * apply, and archives with and without optimizer state.
 */
#include "core/ops/OpTestHelpers.h"

#include <velmora/core/Adam.h>
#include <velmora/core/SGD.h>
#include <velmora/core/ops/LayerNorm.h>

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

namespace velmora::tovel {
namespace {

using testing::reloaded;

// Keeps both ends of the graph, since gradients are read from the input and activations from the
// output after run() has returned.
struct Sample {
  ComputationPtr input;
  ComputationPtr output;
};

// One sample of values (dense, or sparse with ids) through the op.
Sample run(const std::shared_ptr<LayerNorm>& op,
           const std::vector<float>& values,
           const std::vector<uint32_t>& ids = {}, uint32_t dim = 0,
           bool with_grad = true) {
  // A dim of 0 means the number of values. A sparse sample has to pass its own: ids {7, 2} hold
  // two values but need a dim of 8.
  dim = dim ? dim : static_cast<uint32_t>(values.size());
  auto input = Input::make(dim);
  input->setTensor(Tensor::fromArray(ids.empty() ? nullptr : ids.data(),
                                     values.data(), 1, dim, values.size(),
                                     with_grad));
  auto output = op->apply({input});
  // The output gets as many entries as the input stores, so a sparse sample yields a sparse output
  // of the same length.
  output->setTensor(Tensor::make(1, dim, values.size()));
  output->forward(0, true);
  return {input, output};
}

std::vector<float> activations(const ComputationPtr& c) {
  const TovelVector& v = c->tensor()->getVector(0);
  return std::vector<float>(v.activations, v.activations + v.len);
}

TEST(LayerNorm, NormalisesDenseAndSparseInputs) {
  auto op = LayerNorm::make();
  auto out = activations(run(op, {1, 2, 3, 4}).output);
  // The mean is 2.5 and the variance 5 / 4 = 1.25, divided by the count and not by the count less
  // one. The first entry is therefore -1.5 / 1.11803 = -1.34164.
  std::vector<float> expected = {-1.34164f, -0.44721f, 0.44721f, 1.34164f};
  for (size_t j = 0; j < 4; j++) {
    EXPECT_NEAR(out[j], expected[j], 1e-5f);
  }
  EXPECT_EQ(op->gamma(), std::vector<float>(4, 1.0f));
  EXPECT_EQ(op->beta(), std::vector<float>(4, 0.0f));

  // Equal entries give beta exactly.
  op->beta() = {0.5f, -1.0f, 2.0f, 3.0f};
  // Each deviation from the mean 7 is exactly zero, so gamma has nothing to scale and exact
  // comparison holds. The zero variance must not turn the division into NaN.
  EXPECT_EQ(activations(run(op, {7, 7, 7, 7}).output), op->beta());

  // Only the stored entries enter the statistics.
  auto sparse_op = LayerNorm::make();
  // The mean of 1 and 3 is 2 and the variance 1, giving -1 and 1 before scaling. Counting the six
  // absent entries as zeros would move the mean to 0.5. The expected 0.9999995 agrees with 1 /
  // sqrt(1 + 1e-6).
  auto sample = run(sparse_op, {1, 3}, {7, 2}, 8);
  // Gamma and beta are indexed by neuron id, not by position in the sparse vector: id 7 is the
  // first entry and is doubled, id 2 is the second and is shifted by 0.25.
  sparse_op->gamma()[7] = 2.0f;
  sparse_op->beta()[2] = 0.25f;
  sample.output->forward(0, true);
  const TovelVector& y = sample.output->tensor()->getVector(0);
  EXPECT_EQ(y.active_neurons[0], 7u);
  EXPECT_EQ(y.active_neurons[1], 2u);
  EXPECT_NEAR(y.activations[0], 2.0f * -0.9999995f, 1e-6f);
  EXPECT_NEAR(y.activations[1], 0.9999995f + 0.25f, 1e-6f);
}

// L = sum_j w_j y_j; the backward pass must match central differences of L
// for the input, gamma and beta.
TEST(LayerNorm, GradientsMatchFiniteDifferences) {
  const std::vector<float> x = {0.3f, -1.2f, 2.0f, 0.7f, -0.1f};
  const std::vector<float> w = {0.5f, -1.0f, 0.25f, 2.0f, -0.75f};
  auto op = LayerNorm::make();
  auto sample = run(op, x);
  op->gamma() = {1.5f, 0.5f, -1.0f, 2.0f, 0.8f};
  op->beta() = {0.1f, 0.2f, 0.3f, 0.4f, 0.5f};
  op->initOptimizer(std::make_shared<SGDFactory>(), false);
  // run() computed its output with the initial gamma and beta, so the pass is repeated with the
  // new ones before going backward.
  sample.output->forward(0, true);
  // The derivative of L with respect to y_j is w_j, so these are the gradients to start from.
  std::copy(w.begin(), w.end(),
            sample.output->tensor()->getVector(0).gradients);
  TovelVector& in = sample.input->tensor()->getVector(0);
  std::fill_n(in.gradients, 5, 0.0f);
  sample.output->backpropagate(0);

  // Overwrites the live input tensor for one forward pass, then puts x back so that the next call
  // starts from the same point. The sum is kept in double to limit rounding in the small
  // differences taken below.
  auto loss = [&](const std::vector<float>& values) {
    std::copy(values.begin(), values.end(), in.activations);
    sample.output->forward(0, true);
    double total = 0.0;
    auto y = activations(sample.output);
    for (size_t j = 0; j < 5; j++) {
      total += static_cast<double>(w[j]) * y[j];
    }
    std::copy(x.begin(), x.end(), in.activations);
    return total;
  };
  // A much smaller step would let single-precision rounding dominate the difference, a much larger
  // one the curvature of L.
  const float h = 1e-2f;
  for (size_t j = 0; j < 5; j++) {
    auto plus = x;
    auto minus = x;
    plus[j] += h;
    minus[j] -= h;
    double numeric = (loss(plus) - loss(minus)) / (2 * h);
    // The loss calls run forward passes alone, so the gradients still hold the result of the
    // single backward pass above.
    EXPECT_NEAR(in.gradients[j], numeric, 2e-3) << "input " << j;
  }
  // The pairs point at the op's own arrays, so a changed entry is what the next forward pass
  // reads. The saved value is written back afterwards, because adding and subtracting h could
  // leave a rounding error.
  for (auto [params, grads] : {std::pair{&op->gamma(), &op->gammaGradients()},
                               std::pair{&op->beta(), &op->betaGradients()}}) {
    for (size_t j = 0; j < 5; j++) {
      float keep = (*params)[j];
      (*params)[j] = keep + h;
      double up = loss(x);
      (*params)[j] = keep - h;
      double down = loss(x);
      (*params)[j] = keep;
      EXPECT_NEAR((*grads)[j], (up - down) / (2 * h), 2e-3) << j;
    }
  }
}

TEST(LayerNorm, InputWithoutGradientsStillTrainsGammaAndBeta) {
  auto op = LayerNorm::make();
  auto sample = run(op, {1, 2, 3}, {}, 0, /*with_grad=*/false);
  op->initOptimizer(std::make_shared<SGDFactory>(), false);
  std::fill_n(sample.output->tensor()->getVector(0).gradients, 3, 1.0f);
  sample.output->backpropagate(0);  // must not write through a null pointer
  // Beta is added to the output directly, so its gradient equals the output gradient of 1 at each
  // position.
  EXPECT_EQ(op->betaGradients(), std::vector<float>(3, 1.0f));
}

TEST(LayerNorm, NamesApplyAndArchive) {
  auto first = LayerNorm::make();
  // The prefix "layer_norm_" has 11 characters. The counter's start depends on what ran earlier,
  // so later names are checked relative to n.
  uint32_t n = std::stoul(first->name().substr(11));
  auto second = LayerNorm::make();
  EXPECT_EQ(second->name(), "layer_norm_" + std::to_string(n + 1));

  // The first apply fixes the op's dimension at 8 and sizes gamma and beta to match, which is why
  // 4 is refused next.
  first->apply({Input::make(8)});
  try {
    first->apply({Input::make(4)});
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(
        e.what(),
        "Cannot apply LayerNorm op for input with dimension 8 to input "
        "with dimension 4.");
  }
  EXPECT_THROW(first->apply(ComputationList{}), std::invalid_argument);

  first->gamma()[3] = 2.5f;
  // Optimizer state is asked for, but none was initialised yet, so the loaded op has none either.
  auto bare = LayerNorm::fromArchive(*reloaded(first->toArchive(true)));
  EXPECT_EQ(bare->name(), first->name());
  EXPECT_EQ(bare->gamma(), first->gamma());
  EXPECT_FALSE(bare->hasOptimizers());
  // The second op took n + 1. Loading restored the stored name without drawing a number, so n + 2
  // comes next.
  EXPECT_EQ(LayerNorm::make()->name(), "layer_norm_" + std::to_string(n + 2));

  first->initOptimizer(std::make_shared<AdamFactory>(), false);
  auto tree = reloaded(first->toArchive(true));
  EXPECT_TRUE(LayerNorm::fromArchive(*tree)->hasOptimizers());

  auto in = Input::make(8);
  in->setName("a");
  auto out = first->apply({in});
  out->setName("b");
  std::ostringstream line;
  first->summary(line, {in}, *out);
  EXPECT_EQ(line.str(), "LayerNorm(" + first->name() + "): a -> b");
}

}  // namespace
}  // namespace velmora::tovel
