/*
 * Scores pairs of outputs by their Euclidean distance and writes the gradients that move them.
 * Construction and loading both finish with checkSettings(), so the rest can rely on non-null
 * computations, a positive cutoff and outputs of equal dimension. For one sample, loss() and
 * gradients() take the label y and the squared distance from the same two helpers, then weigh a
 * pulling term by y and a pushing term by 1 - y. The archive map refers to computations by name,
 * while save() and load() carry the computations themselves.
 */
#include <velmora/core/EuclideanContrastive.h>

// clang-format off
#include <velmora/archive/BinaryArchives.h>
#include <cereal/types/memory.hpp>
#include <cereal/types/polymorphic.hpp>
// clang-format on

#include <velmora/core/PairWalk.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

namespace velmora::tovel {

EuclideanContrastive::EuclideanContrastive(ComputationPtr output_1,
                                           ComputationPtr output_2,
                                           ComputationPtr labels,
                                           float dissimilar_cutoff_distance)
    : _output_1(std::move(output_1)),
      _output_2(std::move(output_2)),
      _labels(std::move(labels)),
      _dissimilar_cutoff_distance(dissimilar_cutoff_distance) {
  checkSettings();
}

void EuclideanContrastive::checkSettings() const {
  // This has to come first, because the checks after it dereference the three pointers. An archive
  // can hold null pointers too, which is why load() ends here as well.
  if (!_output_1 || !_output_2 || !_labels) {
    throw std::invalid_argument(
        "Contrastive loss needs two outputs and labels.");
  }
  if (_dissimilar_cutoff_distance <= 0) {
    throw std::invalid_argument(
        "The cutoff margin for the distance between dissimilar points must be "
        "greater than 0.");
  }
  // label() reads one value from a row's first activation, so wider labels have no meaning here.
  if (_labels->dim() != 1) {
    throw std::invalid_argument(
        "The dimension of the labels for contrastive loss must equal 1, but "
        "found labels with dimension " +
        std::to_string(_labels->dim()));
  }
  if (_output_1->dim() != _output_2->dim()) {
    throw std::invalid_argument(
        "The dimension of the both outputs for contrastive loss must be the "
        "same, but found output 1 with dimension " +
        std::to_string(_output_1->dim()) + " and output 2 with dimension " +
        std::to_string(_output_2->dim()));
  }
}

std::shared_ptr<EuclideanContrastive> EuclideanContrastive::make(
    ComputationPtr output_1, ComputationPtr output_2, ComputationPtr labels,
    float dissimilar_cutoff_distance) {
  return std::make_shared<EuclideanContrastive>(
      std::move(output_1), std::move(output_2), std::move(labels),
      dissimilar_cutoff_distance);
}

float EuclideanContrastive::label(uint32_t index_in_batch) const {
  const TovelVector& labels = _labels->tensor()->getVector(index_in_batch);
  // An empty label vector carries no label; refuse it rather than read past
  // its end.
  if (labels.len == 0) {
    throw std::invalid_argument(
        "Expected a label for contrastive loss but found an empty label "
        "vector.");
  }
  return labels.activations[0];
}

// Sums (v1 - v2)^2 over the pairs that pairWalk hands out: rows (1, 2) and (4, 6) give 9 + 16 =
// 25. The root is left to the callers, since loss() also needs the squared value.
float EuclideanContrastive::squaredDistance(uint32_t index_in_batch) const {
  const TovelVector& x1 = _output_1->tensor()->getVector(index_in_batch);
  const TovelVector& x2 = _output_2->tensor()->getVector(index_in_batch);
  float d2 = 0.0f;
  pairWalk(x1, x2, [&](float v1, auto, float v2, auto) {
    float diff = v1 - v2;
    d2 += diff * diff;
  });
  return d2;
}

float EuclideanContrastive::loss(uint32_t index_in_batch) const {
  float y = label(index_in_batch);
  float d2 = squaredDistance(index_in_batch);
  if (d2 == 0.0f) {
    return 0.0f;
  }
  float d = std::sqrt(d2);
  // With a cutoff of 6 and d = 5, h is 1: label 1 costs 25 / 2 = 12.5 and label 0 costs 1. With a
  // cutoff of 4, h is held at 0, so a dissimilar pair that is already far enough apart costs
  // nothing.
  float h = std::max(_dissimilar_cutoff_distance - d, 0.0f);
  double similar = static_cast<double>(y) * (static_cast<double>(d2) / 2.0);
  double dissimilar = static_cast<double>(h * h * (1.0f - y));
  return static_cast<float>(similar + dissimilar);
}

void EuclideanContrastive::gradients(uint32_t index_in_batch,
                                     uint32_t batch_size) const {
  float y = label(index_in_batch);
  float d = std::sqrt(squaredDistance(index_in_batch));
  // Points that coincide give no direction to move in, and the factor below divides by d, so such
  // a sample adds no gradient.
  if (d == 0.0f) {
    return;
  }
  float h = std::max(_dissimilar_cutoff_distance - d, 0.0f);
  // The sign of k decides between pulling and pushing. Label 1 gives 1 / batch_size; label 0 with
  // a cutoff of 6, d = 5 and a batch of 2 gives (0 + 1 * -1 / 5) / 2 = -0.1. For v1 = 1 and v2 = 4
  // that makes delta 0.3, so v1 is sent down and v2 up, away from each other.
  float k = (y + h * (y - 1.0f) / d) / static_cast<float>(batch_size);

  TovelVector& x1 = _output_1->tensor()->getVector(index_in_batch);
  TovelVector& x2 = _output_2->tensor()->getVector(index_in_batch);
  // A row without active values has no slot to write, so missing gradients matter just when len is
  // above 0.
  if ((!x1.hasGradients() && x1.len > 0) ||
      (!x2.hasGradients() && x2.len > 0)) {
    throw std::runtime_error(
        "Cannot write loss gradients into an output without gradients.");
  }
  pairWalk(x1, x2, [&](float v1, auto p1, float v2, auto p2) {
    float delta = (v1 - v2) * k;
    // A side without a position has no gradient slot for this value, yet the value still counts in
    // delta for the other side.
    if (p1) {
      x1.gradients[*p1] -= delta;
    }
    if (p2) {
      x2.gradients[*p2] += delta;
    }
  });
}

ar::ConstArchivePtr EuclideanContrastive::toArchive() const {
  auto map = ar::Map::make();
  map->set("type", ar::value(std::string("euclidean_contrastive")));
  map->set("output_1", ar::value(_output_1->name()));
  map->set("output_2", ar::value(_output_2->name()));
  map->set("labels", ar::value(_labels->name()));
  map->set("cutoff", ar::value(_dissimilar_cutoff_distance));
  return map;
}

std::shared_ptr<EuclideanContrastive> EuclideanContrastive::fromArchive(
    const ar::Archive& archive, const ComputationMap& computations) {
  checkLossType(archive, "euclidean_contrastive");
  auto output_1 = lossComputation(archive, "output_1", computations);
  auto output_2 = lossComputation(archive, "output_2", computations);
  auto labels = lossComputation(archive, "labels", computations);
  float cutoff = archive.getAs<float>("cutoff");
  return make(std::move(output_1), std::move(output_2), std::move(labels),
              cutoff);
}

void EuclideanContrastive::save(ar::BinaryOutputArchive& archive) const {
  // The order of the fields is the binary format: load() must read them in this same order.
  archive(_output_1, _output_2, _labels, _dissimilar_cutoff_distance);
}

void EuclideanContrastive::load(ar::BinaryInputArchive& archive) {
  archive(_output_1, _output_2, _labels, _dissimilar_cutoff_distance);
  // Loading fills a default-constructed object and so skips the public constructor with its
  // checks.
  checkSettings();
}

}  // namespace velmora::tovel

// cereal writes this name into archives to find the type again, so it has to stay as it is for
// existing saves to load, even if the class is renamed or moved.
CEREAL_REGISTER_TYPE_WITH_NAME(velmora::tovel::EuclideanContrastive,
                               "velmora::tovel::nn::loss::EuclideanContrastive")
CEREAL_REGISTER_POLYMORPHIC_RELATION(velmora::tovel::Loss,
                                     velmora::tovel::EuclideanContrastive)
