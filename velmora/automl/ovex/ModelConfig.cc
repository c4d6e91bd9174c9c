/*
 * Builds a trainable network from a JSON description. buildModelFromJson first registers the
 * inputs by name, then walks the nodes in file order, where each builder looks up its predecessor
 * in the same registry and the result is stored under the node's name. A node can therefore refer
 * just to inputs and to nodes listed before it. The output is looked up last, and the labels and
 * loss are made to fit it. Numbers and most strings may be references to user options, while
 * names, types, the loss and the activation of an "activation" node must be literals.
 */
#include <velmora/automl/ovex/ModelConfig.h>

#include <velmora/automl/ovex/JsonParams.h>
#include <velmora/core/Adam.h>
#include <velmora/core/ComparativeLoss.h>
#include <velmora/core/Input.h>
#include <velmora/core/ops/Activation.h>
#include <velmora/core/ops/ActivationFunction.h>
#include <velmora/core/ops/Embedding.h>
#include <velmora/core/ops/FullyConnected.h>
#include <velmora/core/ops/LayerNorm.h>
#include <velmora/core/ops/RobeZ.h>
#include <velmora/core/sampling/DWTASamplingConfig.h>
#include <velmora/core/sampling/RandomSamplingConfig.h>
#include <velmora/utils/QuotedText.h>
#include <velmora/utils/Random.h>

#include <nlohmann/json.hpp>

#include <limits>
#include <optional>
#include <stdexcept>

