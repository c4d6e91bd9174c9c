/*
 * Declares the builders that turn column types into dataset blocks, and the histories those blocks
 * share. A caller keeps one TemporalHistories and passes it to each build; blocks built for the
 * same config index then work on the same history, whether they record into it or just read it.
 */
#pragma once

// The dataset blocks a table description becomes on the block road.

#include <velmora/automl/DataTypes.h>
#include <velmora/automl/TabularOptions.h>
#include <velmora/automl/TemporalRelationships.h>
#include <velmora/dataset/Block.h>
#include <velmora/dataset/PreprocessedVectors.h>
#include <velmora/dataset/blocks/UserCountHistoryBlock.h>
#include <velmora/dataset/blocks/UserItemHistoryBlock.h>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace velmora::automl {

using MetadataVectors =
    std::unordered_map<std::string, dataset::PreprocessedVectorsPtr>;

// Histories by config index, shared by the featurizers of one factory.
struct TemporalHistories {
  // Numerical configs keep their trackers here and categorical ones their collections below. Both
  // maps use one numbering, so gaps are normal: a categorical config 0 and a numerical config 1
  // leave this map with key 1 alone.
  std::map<uint32_t, dataset::QuantityHistoryTrackerPtr> quantity_trackers;
  std::map<uint32_t, dataset::ItemHistoryCollectionPtr>
      item_history_collections;
};

// The largest uint32_t, given to blocks as their dimension; the actual input dimension is given to
// the block list that holds them.
constexpr uint32_t kUnreducedDim = 4294967295u;
// Used when a tracker is created; a tracker already in the map keeps the sizes it was made with.
constexpr uint32_t kTrackerHashes = 5;
constexpr uint32_t kTrackerBuckets = 4194304;

// Takes no histories: tracked columns are left out unless they are also tracking keys, and
// `excluded` columns are left out in either case.
std::vector<dataset::BlockPtr> makeNonTemporalBlocks(
    const ColumnDataTypes& types, const std::set<std::string>& excluded,
    const TemporalRelationships& relationships,
    const MetadataVectors& metadata_vectors, const TabularOptions& options);

// The per-column blocks, then the history blocks when anything is tracked.
std::vector<dataset::BlockPtr> makeInputBlocks(
    const ColumnDataTypes& types, const std::set<std::string>& excluded,
    const TemporalRelationships& relationships,
    const MetadataVectors& metadata_vectors, TemporalHistories& histories,
    bool should_update_history, const TabularOptions& options);

// Throws when a tracking key or tracked column is missing or a tracked column has the wrong type.
// By then `histories` may already hold entries for earlier configs.
std::vector<dataset::BlockPtr> makeTemporalBlocks(
    const ColumnDataTypes& types, const TemporalRelationships& relationships,
    const MetadataVectors& metadata_vectors, TemporalHistories& histories,
    bool should_update_history, const TabularOptions& options);

// `config_index` picks the shared history, so calls with equal indices read and record the same
// one.
dataset::BlockPtr makeCategoricalTemporalBlock(
    uint32_t config_index, const ColumnDataTypes& types,
    TemporalHistories& histories, const TemporalConfig& config,
    const std::string& tracking_key, const std::string& timestamp,
    bool should_update_history, dataset::PreprocessedVectorsPtr metadata,
    uint32_t lookahead, uint32_t granularity);

// Creates an empty collection on first use of an index and returns that same one afterwards.
dataset::ItemHistoryCollectionPtr getOrCreateItemHistoryCollection(
    TemporalHistories& histories, uint32_t config_index);

// An existing tracker is returned as it is, whatever the arguments.
dataset::QuantityHistoryTrackerPtr getOrCreateQuantityHistoryTracker(
    TemporalHistories& histories, uint32_t config_index, uint32_t lookahead,
    uint32_t history_length, uint32_t granularity);

}  // namespace velmora::automl
