#pragma once

#include <velmora/core/Model.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velmora::tovel {
class FullyConnected;
}  // namespace velmora::tovel

namespace velmora::automl::ovex {

class OptionMap;

// The single-output network of a backend: from the configuration file when a
// path is given (no option is read then), else the default network shaped by
// the options.
tovel::ModelPtr buildModel(uint32_t input_dim, uint32_t output_dim,
                           const OptionMap& options,
                           const std::optional<std::string>& model_config,
                           bool use_sigmoid_bce, bool mach);

// Input, embedding, optional layer norm, output layer, one cross-entropy
// loss; with `mach` an extra label input of the largest 32-bit dimension.
tovel::ModelPtr defaultModel(uint32_t input_dim, uint32_t hidden_dim,
                             uint32_t output_dim, bool use_sigmoid_bce,
                             bool use_tanh, bool hidden_bias, bool output_bias,
                             bool mach, bool normalize_embeddings);

// Refuses a layer width of 0 ("input dimension", "output dimension", ...):
// such a model builds and saves, but its saved form cannot be read.
void checkModelDimension(uint32_t dim, const char* which);

// Output-layer sparsity for an output dimension: dense below 450, sparser as
// the output widens.
float autotuneSparsity(uint32_t output_dim);

// Throws unless `replacement` has the same inputs, one output as wide as the
// current first output, and the same labels.
void verifyCanSetModel(const tovel::ModelPtr& current,
                       const tovel::ModelPtr& replacement);

// True for a single output computed by a softmax fully connected layer.
bool hasSoftmaxOutput(const tovel::ModelPtr& model);

// The output layer when the model's one output is a fully connected layer,
// else null.
std::shared_ptr<tovel::FullyConnected> singleFullyConnectedOutput(
    const tovel::ModelPtr& model);

// set_output_sparsity of a classifier: sets the sparsity of its output layer,
// refusing a model whose one output is no fully connected layer.
void setOutputLayerSparsity(const tovel::ModelPtr& model, float sparsity,
                            bool rebuild_hash_tables);

// The network of a model configuration file, whose user parameters hold only
// "output_dim"; its first output must be `output_dim` wide.
tovel::ModelPtr modelFromConfigFile(const std::vector<uint32_t>& input_dims,
                                    uint32_t output_dim,
                                    const std::string& model_config, bool mach);

}  // namespace velmora::automl::ovex
