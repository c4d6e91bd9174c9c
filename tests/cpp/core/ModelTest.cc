/*
 * Checks how a model orders, names, runs and trains a graph, on small networks of a scale op that
 * counts its calls and can throw on a chosen sample. Many tests build a Net, feed it batches from
 * inputs() and labels(), and then read the tensors, gradients or counters left in the ops that Net
 * points to. Tests that change the OpenMP thread count put the old value back, because the setting
 * outlives the test. Float results are compared exactly, without a tolerance, so a change in how
 * sums are formed can fail a test.
 */
#include "core/TestOps.h"

#include <velmora/core/Adam.h>
#include <velmora/core/ComparativeLoss.h>
#include <velmora/core/Input.h>
#include <velmora/core/Model.h>

#include <gtest/gtest.h>
#include <omp.h>

namespace velmora::tovel {
namespace {

using testing::ScaleOp;

// The static counter runs on across tests, because a model refuses two ops of one name. The number
// a test gets depends on which tests ran before it, so compare against op->name() and not against
// a literal.
std::string uniqueName() {
  static int counter = 0;
  return "model_op_" + std::to_string(++counter);
}

// Width of the inputs, labels and ops in these tests. A scale op has one weight per neuron, which
// is where the expected counts 2 * kDim and 40 * kDim come from.
constexpr uint32_t kDim = 4;

// x -> scale -> scale -> categorical cross-entropy against one-hot labels.
struct Net {
  ComputationPtr x;
  ComputationPtr label;
  // Kept as the concrete op type, so that tests can reach the call counters, the throw switch and
  // the raw weights.
  std::shared_ptr<ScaleOp> first;
  std::shared_ptr<ScaleOp> second;
  ComputationPtr hidden;
  ComputationPtr out;
  ModelPtr model;

