/*
 * Turns a layer's settings into a checked record, throwing on an unusable combination so that no
 * invalid one is ever constructed.
 */
#include <velmora/core/ops/FullyConnectedLayerConfig.h>

#include <stdexcept>

namespace velmora::tovel {

FullyConnectedLayerConfig::FullyConnectedLayerConfig(
    uint64_t dim, const std::string& activation,
    SamplingConfigPtr sampling_config, float sparsity)
    : dim(dim),
      sparsity(sparsity),
      activation(checkActivationAndSparsity(activation, sparsity)),
      sampling_config(std::move(sampling_config)) {
  // Reads the member through this because the parameter of the same name was already moved from.
  if (sparsity < 1.0f && !this->sampling_config) {
    throw std::invalid_argument(
        "SamplingConfig cannot be provided as null if sparsity < 1.0.");
  }
}

ActivationFunction FullyConnectedLayerConfig::checkActivationAndSparsity(
    const std::string& activation, float sparsity) {
  ActivationFunction function = activationFunctionFromStr(activation);
  // Written as a negated range so that NaN, which fails both comparisons, is refused too.
  if (!(sparsity > 0.0f && sparsity <= 1.0f)) {
    throw std::invalid_argument(
        "Layer sparsity must be in the range (0.0, 1.0].");
  }
  return function;
}

}  // namespace velmora::tovel
