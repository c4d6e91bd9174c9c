/*
 * Tests an op that holds several fully connected kernels of one shape and lets the first token id
 * of a sample choose which one processes its data. Small linear kernels with known weights show
 * the choice in forward and backward, and token tensors altered by hand show what the passes
 * refuse. Further tests cover shape checks, archives and names. The last one trains a model in
 * which each token calls for a different mapping, then saves and reloads it.
 */
#include <gtest/gtest.h>
#include <velmora/core/Adam.h>
#include <velmora/core/ComparativeLoss.h>
#include <velmora/core/Model.h>
#include <velmora/core/OpLoading.h>
#include <velmora/core/SGD.h>
#include <velmora/core/ops/Switch.h>
#include <velmora/utils/Random.h>

#include <cstdio>
#include <sstream>

#include "core/MessageCases.h"
#include "core/ops/FcTestUtils.h"
#include "core/ops/GraphOpTestUtils.h"
#include "core/ops/OpTestHelpers.h"

namespace velmora::tovel {
namespace {

using namespace graphtest;
using testing::expectMessages;
using testing::reloaded;

// Makes one sample that holds all the ids as sparse entries of value 1, without gradients.
ComputationPtr tokens(const std::vector<uint32_t>& ids, uint32_t n_layers) {
  auto input = Input::make(n_layers);
  std::vector<float> ones(ids.size(), 1.0f);
  input->setTensor(Tensor::fromArray(ids.data(), ones.data(), 1, n_layers,
                                     ids.size(), false));
  return input;
}

TEST(Switch, TheFirstTokenIdPicksTheKernel) {
  setSeed(1);
  auto op = Switch::make(3, 2, 3, 1.0f, "linear", nullptr);
  EXPECT_TRUE(op->takesLabelsAsInput());
  // Kernel k computes (k + 1) * x0 and a constant 10k, so the output alone tells which kernel ran.
  for (uint32_t k = 0; k < 3; k++) {
    std::vector<float> w(6, 0.0f);
    w[0] = static_cast<float>(k + 1);  // neuron 0 reads input 0
    op->setWeights(k, w.data());
    std::vector<float> b = {0.0f, static_cast<float>(10 * k)};
    op->setBiases(k, b.data());
  }
  auto data = sample({2, 5, 7});
  // Of the token ids 2 and 0 the first one decides: kernel 2 gives 3 * 2 = 6 and 20, where kernel
  // 0 would have given 2 and 0.
  auto out = op->apply({tokens({2, 0}, 3), data});
  EXPECT_EQ(forward(out), (std::vector<float>{6, 20}));
  op->initOptimizer(std::make_shared<SGDFactory>(), false);
  backward(out, {1, 0});
  // A gradient of 1 on neuron 0 hands the data that neuron's weight, 3, and hands the weight the
  // input value, 2.
  EXPECT_EQ(gradients(data), (std::vector<float>{3, 0, 0}));
  // Only kernel 2 saw the sample.
  EXPECT_EQ(op->layer(0)->kernel()->weightGradients()[0], 0.0f);
  EXPECT_EQ(op->layer(2)->kernel()->weightGradients()[0], 2.0f);
  // Each kernel contributes its weights and then its biases, so kernel k's weights are at 2k and
  // its biases at 2k + 1.
  EXPECT_EQ(op->gradients().size(), 6u);
  EXPECT_EQ(op->gradients()[4], &op->layer(2)->kernel()->weightGradients());
  EXPECT_EQ(op->parameters()[1], &op->layer(0)->kernel()->biases());
}

TEST(Switch, FreezingAndUnfreezingReachEveryKernel) {
  auto op = Switch::make(3, 2, 3, 1.0f, "linear", nullptr);
  op->freezeHashTables(true);
  // Each kernel keeps its own frozen state, so the call has to be passed on to all three,
  // whichever one the tokens pick.
  for (uint32_t k = 0; k < 3; k++) {
    EXPECT_TRUE(op->layer(k)->kernel()->indexFrozen());
  }
  op->unfreezeHashTables();
  for (uint32_t k = 0; k < 3; k++) {
    EXPECT_FALSE(op->layer(k)->kernel()->indexFrozen());
  }
}

TEST(Switch, BadTokensFailTheirSample) {
  auto op = Switch::make(4, 2, 3, 1.0f, "linear", nullptr);
  auto data = sample({1, 2, 3});
  auto token = Input::make(4);
  auto out = op->apply({token, data});
  // The output tensor is set by hand so that forward and backpropagate can be called directly for
  // sample 0.
  out->setTensor(Tensor::make(1, 2, 2));
  std::vector<uint32_t> id = {3};
  std::vector<float> one = {1.0f};
  // Tensors refuse ids past their dim, so the id is written by hand.
  token->setTensor(Tensor::fromArray(id.data(), one.data(), 1, 4, 1, false));
  // Valid ids run from 0 to 3, so 4 is the first one out of range.
  token->tensor()->getVector(0).active_neurons[0] = 4;
  expectMessages<std::runtime_error>({
      {[&] { out->forward(0, true); }, "Switch: FCID out of range 4; size = 4"},
      {[&] { out->backpropagate(0); }, "Switch: FCID out of range 4; size = 4"},
  });
  std::vector<float> dense = {0, 1, 0, 0};
  token->setTensor(Tensor::fromArray(nullptr, dense.data(), 1, 4, 4, false));
  std::vector<uint32_t> none = {0};
  auto empty = Tensor::fromArray(none.data(), one.data(), 1, 4, 1, false);
  expectMessages<std::runtime_error>({
      {[&] { out->forward(0, true); },
       "Switch: expected a sparse token vector with at least one entry but "
       "received a dense vector."},
  });
  token->setTensor(empty);
  // The sample is cut to length 0 by hand; the id 0 still stored behind it must not be taken for a
  // token.
  token->tensor()->getVector(0).len = 0;
  expectMessages<std::runtime_error>({
      {[&] { out->backpropagate(0); },
       "Switch: expected a sparse token vector with at least one entry but "
       "received a empty vector."},
  });
}

TEST(Switch, ApplyAndKernelChecks) {
  auto op = Switch::make(4, 2, 3, 1.0f, "linear", nullptr);
  expectMessages<std::invalid_argument>({
      {[&] {
         op->apply({Input::make(4), Input::make(3), Input::make(2)});
       },
       "Expected Switch op to have two inputs."},
      {[&] {
         op->apply({Input::make(5), Input::make(3)});
       },
       "Cannot apply Switch op with n_layers = 4 to input tensor with dim 5."},
      {[&] {
         op->apply({Input::make(4), Input::make(7)});
       },
       "Cannot apply Switch op with weight matrix of shape (2, 3) to input "
       "tensor with dim 7."},
      {[&] { op->layer(4); },
       "Tried to set weights and biases of layer_id=4 in Switch op with "
       "n_layers=4."},
      {[] { Switch::make(0, 2, 3, 1.0f, "linear", nullptr); },
       "Switch op needs at least one layer."},
      {[] {
         // The constructor takes ready-made kernels, which lets their shapes differ; make is given
         // a single shape.
         Switch("s", {FullyConnected::make(2, 3, 1.0f, "linear"),
                      FullyConnected::make(2, 4, 1.0f, "linear")});
       },
       "Switch op layer 1 of shape (2, 4) with 2 nonzeros differs from layer 0 "
       "of shape (2, 3) with 2 nonzeros."},
  });

  // Archives: an empty or mixed kernel list is refused too.
  auto tree = op->toArchive(false);
  auto empty = testing::withKey(tree, "fc_ops", ar::List::make());
  EXPECT_THROW(Switch::fromArchive(*empty), std::invalid_argument);
  auto mixed_list = ar::List::make();
  // These two differ in output size, where the kernels given to the constructor above differed in
  // input size.
  mixed_list->append(
      FullyConnected::make(2, 3, 1.0f, "linear")->toArchive(false));
  mixed_list->append(
      FullyConnected::make(3, 3, 1.0f, "linear")->toArchive(false));
  EXPECT_THROW(Switch::fromArchive(
                   *reloaded(testing::withKey(tree, "fc_ops", mixed_list))),
               std::invalid_argument);
}

TEST(Switch, ArchiveNamesAndSummary) {
  auto op = Switch::make(3, 2, 3, 1.0f, "linear", nullptr);
  // The number follows the 7 characters of "switch_" and depends on the ops made earlier, so it is
  // read, not assumed.
  uint32_t n = std::stoul(op->name().substr(7));
  auto tree = op->toArchive(false);
  EXPECT_EQ(keysOf(tree), (std::set<std::string>{"name", "type", "fc_ops"}));
  auto loaded = std::dynamic_pointer_cast<Switch>(loadOp(*reloaded(tree)));
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(loaded->name(), op->name());
  ASSERT_EQ(loaded->nLayers(), 3u);
  for (uint32_t k = 0; k < 3; k++) {
    EXPECT_EQ(loaded->layer(k)->name(), op->layer(k)->name());
    EXPECT_EQ(loaded->layer(k)->kernel()->weights(),
              op->layer(k)->kernel()->weights());
  }
  // Loading took over the saved name without using up a number, so the next op made still gets n +
  // 1.
  EXPECT_EQ(Switch::make(1, 2, 3, 1.0f, "linear", nullptr)->name(),
            "switch_" + std::to_string(n + 1));

  auto token = Input::make(3);
  auto data = Input::make(3);
  token->setName("tok");
  data->setName("x");
  auto out = op->apply({token, data});
  out->setName("y");
  std::ostringstream text;
  op->summary(text, {token, data}, *out);
  std::ostringstream kernel;
  // The expected text holds the summary of kernel 0 alone, though the op has three kernels.
  op->layer(0)->summary(kernel, {data}, *out);
  EXPECT_EQ(text.str(), "Switch(" + op->name() +
                            "): switch on tok\nContains: " + kernel.str() +
                            "\n");
}

// Token t maps class c of the data to class (c + t) mod 4: every kernel has
// to learn its own mapping.
TEST(Switch, ModelLearnsPerTokenMappingsAndReloads) {
  setSeed(21);
  const uint32_t n = 4;
  auto token = Input::make(n);
  auto data = Input::make(8);
  auto label = Input::make(n);
  auto op = Switch::make(n, n, 8, 1.0f, "softmax", nullptr);
  auto out = op->apply({token, data});
  auto model = Model::make({token, data}, {out},
                           {CategoricalCrossEntropy::make(out, label)}, {},
                           AdamFactory::make());
  Mt19937 gen(4);
  // Each call replaces the labels in classes, so they belong to the latest batch. For c = 1 and t
  // = 3, inputs 1 and 5 stand out from the noise and the label is (1 + 3) % 4 = 0.
  auto batch = [&](uint32_t size, std::vector<uint32_t>& classes) {
    std::vector<uint32_t> token_ids;
    std::vector<float> x;
    classes.clear();
    for (uint32_t i = 0; i < size; i++) {
      uint32_t t = uniformBelow(gen, n);
      uint32_t c = uniformBelow(gen, n);
      token_ids.push_back(t);
      for (uint32_t j = 0; j < 8; j++) {
        x.push_back((j % n == c ? 1.0f : 0.0f) + 0.2f * uniformFloat(gen));
      }
      classes.push_back((c + t) % n);
    }
    std::vector<float> ones(size, 1.0f);
    // The order has to match the model's inputs: token first, then data.
    return TensorList{
        Tensor::fromArray(token_ids.data(), ones.data(), size, n, 1, false),
        fctest::denseBatch(x, 8)};
  };
  std::vector<uint32_t> classes;
  for (int step = 0; step < 150; step++) {
    auto inputs = batch(64, classes);
    model->trainOnBatch(inputs, {fctest::oneHotLabels(classes, n)});
    model->updateParameters(0.02f);
  }
  auto test = batch(400, classes);
  auto predicted = model->forward(test, false)[0];
  uint32_t correct = 0;
  for (uint32_t i = 0; i < 400; i++) {
    correct += predicted->getVector(i).getHighestActivationId() == classes[i];
  }
  // Without the token, one class of data goes with four equally likely labels, so a model that
  // ignored it would get about 100 of 400. More than 360 requires kernels that have learned
  // different mappings.
  EXPECT_GT(correct, 360u);

  std::string path = ::testing::TempDir() + "velmora_switch_model";
  model->save(path, false);
  auto loaded = Model::load(path);
  std::remove(path.c_str());
  // The comparison is exact, so saving and loading may not change the outputs by even a rounding
  // step. The file is already removed here, so loaded works from memory.
  EXPECT_EQ(fctest::tensorValues(loaded->forward(test, false)[0]),
            fctest::tensorValues(model->forward(test, false)[0]));
  EXPECT_EQ(loaded->getOp(op->name())->name(), op->name());
}

}  // namespace
}  // namespace velmora::tovel
