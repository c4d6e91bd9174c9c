/*
 * Learns a numeric target as a class per bin and turns the winning bin back into a number. The
 * constructor sizes a network by the number of bins and builds a label pipeline that casts the
 * target column and bins it. The featurizer owns that pipeline and supplies the loaders for
 * training and evaluation as well as the inputs for prediction. The binning is used from both
 * ends, inside the pipeline to make labels and directly to decode predictions, so the two uses
 * must agree on range and bin count. After a load they are separate objects, which checkLoaded
 * compares.
 */
#include <velmora/automl/python/OVEXRegression.h>

#include <velmora/automl/python/OlderBackendLayout.h>

#include <velmora/automl/ReservedColumns.h>
#include <velmora/automl/TransformationRoad.h>
#include <velmora/automl/ovex/BackendNetworks.h>
#include <velmora/automl/python/Classifier.h>
#include <velmora/automl/python/OVEXClassifier.h>
#include <velmora/core/train/MetricList.h>
#include <velmora/data/transformations/Pipeline.h>
#include <velmora/data/transformations/StringCast.h>
#include <velmora/utils/Random.h>

#include <pybind11/numpy.h>

namespace velmora::automl::ovex {

namespace {

constexpr uint32_t kDefaultNumBins = 100;
constexpr uint32_t kCorrectLabelRadius = 2;

}  // namespace

OVEXRegression::OVEXRegression(
    const ColumnDataTypes& data_types,
    const UserTemporalRelationships& temporal_relationships,
    const std::string& target, const NumericalDataTypePtr& target_type,
    std::optional<uint32_t> n_target_classes,
    const TabularOptions& tabular_options,
    const std::optional<std::string>& model_config, const OptionMap& options) {
  // One count sizes both the network's output and the binning, so that a class id is also a bin
  // id. With a range of 0 to 50 and the default 100 bins, each bin is 0.5 wide; bin 10 covers 5.0
  // to 5.5 and decodes to 5.25.
  uint32_t num_bins = n_target_classes.value_or(kDefaultNumBins);
  _model = buildModel(tabular_options.input_dim, num_bins, options,
                      model_config, /* use_sigmoid_bce= */ false,
                      /* mach= */ false);

  // Reads and writes the same column, so the binning step finds floats under the target's name.
  // The cast must therefore stay ahead of the binning in the pipeline.
  auto cast = std::make_shared<data::CastToValue<float>>(target, target);
  _binning = std::make_shared<data::RegressionBinning>(
      target, kLabelColumn, static_cast<float>(target_type->range.first),
      static_cast<float>(target_type->range.second), num_bins,
      kCorrectLabelRadius);
  auto label_transform = data::Pipeline::make({cast, _binning});

  // A softmax output is a distribution over the bins, so the label values of a row must add up to
  // one. A row labelled with five bins would carry 0.2 for each there, and 1.0 for each with
  // another kind of output.
  auto fill = hasSoftmaxOutput(_model) ? data::ValueFillType::SumToOne
                                       : data::ValueFillType::Ones;
  auto relationships = makeTemporalRelationships(
      data_types, temporal_relationships, tabular_options.lookahead);
  _featurizer = std::make_shared<Featurizer>(
      data_types, relationships, target, label_transform,
      data::OutputColumnsList{data::OutputColumns(kLabelColumn, fill)},
      tabular_options);
}

// Reads the entries that toArchive writes, so the key names must match. The binning is rebuilt
// from an entry of its own and is no longer the object inside the featurizer's label pipeline.
OVEXRegression::OVEXRegression(const ar::Archive& archive)
    : _model(tovel::Model::fromArchive(*archive.get("model"))),
      _featurizer(Featurizer::fromArchive(*archive.get("featurizer"))),
      _binning(std::make_shared<data::RegressionBinning>(
          *archive.get("regression_binning"))) {}

py::object OVEXRegression::train(const dataset::DataSourcePtr& data,
                                 float learning_rate, uint32_t epochs,
                                 const std::vector<std::string>& train_metrics,
                                 const dataset::DataSourcePtr& val_data,
                                 const std::vector<std::string>& val_metrics,
                                 const std::vector<CallbackPtr>& callbacks,
                                 TrainOptions options,
                                 const tovel::DistributedCommPtr& comm,
                                 const py::dict& /*kwargs*/) {
  auto train_loader = _featurizer->getDataLoader(
      data, options.batch_size.value_or(kDefaultBatchSize), /* shuffle= */ true,
      options.verbose, /* splade= */ nullptr,
      options.shuffle_config.min_vecs_in_buffer, options.shuffle_config.seed);
  auto val_loader = validationLoader(*_featurizer, val_data, options,
                                     /* splade= */ nullptr,
                                     /* splade_in_validation= */ false);
  // The prefixes keep training and validation results apart when the same metric is asked for in
  // both. Hash tables stay unfrozen.
  return utils::trainModel(
      _model, /* freeze_hash_tables= */ false, train_loader, epochs,
      tovel::metrics::fromMetricNames(_model, train_metrics, "train_"),
      val_loader, tovel::metrics::fromMetricNames(_model, val_metrics, "val_"),
      callbacks, options, learning_rate, comm);
}

py::object OVEXRegression::evaluate(const dataset::DataSourcePtr& data,
                                    const std::vector<std::string>& metrics,
                                    bool sparse_inference, bool verbose,
                                    const py::dict& /*kwargs*/) {
  // Rows keep the order of the source; the buffer size and the seed are shuffle settings that are
  // passed even though shuffling is off. Metrics carry the same prefix as validation during
  // training, so their names can be compared.
  auto loader = _featurizer->getDataLoader(
      data, kDefaultBatchSize, /* shuffle= */ false, verbose,
      /* splade= */ nullptr, kShuffleBufferSize, randomEngineDraw());
  return utils::evaluateModel(
      _model, loader, tovel::metrics::fromMetricNames(_model, metrics, "val_"),
      sparse_inference, verbose);
}

py::object OVEXRegression::predict(const MapInput& sample,
                                   bool sparse_inference,
                                   bool /*return_predicted_class*/,
                                   std::optional<uint32_t> /*top_k*/) {
  auto output =
      _model->forward(_featurizer->featurizeInput(sample), sparse_inference)
          .at(0);
  // One sample makes a batch of one, so its scores are in row 0. The id of the highest score is
  // the bin to decode.
  uint32_t bin = output->getVector(0).getHighestActivationId();
  return py::float_(static_cast<double>(_binning->unbin(bin)));
}

py::object OVEXRegression::predictBatch(const MapInputBatch& samples,
                                        bool sparse_inference,
                                        bool /*return_predicted_class*/,
                                        std::optional<uint32_t> /*top_k*/) {
  auto output = _model
                    ->forward(_featurizer->featurizeInputBatch(samples),
                              sparse_inference)
                    .at(0);
  // The array gets one slot per output row and is filled through its raw buffer, which stays valid
  // because the array is not resized. Each row is decoded just as predict decodes its single one.
  size_t rows = output->batchSize();
  py::array_t<float> values(static_cast<py::ssize_t>(rows));
  float* data = values.mutable_data();
  for (size_t i = 0; i < rows; i++) {
    data[i] = _binning->unbin(output->getVector(i).getHighestActivationId());
  }
  return std::move(values);
}

void OVEXRegression::checkLoaded() const {
  // Two agreements are checked in turn: the featurizer with the network, then the label pipeline
  // with the binning used for decoding. If labels were made with 100 bins over 0 to 100 but
  // decoded over 0 to 200, a target of 50.5 would be learned as bin 50 and come back as 101.
  _featurizer->checkAgreement(*_model);
  // Predictions turn bins into values with the saved copy of the binning
  // that made the training labels.
  TransformationRoad labels("label_transform",
                            {_featurizer->labelTransform().get()});
  labels.requireSameWriter(kLabelColumn, *_binning, "regression_binning");
}

ar::ConstArchivePtr OVEXRegression::toArchive(bool with_optimizer) {
  auto map = ar::Map::make();
  map->set("type", ar::value(std::string("ovex_regression")));
  map->set("model", _model->toArchive(with_optimizer));
  map->set("featurizer", _featurizer->toArchive());
  map->set("regression_binning", _binning->toArchive());
  return map;
}

// ------------------------------------------------------------ older body

void OVEXRegression::save(ar::BinaryOutputArchive& archive,
                         uint32_t class_version) const {
  // The class version is checked first, so a wrong one is reported ahead of the load-only error.
  // Every other call ends in the throw, with no body written after the version string.
  writeOlderHead(archive, class_version, kOlderClassVersion,
                 "OVEX_REGRESSION");
  throw std::runtime_error(tovel::kLoadOnlyMessage);
}

void OVEXRegression::load(ar::BinaryInputArchive& archive, uint32_t class_version) {
  readOlderHead(archive, class_version, kOlderClassVersion,
                "OVEX_REGRESSION");
  // The binary body has no field names, so the order of these reads is the format: head, network,
  // featurizer, binning.
  _model = loadOlderModelPointer(archive);
  archive(_featurizer, _binning);
  // A shared pointer can be stored as null, and later calls dereference both members unchecked.
  // The network needs no test here because loadOlderModelPointer refuses a record without one.
  requireOlderFields(_featurizer && _binning, "regression");
}

}  // namespace velmora::automl::ovex

// Placed at global scope because cereal's registration macros open its own namespace.
VELMORA_REGISTER_VERSIONED_OLDER_BACKEND(OVEXRegression)