  // takes_labels is set before the op is applied and the model made, because the finished graph
  // already has the label as an extra input of out.
  explicit Net(bool second_takes_labels = false) {
    x = Input::make(kDim);
    label = Input::make(kDim);
    first = ScaleOp::make(kDim, uniqueName());
    second = ScaleOp::make(kDim, uniqueName());
    second->takes_labels = second_takes_labels;
    // Powers of two scale without rounding: an input of 1.5 in column 0 becomes 0.75 here and
    // stays 0.75 under the second op's 1.0. The two ops together scale the columns by 0.5, 0.5, 2
    // and 2.
    first->weights() = {0.5f, 1.0f, 2.0f, 1.0f};
    second->weights() = {1.0f, 0.5f, 1.0f, 2.0f};
    hidden = first->apply({x});
    out = second->apply({hidden});
    model =
        Model::make({x}, {out}, {CategoricalCrossEntropy::make(out, label)});
  }
};

// Small dyadic values keep every product and sum exact, so any lost or
// repeated sample shows up as an exact difference.
TensorPtr inputs(uint32_t batch, uint32_t offset = 0) {
  std::vector<float> values;
  for (uint32_t i = 0; i < batch; i++) {
    for (uint32_t j = 0; j < kDim; j++) {
      // Gives 0, 0.5, 1 or 1.5. Row 0 without offset is 0, 1.5, 1, 0.5. The offset shifts the
      // rows, so inputs(1, 3) is row 3 of inputs(16); the pattern repeats every four rows.
      values.push_back(static_cast<float>(((i + offset) * 7 + j * 3) % 4) *
                       0.5f);
    }
  }
  return Tensor::fromArray(nullptr, values.data(), batch, kDim, kDim, false);
}

// One-hot rows whose class cycles with the sample: sample 6 has its 1 in column 6 % 4 = 2.
TensorPtr labels(uint32_t batch) {
  std::vector<float> values(batch * kDim, 0.0f);
  for (uint32_t i = 0; i < batch; i++) {
    values[i * kDim + i % kDim] = 1.0f;
  }
  return Tensor::fromArray(nullptr, values.data(), batch, kDim, kDim, false);
}

// Copies the values out, so they can be compared after a later pass has written to the tensor. It
// reads batchSize * kDim floats in a row, so the tensor must be dense and kDim wide.
std::vector<float> activationValues(const TensorPtr& tensor) {
  return std::vector<float>(
      tensor->activationsPtr(),
      tensor->activationsPtr() + tensor->batchSize() * kDim);
}

// Trains one batch without an update, since updating would zero the gradients, and joins the
// arrays in the order of gradients(). For Net that is the first op's four values, then the second
// op's four.
std::vector<float> gradientsWithThreads(int threads) {
  int before = omp_get_max_threads();
  omp_set_num_threads(threads);
  Net net;
  net.model->trainOnBatch({inputs(64)}, {labels(64)});
  omp_set_num_threads(before);
  std::vector<float> all;
  for (auto* grads : net.model->gradients()) {
    all.insert(all.end(), grads->begin(), grads->end());
  }
  return all;
}

TEST(Model, TrainsInParallelLikeSerially) {
  auto serial = gradientsWithThreads(1);
  auto parallel = gradientsWithThreads(8);
  ASSERT_EQ(serial.size(), 2 * kDim);
  // Eight threads may add the samples in a different order from one thread. Exact equality still
  // holds, because sums that need no rounding do not depend on their order.
  EXPECT_EQ(serial, parallel);
  // Two arrays of zeros would also be equal, so at least one gradient has to differ from zero.
  bool any = false;
  for (float g : serial) {
    any = any || g != 0.0f;
  }
  EXPECT_TRUE(any);

  // The same gradients by hand for the second op's weight 0:
  // sum over samples of (y - a) / 64 * h, with h = 0.5 * x and a = 1 * h.
  float expected = 0.0f;
  auto in = inputs(64);
  for (uint32_t i = 0; i < 64; i++) {
    // Sample 0 has x = 0 and adds nothing. Sample 1 has x = 1.5, so h = 0.75 and y = 0, and it
    // adds -0.75 / 64 * 0.75.
    float h = 0.5f * in->getVector(i).activations[0];
    float y = (i % kDim == 0) ? 1.0f : 0.0f;
    expected += (y - h) / 64.0f * h;
  }
  EXPECT_EQ(serial[kDim], expected);
}

// An exception may not leave an OpenMP region, so one thrown for a sample has to be held and
// rethrown once the loop is over. The counters show that the other 63 samples still ran in both
// directions.
TEST(Model, ExceptionInOneSampleIsRethrownAfterTheRest) {
  Net net;
  net.second->throw_on_sample = 5;
  int before = omp_get_max_threads();
  omp_set_num_threads(8);
  try {
    net.model->trainOnBatch({inputs(64)}, {labels(64)});
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "sample 5");
  }
  omp_set_num_threads(before);
  // The throwing call counts as a forward call, hence 64 in both ops. Sample 5 then gets no
  // backward call in either op, not even in the first, whose forward had succeeded.
  EXPECT_EQ(net.first->forward_calls, 64u);
  EXPECT_EQ(net.second->forward_calls, 64u);
  EXPECT_EQ(net.second->backward_calls, 63u);
  EXPECT_EQ(net.first->backward_calls, 63u);

