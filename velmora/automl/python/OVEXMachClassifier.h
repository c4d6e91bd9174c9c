/*
 * Declares a backend that trains and queries a classifier whose outputs are hash buckets rather
 * than classes, with an index that translates between the two. Rows pass through a dataset factory
 * into the network held in _classifier, and bucket scores are turned back into labels through the
 * index behind the label block. Feedback training adds one more piece of state, a balancing store
 * that is absent by default. Network, index and factories have to agree with each other, so a
 * change to one of them affects later training and prediction alike. An object starts either from
 * the public constructor or empty, to be filled from an archive.
 */
#pragma once

#include <velmora/automl/ColdStart.h>
#include <velmora/automl/RLHFSamplerV1.h>
#include <velmora/automl/DataTypes.h>
#include <velmora/automl/TabularDatasetFactory.h>
#include <velmora/automl/TabularOptions.h>
#include <velmora/automl/TemporalRelationships.h>
#include <velmora/automl/ovex/OptionMap.h>
#include <velmora/archive/BinaryArchivesFwd.h>
#include <velmora/automl/python/Classifier.h>
#include <velmora/automl/python/MachConversionInfo.h>
#include <velmora/automl/python/MachOperations.h>
#include <velmora/automl/python/OVEXBackend.h>
#include <velmora/dataset/blocks/MachBlock.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velmora::automl::ovex {

// The first generation of extreme classification, on the block road: rows
// become vectors through a tabular dataset factory, whose label block maps
// class ids to buckets through the shared MACH index.
class OVEXMachClassifier final : public OVEXBackend {
 public:
  using Prediction = mach::Prediction;

  // The options map is taken by value, so the constructor can change its copy without touching the
  // caller's. An empty model_config means that no configuration was given, which is not the same
  // as an empty string.
  OVEXMachClassifier(
      const ColumnDataTypes& data_types,
      const UserTemporalRelationships& temporal_tracking_relationships,
      const std::string& target, const CategoricalDataTypePtr& target_config,
      uint32_t n_target_classes, bool integer_target,
      const TabularOptions& tabular_options,
      const std::optional<std::string>& model_config, OptionMap options);

  // Both val_data and comm can be null, because the Python binding defaults them to None. Test
  // them before use; a run without validation data or without a communicator is a normal call.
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

  // The optional top_k keeps "not given" apart from any number, so a default such as
  // _default_top_k_to_return can apply without reserving a special value like 0.
  py::object predict(const MapInput& sample, bool sparse_inference,
                     bool return_predicted_class,
                     std::optional<uint32_t> top_k) final;

  py::object predictBatch(const MapInputBatch& samples, bool sparse_inference,
                          bool return_predicted_class,
                          std::optional<uint32_t> top_k) final;

  ar::ConstArchivePtr toArchive(bool with_optimizer) final;

  py::object scoreBatch(const MapInputBatch& samples,
                        const std::vector<std::vector<Label>>& classes,
                        std::optional<uint32_t> top_k) final;

  py::object outputCorrectness(const MapInputBatch& samples,
                               const std::vector<uint32_t>& labels,
                               bool sparse_inference,
                               std::optional<uint32_t> num_hashes) final;

  // Goes through _classifier without a null test, so a network must already be in place. An object
  // fresh from the private default constructor has none until it is loaded.
  tovel::ModelPtr getModel() final { return _classifier->model(); }
  // A replacement network has to fit the index in use, since bucket ids select network outputs: an
  // index over 1000 buckets does not fit a network with 500 outputs.
  void setModel(const tovel::ModelPtr& model) final;
  void verifyCanDistribute() final;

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

  // Sets the pair kept in _default_top_k_to_return and _num_buckets_to_eval. The two interact:
  // labels are found through the buckets that are evaluated, so a small bucket count can limit how
  // many labels there are to return.
  void setDecodeParams(uint32_t top_k_to_return,
                       uint32_t num_buckets_to_eval) final;

  // Bulk form for a whole data source. It shares its hashing and balancing choices with the two
  // single-label calls below, and adds fast_approximation and verbose, which those do not take.
  void introduceDocuments(const dataset::DataSourcePtr& data,
                          const std::vector<std::string>& strong_column_names,
                          const std::vector<std::string>& weak_column_names,
                          std::optional<uint32_t> num_buckets_to_sample,
                          uint32_t num_random_hashes, bool load_balancing,
                          bool fast_approximation, bool verbose,
                          bool sort_random_hashes) final;
  // Here one document stands for the new label, and its text comes from the strong and weak
  // columns. introduceLabel takes ready samples instead and so needs no column names.
  void introduceDocument(const MapInput& document,
                         const std::vector<std::string>& strong_column_names,
                         const std::vector<std::string>& weak_column_names,
                         const Label& new_label,
                         std::optional<uint32_t> num_buckets_to_sample,
                         uint32_t num_random_hashes, bool load_balancing,
                         bool sort_random_hashes) final;
  void introduceLabel(const MapInputBatch& samples, const Label& new_label,
                      std::optional<uint32_t> num_buckets_to_sample,
                      uint32_t num_random_hashes, bool load_balancing,
                      bool sort_random_hashes) final;
  void forget(const Label& label) final;
  void clearIndex() final;

