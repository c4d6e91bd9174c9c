/*
 * Scores one sample of an output computation against its labels and writes the gradients that
 * backpropagation starts from. The base class walks the neurons, pairing the two sides by neuron
 * id whether each is dense or sparse, and asks a virtual function for the value at each pair. The
 * two cross entropies supply those functions and share one gradient expression, differing in their
 * loss value. Both tensors must be allocated before a sample is read.
 */
#include <velmora/core/ComparativeLoss.h>

// clang-format off
#include <velmora/archive/BinaryArchives.h>
#include <cereal/types/memory.hpp>
#include <cereal/types/polymorphic.hpp>
// clang-format on

#include <velmora/core/PairWalk.h>

#include <cmath>
#include <stdexcept>
#include <string>

namespace velmora::tovel {

ComparativeLoss::ComparativeLoss(ComputationPtr output, ComputationPtr labels)
    : _output(std::move(output)), _labels(std::move(labels)) {
  checkShapes();
}

// The null test comes first because the dimension test dereferences both pointers. After a binary
// load it also catches a null pointer that the archive itself held.
void ComparativeLoss::checkShapes() const {
  if (!_output || !_labels) {
    throw std::invalid_argument("Comparative loss needs an output and labels.");
  }
  if (_output->dim() != _labels->dim()) {
    throw std::invalid_argument(
        "Cannot have comparative loss between output of dimension " +
        std::to_string(_output->dim()) + " and labels of dimension " +
        std::to_string(_labels->dim()) + ".");
  }
}

void ComparativeLoss::gradients(uint32_t index_in_batch,
                                uint32_t batch_size) const {
  TovelVector& output = _output->tensor()->getVector(index_in_batch);
  const TovelVector& labels = _labels->tensor()->getVector(index_in_batch);
  // A sample with no active neurons passes even without gradients, since nothing would be written
  // for it.
  if (!output.hasGradients() && output.len > 0) {
    throw std::runtime_error(
        "Cannot write loss gradients into an output without gradients.");
  }
  bool dense = output.isDense();
  if (dense && !labels.isDense()) {
    // Every position takes the gradient of label 0, then each label's
    // position its own. Walking the labels backwards leaves a repeated id
    // with its first value, the one a lookup finds.
    gradientsAtZeroLabel(output.activations, output.gradients, output.len,
                         batch_size);
    // With label ids {3, 3} and values {0.5, 0.2}, index 1 writes the gradient for 0.2 and index 0
    // then overwrites it with the one for 0.5. The decrement sits in the condition because the
    // index is unsigned: with no labels the test fails at once instead of wrapping round.
    for (uint32_t i = labels.len; i-- > 0;) {
      uint32_t neuron = labels.active_neurons[i];
      // In a dense output the neuron id is also the array position, so an id at or past the length
      // would write outside the gradients.
      if (neuron < output.len) {
        output.gradients[neuron] = singleGradient(
            output.activations[neuron], labels.activations[i], batch_size);
      }
    }
    return;
  }
  // Handles a sparse output with either kind of labels, and dense against dense. The label is
  // looked up by neuron id, but activations and gradients are indexed by position: if a sparse
  // output's position 0 holds neuron 7, label 7 decides gradients[0].
  for (uint32_t p = 0; p < output.len; p++) {
    uint32_t neuron = dense ? p : output.active_neurons[p];
    float label = labels.findActiveNeuronChecked(neuron).activation;
    output.gradients[p] =
        singleGradient(output.activations[p], label, batch_size);
  }
}

// An override must give the same values as singleGradient with label 0, because gradients() mixes
// the two within one row: this fills the row and singleGradient then replaces the labelled
// positions.
void ComparativeLoss::gradientsAtZeroLabel(const float* activations,
                                           float* gradients, uint32_t len,
                                           uint32_t batch_size) const {
  for (uint32_t p = 0; p < len; p++) {
    gradients[p] = singleGradient(activations[p], 0.0f, batch_size);
  }
}

namespace {

// The descent gradient against label 0 over a row, vectorised.
void descentGradientsAtZeroLabel(const float* activations, float* gradients,
                                 uint32_t len, uint32_t batch_size) {
#pragma omp simd
  for (uint32_t p = 0; p < len; p++) {
    gradients[p] = descentGradient(activations[p], 0.0f, batch_size);
  }
}

}  // namespace

float ComparativeLoss::loss(uint32_t index_in_batch) const {
  const TovelVector& output = _output->tensor()->getVector(index_in_batch);
  const TovelVector& labels = _labels->tensor()->getVector(index_in_batch);
  // The sum covers one sample and is not divided by the batch size, whereas the gradient functions
  // are handed the batch size.
  float sum = 0.0f;
  pairWalk(output, labels,
           [&](float a, auto, float y, auto) { sum += singleLoss(a, y); });
  return sum;
}

ar::ConstArchivePtr ComparativeLoss::comparativeArchive(
    const std::string& type) const {
  // Only the names of the two computations are stored, so both must have been named by then;
  // name() throws for an unnamed one. Reading back finds them by name among the given
  // computations.
  auto map = ar::Map::make();
  map->set("type", ar::value(type));
  map->set("output", ar::value(_output->name()));
  map->set("labels", ar::value(_labels->name()));
  return map;
}

void ComparativeLoss::save(ar::BinaryOutputArchive& archive) const {
  archive(_output, _labels);
}

void ComparativeLoss::load(ar::BinaryInputArchive& archive) {
  archive(_output, _labels);
  checkShapes();
}

namespace {
// Bounds that keep the logarithms finite. An activation of 0 is raised to the lower one, which
// caps -log(a) at about 13.8; the upper one keeps 1 - a above zero in the binary loss.
constexpr float kMinActivation = 1e-6f;
constexpr float kMaxActivation = 0.999999f;
}  // namespace

std::shared_ptr<CategoricalCrossEntropy> CategoricalCrossEntropy::make(
    ComputationPtr activations, ComputationPtr labels) {
  return std::make_shared<CategoricalCrossEntropy>(std::move(activations),
                                                   std::move(labels));
}

float CategoricalCrossEntropy::singleLoss(float activation, float label) const {
  // A zero label contributes nothing whatever the activation, so the logarithm is skipped.
  if (label == 0.0f) {
    return 0.0f;
  }
  // Only the low end needs a bound here, as log(1) is simply 0. With label 1, an activation of 0.5
  // costs about 0.69 and one of 0 about 13.8.
  float a = activation < kMinActivation ? kMinActivation : activation;
  return -label * std::log(a);
}

float CategoricalCrossEntropy::singleGradient(float activation, float label,
                                              uint32_t batch_size) const {
  return descentGradient(activation, label, batch_size);
}

void CategoricalCrossEntropy::gradientsAtZeroLabel(const float* activations,
                                                   float* gradients,
                                                   uint32_t len,
                                                   uint32_t batch_size) const {
  descentGradientsAtZeroLabel(activations, gradients, len, batch_size);
}

ar::ConstArchivePtr CategoricalCrossEntropy::toArchive() const {
  return comparativeArchive("categorical_cross_entropy");
}

std::shared_ptr<CategoricalCrossEntropy> CategoricalCrossEntropy::fromArchive(
    const ar::Archive& archive, const ComputationMap& computations) {
  return comparativeFromArchive<CategoricalCrossEntropy>(
      archive, computations, "categorical_cross_entropy");
}

std::shared_ptr<BinaryCrossEntropy> BinaryCrossEntropy::make(
    ComputationPtr activations, ComputationPtr labels) {
  return std::make_shared<BinaryCrossEntropy>(std::move(activations),
                                              std::move(labels));
}

// Both ends are bounded because both log(a) and log(1 - a) are taken, even where one is multiplied
// by zero: 0 times an infinite logarithm would be NaN. With label 0 and activation 1, a becomes
// 0.999999 and the loss is about 13.8.
float BinaryCrossEntropy::singleLoss(float activation, float label) const {
  float a = activation;
  if (a < kMinActivation) {
    a = kMinActivation;
  } else if (a > kMaxActivation) {
    a = kMaxActivation;
  }
  return (label - 1.0f) * std::log(1.0f - a) - label * std::log(a);
}

// Takes the raw activation, not the bounded one used for the loss value, so the bounds never alter
// training gradients.
float BinaryCrossEntropy::singleGradient(float activation, float label,
                                         uint32_t batch_size) const {
  return descentGradient(activation, label, batch_size);
}

void BinaryCrossEntropy::gradientsAtZeroLabel(const float* activations,
                                              float* gradients, uint32_t len,
                                              uint32_t batch_size) const {
  descentGradientsAtZeroLabel(activations, gradients, len, batch_size);
}

ar::ConstArchivePtr BinaryCrossEntropy::toArchive() const {
  return comparativeArchive("binary_cross_entropy");
}

std::shared_ptr<BinaryCrossEntropy> BinaryCrossEntropy::fromArchive(
    const ar::Archive& archive, const ComputationMap& computations) {
  return comparativeFromArchive<BinaryCrossEntropy>(archive, computations,
                                                    "binary_cross_entropy");
}

}  // namespace velmora::tovel

// These names are written into binary archives to identify the concrete type, so they must stay as
// they are, even though they differ from the C++ names, for existing archives to load. The
// relations below link each loss to Loss through ComparativeLoss, which lets cereal convert
// between a base pointer and the concrete type.
CEREAL_REGISTER_TYPE_WITH_NAME(
    velmora::tovel::CategoricalCrossEntropy,
    "velmora::tovel::nn::loss::CategoricalCrossEntropy")
CEREAL_REGISTER_TYPE_WITH_NAME(velmora::tovel::BinaryCrossEntropy,
                               "velmora::tovel::nn::loss::BinaryCrossEntropy")
CEREAL_REGISTER_POLYMORPHIC_RELATION(velmora::tovel::Loss,
                                     velmora::tovel::ComparativeLoss)
CEREAL_REGISTER_POLYMORPHIC_RELATION(velmora::tovel::ComparativeLoss,
                                     velmora::tovel::CategoricalCrossEntropy)
CEREAL_REGISTER_POLYMORPHIC_RELATION(velmora::tovel::ComparativeLoss,
                                     velmora::tovel::BinaryCrossEntropy)
