/*
 * Exercises an input computation through the calls that succeed on it, the calls that must throw,
 * and its cereal binary form. One archive written from the op is reused three ways: read back
 * whole, edited at its last byte to carry a nonzeros count, and cut short at each length. The
 * offsets for that follow from the order in which the op writes its payload, so changing what it
 * writes breaks this test.
 */
#include <velmora/archive/BinaryArchives.h>
#include <velmora/core/Adam.h>
#include <velmora/core/Computation.h>
#include <velmora/core/Input.h>

#include <cereal/types/memory.hpp>
#include <cereal/types/polymorphic.hpp>
#include "core/MessageCases.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>

namespace velmora::tovel {
namespace {

// Drops the six characters of "input_" and parses the rest, so "input_12" gives 12. std::stoul
// throws when no digits follow.
uint32_t counterOf(const OpPtr& op) {
  return static_cast<uint32_t>(std::stoul(op->name().substr(6)));
}

TEST(Input, MakeNamesAndShape) {
  auto first = Input::make(7);
  auto second = Input::make(0);
  EXPECT_EQ(first->op()->name().rfind("input_", 0), 0u);
  // Holds because no other input is made between the two calls above.
  EXPECT_EQ(counterOf(second->op()), counterOf(first->op()) + 1);
  EXPECT_TRUE(first->inputs().empty());
  EXPECT_EQ(first->dim(), 7u);
  EXPECT_FALSE(first->op()->nonzeros({}, true).has_value());
  EXPECT_FALSE(first->op()->nonzeros({}, false).has_value());
  EXPECT_TRUE(first->op()->parameters().empty());
  EXPECT_TRUE(first->op()->gradients().empty());
  EXPECT_TRUE(first->op()->parameterAndGradNorms().empty());

  second->setName("tensor_3");
  std::ostringstream out;
  second->summary(out);
  EXPECT_EQ(out.str(), "Input -> tensor_3 [dim=0]");
}

TEST(Input, RefusesEngineOperations) {
  auto comp = Input::make(3);
  auto op = comp->op();
  auto tensor = Tensor::dense(1, 3);
  testing::MessageCases cases = {
      {[&] { op->forward({}, tensor, 0, true); },
       "Forward should not be called on input op."},
      {[&] { op->backpropagate({}, tensor, 0); },
       "Backpropagate should not be called on input op."},
      {[&] { op->updateParametersIfTrainable(0.1f, 1); },
       "UpdateParameters should not be called on input op."},
      {[&] { op->initOptimizer(AdamFactory::make(), false); },
       "InitOptimizer should not be called on input op."},
      {[&] { op->apply({}); }, "apply should not be called on Input."},
      {[&] { op->toArchive(false); },
       "toArchive should not be called on Input."},
  };
  testing::expectMessages<std::runtime_error>(cases);
}

OpPtr readOp(const std::string& bytes) {
  std::istringstream in(bytes, std::ios::binary);
  ar::BinaryInputArchive archive(in);
  OpPtr op;
  archive(op);
  return op;
}

TEST(Input, OlderBinaryForm) {
  auto comp = Input::make(9);
  comp->setName("tensor_1");
  std::ostringstream out(std::ios::binary);
  {
    // The inner scope ends the archive before the stream's bytes are taken.
    ar::BinaryOutputArchive archive(out);
    archive(comp->op());
  }
  std::string bytes = out.str();
  std::string name = comp->op()->name();
  std::string registered = "velmora::tovel::nn::ops::Input";
  EXPECT_NE(bytes.find(registered), std::string::npos);
  // Payload: name, dim, then 1 for an absent nonzeros count.
  std::string payload = bytes.substr(bytes.size() - (8 + name.size() + 4 + 1));
  // For an op named "input_12" the payload is 8 length bytes, 8 name bytes, 4 for the dim and 1
  // flag, 21 in all.
  EXPECT_EQ(payload.back(), '\x01');

  auto loaded = readOp(bytes);
  EXPECT_EQ(loaded->name(), name);
  EXPECT_EQ(loaded->dim(), 9u);
  EXPECT_FALSE(loaded->nonzeros({}, true).has_value());

  // A stored count (flag 0, then the value) comes back.
  std::string withCount = bytes;
  withCount.back() = '\0';
  // The explicit length 4 keeps the zero bytes, which would otherwise end the literal. Together
  // the four bytes are a little-endian 5.
  withCount += std::string("\x05\0\0\0", 4);
  EXPECT_EQ(readOp(withCount)->nonzeros({}, true), 5u);

  // Each proper prefix, the empty one included, must throw rather than give back a half-read op.
  for (size_t cut = 0; cut < bytes.size(); cut++) {
    EXPECT_ANY_THROW(readOp(bytes.substr(0, cut)));
  }

  // A whole computation record: op, inputs, name.
  std::ostringstream compOut(std::ios::binary);
  {
    ar::BinaryOutputArchive archive(compOut);
    archive(comp);
  }
  std::istringstream compIn(compOut.str(), std::ios::binary);
  ar::BinaryInputArchive archive(compIn);
  ComputationPtr back;
  archive(back);
  EXPECT_EQ(back->name(), "tensor_1");
  EXPECT_EQ(back->dim(), 9u);
  EXPECT_TRUE(back->inputs().empty());
}

}  // namespace
}  // namespace velmora::tovel
