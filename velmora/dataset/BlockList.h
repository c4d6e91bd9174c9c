#pragma once

#include <velmora/archive/BinaryArchivesFwd.h>
#include <velmora/dataset/Block.h>
#include <velmora/dataset/SegmentedFeatureVector.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace velmora::dataset {

class ColumnarInputBatch;
class ColumnarInputSample;
class ColumnNumberMap;

// The ordered blocks of one output. Read-only while rows are encoded.
struct BlockList {
  BlockList() = default;
  BlockList(std::vector<BlockPtr> blocks,
            std::optional<uint32_t> hash_range = std::nullopt);

  void updateColumnNumbers(const ColumnNumberMap& header);
  void prepareForBatch(ColumnarInputBatch& batch);
  SegmentedFeatureVectorPtr makeSegmentedFeatureVector(
      bool store_segment_feature_map) const;
  // One segment per block, in order.
  SegmentedFeatureVectorPtr buildVector(ColumnarInputSample& row,
                                        bool store_segment_feature_map) const;

  // The stored fields are taken as they are; only missing blocks are
  // refused.
  void save(ar::BinaryOutputArchive& archive) const;
  void load(ar::BinaryInputArchive& archive);

  std::vector<BlockPtr> blocks;
  bool are_dense = true;
  uint32_t feature_dim = 0;
  // One more than the largest column read; 0 while columns are unresolved
  // names.
  uint32_t expected_num_columns = 0;
  std::optional<uint32_t> hash_range;
};

}  // namespace velmora::dataset
