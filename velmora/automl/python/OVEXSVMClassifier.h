#pragma once

#include <velmora/automl/ovex/OptionMap.h>
#include <velmora/automl/python/Classifier.h>
#include <velmora/archive/BinaryArchivesFwd.h>
#include <velmora/automl/python/OVEXBackend.h>
#include <velmora/core/TovelVector.h>

#include <cstdint>
#include <optional>
#include <string>

namespace velmora::automl::ovex {

// The backend for data already vectorised as SVM lines: each line's sparse
// vector is the model input unchanged and its labels are the target. No
// featurizer and no state besides the classifier.
class OVEXSVMClassifier final : public OVEXBackend {
 public:
  OVEXSVMClassifier(uint32_t n_target_classes, uint32_t input_dim,
                    const std::optional<std::string>& model_config,
                    const OptionMap& options);

  explicit OVEXSVMClassifier(const ar::Archive& archive);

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

  // A sample maps feature indices to values, both as decimal text.
  py::object predict(const MapInput& sample, bool sparse_inference,
                     bool return_predicted_class,
                     std::optional<uint32_t> top_k) final;

  py::object predictBatch(const MapInputBatch& samples, bool sparse_inference,
                          bool return_predicted_class,
                          std::optional<uint32_t> top_k) final;

  ar::ConstArchivePtr toArchive(bool with_optimizer) final;

  // As for the other classifiers, help and behaviour alike.
  void setOutputSparsity(float sparsity, bool rebuild_hash_tables) final;

  tovel::ModelPtr getModel() final { return _classifier->model(); }
  void setModel(const tovel::ModelPtr& model) final;

  const utils::ClassifierPtr& classifier() const { return _classifier; }

  // The sparse vector of one sample, entries in the map's order;
  // std::invalid_argument naming the first entry whose index is not an
  // unsigned 32-bit decimal below input_dim or whose value is not a number.
  static TovelVector sampleVector(
      const MapInput& sample, std::optional<uint32_t> input_dim = std::nullopt);

  // The older binary body, after its class version: the serialisation
  // library reads it under the class's older name. Writing fails at the
  // network, whose older form is read only.
  static constexpr uint32_t kOlderClassVersion = 1;
  void save(ar::BinaryOutputArchive& archive, uint32_t class_version) const;
  void load(ar::BinaryInputArchive& archive, uint32_t class_version);

 private:
  friend class cereal::access;
  OVEXSVMClassifier() = default;  // filled by the older body

  utils::ClassifierPtr _classifier;
};

}  // namespace velmora::automl::ovex
