/*
 * Turns a user's earlier items into sparse or metadata features while maintaining a history per
 * user that several blocks can share. For each row, buildSegment parses the columns, then under
 * one lock fetches the user's history and lets updateAndCollect pick the records to encode and
 * change the history as the two flags say. The chosen items are written to the segment after the
 * lock is released. Rows must arrive in time order for the back of a history to be its newest
 * record. Collection and block are both archived, and a loaded block passes the same check as a
 * constructed one.
 */
#include <velmora/dataset/blocks/UserItemHistoryBlock.h>

#include <velmora/archive/BinaryArchives.h>
#include <velmora/dataset/ColumnarInput.h>
#include <velmora/dataset/CsvParser.h>
#include <velmora/dataset/SegmentedFeatureVector.h>
#include <velmora/dataset/TimeObject.h>
#include <velmora/dataset/TokenEncoding.h>

#include <cereal/types/memory.hpp>
#include <cereal/types/optional.hpp>
#include <cereal/types/polymorphic.hpp>
#include <cereal/types/string.hpp>

#include <exception>
#include <limits>
#include <stdexcept>

namespace velmora::dataset {

// The pointer carries the result out because an OpenMP critical block may not be left by a return.
// Inserting other users can rehash the map but leaves references to its values valid; load, which
// clears the map, does not.
ItemHistory& ItemHistoryCollection::getHistory(const std::string& user) {
  ItemHistory* history = nullptr;
#pragma omp critical(item_history_collection)
  history = &_histories[user];
  return *history;
}

// Users are written in the map's unspecified order, records from oldest to newest. Each count
// precedes its entries, as load expects.
void ItemHistoryCollection::save(ar::BinaryOutputArchive& archive) const {
  archive(cereal::make_size_tag(static_cast<uint64_t>(_histories.size())));
  for (const auto& [user, history] : _histories) {
    archive(user, cereal::make_size_tag(static_cast<uint64_t>(history.size())));
    for (const auto& record : history) {
      archive(record.item, record.timestamp);
    }
  }
}

void ItemHistoryCollection::load(ar::BinaryInputArchive& archive) {
  _histories.clear();
  // A user is at least a name's count and a record count; a record an
  // item's count and a timestamp.
  const uint64_t users = archive.readCount(2 * sizeof(uint64_t));
  for (uint64_t u = 0; u < users; u++) {
    std::string user;
    archive(user);
    const uint64_t records = archive.readCount(2 * sizeof(uint64_t));
    ItemHistory& history = _histories[user];
    // Should a user occur twice in the archive, the later entry replaces the earlier one instead
    // of extending it.
    history.clear();
    for (uint64_t r = 0; r < records; r++) {
      ItemRecord record;
      archive(record.item, record.timestamp);
      history.push_back(std::move(record));
    }
  }
}

UserItemHistoryBlock::UserItemHistoryBlock(
    ColumnIdentifier user_column, ColumnIdentifier item_column,
    ColumnIdentifier timestamp_column,
    ItemHistoryCollectionPtr item_history_collection, uint32_t track_last_n,
    uint32_t item_hash_range, bool should_update_history,
    bool include_current_row, std::optional<char> item_column_delimiter,
    int64_t time_lag, PreprocessedVectorsPtr item_metadata)
    : _user_column(std::move(user_column)),
      _item_column(std::move(item_column)),
      _timestamp_column(std::move(timestamp_column)),
      _track_last_n(track_last_n),
      _item_hash_range(item_hash_range),
      _item_metadata(std::move(item_metadata)),
      _item_history_collection(std::move(item_history_collection)),
      _should_update_history(should_update_history),
      _include_current_row(include_current_row),
      _item_column_delimiter(item_column_delimiter),
      _time_lag(time_lag) {
  checkUsable();
}

// Run by the constructor and by load, since buildSegment dereferences the collection unchecked and
// itemIndex would divide by a zero range. With metadata nothing is hashed for a segment, so a
// range of 0 is accepted.
void UserItemHistoryBlock::checkUsable() const {
  if (!_item_history_collection) {
    throw std::invalid_argument(
        "UserItemHistoryBlock needs an item history collection.");
  }
  if (!_item_metadata && _item_hash_range == 0) {
    throw std::invalid_argument(
        "UserItemHistoryBlock needs an item_hash_range greater than 0.");
  }
}

// An empty value gives no items, so such a row records nothing but still gets features from the
// user's history.
std::vector<std::string> UserItemHistoryBlock::items(
    const std::string& value) const {
  if (value.empty()) {
    return {};
  }
  if (_item_column_delimiter) {
    return csv::parseLine(value, *_item_column_delimiter);
  }
  return {value};
}

// Distinct items may share an index: with a range of 100, hashes 203 and 503 both give 3.
uint32_t UserItemHistoryBlock::itemIndex(const std::string& item) const {
  return token_encoding::hashToken(item) % _item_hash_range;
}

// Example with track_last_n 2, lag 0, history A@1, B@2, C@3 and a recording row D@4. If the row
// includes itself, D and C are encoded and C, D remain. Otherwise C and B are encoded, A is
// dropped and D is appended, leaving B, C, D.
void UserItemHistoryBlock::updateAndCollect(
    ItemHistory& history, const std::vector<std::string>& row_items,
    int64_t row_time, std::vector<std::string>& encoded) const {
  if (_include_current_row) {
    for (const auto& item : row_items) {
      history.push_back({item, row_time});
    }
  }

  // Newest timestamp that may be encoded. A difference that overflows is clamped to the end of the
  // range it passed, so the comparison below keeps its meaning.
  int64_t limit;
  if (__builtin_sub_overflow(row_time, _time_lag, &limit)) {
    limit = _time_lag > 0 ? std::numeric_limits<int64_t>::min()
                          : std::numeric_limits<int64_t>::max();
  }
  size_t visited = 0;
  uint32_t num_encoded = 0;
  // With track_last_n 0 the newest record is visited (and so kept) but
  // never encoded.
  for (auto it = history.rbegin(); it != history.rend(); ++it) {
    // Records too recent for the lag count as visited too, so the trimming below keeps them for
    // later rows. With lag 2 and a row at 4, a record at 3 is kept but not encoded.
    visited++;
    if (it->timestamp <= limit && num_encoded < _track_last_n) {
      encoded.push_back(it->item);
      num_encoded++;
    }
    if (num_encoded >= _track_last_n) {
      break;
    }
  }

  if (_should_update_history) {
    history.erase(history.begin(),
                  history.begin() + static_cast<std::ptrdiff_t>(
                                        history.size() - visited));
    if (!_include_current_row) {
      for (const auto& item : row_items) {
        history.push_back({item, row_time});
      }
    }
  } else if (_include_current_row) {
    // Takes back exactly the records pushed above, which are still at the back because the caller
    // holds the lock. A block that does not record thus leaves the history as it found it.
    history.erase(history.end() - static_cast<std::ptrdiff_t>(row_items.size()),
                  history.end());
  }
}

void UserItemHistoryBlock::buildSegment(ColumnarInputSample& row,
                                        SegmentedFeatureVector& vector) {
  // Everything that can fail on bad input happens before the lock.
  std::string user = row.column(_user_column);
  std::string item_value = row.column(_item_column);
  std::string timestamp = row.column(_timestamp_column);
  const int64_t row_time =
      TimeObject::isoDate(timestamp).secondsSinceEpoch();
  const auto row_items = items(item_value);

  // One lock for the histories of every block; features are only gathered
  // inside it and written to the segment, which may refuse them, after it.
  std::vector<std::string> encoded;
  // An exception may not leave an OpenMP critical block, so it is carried out and rethrown once
  // the lock is released.
  std::exception_ptr error;
#pragma omp critical(user_item_history_block)
  {
    try {
      // getHistory enters a critical block of its own inside this one; the two need different
      // names, as nesting the same name would deadlock.
      updateAndCollect(_item_history_collection->getHistory(user), row_items,
                       row_time, encoded);
    } catch (...) {
      error = std::current_exception();
    }
  }
  if (error) {
    std::rethrow_exception(error);
  }

  // Newest item first; an item recorded twice is added twice.
  for (const auto& item : encoded) {
    if (_item_metadata) {
      _item_metadata->addFeatures(item, vector);
    } else {
      vector.addSparseFeatureToSegment(itemIndex(item), 1.0f);
    }
  }
}

Explanation UserItemHistoryBlock::explainIndex(uint32_t index,
                                               ColumnarInputSample& row) {
  if (_item_metadata) {
    return Explanation(_item_column, "Metadata of previously seen item.");
  }
  const std::string last_n = std::to_string(_track_last_n);
  const auto& history =
      _item_history_collection->getHistory(row.column(_user_column));
  // Searching from the newest record names the most recent item when several share the index.
  for (auto it = history.rbegin(); it != history.rend(); ++it) {
    if (itemIndex(it->item) == index) {
      return Explanation(_item_column,
                         "'" + it->item + "' is one of last " + last_n +
                             " values");
    }
  }
  return Explanation(_item_column, "One of last " + last_n + " values");
}

// The field order must match load exactly, as the binary form carries no field names.
void UserItemHistoryBlock::save(ar::BinaryOutputArchive& archive) const {
  archive(_user_column, _item_column, _timestamp_column, _track_last_n,
          _item_hash_range, _item_metadata, _item_history_collection,
          _should_update_history, _include_current_row,
          _item_column_delimiter, _time_lag);
}

void UserItemHistoryBlock::load(ar::BinaryInputArchive& archive) {
  archive(_user_column, _item_column, _timestamp_column, _track_last_n,
          _item_hash_range, _item_metadata, _item_history_collection,
          _should_update_history, _include_current_row,
          _item_column_delimiter, _time_lag);
  checkUsable();
}

}  // namespace velmora::dataset

// The name is stored in archives when a block is saved through a Block pointer, so changing it
// makes existing archives unreadable.
CEREAL_REGISTER_TYPE_WITH_NAME(velmora::dataset::UserItemHistoryBlock,
                               "velmora::dataset::UserItemHistoryBlock")
CEREAL_REGISTER_POLYMORPHIC_RELATION(velmora::dataset::Block,
                                     velmora::dataset::UserItemHistoryBlock)