  // Index 0 names a real sample, so reset() is what switches the throw off. The second part covers
  // a batch of one and a plain forward pass.
  net.second->throw_on_sample.reset();
  net.first->throw_on_sample = 0;
  EXPECT_THROW(net.model->forward({inputs(1)}, true), std::runtime_error);
}

TEST(Model, NamesOrdersAndOps) {
  auto x = Input::make(kDim);
  auto y = Input::make(kDim);
  auto label = Input::make(kDim);
  auto a = ScaleOp::make(kDim, uniqueName())->apply({x});
  auto b = ScaleOp::make(kDim, uniqueName())->apply({y});
  auto c = ScaleOp::make(kDim, uniqueName())->apply({a, b});
  auto model =
      Model::make({x, y}, {c}, {CategoricalCrossEntropy::make(c, label)});
  // Names follow the model's own order, not the order of creation: label was made third but is
  // numbered last. The inputs come first, b stands before a although c lists a first, and each
  // computation follows what it reads.
  EXPECT_EQ(x->name(), "tensor_1");
  EXPECT_EQ(y->name(), "tensor_2");
  EXPECT_EQ(b->name(), "tensor_3");
  EXPECT_EQ(a->name(), "tensor_4");
  EXPECT_EQ(c->name(), "tensor_5");
  EXPECT_EQ(label->name(), "tensor_6");
  EXPECT_EQ(model->computations(), (ComputationList{x, y, b, a, c}));
  EXPECT_EQ(model->labels(), (ComputationList{label}));
  EXPECT_EQ(model->getComputation("tensor_4"), a);
  try {
    // x does carry the name tensor_1, yet the lookup refuses it: model inputs are not found this
    // way, while the op output tensor_4 above is.
    model->getComputation("tensor_1");
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Could not find computation with name 'tensor_1'.");
  }
  EXPECT_THROW(model->getOp("missing"), std::invalid_argument);

  // The op list follows the computation order, op by op, not pointer hashes.
  auto chainIn = Input::make(kDim);
  auto chainLabel = Input::make(kDim);
  std::vector<OpPtr> chainOps;
  ComputationPtr last = chainIn;
  // A chain has a single valid order, so chainOps is the one right answer, and with 40 ops an
  // accidental order would hardly match it.
  for (int i = 0; i < 40; i++) {
    auto op = ScaleOp::make(kDim, uniqueName());
    chainOps.push_back(op);
    last = op->apply({last});
  }
  auto chain = Model::make({chainIn}, {last},
                           {CategoricalCrossEntropy::make(last, chainLabel)});
  EXPECT_EQ(chain->ops(), chainOps);
  EXPECT_EQ(chain->getOp(chainOps[7]->name()), chainOps[7]);
  EXPECT_EQ(chain->numParams(), 40u * kDim);
  // Compares pointers: the model must hand out the op's own weight array, and with one array per
  // op, entry 3 belongs to op 3.
  EXPECT_EQ(chain->parameters()[3], chainOps[3]->parameters()[0]);
}

TEST(Model, RefusesReusedComputationsAndDuplicateOpNames) {
  auto x = Input::make(kDim);
  auto label = Input::make(kDim);
  auto a = ScaleOp::make(kDim, "same")->apply({x});
  auto b = ScaleOp::make(kDim, "same")->apply({a});
  // Building and applying two ops of one name is allowed; the clash is found when the model is
  // made.
  try {
    Model::make({x}, {b}, {CategoricalCrossEntropy::make(b, label)});
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(),
                 "Found multiple Ops in model with the name 'same'. All ops in "
                 "a model must have unique names. The name of the op can be "
                 "updated with `op.name = 'new_name'`.");
  }

  // One op applied twice shares its weights and stands once in the list.
  auto shared = ScaleOp::make(kDim, uniqueName());
  auto x2 = Input::make(kDim);
  auto twice = shared->apply({shared->apply({x2})});
  auto model = Model::make(
      {x2}, {twice}, {CategoricalCrossEntropy::make(twice, Input::make(kDim))});
  EXPECT_EQ(model->ops().size(), 1u);

  // A graph already adopted by one model cannot be adopted by another.
  EXPECT_THROW(
      Model::make({x2}, {twice},
                  {CategoricalCrossEntropy::make(twice, Input::make(kDim))}),
      std::runtime_error);
}

TEST(Model, ReusesTensorsUntilBatchSizeOrModeChanges) {
  Net net;
  net.model->forward({inputs(8)}, true);
  // Keeping the old tensors in first, second and third also keeps them alive, so a new tensor
  // cannot take over their address and look like a reused one.
  auto first = net.out->tensor();
  net.model->forward({inputs(8)}, true);
  EXPECT_EQ(net.out->tensor(), first);
  net.model->forward({inputs(4)}, true);
  auto second = net.out->tensor();
  EXPECT_NE(second, first);
  // The batch size stays 4, so the switch from training to inference alone has to bring the new
  // tensor.
  net.model->forward({inputs(4)}, false);
  EXPECT_NE(net.out->tensor(), second);
  auto third = net.out->tensor();
  net.model->forceStateReallocation();
  EXPECT_NE(net.out->tensor(), third);
  EXPECT_EQ(net.out->tensor()->batchSize(), 4u);
}

TEST(Model, SmallerBatchesInBetweenChangeNoTrainingStep) {
  // Batches of 16 with evaluations of 4 and 3 in between reuse the arrays
  // they leave behind; an output the caller holds keeps its values. One
  // thread: the test op's atomic sums would otherwise vary in order.
  int before = omp_get_max_threads();
  omp_set_num_threads(1);
  std::vector<float> params[2];
  // The flag doubles as the index into params: the run without evaluations fills params[0], the
  // one with them params[1].
  for (bool evaluate : {false, true}) {
    Net net;
    TensorPtr held;
    std::vector<float> held_values;
    for (uint32_t step = 0; step < 3; step++) {
      net.model->trainOnBatch({inputs(16, step * 16)}, {labels(16)});
      net.model->updateParameters(0.1f);
      if (evaluate) {
        net.model->forward({inputs(3, step)}, false);
        if (step == 0) {
          // Taken in step 0, so that two more training steps and two more evaluations run before
          // the held values are compared.
          held = net.model->forward({inputs(4, step)}, false)[0];
          held_values = activationValues(held);
        }
      }
    }
    if (evaluate) {
      EXPECT_EQ(activationValues(held), held_values);
    }
    for (auto* values : net.model->parameters()) {
      params[evaluate].insert(params[evaluate].end(), values->begin(),
                              values->end());
    }
  }
  omp_set_num_threads(before);
  EXPECT_EQ(params[0], params[1]);
}

