#pragma once

#include <velmora/dataset/Block.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace velmora::dataset {

// Places of cells in a sketch: a row's few on the stack, more on the heap.
class CellPlaces {
 public:
  explicit CellPlaces(size_t count) {
    if (count > kOnStack) {
      _heap.resize(count);
    }
  }
  uint64_t* data() { return _heap.empty() ? _stack : _heap.data(); }
  uint64_t& operator[](size_t i) { return data()[i]; }

 private:
  static constexpr size_t kOnStack = 64;
  uint64_t _stack[kOnStack];
  std::vector<uint64_t> _heap;
};

// Count-min sketch of float sums: num_hashes rows of num_buckets cells.
class CountMinSketch {
 public:
  CountMinSketch() = default;
  CountMinSketch(uint32_t num_hashes, uint64_t num_buckets, uint32_t seed);

  void add(std::string_view key, float value);
  // The smallest cell the key hashes to; the largest finite float without
  // rows.
  float estimate(std::string_view key) const;
  // The key's cell in each row, into num_hashes slots.
  void locate(std::string_view key, uint64_t* found) const;
  // Starts loading the cells locate found.
  void prefetch(const uint64_t* found) const;
  void addAt(const uint64_t* found, float value);
  // The smallest of the cells locate found.
  float smallest(const uint64_t* found) const;
  void clear();
  // count zero cells.
  void makeCells(uint64_t count);

  // Refuses counts that disagree with the dimensions.
  void save(ar::BinaryOutputArchive& archive) const;
  void load(ar::BinaryInputArchive& archive);

  uint32_t num_hashes = 0;
  uint64_t num_buckets = 0;
  std::vector<float> cells;
  std::vector<uint32_t> seeds;
};

// Per-key sums of a quantity for each period, in two generations: the
// current one receives every addition, the previous one is only read.
class QuantityHistoryTracker {
 public:
  QuantityHistoryTracker(uint32_t lookahead, uint32_t history_length,
                         uint32_t granularity, uint32_t num_hashes,
                         uint32_t num_buckets);

  static uint32_t periodSeconds(uint32_t granularity);
  static std::string periodKey(const std::string& key, int64_t period_start);
  static void appendPeriodKey(std::string& out, const std::string& key,
                              int64_t period_start);
  // Rounds toward zero, so dates before 1970 take the later boundary.
  int64_t periodStart(int64_t timestamp) const;
  // Start of the oldest period of a history read at the timestamp.
  int64_t historyStart(int64_t timestamp) const;

  void updateWindow(int64_t timestamp);
  void addQuantity(const std::string& key, int64_t timestamp, float quantity);
  // history_length sums, oldest period first.
  std::vector<float> getHistory(const std::string& key,
                                int64_t timestamp) const;
  // getHistory with the key's quantity for the timestamp's own period
  // added just before and just after the read, where given.
  std::vector<float> addAroundHistory(const std::string& key,
                                      int64_t timestamp,
                                      std::optional<float> before,
                                      std::optional<float> after);

  // The same in steps, for rows located ahead of their turn: the places of
  // a row's cells (placesPerRow() of them: its periods, then its own
  // period's), where its own period starts among them, and the read.
  size_t placesPerRow() const {
    return (static_cast<size_t>(_history_length) + 1) * _recent.num_hashes;
  }
  size_t locateRow(const std::string& key, int64_t timestamp, bool with_own,
                   uint64_t* places) const;
  // Starts loading a located row's cells in both generations.
  void prefetchRow(const uint64_t* places) const;
  // history_length sums into `history`.
  void addAroundRow(const uint64_t* places, size_t own_offset,
                    std::optional<float> before, std::optional<float> after,
                    float* history);

  uint32_t granularity() const { return _granularity; }
  uint32_t periodSeconds() const { return _period_seconds; }
  uint32_t lookahead() const { return _lookahead; }
  uint32_t historyLength() const { return _history_length; }
  int64_t windowStart() const { return _window_start; }
  const CountMinSketch& recent() const { return _recent; }
  const CountMinSketch& older() const { return _older; }

