/*
 * Runs the Relu and Tanh ops as graph nodes: values and gradients over dense and sparse inputs,
 * then naming, dimension checks and archiving. Most tests build an input with sample, apply an op
 * to it, run forward and then backward, and read what arrived in the input's gradients. The
 * backward step works from the activations stored by the forward step, so that order matters.
 */
#include <gtest/gtest.h>
#include <velmora/core/OpLoading.h>
#include <velmora/core/ops/Activation.h>

#include <cmath>
#include <limits>
#include <sstream>

#include "core/MessageCases.h"
#include "core/ops/GraphOpTestUtils.h"
#include "core/ops/OpTestHelpers.h"

namespace velmora::tovel {
namespace {

using namespace graphtest;
using testing::expectMessages;
using testing::reloaded;
using testing::withKey;

TEST(Activation, ReluKeepsNegativeZeroAndNaN) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  auto x = sample({-2.0f, -0.0f, 0.0f, 3.0f, nan});
  auto y = Relu::make()->apply(x);
  auto out = forward(y);
  EXPECT_EQ(out[0], 0.0f);
  // -0.0f == 0.0f holds, so only the sign bit shows that negative zero came through. A ReLU
  // written as std::max(0.0f, x) would return +0 here, and 0 for the NaN.
  EXPECT_TRUE(std::signbit(out[1]));
  EXPECT_EQ(out[1], 0.0f);
  EXPECT_FALSE(std::signbit(out[2]));
  EXPECT_EQ(out[3], 3.0f);
  EXPECT_TRUE(std::isnan(out[4]));

