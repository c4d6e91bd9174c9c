#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace velmora::tovel {

class Model;

// How a data-parallel run exchanges gradients and metrics with its peers;
// implemented in Python. Called on the trainer's thread, between batches.
class DistributedComm {
 public:
  // Leaves in the model the gradients to apply.
  virtual void communicate(std::shared_ptr<Model>& model) = 0;

  // The number of batches every worker trains, at most the local number.
  virtual uint64_t min_num_batches(uint64_t num_batches) = 0;

  virtual std::vector<std::pair<std::string, float>> broadcast_metrics(
      std::vector<std::pair<std::string, float>> train_metrics) = 0;

  virtual ~DistributedComm() = default;
};

using DistributedCommPtr = std::shared_ptr<DistributedComm>;

}  // namespace velmora::tovel
