/*
 * Checks the loss classes against hand-worked numbers, then their argument errors and both saved
 * forms. The numeric tests build one-sample computations with holding, call gradients with a
 * sample index and a batch size, and read the result from the output tensor with grads. Nonzero
 * starting gradients show whether a loss overwrites them, adds to them or leaves them alone. Most
 * floats are compared exactly, so the order of the arithmetic matters as well as the formula.
 */
#include <velmora/archive/BinaryArchives.h>
#include <velmora/core/ComparativeLoss.h>
#include <velmora/core/EuclideanContrastive.h>
#include <velmora/core/ExternalLoss.h>
#include <velmora/core/Input.h>

#include <cereal/types/memory.hpp>
#include <cereal/types/polymorphic.hpp>
#include "core/MessageCases.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <sstream>

namespace velmora::tovel {
namespace {

// A computation of this dim holding one sample, with gradients.
ComputationPtr holding(uint32_t dim, const TovelVector& vector,
                       float initial_grad = 0.0f) {
  auto comp = Input::make(dim);
  // The number of stored values, not the dim: a sparse vector with ids {1, 3} in a dim of 8 has
  // len 2, and two gradients are filled below.
  uint32_t len = vector.len;
  auto tensor = Tensor::fromArray(vector.active_neurons, vector.activations, 1,
                                  dim, len, /* with_grad= */ true);
  std::fill(tensor->getVector(0).gradients,
            tensor->getVector(0).gradients + len, initial_grad);
  comp->setTensor(tensor);
  return comp;
}

// Copies the gradients in storage order. For a sparse output, entry k belongs to the k-th active
// neuron, not to neuron k.
std::vector<float> grads(const ComputationPtr& comp) {
  const auto& v = comp->tensor()->getVector(0);
  return std::vector<float>(v.gradients, v.gradients + v.len);
}

TEST(Loss, SingleLossTables) {
  // The inputs supply only matching dims here, since singleLoss and singleGradient take their
  // numbers as arguments.
  auto cce = CategoricalCrossEntropy::make(Input::make(2), Input::make(2));
  auto bce = BinaryCrossEntropy::make(Input::make(2), Input::make(2));
  struct Case {
    float activation, label, cce, bce;
  };
  // The table expects binary cross entropy to clamp an activation to [lo, hi]. Categorical cross
  // entropy uses only the lower bound, so an activation of 2 gives -log(2), a negative loss.
  const float lo = 1e-6f;
  const float hi = 0.999999f;
  std::vector<Case> cases = {
      {0.0f, 0.0f, 0.0f, -std::log(1.0f - lo)},
      {0.0f, 1.0f, -std::log(lo), -std::log(lo)},
      {2.0f, 1.0f, -std::log(2.0f), -std::log(hi)},
      {1.0f, 1.0f, 0.0f, -std::log(hi)},
      {1.0f, 0.0f, 0.0f, -std::log(1.0f - hi)},
      {0.25f, 0.5f, -0.5f * std::log(0.25f),
       -0.5f * std::log(1.0f - 0.25f) - 0.5f * std::log(0.25f)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cce->singleLoss(c.activation, c.label), c.cce) << c.activation;
    EXPECT_EQ(bce->singleLoss(c.activation, c.label), c.bce) << c.activation;
  }
  EXPECT_NEAR(cce->singleLoss(0, 1), 13.815511, 1e-5);
  // As a float, 1 - 0.999999f is about 1.0133e-6 rather than 1e-6, which is why this is 13.8023
  // and not the 13.8155 above.
  EXPECT_NEAR(bce->singleLoss(1, 0), 13.8023, 1e-4);
  EXPECT_NEAR(bce->singleLoss(1, 1), 1.0133e-6, 1e-9);
  // Both gradients are (label - activation) / batch size: (1 - 0.25) / 4 = 0.1875, and (0 - 0.75)
  // / 2 = -0.375.
  EXPECT_EQ(cce->singleGradient(0.25f, 1.0f, 4), 0.1875f);
  EXPECT_EQ(bce->singleGradient(0.75f, 0.0f, 2), -0.375f);
}

TEST(Loss, ComparativeSparseAndDense) {
  // Sparse output {1: 0.25, 3: 0.5} against sparse labels {3: 1, 5: 1}.
  auto out = holding(8, TovelVector::makeSparseVector({1, 3}, {0.25, 0.5}), 9);
  auto lab = holding(8, TovelVector::makeSparseVector({3, 5}, {1, 1}));
  auto cce = CategoricalCrossEntropy::make(out, lab);
  cce->gradients(0, 4);
  // Neuron 1 has no label, so it counts as 0 and gets (0 - 0.25) / 4. Neuron 3 gets (1 - 0.5) / 4.
  // The starting 9s are gone.
  EXPECT_EQ(grads(out), (std::vector<float>{-0.0625f, 0.125f}));
  cce->gradients(0, 4);  // replaces, never adds
  EXPECT_EQ(grads(out), (std::vector<float>{-0.0625f, 0.125f}));
  // The loss covers ids active on either side. Neuron 1 adds 0 for its zero label, neuron 3 adds
  // -log(0.5), and neuron 5, absent from the output, is taken as activation 0 and clamped to 1e-6.
  EXPECT_EQ(cce->loss(0), 0.0f + -std::log(0.5f) + -std::log(1e-6f));

  // Dense output against sparse labels visits every neuron.
  auto dense =
      holding(4, TovelVector::makeDenseVector({0.1f, 0.2f, 0.3f, 0.4f}));
  auto sparseLab = holding(4, TovelVector::makeSparseVector({2}, {1}));
  auto bce = BinaryCrossEntropy::make(dense, sparseLab);
  bce->gradients(0, 1);
  EXPECT_EQ(grads(dense),
            (std::vector<float>{-0.1f, -0.2f, 1.0f - 0.3f, -0.4f}));
  // Summed in neuron order from 0, as float addition in another order could round differently and
  // fail the exact comparison.
  float expected = 0.0f;
  for (auto [a, y] : std::vector<std::pair<float, float>>{
           {0.1f, 0}, {0.2f, 0}, {0.3f, 1}, {0.4f, 0}}) {
    expected += bce->singleLoss(a, y);
  }
  EXPECT_EQ(bce->loss(0), expected);
}

TEST(Loss, DenseOutputTakesEachLabelsFirstValue) {
  // A repeated label id keeps its first value, and an activation of 0 keeps
  // the sign the expression gives.
  std::vector<float> activations;
  // Neurons 0, 9, 18, 27 and 36 get activation 0. The others rise by 0.03 a step, so neuron 30 has
  // about 0.9 and neuron 35 goes past 1.
  for (uint32_t i = 0; i < 37; i++) {
    activations.push_back(i % 9 == 0 ? 0.0f : 0.03f * static_cast<float>(i));
  }
  // The ids are unsorted and 30 appears twice, so neither sorted order nor unique ids can be
  // assumed by the loss. Neuron 30 must use 0.5, not 0.25 or their sum.
  auto labels =
      TovelVector::makeSparseVector({30, 4, 30, 0}, {0.5f, 1.0f, 0.25f, 2.0f});
  auto cce_out = holding(37, TovelVector::makeDenseVector(activations), 9);
  auto bce_out = holding(37, TovelVector::makeDenseVector(activations), 9);
  auto lab = holding(37, labels);
  auto cce = CategoricalCrossEntropy::make(cce_out, lab);
  auto bce = BinaryCrossEntropy::make(bce_out, lab);
  for (auto [loss, out] :
       {std::pair<ComparativeLoss*, ComputationPtr>{cce.get(), cce_out},
        {bce.get(), bce_out}}) {
    loss->gradients(0, 3);
    std::vector<float> expected;
    for (uint32_t p = 0; p < 37; p++) {
      float y = labels.findActiveNeuronChecked(p).activation;
      expected.push_back(loss->singleGradient(activations[p], y, 3));
    }
    auto got = grads(out);
    ASSERT_EQ(got.size(), expected.size());
    for (size_t p = 0; p < got.size(); p++) {
      // EXPECT_EQ treats -0.0f and 0.0f as equal, so the sign needs its own check.
      EXPECT_EQ(std::signbit(got[p]), std::signbit(expected[p])) << p;
      EXPECT_EQ(got[p], expected[p]) << p;
    }
    // States the duplicate's value outright, without relying on the vector lookup that produced
    // the expected list.
    EXPECT_EQ(got[30], loss->singleGradient(activations[30], 0.5f, 3));
  }
}

TEST(Loss, EuclideanContrastive) {
  auto x1 = TovelVector::makeDenseVector({1, 2});
  auto x2 = TovelVector::makeDenseVector({1, 0});
  // The two outputs differ only in their second value, 2 against 0, so their distance is 2 in each
  // run. The loss and the first output are returned too, which lets the caller run gradients again
  // on the same tensors.
  auto run = [&](float label, float cutoff) {
    auto o1 = holding(2, x1);
    auto o2 = holding(2, x2);
    auto loss = EuclideanContrastive::make(
        o1, o2, holding(1, TovelVector::makeDenseVector({label})), cutoff);
    loss->gradients(0, 2);
    return std::make_tuple(loss->loss(0), grads(o1), grads(o2), loss, o1);
  };
  auto [similar, s1, s2, sl, so1] = run(1, 3);
  EXPECT_EQ(similar, 2.0f);  // D2 / 2
  // Half the squared distance has slope 2 at the first output. Negated and divided by the batch
  // size of 2, that is -1, and the second output gets the opposite sign.
  EXPECT_EQ(s1, (std::vector<float>{0, -1.0f}));
  EXPECT_EQ(s2, (std::vector<float>{0, 1.0f}));
  sl->gradients(0, 2);  // accumulates
  EXPECT_EQ(grads(so1), (std::vector<float>{0, -2.0f}));

  auto [pushed, p1, p2, pl, po1] = run(0, 3);
  EXPECT_EQ(pushed, 1.0f);  // (3 - 2)^2
  // A label of 0 marks the pair as dissimilar, so the signs flip compared with the similar pair
  // and the outputs are driven apart.
  EXPECT_EQ(p1, (std::vector<float>{0, 0.5f}));
  EXPECT_EQ(p2, (std::vector<float>{0, -0.5f}));

  auto [far, f1, f2, fl, fo1] = run(0, 1);
  // The distance 2 already exceeds the cutoff 1, so the pair adds no loss and no gradient.
  EXPECT_EQ(far, 0.0f);
  EXPECT_EQ(f1, (std::vector<float>{0, 0}));

  // Identical outputs: loss 0 and gradients untouched.
  auto same1 = holding(2, x1, 7);
  auto same2 = holding(2, x1, 7);
  auto same = EuclideanContrastive::make(
      same1, same2, holding(1, TovelVector::makeDenseVector({1})), 1);
  EXPECT_EQ(same->loss(0), 0.0f);
  same->gradients(0, 1);
  // Starting from 7 tells untouched gradients apart from gradients set to zero.
  EXPECT_EQ(grads(same1), (std::vector<float>{7, 7}));
}

TEST(Loss, ExternalLoss) {
  auto out = holding(10, TovelVector::makeSparseVector({1, 2}, {0, 0}));
  auto ext = holding(10, TovelVector::makeSparseVector({5, 6}, {0.3f, -0.4f}));
  ExternalLoss loss(out, ext);
  loss.gradients(0, 1);
  // The external values are matched by position, not by neuron id: ids 5 and 6 feed the output's
  // ids 1 and 2.
  EXPECT_EQ(grads(out), (std::vector<float>{0.3f, -0.4f}));

  testing::MessageCases cases = {
      {[&] { loss.gradients(0, 2); },
       "Mismatched batch size between outputs and external gradients."},
      {[&] {
         // One external value against the output's two, with the batch size matching, so the size
         // check is the one that fails.
         ExternalLoss(out, holding(10, TovelVector::makeSparseVector({1}, {1})))
             .gradients(0, 1);
       },
       "Expected size and sparsity of external gradient to match that of the "
       "output."},
      {[&] { loss.loss(0); },
       "Cannot compute loss for external loss function."},
  };
  testing::expectMessages<std::invalid_argument>(cases);
}

TEST(Loss, ConstructionChecks) {
  testing::MessageCases cases = {
      {[] { CategoricalCrossEntropy::make(Input::make(3), Input::make(4)); },
       "Cannot have comparative loss between output of dimension 3 and labels "
       "of dimension 4."},
      {[] {
         // The outputs differ in dim and the labels have dim 2, yet the cutoff message is
         // expected: the cutoff is checked before either.
         EuclideanContrastive::make(Input::make(3), Input::make(4),
                                    Input::make(2), 0.0f);
       },
       "The cutoff margin for the distance between dissimilar points must be "
       "greater than 0."},
      {[] {
         EuclideanContrastive::make(Input::make(3), Input::make(3),
                                    Input::make(2), 1.0f);
       },
       "The dimension of the labels for contrastive loss must equal 1, but "
       "found labels with dimension 2"},
      {[] {
         EuclideanContrastive::make(Input::make(3), Input::make(4),
                                    Input::make(1), 1.0f);
       },
       "The dimension of the both outputs for contrastive loss must be the "
       "same, but found output 1 with dimension 3 and output 2 with dimension "
       "4"},
  };
  testing::expectMessages<std::invalid_argument>(cases);
}

TEST(Loss, Archives) {
  ComputationMap comps;
  auto named = [&](uint32_t dim, const std::string& name) {
    auto c = Input::make(dim);
    c->setName(name);
    // Saved losses refer to computations by name, and this map is what fromArchive resolves those
    // names in.
    comps[name] = c;
    return c;
  };
  auto out = named(4, "tensor_2");
  auto lab = named(4, "tensor_3");
  auto out2 = named(4, "tensor_4");
  auto one = named(1, "tensor_5");

  // Later checks index this list: 0 is categorical, 1 binary, 2 contrastive.
  std::vector<LossPtr> losses = {
      CategoricalCrossEntropy::make(out, lab),
      BinaryCrossEntropy::make(out, lab),
      EuclideanContrastive::make(out, out2, one, 0.5f),
      std::make_shared<ExternalLoss>(out, lab)};
  for (const auto& loss : losses) {
    std::stringstream bytes;
    ar::serialize(loss->toArchive(), bytes);
    auto back = Loss::fromArchive(*ar::deserialize(bytes), comps);
    EXPECT_EQ(typeid(*back), typeid(*loss));
    // The reloaded loss must refer to the computations held in comps, the same ones the original
    // was built on.
    EXPECT_EQ(back->outputsUsed(), loss->outputsUsed());
    EXPECT_EQ(back->labels(), loss->labels());
  }
  auto contrastive = losses[2]->toArchive();
  EXPECT_EQ(contrastive->getAs<float>("cutoff"), 0.5f);

  auto bad = ar::Map::make();
  // Type tags are case-sensitive. The accepted spelling starts with a lowercase c.
  bad->set("type", ar::value(std::string("Categorical_cross_entropy")));
  try {
    Loss::fromArchive(*bad, comps);
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Invalid loss type 'Categorical_cross_entropy'.");
  }
  try {
    // Going through a concrete class adds a check that the tag is its own, even though
    // binary_cross_entropy is a valid tag for Loss::fromArchive.
    CategoricalCrossEntropy::fromArchive(*losses[1]->toArchive(), comps);
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(),
                 "Expected loss type 'categorical_cross_entropy' but received "
                 "type 'binary_cross_entropy'.");
  }
  comps.erase("tensor_2");
  try {
    Loss::fromArchive(*losses[0]->toArchive(), comps);
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(),
                 "Saved loss names computation 'tensor_2', which the model "
                 "does not hold.");
  }
}

