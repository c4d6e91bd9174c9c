/*
 * Tests two ops that work on fixed windows of a dense vector: MaxPool1D reduces a window to its
 * largest value, and QuantileMixing keeps the values that reach a threshold taken from the window
 * and zeroes the rest. In both, the backward pass adds the output gradient to the input positions
 * that were let through and leaves the others as they were. Further tests cover ties, NaN, inputs
 * shared between two ops, sparse inputs refused at apply or in the passes, and the name counter
 * that constructions advance.
 */
#include <gtest/gtest.h>
#include <velmora/core/OpLoading.h>
#include <velmora/core/ops/Activation.h>
#include <velmora/core/ops/MaxPool1D.h>
#include <velmora/core/ops/QuantileMixing.h>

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

const float kNaN = std::numeric_limits<float>::quiet_NaN();

TEST(MaxPool1D, WindowsTiesAndNaN) {
  auto x = sample({1, 3, 2, 2, -1, -5});
  auto op = MaxPool1D::make(2);
  auto out = op->apply({x});
  // The windows are {1, 3}, {2, 2} and {-1, -5}. The last shows that the running maximum must not
  // start at zero, or -1 would be lost.
  EXPECT_EQ(forward(out), (std::vector<float>{3, 2, -1}));
  // Starting from 9 instead of 0 tells adding apart from overwriting.
  setGradients(x, {9, 9, 9, 9, 9, 9});
  backward(out, {0.5f, 0.25f, 1.0f});
  // Added to what the positions held; position 2 is the first of the tie.
  EXPECT_EQ(gradients(x), (std::vector<float>{9, 9.5f, 9.25f, 9, 10, 9}));

  auto tie = sample({2, 2, 2});
  auto pooled = MaxPool1D::make(3)->apply({tie});
  forward(pooled);
  backward(pooled, {1});
  // A tie is not shared out: the first of the equal entries takes the whole gradient.
  EXPECT_EQ(gradients(tie), (std::vector<float>{1, 0, 0}));

  // A comparison with NaN is false, so a NaN in first place is never replaced and a later one
  // never wins: {NaN, 5} gives NaN and {5, NaN} gives 5.
  auto nan_first = MaxPool1D::make(2)->apply({sample({kNaN, 5, 5, kNaN})});
  auto y = forward(nan_first);
  EXPECT_TRUE(std::isnan(y[0]));
  EXPECT_EQ(y[1], 5.0f);

  // Without a gradient array on the input, the backward pass must finish without writing.
  auto frozen = MaxPool1D::make(2)->apply({sample({1, 2}, {}, 0, false)});
  forward(frozen);
  backward(frozen, {1});
}

TEST(MaxPool1D, SharedInputKeepsBothGradients) {
  auto x = sample({1, 4, 3, 2});
  auto pooled = MaxPool1D::make(2)->apply({x});
  auto relu = Relu::make()->apply({x});
  forward(pooled);
  forward(relu);
  backward(relu, {1, 1, 1, 1});
  backward(pooled, {5, 7});
  // ReLU passes 1 to all four positive inputs, then pooling adds 5 at the 4 and 7 at the 3, giving
  // 1 + 5 = 6 and 1 + 7 = 8.
  EXPECT_EQ(gradients(x), (std::vector<float>{1, 6, 8, 1}));
}

