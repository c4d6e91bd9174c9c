#pragma once

#include <velmora/archive/Archive.h>
#include <velmora/archive/BinaryArchivesFwd.h>
#include <velmora/automl/ovex/TrainOptions.h>
#include <velmora/core/Model.h>
#include <velmora/core/TovelVector.h>
#include <velmora/core/train/BatchLoader.h>
#include <velmora/core/train/Callback.h>
#include <velmora/core/train/DistributedComm.h>
#include <velmora/core/train/MetricList.h>
#include <velmora/core/train/TensorLoader.h>

#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velmora::automl::ovex::utils {

namespace py = pybind11;

using tovel::callbacks::CallbackPtr;

// One single-output network as the backends train, evaluate, save and
// predict with it. A model with exactly two output neurons trained with a
// metric gets a decision threshold on neuron 1, tuned for that metric and
// used for every class id predicted afterwards.
class Classifier {
 public:
  Classifier(tovel::ModelPtr model, bool freeze_hash_tables);

  static std::shared_ptr<Classifier> fromArchive(const ar::Archive& archive);
  std::shared_ptr<ar::Map> toArchive(bool with_optimizer) const;

  // The older binary form inside first-generation MACH files: the model and
  // its embedding computation as shared pointers, the freeze flag and the
  // optional threshold. Reading refuses an embedding outside the model;
  // writing fails, as the model's older form is read only.
  void save(ar::BinaryOutputArchive& archive) const;
  void load(ar::BinaryInputArchive& archive);

  py::object train(const tovel::TensorLoaderPtr& train_data, uint32_t epochs,
                   const std::vector<std::string>& train_metrics,
                   const tovel::TensorLoaderPtr& val_data,
                   const std::vector<std::string>& val_metrics,
                   const std::vector<CallbackPtr>& callbacks,
                   const TrainOptions& options, float learning_rate,
                   const tovel::DistributedCommPtr& comm);

  py::object trainWithDataLoader(const tovel::TensorLoaderPtr& train_data,
                                 uint32_t epochs,
                                 const tovel::metrics::MetricMap& train_metrics,
                                 const tovel::TensorLoaderPtr& val_data,
                                 const tovel::metrics::MetricMap& val_metrics,
                                 const std::vector<CallbackPtr>& callbacks,
                                 const TrainOptions& options,
                                 float learning_rate,
                                 const tovel::DistributedCommPtr& comm);

  // The older featurisation road; no threshold tuning there.
  py::object trainOnDatasetLoader(const tovel::BatchLoaderPtr& train_data,
                                  uint32_t epochs,
                                  const std::vector<std::string>& train_metrics,
                                  const tovel::BatchLoaderPtr& val_data,
                                  const std::vector<std::string>& val_metrics,
                                  const std::vector<CallbackPtr>& callbacks,
                                  const TrainOptions& options,
                                  float learning_rate,
                                  const tovel::DistributedCommPtr& comm);

  py::object trainOnDatasetLoader(
      const tovel::BatchLoaderPtr& train_data, uint32_t epochs,
      const tovel::metrics::MetricMap& train_metrics,
      const tovel::BatchLoaderPtr& val_data,
      const tovel::metrics::MetricMap& val_metrics,
      const std::vector<CallbackPtr>& callbacks, const TrainOptions& options,
      float learning_rate, const tovel::DistributedCommPtr& comm);

  py::object evaluate(const tovel::TensorLoaderPtr& data,
                      const std::vector<std::string>& metrics,
                      bool sparse_inference, bool verbose);
  py::object evaluateWithDataLoader(const tovel::TensorLoaderPtr& data,
                                    const tovel::metrics::MetricMap& metrics,
                                    bool sparse_inference, bool verbose);
  py::object evaluateOnDatasetLoader(const tovel::BatchLoaderPtr& data,
                                     const std::vector<std::string>& metrics,
                                     bool sparse_inference, bool verbose);
  py::object evaluateOnDatasetLoader(const tovel::BatchLoaderPtr& data,
                                     const tovel::metrics::MetricMap& metrics,
                                     bool sparse_inference, bool verbose);

  // The best of the thresholds 0.001 ... 0.999 for the named metric over at
  // most 488 batches; among equally good ones the largest.
  std::optional<float> tuneBinaryPredictionThreshold(
      const tovel::TensorLoaderPtr& data, const std::string& metric_name);

  // Class ids (an int for a single sample), activations, or the top_k pairs.
  py::object predict(const tovel::TensorList& inputs, bool use_sparsity,
                     bool return_predicted_class, bool single,
                     std::optional<uint32_t> top_k);

  py::object embedding(const tovel::TensorList& inputs);

  const tovel::ModelPtr& model() const { return _model; }
  // Takes the embedding computation from the new model as construction
  // does.
  void setModel(tovel::ModelPtr model);
  const tovel::ComputationPtr& embeddingComputation() const {
    return _embedding;
  }
  bool freezeHashTables() const { return _freeze_hash_tables; }
  std::optional<float> binaryPredictionThreshold() const { return _threshold; }
  void setBinaryPredictionThreshold(std::optional<float> threshold) {
    _threshold = threshold;
  }

 private:
  friend class cereal::access;
  Classifier() = default;

  uint32_t predictedClass(const TovelVector& output) const;

  tovel::ModelPtr _model;
  tovel::ComputationPtr _embedding;
  bool _freeze_hash_tables = false;
  std::optional<float> _threshold;
};

using ClassifierPtr = std::shared_ptr<Classifier>;

// The metric history as {name: [values]}.
py::dict metricsToPyDict(const tovel::metrics::HistoryMap& history);

// Training and evaluation as every backend runs them: a fresh trainer with
// gradient update interval 1 and the Ctrl-C check, the hash tables frozen
// after the first epoch when asked; the history as a Python dict.
py::object trainModel(const tovel::ModelPtr& model, bool freeze_hash_tables,
                      const tovel::TensorLoaderPtr& train_data, uint32_t epochs,
                      const tovel::metrics::MetricMap& train_metrics,
                      const tovel::TensorLoaderPtr& val_data,
                      const tovel::metrics::MetricMap& val_metrics,
                      const std::vector<CallbackPtr>& callbacks,
                      const TrainOptions& options, float learning_rate,
                      const tovel::DistributedCommPtr& comm);
py::object evaluateModel(const tovel::ModelPtr& model,
                         const tovel::TensorLoaderPtr& data,
                         const tovel::metrics::MetricMap& metrics,
                         bool sparse_inference, bool verbose);

}  // namespace velmora::automl::ovex::utils
