#pragma once

#include <velmora/automl/Featurizer.h>
#include <velmora/core/Model.h>
#include <velmora/core/Tensor.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velmora::automl::rca {

// The gradients a model's loss sends back to each entry of one input row.
struct Explanation {
  // The row's ids, in the row's order; only for a sparse row.
  std::optional<std::vector<uint32_t>> indices;
  // One per entry of the row (per position of a dense row).
  std::vector<float> gradients;
};

// For the neuron the model itself predicts for the sample.
Explanation explainPrediction(const tovel::ModelPtr& model,
                              const tovel::TensorList& inputs);

// For a chosen output neuron.
Explanation explainNeuron(const tovel::ModelPtr& model,
                          const tovel::TensorList& inputs, uint32_t neuron);

// A private copy of the single sample, with gradient storage.
tovel::TensorPtr inputToTensor(const tovel::TensorList& inputs,
                               uint32_t input_dim);

// One training pass with a one-hot label on `neuron` that leaves the model as
// it was (Model::inputGradientsPass) and the input with its gradients.
Explanation inputGradients(const tovel::ModelPtr& model,
                           const tovel::TensorPtr& input, uint32_t neuron);

// One (text, weight) pair per feature of the featurized sample, by
// decreasing absolute gradient: the text names the column and value that
// produced the feature, the weight is its gradient over the sum of absolute
// gradients. For `neuron`, or the predicted one when absent.
std::vector<std::pair<std::string, float>> explainSample(
    Featurizer& featurizer, const tovel::ModelPtr& model,
    const MapInput& sample, std::optional<uint32_t> neuron);

}  // namespace velmora::automl::rca
