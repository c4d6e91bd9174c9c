/*
 * Turns column types and tracking relationships into the blocks that featurize a row.
 * makeNonTemporalBlocks covers the columns that are plain inputs, makeTemporalBlocks covers
 * tracked columns through histories, and makeInputBlocks joins the two in that order. Histories
 * are found by config index, the running position of a config among all relationships, so
 * featurizers that share a TemporalHistories must be built from the same relationships in the same
 * order. Whether a block records rows or merely reads its history is fixed when it is built.
 */
#include "TabularBlocks.h"

#include <velmora/automl/ColumnOptions.h>
#include <velmora/dataset/blocks/DateBlock.h>
#include <velmora/dataset/blocks/MetadataCategoricalBlock.h>
#include <velmora/dataset/blocks/SequenceBlock.h>
#include <velmora/dataset/blocks/TabularHashFeatures.h>
#include <velmora/dataset/blocks/TextBlock.h>
#include <velmora/dataset/tokenizers/TextEncoder.h>
#include <velmora/dataset/tokenizers/TextTokenizer.h>

#include <memory>
#include <stdexcept>

namespace velmora::automl {

using dataset::BlockPtr;
using dataset::ColumnIdentifier;

std::vector<BlockPtr> makeNonTemporalBlocks(
    const ColumnDataTypes& types, const std::set<std::string>& excluded,
    const TemporalRelationships& relationships,
    const MetadataVectors& metadata_vectors, const TabularOptions& options) {
  // Tracked columns are read by their history blocks; a tracking key stays
  // an input even when another key tracks it.
  std::set<std::string> inputs;
  // Starts from every column, then removes and restores names in the two loops below.
  for (const auto& [name, type] : types) {
    inputs.insert(name);
  }
  for (const auto& [key, configs] : relationships) {
    for (const auto& config : configs) {
      inputs.erase(config.column_name);
    }
  }
  // A separate loop, because restoring keys during the removal could be undone by a later
  // relationship. If "a" tracks "b" and "b" tracks "a", both are erased above and both come back
  // here.
  for (const auto& [key, configs] : relationships) {
    inputs.insert(key);
  }

  std::vector<BlockPtr> blocks;
  std::vector<dataset::TabularColumnSpec> tabular;
  for (const auto& [name, type] : types) {
    // Exclusion wins over tracking: an excluded column gets no block here even when it is a
    // tracking key.
    if (!inputs.count(name) || excluded.count(name)) {
      continue;
    }
    if (auto categorical = asCategorical(type)) {
      auto vectors = metadata_vectors.find(name);
      // Needs both a metadata config on the type and loaded vectors. The metadata block is added
      // to the column's ordinary feature and does not replace it.
      if (categorical->metadata && vectors != metadata_vectors.end()) {
        blocks.push_back(std::make_shared<dataset::MetadataCategoricalBlock>(
            name, vectors->second, categorical->delimiter));
      }
      // A delimited cell holds several categories, so it is split and encoded as unigrams with
      // case kept: with delimiter ';', "A;b" gives the tokens "A" and "b". An undelimited cell is
      // one category and joins the shared hash block.
      if (categorical->delimiter) {
        blocks.push_back(std::make_shared<dataset::TextBlock>(
            name,
            std::make_shared<dataset::NaiveSplitTokenizer>(
                *categorical->delimiter),
            std::make_shared<dataset::NGramEncoder>(1), /* lowercase= */ false,
            kUnreducedDim));
      } else {
        tabular.push_back(dataset::TabularColumnSpec::categorical(name));
      }
    } else if (auto numerical = asNumerical(type)) {
      // Numeric columns are described by their range and granularity and, like single categories,
      // wait in `tabular` for the block at the end.
      tabular.push_back(dataset::TabularColumnSpec::numeric(
          name, numerical->range.first, numerical->range.second,
          getNumericalGranularity(*numerical)));
    } else if (auto text = asText(type)) {
      blocks.push_back(std::make_shared<dataset::TextBlock>(
          name, text->tokenizer, text->encoder, text->lowercase,
          kUnreducedDim));
    } else if (asDate(type)) {
      blocks.push_back(std::make_shared<dataset::DateBlock>(name));
    } else if (auto sequence = asSequence(type)) {
      blocks.push_back(std::make_shared<dataset::SequenceBlock>(
          name, sequence->delimiter, kUnreducedDim));
    }
  }
  // Added last and even when `tabular` is empty, so the result has at least one block. Single
  // categorical and numeric columns share this one block because contextual_columns applies to
  // them as a group.
  blocks.push_back(std::make_shared<dataset::TabularHashFeatures>(
      tabular, kUnreducedDim, options.contextual_columns));
  return blocks;
}

std::vector<BlockPtr> makeInputBlocks(
    const ColumnDataTypes& types, const std::set<std::string>& excluded,
    const TemporalRelationships& relationships,
    const MetadataVectors& metadata_vectors, TemporalHistories& histories,
    bool should_update_history, const TabularOptions& options) {
  auto blocks = makeNonTemporalBlocks(types, excluded, relationships,
                                      metadata_vectors, options);
  // Skipping the call matters for tables without tracking: makeTemporalBlocks asks for a timestamp
  // column before it looks at any relationship.
  if (!relationships.empty()) {
    auto temporal =
        makeTemporalBlocks(types, relationships, metadata_vectors, histories,
                           should_update_history, options);
    blocks.insert(blocks.end(), temporal.begin(), temporal.end());
  }
  return blocks;
}

std::vector<BlockPtr> makeTemporalBlocks(
    const ColumnDataTypes& types, const TemporalRelationships& relationships,
    const MetadataVectors& metadata_vectors, TemporalHistories& histories,
    bool should_update_history, const TabularOptions& options) {
  std::string timestamp = timestampColumn(types);
  uint32_t granularity = timeGranularity(options);

  std::vector<BlockPtr> blocks;
  // Counts configs across all keys and does not restart per key: two configs under the first key
  // and one under the second get 0, 1 and 2.
  uint32_t config_index = 0;
  for (const auto& [key, configs] : relationships) {
    // Reported here because makeNonTemporalBlocks passes silently over a key that is not a column.
    if (!types.count(key)) {
      throw std::invalid_argument("The tracking key '" + key +
                                  "' is not found in data_types.");
    }
    for (const auto& config : configs) {
      if (config.isCategorical()) {
        auto vectors = metadata_vectors.find(config.column_name);
        bool with_metadata =
            config.use_metadata && vectors != metadata_vectors.end();
        // With a metadata twin, only the twin records, so the row enters
        // the shared history once and both read it as it stood before.
        blocks.push_back(makeCategoricalTemporalBlock(
            config_index, types, histories, config, key, timestamp,
            should_update_history && !with_metadata, nullptr,
            options.lookahead, granularity));
        // The twin uses the same config_index and so the same collection. When updates are on, the
        // block above gets false and this one true; when they are off, neither records.
        if (with_metadata) {
          blocks.push_back(makeCategoricalTemporalBlock(
              config_index, types, histories, config, key, timestamp,
              should_update_history, vectors->second, options.lookahead,
              granularity));
        }
      } else {
        auto tracked = types.find(config.column_name);
        // A missing numerical column raises std::out_of_range, while the categorical branch raises
        // std::invalid_argument for the same case.
        if (tracked == types.end()) {
          throw std::out_of_range("map::at:  key not found");
        }
        if (!asNumerical(tracked->second)) {
          throw std::invalid_argument(
              "temporal.numerical can only be used with numerical columns.");
        }
        auto tracker = getOrCreateQuantityHistoryTracker(
            histories, config_index, options.lookahead, config.history_length,
            granularity);
        blocks.push_back(std::make_shared<dataset::UserCountHistoryBlock>(
            key, config.column_name, timestamp, tracker, should_update_history,
            config.column_known_during_inference));
      }
      // Advances once per config, not per block, so a metadata twin does not shift the indices of
      // later configs.
      config_index++;
    }
  }
  return blocks;
}

// Builds one history block for a tracked categorical column; a null `metadata` gives the block
// without metadata vectors. The column's type supplies the delimiter, so the column must exist and
// be categorical.
BlockPtr makeCategoricalTemporalBlock(
    uint32_t config_index, const ColumnDataTypes& types,
    TemporalHistories& histories, const TemporalConfig& config,
    const std::string& tracking_key, const std::string& timestamp,
    bool should_update_history, dataset::PreprocessedVectorsPtr metadata,
    uint32_t lookahead, uint32_t granularity) {
  auto found = types.find(config.column_name);
  if (found == types.end()) {
    throw std::invalid_argument("The tracked column '" + config.column_name +
                                "' is not found in data_types.");
  }
  auto categorical = asCategorical(found->second);
  if (!categorical) {
    throw std::invalid_argument(
        "temporal.categorical can only be used with categorical columns.");
  }
  // The lag is the lookahead in seconds. The cast makes the product 64-bit: a period of 86400
  // seconds and a lookahead of 60000 give 5184000000, which does not fit in 32 bits.
  int64_t time_lag =
      static_cast<int64_t>(
          dataset::QuantityHistoryTracker::periodSeconds(granularity)) *
      lookahead;
  return std::make_shared<dataset::UserItemHistoryBlock>(
      tracking_key, config.column_name, timestamp,
      getOrCreateItemHistoryCollection(histories, config_index),
      config.track_last_n, kUnreducedDim, should_update_history,
      config.column_known_during_inference, categorical->delimiter, time_lag,
      std::move(metadata));
}

dataset::ItemHistoryCollectionPtr getOrCreateItemHistoryCollection(
    TemporalHistories& histories, uint32_t config_index) {
  // Indexing creates a null entry for a new index; holding it by reference lets the assignment
  // below fill the map, so the next call with this index returns the same collection.
  auto& collection = histories.item_history_collections[config_index];
  if (!collection) {
    collection = std::make_shared<dataset::ItemHistoryCollection>();
  }
  return collection;
}

dataset::QuantityHistoryTrackerPtr getOrCreateQuantityHistoryTracker(
    TemporalHistories& histories, uint32_t config_index, uint32_t lookahead,
    uint32_t history_length, uint32_t granularity) {
  // Lookahead, history length and granularity count just for the first call with an index; later
  // callers share that tracker.
  auto& tracker = histories.quantity_trackers[config_index];
  if (!tracker) {
    tracker = std::make_shared<dataset::QuantityHistoryTracker>(
        lookahead, history_length, granularity, kTrackerHashes,
        kTrackerBuckets);
  }
  return tracker;
}

}  // namespace velmora::automl
