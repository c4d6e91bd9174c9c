#pragma once

#include <velmora/archive/Archive.h>
#include <velmora/automl/Featurizer.h>
#include <velmora/automl/ovex/TrainOptions.h>
#include <velmora/core/Model.h>
#include <velmora/core/sampling/MachIndex.h>
#include <velmora/core/train/Callback.h>
#include <velmora/core/train/DistributedComm.h>
#include <velmora/data/transformations/VariableLengthColdStart.h>
#include <velmora/dataset/DataSource.h>

#include <pybind11/pybind11.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace velmora::automl::ovex {

namespace py = pybind11;

// A class given by id or by name.
using Label = std::variant<uint32_t, std::string>;
using CallbackPtr = tovel::callbacks::CallbackPtr;

// Loader settings the backends share: the training batch size when the
// options give none, and the batch size and shuffle buffer of every
// validation and evaluation loader.
inline constexpr size_t kDefaultBatchSize = 2048;
inline constexpr size_t kShuffleBufferSize = 64000;

// "Method '<name>' is not supported for this type of model."
std::runtime_error notSupported(const std::string& name);

// One kind of model behind the front object. The front object hands each
// Python call to one of these operations; a kind that does not offer an
// operation keeps the default here, which refuses it by the method's name.
// The order of the operations is fixed.
class OVEXBackend {
 public:
  virtual py::object train(const dataset::DataSourcePtr& data,
                           float learning_rate, uint32_t epochs,
                           const std::vector<std::string>& train_metrics,
                           const dataset::DataSourcePtr& val_data,
                           const std::vector<std::string>& val_metrics,
                           const std::vector<CallbackPtr>& callbacks,
                           TrainOptions options,
                           const tovel::DistributedCommPtr& comm,
                           const py::dict& kwargs) = 0;
  virtual py::object trainBatch(const MapInputBatch& batch,
                                float learning_rate);
  virtual void setOutputSparsity(float sparsity, bool rebuild_hash_tables);
  virtual py::object evaluate(const dataset::DataSourcePtr& data,
                              const std::vector<std::string>& metrics,
                              bool sparse_inference, bool verbose,
                              const py::dict& kwargs) = 0;
  virtual py::object predict(const MapInput& sample, bool sparse_inference,
                             bool return_predicted_class,
                             std::optional<uint32_t> top_k) = 0;
  virtual py::object predictBatch(const MapInputBatch& samples,
                                  bool sparse_inference,
                                  bool return_predicted_class,
                                  std::optional<uint32_t> top_k) = 0;
  virtual ar::ConstArchivePtr toArchive(bool with_optimizer) = 0;
  virtual py::object predictActivationsBatch(const MapInputBatch& samples,
                                             bool sparse_inference);
  virtual py::object scoreBatch(const MapInputBatch& samples,
                                const std::vector<std::vector<Label>>& classes,
                                std::optional<uint32_t> top_k);
  virtual py::object outputCorrectness(const MapInputBatch& samples,
                                       const std::vector<uint32_t>& labels,
                                       bool sparse_inference,
                                       std::optional<uint32_t> num_hashes);
  virtual tovel::ModelPtr getModel() = 0;
  virtual void setModel(const tovel::ModelPtr& model);
  virtual FeaturizerPtr featurizer();
  virtual void verifyCanDistribute();
  virtual std::vector<std::pair<std::string, float>> explain(
      const MapInput& sample, const std::optional<Label>& target_class);
  virtual py::object coldstart(
      const dataset::DataSourcePtr& data,
      const std::vector<std::string>& strong_column_names,
      const std::vector<std::string>& weak_column_names,
      std::optional<data::VariableLengthConfig> variable_length,
      float learning_rate, uint32_t epochs,
      const std::vector<std::string>& train_metrics,
      const dataset::DataSourcePtr& val_data,
      const std::vector<std::string>& val_metrics,
      const std::vector<CallbackPtr>& callbacks, TrainOptions options,
      const tovel::DistributedCommPtr& comm, const py::dict& kwargs);
  virtual py::object embeddingRepresentation(const MapInputBatch& samples);
  virtual py::object getEntityEmbedding(const Label& label);
  virtual std::string className(uint32_t class_id);
  virtual TextDatasetConfig textDatasetConfig();
  virtual void indexNodes(const dataset::DataSourcePtr& source);
  virtual void clearGraph();
  virtual void setDecodeParams(uint32_t top_k_to_return,
                               uint32_t num_buckets_to_eval);
  virtual void insertNewDocIds(const dataset::DataSourcePtr& data);
  virtual void introduceDocuments(
      const dataset::DataSourcePtr& data,
      const std::vector<std::string>& strong_column_names,
      const std::vector<std::string>& weak_column_names,
      std::optional<uint32_t> num_buckets_to_sample, uint32_t num_random_hashes,
      bool load_balancing, bool fast_approximation, bool verbose,
      bool sort_random_hashes);
  virtual void introduceDocument(
      const MapInput& document,
      const std::vector<std::string>& strong_column_names,
      const std::vector<std::string>& weak_column_names, const Label& new_label,
      std::optional<uint32_t> num_buckets_to_sample, uint32_t num_random_hashes,
      bool load_balancing, bool sort_random_hashes);
  virtual void introduceLabel(const MapInputBatch& samples,
                              const Label& new_label,
                              std::optional<uint32_t> num_buckets_to_sample,
                              uint32_t num_random_hashes, bool load_balancing,
                              bool sort_random_hashes);
  virtual void forget(const Label& label);
  virtual void clearIndex();
  virtual py::object trainWithHashes(const MapInputBatch& batch,
                                     float learning_rate);
  virtual py::object predictHashes(const MapInput& sample,
                                   bool sparse_inference, bool force_non_empty,
                                   std::optional<uint32_t> num_hashes);
  virtual py::object predictHashesBatch(const MapInputBatch& samples,
                                        bool sparse_inference,
                                        bool force_non_empty,
                                        std::optional<uint32_t> num_hashes);
  virtual void associate(const std::vector<std::pair<std::string, std::string>>&
                             source_target_samples,
                         uint32_t n_buckets, uint32_t n_association_samples,
                         uint32_t n_balancing_samples, float learning_rate,
                         uint32_t epochs, bool force_non_empty,
                         size_t batch_size);
  virtual void upvote(const std::vector<std::pair<std::string, uint32_t>>&
                          source_target_samples,
                      uint32_t n_upvote_samples, uint32_t n_balancing_samples,
                      float learning_rate, uint32_t epochs, size_t batch_size);
  virtual py::object associateTrainDataSource(
      const dataset::DataSourcePtr& balancing_data,
      const std::vector<std::pair<std::string, std::string>>&
          source_target_samples,
      uint32_t n_buckets, uint32_t n_association_samples, float learning_rate,
      uint32_t epochs, const std::vector<std::string>& metrics,
      TrainOptions options);
  virtual py::object associateColdStartDataSource(
      const dataset::DataSourcePtr& balancing_data,
      const std::vector<std::string>& strong_column_names,
      const std::vector<std::string>& weak_column_names,
      const std::vector<std::pair<std::string, std::string>>&
          source_target_samples,
      uint32_t n_buckets, uint32_t n_association_samples, float learning_rate,
      uint32_t epochs, const std::vector<std::string>& metrics,
      TrainOptions options);
  virtual py::object coldStartWithBalancingSamples(
      const dataset::DataSourcePtr& data,
      const std::vector<std::string>& strong_column_names,
      const std::vector<std::string>& weak_column_names, float learning_rate,
      uint32_t epochs, const std::vector<std::string>& train_metrics,
      const std::vector<CallbackPtr>& callbacks, TrainOptions options,
      const std::optional<data::VariableLengthConfig>& variable_length);
  virtual void enableRlhf(size_t num_balancing_docs,
                          size_t num_balancing_samples_per_doc);
  virtual std::shared_ptr<dataset::mach::MachIndex> getIndex();
  virtual void setIndex(const std::shared_ptr<dataset::mach::MachIndex>& index);
  virtual void setMachSamplingThreshold(float threshold);
  virtual void saveCppClassifier(const std::string& save_path);

