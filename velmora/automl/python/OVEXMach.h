/*
 * Declares a Python-facing backend that trains, queries and edits a document classifier whose
 * network output is buckets. Samples pass through the featurizer to the classifier's network, and
 * bucket activations become ranked documents through the index held in the featurizer's state.
 * Training, prediction and the calls that introduce or forget documents therefore all depend on
 * that one index. Feedback calls such as associate turn text pairs into bucket targets and train
 * on them, mixed with stored balancing samples. The store is optional and collects nothing until
 * enableRlhf has created it, so enable it before the data it should remember arrives.
 */
#pragma once

#include <velmora/automl/DataTypes.h>
#include <velmora/automl/MachFeaturizer.h>
#include <velmora/automl/RLHFSampler.h>
#include <velmora/automl/TabularOptions.h>
#include <velmora/automl/TemporalRelationships.h>
#include <velmora/automl/ovex/OptionMap.h>
#include <velmora/automl/python/Classifier.h>
#include <velmora/automl/python/MachConversionInfo.h>
#include <velmora/archive/BinaryArchivesFwd.h>
#include <velmora/automl/python/OVEXBackend.h>
#include <velmora/core/train/MetricList.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velmora::automl::ovex {

// Extreme classification: every document id owns a few hashed buckets of a
// small output layer, the network predicts buckets and decoding sums bucket
// scores back into documents. The class-to-bucket index lives in the
// featurizer's state.
class OVEXMach final : public OVEXBackend {
 public:
  using MachIndexPtr = std::shared_ptr<dataset::mach::MachIndex>;
  using Prediction = std::vector<std::pair<uint32_t, double>>;

  // The class count and integer_target sit side by side, and integers and bools convert into each
  // other silently, so swapped arguments still compile. user_args is taken by value, which gives
  // the constructor its own copy to work on.
  OVEXMach(const ColumnDataTypes& data_types,
           const UserTemporalRelationships& temporal_tracking_relationships,
           const std::string& target_name,
           const CategoricalDataTypePtr& target_config,
           uint32_t n_target_classes, bool integer_target,
           const TabularOptions& tabular_options,
           const std::optional<std::string>& model_config,
           OptionMap user_args);

  explicit OVEXMach(const MachConversionInfo& info);

  explicit OVEXMach(const ar::Archive& archive);
  // Gives the caller sole ownership of the loaded object. Together with toArchive this is the
  // archive route; save and load below serve the older binary body instead.
  static std::unique_ptr<OVEXMach> fromArchive(const ar::Archive& archive);

  py::object train(const dataset::DataSourcePtr& data, float learning_rate,
                   uint32_t epochs,
                   const std::vector<std::string>& train_metrics,
                   const dataset::DataSourcePtr& val_data,
                   const std::vector<std::string>& val_metrics,
                   const std::vector<CallbackPtr>& callbacks,
                   TrainOptions options, const tovel::DistributedCommPtr& comm,
                   const py::dict& kwargs) final;

  py::object trainBatch(const MapInputBatch& batch, float learning_rate) final;

  py::object evaluate(const dataset::DataSourcePtr& data,
                      const std::vector<std::string>& metrics,
                      bool sparse_inference, bool verbose,
                      const py::dict& kwargs) final;

  // Goes with the py::dict arguments of train, evaluate and coldstart, the methods here that
  // accept one. Keep the names given for a call in step with the keys that call reads.
  std::vector<std::string> keywordArguments(KeywordCall call) const final;

  py::object predict(const MapInput& sample, bool sparse_inference,
                     bool return_predicted_class,
                     std::optional<uint32_t> top_k) final;

  py::object predictBatch(const MapInputBatch& samples, bool sparse_inference,
                          bool return_predicted_class,
                          std::optional<uint32_t> top_k) final;

  // Not const, so it can't be called through a const reference. The archive comes back as a
  // pointer to const: callers can read or write it out but not edit it.
  ar::ConstArchivePtr toArchive(bool with_optimizer) final;
  void checkLoaded() const final;

  py::object predictActivationsBatch(const MapInputBatch& samples,
                                     bool sparse_inference) final;

  // The outer vector of classes runs parallel to samples: entry i holds the candidate labels for
  // sample i, and the inner lists may differ in length.
  py::object scoreBatch(const MapInputBatch& samples,
                        const std::vector<std::vector<Label>>& classes,
                        std::optional<uint32_t> top_k) final;

  py::object outputCorrectness(const MapInputBatch& samples,
                               const std::vector<uint32_t>& labels,
                               bool sparse_inference,
                               std::optional<uint32_t> num_hashes) final;

