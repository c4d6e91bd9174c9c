/*
 * Trains, evaluates and predicts on sparse vectors that need no feature engineering. Training and
 * evaluation read a data source through svmLoader, which checks lines against the model's sizes,
 * while prediction takes maps of index to value that sampleVector turns into sparse vectors. The
 * paths meet in the shared classifier object, which holds the network and does the actual work.
 * Loaders and bounds are derived from the current model on each call, so they follow a model
 * replaced through setModel.
 */
#include <velmora/automl/python/OVEXSVMClassifier.h>

#include <velmora/automl/python/OlderBackendLayout.h>

#include <velmora/automl/ovex/BackendNetworks.h>
#include <velmora/core/train/DatasetConversion.h>
#include <velmora/dataset/DatasetLoader.h>
#include <velmora/dataset/NumberParsing.h>
#include <velmora/dataset/SvmFeaturizer.h>
#include <velmora/utils/Random.h>

#include <limits>
#include <stdexcept>
#include <utility>
#include <vector>

namespace velmora::automl::ovex {

namespace {

constexpr size_t kLinesPerFeaturization = 2048;

// Each loader gets a featurizer of its own; a line with m labels gives each
// label 1/m. The source is read from its start, so one source serves
// training and a later evaluation alike.
// Lines with a label or feature index past the model's sizes are refused
// naming them, the size, the file and the line.
dataset::DatasetLoaderPtr svmLoader(const dataset::DataSourcePtr& data,
                                    const tovel::ModelPtr& model, bool shuffle,
                                    dataset::DatasetShuffleConfig config) {
  data->restart();
  std::optional<dataset::SvmFeaturizer::Sizes> sizes;
  auto inputs = model->inputDims();
  auto labels = model->labelDims();
  // Bounds exist only when the model has exactly one input and one label dimension; otherwise the
  // sizes stay empty and the featurizer is given no limits. The label size comes first in the
  // pair: a model with 1000 inputs and 10 classes gives 10, then 1000.
  if (inputs.size() == 1 && labels.size() == 1) {
    sizes = dataset::SvmFeaturizer::Sizes{labels[0], inputs[0]};
  }
  return std::make_shared<dataset::DatasetLoader>(
      data,
      std::make_shared<dataset::SvmFeaturizer>(
          /* softmax_for_multiclass= */ true, sizes),
      shuffle, config, kLinesPerFeaturization);
}

dataset::DatasetLoaderPtr unshuffledSvmLoader(
    const dataset::DataSourcePtr& data, const tovel::ModelPtr& model) {
  // Validation and evaluation both come through here and keep the order of the source. The buffer
  // size and seed only fill in the shuffle settings.
  return svmLoader(
      data, model, /* shuffle= */ false,
      dataset::DatasetShuffleConfig{kShuffleBufferSize, randomEngineDraw()});
}

// Returns the exception instead of throwing it, so the throw stays visible at each place that
// refuses an entry. Key "7" with value "abc" gives a message that starts with: Invalid SVM sample
// entry '7': 'abc'.
std::invalid_argument badEntry(const std::string& key, const std::string& value,
                               const std::string& problem) {
  return std::invalid_argument("Invalid SVM sample entry '" + key + "': '" +
                               value + "'. " + problem);
}

// The one input's dimension, which a sample's indices stay below.
std::optional<uint32_t> modelInputDim(const std::vector<uint32_t>& dims) {
  // With several inputs there is no single limit to hold an index against, so none is returned and
  // sampleVector skips its range check.
  if (dims.size() != 1) {
    return std::nullopt;
  }
  return dims[0];
}

}  // namespace

OVEXSVMClassifier::OVEXSVMClassifier(
    uint32_t n_target_classes, uint32_t input_dim,
    const std::optional<std::string>& model_config, const OptionMap& options) {
  auto model = buildModel(input_dim, n_target_classes, options, model_config,
                          /* use_sigmoid_bce= */ false, /* mach= */ false);
  // Hash tables are frozen unless the option says otherwise. The flag goes to the classifier
  // wrapper, not into the building of the network.
  bool freeze = options.get<bool>("freeze_hash_tables", "boolean", true);
  _classifier = std::make_shared<utils::Classifier>(model, freeze);
}

OVEXSVMClassifier::OVEXSVMClassifier(const ar::Archive& archive)
    : _classifier(utils::Classifier::fromArchive(archive)) {}

py::object OVEXSVMClassifier::train(
    const dataset::DataSourcePtr& data, float learning_rate, uint32_t epochs,
    const std::vector<std::string>& train_metrics,
    const dataset::DataSourcePtr& val_data,
    const std::vector<std::string>& val_metrics,
    const std::vector<CallbackPtr>& callbacks, TrainOptions options,
    const tovel::DistributedCommPtr& comm, const py::dict& kwargs) {
  (void)kwargs;
  auto train_loader =
      svmLoader(data, _classifier->model(), /* shuffle= */ true,
                options.shuffle_config);
  // Stays null when there is no validation source, which is why the source is tested before a
  // loader is made: svmLoader restarts it at once and would dereference a null pointer.
  dataset::DatasetLoaderPtr val_loader;
  if (val_data) {
    val_loader = unshuffledSvmLoader(val_data, _classifier->model());
  }
  return _classifier->trainOnDatasetLoader(train_loader, epochs, train_metrics,
                                           val_loader, val_metrics, callbacks,
                                           options, learning_rate, comm);
}

py::object OVEXSVMClassifier::evaluate(const dataset::DataSourcePtr& data,
                                       const std::vector<std::string>& metrics,
                                       bool sparse_inference, bool verbose,
                                       const py::dict& kwargs) {
  (void)kwargs;
  return _classifier->evaluateOnDatasetLoader(
      unshuffledSvmLoader(data, _classifier->model()), metrics,
      sparse_inference, verbose);
}

// Builds two parallel lists, one of indices and one of values. With an input_dim of 11, the
// entries "3": "0.5" and "10": "2" give indices 3 and 10 with values 0.5 and 2; with an input_dim
// of 10 the second entry is refused.
TovelVector OVEXSVMClassifier::sampleVector(
    const MapInput& sample, std::optional<uint32_t> input_dim) {
  std::vector<uint32_t> indices;
  std::vector<float> values;
  indices.reserve(sample.size());
  values.reserve(sample.size());
  for (const auto& [key, text] : sample) {
    uint32_t index;
    // Read as a line's index: no minus sign, blank or trailing text, nothing
    // that would wrap past 32 bits.
    if (!dataset::numbers::readPlainToken(key, index)) {
      throw badEntry(key, text,
                     "Feature indices must be unsigned decimal integers "
                     "below 4294967296.");
    }
    // Valid indices run from 0 to input_dim - 1. The test comes before the value is read, so an
    // index out of range is refused even when its value is a NaN that would be skipped.
    if (input_dim && index >= *input_dim) {
      throw badEntry(key, text,
                     "Feature index " + std::to_string(index) +
                         " is not below input_dim (" +
                         std::to_string(*input_dim) + ").");
    }
    float value = 0.0f;
    // The whole text must be one number in float's range, or a NaN: a
    // missing feature, as in training lines, and the row is without it.
    // Empty, unlike a cell, it is no number.
    const auto cell = dataset::numbers::readNumberCell(text, value);
    // Empty text is kept out of the skip and falls through to the next test, which refuses it
    // unless it counts as a number. A NaN drops the entry without an error.
    if (!text.empty() && cell == dataset::numbers::NumberCell::kMissing) {
      continue;
    }
    if (cell != dataset::numbers::NumberCell::kNumber) {
      throw badEntry(key, text,
                     "Feature values must be decimal numbers within the range "
                     "of a 32-bit float.");
    }
    // Both lists grow only here, after every check has passed, so a skipped entry cannot leave
    // them at different lengths. A sample that is empty or holds only NaNs gives a vector with no
    // entries.
    indices.push_back(index);
    values.push_back(value);
  }
  return TovelVector::makeSparseVector(indices, values);
}

py::object OVEXSVMClassifier::predict(const MapInput& sample,
                                      bool sparse_inference,
                                      bool return_predicted_class,
                                      std::optional<uint32_t> top_k) {
  // The same dimensions bound the indices and shape the conversion, so they are fetched once.
  auto dims = _classifier->model()->inputDims();
  auto inputs = tovel::convertVectors(
      {sampleVector(sample, modelInputDim(dims))}, dims);
  return _classifier->predict(inputs, sparse_inference, return_predicted_class,
                              /* single= */ true, top_k);
}

py::object OVEXSVMClassifier::predictBatch(const MapInputBatch& samples,
                                           bool sparse_inference,
                                           bool return_predicted_class,
                                           std::optional<uint32_t> top_k) {
  auto dims = _classifier->model()->inputDims();
  std::vector<TovelVector> vectors;
  vectors.reserve(samples.size());
  // The whole batch is converted before the network runs, so one bad entry in any sample refuses
  // the batch and no partial result is returned.
  for (const auto& sample : samples) {
    vectors.push_back(sampleVector(sample, modelInputDim(dims)));
  }
  // All samples form a single batch in a list of one: three samples give one batch of three
  // vectors. The vectors are moved into it and must not be used afterwards.
  std::vector<TovelBatch> batches;
  batches.emplace_back(std::move(vectors));
  auto inputs = tovel::convertBatch(std::move(batches), dims);
  return _classifier->predict(inputs, sparse_inference, return_predicted_class,
                              /* single= */ false, top_k);
}

void OVEXSVMClassifier::setOutputSparsity(float sparsity,
                                          bool rebuild_hash_tables) {
  setOutputLayerSparsity(_classifier->model(), sparsity, rebuild_hash_tables);
}

ar::ConstArchivePtr OVEXSVMClassifier::toArchive(bool with_optimizer) {
  // The archive is the classifier's own map with a type entry added, not a map nested under a key.
  // That is why the archive constructor can hand the whole archive to the classifier.
  auto map = _classifier->toArchive(with_optimizer);
  map->set("type", ar::Value<std::string>::make("ovex_svm"));
  return map;
}

void OVEXSVMClassifier::setModel(const tovel::ModelPtr& model) {
  // The check has to come before the swap, so that a model it refuses by throwing leaves the
  // current one in place.
  verifyCanSetModel(_classifier->model(), model);
  _classifier->setModel(model);
}

// ------------------------------------------------------------ older body

void OVEXSVMClassifier::save(ar::BinaryOutputArchive& archive,
                            uint32_t class_version) const {
  writeOlderHead(archive, class_version, kOlderClassVersion,
                 "OVEX_SVM_CLASSIFIER");
  archive(_classifier);
}

void OVEXSVMClassifier::load(ar::BinaryInputArchive& archive, uint32_t class_version) {
  // The head must be read first, since the classifier record follows it directly in the stream.
  readOlderHead(archive, class_version, kOlderClassVersion,
                "OVEX_SVM_CLASSIFIER");
  archive(_classifier);
  // A stored null pointer would load without complaint and then fail in getModel, which
  // dereferences the classifier unchecked.
  requireOlderFields(_classifier != nullptr, "SVM");
}

}  // namespace velmora::automl::ovex

VELMORA_REGISTER_VERSIONED_OLDER_BACKEND(OVEXSVMClassifier)