  // Only a first-generation MACH backend answers true; it cannot write an
  // archive tree until converted into a second-generation backend over the
  // same model, columns, index and balancing samples. The conversion throws,
  // changing nothing, when it cannot convert.
  virtual bool isFirstGenerationMach() const { return false; }

  // The Python calls whose extra keyword arguments reach a backend, and the
  // names each call reads. Others are accepted and ignored; the binding
  // names them in a warning. A backend that reads none keeps the default.
  enum class KeywordCall { Train, Evaluate, ColdStart };
  virtual std::vector<std::string> keywordArguments(KeywordCall call) const;

  // Run on every loaded backend: refuses saved parts that disagree (column
  // names, dimensions, settings) before any call meets them. A backend
  // without such parts has nothing to check.
  virtual void checkLoaded() const {}

  // What multi-model inference needs of a MACH backend; every other kind
  // answers none. Decode settings come only from the second generation, whose
  // index lives in its featurizer's state; ranked (class, score) lists, one
  // per sample, from either generation.
  struct MachDecodeSettings {
    uint32_t top_k_to_return;
    uint32_t num_buckets_to_eval;
  };
  using MachPredictions = std::vector<std::vector<std::pair<uint32_t, double>>>;
  virtual std::optional<MachDecodeSettings> machDecodeSettings() const {
    return std::nullopt;
  }
  virtual std::optional<MachPredictions> machPredictions(
      const MapInputBatch& samples, bool sparse_inference,
      std::optional<uint32_t> top_k) {
    (void)samples;
    (void)sparse_inference;
    (void)top_k;
    return std::nullopt;
  }
  virtual std::unique_ptr<OVEXBackend> toSecondGeneration();

  virtual ~OVEXBackend() = default;
};

using OVEXBackendPtr = std::unique_ptr<OVEXBackend>;

}  // namespace velmora::automl::ovex