  backward(y, {1, 1, 1, 1, 1});
  // The gradient passes only where the output is above zero. Both zeros and the NaN fail that
  // comparison and receive 0.
  EXPECT_EQ(gradients(x), (std::vector<float>{0, 0, 0, 1, 0}));
  // Gradients add up over passes.
  backward(y, {1, 1, 1, 1, 1});
  EXPECT_EQ(gradients(x), (std::vector<float>{0, 0, 0, 2, 0}));
}

TEST(Activation, TanhBackwardAndSparseIds) {
  auto x = sample({0.5493061f});  // tanh = 0.5
  auto y = Tanh::make()->apply(x);
  EXPECT_NEAR(forward(y)[0], 0.5f, 1e-6f);
  // Overwrites the rounded output with exactly 0.5. Backward reads this stored value, giving 2 *
  // (1 - 0.5 * 0.5) = 1.5, which can then be compared without a tolerance.
  y->tensor()->getVector(0).activations[0] = 0.5f;
  backward(y, {2.0f});
  EXPECT_EQ(gradients(x)[0], 1.5f);

  auto sparse = sample({-1.0f, 2.0f, 3.0f}, {7, 2, 9}, 10);
  auto relu = Relu::make()->apply(sparse);
  EXPECT_EQ(relu->nonzeros(true), 3u);
  // An input with no tensor set has no known count, so the op reports nullopt instead of a number.
  EXPECT_EQ(Relu::make()->apply({Input::make(4)})->nonzeros(true),
            std::nullopt);
  // The negative entry becomes 0 but keeps its slot, and the ids stay in the input's unsorted
  // order.
  EXPECT_EQ(forward(relu, 3), (std::vector<float>{0, 2, 3}));
  EXPECT_EQ(ids(relu), (std::vector<uint32_t>{7, 2, 9}));

  auto tanh = Tanh::make()->apply(sample({0.3f, -1.2f, 2.0f}));
  forward(tanh);
  expectFiniteDifferences(tanh);
}

// A pass without sparsity gives a dense output over a sparse input with a
// fixed count.
TEST(Activation, DenseOutputOverASparseInputPlacesEntriesAtTheirNeurons) {
  auto x = sample({-1.0f, 2.0f, 0.5f}, {7, 2, 9}, 10);
  auto relu = Relu::make()->apply(x);
  EXPECT_EQ(denseForwardOverStaleValues(relu),
            (std::vector<float>{0, 0, 2, 0, 0, 0, 0, 0, 0, 0.5f}));
  backward(relu, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
  // Output gradients are looked up by neuron id: entries 7, 2 and 9 see 8, 3 and 10. The first is
  // dropped because its output is 0.
  EXPECT_EQ(gradients(x), (std::vector<float>{0, 3, 10}));

  auto tanh = Tanh::make()->apply(sample({-1.0f, 2.0f, 0.5f}, {7, 2, 9}, 10));
  auto y = denseForwardOverStaleValues(tanh);
  // Tanh keeps the negative entry nonzero, so neuron 7 can be checked for placement, which the
  // ReLU case cannot show.
  EXPECT_EQ(y[7], std::tanh(-1.0f));
  EXPECT_EQ(y[0], 0.0f);
  expectFiniteDifferences(tanh);
}

TEST(Activation, NamesShareOneCounter) {
  auto a = Relu::make();
  auto b = Tanh::make();
  auto c = Relu::make();
  // Earlier tests in the same process may already have drawn numbers, so the expectations are
  // relative to n.
  uint32_t n = numberOf(a);
  EXPECT_EQ(a->name(), "relu_" + std::to_string(n));
  EXPECT_EQ(b->name(), "tanh_" + std::to_string(n + 1));
  EXPECT_EQ(c->name(), "relu_" + std::to_string(n + 2));

  // Loading draws a number too, but keeps the saved name.
  auto loaded = loadOp(*c->toArchive(false));
  EXPECT_EQ(loaded->name(), c->name());
  // n to n + 2 went to a, b and c and n + 3 to the load, leaving n + 4 for this op.
  EXPECT_EQ(numberOf(Tanh::make()), n + 4);
}

TEST(Activation, ApplyFixesTheDimension) {
  // The explicit OpPtr conversions give both list elements one type, without which the loop's
  // braced list could not be deduced.
  for (OpPtr op : {OpPtr(Relu::make()), OpPtr(Tanh::make())}) {
    auto first = op->apply({Input::make(64)});
    auto second = op->apply({Input::make(64)});
    EXPECT_EQ(first->op(), second->op());
    EXPECT_EQ(op->dim(), 64u);
    expectMessages<std::invalid_argument>({
        {[&] { op->apply({Input::make(32)}); }, "Dim mismatch in tanh."},
        {[&] {
           op->apply({Input::make(64), Input::make(64)});
         },
         "Expected activation op to have single input."},
        {[&] { op->apply(ComputationList{}); },
         "Expected activation op to have single input."},
    });
    // The rejected calls must leave the dimension set by the first apply as it was.
    EXPECT_EQ(op->dim(), 64u);
  }
}

TEST(Activation, ArchiveAndSummary) {
  auto relu = Relu::make();
  auto tree = relu->toArchive(true);
  EXPECT_EQ(keysOf(tree),
            (std::set<std::string>{"name", "type", "activation"}));
  EXPECT_EQ(tree->getAs<std::string>("type"), "activation");
  EXPECT_EQ(tree->getAs<std::string>("activation"), "ReLU");
  auto back = activationFromArchive(*reloaded(tree));
  EXPECT_NE(std::dynamic_pointer_cast<Relu>(back), nullptr);
  EXPECT_EQ(back->name(), relu->name());
  // The dimension is not among the archived keys, so a loaded op starts at 0 until it is applied.
  EXPECT_EQ(back->dim(), 0u);
  auto tanh = loadOp(*Tanh::make()->toArchive(false));
  EXPECT_NE(std::dynamic_pointer_cast<Tanh>(tanh), nullptr);

  // Archive names are matched with exact case: 'relu' is refused here although
  // activationFunctionFromStr accepts it.
  expectMessages<std::invalid_argument>({
      {[&] {
         activationFromArchive(
             *withKey(tree, "activation", ar::value<std::string>("relu")));
       },
       "Invalid activation 'relu' in activation op archive; expected 'ReLU' "
       "or 'Tanh'."},
      {[&] {
         activationFromArchive(
             *withKey(tree, "type", ar::value<std::string>("concat")));
       },
       "Expected op type 'activation' but received type 'concat'."},
  });

  EXPECT_EQ(summaryLine(tanh, {Input::make(3)}, "y"),
            "Tanh(" + tanh->name() + "): a -> y");
}

}  // namespace
}  // namespace velmora::tovel
