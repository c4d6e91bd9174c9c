/*
 * Feeds gradients computed by the caller into training in place of a loss formula. gradients()
 * checks that the external row has the same shape as the output row and then copies it over;
 * loss() refuses, as there is nothing to score. The archive form keeps computation names, which
 * fromArchive() resolves again.
 */
#include <velmora/core/ExternalLoss.h>

#include <algorithm>
#include <stdexcept>

namespace velmora::tovel {

void ExternalLoss::gradients(uint32_t index_in_batch,
                             uint32_t batch_size) const {
  const auto& output_tensor = _output->tensor();
  const auto& external_tensor = _external_gradients->tensor();
  if (output_tensor->batchSize() != batch_size ||
      external_tensor->batchSize() != output_tensor->batchSize()) {
    throw std::invalid_argument(
        "Mismatched batch size between outputs and external gradients.");
  }
  TovelVector& output = output_tensor->getVector(index_in_batch);
  const TovelVector& external = external_tensor->getVector(index_in_batch);
  // Equal length and the same kind, dense or sparse, let the copy below go slot by slot. An empty
  // output row passes without gradients, since nothing is copied into it.
  if (output.len != external.len || output.isDense() != external.isDense() ||
      (!output.hasGradients() && output.len > 0)) {
    throw std::invalid_argument(
        "Expected size and sparsity of external gradient to match that of the "
        "output.");
  }
  // This overwrites the gradients instead of adding to them, and does not divide by the batch
  // size: the caller's values must already have the scale and sign the engine expects.
  std::copy(external.activations, external.activations + external.len,
            output.gradients);
}

float ExternalLoss::loss(uint32_t index_in_batch) const {
  (void)index_in_batch;
  throw std::invalid_argument(
      "Cannot compute loss for external loss function.");
}

ar::ConstArchivePtr ExternalLoss::toArchive() const {
  auto map = ar::Map::make();
  map->set("type", ar::value(std::string("external_loss")));
  map->set("output", ar::value(_output->name()));
  map->set("external_gradients", ar::value(_external_gradients->name()));
  return map;
}

std::shared_ptr<ExternalLoss> ExternalLoss::fromArchive(
    const ar::Archive& archive, const ComputationMap& computations) {
  checkLossType(archive, "external_loss");
  auto output = lossComputation(archive, "output", computations);
  auto external = lossComputation(archive, "external_gradients", computations);
  return std::make_shared<ExternalLoss>(std::move(output), std::move(external));
}

}  // namespace velmora::tovel
