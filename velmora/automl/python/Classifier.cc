/*
 * Runs one single-output network for Python callers: it trains, evaluates, predicts, returns
 * embeddings, and moves to and from archives. Metric names are turned into metric objects bound to
 * the model, a fresh trainer runs the loop, and its history comes back as a Python dict. Training
 * through the tensor loader road may then tune a decision threshold, which later class predictions
 * use in place of the highest activation. The embedding computation must belong to the current
 * model, because a forward pass on that model is what fills its tensor.
 */
#include <velmora/automl/python/Classifier.h>
#include <velmora/automl/python/OlderBackendLayout.h>
#include <velmora/archive/BinaryArchives.h>

#include <velmora/core/python/CtrlCCheck.h>
#include <velmora/core/python/NumpyConversions.h>
#include <velmora/core/python/UserWarning.h>
#include <velmora/core/train/Trainer.h>
#include <velmora/core/train/metrics_v1/Metrics.h>
#include <velmora/utils/BoundText.h>
#include <velmora/utils/ParallelExceptions.h>
#include <velmora/utils/SourceRewind.h>

#include <pybind11/numpy.h>

#include <cereal/types/optional.hpp>

#include <algorithm>
#include <limits>

#include <stdexcept>
#include <utility>

namespace velmora::automl::ovex::utils {

namespace {

constexpr uint32_t kMaxTuningBatches = 488;
// Candidate t stands for the threshold (t + 1) * 0.001, so t = 0 gives 0.001 and t = 998 gives
// 0.999; the ends 0 and 1 are never tried.
constexpr uint32_t kThresholdCandidates = 999;
constexpr size_t kDatasetLoaderBatchSize = 2048;

std::optional<uint32_t> freezeEpoch(bool freeze_hash_tables) {
  if (freeze_hash_tables) {
    return 1;
  }
  return std::nullopt;
}

// The freeze epoch matters to training only, so the evaluation callers pass nullopt.
tovel::Trainer makeTrainer(const tovel::ModelPtr& model,
                           std::optional<uint32_t> freeze_epoch) {
  return tovel::Trainer(model, freeze_epoch, /* gradient_update_interval= */ 1,
                        python::CtrlCCheck());
}

// The computation before the output: what embedding calls return.
tovel::ComputationPtr embeddingOf(const tovel::Model& model) {
  auto computations = model.computations();
  // Guards the index below: with fewer than two computations, size() - 2 would wrap around as an
  // unsigned value. With three computations the result is the one at index 1.
  if (computations.size() < 2) {
    throw std::invalid_argument(
        "The model has no layer before its output to take embeddings from.");
  }
  return computations[computations.size() - 2];
}

}  // namespace

Classifier::Classifier(tovel::ModelPtr model, bool freeze_hash_tables)
    : _model(std::move(model)), _freeze_hash_tables(freeze_hash_tables) {
  if (_model->outputs().size() != 1) {
    throw std::invalid_argument(
        "Classifier utility is intended for single output models.");
  }
  // Runs after the output check and throws for a model without a layer before its output, so
  // construction fails rather than leaving the embedding null.
  _embedding = embeddingOf(*_model);
}

// The embedding is looked up before either member changes: if the lookup throws, the old model and
// embedding stay paired. It also has to precede the move, which empties the argument.
void Classifier::setModel(tovel::ModelPtr model) {
  // The embedding must come from the model that now answers.
  _embedding = embeddingOf(*model);
  _model = std::move(model);
}

std::shared_ptr<Classifier> Classifier::fromArchive(
    const ar::Archive& archive) {
  // The default constructor is private, so std::make_shared could not reach it. It also skips the
  // constructor's checks, and the fields are filled one by one from the archive.
  std::shared_ptr<Classifier> classifier(new Classifier());
  classifier->_model = tovel::Model::fromArchive(*archive.get("model"));
  classifier->_freeze_hash_tables = archive.getAs<bool>("freeze_hash_tables");
  classifier->_threshold = archive.getOpt<float>("binary_prediction_threshold");
  // Looked up by name in the model just rebuilt, so that the pointer refers to this model's own
  // computation; the model must therefore be restored first.
  classifier->_embedding = classifier->_model->getComputation(
      archive.getAs<std::string>("emb_name"));
  return classifier;
}

std::shared_ptr<ar::Map> Classifier::toArchive(bool with_optimizer) const {
  auto map = ar::Map::make();
  map->set("model", _model->toArchive(with_optimizer));
  map->set("emb_name", ar::Value<std::string>::make(_embedding->name()));
  map->set("freeze_hash_tables", ar::Value<bool>::make(_freeze_hash_tables));
  // The key is written only when a threshold is set. fromArchive reads it as optional, so a
  // missing key comes back as no threshold.
  if (_threshold) {
    map->set("binary_prediction_threshold",
             ar::Value<float>::make(*_threshold));
  }
  return map;
}

void Classifier::save(ar::BinaryOutputArchive& archive) const {
  (void)archive;
  throw std::runtime_error(tovel::kLoadOnlyMessage);
}

void Classifier::load(ar::BinaryInputArchive& archive) {
  // The read order is the stored order: model, embedding, freeze flag, threshold. Changing it
  // would misread every value that follows.
  _model = loadOlderModelPointer(archive);
  archive(_embedding, _freeze_hash_tables, _threshold);
  // The embedding is a computation of the model or, for a network whose
  // only computation is its output, its input.
  auto candidates = _model->computations();
  // The search compares pointers, not contents. A separate but identical computation is refused
  // too, since a forward pass on the model would never fill its tensor.
  if (std::find(candidates.begin(), candidates.end(), _embedding) ==
      candidates.end()) {
    throw std::invalid_argument(
        "A saved classifier's embedding is not a computation of its model.");
  }
}

// Picks the tuning source first, trains, then tunes. The returned history holds the training run
// alone; the outcome of the tuning shows only in _threshold.
py::object Classifier::train(const tovel::TensorLoaderPtr& train_data,
                             uint32_t epochs,
                             const std::vector<std::string>& train_metrics,
                             const tovel::TensorLoaderPtr& val_data,
                             const std::vector<std::string>& val_metrics,
                             const std::vector<CallbackPtr>& callbacks,
                             const TrainOptions& options, float learning_rate,
                             const tovel::DistributedCommPtr& comm) {
  // Validation names without validation data fall back to the training data.
  tovel::TensorLoaderPtr tuning_data;
  std::string tuning_metric;
  // Thresholds make sense only for two output neurons. Only the first metric name of the chosen
  // list steers the tuning; if neither branch applies, tuning_data stays null and the threshold is
  // left alone.
  if (_model->outputs().at(0)->dim() == 2) {
    if (!val_metrics.empty() && val_data) {
      tuning_data = val_data;
      tuning_metric = val_metrics.front();
    } else if (!train_metrics.empty()) {
      tuning_data = train_data;
      tuning_metric = train_metrics.front();
    }
  }
  if (tuning_data) {
    // An unknown tuning metric fails before any training is spent.
    tovel_v1::makeMetric(tuning_metric);
  }

  // The prefixes keep a metric used for both purposes under two separate names in the history.
  auto train_objects =
      tovel::metrics::fromMetricNames(_model, train_metrics, "train_");
  auto val_objects =
      tovel::metrics::fromMetricNames(_model, val_metrics, "val_");
  py::object history =
      trainWithDataLoader(train_data, epochs, train_objects, val_data,
                          val_objects, callbacks, options, learning_rate, comm);

  if (tuning_data) {
    // The tuning is not what the user asked for: a stream read once keeps the
    // threshold it has rather than lose the trained epochs.
    bool rewound = true;
    try {
      // Training has already read this loader, so it must go back to its start before tuning asks
      // it for batches. Only CannotRewind is tolerated here; other exceptions reach the caller.
      tuning_data->restart();
    } catch (const CannotRewind& e) {
      rewound = false;
      python::warnUser(
          "The prediction threshold was not tuned: the data source '" +
          e.source() +
          "' cannot be read a second time, which tuning it asks for, so the "
          "threshold stays as it was. Give a validation source that is a "
          "file to tune it.");
    }
    if (rewound) {
      // Assigns the optional as it is: when no candidate beats the metric's worst value, an
      // earlier threshold is cleared and predictions return to the highest activation.
      _threshold = tuneBinaryPredictionThreshold(tuning_data, tuning_metric);
    }
  }
  return history;
}

py::object Classifier::trainWithDataLoader(
    const tovel::TensorLoaderPtr& train_data, uint32_t epochs,
    const tovel::metrics::MetricMap& train_metrics,
    const tovel::TensorLoaderPtr& val_data,
    const tovel::metrics::MetricMap& val_metrics,
    const std::vector<CallbackPtr>& callbacks, const TrainOptions& options,
    float learning_rate, const tovel::DistributedCommPtr& comm) {
  return trainModel(_model, _freeze_hash_tables, train_data, epochs,
                    train_metrics, val_data, val_metrics, callbacks, options,
                    learning_rate, comm);
}

py::object Classifier::trainOnDatasetLoader(
    const tovel::BatchLoaderPtr& train_data, uint32_t epochs,
    const std::vector<std::string>& train_metrics,
    const tovel::BatchLoaderPtr& val_data,
    const std::vector<std::string>& val_metrics,
    const std::vector<CallbackPtr>& callbacks, const TrainOptions& options,
    float learning_rate, const tovel::DistributedCommPtr& comm) {
  // Resolves the names and passes on MetricMap arguments, which select the other overload rather
  // than calling this one again.
  return trainOnDatasetLoader(
      train_data, epochs,
      tovel::metrics::fromMetricNames(_model, train_metrics, "train_"),
      val_data, tovel::metrics::fromMetricNames(_model, val_metrics, "val_"),
      callbacks, options, learning_rate, comm);
}

py::object Classifier::trainOnDatasetLoader(
    const tovel::BatchLoaderPtr& train_data, uint32_t epochs,
    const tovel::metrics::MetricMap& train_objects,
    const tovel::BatchLoaderPtr& val_data,
    const tovel::metrics::MetricMap& val_objects,
    const std::vector<CallbackPtr>& callbacks, const TrainOptions& options,
    float learning_rate, const tovel::DistributedCommPtr& comm) {
  // An unset limit stays unset. A set one is clamped before the cast: 5,000,000,000 becomes
  // 4,294,967,295, where a plain cast would wrap to 705,032,704.
  std::optional<uint32_t> max_in_memory_batches;
  if (options.max_in_memory_batches) {
    // This road counts in 32 bits: more batches than that is all of them.
    max_in_memory_batches = static_cast<uint32_t>(std::min<uint64_t>(
        *options.max_in_memory_batches, std::numeric_limits<uint32_t>::max()));
  }
  auto trainer = makeTrainer(_model, freezeEpoch(_freeze_hash_tables));
  auto history = trainer.trainWithDatasetLoader(
      train_data, epochs,
      static_cast<uint32_t>(
          options.batch_size.value_or(kDatasetLoaderBatchSize)),
      max_in_memory_batches, train_objects, val_data, val_objects,
      learning_rate, options.steps_per_validation, options.sparse_validation,
      callbacks, /* autotune_rehash_rebuild= */ true, options.verbose,
      options.logging_interval, comm);
  return metricsToPyDict(history);
}

py::object Classifier::evaluate(const tovel::TensorLoaderPtr& data,
                                const std::vector<std::string>& metrics,
                                bool sparse_inference, bool verbose) {
  return evaluateWithDataLoader(
      data, tovel::metrics::fromMetricNames(_model, metrics, "val_"),
      sparse_inference, verbose);
}

py::object Classifier::evaluateWithDataLoader(
    const tovel::TensorLoaderPtr& data,
    const tovel::metrics::MetricMap& metrics, bool sparse_inference,
    bool verbose) {
  return evaluateModel(_model, data, metrics, sparse_inference, verbose);
}

py::object Classifier::evaluateOnDatasetLoader(
    const tovel::BatchLoaderPtr& data, const std::vector<std::string>& metrics,
    bool sparse_inference, bool verbose) {
  return evaluateOnDatasetLoader(
      data, tovel::metrics::fromMetricNames(_model, metrics, "val_"),
      sparse_inference, verbose);
}

py::object Classifier::evaluateOnDatasetLoader(
    const tovel::BatchLoaderPtr& data,
    const tovel::metrics::MetricMap& metrics, bool sparse_inference,
    bool verbose) {
  auto trainer = makeTrainer(_model, std::nullopt);
  return metricsToPyDict(trainer.validateWithDatasetLoader(
      data, metrics, sparse_inference, verbose));
}

// Runs the network once per batch, keeps the scores of neuron 1, and replays them against every
// candidate threshold. The caller must have the loader positioned at its start.
std::optional<float> Classifier::tuneBinaryPredictionThreshold(
    const tovel::TensorLoaderPtr& data, const std::string& metric_name) {
  auto batches = data->next(kMaxTuningBatches);
  if (!batches) {
    throw std::invalid_argument("No data found for training.");
  }
  // Named references, not a structured binding: the parallel loop below
  // reads labels, and clang refuses structured bindings in captures.
  const auto& inputs = batches->first;
  const auto& labels = batches->second;

  std::vector<std::vector<float>> activations;
  activations.reserve(inputs.size());
  for (const auto& input : inputs) {
    // Dense inference, so that position 1 of each vector is neuron 1; in a sparse vector a
    // position need not equal the neuron's id.
    auto output = _model->forward(input, /* use_sparsity= */ false).at(0);
    std::vector<float> batch(output->batchSize());
    for (size_t i = 0; i < batch.size(); i++) {
      batch[i] = output->getVector(i).activations[1];
    }
    activations.push_back(std::move(batch));
  }

  // Used only for worstValue and betterThan in the final comparison; it records no samples.
  auto reference = tovel_v1::makeMetric(metric_name);
  // The metric takes output vectors, not class ids, so each thresholded decision is recast as a
  // dense vector whose largest entry sits at the decided class.
  const TovelVector positive = TovelVector::makeDenseVector({0, 1});
  const TovelVector negative = TovelVector::makeDenseVector({1, 0});

  // Every candidate is scored in parallel, then compared in order so the
  // choice does not depend on the thread count.
  std::vector<double> values(kThresholdCandidates);
  ParallelExceptions errors;
#pragma omp parallel for schedule(static)
  for (uint32_t t = 0; t < kThresholdCandidates; t++) {
    // An exception must not leave an OpenMP loop body, so each iteration's error is held in errors
    // and raised after the loop.
    errors.run(t, [&] {
      float threshold = static_cast<float>(t + 1) * 0.001f;
      // A metric accumulates what it records, so each threshold needs its own; sharing one would
      // mix candidates and race between threads. Each iteration also writes only its own slot of
      // values.
      auto metric = tovel_v1::makeMetric(metric_name);
      for (size_t b = 0; b < activations.size(); b++) {
        const auto& label_tensor = labels[b].at(0);
        for (size_t k = 0; k < activations[b].size(); k++) {
          // The comparison is inclusive, as in predictedClass, so tuning and prediction agree at
          // the boundary. At threshold 0.5, scores 0.5 and 0.6 count as class 1 and 0.4 as class
          // 0.
          metric->record(activations[b][k] >= threshold ? positive : negative,
                         label_tensor->getVector(k));
        }
      }
      values[t] = metric->value();
    });
  }
  // Must come before values is read, since a failed candidate leaves its slot at the initial 0.
  errors.rethrow();

  // Starting from the worst value makes a candidate earn its place. If none does, the result is
  // empty instead of an arbitrary threshold.
  double best_value = reference->worstValue();
  std::optional<float> best_threshold;
  for (uint32_t t = 0; t < kThresholdCandidates; t++) {
    if (reference->betterThan(values[t], best_value)) {
      best_value = values[t];
      // Same expression as in the scoring loop, so the returned float is exactly the one that was
      // scored.
      best_threshold = static_cast<float>(t + 1) * 0.001f;
    }
  }
  return best_threshold;
}

uint32_t Classifier::predictedClass(const TovelVector& output) const {
  if (_threshold) {
    return output.activations[1] >= *_threshold ? 1 : 0;
  }
  return output.getHighestActivationId();
}

// A request for class ids is answered first and ignores top_k. Otherwise the activations are
// returned, in full or cut to the top_k best.
py::object Classifier::predict(const tovel::TensorList& inputs,
                               bool use_sparsity, bool return_predicted_class,
                               bool single, std::optional<uint32_t> top_k) {
  auto output = _model->forward(inputs, use_sparsity).at(0);

  if (return_predicted_class) {
    size_t rows = output->batchSize();
    // Both conditions are needed: a batch that happens to hold one row still gives an array unless
    // the caller marked it as a single sample.
    if (rows == 1 && single) {
      return py::int_(predictedClass(output->getVector(0)));
    }
    py::array_t<uint32_t> ids(static_cast<py::ssize_t>(rows));
    auto* data = ids.mutable_data();
    for (size_t i = 0; i < rows; i++) {
      data[i] = predictedClass(output->getVector(i));
    }
    return std::move(ids);
  }

  auto nonzeros = output->nonzeros();
  // This check comes before the top_k test, so an output without a fixed nonzero count is refused
  // even when full activations are wanted.
  if (!nonzeros) {
    throw std::runtime_error("Number of nonzeros is not fixed");
  }
  if (!top_k) {
    return python::tensorToNumpy(output, single);
  }
  // Affects only the wording of the top_k error. The batch size is tested first because an empty
  // batch has no vector 0 to inspect.
  bool sparse = output->batchSize() > 0 && !output->getVector(0).isDense();
  checkTopK("top_k", *top_k, 1, *nonzeros,
            sparse ? "classes scored under sparse inference"
                   : "target classes");
  return python::tensorTopKToNumpy(output, single, *top_k);
}

py::object Classifier::embedding(const tovel::TensorList& inputs) {
  // The returned output is dropped on purpose: the call is needed for its side effect of filling
  // the embedding computation's tensor, which the next statement reads.
  _model->forward(inputs, /* use_sparsity= */ false);
  return python::tensorToNumpy(_embedding->tensor(),
                               /* single_row_to_vector= */ true);
}

py::dict metricsToPyDict(const tovel::metrics::HistoryMap& history) {
  py::dict dict;
  for (const auto& [name, values] : history) {
    py::list list;
    for (float value : values) {
      list.append(py::float_(value));
    }
    dict[py::str(name)] = std::move(list);
  }
  return dict;
}

py::object trainModel(const tovel::ModelPtr& model, bool freeze_hash_tables,
                      const tovel::TensorLoaderPtr& train_data, uint32_t epochs,
                      const tovel::metrics::MetricMap& train_metrics,
                      const tovel::TensorLoaderPtr& val_data,
                      const tovel::metrics::MetricMap& val_metrics,
                      const std::vector<CallbackPtr>& callbacks,
                      const TrainOptions& options, float learning_rate,
                      const tovel::DistributedCommPtr& comm) {
  // The trainer lives for this call only; what lasts is the change to the shared model.
  auto trainer = makeTrainer(model, freezeEpoch(freeze_hash_tables));
  auto history = trainer.trainWithDataLoader(
      train_data, epochs, options.max_in_memory_batches, train_metrics,
      val_data, val_metrics, learning_rate, options.steps_per_validation,
      options.sparse_validation, callbacks, /* autotune_rehash_rebuild= */ true,
      options.verbose, options.logging_interval, comm);
  return metricsToPyDict(history);
}

py::object evaluateModel(const tovel::ModelPtr& model,
                         const tovel::TensorLoaderPtr& data,
                         const tovel::metrics::MetricMap& metrics,
                         bool sparse_inference, bool verbose) {
  auto trainer = makeTrainer(model, std::nullopt);
  return metricsToPyDict(
      trainer.validateWithDataLoader(data, metrics, sparse_inference, verbose));
}

}  // namespace velmora::automl::ovex::utils