  // Dereferences _classifier without a null check, so it may be called only on an object whose
  // classifier is set. An object fresh from the private default constructor has none until load
  // has run.
  tovel::ModelPtr getModel() final { return _classifier->model(); }
  void setModel(const tovel::ModelPtr& model) final;
  // Returns the shared featurizer, not a copy. Since the class-to-bucket index lives in its state,
  // whoever holds this pointer shares the index with this backend.
  FeaturizerPtr featurizer() final { return _featurizer; }
  void verifyCanDistribute() final;

  // The strong and weak column lists have the same type and stand next to each other, so swapping
  // them compiles and silently changes the roles of the columns.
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

  TextDatasetConfig textDatasetConfig() final;

  // Both counts are uint32_t, so their order matters: classes to return first, buckets to evaluate
  // second. With the initial values 5 and 25, decoding looks at the 25 best buckets and returns up
  // to 5 classes.
  void setDecodeParams(uint32_t top_k_to_return,
                       uint32_t num_buckets_to_eval) final;

  py::object trainWithHashes(const MapInputBatch& batch,
                             float learning_rate) final;

  // The results are bucket numbers, not document ids. Both are uint32_t, so the compiler won't
  // catch one used as the other. The second flag here is force_non_empty, where predict has
  // return_predicted_class in the same position.
  py::object predictHashes(const MapInput& sample, bool sparse_inference,
                           bool force_non_empty,
                           std::optional<uint32_t> num_hashes) final;
  py::object predictHashesBatch(const MapInputBatch& samples,
                                bool sparse_inference, bool force_non_empty,
                                std::optional<uint32_t> num_hashes) final;

  // Call this before the training or introduction whose rows should serve for balancing:
  // addBalancingSamples does nothing while there is no store, so rows that went by earlier aren't
  // in it.
  void enableRlhf(size_t num_balancing_docs,
                  size_t num_balancing_samples_per_doc) final;

  void insertNewDocIds(const dataset::DataSourcePtr& data) final;
  // With load_balancing every bucket is a candidate, so num_buckets_to_sample no longer limits the
  // choice. The flags at the end are all bools, and introduceDocument lacks two of them, so check
  // positions when moving a call from one to the other.
  void introduceDocuments(const dataset::DataSourcePtr& data,
                          const std::vector<std::string>& strong_column_names,
                          const std::vector<std::string>& weak_column_names,
                          std::optional<uint32_t> num_buckets_to_sample,
                          uint32_t num_random_hashes, bool load_balancing,
                          bool fast_approximation, bool verbose,
                          bool sort_random_hashes) final;
  void introduceDocument(const MapInput& document,
                         const std::vector<std::string>& strong_column_names,
                         const std::vector<std::string>& weak_column_names,
                         const Label& new_label,
                         std::optional<uint32_t> num_buckets_to_sample,
                         uint32_t num_random_hashes, bool load_balancing,
                         bool sort_random_hashes) final;
  // All samples describe the one new label, and each gives its own candidate list. Agreement
  // between lists beats strength: a bucket in three lists with summed activation 0.9 ranks ahead
  // of one in two lists with 1.6.
  void introduceLabel(const MapInputBatch& samples, const Label& new_label,
                      std::optional<uint32_t> num_buckets_to_sample,
                      uint32_t num_random_hashes, bool load_balancing,
                      bool sort_random_hashes) final;
  void forget(const Label& label) final;
  void clearIndex() final;
  // The pointer is to a non-const index, so the caller can change the index as well as read it.
  MachIndexPtr getIndex() final { return machIndex(); }
  // Bucket numbers in the index are read as positions in the network's output, so the new index
  // must have a bucket range that fits the output layer. How many of its buckets are filled also
  // bears on the choice made by updateSamplingStrategy.
  void setIndex(const MachIndexPtr& index) final;
  void setMachSamplingThreshold(float threshold) final;

