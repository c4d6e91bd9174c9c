/*
 * Gives an op with nothing to train its share of Op's interface: the update and optimizer hooks do
 * nothing, and the parameter and gradient lists are empty, so loops over them run zero times.
 */
#pragma once

#include <velmora/core/Op.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace velmora::tovel {

// The operations an op without parameters implements as doing nothing.
class ParameterlessOp : public Op {
 public:
  void updateParameters(float, uint32_t) override {}
  void initOptimizer(const OptimizerFactoryPtr&, bool) override {}
  void disableSparseParameterUpdates() override {}
  void enableSparseParameterUpdates() override {}
  std::vector<std::vector<float>*> gradients() override { return {}; }
  std::vector<std::vector<float>*> parameters() override { return {}; }

 protected:
  // Protected, so this base exists only inside a derived op.
  ParameterlessOp() = default;
  explicit ParameterlessOp(std::string name) : Op(std::move(name)) {}
};

}  // namespace velmora::tovel
