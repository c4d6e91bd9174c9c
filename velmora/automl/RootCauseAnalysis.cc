/*
 * Explains a prediction by sending the loss of a one-hot label back to the input and reading the
 * gradient at each input entry. explainSample runs the whole path: it featurizes the sample, gets
 * gradients for a chosen or predicted neuron, ranks and scales them, then replays the input
 * transformation to turn feature ids into text. The tensor functions beneath it check shapes and
 * ids before any values are copied or indexed. The gradients land in a copy of the input, so the
 * caller's tensors are not written.
 */
#include <velmora/automl/RootCauseAnalysis.h>

#include <velmora/automl/ReservedColumns.h>
#include <velmora/data/ExplanationMap.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

namespace velmora::automl::rca {

namespace {

// Must run before the code that takes front() of the dimension lists, which would be undefined on
// an empty list.
void checkSingleInputAndOutput(const tovel::Model& model) {
  if (model.inputDims().size() != 1 || model.outputs().size() != 1) {
    throw std::invalid_argument(
        "RCA is only supported for models with a single input and output.");
  }
}

// The label tensor can only hold ids below its dimension.
void checkNeuron(const tovel::Model& model, uint32_t neuron) {
  // A model without label dimensions counts as dimension 0, so every neuron is refused.
  auto dims = model.labelDims();
  uint32_t dim = dims.empty() ? 0 : dims.front();
  if (neuron >= dim) {
    throw std::invalid_argument(
        "Cannot explain neuron " + std::to_string(neuron) +
        " of an output with dimension " + std::to_string(dim) + ".");
  }
}

// A sparse row with at least as many entries as the input has positions is
// copied as a dense row, which has no ids; its gradients are read back at
// the row's own ids so the caller still sees one gradient per entry.
Explanation explain(const tovel::ModelPtr& model,
                    const tovel::TensorList& inputs,
                    std::optional<uint32_t> neuron) {
  checkSingleInputAndOutput(*model);
  auto input = inputToTensor(inputs, model->inputDims().front());
  // Without a chosen neuron, a forward pass with sparsity off computes the outputs and the one
  // with the highest activation is explained.
  if (!neuron) {
    auto outputs = model->forward({input}, /* use_sparsity= */ false);
    neuron = outputs.front()->getVector(0).getHighestActivationId();
  }
  auto result = inputGradients(model, input, *neuron);

  // This is the caller's row, not the copy, so it still has its ids when the copy became dense.
  const auto& row = inputs.front()->getVector(0);
  if (!row.isDense() && !result.indices) {
    std::vector<float> gathered(row.len);
    for (uint32_t i = 0; i < row.len; i++) {
      // With ids [2, 2, 0] and dense gradients [a, b, c] this gathers [c, c, a]: a repeated id
      // gets the gradient of its shared position once per entry.
      gathered[i] = result.gradients[row.active_neurons[i]];
    }
    result.indices.emplace(row.active_neurons, row.active_neurons + row.len);
    result.gradients = std::move(gathered);
  }
  return result;
}

}  // namespace

Explanation explainPrediction(const tovel::ModelPtr& model,
                              const tovel::TensorList& inputs) {
  return explain(model, inputs, std::nullopt);
}

Explanation explainNeuron(const tovel::ModelPtr& model,
                          const tovel::TensorList& inputs, uint32_t neuron) {
  // Both checks come before the input is copied, so an unsuitable model or neuron is reported
  // ahead of a badly shaped input.
  checkSingleInputAndOutput(*model);
  checkNeuron(*model, neuron);
  return explain(model, inputs, neuron);
}

tovel::TensorPtr inputToTensor(const tovel::TensorList& inputs,
                               uint32_t input_dim) {
  // Tested first because the rest of the function reads row 0 of the first tensor and no other.
  if (inputs.size() != 1 || inputs.front()->batchSize() != 1) {
    throw std::invalid_argument(
        "RCA is only supported for single inputs and batch size 1.");
  }
  const auto& row = inputs.front()->getVector(0);

  if (row.isDense()) {
    if (row.len != input_dim) {
      throw std::invalid_argument(
          "Expected a dense input of dimension " + std::to_string(input_dim) +
          " but received one of dimension " + std::to_string(row.len) + ".");
    }
    auto tensor = tovel::Tensor::dense(1, input_dim);
    std::copy(row.activations, row.activations + row.len,
              tensor->getVector(0).activations);
    return tensor;
  }

  // Every id is checked before the copy is made, since the dense branch below uses ids as array
  // positions and a larger one would write past the row.
  for (uint32_t i = 0; i < row.len; i++) {
    uint32_t id = row.active_neurons[i];
    if (id >= input_dim) {
      throw std::invalid_argument("Recieved input index " + std::to_string(id) +
                                  " for input with dimension " +
                                  std::to_string(input_dim) + ".");
    }
  }
  auto tensor = tovel::Tensor::make(1, input_dim, row.len);
  auto& copy = tensor->getVector(0);
  // The zero fill has to come first because the loop adds to what is there. With dimension 3, ids
  // [2, 2, 0] and values [1, 0.5, 4], the row becomes [4, 0, 1.5].
  if (copy.isDense()) {
    // Repeated ids add up, as they do in every layer that reads the row.
    std::fill(copy.activations, copy.activations + copy.len, 0.0f);
    for (uint32_t i = 0; i < row.len; i++) {
      copy.activations[row.active_neurons[i]] += row.activations[i];
    }
    return tensor;
  }
  std::copy(row.active_neurons, row.active_neurons + row.len,
            copy.active_neurons);
  std::copy(row.activations, row.activations + row.len, copy.activations);
  return tensor;
}

Explanation inputGradients(const tovel::ModelPtr& model,
                           const tovel::TensorPtr& input, uint32_t neuron) {
  checkNeuron(*model, neuron);
  auto label = tovel::Tensor::make(1, model->labelDims().front(), 1);
  auto& label_row = label->getVector(0);
  // A label with room for one entry comes back dense when the output has dimension 1, so both
  // layouts are handled; either way the chosen neuron gets 1 and nothing else does.
  if (label_row.isDense()) {
    std::fill(label_row.activations, label_row.activations + label_row.len,
              0.0f);
    label_row.activations[neuron] = 1.0f;
  } else {
    label_row.active_neurons[0] = neuron;
    label_row.activations[0] = 1.0f;
  }

  model->inputGradientsPass({input}, {label});

  // Read after the pass, which leaves the gradients in the input tensor itself.
  const auto& row = input->getVector(0);
  Explanation result;
  if (!row.isDense()) {
    result.indices.emplace(row.active_neurons, row.active_neurons + row.len);
  }
  result.gradients.assign(row.gradients, row.gradients + row.len);
  return result;
}

std::vector<std::pair<std::string, float>> explainSample(
    Featurizer& featurizer, const tovel::ModelPtr& model,
    const MapInput& sample, std::optional<uint32_t> neuron) {
  auto inputs = featurizer.featurizeInput(sample);
  auto result = neuron ? explainNeuron(model, inputs, *neuron)
                       : explainPrediction(model, inputs);

  std::vector<std::pair<float, uint32_t>> pairs;
  pairs.reserve(result.gradients.size());
  for (size_t i = 0; i < result.gradients.size(); i++) {
    // A dense row has no ids, so the position serves as the feature index.
    uint32_t index =
        result.indices ? (*result.indices)[i] : static_cast<uint32_t>(i);
    pairs.emplace_back(result.gradients[i], index);
  }
  // Sorts by size regardless of sign; entries of equal size come out in no particular order.
  std::sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) {
    return std::abs(a.first) > std::abs(b.first);
  });

  float total = 0.0f;
  for (const auto& [gradient, index] : pairs) {
    total += std::abs(gradient);
  }
  // Also guards the division below, since gradients that are all zero give a total of zero.
  if (pairs.empty() || total == 0.0f) {
    throw std::invalid_argument(
        "The model has not learned enough to give explanations. Try "
        "decreasing the learning rate.");
  }

  auto columns = data::ColumnMap::fromSample(sample);
  if (columns.numRows() != 1) {
    throw std::invalid_argument(
        "Can only call explain on column maps with a single row.");
  }
  // The transformation featurizeInput ran, which leaves the temporal
  // history as it was.
  data::ExplanationMap explanations(columns);
  featurizer.constInputTransform()->buildExplanationMap(
      columns, *featurizer.state(), explanations);

  std::vector<std::pair<std::string, float>> weighted;
  weighted.reserve(pairs.size());
  // Signs survive the scaling: gradients 3 and -1 have a total of 4 and become 0.75 and -0.25, so
  // the absolute weights add up to about 1.
  float scale = 1.0f / total;
  // The indices came from the featurized sample, so they can be looked up in the explanations
  // recorded for the featurized index column.
  for (const auto& [gradient, index] : pairs) {
    weighted.emplace_back(explanations.explain(kFeaturizedIndices, index),
                          gradient * scale);
  }
  return weighted;
}

}  // namespace velmora::automl::rca
