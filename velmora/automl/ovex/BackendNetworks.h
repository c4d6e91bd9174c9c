#pragma once

#include <velmora/core/Model.h>

#include <cstdint>
#include <string>
#include <vector>

namespace velmora::automl::ovex {

// The network of a model configuration file, whose user parameters hold only
// "output_dim"; its first output must be `output_dim` wide.
tovel::ModelPtr modelFromConfigFile(const std::vector<uint32_t>& input_dims,
                                    uint32_t output_dim,
                                    const std::string& model_config, bool mach);

}  // namespace velmora::automl::ovex