  // Needs no document ids: the targets are the buckets the model itself predicts for each pair's
  // second text. Samples are made per pair, so 3 pairs with n_association_samples of 16 give 48
  // samples before balancing ones are added.
  void associate(const std::vector<std::pair<std::string, std::string>>&
                     source_target_samples,
                 uint32_t n_buckets, uint32_t n_association_samples,
                 uint32_t n_balancing_samples, float learning_rate,
                 uint32_t epochs, bool force_non_empty,
                 size_t batch_size) final;
  // Here the second member of a pair is a document id, not a text, so the targets depend on the
  // buckets the index holds for that document.
  void upvote(const std::vector<std::pair<std::string, uint32_t>>&
                  source_target_samples,
              uint32_t n_upvote_samples, uint32_t n_balancing_samples,
              float learning_rate, uint32_t epochs, size_t batch_size) final;
  // Takes no balancing count, unlike associate, because the rows of balancing_data play that part.
  // It has no column lists either, which sets it apart from associateColdStartDataSource.
  py::object associateTrainDataSource(
      const dataset::DataSourcePtr& balancing_data,
      const std::vector<std::pair<std::string, std::string>>&
          source_target_samples,
      uint32_t n_buckets, uint32_t n_association_samples, float learning_rate,
      uint32_t epochs, const std::vector<std::string>& metrics,
      TrainOptions options) final;
  py::object associateColdStartDataSource(
      const dataset::DataSourcePtr& balancing_data,
      const std::vector<std::string>& strong_column_names,
      const std::vector<std::string>& weak_column_names,
      const std::vector<std::pair<std::string, std::string>>&
          source_target_samples,
      uint32_t n_buckets, uint32_t n_association_samples, float learning_rate,
      uint32_t epochs, const std::vector<std::string>& metrics,
      TrainOptions options) final;
  py::object coldStartWithBalancingSamples(
      const dataset::DataSourcePtr& data,
      const std::vector<std::string>& strong_column_names,
      const std::vector<std::string>& weak_column_names, float learning_rate,
      uint32_t epochs, const std::vector<std::string>& train_metrics,
      const std::vector<CallbackPtr>& callbacks, TrainOptions options,
      const std::optional<data::VariableLengthConfig>& variable_length) final;

  // The optional is filled on every call. The order inside the braces must follow the fields of
  // MachDecodeSettings: classes to return, then buckets to evaluate.
  std::optional<MachDecodeSettings> machDecodeSettings() const final {
    return MachDecodeSettings{_default_top_k_to_return, _num_buckets_to_eval};
  }
  // Gives C++ callers the ranked lists without building Python objects. return_predicted_class is
  // fixed to false so that scores are asked for and not just the winning class; top_k is handed on
  // as it came, empty or not.
  std::optional<MachPredictions> machPredictions(
      const MapInputBatch& samples, bool sparse_inference,
      std::optional<uint32_t> top_k) final {
    return predictImpl(samples, sparse_inference,
                       /* return_predicted_class= */ false, top_k);
  }

  // (activation, bucket) pairs of one sample of a class.
  using BucketCandidates = std::vector<std::pair<float, uint32_t>>;

  // The num_hashes buckets a new class takes in `index`, from the candidate
  // lists of its samples: buckets in more lists first, then by summed
  // activation, then by id; among the first k, emptier buckets first (with
  // load balancing, buckets below `expected_load` first). Random buckets
  // replace the last `num_random_hashes`, or join the tally when sorted.
  // Takes one draw of the process-wide generator.
  static std::vector<uint32_t> introduceLabelsHelper(
      const dataset::mach::MachIndex& index,
      const std::vector<BucketCandidates>& candidates, uint32_t k,
      uint32_t expected_load, uint32_t num_random_hashes, bool load_balancing,
      bool sort_random_hashes);

  // ceil(classes * num_hashes / buckets) in 32 bits; 0 without buckets.
  static uint32_t expectedBucketLoad(uint64_t classes, uint32_t num_hashes,
                                     uint32_t buckets);

  // (source text, buckets the target text predicts), n per pair in order.
  std::vector<MachFeaturizer::HashedSample> getAssociateSamples(
      const std::vector<std::pair<std::string, std::string>>& pairs,
      uint32_t n_buckets, uint32_t n_association_samples,
      bool force_non_empty);

  // Trains on feedback samples mixed with up to `n_balancing` stored ones.
  void teach(const std::vector<MachFeaturizer::HashedSample>& samples,
             uint64_t n_balancing, uint32_t epochs, size_t batch_size,
             float learning_rate);

  // One ranked (class, score) list per sample.
  std::vector<Prediction> predictImpl(const MapInputBatch& samples,
                                      bool sparse_inference,
                                      bool return_predicted_class,
                                      std::optional<uint32_t> top_k);

  // One bucket list per sample, highest activation first.
  std::vector<std::vector<uint32_t>> predictHashesImpl(
      const MapInputBatch& samples, bool sparse_inference,
      bool force_non_empty, std::optional<uint32_t> num_hashes);

  // Samples the output from the index's non-empty buckets while few are
  // filled, otherwise through hash tables.
  void updateSamplingStrategy();

