#pragma once

#include <velmora/automl/DataTypes.h>
#include <velmora/automl/RecurrentFeaturizer.h>
#include <velmora/automl/TabularOptions.h>
#include <velmora/automl/TemporalRelationships.h>
#include <velmora/automl/ovex/OptionMap.h>
#include <velmora/archive/BinaryArchivesFwd.h>
#include <velmora/automl/python/OVEXBackend.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velmora::automl::ovex {

// A target that is a sequence of tokens, decoded greedily one position at a
// time. The output holds max_length blocks of V + 1 neurons: block k scores
// position k, its last neuron ending the sequence.
class OVEXRecurrentClassifier final : public OVEXBackend {
 public:
  OVEXRecurrentClassifier(
      const ColumnDataTypes& data_types,
      const UserTemporalRelationships& temporal_relationships,
      const std::string& target, const SequenceDataTypePtr& target_type,
      uint32_t n_target_classes, const TabularOptions& tabular_options,
      const std::optional<std::string>& model_config,
      const OptionMap& options);

  explicit OVEXRecurrentClassifier(const ar::Archive& archive);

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

  // The decoded tokens joined by the target's delimiter.
  py::object predict(const MapInput& sample, bool sparse_inference,
                     bool return_predicted_class,
                     std::optional<uint32_t> top_k) final;

  // One string per sample, decoded in lock step.
  py::object predictBatch(const MapInputBatch& samples, bool sparse_inference,
                          bool return_predicted_class,
                          std::optional<uint32_t> top_k) final;

  ar::ConstArchivePtr toArchive(bool with_optimizer) final;
  void checkLoaded() const final;

  tovel::ModelPtr getModel() final { return _model; }

  void verifyCanDistribute() final;

  const RecurrentFeaturizerPtr& recurrentFeaturizer() const {
    return _featurizer;
  }
  const SequenceDataTypePtr& target() const { return _target; }
  const std::string& targetName() const { return _target_name; }
  bool freezeHashTables() const { return _freeze_hash_tables; }

  // The older binary body, after its class version: the serialisation
  // library reads it under the class's older name. Writing fails at the
  // network, whose older form is read only.
  static constexpr uint32_t kOlderClassVersion = 1;
  void save(ar::BinaryOutputArchive& archive, uint32_t class_version) const;
  void load(ar::BinaryInputArchive& archive, uint32_t class_version);

 private:
  friend class cereal::access;
  OVEXRecurrentClassifier() = default;  // filled by the older body

  // `single` featurizes the one sample as a single row.
  std::vector<std::string> decode(const MapInputBatch& samples,
                                  bool single) const;

  std::string _target_name;
  SequenceDataTypePtr _target;
  tovel::ModelPtr _model;
  RecurrentFeaturizerPtr _featurizer;
  bool _freeze_hash_tables = true;
};

}  // namespace velmora::automl::ovex
