#pragma once

#include <velmora/automl/DataTypes.h>
#include <velmora/automl/Featurizer.h>
#include <velmora/automl/TemporalRelationships.h>
#include <velmora/automl/ovex/OptionMap.h>
#include <velmora/automl/ovex/TrainOptions.h>
#include <velmora/automl/python/OVEXBackend.h>
#include <velmora/core/python/LearningRate.h>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velmora::automl::ovex {

using velmora::python::LearningRate;

// The model builder's front object: it chooses one backend from the columns,
// the target and the options, hands every call to it, reports the latency of
// training, evaluation and inference to the telemetry client, and saves and
// loads the backend by its archive's "type".
class OVEX {
 public:
  // The column-types form: the backend follows from the target's type,
  // whether the columns form a graph, and the MACH options.
  OVEX(const ColumnDataTypes& data_types,
       const UserTemporalRelationships& temporal_tracking_relationships,
       const std::string& target, std::optional<uint32_t> n_target_classes,
       bool integer_target, std::string time_granularity, uint32_t lookahead,
       char delimiter, const std::optional<std::string>& model_config,
       const OptionMap& options);

  // The query-reformulation form.
  OVEX(std::optional<std::string> source_column, std::string target_column,
       std::string dataset_size, bool use_spell_checker, char delimiter,
       const std::optional<std::string>& model_config,
       const OptionMap& options);

  // The SVM form: `file_format` must be "svm" in any letter case.
  OVEX(const std::string& file_format, uint32_t n_target_classes,
       uint32_t input_dim, const std::optional<std::string>& model_config,
       const OptionMap& options);

  // Around a backend built elsewhere (never empty).
  explicit OVEX(OVEXBackendPtr backend);

  OVEX(const OVEX&) = delete;
  OVEX& operator=(const OVEX&) = delete;

  // Every call that takes a learning rate takes it as a LearningRate, which
  // refuses one that is not a positive finite number while the arguments are
  // read, so a refused call changes nothing.
  //
  // Timed: each reports its duration only when it returns normally.
  py::object train(const dataset::DataSourcePtr& data,
                   LearningRate learning_rate, uint32_t epochs,
                   const std::vector<std::string>& train_metrics,
                   const dataset::DataSourcePtr& val_data,
                   const std::vector<std::string>& val_metrics,
                   const std::vector<CallbackPtr>& callbacks,
                   TrainOptions options, const tovel::DistributedCommPtr& comm,
                   const py::dict& kwargs);
  py::object trainBatch(const MapInputBatch& batch, LearningRate learning_rate);
  py::object evaluate(const dataset::DataSourcePtr& data,
                      const std::vector<std::string>& metrics,
                      bool sparse_inference, bool verbose,
                      const py::dict& kwargs);
  py::object predict(const MapInput& sample, bool sparse_inference,
                     bool return_predicted_class,
                     std::optional<uint32_t> top_k);
  py::object predictBatch(const MapInputBatch& samples, bool sparse_inference,
                          bool return_predicted_class,
                          std::optional<uint32_t> top_k);
  py::object scoreBatch(const MapInputBatch& samples,
                        const std::vector<std::vector<Label>>& classes,
                        std::optional<uint32_t> top_k);
  std::vector<std::pair<std::string, float>> explain(
      const MapInput& sample, const std::optional<Label>& target_class);

