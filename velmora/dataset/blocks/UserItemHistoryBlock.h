#pragma once

#include <velmora/dataset/Block.h>
#include <velmora/dataset/PreprocessedVectors.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace velmora::dataset {

struct ItemRecord {
  std::string item;
  int64_t timestamp;  // seconds since 1970-01-01, a whole day
};

// Oldest record at the front.
using ItemHistory = std::deque<ItemRecord>;

// The item histories of every user, shared by the blocks of one tracking
// relationship and changed by them as rows arrive.
class ItemHistoryCollection {
 public:
  // The user's history, created empty for a new user.
  ItemHistory& getHistory(const std::string& user);

  const std::unordered_map<std::string, ItemHistory>& histories() const {
    return _histories;
  }

  void save(ar::BinaryOutputArchive& archive) const;
  void load(ar::BinaryInputArchive& archive);

 private:
  std::unordered_map<std::string, ItemHistory> _histories;
};

using ItemHistoryCollectionPtr = std::shared_ptr<ItemHistoryCollection>;

// The items a row's user was seen with in earlier rows: at most track_last_n
// records at least time_lag seconds older than the row, each as a hashed
// feature or as the item's metadata vector. Keeps the histories up to date.
class UserItemHistoryBlock final : public Block {
 public:
  // Refuses a missing collection, and an item_hash_range of 0 without
  // metadata.
  UserItemHistoryBlock(ColumnIdentifier user_column,
                       ColumnIdentifier item_column,
                       ColumnIdentifier timestamp_column,
                       ItemHistoryCollectionPtr item_history_collection,
                       uint32_t track_last_n, uint32_t item_hash_range,
                       bool should_update_history, bool include_current_row,
                       std::optional<char> item_column_delimiter,
                       int64_t time_lag,
                       PreprocessedVectorsPtr item_metadata = nullptr);

  uint32_t featureDim() const final {
    return _item_metadata ? _item_metadata->dim : _item_hash_range;
  }
  bool isDense() const final { return false; }
  Explanation explainIndex(uint32_t index, ColumnarInputSample& row) final;
  void buildSegment(ColumnarInputSample& row,
                    SegmentedFeatureVector& vector) final;
  std::vector<ColumnIdentifier*> columnIdentifiers() final {
    return {&_user_column, &_item_column, &_timestamp_column};
  }

  const ItemHistoryCollectionPtr& itemHistoryCollection() const {
    return _item_history_collection;
  }
  const PreprocessedVectorsPtr& itemMetadata() const { return _item_metadata; }
  int64_t timeLag() const { return _time_lag; }
  bool shouldUpdateHistory() const { return _should_update_history; }

  void save(ar::BinaryOutputArchive& archive) const;
  void load(ar::BinaryInputArchive& archive);

 private:
  friend class cereal::access;
  UserItemHistoryBlock() = default;

  void checkUsable() const;
  std::vector<std::string> items(const std::string& value) const;
  // The records to encode, newest first; changes the history as the flags
  // say. Runs inside the history lock and throws nothing out of it.
  void updateAndCollect(ItemHistory& history,
                        const std::vector<std::string>& row_items,
                        int64_t row_time,
                        std::vector<std::string>& encoded) const;
  uint32_t itemIndex(const std::string& item) const;

  ColumnIdentifier _user_column;
  ColumnIdentifier _item_column;
  ColumnIdentifier _timestamp_column;
  uint32_t _track_last_n = 0;
  uint32_t _item_hash_range = 0;
  PreprocessedVectorsPtr _item_metadata;
  ItemHistoryCollectionPtr _item_history_collection;
  bool _should_update_history = false;
  bool _include_current_row = false;
  std::optional<char> _item_column_delimiter;
  int64_t _time_lag = 0;
};

}  // namespace velmora::dataset
