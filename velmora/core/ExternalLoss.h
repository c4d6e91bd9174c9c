#pragma once

#include <velmora/core/Computation.h>
#include <velmora/core/Loss.h>

#include <cstdint>
#include <memory>

namespace velmora::tovel {

// Gradients computed outside the engine: the second computation's
// activations are copied, as they are, into the output's gradients.
class ExternalLoss final : public Loss {
 public:
  ExternalLoss(ComputationPtr output, ComputationPtr external_gradients)
      : _output(std::move(output)),
        _external_gradients(std::move(external_gradients)) {}

  void gradients(uint32_t index_in_batch, uint32_t batch_size) const final;

  // Always refused: an external loss has no value.
  float loss(uint32_t index_in_batch) const final;

  ComputationList outputsUsed() const final { return {_output}; }
  ComputationList labels() const final { return {_external_gradients}; }
  bool gradientsGivenByCaller() const final { return true; }

  ar::ConstArchivePtr toArchive() const final;

  static std::shared_ptr<ExternalLoss> fromArchive(
      const ar::Archive& archive, const ComputationMap& computations);

 private:
  ComputationPtr _output;
  ComputationPtr _external_gradients;
};

}  // namespace velmora::tovel
