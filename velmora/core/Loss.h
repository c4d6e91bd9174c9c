#pragma once

#include <velmora/archive/Archive.h>
#include <velmora/core/Op.h>

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace velmora::tovel {

using ComputationMap = std::unordered_map<std::string, ComputationPtr>;

// Gradient arrays hold the direction in which each value should move: losses
// write (label - activation) / batch_size here, and optimizers add their step
// to the parameter. This is the one place that fixes the sign.
inline float descentGradient(float activation, float label,
                             uint32_t batch_size) {
  return (label - activation) / static_cast<float>(batch_size);
}

// Scores a model's outputs against labels for one sample and writes the
// output gradients backpropagation starts from. The model calls gradients()
// for different samples at once; a loss keeps no per-batch state.
class Loss {
 public:
  // Writes the gradients of sample index_in_batch of the output computations.
  virtual void gradients(uint32_t index_in_batch,
                         uint32_t batch_size) const = 0;

  // The loss of one sample, not divided by the batch size.
  virtual float loss(uint32_t index_in_batch) const = 0;

  virtual ComputationList outputsUsed() const = 0;
  virtual ComputationList labels() const = 0;

  // Whether the labels are the output gradients themselves, given by the
  // caller and copied in as they are: gradients too large to train on then
  // come from the caller, not from the data or the model.
  virtual bool gradientsGivenByCaller() const { return false; }

  virtual ar::ConstArchivePtr toArchive() const = 0;

  virtual ~Loss() = default;

  // Builds the loss named by "type", looking its computations up by name.
  static std::shared_ptr<Loss> fromArchive(const ar::Archive& archive,
                                           const ComputationMap& computations);
};

using LossPtr = std::shared_ptr<Loss>;

void checkLossType(const ar::Archive& archive,
                   const std::string& expected_type);

// The computation stored under `key` of a loss archive, with the lookup
// failure of a missing name.
ComputationPtr lossComputation(const ar::Archive& archive,
                               const std::string& key,
                               const ComputationMap& computations);

}  // namespace velmora::tovel
