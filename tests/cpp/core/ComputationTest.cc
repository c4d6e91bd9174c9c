/*
 * Checks what computations and ops guarantee to the model that holds them: a name that is set
 * once, tensors allocated sparse or dense and checked for dimension, and ops that report norms,
 * verify their archived type and skip updates while frozen. ScaleOp stands in for a real op and
 * records the arguments of its last update. Where the wording of an error matters, the call sits
 * in a try block followed by FAIL, which returns from the test without throwing, so a missing
 * exception cannot pass.
 */
#include "core/TestOps.h"

#include <velmora/core/Adam.h>
#include <velmora/core/Computation.h>
#include <velmora/core/Input.h>

#include <gtest/gtest.h>

namespace velmora::tovel {
namespace {

using testing::ScaleOp;

TEST(Computation, Naming) {
  auto comp = Input::make(5);
  EXPECT_FALSE(comp->tensor());
  try {
    comp->name();
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Attempted to access name of unnamed computation.");
  }
  comp->setName("tensor_1");
  EXPECT_EQ(comp->name(), "tensor_1");
  try {
    comp->setName("tensor_2");
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(),
                 "Computations should only be named by the model, and "
                 "computations should not be reused between models.");
  }
  EXPECT_EQ(comp->name(), "tensor_1");

  auto op = ScaleOp::make(5, "scale");
  auto out = op->apply({comp, Input::make(5)});
  // One unnamed input is enough to refuse the whole list, although the first is already named.
  EXPECT_THROW(out->inputNames(), std::runtime_error);
  out->inputs()[1]->setName("tensor_9");
  EXPECT_EQ(out->inputNames(),
            (std::vector<std::string>{"tensor_1", "tensor_9"}));
}

TEST(Computation, Allocate) {
  auto input = Input::make(1000);
  // The third argument is the number of nonzeros a sparse row holds: 50 of 1000.
  auto comp = ScaleOp::make(1000, "scale", 50)->apply({input});
  comp->allocate(32, true);
  EXPECT_EQ(comp->tensor()->batchSize(), 32u);
  EXPECT_EQ(comp->tensor()->getVector(0).len, 50u);
  EXPECT_FALSE(comp->tensor()->getVector(0).isDense());

  // The same computation can be allocated again, and without sparsity its rows take the full
  // dimension.
  comp->allocate(32, false);
  EXPECT_EQ(comp->tensor()->getVector(0).len, 1000u);
  EXPECT_TRUE(comp->tensor()->getVector(0).isDense());

  // With as many nonzeros as dimensions, the rows are dense even though sparsity is asked for.
  auto full = ScaleOp::make(1000, "full", 1000)->apply({input});
  full->allocate(32, true);
  EXPECT_TRUE(full->tensor()->getVector(31).isDense());

  // An op that cannot tell its nonzeros keeps the old tensor.
  auto before = input->tensor();
  try {
    input->allocate(4, true);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(),
                 "Cannot allocate tensor for computation with unknown number "
                 "of nonzeros.");
  }
  EXPECT_EQ(input->tensor(), before);
}

TEST(Computation, SetTensorChecksDimension) {
  auto comp = ScaleOp::make(20, "scale_dim")->apply({Input::make(20)});
  // Named first because the message quotes the computation's name as well as the op's.
  comp->setName("tensor_4");
  try {
    comp->setTensor(Tensor::dense(2, 10));
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(),
                 "Cannot set tensor with dimension 10 to computation with "
                 "output dim 20. Op: scale_dim Computation: tensor_4");
  }
  // The dimension is checked before the tensor is stored, so a refused one leaves nothing behind.
  EXPECT_FALSE(comp->tensor());
  auto t = Tensor::dense(2, 20);
  comp->setTensor(t);
  EXPECT_EQ(comp->tensor(), t);
}

TEST(Op, SharedHelpers) {
  NormEntries entries;
  // For 3 and -4: 3 + 4 = 7, the root of 9 + 16 = 5, and the larger magnitude, 4.
  paramNorms({3, -4}, "weight", entries);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0], (std::pair<std::string, double>("weight_l1_norm", 7)));
  EXPECT_EQ(entries[1], (std::pair<std::string, double>("weight_l2_norm", 5)));
  EXPECT_EQ(entries[2],
            (std::pair<std::string, double>("weight_l_inf_norm", 4)));
  entries.clear();
  // No parameters at all still give a norm of zero.
  paramNorms({}, "bias", entries);
  EXPECT_EQ(entries[1].second, 0.0);

  auto op = ScaleOp::make(3, "fc_3");
  auto archive = op->toArchive(false);
  EXPECT_EQ(archive->getAs<std::string>("name"), "fc_3");
  // A matching type passes silently; a throw here would fail the test.
  checkOpType(*archive, "scale");
  try {
    checkOpType(*archive, "concat");
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(),
                 "Expected op type 'concat' but received type 'scale'.");
  }
}

TEST(Op, TrainableGatesUpdates) {
  auto op = ScaleOp::make(2, "gate");
  op->setTrainable(false);
  // The op has no optimizer yet, so the gate has to stop the call before any parameter is updated.
  op->updateParametersIfTrainable(0.5f, 3);
  EXPECT_EQ(op->last_train_steps, 0u);  // updateParameters never ran

  op->setTrainable(true);
  op->initOptimizer(AdamFactory::make(), false);
  op->updateParametersIfTrainable(0.5f, 3);
  EXPECT_EQ(op->last_learning_rate, 0.5f);
  EXPECT_EQ(op->last_train_steps, 3u);
}

}  // namespace
}  // namespace velmora::tovel