  // Untimed.
  void setOutputSparsity(float sparsity, bool rebuild_hash_tables);
  py::object predictActivationsBatch(const MapInputBatch& samples,
                                     bool sparse_inference);
  py::object outputCorrectness(const MapInputBatch& samples,
                               const std::vector<uint32_t>& labels,
                               bool sparse_inference,
                               std::optional<uint32_t> num_hashes);
  tovel::ModelPtr getModel();
  void setModel(const tovel::ModelPtr& model);
  void verifyCanDistribute();
  py::object coldstart(
      const dataset::DataSourcePtr& data,
      const std::vector<std::string>& strong_column_names,
      const std::vector<std::string>& weak_column_names,
      std::optional<data::VariableLengthConfig> variable_length,
      LearningRate learning_rate, uint32_t epochs,
      const std::vector<std::string>& train_metrics,
      const dataset::DataSourcePtr& val_data,
      const std::vector<std::string>& val_metrics,
      const std::vector<CallbackPtr>& callbacks, TrainOptions options,
      const tovel::DistributedCommPtr& comm, const py::dict& kwargs);
  py::object embeddingRepresentation(const MapInputBatch& samples);
  py::object getEntityEmbedding(const Label& label);
  std::string className(uint32_t class_id);
  TextDatasetConfig textDatasetConfig();
  void indexNodes(const dataset::DataSourcePtr& source);
  void clearGraph();
  void setDecodeParams(uint32_t top_k_to_return, uint32_t num_buckets_to_eval);
  void insertNewDocIds(const dataset::DataSourcePtr& data);
  void introduceDocuments(const dataset::DataSourcePtr& data,
                          const std::vector<std::string>& strong_column_names,
                          const std::vector<std::string>& weak_column_names,
                          std::optional<uint32_t> num_buckets_to_sample,
                          uint32_t num_random_hashes, bool load_balancing,
                          bool fast_approximation, bool verbose,
                          bool sort_random_hashes);
  void introduceDocument(const MapInput& document,
                         const std::vector<std::string>& strong_column_names,
                         const std::vector<std::string>& weak_column_names,
                         const Label& new_label,
                         std::optional<uint32_t> num_buckets_to_sample,
                         uint32_t num_random_hashes, bool load_balancing,
                         bool sort_random_hashes);
  void introduceLabel(const MapInputBatch& samples, const Label& new_label,
                      std::optional<uint32_t> num_buckets_to_sample,
                      uint32_t num_random_hashes, bool load_balancing,
                      bool sort_random_hashes);
  void forget(const Label& label);
  void clearIndex();
  py::object trainWithHashes(const MapInputBatch& batch,
                             LearningRate learning_rate);
  py::object predictHashes(const MapInput& sample, bool sparse_inference,
                           bool force_non_empty,
                           std::optional<uint32_t> num_hashes);
  py::object predictHashesBatch(const MapInputBatch& samples,
                                bool sparse_inference, bool force_non_empty,
                                std::optional<uint32_t> num_hashes);
  void associate(const std::vector<std::pair<std::string, std::string>>&
                     source_target_samples,
                 uint32_t n_buckets, uint32_t n_association_samples,
                 uint32_t n_balancing_samples, LearningRate learning_rate,
                 uint32_t epochs, bool force_non_empty, size_t batch_size);
  void upvote(const std::vector<std::pair<std::string, uint32_t>>&
                  source_target_samples,
              uint32_t n_upvote_samples, uint32_t n_balancing_samples,
              LearningRate learning_rate, uint32_t epochs, size_t batch_size);
  py::object associateTrainDataSource(
      const dataset::DataSourcePtr& balancing_data,
      const std::vector<std::pair<std::string, std::string>>&
          source_target_samples,
      uint32_t n_buckets, uint32_t n_association_samples,
      LearningRate learning_rate, uint32_t epochs,
      const std::vector<std::string>& metrics, TrainOptions options);
  py::object associateColdStartDataSource(
      const dataset::DataSourcePtr& balancing_data,
      const std::vector<std::string>& strong_column_names,
      const std::vector<std::string>& weak_column_names,
      const std::vector<std::pair<std::string, std::string>>&
          source_target_samples,
      uint32_t n_buckets, uint32_t n_association_samples,
      LearningRate learning_rate, uint32_t epochs,
      const std::vector<std::string>& metrics, TrainOptions options);
  py::object coldStartWithBalancingSamples(
      const dataset::DataSourcePtr& data,
      const std::vector<std::string>& strong_column_names,
      const std::vector<std::string>& weak_column_names,
      LearningRate learning_rate, uint32_t epochs,
      const std::vector<std::string>& train_metrics,
      const std::vector<CallbackPtr>& callbacks,
      std::optional<uint32_t> batch_size, bool verbose,
      const std::optional<data::VariableLengthConfig>& variable_length);
  void enableRlhf(size_t num_balancing_docs,
                  size_t num_balancing_samples_per_doc);
  std::shared_ptr<dataset::mach::MachIndex> getIndex();
  void setIndex(const std::shared_ptr<dataset::mach::MachIndex>& index);
  void setMachSamplingThreshold(float threshold);
  void saveCppClassifier(const std::string& save_path);

  // Temporal trackers of the backend's featurizer; nothing to do for a
  // backend without one.
  void index(const MapInput& sample);
  void indexBatch(const MapInputBatch& samples);
  void resetTemporalTrackers();

  // The dimension of every input, then of every other computation in
  // execution order.
  std::vector<uint32_t> modelDims();
  // Whether the backend is of the first MACH generation.
  bool isV1() const;

  // Every parameter of the backend's model as one flat array, and back.
  py::array_t<float> getParameters();
  void setParameters(
      const py::array_t<float, py::array::c_style | py::array::forcecast>&
          new_parameters);

  // The file and stream form: class version, library version string, the
  // backend's archive tree. Files are replaced only once every byte is
  // built. `checkpoint` keeps optimizer state.
  static constexpr uint32_t kClassVersion = 3;

  void save(const std::string& path);
  void checkpoint(const std::string& path);
  // The bytes `save` writes.
  void saveStream(std::ostream& output);
  static std::shared_ptr<OVEX> load(const std::string& path);
  static std::shared_ptr<OVEX> loadStream(std::istream& input);

  // Converts a first-generation MACH backend into a second-generation one;
  // any other backend is left as it is.
  void migrateToV2();

  // Inference over several MACH models at once. Parallel over the models
  // (or shards) for a single sample, else over the samples.
  using Prediction = std::vector<std::pair<uint32_t, double>>;
  // One list per model of one prediction per sample.
  static std::vector<std::vector<Prediction>> parallelInference(
      const std::vector<std::shared_ptr<OVEX>>& models,
      const MapInputBatch& batch, bool sparse_inference,
      std::optional<uint32_t> top_k);
  // Decoding with models over one label space, one bucket per label: each
  // label's score is the sum of its bucket's activation in every model. One
  // prediction per sample.
  static std::vector<Prediction> labelProbeMultipleMach(
      const std::vector<std::shared_ptr<OVEX>>& models,
      const MapInputBatch& batch, bool sparse_inference,
      std::optional<uint32_t> top_k);
  // One result of labelProbeMultipleMach per shard.
  static std::vector<std::vector<Prediction>> labelProbeMultipleShards(
      const std::vector<std::vector<std::shared_ptr<OVEX>>>& shards,
      const MapInputBatch& batch, bool sparse_inference,
      std::optional<uint32_t> top_k);

  OVEXBackend& backend() { return *_backend; }
  const OVEXBackend& backend() const { return *_backend; }

 private:
  // Only the target of loading.
  OVEX() = default;

  void saveToFile(const std::string& path, bool with_optimizer);
  // The saved form with the optimizer flag last set.
  void write(std::ostream& output);

  OVEXBackendPtr _backend;
  // Whether the next archive of the backend keeps optimizer state.
  bool _save_optimizer = false;
};

using OVEXPtr = std::shared_ptr<OVEX>;

}  // namespace velmora::automl::ovex