TEST(Model, SingleSampleMatchesLargerBatch) {
  Net net;
  auto batch = net.model->forward({inputs(16)}, true)[0];
  // Copied before the second pass, so the comparison does not depend on what that pass does to the
  // first tensor.
  std::vector<float> fromBatch(batch->getVector(3).activations,
                               batch->getVector(3).activations + kDim);
  auto single = net.model->forward({inputs(1, 3)}, true)[0];
  std::vector<float> alone(single->getVector(0).activations,
                           single->getVector(0).activations + kDim);
  EXPECT_EQ(alone, fromBatch);
}

TEST(Model, BatchChecks) {
  Net net;
  try {
    net.model->trainOnBatch({inputs(8)}, {labels(6)});
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(),
                 "Input batch size and label batch size do not match.");
  }
  // The refused step still counts its 8 input samples, so the count goes up before the label sizes
  // are compared.
  EXPECT_EQ(net.model->totalTrainingSamples(), 8u);

  try {
    net.model->forward({inputs(2), inputs(2)}, true);
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(
        e.what(),
        "When preparing the model for the next batch, expected 1 input "
        "batches but received 2.");
  }

  // backpropagate needs the forward pass of the same batch.
  Net fresh;
  // The two failures differ in type: a missing forward pass is a runtime_error, a label batch of
  // the wrong size an invalid_argument.
  EXPECT_THROW(fresh.model->backpropagate({labels(4)}), std::runtime_error);
  fresh.model->forward({inputs(4)}, true);
  try {
    fresh.model->backpropagate({labels(3)});
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(),
                 "Labels provided to backpropagate do not match batch size of "
                 "last batch.");
  }
}

TEST(Model, ForwardToStopsAfterTheComputation) {
  Net full;
  full.model->forward({inputs(8, 1)}, true);
  Net net;
  net.model->forward({inputs(8)}, true);
  auto out_before = activationValues(net.out->tensor());
  // The offset makes this batch differ from the one before; with equal batches, stale outputs and
  // fresh ones could not be told apart. The Net named full supplies the expected values.
  auto hidden = net.model->forwardTo({inputs(8, 1)}, true, net.hidden);
  EXPECT_EQ(hidden, net.hidden->tensor());
  EXPECT_EQ(activationValues(hidden), activationValues(full.hidden->tensor()));
  // The layer above kept the earlier batch's values.
  EXPECT_EQ(activationValues(net.out->tensor()), out_before);
  EXPECT_NE(out_before, activationValues(full.out->tensor()));

  // The outputs are stale until a full forward pass.
  EXPECT_THROW(net.model->backpropagate({labels(8)}), std::runtime_error);
  net.model->forward({inputs(8, 1)}, true);
  // Has no expectation around it because it must simply not throw: the full forward pass has
  // lifted the refusal.
  net.model->backpropagate({labels(8)});

  // This hidden computation has the same width and place in a graph of its own, so the check has
  // to go by identity and not by shape.
  Net other;
  try {
    net.model->forwardTo({inputs(8)}, true, other.hidden);
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(),
                 "Cannot stop a forward pass at a computation outside the "
                 "model.");
  }
}

TEST(Model, ForwardThenBackpropagateEqualsTrainOnBatch) {
  Net trained;
  trained.model->trainOnBatch({inputs(16)}, {labels(16)});
  Net split;
  split.model->forward({inputs(16)}, true);
  split.model->backpropagate({labels(16)});
  EXPECT_EQ(split.first->weightGrads(), trained.first->weightGrads());
  EXPECT_EQ(split.second->weightGrads(), trained.second->weightGrads());
  // The split route counts each sample once, so 16 and not 32.
  EXPECT_EQ(split.model->totalTrainingSamples(), 16u);
}

