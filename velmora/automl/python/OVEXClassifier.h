#pragma once

#include <velmora/automl/DataTypes.h>
#include <velmora/automl/Featurizer.h>
#include <velmora/automl/TabularOptions.h>
#include <velmora/automl/TemporalRelationships.h>
#include <velmora/automl/ovex/OptionMap.h>
#include <velmora/automl/python/Classifier.h>
#include <velmora/archive/BinaryArchivesFwd.h>
#include <velmora/automl/python/OVEXBackend.h>
#include <velmora/data/transformations/SpladeAugmentation.h>

#include <memory>
#include <optional>
#include <string>

namespace velmora::automl::ovex {

// The default backend: one class (or a set of classes) per row of typed
// columns. The featurizer turns rows into tensors; the shared classifier
// trains and predicts.
class OVEXClassifier final : public OVEXBackend {
 public:
  OVEXClassifier(const ColumnDataTypes& data_types,
                 const UserTemporalRelationships& temporal_relationships,
                 const std::string& target,
                 const CategoricalDataTypePtr& target_type,
                 uint32_t n_target_classes, bool integer_target,
                 const TabularOptions& tabular_options,
                 const std::optional<std::string>& model_config,
                 const OptionMap& options);

  explicit OVEXClassifier(const ar::Archive& archive);

  py::object train(const dataset::DataSourcePtr& data, float learning_rate,
                   uint32_t epochs,
                   const std::vector<std::string>& train_metrics,
                   const dataset::DataSourcePtr& val_data,
                   const std::vector<std::string>& val_metrics,
                   const std::vector<CallbackPtr>& callbacks,
                   TrainOptions options, const tovel::DistributedCommPtr& comm,
                   const py::dict& kwargs) final;

  py::object trainBatch(const MapInputBatch& batch, float learning_rate) final;

  void setOutputSparsity(float sparsity, bool rebuild_hash_tables) final;

  py::object evaluate(const dataset::DataSourcePtr& data,
                      const std::vector<std::string>& metrics,
                      bool sparse_inference, bool verbose,
                      const py::dict& kwargs) final;

  std::vector<std::string> keywordArguments(KeywordCall call) const final;

  py::object predict(const MapInput& sample, bool sparse_inference,
                     bool return_predicted_class,
                     std::optional<uint32_t> top_k) final;

  py::object predictBatch(const MapInputBatch& samples, bool sparse_inference,
                          bool return_predicted_class,
                          std::optional<uint32_t> top_k) final;

  ar::ConstArchivePtr toArchive(bool with_optimizer) final;
  void checkLoaded() const final;

  std::vector<std::pair<std::string, float>> explain(
      const MapInput& sample, const std::optional<Label>& target_class) final;
  void saveCppClassifier(const std::string& save_path) final;

  py::object coldstart(
      const dataset::DataSourcePtr& data,
      const std::vector<std::string>& strong_column_names,
      const std::vector<std::string>& weak_column_names,
      std::optional<data::VariableLengthConfig> variable_length,
      float learning_rate, uint32_t epochs,
      const std::vector<std::string>& train_metrics,
      const dataset::DataSourcePtr& val_data,
      const std::vector<std::string>& val_metrics,
      const std::vector<CallbackPtr>& callbacks, TrainOptions options,
      const tovel::DistributedCommPtr& comm, const py::dict& kwargs) final;

  py::object embeddingRepresentation(const MapInputBatch& samples) final;
  py::object getEntityEmbedding(const Label& label) final;
  std::string className(uint32_t class_id) final;

  tovel::ModelPtr getModel() final { return _classifier->model(); }
  void setModel(const tovel::ModelPtr& model) final;
  FeaturizerPtr featurizer() final { return _featurizer; }
  void verifyCanDistribute() final;

  uint32_t labelToId(const Label& label) const;

  const utils::ClassifierPtr& classifier() const { return _classifier; }

  // The older binary body, after its class version: the serialisation
  // library reads it under the class's older name. Writing fails at the
  // network, whose older form is read only.
  static constexpr uint32_t kOlderClassVersion = 1;
  void save(ar::BinaryOutputArchive& archive, uint32_t class_version) const;
  void load(ar::BinaryInputArchive& archive, uint32_t class_version);

 private:
  friend class cereal::access;
  OVEXClassifier() = default;  // filled by the older body

  utils::ClassifierPtr _classifier;
  FeaturizerPtr _featurizer;
  std::string _label_vocab_key = "__label_vocab__";
};

// A copy of the "splade_config" keyword argument, empty when absent or None.
std::shared_ptr<data::SpladeConfig> getSpladeConfig(const py::dict& kwargs);
// The "use_splade_in_validation" keyword argument, false when absent or None.
bool useSpladeInValidation(const py::dict& kwargs);
// The names the two readers above take from each call: evaluation has no
// validation data and reads only the configuration.
std::vector<std::string> spladeKeywordArguments(
    OVEXBackend::KeywordCall call);

// Labelled validation data, read as in ordinary training but in order; null
// without data.
data::LoaderPtr validationLoader(
    Featurizer& featurizer, const dataset::DataSourcePtr& val_data,
    const TrainOptions& options,
    const std::shared_ptr<data::SpladeConfig>& splade,
    bool splade_in_validation);

}  // namespace velmora::automl::ovex