TEST(MaxPool1D, ApplyNamesSummaryAndNoArchive) {
  auto op = MaxPool1D::make(3);
  auto next = MaxPool1D::make(3);
  // The prefix "max_pool_1d_" has 12 characters, and the number follows it.
  uint32_t n = std::stoul(op->name().substr(12));
  EXPECT_EQ(next->name(), "max_pool_1d_" + std::to_string(n + 1));
  // 10 / 3 leaves a remainder, so it is refused, and the message shows the rounded-down output dim
  // 3. A window of 0 must be caught before any division.
  expectMessages<std::invalid_argument>({
      {[&] { op->apply({Input::make(10)}); },
       "Cannot apply MaxPool1D with window size 3 and output dim 3 to input "
       "with dim 10."},
      {[] { MaxPool1D::make(0)->apply({Input::make(8)}); },
       "Cannot apply MaxPool1D with window size 0 and output dim 0 to input "
       "with dim 8."},
      {[&] {
         op->apply({Input::make(9), Input::make(9)});
       },
       "MaxPool1D expects a single input."},
      {[&] { op->toArchive(false); },
       "MaxPool1D toArchive is not implemented."},
      {[] { MaxPool1D::make(2)->apply({fixedInput(8, 4)}); },
       "MaxPool1D expects a dense input but received one with 4 nonzeros of "
       "dim 8."},
  });
  // The refused applies left no dimension behind, so the op still accepts 9 and gets 9 / 3 = 3
  // outputs.
  op->apply({Input::make(9)});
  EXPECT_EQ(op->dim(), 3u);

  // A model input has no nonzeros count; a sparse sample fails in the passes.
  auto x = Input::make(4);
  std::vector<uint32_t> x_ids = {1};
  std::vector<float> x_values = {2.0f};
  x->setTensor(Tensor::fromArray(x_ids.data(), x_values.data(), 1, 4, 1, true));
  for (OpPtr pass_op :
       {OpPtr(MaxPool1D::make(2)), OpPtr(QuantileMixing::make(2, 0.5f))}) {
    auto out = pass_op->apply({x});
    // The output is allocated by hand so that the throwing passes run inside expectMessages.
    out->setTensor(Tensor::make(1, out->dim(), out->dim()));
    std::string name = std::dynamic_pointer_cast<MaxPool1D>(pass_op)
                           ? "MaxPool1D"
                           : "QuantileMixing";
    std::string expected = name +
                           " expects a dense input vector of length 4 but "
                           "received a sparse vector of length 1.";
    expectMessages<std::invalid_argument>({
        {[&] { out->forward(0, true); }, expected},
        {[&] { out->backpropagate(0); }, expected},
    });
  }

  auto four = MaxPool1D::make(4);
  EXPECT_EQ(summaryLine(four, {Input::make(12)}),
            "MaxPool1D(" + four->name() + "): a -> out[window_size=4]");
  EXPECT_EQ(four->dim(), 3u);
  EXPECT_EQ(four->nonzeros({}, false), 3u);
  // 8 divides by 4, but summaryLine() already applied this op to 12 inputs, and an output dim of 2
  // no longer matches 3.
  EXPECT_THROW(four->apply({Input::make(8)}), std::invalid_argument);
}

TEST(QuantileMixing, ThresholdsAndBackward) {
  auto x = sample({1, 4, 2, 3, 8, 6, 7, 5});
  auto op = QuantileMixing::make(4, 0.5f);
  // The rank is (1 - 0.5) * 4 = 2, a zero-based index into the window sorted upwards.
  EXPECT_EQ(op->rank(), 2u);
  auto out = op->apply({x});
  // Sorted, the windows are {1, 2, 3, 4} and {5, 6, 7, 8}; index 2 gives the thresholds 3 and 7,
  // and values equal to the threshold stay.
  EXPECT_EQ(forward(out), (std::vector<float>{0, 4, 0, 3, 8, 0, 7, 0}));
  backward(out, {1, 1, 1, 1, 1, 1, 1, 1});
  EXPECT_EQ(gradients(x), (std::vector<float>{0, 1, 0, 1, 1, 0, 1, 0}));

  auto tied = QuantileMixing::make(4, 0.25f)->apply({sample({2, 5, 5, 1})});
  // Rank 3 picks the threshold 5, which both fives reach, so ties can let through more than the
  // fraction suggests.
  EXPECT_EQ(forward(tied), (std::vector<float>{0, 5, 5, 0}));

  // Ranks in single precision: (1 - 0.6) * 5 is 1.9999999.
  EXPECT_EQ(QuantileMixing::make(5, 0.6f)->rank(), 1u);
  // The single-precision product rounds to 7 here, so the sorted values 0 to 9 give the threshold
  // 7 and three values pass.
  EXPECT_EQ(QuantileMixing::make(10, 0.3f)->rank(), 7u);
  auto ten = QuantileMixing::make(10, 0.3f)->apply(
      {sample({3, 9, 1, 7, 5, 0, 8, 2, 6, 4})});
  EXPECT_EQ(forward(ten), (std::vector<float>{0, 9, 0, 7, 0, 0, 8, 0, 0, 0}));
  auto five = QuantileMixing::make(5, 0.6f)->apply({sample({3, 1, 4, 5, 2})});
  // Rank 1 makes the second smallest value, 2, the threshold, so just the 1 is zeroed.
  EXPECT_EQ(forward(five), (std::vector<float>{3, 0, 4, 5, 2}));

  auto frozen =
      QuantileMixing::make(2, 0.5f)->apply({sample({1, 2}, {}, 0, false)});
  forward(frozen);
  backward(frozen, {1, 1});
}

TEST(QuantileMixing, SharedInputKeepsBothGradients) {
  auto x = sample({1, 4, 2, 3});
  auto mixed = QuantileMixing::make(4, 0.5f)->apply({x});
  auto relu = Relu::make()->apply({x});
  forward(mixed);
  forward(relu);
  backward(relu, {1, 1, 1, 1});
  backward(mixed, {5, 6, 7, 8});
  // The threshold is 3, so the mixing gradients 6 and 8 land on the 4 and the 3, on top of ReLU's
  // 1.
  EXPECT_EQ(gradients(x), (std::vector<float>{1, 7, 1, 9}));
}