  py::object trainWithHashes(const MapInputBatch& batch,
                             float learning_rate) final;

  py::object predictHashes(const MapInput& sample, bool sparse_inference,
                           bool force_non_empty,
                           std::optional<uint32_t> num_hashes) final;
  py::object predictHashesBatch(const MapInputBatch& samples,
                                bool sparse_inference, bool force_non_empty,
                                std::optional<uint32_t> num_hashes) final;

  // Hands out shared ownership of a mutable index, not a snapshot. Code that keeps the pointer can
  // change the index while this backend is using it.
  std::shared_ptr<dataset::mach::MachIndex> getIndex() final;
  void setIndex(const std::shared_ptr<dataset::mach::MachIndex>& index) final;
  void setMachSamplingThreshold(float threshold) final;

  // Both sides of a pair are text, so the target's buckets must come from a prediction and depend
  // on the network as it is at the time of the call. In upvote the second member is a label id
  // instead, and no n_buckets is asked for.
  void associate(const std::vector<std::pair<std::string, std::string>>&
                     source_target_samples,
                 uint32_t n_buckets, uint32_t n_association_samples,
                 uint32_t n_balancing_samples, float learning_rate,
                 uint32_t epochs, bool force_non_empty,
                 size_t batch_size) final;
  void upvote(const std::vector<std::pair<std::string, uint32_t>>&
                  source_target_samples,
              uint32_t n_upvote_samples, uint32_t n_balancing_samples,
              float learning_rate, uint32_t epochs, size_t batch_size) final;

  // Returns a Python result and takes its balancing rows from the caller's source, which is why
  // there is no n_balancing_samples here as there is in associate.
  py::object associateTrainDataSource(
      const dataset::DataSourcePtr& balancing_data,
      const std::vector<std::pair<std::string, std::string>>&
          source_target_samples,
      uint32_t n_buckets, uint32_t n_association_samples, float learning_rate,
      uint32_t epochs, const std::vector<std::string>& metrics,
      TrainOptions options) final;
  // Takes the strong and weak column names as well, because the balancing rows here are cold-start
  // rows whose text columns have to be turned into training samples.
  py::object associateColdStartDataSource(
      const dataset::DataSourcePtr& balancing_data,
      const std::vector<std::string>& strong_column_names,
      const std::vector<std::string>& weak_column_names,
      const std::vector<std::pair<std::string, std::string>>&
          source_target_samples,
      uint32_t n_buckets, uint32_t n_association_samples, float learning_rate,
      uint32_t epochs, const std::vector<std::string>& metrics,
      TrainOptions options) final;

  // Enable this before training if the training rows are to serve as balancing samples:
  // collectBalancingSamples has nowhere to put rows while there is no store, and rows passed by
  // then are not kept for later.
  void enableRlhf(size_t num_balancing_docs,
                  size_t num_balancing_samples_per_doc) final;

  bool isFirstGenerationMach() const final { return true; }

  // What the second generation is built from; the backend stays as it was.
  MachConversionInfo conversionInfo() const;
  // The caller receives sole ownership of the new backend and decides when it replaces this one.
  std::unique_ptr<OVEXBackend> toSecondGeneration() final;

  // The older binary body, after the class version. Reading refuses a
  // network and index that do not fit together; writing fails inside the
  // network, whose older form is read only.
  static constexpr uint32_t kOlderClassVersion = 5;
  // Static because there is no object yet when reading starts. The version is a parameter since it
  // precedes the body in the archive and has been read by then.
  static std::unique_ptr<OVEXMachClassifier> loadOlderBody(
      ar::BinaryInputArchive& archive, uint32_t class_version);
  void saveOlderBody(ar::BinaryOutputArchive& archive) const;
  // The same body for the serialisation library, under which the class is
  // registered with its older name.
  void save(ar::BinaryOutputArchive& archive, uint32_t class_version) const;
  // Works on an object that the serialisation library has default-constructed, so the pointers are
  // null on entry and the body has to supply the state that the public constructor would have
  // built.
  void load(ar::BinaryInputArchive& archive, uint32_t class_version);

  // Parallel inference decodes this generation too; label probing does not,
  // so it has no decode settings to offer.
  std::optional<MachPredictions> machPredictions(
      const MapInputBatch& samples, bool sparse_inference,
      std::optional<uint32_t> top_k) final {
    // The result becomes a filled optional even if the vector in it is empty, so callers can tell
    // "no predictions" from a backend that does not offer this path.
    return predictImpl(samples, sparse_inference, top_k);
  }

