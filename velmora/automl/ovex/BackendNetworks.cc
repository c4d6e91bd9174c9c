/*
 * Builds the networks behind the backends and inspects or adjusts their output layer. buildModel
 * is the entry: a configuration file, when given, goes through modelFromConfigFile, otherwise
 * options are read and handed to defaultModel. Both routes refuse zero widths through
 * checkModelDimension before building anything. The remaining functions work on a finished model,
 * and those that care about its output layer first establish that there is a single output
 * computed by a fully connected operation.
 */
#include <velmora/automl/ovex/BackendNetworks.h>

#include <velmora/automl/ovex/JsonParams.h>
#include <velmora/automl/ovex/ModelConfig.h>
#include <velmora/automl/ovex/OptionMap.h>

#include <velmora/core/Adam.h>
#include <velmora/core/ComparativeLoss.h>
#include <velmora/core/Input.h>
#include <velmora/core/ops/ActivationFunction.h>
#include <velmora/core/ops/Embedding.h>
#include <velmora/core/ops/FullyConnected.h>
#include <velmora/core/ops/LayerNorm.h>

#include <nlohmann/json.hpp>

#include <array>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

namespace velmora::automl::ovex {

void checkModelDimension(uint32_t dim, const char* which) {
  if (dim == 0) {
    throw std::invalid_argument(std::string("Cannot build a model with ") +
                                which + " 0.");
  }
}

tovel::ModelPtr modelFromConfigFile(const std::vector<uint32_t>& input_dims,
                                    uint32_t output_dim,
                                    const std::string& model_config,
                                    bool mach) {
  // Widths are checked before the file is opened and outside the try block, so these messages do
  // not blame the configuration file.
  for (uint32_t input_dim : input_dims) {
    checkModelDimension(input_dim, "input dimension");
  }
  checkModelDimension(output_dim, "output dimension");
  OptionMap params{{"output_dim", output_dim}};

  auto config = parseJsonFile(model_config);

  // Building errors and the two output checks below share one handler that adds the file's name.
  // Parsing stays outside because parseJsonFile already names the path in its own message.
  try {
    auto model = buildModelFromJson(config, params, input_dims, mach);

    // Must precede the width check, since front() on an empty vector is undefined.
    if (model->outputs().empty()) {
      throw std::invalid_argument(
          "model_config builds a model without outputs.");
    }
    // Only the first output is compared. A configuration may yield further outputs, and such a
    // model later counts as having no single fully connected output.
    uint32_t built_dim = model->outputs().front()->dim();
    if (built_dim != output_dim) {
      throw std::invalid_argument(
          "Expected model with output dim " + std::to_string(output_dim) +
          ", but the model config yielded a model with output dim " +
          std::to_string(built_dim) + ".");
    }
    return model;
  } catch (...) {
    // Has to be called from inside a handler, because it rethrows the exception in flight to find
    // out its type.
    rethrowNamingConfigFile(model_config);
  }
}

tovel::ModelPtr buildModel(uint32_t input_dim, uint32_t output_dim,
                           const OptionMap& options,
                           const std::optional<std::string>& model_config,
                           bool use_sigmoid_bce, bool mach) {
  if (model_config) {
    return modelFromConfigFile({input_dim}, output_dim, *model_config, mach);
  }

  uint32_t hidden_dim =
      options.get<uint32_t>("embedding_dimension", "integer", 512);
  bool use_tanh = options.get<bool>("use_tanh", "bool", false);
  // Refused rather than ignored, so that an old setting cannot silently leave both biases at their
  // default of true. The configuration-file route has returned by now and does not reach this
  // check.
  if (options.contains("use_bias")) {
    throw std::invalid_argument(
        "Option 'use_bias' has been depreciated. Please use 'hidden_bias' or "
        "'output_bias'.");
  }
  bool hidden_bias = options.get<bool>("hidden_bias", "bool", true);
  bool output_bias = options.get<bool>("output_bias", "bool", true);
  bool normalize_embeddings =
      options.get<bool>("normalize_embeddings", "bool", false);

  return defaultModel(input_dim, hidden_dim, output_dim, use_sigmoid_bce,
                      use_tanh, hidden_bias, output_bias, mach,
                      normalize_embeddings);
}

tovel::ModelPtr defaultModel(uint32_t input_dim, uint32_t hidden_dim,
                             uint32_t output_dim, bool use_sigmoid_bce,
                             bool use_tanh, bool hidden_bias, bool output_bias,
                             bool mach, bool normalize_embeddings) {
  checkModelDimension(input_dim, "input dimension");
  checkModelDimension(hidden_dim, "embedding dimension");
  checkModelDimension(output_dim, "output dimension");
  auto input = tovel::Input::make(input_dim);

  auto hidden = tovel::Embedding::make(hidden_dim, input_dim,
                                       use_tanh ? "tanh" : "relu", hidden_bias)
                    ->apply(input);
  // Replaces `hidden`, so the output layer below is connected to the normalized values and takes
  // its input width from them.
  if (normalize_embeddings) {
    hidden = tovel::LayerNorm::make()->apply(hidden);
  }

  // Follows from the output width alone: 300 classes give a dense layer, 5000 give 0.02.
  float sparsity = autotuneSparsity(output_dim);
  auto output =
      tovel::FullyConnected::make(output_dim, hidden->dim(), sparsity,
                                  use_sigmoid_bce ? "sigmoid" : "softmax",
                                  /* sampling= */ nullptr, output_bias,
                                  /* rebuild_hash_tables= */ 4,
                                  /* reconstruct_hash_functions= */ 100)
          ->apply(hidden);

  auto labels = tovel::Input::make(output_dim);
  tovel::LossPtr loss;
  // The same flag chose the activation above. Sigmoid goes with binary cross-entropy and softmax
  // with the categorical loss, so the two choices must change together.
  if (use_sigmoid_bce) {
    loss = tovel::BinaryCrossEntropy::make(output, labels);
  } else {
    loss = tovel::CategoricalCrossEntropy::make(output, labels);
  }

  tovel::ComputationList extra_labels;
  if (mach) {
    // This input is passed to the model beside the losses and no loss reads it; its width is
    // 4294967295.
    extra_labels.push_back(
        tovel::Input::make(std::numeric_limits<uint32_t>::max()));
  }

  return tovel::Model::make({input}, {output}, {loss}, std::move(extra_labels),
                            tovel::AdamFactory::make(0.9f, 0.999f, 1e-7f));
}

float autotuneSparsity(uint32_t output_dim) {
  static constexpr std::array<std::pair<uint32_t, float>, 7> kSparsities = {{
      {450, 1.0f},
      {900, 0.2f},
      {1800, 0.1f},
      {4000, 0.05f},
      {10000, 0.02f},
      {20000, 0.01f},
      {1000000, 0.005f},
  }};
  // Bounds are exclusive and must stay in ascending order, since the first one above output_dim
  // decides: 449 gives 1.0, 450 gives 0.2, and 4000 skips its own row and gives 0.02.
  for (const auto& [bound, sparsity] : kSparsities) {
    if (output_dim < bound) {
      return sparsity;
    }
  }
  // Widths of 1000000 and more keep the last row's 0.005.
  return kSparsities.back().second;
}

void verifyCanSetModel(const tovel::ModelPtr& current,
                       const tovel::ModelPtr& replacement) {
  if (current->inputDims() != replacement->inputDims()) {
    throw std::invalid_argument("Input dim mismatch in set_model.");
  }
  // The count is tested first, so front() is not reached on a replacement without outputs.
  if (replacement->outputs().size() != 1 ||
      replacement->outputs().front()->dim() !=
          current->outputs().at(0)->dim()) {
    throw std::invalid_argument("Output dim mismatch in set_model.");
  }
  if (current->labelDims() != replacement->labelDims()) {
    throw std::invalid_argument("Label dim mismatch in set_model.");
  }
}

std::shared_ptr<tovel::FullyConnected> singleFullyConnectedOutput(
    const tovel::ModelPtr& model) {
  const auto& outputs = model->outputs();
  // Null stands for two cases, a count other than one and an output made by another kind of
  // operation; the cast below covers the second. Callers must test the result.
  if (outputs.size() != 1) {
    return nullptr;
  }
  return std::dynamic_pointer_cast<tovel::FullyConnected>(
      outputs.front()->op());
}

void setOutputLayerSparsity(const tovel::ModelPtr& model, float sparsity,
                            bool rebuild_hash_tables) {
  auto layer = singleFullyConnectedOutput(model);
  // Without this test a model with several outputs, or one ending in another operation, would be
  // dereferenced as null below.
  if (!layer) {
    throw std::runtime_error(
        "The method is only supported for classifiers that have a single "
        "fully connected layer output.");
  }
  layer->setSparsity(sparsity, rebuild_hash_tables,
                     /* experimental_autotune= */ false);
}

bool hasSoftmaxOutput(const tovel::ModelPtr& model) {
  const auto& outputs = model->outputs();
  // An empty output list is an error here, whereas singleFullyConnectedOutput answers it with
  // null. Several outputs simply count as not softmax.
  if (outputs.empty()) {
    throw std::invalid_argument("The model has no outputs.");
  }
  if (outputs.size() > 1) {
    return false;
  }
  auto fc = std::dynamic_pointer_cast<tovel::FullyConnected>(
      outputs.front()->op());
  // The null test must come first, as the cast fails for any other operation.
  return fc && fc->kernel()->activation() == tovel::ActivationFunction::Softmax;
}

}  // namespace velmora::automl::ovex
