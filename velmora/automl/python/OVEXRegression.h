#pragma once

#include <velmora/automl/DataTypes.h>
#include <velmora/automl/Featurizer.h>
#include <velmora/automl/TabularOptions.h>
#include <velmora/automl/TemporalRelationships.h>
#include <velmora/automl/ovex/OptionMap.h>
#include <velmora/archive/BinaryArchivesFwd.h>
#include <velmora/automl/python/OVEXBackend.h>
#include <velmora/data/transformations/RegressionBinning.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velmora::automl::ovex {

// A numerical target learned as classification over equal-width bins of its
// declared range; a prediction is the centre of the highest-scoring bin.
class OVEXRegression final : public OVEXBackend {
 public:
  // Without `n_target_classes` the range is cut into 100 bins.
  OVEXRegression(const ColumnDataTypes& data_types,
                 const UserTemporalRelationships& temporal_relationships,
                 const std::string& target,
                 const NumericalDataTypePtr& target_type,
                 std::optional<uint32_t> n_target_classes,
                 const TabularOptions& tabular_options,
                 const std::optional<std::string>& model_config,
                 const OptionMap& options);

  explicit OVEXRegression(const ar::Archive& archive);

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

  // A float.
  py::object predict(const MapInput& sample, bool sparse_inference,
                     bool return_predicted_class,
                     std::optional<uint32_t> top_k) final;

  // A one-dimensional float32 array, one value per sample.
  py::object predictBatch(const MapInputBatch& samples, bool sparse_inference,
                          bool return_predicted_class,
                          std::optional<uint32_t> top_k) final;

  ar::ConstArchivePtr toArchive(bool with_optimizer) final;
  void checkLoaded() const final;

  tovel::ModelPtr getModel() final { return _model; }

  const FeaturizerPtr& tabularFeaturizer() const { return _featurizer; }
  const std::shared_ptr<data::RegressionBinning>& binning() const {
    return _binning;
  }

  // The older binary body, after its class version: the serialisation
  // library reads it under the class's older name. Writing fails at the
  // network, whose older form is read only.
  static constexpr uint32_t kOlderClassVersion = 1;
  void save(ar::BinaryOutputArchive& archive, uint32_t class_version) const;
  void load(ar::BinaryInputArchive& archive, uint32_t class_version);

 private:
  friend class cereal::access;
  OVEXRegression() = default;  // filled by the older body

  tovel::ModelPtr _model;
  FeaturizerPtr _featurizer;
  std::shared_ptr<data::RegressionBinning> _binning;
};

}  // namespace velmora::automl::ovex