  // Gives plain C++ results with no Python objects, which lets machPredictions pass them on
  // directly.
  std::vector<Prediction> predictImpl(const MapInputBatch& samples,
                                      bool sparse_inference,
                                      std::optional<uint32_t> top_k);
  std::vector<std::vector<uint32_t>> predictHashesImpl(
      const MapInputBatch& samples, bool sparse_inference,
      bool force_non_empty, std::optional<uint32_t> num_hashes);

  // The name of the only input column, which must be text.
  std::string requireSingleTextInput() const;

  // This accessor and those below return references to the members. They stay valid only as long
  // as the backend lives, so copy the pointer to keep the object longer.
  const utils::ClassifierPtr& classifier() const { return _classifier; }
  const TabularDatasetFactoryPtr& datasetFactory() const {
    return _dataset_factory;
  }
  const TabularDatasetFactoryPtr& preHashedLabelsDatasetFactory() const {
    return _pre_hashed_labels_dataset_factory;
  }
  const std::shared_ptr<dataset::mach::MachBlock>& machLabelBlock() const {
    return _mach_label_block;
  }
  uint32_t defaultTopKToReturn() const { return _default_top_k_to_return; }
  uint32_t numBucketsToEval() const { return _num_buckets_to_eval; }
  float machSamplingThreshold() const { return _mach_sampling_threshold; }
  // An empty optional means that feedback training is not enabled; test it before reading the
  // sampler.
  const std::optional<RLHFSamplerV1>& rlhfSampler() const {
    return _rlhf_sampler;
  }

 private:
  // Lets the serialisation library reach the private default constructor, which other code cannot
  // use to make an object without a network.
  friend class cereal::access;
  OVEXMachClassifier() = default;
  void checkLoaded() const;

  // The prefix keeps keys apart when the training and validation lists name the same metric.
  tovel::metrics::MetricMap getMetrics(const std::vector<std::string>& names,
                                       const std::string& prefix);
  void updateSamplingStrategy();
  tovel::TensorPtr forward(const MapInputBatch& samples, bool use_sparsity);
  cold_start::ColdStartMetaDataPtr coldStartMetaData() const;
  // A source row and the buckets it is trained towards.
  using FeedbackRecord = std::pair<MapInput, std::vector<uint32_t>>;
  // Guards the feedback path, whose helpers follow. Records are built first and then multiplied: 3
  // records with 4 copies give 12 calls of take. If a record holds buckets 7, 3, 9 and n_buckets
  // is 2, one copy may carry 7, 9 and the next 3, 9, but none carries 9, 7.
  void requireRlhf() const;
  // One record per pair: the source row and the target's predicted buckets.
  std::vector<FeedbackRecord> associationRecords(
      const std::vector<std::pair<std::string, std::string>>& pairs,
      bool force_non_empty);
  // take(input, bucket label) for `copies` copies of every record, each
  // copy's buckets drawn afresh: n_buckets of the record's, in its order.
  void feedbackCopies(const std::vector<FeedbackRecord>& records,
                      uint32_t n_buckets, uint32_t copies, Mt19937& gen,
                      const std::function<void(TovelVector, TovelVector)>& take);
  // `sizes` names the caller's sizes when they pass this machine's memory.
  void rlhfHelper(const std::vector<FeedbackRecord>& records,
                  uint32_t n_buckets, uint32_t copies,
                  uint32_t n_balancing_samples, uint32_t epochs,
                  size_t batch_size, float learning_rate,
                  const std::function<std::string()>& sizes);
  // Offers up to 100000 shuffled rows of the source to the store, if any.
  void collectBalancingSamples(const dataset::DataSourcePtr& data);
  // The factory is a parameter because it decides how the label column is read, and the class
  // holds two: one for class ids and one for labels that are already buckets.
  py::object trainOnLabelledRows(const MapInputBatch& batch,
                                 const TabularDatasetFactoryPtr& factory,
                                 float learning_rate);

  utils::ClassifierPtr _classifier;
  // Shared with the dataset factory, which maps labels through it. Pointing this member at another
  // block on its own would leave the factory on the old one.
  std::shared_ptr<dataset::mach::MachBlock> _mach_label_block;
  TabularDatasetFactoryPtr _dataset_factory;
  TabularDatasetFactoryPtr _pre_hashed_labels_dataset_factory;
  // These initialisers also apply to an object made by the default constructor, so it has usable
  // decode settings before anything is read into it.
  uint32_t _default_top_k_to_return = 5;
  uint32_t _num_buckets_to_eval = 25;
  float _mach_sampling_threshold = 0.01f;
  std::optional<RLHFSamplerV1> _rlhf_sampler;
};

}  // namespace velmora::automl::ovex
