#pragma once

#include <velmora/automl/ovex/OptionMap.h>
#include <velmora/core/Model.h>
#include <velmora/core/sampling/SamplingConfig.h>

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace velmora::automl::ovex {

// Name to computation while a configured network is built: the inputs, then
// each node as it is built. A repeated name replaces the earlier entry.
using NodeRegistry = std::unordered_map<std::string, tovel::ComputationPtr>;

// A network from a parsed configuration with "inputs", "nodes", "output" and
// "loss"; one input per entry of `input_dims`. With `mach`, a document-id
// label of the largest 32-bit dimension is added that no loss reads. Every
// configured network trains with Adam (0.9, 0.999, 1e-7).
tovel::ModelPtr buildModelFromJson(const nlohmann::json& config,
                                   const OptionMap& params,
                                   const std::vector<uint32_t>& input_dims,
                                   bool mach);

tovel::ComputationList buildInputs(const nlohmann::json& config,
                                   const std::vector<uint32_t>& input_dims,
                                   NodeRegistry& registry);

// Node builders: each applies its op to the node's "predecessor".
tovel::ComputationPtr buildFullyConnectedNode(const nlohmann::json& node,
                                              const OptionMap& params,
                                              const NodeRegistry& registry);
tovel::ComputationPtr buildEmbeddingNode(const nlohmann::json& node,
                                         const OptionMap& params,
                                         const NodeRegistry& registry);
tovel::ComputationPtr buildRobeZNode(const nlohmann::json& node,
                                     const OptionMap& params,
                                     const NodeRegistry& registry);
tovel::ComputationPtr buildLayerNormNode(const nlohmann::json& node,
                                         const OptionMap& params,
                                         const NodeRegistry& registry);
tovel::ComputationPtr buildActivationNode(const nlohmann::json& node,
                                          const OptionMap& params,
                                          const NodeRegistry& registry);

// Null when the node has no "sampling_config" (the layer then chooses).
tovel::SamplingConfigPtr getSamplingConfig(const nlohmann::json& node,
                                           const OptionMap& params);

tovel::ComputationPtr getPredecessor(const nlohmann::json& node,
                                     const NodeRegistry& registry);

}  // namespace velmora::automl::ovex