// The rank stays inside the window for any frac an archive may hold.
TEST(QuantileMixing, RankIsClampedToTheWindow) {
  auto op = QuantileMixing::make(4, 0.5f);
  // make() refuses a frac outside (0, 1), so such values are brought in by editing an archive.
  auto tree = op->toArchive(false);
  struct Case {
    float frac;
    uint64_t rank;
  };
  // For 1.5 the product (1 - 1.5) * 4 is -2 and the rank becomes 0; for -3 it is 16 and becomes 3,
  // the last index. 1 - 1e-9 rounds to 1, so the product 4 must also come down to 3. NaN gives 0.
  for (auto c :
       std::vector<Case>{{1.5f, 0},
                         {-3.0f, 3},
                         {kNaN, 0},
                         {1e-9f, 3},
                         {1.0f, 0},
                         {std::numeric_limits<float>::infinity(), 0}}) {
    auto loaded = QuantileMixing::fromArchive(
        *withKey(tree, "frac", ar::value<float>(c.frac)));
    EXPECT_EQ(loaded->rank(), c.rank) << c.frac;
    auto out = loaded->apply({sample({1, 4, 2, 3})});
    auto y = forward(out);
    EXPECT_EQ(y.size(), 4u);
  }
  // A tiny frac passes only the maximum; a NaN in a window reads no further.
  auto tiny = QuantileMixing::fromArchive(
      *withKey(tree, "frac", ar::value<float>(1e-9f)));
  EXPECT_EQ(forward(tiny->apply({sample({1, 4, 2, 3})})),
            (std::vector<float>{0, 4, 0, 0}));
  auto with_nan =
      QuantileMixing::make(4, 0.5f)->apply({sample({1, kNaN, 2, 3})});
  auto y = forward(with_nan);
  // NaN has no place in an ordering, so the other entries are left unchecked.
  EXPECT_EQ(y[3], 3.0f);
}

TEST(QuantileMixing, ConstructionApplyArchiveAndSummary) {
  auto first = QuantileMixing::make(4, 0.5f);
  uint32_t n = std::stoul(first->name().substr(16));
  std::string frac_message =
      "Frac argument to QuantilMixing must be in the range (0,1).";
  // 0 is a multiple of 4, so an input of dim 0 needs its own check. A window of 0 must be refused
  // before a remainder is taken.
  expectMessages<std::invalid_argument>({
      {[] { QuantileMixing::make(4, 0.0f); }, frac_message},
      {[] { QuantileMixing::make(4, 1.0f); }, frac_message},
      {[] { QuantileMixing::make(4, 1.5f); }, frac_message},
      {[&] { first->apply({Input::make(0)}); },
       "Cannot apply quantile mixing to input with dim=0."},
      {[] { QuantileMixing::make(3, 0.5f)->apply({Input::make(10)}); },
       "Output dim must be a multiple of window size for QuantileMixing."},
      {[] { QuantileMixing::make(0, 0.5f)->apply({Input::make(10)}); },
       "Output dim must be a multiple of window size for QuantileMixing."},
      {[&] {
         first->apply({Input::make(8), Input::make(8)});
       },
       "QuantileMixing op expects a single input."},
      {[] { QuantileMixing::make(4, 0.5f)->apply({fixedInput(8, 4)}); },
       "QuantileMixing expects a dense input but received one with 4 nonzeros "
       "of dim 8."},
  });
  // Six constructions ran in the list above, and the three refused for their frac drew numbers as
  // well, so this one is n + 7.
  EXPECT_EQ(QuantileMixing::make(4, 0.5f)->name(),
            "quantile_mixing_" + std::to_string(n + 7));

  EXPECT_EQ(summaryLine(first, {Input::make(12)}),
            "QuantileMixing(" + first->name() +
                "): a -> out[window_size=4, frac=0.5]");
  // summaryLine() fixed the output dim at 12, so 8 is refused although it is a multiple of the
  // window.
  try {
    first->apply({Input::make(8)});
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(),
                 "Cannot apply QuantileMixing with output dim 12 to input with "
                 "dim 8.");
  }

  auto tree = first->toArchive(false);
  EXPECT_EQ(keysOf(tree), (std::set<std::string>{"name", "type", "output_dim",
                                                 "window_size", "frac"}));
  auto loaded = std::dynamic_pointer_cast<QuantileMixing>(loadOp(*tree));
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(loaded->name(), first->name());
  // The output dim is set by apply(), not by make(), so the archive has to carry it for the loaded
  // op to stay bound to 12.
  EXPECT_EQ(loaded->outputDim(), 12u);
  EXPECT_EQ(loaded->windowSize(), 4u);
  EXPECT_EQ(loaded->frac(), 0.5f);
  // Loading kept the stored name and drew no number.
  EXPECT_EQ(QuantileMixing::make(4, 0.5f)->name(),
            "quantile_mixing_" + std::to_string(n + 8));
}

}  // namespace
}  // namespace velmora::tovel
