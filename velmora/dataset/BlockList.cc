/*
 * Combines the blocks of one output into a single feature vector and keeps the totals derived from
 * them: dimension, density and expected column count. The constructor computes these totals,
 * updateColumnNumbers refreshes the column count once a header is known, and load restores them
 * from the archive. For each row, buildVector picks the vector type and lets the blocks fill their
 * segments in list order.
 */
#include <velmora/dataset/BlockList.h>

#include <velmora/archive/BinaryArchives.h>
#include <velmora/dataset/ColumnarInput.h>

#include <cereal/types/memory.hpp>
#include <cereal/types/optional.hpp>
#include <cereal/types/polymorphic.hpp>
#include <cereal/types/vector.hpp>

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace velmora::dataset {

namespace {

uint32_t largestExpectedNumColumns(const std::vector<BlockPtr>& blocks) {
  uint32_t expected = 0;
  for (const auto& block : blocks) {
    expected = std::max(expected, block->expectedNumColumns());
  }
  return expected;
}

}  // namespace

BlockList::BlockList(std::vector<BlockPtr> blocks_in,
                     std::optional<uint32_t> hash_range_in)
    : blocks(std::move(blocks_in)), hash_range(hash_range_in) {
  // An empty list counts as dense, in agreement with the field's default.
  are_dense = std::all_of(blocks.begin(), blocks.end(),
                          [](const BlockPtr& b) { return b->isDense(); });

  // With a hash range the dimension is the range itself, whatever the blocks' sizes add up to, so
  // the sum is neither computed nor limited.
  if (hash_range) {
    feature_dim = *hash_range;
  } else {
    // Summed in 64 bits so that an overflow shows: two blocks of 3000000000 give 6000000000 and
    // are refused, while a 32-bit sum would wrap to 1705032704.
    uint64_t sum = 0;
    for (const auto& block : blocks) {
      sum += block->featureDim();
    }
    // Without a hash range every index must fit the vector's 32-bit ids.
    if (sum > std::numeric_limits<uint32_t>::max()) {
      throw std::invalid_argument(
          "The blocks' feature dimensions sum to " + std::to_string(sum) +
          ", more than the largest dimension 4294967295.");
    }
    feature_dim = static_cast<uint32_t>(sum);
  }

  // The first block decides whether the list is numbered, and the loop holds the others to it.
  // hasColumnNumbers also throws if a block's own columns disagree.
  bool numbered = !blocks.empty() && blocks.front()->hasColumnNumbers();
  for (const auto& block : blocks) {
    if (block->hasColumnNumbers() != numbered) {
      throw std::invalid_argument(
          "Blocks must be either all initialized with a column name or all "
          "initialized with a column number.");
    }
  }
  expected_num_columns = numbered ? largestExpectedNumColumns(blocks) : 0;
}

void BlockList::updateColumnNumbers(const ColumnNumberMap& header) {
  for (const auto& block : blocks) {
    block->updateColumnNumbers(header);
  }
  // Names resolved just now may have raised the largest column, so the count is taken again, after
  // the blocks are updated.
  expected_num_columns = largestExpectedNumColumns(blocks);
}

void BlockList::prepareForBatch(ColumnarInputBatch& batch) {
  for (const auto& block : blocks) {
    block->prepareForBatch(batch);
  }
}

SegmentedFeatureVectorPtr BlockList::makeSegmentedFeatureVector(
    bool store_segment_feature_map) const {
  // The hash range is tested before density because feature_dim then equals the range, even when
  // every block is dense.
  if (hash_range) {
    return std::make_shared<HashedSegmentedFeatureVector>(
        store_segment_feature_map, *hash_range);
  }
  if (are_dense) {
    return std::make_shared<SegmentedDenseFeatureVector>(
        store_segment_feature_map);
  }
  return std::make_shared<SegmentedSparseFeatureVector>(
      store_segment_feature_map);
}

SegmentedFeatureVectorPtr BlockList::buildVector(
    ColumnarInputSample& row, bool store_segment_feature_map) const {
  auto vector = makeSegmentedFeatureVector(store_segment_feature_map);
  for (const auto& block : blocks) {
    // The segment has to be opened before the block runs, because buildSegment writes into the
    // vector's current segment.
    vector->addFeatureSegment(block->featureDim());
    block->buildSegment(row, *vector);
  }
  return vector;
}

void BlockList::save(ar::BinaryOutputArchive& archive) const {
  archive(blocks, are_dense, expected_num_columns, feature_dim, hash_range);
}

void BlockList::load(ar::BinaryInputArchive& archive) {
  archive(blocks, are_dense, expected_num_columns, feature_dim, hash_range);
  for (const auto& block : blocks) {
    // The other methods dereference blocks without a check, so a null one is refused here.
    if (!block) {
      throw std::invalid_argument("A saved block list holds a null block.");
    }
  }
}

}  // namespace velmora::dataset
