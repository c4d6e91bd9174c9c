#pragma once

#include <velmora/dataset/Block.h>
#include <velmora/utils/HugePages.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

namespace velmora::dataset {

// A few values of one row on the stack, more on the heap.
template <typename T>
class RowScratch {
 public:
  explicit RowScratch(size_t count) {
    if (count > kOnStack) {
      _heap.resize(count);
    }
  }
  T* data() { return _heap.empty() ? _stack : _heap.data(); }
  T& operator[](size_t i) { return data()[i]; }

 private:
  static constexpr size_t kOnStack = 64;
  T _stack[kOnStack];
  std::vector<T> _heap;
};

// Places of cells in a sketch.
using CellPlaces = RowScratch<uint64_t>;

// Count-min sketch of float sums: num_hashes rows of num_buckets cells. The
// saved form of a tracker's generation, and its shape.
class CountMinSketch {
 public:
  CountMinSketch() = default;
  CountMinSketch(uint32_t num_hashes, uint64_t num_buckets, uint32_t seed);

  // The key's cell in each row, into num_hashes slots.
  void locate(std::string_view key, uint64_t* found) const;
  uint64_t numCells() const { return num_buckets * num_hashes; }

  // Refuses counts that disagree with the dimensions.
  void save(ar::BinaryOutputArchive& archive) const;
  void load(ar::BinaryInputArchive& archive);

  uint32_t num_hashes = 0;
  uint64_t num_buckets = 0;
  std::vector<float> cells;
  std::vector<uint32_t> seeds;
};

// The cells of two generations of one sketch side by side: a cell of one
// sits next to the same cell of the other, so reading both costs one cache
// line. Starts zero without a byte written; clearing a generation zeroes
// only the cells added to since it was last cleared, while they are few.
class SketchGenerations {
 public:
  SketchGenerations() = default;
  explicit SketchGenerations(uint64_t num_cells);

  uint64_t numCells() const { return _num_cells; }
  float at(uint64_t cell, uint32_t generation) const {
    return _cells[2 * cell + generation];
  }
  void add(const uint64_t* cells, uint32_t count, uint32_t generation,
           float value);
  // The smallest of the cells; the largest finite float without cells.
  float smallest(const uint64_t* cells, uint32_t count,
                 uint32_t generation) const;
  // Starts loading the cells.
  void prefetch(const uint64_t* cells, uint32_t count) const;
  void clear(uint32_t generation);
  // clear() in steps: part `part` of `parts` of the zeroing, in parallel
  // with the other parts, then endClear once every part is done.
  void clearPart(uint32_t generation, uint32_t part, uint32_t parts);
  void endClear(uint32_t generation);
  // Sets a cell, which must be noted as added to as well.
  void set(uint64_t cell, uint32_t generation, float value) {
    _cells[2 * cell + generation] = value;
  }
  void noteAdded(const uint64_t* cells, uint32_t count, uint32_t generation);
  // Copies numCells() values in; they count as added everywhere.
  void copyIn(uint32_t generation, const float* values);
  void copyOut(uint32_t generation, uint64_t first, uint64_t count,
               float* values) const;

 private:
  std::unique_ptr<float[], FreeMemory> _cells;
  uint64_t _num_cells = 0;
  // Cells added to in each generation since it was cleared, unless
  // _added_everywhere says to clear all of them.
  std::vector<uint64_t> _added[2];
  bool _added_everywhere[2] = {false, false};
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
    return (static_cast<size_t>(_history_length) + 1) * _shape.num_hashes;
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
  // Copies of the generations as sketches.
  CountMinSketch recent() const { return generation(_recent_generation); }
  CountMinSketch older() const { return generation(1 - _recent_generation); }

  // Held around the reads and writes that belong to one row, so rows of
  // featurizers running in parallel keep the tracker consistent.
  std::mutex& mutex() { return _mutex; }

  // The rows of one featurization call, read and recorded in order against
  // the cells as they stood when it opened: the cells the rows add to are
  // kept aside and stored when the last holder lets go, so a row in order
  // touches no table cell. Holds the lock meanwhile; a second opening on the
  // holding thread joins the open batch.
  class Batch;
  std::shared_ptr<Batch> openBatch();
  // Starts loading `count` located places in both generations.
  void prefetchCells(const uint64_t* places, size_t count) const;
  // The cells of a located row for the batch: (recent, older) per place,
  // `count` places. Read ahead, in parallel, while the batch is open.
  void readRowCells(const uint64_t* places, size_t count, float* values) const;

