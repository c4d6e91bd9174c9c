#pragma once

#include <velmora/automl/DataTypes.h>
#include <velmora/automl/GraphFeaturizer.h>
#include <velmora/automl/TabularOptions.h>
#include <velmora/automl/python/Classifier.h>
#include <velmora/archive/BinaryArchivesFwd.h>
#include <velmora/automl/python/OVEXBackend.h>

#include <cstdint>
#include <optional>
#include <string>

namespace velmora::automl::ovex {

// Node classification: the featurizer keeps the graph (every known node's
// features and neighbours) in its state; the network reads a node's hashed
// features and its neighbours' ids through two branches.
class OVEXGraphClassifier final : public OVEXBackend {
 public:
  OVEXGraphClassifier(const ColumnDataTypes& data_types,
                      const std::string& target, uint32_t n_target_classes,
                      bool integer_target,
                      const TabularOptions& tabular_options);

  explicit OVEXGraphClassifier(const ar::Archive& archive);

  // Feature and neighbour inputs, in the featurizer's input order.
  static tovel::ModelPtr createModel(uint32_t n_target_classes);

  py::object train(const dataset::DataSourcePtr& data, float learning_rate,
                   uint32_t epochs,
                   const std::vector<std::string>& train_metrics,
                   const dataset::DataSourcePtr& val_data,
                   const std::vector<std::string>& val_metrics,
                   const std::vector<CallbackPtr>& callbacks,
                   TrainOptions options, const tovel::DistributedCommPtr& comm,
                   const py::dict& kwargs) final;

  py::object evaluate(const dataset::DataSourcePtr& data,
                      const std::vector<std::string>& metrics,
                      bool sparse_inference, bool verbose,
                      const py::dict& kwargs) final;

  py::object predict(const MapInput& sample, bool sparse_inference,
                     bool return_predicted_class,
                     std::optional<uint32_t> top_k) final;

  py::object predictBatch(const MapInputBatch& samples, bool sparse_inference,
                          bool return_predicted_class,
                          std::optional<uint32_t> top_k) final;

  ar::ConstArchivePtr toArchive(bool with_optimizer) final;
  void checkLoaded() const final;

  tovel::ModelPtr getModel() final { return _classifier->model(); }

  void indexNodes(const dataset::DataSourcePtr& source) final;
  void clearGraph() final;

  const utils::ClassifierPtr& classifier() const { return _classifier; }
  const GraphFeaturizerPtr& graphFeaturizer() const { return _featurizer; }

  // The older binary body, after its class version: the serialisation
  // library reads it under the class's older name. Writing fails at the
  // network, whose older form is read only.
  static constexpr uint32_t kOlderClassVersion = 1;
  void save(ar::BinaryOutputArchive& archive, uint32_t class_version) const;
  void load(ar::BinaryInputArchive& archive, uint32_t class_version);

 private:
  friend class cereal::access;
  OVEXGraphClassifier() = default;  // filled by the older body

  utils::ClassifierPtr _classifier;
  GraphFeaturizerPtr _featurizer;
};

}  // namespace velmora::automl::ovex
