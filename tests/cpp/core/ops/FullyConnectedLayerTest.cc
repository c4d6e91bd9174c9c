/*
 * Checks the fully connected layer, alone and inside small models, against values worked out by
 * hand, plain loops, finite differences or a second run. Tests on a bare layer set up the
 * optimizer, run forward, write loss gradients into the output and then backpropagate, in that
 * order. Tests on a model go through trainOnBatch and updateParameters and read weights, gradients
 * and touched flags from the layer inside. Gradients and flags must be read before the update,
 * which uses them up. Seeds are set before building wherever two runs must match.
 */
#include "core/ops/FcTestUtils.h"

#include <velmora/core/Adam.h>
#include <velmora/core/SGD.h>
#include <velmora/core/ops/FullyConnectedLayer.h>
#include <velmora/core/sampling/DWTASamplingConfig.h>

#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <set>

namespace velmora::tovel {
namespace {

using namespace fctest;

// No sampling config and a sparsity of 1 give a layer that computes every neuron and keeps no
// neuron index.
FullyConnectedLayer denseLayer(uint64_t dim, uint64_t input_dim,
                               const std::string& activation,
                               bool use_bias = true) {
  return FullyConnectedLayer(
      FullyConnectedLayerConfig(dim, activation, nullptr, 1.0f), input_dim,
      false, use_bias);
}

TEST(FullyConnectedLayer, SparseDimTruncatesAndDenseLayersHaveNoIndex) {
  auto sampling = DWTASamplingConfig::autotune(1000, 0.05f, false);
  FullyConnectedLayer sparse(
      FullyConnectedLayerConfig(1000, "relu", sampling, 0.05f), 8);
  EXPECT_EQ(sparse.sparseDim(), 50u);
  EXPECT_NE(sparse.neuronIndex(), nullptr);
  // 3 * 0.3 is 0.9, which truncates to 0: a small layer with a low sparsity can end up with no
  // active neurons at all.
  EXPECT_EQ(FullyConnectedLayer::sparseDimFor(3, 0.3f), 0u);
  auto dense = denseLayer(7, 3, "relu");
  EXPECT_EQ(dense.sparseDim(), 7u);
  EXPECT_EQ(dense.neuronIndex(), nullptr);
}

TEST(FullyConnectedLayer, InitialWeightsFollowTheGlobalSeed) {
  setSeed(17);
  auto a = denseLayer(4, 5, "relu");
  auto b = denseLayer(4, 5, "relu");
  // Both layers draw from the same running generator, so the second continues where the first
  // stopped. Only setting the seed again, as below, repeats the first layer's weights.
  EXPECT_NE(a.weights(), b.weights());
  setSeed(17);
  auto c = denseLayer(4, 5, "relu");
  EXPECT_EQ(a.weights(), c.weights());
  EXPECT_EQ(a.biases(), c.biases());
  // Without a bias the vector still has one entry per neuron, all zero, so code that indexes it
  // needs no special case.
  auto no_bias = denseLayer(4, 5, "relu", /* use_bias= */ false);
  EXPECT_EQ(no_bias.biases(), std::vector<float>(4, 0.0f));
}

TEST(FullyConnectedLayer, SoftmaxShiftDependsOnPath) {
  auto layer = denseLayer(4, 2, "softmax", /* use_bias= */ false);
  // Every pre-activation is -200: weights -100 on inputs of 1.
  std::fill(layer.weights().begin(), layer.weights().end(), -100.0f);

  auto dense_in = TovelVector::makeDenseVector({1.0f, 1.0f});
  TovelVector out(4, /* is_dense= */ true, /* has_gradients= */ true);
  // The dense path shifts by the largest pre-activation, so each neuron has exp(0) = 1 and a share
  // of 1/4. Unshifted, exp(-200) is about 1e-87, far below the smallest float.
  layer.forward(dense_in, out, nullptr);
  for (uint32_t i = 0; i < 4; i++) {
    EXPECT_NEAR(out.activations[i], 0.25f, 1e-6);
  }

  // The same two inputs in sparse form give the same pre-activations of -200, but this path does
  // not shift them. The exponentials underflow and the outputs are exactly 0, not NaN.
  auto sparse_in = TovelVector::makeSparseVector({0, 1}, {1.0f, 1.0f});
  layer.forward(sparse_in, out, nullptr);
  for (uint32_t i = 0; i < 4; i++) {
    EXPECT_EQ(out.activations[i], 0.0f);
  }
}

TEST(FullyConnectedLayer, ZeroGradientAfterReluTouchesNothing) {
  auto layer = denseLayer(2, 3, "relu");
  layer.initOptimizer(std::make_shared<SGDFactory>(), false);
  // Weights are stored neuron by neuron, so the first three belong to neuron 0. Inputs 1, 2, 3
  // give it -6, which relu cuts to 0, while neuron 1 gets 6.
  std::fill(layer.weights().begin(), layer.weights().begin() + 3, -1.0f);
  std::fill(layer.weights().begin() + 3, layer.weights().end(), 1.0f);
  std::fill(layer.biases().begin(), layer.biases().end(), 0.0f);
  auto in = TovelVector::makeDenseVectorWithGradients({1.0f, 2.0f, 3.0f});
  // Backpropagation adds to the input gradients, so they must start at zero for the exact checks
  // below.
  in.zeroGradients();
  TovelVector out(2, true, true);
  layer.forward(in, out, nullptr);
  EXPECT_EQ(out.activations[0], 0.0f);
  // The large gradient sits on the inactive neuron so that a leak is obvious: each input gradient
  // would be 0.5 - 5 = -4.5 instead of 0.5.
  out.gradients[0] = 5.0f;
  out.gradients[1] = 0.5f;
  layer.backpropagate(in, out);
  EXPECT_EQ(out.gradients[0], 0.0f);
  for (int j = 0; j < 3; j++) {
    EXPECT_EQ(layer.weightGradients()[j], 0.0f);
    EXPECT_EQ(layer.weightGradients()[3 + j], 0.5f * (j + 1));
    EXPECT_EQ(in.gradients[j], 0.5f);
  }
  EXPECT_EQ(layer.biasGradients()[0], 0.0f);
  EXPECT_EQ(layer.biasGradients()[1], 0.5f);

  // A second set-up keeps the optimizers and clears the gradients.
  layer.initOptimizer(std::make_shared<SGDFactory>(), false);
  EXPECT_EQ(layer.weightGradients(), std::vector<float>(6, 0.0f));
}

// Cross-entropy of the model's dense prediction for one sample.
double crossEntropy(const ModelPtr& model, const TensorPtr& input,
                    uint32_t label) {
  // The prediction turns sparsity off so that every output neuron takes part and the label's
  // probability is there to read.
  auto out = model->forward({input}, /* use_sparsity= */ false)[0];
  return -std::log(static_cast<double>(out->getVector(0).activations[label]));
}

// The stored gradients are descent directions: minus dLoss/dparameter for a
// batch of one.
void checkGradients(TwoLayerNet& net, const TensorPtr& input, uint32_t label) {
  net.model->gradients();  // sets up the optimizers
  // This function runs twice on one net with no update in between, so gradients left from the
  // first call would add to those of the second.
  for (const auto& op : {net.hidden, net.output}) {
    op->initOptimizer(net.model->optimizerFactory(), false);  // zero gradients
  }
  net.model->trainOnBatch({input}, {oneHotLabels({label}, 4)});
  // Central differences over every third weight and every bias.
  auto check = [&](std::vector<float>& params, const std::vector<float>& grads,
                   size_t stride, const std::string& what) {
    // params refers to the live weights, so each change reaches the next forward pass. The saved
    // value must go back before the next parameter is tried, or later differences would be taken
    // at another point.
    for (size_t k = 0; k < params.size(); k += stride) {
      float saved = params[k];
      const float eps = 1e-2f;
      params[k] = saved + eps;
      double plus = crossEntropy(net.model, input, label);
      params[k] = saved - eps;
      double minus = crossEntropy(net.model, input, label);
      params[k] = saved;
      // The sign is turned to match the stored gradients. If the loss is 1.01 at +0.01 and 0.99 at
      // -0.01, the slope is 1 and the stored gradient should be -1, within 0.001 + 0.02 = 0.021.
      double numeric = -(plus - minus) / (2 * eps);
      EXPECT_NEAR(grads[k], numeric, 1e-3 + 2e-2 * std::abs(numeric))
          << what << " " << k;
    }
  };
  for (const auto& op : {net.hidden, net.output}) {
    check(op->kernel()->weights(), op->kernel()->weightGradients(), 3,
          op->name() + " weight");
    check(op->kernel()->biases(), op->kernel()->biasGradients(), 1,
          op->name() + " bias");
  }
}

TEST(FullyConnectedLayer, GradientsMatchFiniteDifferences) {
  for (const std::string activation : {"tanh", "relu", "linear"}) {
    SCOPED_TRACE(activation);
    setSeed(3);
    TwoLayerNet dense_net(6, 5, 4, activation);
    // Larger weights so every neuron matters.
    for (auto* params : dense_net.model->parameters()) {
      // i * 37 % 11 takes the values 0 to 10, so the parameters lie between -0.5 and 0.5: -0.5 for
      // i = 0, and 37 % 11 = 4, hence -0.1, for i = 1.
      for (size_t i = 0; i < params->size(); i++) {
        (*params)[i] = static_cast<float>((i * 37 % 11)) / 10.0f - 0.5f;
      }
    }
    checkGradients(dense_net,
                   denseBatch({0.5f, -1.0f, 2.0f, 0.0f, 1.5f, -0.5f}, 6), 2);
    // Only inputs 1 and 4 are present. Weights from the other inputs must have a zero gradient,
    // which the numeric slope gives as well.
    checkGradients(dense_net, sparseBatch({1, 4}, {0.7f, -1.2f}, 2, 6), 1);
  }
}

// Outputs and gradients with 1 and 8 threads agree up to addition order.
std::pair<std::vector<float>, std::vector<float>> runWithThreads(
    int threads, float sparsity) {
  int before = omp_get_max_threads();
  omp_set_num_threads(threads);
  setSeed(11);
  TwoLayerNet net(20, 32, 200, "relu", sparsity);
  std::vector<float> x;
  std::vector<uint32_t> labels;
  for (uint32_t i = 0; i < 64; i++) {
    for (uint32_t j = 0; j < 20; j++) {
      x.push_back(std::sin(0.37f * static_cast<float>(i * 20 + j)));
    }
    // 13 shares no factor with 200, so the 64 samples have 64 different labels.
    labels.push_back(i * 13 % 200);
  }
  net.model->trainOnBatch({denseBatch(x, 20)}, {oneHotLabels(labels, 200)});
  // Taken before the update, which consumes the gradients. The prediction after it then shows
  // whether the updated weights agree as well.
  auto grads = net.model->getFlattenedGradients();
  net.model->updateParameters(0.01f);
  auto out = tensorValues(
      net.model->forward({denseBatch(x, 20)}, /* use_sparsity= */ false)[0]);
  omp_set_num_threads(before);
  return {grads, out};
}

TEST(FullyConnectedLayer, OneAndEightThreadsAgree) {
  // 1.0 computes all 200 outputs; 0.1 samples about 20 of them per sample.
  for (float sparsity : {1.0f, 0.1f}) {
    auto [grads1, out1] = runWithThreads(1, sparsity);
    auto [grads8, out8] = runWithThreads(8, sparsity);
    ASSERT_EQ(grads1.size(), grads8.size());
    for (size_t i = 0; i < grads1.size(); i++) {
      ASSERT_NEAR(grads1[i], grads8[i], 1e-5) << i;
    }
    ASSERT_EQ(out1.size(), out8.size());
    for (size_t i = 0; i < out1.size(); i++) {
      ASSERT_NEAR(out1[i], out8[i], 1e-5) << i;
    }
  }
}

// A sampled output's values and gradients, from dense and sparse inputs
// alike, are the plain per-element products and in-order sums (the values
// one chain of fused multiply-adds per neuron), to the bit; 19 inputs leave a
// tail after any vector width, 12 neurons a part of a group of eight.
TEST(FullyConnectedLayer, SampledOutputGradientsMatchPlainLoops) {
  const uint32_t input_dim = 19;
  for (bool dense_input : {true, false}) {
    SCOPED_TRACE(dense_input);
    setSeed(9);
    auto sampling = DWTASamplingConfig::autotune(60, 0.2f, false);
    FullyConnectedLayer layer(
        FullyConnectedLayerConfig(60, "linear", sampling, 0.2f), input_dim);
    layer.initOptimizer(std::make_shared<SGDFactory>(), false);
    std::vector<uint32_t> ids;
    std::vector<float> x;
    for (uint32_t j = 0; j < input_dim; j++) {
      // The sparse case leaves out inputs 1, 4, 7, 10, 13 and 16, so 13 of 19 remain. From here on
      // k is a slot and ids[k] its weight column; in the dense case the two are equal.
      if (dense_input || j % 3 != 1) {
        ids.push_back(j);
        x.push_back(2.0f * std::sin(1.3f * static_cast<float>(j)));
      }
    }
    TovelVector in = dense_input
                         ? TovelVector::makeDenseVectorWithGradients(x)
                         : TovelVector::makeSparseVectorWithGradients(ids, x);
    in.zeroGradients();
    TovelVector out(static_cast<uint32_t>(layer.sparseDim()), false, true);
    layer.forward(in, out, nullptr);
    std::vector<float> g(out.len);
    for (uint32_t i = 0; i < out.len; i++) {
      // A copy is kept because backpropagation may write to the output's gradients. With a linear
      // activation the derivative is 1, so g enters the products below unchanged.
      g[i] = 0.3f * std::cos(0.7f * static_cast<float>(i));
      out.gradients[i] = g[i];
    }
    layer.backpropagate(in, out);

    std::vector<float> input_grads(x.size(), 0.0f);
    std::set<uint32_t> active;
    for (uint32_t i = 0; i < out.len; i++) {
      uint32_t n = out.active_neurons[i];
      active.insert(n);
      const float* row = layer.weights().data() + size_t{n} * input_dim;
      // The chain starts at the bias and follows the input slots. Each fused step rounds once, so
      // another start, order or a separate multiply and add could change the last bit.
      float z = layer.biases()[n];
      for (size_t k = 0; k < x.size(); k++) {
        z = std::fma(x[k], row[ids[k]], z);
      }
      EXPECT_EQ(out.activations[i], z) << i;
      for (size_t k = 0; k < x.size(); k++) {
        EXPECT_EQ(layer.weightGradients()[size_t{n} * input_dim + ids[k]],
                  x[k] * g[i]);
        // One input gradient sums over all active neurons, so this loop has to visit them in slot
        // order to reach the same rounding as the layer.
        input_grads[k] += row[ids[k]] * g[i];
      }
      EXPECT_EQ(layer.biasGradients()[n], g[i]);
    }
    // A neuron listed twice would make the set smaller than the output. It would also collect two
    // products in its weight gradients, where the checks above expect one.
    EXPECT_EQ(active.size(), out.len);
    for (size_t k = 0; k < x.size(); k++) {
      EXPECT_EQ(in.gradients[k], input_grads[k]) << k;
    }
  }
}

TEST(FullyConnectedLayer, SparseStepChangesOnlyTouchedRowsAndColumns) {
  setSeed(5);
  const uint32_t input_dim = 300;
  const uint32_t dim = 1000;
  auto x = Input::make(input_dim);
  auto label = Input::make(dim);
  auto fc = FullyConnected::make(dim, input_dim, 0.05f, "softmax");
  auto out = fc->apply(x);
  auto model =
      Model::make({x}, {out}, {CategoricalCrossEntropy::make(out, label)});

  std::vector<uint32_t> ids;
  std::vector<float> values;
  std::set<uint32_t> columns;
  for (uint32_t i = 0; i < 16; i++) {
    for (uint32_t k = 0; k < 3; k++) {
      // Sample 0 uses columns 0, 5 and 10, and sample 15 wraps around: 255 % 120 = 15, then 20 and
      // 25. The three ids within a sample are always different.
      uint32_t id = (i * 17 + k * 5) % 120;  // only the first 120 columns
      ids.push_back(id);
      values.push_back(1.0f);
      columns.insert(id);
    }
  }
  std::vector<uint32_t> classes;
  for (uint32_t i = 0; i < 16; i++) {
    classes.push_back(i * 61 % dim);
  }
  // Plain auto makes a copy. A reference would follow the update and the comparison below would
  // find no change.
  auto before = fc->kernel()->weights();
  auto biases_before = fc->kernel()->biases();
  model->trainOnBatch({sparseBatch(ids, values, 3, input_dim)},
                      {oneHotLabels(classes, dim)});
  // Collected before updateParameters, which clears the flags this reference looks at.
  std::set<uint32_t> rows;
  const auto& touched = fc->kernel()->touchedNeurons();
  for (uint32_t n = 0; n < dim; n++) {
    if (touched[n]) {
      rows.insert(n);
    }
  }
  for (uint32_t c : classes) {
    EXPECT_TRUE(rows.count(c)) << "label neuron " << c << " not computed";
  }
  // 16 samples of 50 neurons could reach 800 of the 1000 rows. Staying under 500 leaves enough
  // untouched rows for the check below to mean something.
  EXPECT_LT(rows.size(), dim / 2);
  model->updateParameters(0.01f);

  const auto& after = fc->kernel()->weights();
  size_t changed = 0;
  for (uint32_t n = 0; n < dim; n++) {
    for (uint32_t j = 0; j < input_dim; j++) {
      bool differs = after[n * input_dim + j] != before[n * input_dim + j];
      changed += differs;
      // The rule runs one way: a changed weight must lie in a touched row and a used column, but a
      // touched weight may keep its value. The count of changes makes sure that the step did
      // something.
      if (differs) {
        ASSERT_TRUE(rows.count(n) && columns.count(j)) << n << ", " << j;
      }
    }
    if (fc->kernel()->biases()[n] != biases_before[n]) {
      ASSERT_TRUE(rows.count(n));
    }
  }
  EXPECT_GT(changed, 0u);
  // The update must leave both sets of flags clear, or the next step would also visit rows and
  // columns of this batch.
  for (bool bit : fc->kernel()->touchedNeurons()) {
    ASSERT_FALSE(bit);
  }
  for (bool bit : fc->kernel()->touchedInputs()) {
    ASSERT_FALSE(bit);
  }
}

TEST(FullyConnectedLayer, NoBiasStaysZeroThroughUpdates) {
  auto x = Input::make(3);
  auto label = Input::make(2);
  auto fc = FullyConnected::make(2, 3, 1.0f, "softmax", nullptr, false);
  auto out = fc->apply(x);
  auto model =
      Model::make({x}, {out}, {CategoricalCrossEntropy::make(out, label)});
  // Several steps are taken so that a bias gradient slipping into any update, or building up over
  // them, would show as a nonzero bias.
  for (int step = 0; step < 3; step++) {
    model->trainOnBatch({denseBatch({1.0f, 2.0f, 3.0f}, 3)},
                        {oneHotLabels({1}, 2)});
    model->updateParameters(0.1f);
  }
  EXPECT_EQ(fc->kernel()->biases(), std::vector<float>(2, 0.0f));
}

}  // namespace
}  // namespace velmora::tovel
