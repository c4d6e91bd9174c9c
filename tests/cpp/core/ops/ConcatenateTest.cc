/*
 * Checks that concatenated inputs land side by side in one output and that gradients travel back
 * to the slice belonging to each input. The first successful apply fixes the layout of input dims
 * and neuron offsets, which later applies on the same op must match. Tests that go backward run
 * forward first, then compare input gradients with the numbers handed to the output.
 */
#include <gtest/gtest.h>
#include <velmora/core/OpLoading.h>
#include <velmora/core/ops/Concatenate.h>

#include <sstream>

#include "core/MessageCases.h"
#include "core/ops/GraphOpTestUtils.h"

namespace velmora::tovel {
namespace {

using namespace graphtest;
using testing::expectMessages;

TEST(Concatenate, SparseOutputPacksIdsWithOffsets) {
  auto first = sample({10, 20}, {2, 0}, 3);
  auto second = sample({1, 2, 3, 4, 5});
  auto op = Concatenate::make();
  auto out = op->apply({first, second});
  EXPECT_EQ(op->inputDims(), (std::vector<uint32_t>{3, 5}));
  EXPECT_EQ(op->neuronOffsets(), (std::vector<uint32_t>{0, 3}));
  EXPECT_EQ(op->dim(), 8u);

  // Seven nonzeros are the 2 stored entries of first plus all 5 of second. Values are packed
  // without gaps and only ids shift by the offset: first keeps 2 and 0, while second's neuron 0
  // becomes 3 + 0 = 3.
  EXPECT_EQ(forward(out, 7), (std::vector<float>{10, 20, 1, 2, 3, 4, 5}));
  EXPECT_EQ(ids(out), (std::vector<uint32_t>{2, 0, 3, 4, 5, 6, 7}));
  backward(out, {1, 2, 3, 4, 5, 6, 7});
  EXPECT_EQ(gradients(first), (std::vector<float>{1, 2}));
  EXPECT_EQ(gradients(second), (std::vector<float>{3, 4, 5, 6, 7}));
}

TEST(Concatenate, DenseOutputAndInputsWithoutGradients) {
  auto a = sample({1, 2}, {}, 0, /*with_grad=*/false);
  auto b = sample({3, 4, 5});
  auto out = Concatenate::make()->apply({a, b});
  EXPECT_EQ(forward(out), (std::vector<float>{1, 2, 3, 4, 5}));
  // a has no gradients, yet b still reads its slice from position 2.
  backward(out, {9, 9, 7, 8, 6});
  EXPECT_EQ(gradients(b), (std::vector<float>{7, 8, 6}));
  expectFiniteDifferences(out);
}

TEST(Concatenate, DenseOutputPlacesSparseInputsAtTheirNeurons) {
  auto first = sample({10, 20}, {2, 0}, 3);
  auto second = sample({1, 2});
  auto third = sample({30}, {1}, 4);
  auto out = Concatenate::make()->apply({first, second, third});
  // The offsets are 0, 3 and 5, so 10 with id 2 goes to position 2 and 30 with id 1 goes to 5 + 1
  // = 6. Neurons that no sparse entry names must be written as 0, not left with what the buffer
  // held.
  EXPECT_EQ(denseForwardOverStaleValues(out),
            (std::vector<float>{20, 0, 10, 1, 2, 0, 30, 0, 0}));
  backward(out, {1, 2, 3, 4, 5, 6, 7, 8, 9});
  // Gradients follow the stored entry order, not neuron order: ids 2 and 0 read output positions 2
  // and 0, giving 3 and then 1.
  EXPECT_EQ(gradients(first), (std::vector<float>{3, 1}));
  EXPECT_EQ(gradients(second), (std::vector<float>{4, 5}));
  EXPECT_EQ(gradients(third), (std::vector<float>{7}));
  expectFiniteDifferences(out);
}

TEST(Concatenate, LaterApplicationsMustFitTheLayout) {
  auto op = Concatenate::make();
  op->apply({Input::make(3), Input::make(5)});
  expectMessages<std::invalid_argument>({
      {[&] {
         op->apply({Input::make(3), Input::make(4)});
       },
       "Expected input at index 1 to Concatenate op to have dim 5 but "
       "received input with dim 4."},
      {[&] { op->apply({Input::make(3)}); },
       "Cannot apply Concatenate op expecting 2 inputs to 1 inputs."},
  });
  EXPECT_EQ(op->dim(), 8u);

  // The output dim is a 32-bit vector length.
  auto big = Concatenate::make();
  // The sum is 0x110000000, which would wrap to 0x10000000 in 32 bits. A refused first apply must
  // also leave no layout behind.
  EXPECT_THROW(big->apply({Input::make(0xF0000000u), Input::make(0x20000000u)}),
               std::invalid_argument);
  EXPECT_TRUE(big->inputDims().empty());
}

TEST(Concatenate, NonzerosNeedEveryInputsCount) {
  auto op = Concatenate::make();
  EXPECT_EQ(op->nonzeros({}, true), 0u);
  try {
    op->nonzeros({Input::make(4)}, true);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(),
                 "Cannot concatenate input without specifying num_nonzeros.");
  }
}

TEST(Concatenate, ArchiveNamesAndSummary) {
  auto op = Concatenate::make();
  // The number starts after the 7 characters of the "concat_" prefix.
  uint32_t n = std::stoul(op->name().substr(7));
  op->apply({Input::make(2), Input::make(2)});
  auto tree = op->toArchive(false);
  EXPECT_EQ(keysOf(tree), (std::set<std::string>{"name", "type"}));
  auto loaded = std::dynamic_pointer_cast<Concatenate>(loadOp(*tree));
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(loaded->name(), op->name());
  // The archive carries no layout, so a loaded op has dim 0 until it is applied.
  EXPECT_EQ(loaded->dim(), 0u);
  EXPECT_TRUE(loaded->inputDims().empty());
  // The loader drew a number.
  EXPECT_EQ(Concatenate::make()->name(), "concat_" + std::to_string(n + 2));

  auto a = Input::make(1);
  auto b = Input::make(1);
  a->setName("a");
  b->setName("b");
  auto fresh = Concatenate::make();
  auto c = fresh->apply({a, b});
  c->setName("c");
  std::ostringstream line;
  fresh->summary(line, {a, b}, *c);
  EXPECT_EQ(line.str(), "Concatenate(" + fresh->name() + "): (a, b) -> c");
  std::ostringstream empty;
  fresh->summary(empty, {}, *c);
  EXPECT_EQ(empty.str(), "Concatenate(" + fresh->name() + "): () -> c");
}

}  // namespace
}  // namespace velmora::tovel