TEST(Loss, OlderBinaryForm) {
  auto out = Input::make(4);
  auto lab = Input::make(4);
  out->setName("tensor_1");
  lab->setName("tensor_2");
  std::vector<LossPtr> losses = {
      CategoricalCrossEntropy::make(out, lab),
      BinaryCrossEntropy::make(out, lab),
      EuclideanContrastive::make(out, lab, Input::make(1), 2.5f)};
  // The label input was made inline above, so it is reached through its loss to be named.
  losses[2]->labels()[0]->setName("tensor_3");
  std::vector<std::string> names = {
      "velmora::tovel::nn::loss::CategoricalCrossEntropy",
      "velmora::tovel::nn::loss::BinaryCrossEntropy",
      "velmora::tovel::nn::loss::EuclideanContrastive"};
  for (size_t i = 0; i < losses.size(); i++) {
    std::ostringstream bytes(std::ios::binary);
    {
      ar::BinaryOutputArchive archive(bytes);
      // Archived through the base pointer, so cereal writes the registered class name that the
      // next check looks for.
      archive(losses[i]);
    }
    EXPECT_NE(bytes.str().find(names[i]), std::string::npos);
    std::istringstream in(bytes.str(), std::ios::binary);
    ar::BinaryInputArchive archive(in);
    LossPtr back;
    archive(back);
    EXPECT_EQ(typeid(*back), typeid(*losses[i]));
    // No map of computations is passed in this form. The outputs and labels are stored in the
    // bytes with their names.
    EXPECT_EQ(back->outputsUsed()[0]->name(), "tensor_1");
    EXPECT_EQ(back->labels()[0]->name(), losses[i]->labels()[0]->name());
  }
}

}  // namespace
}  // namespace velmora::tovel
