#pragma once

#include <velmora/archive/BinaryArchivesFwd.h>
#include <velmora/automl/Featurizer.h>
#include <velmora/core/Model.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

namespace velmora {

// A trained classification model for native programs: the featurizer, a
// network of exactly Input -> Embedding -> FullyConnected trained with
// categorical cross-entropy, and an optional threshold on class 1 that makes
// it a binary classifier. Not changed after it is built or loaded; one
// classifier serves one thread at a time (the model's forward pass works in
// its own buffers).
class CppClassifier {
 public:
  // Refuses any other network shape, and a threshold unless the output has
  // two classes.
  CppClassifier(automl::FeaturizerPtr featurizer, tovel::ModelPtr model,
                std::optional<float> binary_prediction_threshold);

  // Reads a file written by save, with the constructor's checks.
  static std::shared_ptr<CppClassifier> load(const std::string& filename);

  uint32_t predict(const std::unordered_map<std::string, std::string>& sample);

  // The featurizer and the model as shared pointers, then the threshold.
  void save(ar::BinaryOutputArchive& archive) const;
  void load(ar::BinaryInputArchive& archive);
  // The bytes are made before the file is replaced, so a failed save leaves
  // an existing file as it was.
  void save(const std::string& filename) const;

 private:
  CppClassifier() = default;

  void check() const;

  automl::FeaturizerPtr _featurizer;
  tovel::ModelPtr _model;
  std::optional<float> _binary_prediction_threshold;
};

}  // namespace velmora
