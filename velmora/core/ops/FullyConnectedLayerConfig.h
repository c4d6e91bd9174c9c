#pragma once

#include <velmora/core/ops/ActivationFunction.h>
#include <velmora/core/sampling/SamplingConfig.h>

#include <cstdint>
#include <string>

namespace velmora::tovel {

// The recipe of a fully connected layer, checked once here; the layer saves
// its own fields, never this record.
struct FullyConnectedLayerConfig {
  // Checks the activation name, then the sparsity, then that a sparse layer
  // has a sampling configuration.
  FullyConnectedLayerConfig(uint64_t dim, const std::string& activation,
                            SamplingConfigPtr sampling_config,
                            float sparsity = 1.0f);

  // The first two of those checks, returning the activation; run before
  // anything is derived from the sparsity.
  static ActivationFunction checkActivationAndSparsity(
      const std::string& activation, float sparsity);

  uint64_t dim;
  float sparsity;
  ActivationFunction activation;
  SamplingConfigPtr sampling_config;
};

}  // namespace velmora::tovel
