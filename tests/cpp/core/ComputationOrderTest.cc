/*
 * Checks the order in which a model's computations are to run, found by walking back from its
 * losses, and the messages for graphs that are refused. Each test builds small graphs with node,
 * closes them with lossOn and passes inputs, outputs and losses to getComputationOrder. Orders are
 * compared as lists of pointers, so both identity and position count.
 */
#include "core/TestOps.h"

#include <velmora/core/ComparativeLoss.h>
#include <velmora/core/ComputationOrder.h>
#include <velmora/core/Input.h>

#include "core/MessageCases.h"

#include <gtest/gtest.h>

#include <functional>

namespace velmora::tovel {
namespace {

using testing::ScaleOp;

// The static counter runs on across tests, so no two ops made here share a name.
ComputationPtr node(const ComputationList& inputs, uint32_t dim = 4) {
  static int counter = 0;
  return ScaleOp::make(dim, "order_" + std::to_string(++counter))
      ->apply(inputs);
}

// The label is a new input that the tests never list among the model's inputs; the order leaves it
// out and does not refuse it.
LossPtr lossOn(const ComputationPtr& output) {
  return CategoricalCrossEntropy::make(output, Input::make(output->dim()));
}

TEST(ComputationOrder, Orders) {
  auto x = Input::make(4);

  auto a = node({x});
  auto b = node({a});
  EXPECT_EQ(getComputationOrder({x}, {b}, {lossOn(b)}),
            (ComputationList{a, b}));

  // Diamond: d = f(c), c = g(a, b), a = f(x), b = f(x).
  auto da = node({x});
  auto db = node({x});
  auto dc = node({da, db});
  auto dd = node({dc});
  // Either order of da and db would respect the dependencies; this pins db first.
  EXPECT_EQ(getComputationOrder({x}, {dd}, {lossOn(dd)}),
            (ComputationList{db, da, dc, dd}));

  // x feeds both a and c, so it counts 2 and is taken after both.
  auto ca = node({x});
  auto cc = node({ca, x});
  auto cd = node({cc});
  // Only use by another computation counts: x feeds ca and cc, while cd feeds nothing but its loss
  // and so has no entry.
  auto counts = countDependentComputations({lossOn(cd)});
  EXPECT_EQ(counts.at(x), 2u);
  EXPECT_EQ(counts.at(ca), 1u);
  EXPECT_EQ(counts.count(cd), 0u);
  EXPECT_EQ(getComputationOrder({x}, {cd}, {lossOn(cd)}),
            (ComputationList{ca, cc, cd}));

  // An input listed twice by one consumer is still ordered once.
  auto ta = node({x});
  auto twice = node({ta, ta});
  EXPECT_EQ(getComputationOrder({x}, {twice}, {lossOn(twice)}),
            (ComputationList{ta, twice}));

  // A loss straight on an input gives an empty order.
  EXPECT_TRUE(getComputationOrder({x}, {}, {lossOn(x)}).empty());
}

TEST(ComputationOrder, RefusedGraphs) {
  auto x = Input::make(4);
  auto y = Input::make(4);
  auto z = Input::make(4);
  auto a = node({x});
  auto b = node({a});
  auto fromZ = node({z});
  auto head2 = node({x});

  // The cases capture the graph by reference, so they must run before this test returns.
  testing::MessageCases cases = {
      {[&] {
         getComputationOrder({x}, {a}, {lossOn(a), lossOn(a)});
       },
       "Two loss functions cannot be applied to the same computation."},
      {[&] {
         getComputationOrder({x}, {a, b}, {lossOn(a), lossOn(b)});
       },
       "Computations used in loss functions must not be inputs to any further "
       "ops. Found computation that is used in a loss function and as an input "
       "to another computation."},
      {[&] { getComputationOrder({x}, {fromZ}, {lossOn(fromZ)}); },
       "Model computation depends on an input that is not present in the list "
       "of inputs to the model."},
      {[&] {
         // Indices count from 0, so y is the one named.
         getComputationOrder({x, y}, {a}, {lossOn(a)});
       },
       "The input passed at index 1 was not used by any computation in the "
       "model."},
      {[&] {
         // head2 hangs on a listed input, but the walk starts at the loss on a and never meets it.
         getComputationOrder({x}, {a, head2}, {lossOn(a)});
       },
       "Model contains an output that is not found in the computation graph "
       "created from traversing backward from the specified loss functions."},
      {[&] { getComputationOrder({x}, {}, {}); },
       "The input passed at index 0 was not used by any computation in the "
       "model."},
  };
  testing::expectMessages<std::invalid_argument>(cases);
}

}  // namespace
}  // namespace velmora::tovel