  // Held around the reads and writes that belong to one row, so rows of
  // featurizers running in parallel keep the tracker consistent.
  std::mutex& mutex() { return _mutex; }

  void save(ar::BinaryOutputArchive& archive) const;
  // Refuses a granularity above 3, a period not its own and sketches of
  // different shapes or without buckets.
  void load(ar::BinaryInputArchive& archive);

 private:
  friend class cereal::access;
  QuantityHistoryTracker() = default;

  void readHistory(const uint64_t* places, float* history) const;

  uint32_t _granularity = 0;
  uint32_t _period_seconds = 0;
  uint32_t _lookahead = 0;
  uint32_t _history_length = 0;
  int64_t _window_start = 0;
  CountMinSketch _recent;
  CountMinSketch _older;
  std::mutex _mutex;
};

using QuantityHistoryTrackerPtr = std::shared_ptr<QuantityHistoryTracker>;

// The recent per-period sums of a quantity for the row's tracking key, as
// history_length dense values, mean-centred and scaled to unit length.
class UserCountHistoryBlock final : public Block {
 public:
  UserCountHistoryBlock(ColumnIdentifier tracking_key_column,
                        ColumnIdentifier count_column,
                        ColumnIdentifier timestamp_column,
                        QuantityHistoryTrackerPtr tracker,
                        bool should_update_history, bool include_current_row);

  uint32_t featureDim() const final { return _tracker->historyLength(); }
  bool isDense() const final { return true; }
  // Only a recording block moves the window: reading batches dated later
  // must not drop recorded generations.
  void prepareForBatch(ColumnarInputBatch& batch) final;
  Explanation explainIndex(uint32_t index, ColumnarInputSample& row) final;
  void buildSegment(ColumnarInputSample& row,
                    SegmentedFeatureVector& vector) final;
  // Rows located and hashed ahead, in parallel; read and recorded in order
  // with their cells fetched a few rows early.
  std::unique_ptr<RowsAhead> makeRowsAhead(uint32_t num_rows) const final;
  void prepareRowAhead(ColumnarInputSample& row, uint32_t index,
                       RowsAhead& ahead) const noexcept final;
  void buildSegmentInOrder(ColumnarInputSample& row, uint32_t index,
                           RowsAhead* ahead,
                           SegmentedFeatureVector& vector) final;
  std::vector<ColumnIdentifier*> columnIdentifiers() final {
    return {&_tracking_key_column, &_count_column, &_timestamp_column};
  }

  const QuantityHistoryTrackerPtr& tracker() const { return _tracker; }
  bool shouldUpdateHistory() const { return _should_update_history; }
  bool includeCurrentRow() const { return _include_current_row; }

  static std::string formatDate(int64_t timestamp);
  // Leading number of the text; 0 without one or when not finite.
  static float readQuantity(const std::string& text);

  void save(ar::BinaryOutputArchive& archive) const;
  // Refuses a block without tracker.
  void load(ar::BinaryInputArchive& archive);

 private:
  friend class cereal::access;
  UserCountHistoryBlock() = default;

  std::tuple<std::string, int64_t, float> readRow(
      ColumnarInputSample& row) const;
  std::vector<float> historyFeatures(const std::string& key,
                                     int64_t timestamp, bool restore,
                                     float quantity);
  // The row's quantity goes in before the read when the row counts itself,
  // and comes out again after it unless the row is being recorded; a
  // recording row that does not count itself goes in after the read.
  std::pair<std::optional<float>, std::optional<float>> addedAround(
      bool restore, float quantity) const;

  ColumnIdentifier _tracking_key_column;
  ColumnIdentifier _count_column;
  ColumnIdentifier _timestamp_column;
  QuantityHistoryTrackerPtr _tracker;
  bool _should_update_history = false;
  bool _include_current_row = false;
};

using UserCountHistoryBlockPtr = std::shared_ptr<UserCountHistoryBlock>;

}  // namespace velmora::dataset
