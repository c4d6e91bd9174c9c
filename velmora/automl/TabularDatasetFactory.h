#pragma once

// The block road's featurization of a table: a labelled and an inference
// featurizer over one input block list, sharing histories and the vectors
// of the categorical columns' metadata files.

#include <velmora/automl/DataTypes.h>
#include <velmora/automl/TabularBlocks.h>
#include <velmora/automl/TabularOptions.h>
#include <velmora/automl/TemporalRelationships.h>
#include <velmora/core/LabeledDataset.h>
#include <velmora/core/Tensor.h>
#include <velmora/dataset/BlockList.h>
#include <velmora/dataset/ColumnarInput.h>
#include <velmora/dataset/DataSource.h>
#include <velmora/dataset/DatasetLoader.h>
#include <velmora/dataset/TabularFeaturizer.h>
#include <velmora/dataset/ThreadSafeVocabulary.h>

#include <cstdint>
#include <istream>
#include <ostream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace velmora::automl {

using TabularFeaturizerPtr = std::shared_ptr<dataset::TabularFeaturizer>;

class TabularDatasetFactory {
 public:
  // Reads every metadata file before anything else is checked.
  TabularDatasetFactory(ColumnDataTypes data_types,
                        const UserTemporalRelationships& relationships,
                        const std::vector<dataset::BlockList>& label_blocks,
                        std::set<std::string> excluded_columns,
                        const TabularOptions& options, bool force_parallel);

  dataset::DatasetLoaderPtr getLabeledDatasetLoader(
      dataset::DataSourcePtr source, bool shuffle,
      std::optional<dataset::DatasetShuffleConfig> shuffle_config =
          std::nullopt);
  dataset::DatasetLoaderPtr getUnlabeledDatasetLoader(
      dataset::DataSourcePtr source);

  // Every featurize call checks all samples' columns before featurizing.
  tovel::TensorList featurizeInput(const dataset::MapInput& sample);
  tovel::TensorList featurizeInputBatch(const dataset::MapInputBatch& samples);
  std::pair<tovel::TensorList, tovel::TensorList> featurizeTrainingBatch(
      const dataset::MapInputBatch& samples);

  void verifyInputColumns(const dataset::MapInput& sample) const;

  void updateMetadata(const std::string& column,
                      const dataset::MapInput& row);
  void updateMetadataBatch(const std::string& column,
                           const dataset::MapInputBatch& rows);

  // The whole factory alone in a binary archive. Loading refuses a missing
  // featurizer and a labelled one without block lists.
  void save(std::ostream& output) const;
  static std::shared_ptr<TabularDatasetFactory> load(std::istream& input);

  void save(ar::BinaryOutputArchive& archive) const;
  void load(ar::BinaryInputArchive& archive);

  // The column types that become inputs, sharing their type objects.
  ColumnDataTypes inputDataTypes() const;

  const TabularFeaturizerPtr& labeledFeaturizer() const {
    return _labeled_featurizer;
  }
  const TabularFeaturizerPtr& inferenceFeaturizer() const {
    return _inference_featurizer;
  }
  const MetadataVectors& metadataVectors() const { return _metadata_vectors; }
  const std::unordered_map<std::string, TabularFeaturizerPtr>&
  metadataFeaturizers() const {
    return _metadata_featurizers;
  }
  const TemporalHistories& histories() const { return _histories; }
  const TabularOptions& options() const { return _options; }

 private:
  friend class cereal::access;
  TabularDatasetFactory() = default;

  // The saved fields in their order, for saving and loading alike.
  template <class Archive, class Factory>
  static void fields(Archive& archive, Factory& factory);

  dataset::PreprocessedVectorsPtr makeMetadataVectors(
      const std::string& column, const CategoricalDataType& type);
  static dataset::PreprocessedVectorsPtr makePreprocessedVectors(
      dataset::DatasetLoader& loader,
      const dataset::ThreadSafeVocabulary& keys, uint32_t dim);
  const CategoricalMetadataConfig& checkMetadataColumn(
      const std::string& column) const;
  TabularFeaturizerPtr makeFeaturizer(
      const TemporalRelationships& relationships, bool should_update_history,
      const std::vector<dataset::BlockList>& label_blocks, bool parallel);
  dataset::DatasetLoaderPtr loader(dataset::DataSourcePtr source,
                                   dataset::FeaturizerPtr featurizer,
                                   bool shuffle,
                                   dataset::DatasetShuffleConfig config) const;
  void verifyBatch(const dataset::MapInputBatch& samples) const;

  TabularFeaturizerPtr _labeled_featurizer;
  TabularFeaturizerPtr _inference_featurizer;
  std::unordered_map<std::string, TabularFeaturizerPtr>
      _metadata_featurizers;
  MetadataVectors _metadata_vectors;
  TemporalHistories _histories;
  ColumnDataTypes _data_types;
  std::set<std::string> _excluded_columns;
  uint32_t _num_label_block_lists = 0;
  TabularOptions _options;
};

using TabularDatasetFactoryPtr = std::shared_ptr<TabularDatasetFactory>;

}  // namespace velmora::automl