  void save(ar::BinaryOutputArchive& archive) const;
  // Refuses a granularity above 3, a period not its own and sketches of
  // different shapes or without buckets.
  void load(ar::BinaryInputArchive& archive);

 private:
  friend class cereal::access;
  QuantityHistoryTracker() = default;

  void readHistory(const uint64_t* places, float* history) const;
  // Whether the window moves for a row at the timestamp; moves it and turns
  // the generations if so, leaving the new recent one to clear.
  bool moveWindow(int64_t timestamp);
  CountMinSketch generation(uint32_t which) const;
  void saveGeneration(ar::BinaryOutputArchive& archive, uint32_t which) const;

  uint32_t _granularity = 0;
  uint32_t _period_seconds = 0;
  uint32_t _lookahead = 0;
  uint32_t _history_length = 0;
  int64_t _window_start = 0;
  // num_hashes, num_buckets and seeds of both generations; no cells.
  CountMinSketch _shape;
  SketchGenerations _cells;
  uint32_t _recent_generation = 0;
  // Set by a window move in the open batch: the recent generation is zero
  // but not zeroed yet.
  bool _recent_clear_deferred = false;
  std::mutex _mutex;
  // The open batch and its thread, when there is one.
  std::atomic<std::thread::id> _batch_thread{};
  std::weak_ptr<Batch> _open_batch;
  // The cells a batch adds to, kept between batches: an open-addressing
  // table of cell and value, and the slots in use in order of insertion.
  std::vector<uint64_t> _pending_cells;
  std::vector<float> _pending_values;
  std::vector<uint32_t> _pending_used;
  std::vector<uint64_t> _stored_cells;
  // A bit for each hash of the pending cells, small enough to stay in the
  // first-level cache: most cells a row reads were not added to in the
  // batch, and a clear bit says so without a probe of the table.
  std::vector<uint64_t> _pending_marks;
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
  // The same in the batch `ahead` opened: a generation the window drops is
  // zeroed in parts while the rows go on.
  void prepareForBatchAhead(ColumnarInputBatch& batch, RowsAhead& ahead) final;
  Explanation explainIndex(uint32_t index, ColumnarInputSample& row) final;
  void buildSegment(ColumnarInputSample& row,
                    SegmentedFeatureVector& vector) final;
  // Rows located, hashed and their cells read ahead, in parallel; then read
  // and recorded in order in the tracker's open batch.
  std::unique_ptr<RowsAhead> makeRowsAhead(uint32_t num_rows) const final;
  // Reads each row's cells a few rows after locating it.
  void prepareRowsAhead(ColumnarInputBatch& batch, uint32_t first,
                        uint32_t last, RowsAhead& ahead) const noexcept final;
  void buildSegmentInOrder(ColumnarInputSample& row, uint32_t index,
                           RowsAhead* ahead,
                           SegmentedFeatureVector& vector) final;
  // The rows in order only read and record the sums; any thread then
  // normalizes and writes them.
  bool writesSegmentAfterOrder() const final { return true; }
  void passRowInOrder(ColumnarInputSample& row, uint32_t index,
                      RowsAhead& ahead) final;
  void writeSegmentAfterOrder(uint32_t index, const RowsAhead& ahead,
                              SegmentedFeatureVector& vector) const final;
  void settleRowsAhead(RowsAhead& ahead, uint32_t part,
                       uint32_t parts) const noexcept final;
  // Stores the batch's cells into the table, in parallel parts.
  void finishRowsAhead(RowsAhead& ahead, uint32_t part,
                       uint32_t parts) const noexcept final;
  std::vector<ColumnIdentifier*> columnIdentifiers() final {
    return {&_tracking_key_column, &_count_column, &_timestamp_column};
  }

  const QuantityHistoryTrackerPtr& tracker() const { return _tracker; }
  bool shouldUpdateHistory() const { return _should_update_history; }
  bool includeCurrentRow() const { return _include_current_row; }

  static std::string formatDate(int64_t timestamp);
  // The number of a count cell; 0 when empty or not finite. Other text is
  // refused, naming the column.
  static float readQuantity(const std::string& text,
                            const ColumnIdentifier& column);

  void save(ar::BinaryOutputArchive& archive) const;
  // Refuses a block without tracker.
  void load(ar::BinaryInputArchive& archive);

 private:
  friend class cereal::access;
  UserCountHistoryBlock() = default;

  std::tuple<std::string, int64_t, float> readRow(
      ColumnarInputSample& row) const;
  // Locates the row at `index` among the rows ahead and starts loading its
  // cells.
  void locateAhead(ColumnarInputSample& row, uint32_t index,
                   RowsAhead& ahead) const;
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