TEST(Model, UpdatesAndOptimizers) {
  Net net;
  // The first update creates the optimizers although nothing was trained yet, and the update
  // further down keeps them. Steps count from 1, as Adam refuses step 0.
  net.model->updateParameters(0.25f);
  EXPECT_EQ(net.first->init_optimizer_calls, 1u);
  EXPECT_EQ(net.first->last_train_steps, 1u);
  EXPECT_EQ(net.first->last_learning_rate, 0.25f);
  EXPECT_EQ(net.model->trainSteps(), 1u);

  net.model->trainOnBatch({inputs(8)}, {labels(8)});
  // auto makes a copy of the weights here; a reference would change along with the update and
  // always compare equal.
  auto before = net.second->weights();
  net.model->updateParameters(0.25f);
  EXPECT_EQ(net.first->init_optimizer_calls, 1u);
  EXPECT_EQ(net.second->last_train_steps, 2u);
  EXPECT_NE(net.second->weights(), before);
  for (float g : net.second->weightGrads()) {
    EXPECT_EQ(g, 0.0f);
  }

  // The new optimizer is set up in this call and does not wait for the next update.
  net.model->changeOptimizer(AdamFactory::make(0.5f, 0.5f, 1e-3f));
  EXPECT_EQ(net.first->init_optimizer_calls, 2u);

  auto norms = net.model->getNorms();
  EXPECT_EQ(norms.size(), 6u);
  // The key begins with the op's name, so unique op names keep the norms of two ops apart.
  EXPECT_TRUE(norms.count(net.first->name() + "_weight_l1_norm"));
}

TEST(Model, WiresLabelsIntoOutputsThatTakeThem) {
  Net net(/* second_takes_labels= */ true);
  // apply() was given hidden alone; the label became the second input when the model was made. The
  // first op, which does not ask for labels, keeps its single input.
  ASSERT_EQ(net.out->inputs().size(), 2u);
  EXPECT_EQ(net.out->inputs()[1], net.label);
  EXPECT_EQ(net.hidden->inputs().size(), 1u);
  net.model->trainOnBatch({inputs(4)}, {labels(4)});
  EXPECT_TRUE(net.second->saw_labels);
}

TEST(Model, SparseOutputsTrainOnlyTheirActiveNeurons) {
  auto x = Input::make(kDim);
  auto label = Input::make(kDim);
  // With 2 nonzeros, a training pass computes two of the four neurons per sample, so the rows of
  // the output tensor are sparse and have len 2.
  auto op = ScaleOp::make(kDim, uniqueName(), /* nonzeros= */ 2);
  auto out = op->apply({x});
  auto model =
      Model::make({x}, {out}, {CategoricalCrossEntropy::make(out, label)});
  model->trainOnBatch({inputs(8)}, {labels(8)});
  const auto& v = out->tensor()->getVector(0);
  EXPECT_FALSE(v.isDense());
  EXPECT_EQ(v.len, 2u);
  // Neurons 2 and 3 were never active, so their weights got no gradient.
  EXPECT_EQ(op->weightGrads()[2], 0.0f);
  EXPECT_EQ(op->weightGrads()[3], 0.0f);
  EXPECT_NE(op->weightGrads()[1], 0.0f);

  // Inference without sparsity computes every neuron.
  model->forward({inputs(8)}, false);
  EXPECT_TRUE(out->tensor()->getVector(0).isDense());
}

TEST(Model, ForwardWithLabelsSetsThemFirst) {
  Net net(/* second_takes_labels= */ true);
  auto batch = labels(4);
  net.model->forward({inputs(4)}, {batch}, true);
  // Compares pointers: the label input holds the very tensor that was passed in.
  EXPECT_EQ(net.label->tensor(), batch);
  EXPECT_THROW(net.model->forward({inputs(4)}, {}, true),
               std::invalid_argument);
}

TEST(Model, Summary) {
  Net net;
  std::string text = net.model->summary(false);
  // rfind with start 0 can match at index 0 alone, which makes it a test for a prefix.
  EXPECT_EQ(
      text.rfind("\n===================== Model =====================\n", 0),
      0u);
  EXPECT_NE(text.find("Input -> tensor_1 [dim=4]\n"), std::string::npos);
  // The 8 parameters are two ops of four weights. The version is part of the compared text, so
  // this literal has to follow the library's version.
  std::string tail =
      "Total Paramters: 8\nvelmora Version: 0.7.39\n"
      "=================================================\n";
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
  EXPECT_EQ(net.model->modelUuid().size(), 32u);
}

}  // namespace
}  // namespace velmora::tovel
