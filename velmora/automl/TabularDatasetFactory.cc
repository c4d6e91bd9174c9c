/*
 * Builds and runs the featurizers for a table: a labelled one that records into the temporal
 * histories and an inference one that reads the same histories without recording. Construction
 * loads metadata vectors first, then resolves the tracking relationships, then builds both
 * featurizers, since the input blocks look the vectors up while they are made. Training data goes
 * through the labelled featurizer, by loader or batch, and predictions through the other. Metadata
 * can be replaced later row by row, and the factory is saved and restored whole, histories
 * included.
 */
#include "TabularDatasetFactory.h"

#include <velmora/archive/BinaryArchives.h>
#include <velmora/core/train/DatasetConversion.h>
#include <velmora/dataset/CsvDataSource.h>
#include <velmora/dataset/FileDataSource.h>
#include <velmora/dataset/blocks/StringLookupCategoricalBlock.h>

#include <cereal/types/map.hpp>
#include <cereal/types/memory.hpp>
#include <cereal/types/set.hpp>
#include <cereal/types/string.hpp>
#include <cereal/types/unordered_map.hpp>

#include <stdexcept>

namespace velmora::automl {

namespace {

// Given to the dataset loaders as they are built and to loadAll when a metadata file is read.
constexpr size_t kLinesPerCall = 2048;

}  // namespace

// The parameters are moved into members, so the body reads _data_types and not the emptied
// data_types.
TabularDatasetFactory::TabularDatasetFactory(
    ColumnDataTypes data_types, const UserTemporalRelationships& relationships,
    const std::vector<dataset::BlockList>& label_blocks,
    std::set<std::string> excluded_columns, const TabularOptions& options,
    bool force_parallel)
    : _data_types(std::move(data_types)),
      _excluded_columns(std::move(excluded_columns)),
      _num_label_block_lists(static_cast<uint32_t>(label_blocks.size())),
      _options(options) {
  // Has to finish before makeFeaturizer runs: a column without an entry in _metadata_vectors gets
  // no metadata block, and no error is raised for it.
  for (const auto& [name, type] : _data_types) {
    auto categorical = asCategorical(type);
    if (categorical && categorical->metadata) {
      _metadata_vectors[name] = makeMetadataVectors(name, *categorical);
    }
  }
  TemporalRelationships resolved =
      makeTemporalRelationships(_data_types, relationships, options.lookahead);
  // Count histories change with every row; rows run in order unless asked.
  bool parallel = resolved.empty() || force_parallel;
  // Both calls get the same `resolved` relationships, so their config indices match and the second
  // finds the histories the first created. Just this featurizer gets label blocks and the right to
  // record.
  _labeled_featurizer = makeFeaturizer(resolved, true, label_blocks, parallel);
  _inference_featurizer = makeFeaturizer(resolved, false, {}, parallel);
}

TabularFeaturizerPtr TabularDatasetFactory::makeFeaturizer(
    const TemporalRelationships& relationships, bool should_update_history,
    const std::vector<dataset::BlockList>& label_blocks, bool parallel) {
  // The input blocks form list 0 and the label lists follow. featurizeTrainingBatch and load both
  // count on this order.
  std::vector<dataset::BlockList> lists;
  lists.emplace_back(
      makeInputBlocks(_data_types, _excluded_columns, relationships,
                      _metadata_vectors, _histories, should_update_history,
                      _options),
      _options.input_dim);
  lists.insert(lists.end(), label_blocks.begin(), label_blocks.end());
  return std::make_shared<dataset::TabularFeaturizer>(
      std::move(lists), /* has_header= */ true, _options.delimiter, parallel);
}

dataset::DatasetLoaderPtr TabularDatasetFactory::loader(
    dataset::DataSourcePtr source, dataset::FeaturizerPtr featurizer,
    bool shuffle, dataset::DatasetShuffleConfig config) const {
  // Wraps the raw source in a CSV reader with the factory's delimiter, the same one the
  // featurizers were built with.
  return std::make_shared<dataset::DatasetLoader>(
      std::make_shared<dataset::CsvDataSource>(std::move(source),
                                               _options.delimiter),
      std::move(featurizer), shuffle, config, kLinesPerCall);
}

dataset::DatasetLoaderPtr TabularDatasetFactory::getLabeledDatasetLoader(
    dataset::DataSourcePtr source, bool shuffle,
    std::optional<dataset::DatasetShuffleConfig> shuffle_config) {
  // The default config draws its seed only when none is given.
  return loader(std::move(source), _labeled_featurizer, shuffle,
                shuffle_config ? *shuffle_config
                               : dataset::DatasetShuffleConfig());
}

dataset::DatasetLoaderPtr TabularDatasetFactory::getUnlabeledDatasetLoader(
    dataset::DataSourcePtr source) {
  // Not shuffled, so that results can be matched to the rows of the source.
  return loader(std::move(source), _inference_featurizer, false,
                dataset::DatasetShuffleConfig());
}

// Rejects names the table does not know. A column missing from the sample is not noticed here, and
// an empty sample passes.
void TabularDatasetFactory::verifyInputColumns(
    const dataset::MapInput& sample) const {
  for (const auto& [name, value] : sample) {
    if (!_data_types.count(name)) {
      throw std::invalid_argument("Input column name '" + name +
                                  "' not found in data_types.");
    }
  }
}

void TabularDatasetFactory::verifyBatch(
    const dataset::MapInputBatch& samples) const {
  // Checks the whole batch before any row is featurized, so one unknown column stops it early.
  for (const auto& sample : samples) {
    verifyInputColumns(sample);
  }
}

tovel::TensorList TabularDatasetFactory::featurizeInput(
    const dataset::MapInput& sample) {
  // Comes first so that a misspelled column gives an error that names it.
  verifyInputColumns(sample);
  dataset::MapSampleRef row(sample);
  // Uses the featurizer that does not record, so predicting a sample leaves the histories
  // unchanged.
  return tovel::convertVectors(_inference_featurizer->featurizeSample(row),
                               _inference_featurizer->getDimensions());
}

tovel::TensorList TabularDatasetFactory::featurizeInputBatch(
    const dataset::MapInputBatch& samples) {
  verifyBatch(samples);
  dataset::MapBatchRef batch(samples);
  auto outputs = _inference_featurizer->featurize(batch);
  std::vector<TovelBatch> first;
  // The inference featurizer was built without label lists, so output 0 is its sole output.
  first.push_back(std::move(outputs.at(0)));
  return tovel::convertBatch(std::move(first),
                             _inference_featurizer->getDimensions());
}

std::pair<tovel::TensorList, tovel::TensorList>
TabularDatasetFactory::featurizeTrainingBatch(
    const dataset::MapInputBatch& samples) {
  // Runs the labelled featurizer, whose history blocks were built to record: with tracked columns,
  // featurizing a batch also adds its rows to the histories that predictions read.
  verifyBatch(samples);
  dataset::MapBatchRef batch(samples);
  auto outputs = _labeled_featurizer->featurize(batch);
  auto dims = _labeled_featurizer->getDimensions();
  // Dimensions come one per block list, inputs first. With one input list and two label lists
  // there are three, so num_inputs is 1 and outputs 1 and 2 become labels.
  size_t num_inputs = dims.size() - _num_label_block_lists;
  tovel::TensorList inputs;
  tovel::TensorList labels;
  for (size_t i = 0; i < dims.size(); i++) {
    (i < num_inputs ? inputs : labels)
        .push_back(tovel::Tensor::fromBatch(std::move(outputs[i]), dims[i]));
  }
  return {std::move(inputs), std::move(labels)};
}

// Gives the column types without the excluded ones, and so may still contain tracked columns.
ColumnDataTypes TabularDatasetFactory::inputDataTypes() const {
  ColumnDataTypes inputs;
  for (const auto& [name, type] : _data_types) {
    if (!_excluded_columns.count(name)) {
      inputs.emplace(name, type);
    }
  }
  return inputs;
}

dataset::PreprocessedVectorsPtr TabularDatasetFactory::makeMetadataVectors(
    const std::string& column, const CategoricalDataType& type) {
  if (!type.metadata) {
    throw std::invalid_argument("The given categorical column (" + column +
                                ") does not have a metadata config.");
  }
  const CategoricalMetadataConfig& config = *type.metadata;
  auto source = std::make_shared<dataset::FileDataSource>(config.filename);
  // The key column is excluded because it identifies a row and is not a feature of it. No
  // relationships or metadata vectors are passed, so a metadata table has neither histories nor
  // metadata of its own.
  auto blocks = makeNonTemporalBlocks(config.data_types,
                                      {config.key_column_name}, {}, {},
                                      _options);
  // Shared with the key block, which turns key strings into ids while the file loads;
  // makePreprocessedVectors then uses the same vocabulary to turn the ids back.
  auto keys = std::make_shared<dataset::ThreadSafeVocabulary>();
  auto key_block = std::make_shared<dataset::StringLookupCategoricalBlock>(
      config.key_column_name, keys);
  std::vector<dataset::BlockList> lists;
  // Features are list 0 and keys list 1; the readers of this featurizer's output depend on that
  // order.
  lists.emplace_back(std::move(blocks), _options.input_dim);
  lists.emplace_back(std::vector<dataset::BlockPtr>{key_block});
  auto featurizer = std::make_shared<dataset::TabularFeaturizer>(
      std::move(lists), /* has_header= */ true, config.delimiter,
      /* parallel= */ true);
  // Kept so that updateMetadata can featurize new rows in the same way as the rows of the file.
  _metadata_featurizers[column] = featurizer;
  dataset::DatasetLoader loader(source, featurizer, false,
                                dataset::DatasetShuffleConfig(),
                                kLinesPerCall);
  // The vocabulary is passed by reference and is filled while the callee loads the data.
  return makePreprocessedVectors(loader, *keys,
                                 featurizer->getDimensions().at(0));
}

dataset::PreprocessedVectorsPtr TabularDatasetFactory::makePreprocessedVectors(
    dataset::DatasetLoader& loader, const dataset::ThreadSafeVocabulary& keys,
    uint32_t dim) {
  TovelDatasetList datasets = loader.loadAll(kLinesPerCall);
  // One dataset for features and one for keys; the code below indexes both.
  if (datasets.size() != 2) {
    throw std::runtime_error(
        "The featurizer for preprocessed vectors should return only a single "
        "input and label");
  }
  auto& features = *datasets[0];
  const auto& key_ids = *datasets[1];
  // Sized for one entry per row up front, which avoids rehashing as the map fills.
  std::unordered_map<std::string, TovelVector> vectors(key_ids.len());
  for (uint64_t b = 0; b < features.numBatches(); b++) {
    for (size_t i = 0; i < features[b].batchSize(); i++) {
      // Features and keys come from the same rows, so equal batch and row positions belong
      // together.
      const TovelVector& key_vector = key_ids[b][i];
      // An empty key vector has no first id to read, so UINT32_MAX is looked up in its place.
      std::string key =
          keys.getString(key_vector.len > 0 ? key_vector.active_neurons[0]
                                            : UINT32_MAX);
      // If a key occurs twice, the later row wins. The vector is moved out, leaving the loaded
      // dataset spent.
      vectors[key] = std::move(features[b][i]);
    }
  }
  return std::make_shared<dataset::PreprocessedVectors>(std::move(vectors),
                                                        dim);
}

// Confirms that a column has a metadata config, a featurizer and vectors, which lets the update
// methods call at() on both maps. The returned reference points into _data_types and is valid as
// long as that entry is.
const CategoricalMetadataConfig& TabularDatasetFactory::checkMetadataColumn(
    const std::string& column) const {
  auto found = _data_types.find(column);
  auto categorical =
      found == _data_types.end() ? nullptr : asCategorical(found->second);
  if (!categorical || !categorical->metadata ||
      !_metadata_featurizers.count(column) ||
      !_metadata_vectors.count(column)) {
    throw std::invalid_argument("'" + column + "' is an invalid column.");
  }
  return *categorical->metadata;
}

namespace {

// Returns a reference into `row`, so the row must outlive its use; a row without the key column
// throws.
const std::string& keyOf(const dataset::MapInput& row,
                         const std::string& key_column) {
  auto found = row.find(key_column);
  if (found == row.end()) {
    throw std::out_of_range("unordered_map::at: key not found");
  }
  return found->second;
}

}  // namespace

void TabularDatasetFactory::updateMetadata(const std::string& column,
                                           const dataset::MapInput& row) {
  const auto& config = checkMetadataColumn(column);
  dataset::MapSampleRef sample(row);
  auto vectors = _metadata_featurizers.at(column)->featurizeSample(sample);
  const std::string& key = keyOf(row, config.key_column_name);
  // Writes into the existing vectors object instead of swapping the pointer, because that pointer
  // was also given to the blocks. A known key is overwritten and a new one added; output 0 holds
  // the features.
  _metadata_vectors.at(column)->vectors[key] = vectors.at(0);
}

void TabularDatasetFactory::updateMetadataBatch(
    const std::string& column, const dataset::MapInputBatch& rows) {
  const auto& config = checkMetadataColumn(column);
  dataset::MapBatchRef batch(rows);
  auto outputs = _metadata_featurizers.at(column)->featurize(batch);
  auto& stored = _metadata_vectors.at(column)->vectors;
  // Rows are stored in order, so of two rows with the same key the last one stays.
  for (size_t i = 0; i < rows.size(); i++) {
    stored[keyOf(rows[i], config.key_column_name)] = outputs.at(0)[i];
  }
}

// One list serves both saving and loading, so the two cannot drift apart. Its order is the stored
// layout: moving, adding or removing an entry makes earlier saved data unreadable. Featurizers and
// histories go through the same archive, where cereal writes a shared object once and links its
// pointers again on loading, so both featurizers still share their histories afterwards.
template <class Archive, class Factory>
void TabularDatasetFactory::fields(Archive& archive, Factory& factory) {
  auto& options = factory._options;
  archive(factory._labeled_featurizer, factory._inference_featurizer,
          factory._metadata_featurizers, factory._metadata_vectors,
          factory._histories.quantity_trackers,
          factory._histories.item_history_collections, factory._data_types,
          factory._excluded_columns, options.fixed_limit,
          options.contextual_columns, options.time_granularity,
          options.lookahead, options.input_dim, options.delimiter);
}

void TabularDatasetFactory::save(ar::BinaryOutputArchive& archive) const {
  fields(archive, *this);
}

void TabularDatasetFactory::load(ar::BinaryInputArchive& archive) {
  fields(archive, *this);
  // Null pointers can be stored and read back, so every map is searched for them before the
  // factory is used; later code dereferences the entries without a check.
  auto has_null = [](const auto& map) {
    for (const auto& entry : map) {
      if (!entry.second) {
        return true;
      }
    }
    return false;
  };
  if (!_labeled_featurizer || !_inference_featurizer ||
      has_null(_metadata_featurizers) || has_null(_metadata_vectors) ||
      has_null(_histories.quantity_trackers) ||
      has_null(_histories.item_history_collections)) {
    throw std::invalid_argument("A saved tabular factory lacks a featurizer or history.");
  }
  // The input list comes first; without it the label count would wrap.
  if (_labeled_featurizer->getNumDatasets() == 0) {
    throw std::invalid_argument(
        "A saved tabular factory's labelled featurizer has no block lists.");
  }
  // This count is not stored. It follows from the block lists: three lists mean one for inputs and
  // two for labels.
  _num_label_block_lists = _labeled_featurizer->getNumDatasets() - 1;
}

void TabularDatasetFactory::save(std::ostream& output) const {
  ar::BinaryOutputArchive archive(output);
  save(archive);
}

std::shared_ptr<TabularDatasetFactory> TabularDatasetFactory::load(
    std::istream& input) {
  std::shared_ptr<TabularDatasetFactory> factory(new TabularDatasetFactory());
  ar::BinaryInputArchive archive(input);
  // Throws if the data is incomplete, in which case no half-filled factory reaches the caller.
  factory->load(archive);
  return factory;
}

}  // namespace velmora::automl
