/*
 * Rebuilds losses from their archive maps. Loss::fromArchive() picks the class by the stored type
 * text and passes the archive on, and that class checks the type again and fetches its
 * computations by name through the helpers below. Unknown types and unknown names are refused with
 * an exception.
 */
#include <velmora/core/Loss.h>

#include <velmora/core/ComparativeLoss.h>
#include <velmora/core/EuclideanContrastive.h>
#include <velmora/core/ExternalLoss.h>
#include <velmora/utils/QuotedText.h>

#include <stdexcept>

namespace velmora::tovel {

std::shared_ptr<Loss> Loss::fromArchive(const ar::Archive& archive,
                                        const ComputationMap& computations) {
  const auto& type = archive.getAs<std::string>("type");
  // These strings must equal the ones the losses write under "type" in toArchive(). A new loss
  // needs a branch here, or its saved models fail to load at the throw below.
  if (type == "categorical_cross_entropy") {
    return CategoricalCrossEntropy::fromArchive(archive, computations);
  }
  if (type == "binary_cross_entropy") {
    return BinaryCrossEntropy::fromArchive(archive, computations);
  }
  if (type == "euclidean_contrastive") {
    return EuclideanContrastive::fromArchive(archive, computations);
  }
  if (type == "external_loss") {
    return ExternalLoss::fromArchive(archive, computations);
  }
  throw std::invalid_argument("Invalid loss type " + quotedText(type) + ".");
}

void checkLossType(const ar::Archive& archive,
                   const std::string& expected_type) {
  // Needed because a loss's own fromArchive() can be called directly, without the dispatch above
  // having matched the type.
  const auto& type = archive.getAs<std::string>("type");
  if (type != expected_type) {
    throw std::invalid_argument("Expected loss type " +
                                quotedText(expected_type) +
                                " but received type " + quotedText(type) + ".");
  }
}

ComputationPtr lossComputation(const ar::Archive& archive,
                               const std::string& key,
                               const ComputationMap& computations) {
  const auto& name = archive.getAs<std::string>(key);
  auto it = computations.find(name);
  // Using operator[] here would insert a null computation for an unknown name; find() lets the
  // load fail with the name in the message.
  if (it == computations.end()) {
    throw std::invalid_argument("Saved loss names computation " +
                                quotedText(name) +
                                ", which the model does not hold.");
  }
  return it->second;
}

}  // namespace velmora::tovel
