/*
 * Joins a featurizer, a three-layer network and an optional threshold into one object that maps a
 * raw sample to a class number and is stored as a single archive. The constructor and the loader
 * that takes a filename both end in the same check, and predict relies on it when it indexes the
 * output. The load that takes an archive only fills the fields, so its caller has to run the check
 * afterwards.
 */
#include <velmora/automl/CppClassifier.h>

// clang-format off
#include <velmora/archive/BinaryArchives.h>
// clang-format on
#include <velmora/core/ComparativeLoss.h>
#include <velmora/core/Input.h>
#include <velmora/core/ops/Embedding.h>
#include <velmora/core/ops/FullyConnected.h>
#include <velmora/utils/FileHelpers.h>

#include <cereal/types/optional.hpp>

#include <stdexcept>
#include <typeinfo>

namespace velmora {

namespace {

// cereal's mark of a pointer's first occurrence in an archive.
constexpr uint32_t kNewPointer = 0x80000000u;

// Compares the exact dynamic type, so an object of a class derived from Expected does not match,
// as it would with dynamic_cast.
template <class Expected, class T>
bool isExactly(const T& object) {
  return typeid(object) == typeid(Expected);
}

}  // namespace

CppClassifier::CppClassifier(automl::FeaturizerPtr featurizer,
                             tovel::ModelPtr model,
                             std::optional<float> binary_prediction_threshold)
    : _featurizer(std::move(featurizer)),
      _model(std::move(model)),
      _binary_prediction_threshold(binary_prediction_threshold) {
  check();
}

void CppClassifier::check() const {
  bool compatible = false;
  if (_model) {
    auto computations = _model->computations();
    const auto& losses = _model->losses();
    // The sizes are tested before the elements, and && stops at the first failure, so no index
    // goes past the end of a shorter network or an empty list of losses.
    compatible = computations.size() == 3 &&
                 isExactly<tovel::Input>(*computations[0]->op()) &&
                 isExactly<tovel::Embedding>(*computations[1]->op()) &&
                 isExactly<tovel::FullyConnected>(*computations[2]->op()) &&
                 losses.size() == 1 &&
                 isExactly<tovel::CategoricalCrossEntropy>(*losses[0]);
  }
  if (!compatible) {
    throw std::invalid_argument(
        "Model architecture is not compatible for use with CppClassifier.");
  }
  // Reached only with a model of the right shape, so _model is not null here. Two outputs are
  // required because predict reads the activation at index 1.
  if (_binary_prediction_threshold && _model->outputs().front()->dim() != 2) {
    throw std::invalid_argument("Binary classifier must have output dim=2.");
  }
  if (!_featurizer) {
    throw std::invalid_argument("CppClassifier needs a featurizer.");
  }
}

std::shared_ptr<CppClassifier> CppClassifier::load(
    const std::string& filename) {
  auto file = openInputFile(filename, std::ios::in | std::ios::binary);
  // The default constructor is private, which make_shared cannot reach, so the object is made with
  // new inside the class.
  std::shared_ptr<CppClassifier> classifier(new CppClassifier());
  readSavedFile(filename, "classifier", [&] {
    ar::BinaryInputArchive archive(file);
    classifier->load(archive);
  });
  // Checked as when built, in the same words: a threshold over one output
  // neuron would make predict read past the output.
  classifier->check();
  return classifier;
}

uint32_t CppClassifier::predict(
    const std::unordered_map<std::string, std::string>& sample) {
  auto outputs = _model->forward(_featurizer->featurizeInput(sample),
                                 /* use_sparsity= */ false);
  if (outputs.empty()) {
    throw std::out_of_range("The model returned no output.");
  }
  const auto& activations = outputs.front()->getVector(0);
  // With a threshold the highest activation no longer decides. At 0.7, an activation of 0.65 for
  // class 1 gives 0 although it is the larger of two that sum to 1; exactly 0.7 gives 1.
  if (_binary_prediction_threshold) {
    return activations.activations[1] >= *_binary_prediction_threshold ? 1 : 0;
  }
  return activations.getHighestActivationId();
}

void CppClassifier::save(ar::BinaryOutputArchive& archive) const {
  archive(_featurizer);
  // The model's own fields in cereal's pointer record, so the file reads as
  // one archive of three members.
  uint32_t id = archive.registerSharedPointer(_model);
  // cereal's id is 0 for a null pointer, and has the high bit set the first time a pointer is
  // seen: the second object of an archive is written as 0x80000002, and later mentions of it as 2.
  // The fields follow only the first mention.
  archive(id);
  if (id & kNewPointer) {
    _model->saveFields(archive, /* with_optimizer= */ false);
  }
  archive(_binary_prediction_threshold);
}

void CppClassifier::save(const std::string& filename) const {
  saveThroughStream(filename, [this](std::ostream& output) {
    ar::BinaryOutputArchive archive(output);
    save(archive);
  });
}

void CppClassifier::load(ar::BinaryInputArchive& archive) {
  archive(_featurizer);
  uint32_t id = 0;
  archive(id);
  // An id without the high bit points back to an object read earlier in the archive. The model is
  // the first of its kind here, so such an id cannot be a model.
  if (id != 0 && !(id & kNewPointer)) {
    throw std::invalid_argument(
        "A saved classifier's model refers to an object that is not a "
        "model.");
  }
  // An id of 0 leaves _model empty, which check() then refuses when loading from a file.
  if (id != 0) {
    _model = tovel::Model::loadFields(archive);
  }
  // Read last because save writes it last; the fields have no names in the archive, so only their
  // order tells them apart.
  archive(_binary_prediction_threshold);
}

}  // namespace velmora