namespace velmora::automl::ovex {

using nlohmann::json;
using tovel::ComputationPtr;

namespace {

// The reference points into the registry, so it is good only until that entry is replaced or the
// registry is destroyed; the callers copy it into a pointer of their own.
const ComputationPtr& lookUpNode(const NodeRegistry& registry,
                                 const std::string& name) {
  auto found = registry.find(name);
  if (found == registry.end()) {
    throw std::invalid_argument("Could not find node " + quotedText(name) +
                                ".");
  }
  return found->second;
}

bool useBias(const json& node, const OptionMap& params) {
  // An absent key means a bias is used; a present one must still be a boolean or a reference to
  // one.
  return node.contains("use_bias") ? getBoolParam(node, "use_bias", params)
                                   : true;
}

using NodeBuilder = ComputationPtr (*)(const json&, const OptionMap&,
                                       const NodeRegistry&);

NodeBuilder nodeBuilder(const std::string& type) {
  // Types are compared exactly, so "Embedding" is refused, unlike loss names, which ignore case. A
  // new node type needs a builder with the NodeBuilder signature and a line here.
  if (type == "fully_connected") return &buildFullyConnectedNode;
  if (type == "embedding") return &buildEmbeddingNode;
  if (type == "robez") return &buildRobeZNode;
  if (type == "layernorm") return &buildLayerNormNode;
  if (type == "activation") return &buildActivationNode;
  throw std::invalid_argument("Found unsupported node type " +
                              quotedText(type) + ".");
}

tovel::LossPtr buildLoss(const json& config, const ComputationPtr& output,
                         const ComputationPtr& labels) {
  std::string loss = getString(config, "loss");
  // The lowered copy serves the comparison, while the error below quotes the name as configured.
  std::string lowered = tovel::lowerAscii(loss);
  if (lowered == "categoricalcrossentropyloss") {
    return tovel::CategoricalCrossEntropy::make(output, labels);
  }
  if (lowered == "binarycrossentropyloss") {
    return tovel::BinaryCrossEntropy::make(output, labels);
  }
  throw std::invalid_argument("Invalid loss function " + quotedText(loss) +
                              " provided in model config.");
}

}  // namespace

tovel::ModelPtr buildModelFromJson(const json& config, const OptionMap& params,
                                   const std::vector<uint32_t>& input_dims,
                                   bool mach) {
  NodeRegistry registry;
  tovel::ComputationList inputs = buildInputs(config, input_dims, registry);

  // List order is build order: a node placed before its predecessor fails in lookUpNode, because
  // nothing is sorted or deferred.
  for (const json& node : getArray(config, "nodes")) {
    if (!node.is_object()) {
      throw std::invalid_argument("Node config must be an json object.");
    }
    std::string name = getString(node, "name");
    std::string type = getString(node, "type");
    // The right side runs before the entry is created, so a node that names itself as predecessor
    // finds either an earlier entry of that name or none, not a null one.
    registry[name] = nodeBuilder(type)(node, params, registry);
  }

  ComputationPtr output = lookUpNode(registry, getString(config, "output"));
  // The label input takes its size from the output, so a 500-wide output gets labels of dimension
  // 500 without any configuration of its own.
  ComputationPtr labels = tovel::Input::make(output->dim());
  tovel::LossPtr loss = buildLoss(config, output, labels);

  tovel::ComputationList extra_labels;
  // The loss above is already bound to the first label, so this one reaches the model just as an
  // extra label. It is the second label that mach::metrics counts on.
  if (mach) {
    extra_labels.push_back(
        tovel::Input::make(std::numeric_limits<uint32_t>::max()));
  }
  return tovel::Model::make(std::move(inputs), {output}, {loss},
                            std::move(extra_labels),
                            tovel::AdamFactory::make(0.9f, 0.999f, 1e-7f));
}

tovel::ComputationList buildInputs(const json& config,
                                   const std::vector<uint32_t>& input_dims,
                                   NodeRegistry& registry) {
  json names = getArray(config, "inputs");
  // Names and dimensions are paired by position, so the equal count also keeps names[i] below
  // within the array.
  if (names.size() != input_dims.size()) {
    throw std::invalid_argument(
        "Expected inputs to be an array of input names of equal size to the "
        "number of input dims provided to the model.");
  }
  tovel::ComputationList inputs;
  for (size_t i = 0; i < input_dims.size(); i++) {
    inputs.push_back(tovel::Input::make(input_dims[i]));
    if (!names[i].is_string()) {
      throw std::invalid_argument("Expect inputs to be an array of strings.");
    }
    // Registers the same computation that goes into the returned list, so nodes that name this
    // input are connected to the model's actual input.
    registry[names[i].get<std::string>()] = inputs.back();
  }
  return inputs;
}

ComputationPtr buildFullyConnectedNode(const json& node,
                                       const OptionMap& params,
                                       const NodeRegistry& registry) {
  // The parameters are read in separate statements so that, when several are wrong, the first in
  // this order is the one reported; as function arguments their order would be unspecified.
  uint32_t dim = getIntegerParam(node, "dim", params);
  // A literal sparsity needs a fraction or exponent: 1.0 is accepted, 1 is refused.
  float sparsity = getFloatParam(node, "sparsity", params);
  std::string activation = getStringParam(node, "activation", params);
  // May be null, which leaves the choice of sampling to the layer.
  tovel::SamplingConfigPtr sampling = getSamplingConfig(node, params);
  ComputationPtr predecessor = getPredecessor(node, registry);
  bool use_bias = useBias(node, params);

  return tovel::FullyConnected::make(dim, predecessor->dim(), sparsity,
                                     activation, sampling, use_bias,
                                     /* rebuild_hash_tables= */ 4,
                                     /* reconstruct_hash_functions= */ 100)
      ->apply(predecessor);
}

ComputationPtr buildEmbeddingNode(const json& node, const OptionMap& params,
                                  const NodeRegistry& registry) {
  uint32_t dim = getIntegerParam(node, "dim", params);
  std::string activation = getStringParam(node, "activation", params);
  ComputationPtr predecessor = getPredecessor(node, registry);
  bool use_bias = useBias(node, params);

  return tovel::Embedding::make(dim, predecessor->dim(), activation, use_bias)
      ->apply(predecessor);
}

ComputationPtr buildRobeZNode(const json& node, const OptionMap& params,
                              const NodeRegistry& registry) {
  uint32_t num_lookups = getIntegerParam(node, "num_embedding_lookups", params);
  uint32_t lookup_size = getIntegerParam(node, "lookup_size", params);
  uint32_t log_block_size =
      getIntegerParam(node, "log_embedding_block_size", params);
  std::string reduction = getStringParam(node, "reduction", params);
  // Stays empty when the key is absent, so RobeZ can tell "not given" from a given number.
  std::optional<uint64_t> tokens_per_input;
  if (node.contains("num_tokens_per_input")) {
    tokens_per_input = getIntegerParam(node, "num_tokens_per_input", params);
  }
  ComputationPtr predecessor = getPredecessor(node, registry);

  // The last argument is drawn anew for each node built, so two nodes with equal settings do not
  // share one fixed value from the configuration.
  return tovel::RobeZ::make(num_lookups, lookup_size, log_block_size, reduction,
                            tokens_per_input,
                            /* update_chunk_size= */ 4, randomEngineDraw())
      ->apply(predecessor);
}

ComputationPtr buildLayerNormNode(const json& node, const OptionMap& params,
                                  const NodeRegistry& registry) {
  (void)params;
  // The options go unused; the parameter is there so the function fits NodeBuilder.
  return tovel::LayerNorm::make()->apply(getPredecessor(node, registry));
}

ComputationPtr buildActivationNode(const json& node, const OptionMap& params,
                                   const NodeRegistry& registry) {
  (void)params;
  ComputationPtr predecessor = getPredecessor(node, registry);
  // Read as a literal, so a "param_name" object is not resolved here, unlike the activation of the
  // other builders. Case is ignored, and the error below shows the lowered text.
  std::string activation = tovel::lowerAscii(getString(node, "activation"));
  if (activation == "relu") {
    return tovel::Activation<tovel::ReluImpl>::make()->apply(predecessor);
  }
  if (activation == "tanh") {
    return tovel::Activation<tovel::TanhImpl>::make()->apply(predecessor);
  }
  throw std::invalid_argument("Invalid activation type " +
                              quotedText(activation) +
                              ". Please use 'relu' or 'tanh'.");
}

tovel::SamplingConfigPtr getSamplingConfig(const json& node,
                                           const OptionMap& params) {
  if (!node.is_object() || !node.contains("sampling_config")) {
    return nullptr;
  }
  const json& config = node.at("sampling_config");
  if (config.is_string()) {
    // The names are matched with their case; "Random" falls through both tests to the error at the
    // end, as does a value that is neither string nor object.
    const auto& name = config.get_ref<const std::string&>();
    if (name == "random") {
      return std::make_shared<tovel::RandomSamplingConfig>();
    }
    if (name == "experimental_autotune") {
      // Both values come from the layer's own node, not from the sampling config, so the tuning
      // uses the same dimension and sparsity that buildFullyConnectedNode passes to the layer.
      uint32_t dim = getIntegerParam(node, "dim", params);
      float sparsity = getFloatParam(node, "sparsity", params);
      return tovel::DWTASamplingConfig::experimentalAutotune(dim, sparsity);
    }
  } else if (config.is_object()) {
    // Read one by one: the order of reading is the order of the errors.
    uint32_t num_tables = getIntegerParam(config, "num_tables", params);
    uint32_t hashes_per_table =
        getIntegerParam(config, "hashes_per_table", params);
    uint32_t range_pow = getIntegerParam(config, "range_pow", params);
    uint32_t binsize = getIntegerParam(config, "binsize", params);
    uint32_t reservoir_size = getIntegerParam(config, "reservoir_size", params);
    uint32_t permutations = getIntegerParam(config, "permutations", params);
    return std::make_shared<tovel::DWTASamplingConfig>(
        num_tables, hashes_per_table, range_pow, binsize, reservoir_size,
        permutations);
  }
  throw std::invalid_argument(
      "Parameter 'sampling_config' must be a string 'random' indicating "
      "random sampling is used, or a string 'experimental_autotune' "
      "indicating experimental DWTA autotuner is used, or an object providing "
      "sampling parameters.");
}

ComputationPtr getPredecessor(const json& node, const NodeRegistry& registry) {
  return lookUpNode(registry, getString(node, "predecessor"));
}

}  // namespace velmora::automl::ovex
