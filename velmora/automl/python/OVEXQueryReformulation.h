#pragma once

#include <velmora/automl/ovex/OptionMap.h>
#include <velmora/automl/ovex/QueryReformulator.h>
#include <velmora/archive/BinaryArchivesFwd.h>
#include <velmora/automl/python/OVEXBackend.h>

#include <memory>
#include <optional>
#include <string>

namespace velmora::automl::ovex {

// The query-reformulation backend: answers a phrase with the closest known
// phrases (QueryReformulator) and hands the answers to Python. It has no
// network; every operation it does not name keeps the interface's default.
class OVEXQueryReformulation final : public OVEXBackend {
 public:
  OVEXQueryReformulation(std::optional<std::string> incorrect_column_name,
                         std::string correct_column_name,
                         const std::string& dataset_size,
                         bool use_spell_checker, char delimiter,
                         const std::optional<std::string>& model_config,
                         const OptionMap& options);

  explicit OVEXQueryReformulation(const ar::Archive& archive);
  static std::unique_ptr<OVEXQueryReformulation> fromArchive(
      const ar::Archive& archive);

  // Returns None.
  py::object train(const dataset::DataSourcePtr& data, float learning_rate,
                   uint32_t epochs,
                   const std::vector<std::string>& train_metrics,
                   const dataset::DataSourcePtr& val_data,
                   const std::vector<std::string>& val_metrics,
                   const std::vector<CallbackPtr>& callbacks,
                   TrainOptions options, const tovel::DistributedCommPtr& comm,
                   const py::dict& kwargs) final;

  // {"val_recall": [recall at the "top_k" keyword argument]}.
  py::object evaluate(const dataset::DataSourcePtr& data,
                      const std::vector<std::string>& metrics,
                      bool sparse_inference, bool verbose,
                      const py::dict& kwargs) final;

  std::vector<std::string> keywordArguments(KeywordCall call) const final;

  // ([[phrase, ...]], [[score, ...]]), as predictBatch of the one row.
  py::object predict(const MapInput& sample, bool sparse_inference,
                     bool return_predicted_class,
                     std::optional<uint32_t> top_k) final;

  // (phrases per row, scores per row), best first.
  py::object predictBatch(const MapInputBatch& samples, bool sparse_inference,
                          bool return_predicted_class,
                          std::optional<uint32_t> top_k) final;

  ar::ConstArchivePtr toArchive(bool with_optimizer) final;

  tovel::ModelPtr getModel() final;

  const QueryReformulator& reformulator() const { return _reformulator; }

  // The "top_k" keyword argument; it must be given.
  static uint32_t parseTopK(const py::dict& kwargs);
  static constexpr const char* kTopK = "top_k";

  // The older binary body, which starts with no class version: the
  // serialisation library reads it under the class's older name.
  void save(ar::BinaryOutputArchive& archive) const;
  void load(ar::BinaryInputArchive& archive);

 private:
  friend class cereal::access;
  OVEXQueryReformulation() = default;  // filled by the older body

  QueryReformulator _reformulator;
};

}  // namespace velmora::automl::ovex