  // The prefix tells apart metrics of the same name, as when training and validation both ask for
  // one.
  tovel::metrics::MetricMap getMetrics(const std::vector<std::string>& names,
                                       const std::string& prefix);

  // Feeds the balancing-sample store from a data source; nothing without one.
  void addBalancingSamples(
      const dataset::DataSourcePtr& data,
      const std::vector<std::string>& strong_column_names,
      const std::vector<std::string>& weak_column_names,
      const std::optional<data::VariableLengthConfig>& variable_length);

  // Returns a reference to the member itself, so copy the pointer if it must outlive this object
  // or a replacement of the classifier.
  const utils::ClassifierPtr& classifier() const { return _classifier; }
  // Same object as featurizer() returns, but with its concrete type, which saves callers a cast
  // when they need bucket-specific functions.
  const MachFeaturizerPtr& machFeaturizer() const { return _featurizer; }
  MachIndexPtr machIndex() const;
  uint32_t defaultTopKToReturn() const { return _default_top_k_to_return; }
  uint32_t numBucketsToEval() const { return _num_buckets_to_eval; }
  float machSamplingThreshold() const { return _mach_sampling_threshold; }
  // Empty until a store exists, so test the optional before reading through it.
  const std::optional<RLHFSampler>& rlhfSampler() const {
    return _rlhf_sampler;
  }

  // The older binary body, after its class version: the serialisation
  // library reads it under the class's older name. Writing fails at the
  // network, whose older form is read only.
  static constexpr uint32_t kOlderClassVersion = 5;
  void save(ar::BinaryOutputArchive& archive, uint32_t class_version) const;
  // Runs on an object made by the private default constructor, so it has to set both the
  // classifier and the featurizer; neither has a usable value before.
  void load(ar::BinaryInputArchive& archive, uint32_t class_version);

 private:
  // Lets the serialisation library reach the private default constructor, which it needs to create
  // an object before filling it.
  friend class cereal::access;
  OVEXMach() = default;  // filled by the older body

  // One row per sample, with a column for each bucket rather than each document. Rows mean nothing
  // as classes until they are decoded through the index.
  tovel::TensorPtr forward(const MapInputBatch& samples, bool use_sparsity);

  // Works on inputs that are already featurized, so documents and plain samples can share it. Load
  // balancing compares buckets with expectedBucketLoad: 10,001 classes with 8 hashes over 1,000
  // buckets give 80.008, rounded up to 81. With 8 hashes and 2 unsorted random ones, the best 6
  // candidates stay and 2 random buckets follow.
  void introduceLabelImpl(const data::TensorList& inputs,
                          const Label& new_label,
                          std::optional<uint32_t> num_buckets_to_sample,
                          uint32_t num_random_hashes, bool load_balancing,
                          bool sort_random_hashes);
  // K: every bucket with load balancing, else the given count or num_hashes.
  uint32_t bucketsToSample(std::optional<uint32_t> num_buckets_to_sample,
                           bool load_balancing) const;
  // Has no return value, so a missing store can only be reported by throwing. Call it before
  // reading through _rlhf_sampler.
  void requireRlhf() const;
  py::object associateDataSource(
      const dataset::DataSourcePtr& data,
      const std::vector<std::string>& strong_column_names,
      const std::vector<std::string>& weak_column_names,
      const std::vector<std::pair<std::string, std::string>>& pairs,
      uint32_t n_buckets, uint32_t n_association_samples, float learning_rate,
      uint32_t epochs, const std::vector<std::string>& metrics,
      const TrainOptions& options);
  // Shuffles the rows, batches them and trains as a data-source training run.
  py::object trainOnColumns(data::ColumnMap columns, float learning_rate,
                            uint32_t epochs,
                            const std::vector<std::string>& metrics,
                            const std::vector<CallbackPtr>& callbacks,
                            const TrainOptions& options);

  // Declared so that the store goes first, then the featurizer, then the
  // classifier.
  utils::ClassifierPtr _classifier;
  // Owns the state with the class-to-bucket index, so replacing this pointer also replaces the
  // index that decoding uses.
  MachFeaturizerPtr _featurizer;
  uint32_t _default_top_k_to_return = 5;
  uint32_t _num_buckets_to_eval = 25;
  float _mach_sampling_threshold = 0.01f;
  // Absence is a normal state and means feedback balancing is off; it is not an empty store.
  std::optional<RLHFSampler> _rlhf_sampler;
};

}  // namespace velmora::automl::ovex
