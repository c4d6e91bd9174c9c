/*
 * Keeps sums of a quantity per key and time period in two generations of a count-min sketch, and
 * writes a row's recent sums, centred and scaled, as dense features. A row's key and timestamp
 * give period keys, these give cell places, and the smallest cell of each generation gives the
 * sum. Single rows work on the cells under the tracker's mutex. In a batch, rows are located and
 * read ahead, then passed in order against a table of pending additions, which goes into the cells
 * afterwards. The window must be moved before the batch's rows are read.
 */
#include "UserCountHistoryBlock.h"

#include <velmora/archive/BinaryArchives.h>

#include <velmora/dataset/ColumnarInput.h>
#include <velmora/dataset/NumberParsing.h>
#include <velmora/dataset/SegmentedFeatureVector.h>
#include <velmora/dataset/TimeObject.h>
#include <velmora/hashing/MurmurHash.h>
#include <velmora/utils/HugePages.h>

#include <omp.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <new>
#include <stdexcept>
#include <utility>

namespace velmora::dataset {

namespace {

// Sets the hash seeds of a newly built tracker; a loaded one takes its seeds from the archive.
constexpr uint32_t kBaseSeed = 341;

int64_t rowTimestamp(ColumnarInputSample& row, const ColumnIdentifier& col) {
  return TimeObject::isoDate(row.column(col)).secondsSinceEpoch();
}

}  // namespace

CountMinSketch::CountMinSketch(uint32_t num_hashes, uint64_t num_buckets,
                               uint32_t seed)
    : num_hashes(num_hashes), num_buckets(num_buckets) {
  for (uint32_t r = 0; r < num_hashes; r++) {
    // The seeds are multiples of the base: 341 gives 341, 682, 1023 and so on, wrapping at 32
    // bits.
    seeds.push_back(seed * (r + 1));
  }
}

// Gives a key one cell in each hash row; row r owns the num_buckets cells from r * num_buckets on,
// so the cells of one key differ. With 1000 buckets, the hash 5678 in row 2 gives 2 * 1000 + 678 =
// 2678. The caller provides room for num_hashes entries.
void CountMinSketch::locate(std::string_view key, uint64_t* found) const {
  RowScratch<uint32_t> hashes(num_hashes);
  hashing::MurmurHashSeeds(key.data(), static_cast<uint32_t>(key.size()),
                           seeds.data(), num_hashes, hashes.data());
  for (uint32_t r = 0; r < num_hashes; r++) {
    // A 32-bit hash is its own remainder by a larger count; otherwise the
    // 32-bit division gives the same remainder in less time.
    uint64_t cell = num_buckets > UINT32_MAX
                        ? hashes[r]
                        : hashes[r] % static_cast<uint32_t>(num_buckets);
    found[r] = r * num_buckets + cell;
  }
}

SketchGenerations::SketchGenerations(uint64_t num_cells)
    : _num_cells(num_cells) {
  // Checked before the byte count is formed, so a huge cell count fails like an allocation instead
  // of wrapping to a small table.
  if (num_cells > std::numeric_limits<uint64_t>::max() / (2 * sizeof(float))) {
    throw std::bad_alloc();
  }
  // Zeroed memory reads as 0.0f, so both generations start empty without a fill.
  _cells.reset(static_cast<float*>(
      allocateZeroed(2 * num_cells * sizeof(float)).release()));
}

void SketchGenerations::add(const uint64_t* cells, uint32_t count,
                            uint32_t generation, float value) {
  for (uint32_t r = 0; r < count; r++) {
    // The two generations of a cell lie side by side, at 2 * cell and 2 * cell + 1, so a reader of
    // both touches neighbouring memory.
    _cells[2 * cells[r] + generation] += value;
  }
  noteAdded(cells, count, generation);
}

// Remembers which cells the next clear has to zero. The list may name a cell twice; once the flag
// for everything is set, the list is no longer needed.
void SketchGenerations::noteAdded(const uint64_t* cells, uint32_t count,
                                  uint32_t generation) {
  if (_added_everywhere[generation]) {
    return;
  }
  auto& added = _added[generation];
  // Past an eighth of the cells, clearing them one by one costs about as
  // much as clearing all.
  if (added.size() + count <= _num_cells / 8) {
    try {
      added.insert(added.end(), cells, cells + count);
      return;
    } catch (const std::bad_alloc&) {
      // Clearing everything is always right.
    }
  }
  _added_everywhere[generation] = true;
  // Swapping with an empty vector gives the memory back, which clear() would not.
  std::vector<uint64_t>().swap(added);
}

// Keys that share a cell can only raise it as long as quantities are not negative, so the smallest
// cell is the closest estimate. With a count of 0 the result is the largest float.
float SketchGenerations::smallest(const uint64_t* cells, uint32_t count,
                                  uint32_t generation) const {
  float smallest = std::numeric_limits<float>::max();
  for (uint32_t r = 0; r < count; r++) {
    smallest = std::min(smallest, _cells[2 * cells[r] + generation]);
  }
  return smallest;
}

void SketchGenerations::prefetch(const uint64_t* cells, uint32_t count) const {
  for (uint32_t r = 0; r < count; r++) {
    __builtin_prefetch(&_cells[2 * cells[r]]);
  }
}

void SketchGenerations::clear(uint32_t generation) {
  // Scattered writes, shared among threads once they are many.
  constexpr uint64_t kParallelFrom = 1 << 15;
  const uint64_t count =
      _added_everywhere[generation] ? _num_cells : _added[generation].size();
#pragma omp parallel if (count >= kParallelFrom) default(none) \
    shared(generation)
  // In a parallel region a thread takes the part with its own number; otherwise this is part 0 of
  // 1 and clears everything.
  clearPart(generation, static_cast<uint32_t>(omp_get_thread_num()),
            static_cast<uint32_t>(omp_get_num_threads()));
  // The parts read the list and the flag, so these are reset after the parallel region has waited
  // for them all.
  endClear(generation);
}

void SketchGenerations::clearPart(uint32_t generation, uint32_t part,
                                  uint32_t parts) {
  const std::vector<uint64_t>& added = _added[generation];
  const bool everywhere = _added_everywhere[generation];
  float* cells = _cells.get();
  // Each part zeroes a slice of the list, or of the table when everything
  // goes.
  const uint64_t count = everywhere ? _num_cells : added.size();
  // Neighbouring slices share a bound, so nothing is missed: 10 entries in 3 parts give 0 to 3, 3
  // to 6 and 6 to 10, the end excluded. The product is formed in 128 bits so that it cannot wrap.
  const auto first = static_cast<uint64_t>(
      static_cast<unsigned __int128>(count) * part / parts);
  const auto last = static_cast<uint64_t>(
      static_cast<unsigned __int128>(count) * (part + 1) / parts);
  if (everywhere) {
    for (uint64_t i = first; i < last; i++) {
      cells[2 * i + generation] = 0.0f;
    }
    return;
  }
  constexpr uint64_t kAhead = 16;
  float zero = 0.0f;
  for (uint64_t k = first; k < last; k++) {
    if (k + kAhead < last) {
      __builtin_prefetch(&cells[2 * added[k + kAhead]], 1);
    }
    // A cell listed twice may sit in two slices: the same zero, written
    // atomically, from either part.
    __atomic_store(&cells[2 * added[k] + generation], &zero,
                   __ATOMIC_RELAXED);
  }
}

void SketchGenerations::endClear(uint32_t generation) {
  _added[generation].clear();
  _added_everywhere[generation] = false;
}

void SketchGenerations::copyIn(uint32_t generation, const float* values) {
  for (uint64_t i = 0; i < _num_cells; i++) {
    _cells[2 * i + generation] = values[i];
  }
  std::vector<uint64_t>().swap(_added[generation]);
  // The copied cells were not listed one by one, so the next clear must go over the whole table.
  _added_everywhere[generation] = true;
}

void SketchGenerations::copyOut(uint32_t generation, uint64_t first,
                                uint64_t count, float* values) const {
  for (uint64_t i = 0; i < count; i++) {
    values[i] = _cells[2 * (first + i) + generation];
  }
}

QuantityHistoryTracker::QuantityHistoryTracker(uint32_t lookahead,
                                               uint32_t history_length,
                                               uint32_t granularity,
                                               uint32_t num_hashes,
                                               uint32_t num_buckets)
    : _granularity(granularity),
      _period_seconds(periodSeconds(granularity)),
      _lookahead(lookahead),
      _history_length(history_length),
      _window_start(std::numeric_limits<int64_t>::min()),
      _shape(num_hashes, num_buckets, kBaseSeed),
      _cells(_shape.numCells()) {}

// Granularities 0 to 3 mean periods of 1, 7, 14 and 30 days. The test also guards the table index,
// and load compares the saved period with this table.
uint32_t QuantityHistoryTracker::periodSeconds(uint32_t granularity) {
  static constexpr uint32_t kSeconds[] = {86400, 604800, 1209600, 2592000};
  if (granularity > 3) {
    throw std::invalid_argument("Invalid quanitity tracking granularity.");
  }
  return kSeconds[granularity];
}

std::string QuantityHistoryTracker::periodKey(const std::string& key,
                                              int64_t period_start) {
  std::string out;
  appendPeriodKey(out, key, period_start);
  return out;
}

void QuantityHistoryTracker::appendPeriodKey(std::string& out,
                                             const std::string& key,
                                             int64_t period_start) {
  char digits[24];
  // A 64-bit number needs at most 20 characters, so the conversion always fits. Key u1 and start
  // 1700006400 give u1_1700006400.
  auto end = std::to_chars(digits, digits + sizeof(digits), period_start).ptr;
  out.append(key).append(1, '_').append(digits, end);
}

// Periods are counted from the epoch, not from a calendar week or month. With 1-day periods,
// 1700050000 belongs to the period starting at 1700006400.
int64_t QuantityHistoryTracker::periodStart(int64_t timestamp) const {
  return timestamp - timestamp % static_cast<int64_t>(_period_seconds);
}

// Start of the oldest period read. For a row on day 10 with 1-day periods and a history of 3, a
// lookahead of 1 goes 3 periods back and reads days 7, 8 and 9; a lookahead of 0 reads days 8, 9
// and 10.
int64_t QuantityHistoryTracker::historyStart(int64_t timestamp) const {
  // 64 bits: a long history of long periods passes 32.
  int64_t periods = static_cast<int64_t>(_history_length) + _lookahead - 1;
  return periodStart(timestamp) -
         static_cast<int64_t>(_period_seconds) * periods;
}

// Returns whether a new generation was opened; if so, the caller has to see to it that its old
// cells count as zero before they are read or added to.
bool QuantityHistoryTracker::moveWindow(int64_t timestamp) {
  if (timestamp < _window_start) {
    // An earlier timestamp pulls the start back without opening a generation, which also brings
    // the window's end forward.
    _window_start = timestamp;
    return false;
  }
  // The span in 64 bits; from the smallest start it saturates rather than
  // wrapping, so the first call always opens a generation.
  int64_t span = static_cast<int64_t>(_period_seconds) *
                 (static_cast<int64_t>(_lookahead) + _history_length);
  if (_window_start <= std::numeric_limits<int64_t>::max() - span &&
      timestamp < _window_start + span) {
    return false;
  }
  // The former recent generation becomes the older one and still counts in the sums; the former
  // older one is reused. With 1-day periods, a lookahead of 1 and a history of 3, a window from
  // day 10 lasts until day 14 begins.
  _recent_generation = 1 - _recent_generation;
  _window_start = timestamp;
  return true;
}

void QuantityHistoryTracker::updateWindow(int64_t timestamp) {
  if (moveWindow(timestamp)) {
    _cells.clear(_recent_generation);
  }
}

// The quantity goes into the recent generation whatever its period; readers add both generations,
// so it is found there.
void QuantityHistoryTracker::addQuantity(const std::string& key,
                                         int64_t timestamp, float quantity) {
  CellPlaces places(_shape.num_hashes);
  _shape.locate(periodKey(key, periodStart(timestamp)), places.data());
  _cells.add(places.data(), _shape.num_hashes, _recent_generation, quantity);
}

// Fills one block of num_hashes places per period read, oldest first, and returns the offset of
// the block for the row's own period. With 3 periods and 4 hashes that is 12, an extra block, or 8
// when the newest period read is the row's own. The extra block is filled only on request, so
// without with_own an offset past the read blocks must not be used. The caller provides
// history_length + 1 blocks.
size_t QuantityHistoryTracker::locateRow(const std::string& key,
                                         int64_t timestamp, bool with_own,
                                         uint64_t* places) const {
  // Both generations have one shape, fixed at construction or loading, so
  // a key's places are the same in both and are found without the lock.
  uint32_t hashes = _shape.num_hashes;
  int64_t start = historyStart(timestamp);
  std::string period;
  for (uint32_t i = 0; i < _history_length; i++) {
    period.clear();
    appendPeriodKey(period, key,
                    start + static_cast<int64_t>(i) * _period_seconds);
    _shape.locate(period, places + i * hashes);
  }
  int64_t own_start = periodStart(timestamp);
  if (_history_length > 0 &&
      start + static_cast<int64_t>(_history_length - 1) * _period_seconds ==
          own_start) {
    // Without lookahead the row's period is the newest one read.
    return static_cast<size_t>(_history_length - 1) * hashes;
  }
  size_t own = static_cast<size_t>(_history_length) * hashes;
  if (with_own) {
    period.clear();
    appendPeriodKey(period, key, own_start);
    _shape.locate(period, places + own);
  }
  return own;
}

void QuantityHistoryTracker::prefetchRow(const uint64_t* places) const {
  // The cells are scattered over tables of tens of megabytes: every read of
  // the row is started before the first is awaited.
  _cells.prefetch(places, _history_length * _shape.num_hashes);
}

void QuantityHistoryTracker::readHistory(const uint64_t* places,
                                         float* history) const {
  uint32_t hashes = _shape.num_hashes;
  for (uint32_t i = 0; i < _history_length; i++) {
    // The smallest is taken per generation before adding, which is never above the smallest of the
    // sums: recent cells 5 and 3 with older cells 1 and 4 give 3 + 1 = 4, not 6.
    history[i] =
        _cells.smallest(places + i * hashes, hashes, _recent_generation) +
        _cells.smallest(places + i * hashes, hashes, 1 - _recent_generation);
  }
}

// What is added before shows in the sums if the row's own period is among those read; what is
// added after does not. Adding a quantity before and its negative after lets a row see itself and
// leaves the cells as they were, up to float rounding.
void QuantityHistoryTracker::addAroundRow(const uint64_t* places,
                                          size_t own_offset,
                                          std::optional<float> before,
                                          std::optional<float> after,
                                          float* history) {
  if (before) {
    _cells.add(places + own_offset, _shape.num_hashes, _recent_generation,
               *before);
  }
  readHistory(places, history);
  if (after) {
    _cells.add(places + own_offset, _shape.num_hashes, _recent_generation,
               *after);
  }
}

std::vector<float> QuantityHistoryTracker::getHistory(
    const std::string& key, int64_t timestamp) const {
  CellPlaces places(placesPerRow());
  locateRow(key, timestamp, /* with_own= */ false, places.data());
  prefetchRow(places.data());
  std::vector<float> history(_history_length);
  readHistory(places.data(), history.data());
  return history;
}

// Takes no lock itself; historyFeatures holds the tracker's mutex around the call. The own period
// is located only when something is to be added.
std::vector<float> QuantityHistoryTracker::addAroundHistory(
    const std::string& key, int64_t timestamp, std::optional<float> before,
    std::optional<float> after) {
  CellPlaces places(placesPerRow());
  size_t own = locateRow(key, timestamp, before || after, places.data());
  prefetchRow(places.data());
  std::vector<float> history(_history_length);
  addAroundRow(places.data(), own, before, after, history.data());
  return history;
}

UserCountHistoryBlock::UserCountHistoryBlock(
    ColumnIdentifier tracking_key_column, ColumnIdentifier count_column,
    ColumnIdentifier timestamp_column, QuantityHistoryTrackerPtr tracker,
    bool should_update_history, bool include_current_row)
    : _tracking_key_column(std::move(tracking_key_column)),
      _count_column(std::move(count_column)),
      _timestamp_column(std::move(timestamp_column)),
      _tracker(std::move(tracker)),
      _should_update_history(should_update_history),
      _include_current_row(include_current_row) {
  if (!_tracker) {
    throw std::invalid_argument("A count history block needs a tracker.");
  }
}

float UserCountHistoryBlock::readQuantity(const std::string& text,
                                          const ColumnIdentifier& column) {
  float value;
  if (numbers::readNumberCell(text, value) == numbers::NumberCell::kRefused) {
    throw numbers::invalidNumber(text, column.displayName());
  }
  return value;
}

std::string UserCountHistoryBlock::formatDate(int64_t timestamp) {
  // Civil date from days since the epoch, exact for negative days too.
  int64_t days = timestamp / 86400 - (timestamp % 86400 < 0 ? 1 : 0);
  // Moves day 0 to 1 March of year 0. Years that start in March have the leap day at their end, so
  // month lengths follow one formula. Day 0 of the epoch becomes 719468.
  days += 719468;
  // An era is 400 years or 146097 days; the adjustment makes the division round down for negative
  // days. The epoch falls in era 4, at day 135080 of the era.
  int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  int64_t doe = days - era * 146097;
  // Takes out the leap days to find the year of the era. For the epoch that is 369, so the
  // March-based year is 1969 and the day of that year 306.
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t year = yoe + era * 400;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months are counted from March as 0. Day 306 gives month 10, which is January, and day 1.
  int64_t mp = (5 * doy + 2) / 153;
  int64_t day = doy - (153 * mp + 2) / 5 + 1;
  int64_t month = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the calendar year after the one begun in March, which turns
  // 1969 into 1970 for the epoch.
  if (month <= 2) {
    year++;
  }
  char buffer[64];
  std::snprintf(buffer, sizeof(buffer), "%lld-%02lld-%02lld",
                static_cast<long long>(year), static_cast<long long>(month),
                static_cast<long long>(day));
  return buffer;
}

std::tuple<std::string, int64_t, float> UserCountHistoryBlock::readRow(
    ColumnarInputSample& row) const {
  std::string key = row.column(_tracking_key_column);
  int64_t timestamp = rowTimestamp(row, _timestamp_column);
  float quantity = 0.0f;
  // The count column is read only if the quantity will be used, so a block that neither includes
  // nor records the row does not need a valid count.
  if (_include_current_row || _should_update_history) {
    quantity = readQuantity(row.column(_count_column), _count_column);
  }
  return {std::move(key), timestamp, quantity};
}

// Chooses what addAroundRow adds. For a quantity of 5, an included row gives 5 before, and -5
// after if the cells must be restored. A row not included gives 5 after when it is recorded, and
// nothing when it is not.
std::pair<std::optional<float>, std::optional<float>>
UserCountHistoryBlock::addedAround(bool restore, float quantity) const {
  std::optional<float> before;
  std::optional<float> after;
  if (_include_current_row) {
    before = quantity;
    if (restore) {
      after = -quantity;
    }
  } else if (!restore) {
    after = quantity;
  }
  return {before, after};
}

namespace {

// Mean-centred and scaled to unit length.
void normalizeHistory(float* history, size_t length) {
  // A lone value would be centred to 0 and lose its meaning, so it is left as it is.
  if (length < 2) {
    return;
  }
  float sum = 0.0f;
  for (size_t i = 0; i < length; i++) {
    sum += history[i];
  }
  float mean = sum / static_cast<float>(length);
  float squares = 0.0f;
  for (size_t i = 0; i < length; i++) {
    history[i] -= mean;
    squares += history[i] * history[i];
  }
  // Equal sums centre to zero and have no length to divide by. Sums of 1, 2 and 3 become about
  // -0.707, 0 and 0.707.
  if (squares != 0.0f) {
    float scale = 1.0f / std::sqrt(squares);
    for (size_t i = 0; i < length; i++) {
      history[i] *= scale;
    }
  }
}

// Rows ahead of their turn, in the open batch of the tracker: each row's
// cell places, their values when the batch opened (recent, older), and its
// sums as the rows in order read them.
struct RowStorage {
  std::vector<uint64_t> places;
  std::vector<float> cells;
  // A row's small facts side by side, so the thread that locates a row
  // writes one place, not a byte among its neighbours' in a shared line.
  struct Facts {
    // Places in use, which may be fewer than the stride when the row's own period is one of those
    // read.
    size_t count = 0;
    // Where its own period starts among its places.
    size_t own_offset = 0;
    float quantity = 0.0f;
    // How far the row got ahead; 0 for a row left to the in-order call.
    // Set for every row of the batch before the row is read in order.
    uint8_t progress = 0;
  };
  std::vector<Facts> facts;
  // history_length sums a row.
  std::vector<float> histories;
};

// Storage of finished batches, kept by the thread that made it (the
// featurizer's calling thread makes and drops rows ahead) so every batch
// after the first reuses warm memory instead of faulting in fresh pages.
std::vector<std::unique_ptr<RowStorage>>& spareStorage() {
  static thread_local std::vector<std::unique_ptr<RowStorage>> spare;
  return spare;
}

struct HistoryRowsAhead final : RowsAhead {
  HistoryRowsAhead(std::shared_ptr<QuantityHistoryTracker::Batch> batch,
                   uint32_t num_rows, size_t stride, uint32_t history_length)
      : batch(std::move(batch)),
        // The first holder of the batch stores it; joined ones only read.
        stores(this->batch.use_count() == 1),
        stride(stride),
        history_length(history_length) {
    auto& spare = spareStorage();
    if (spare.empty()) {
      storage = std::make_unique<RowStorage>();
    } else {
      storage = std::move(spare.back());
      spare.pop_back();
    }
    storage->places.resize(num_rows * stride);
    storage->cells.resize(2 * num_rows * stride);
    // In reused storage, resize keeps old entries, so progress from an earlier batch stays until
    // prepareRowsAhead sets it for the new rows.
    storage->facts.resize(num_rows);
    storage->histories.resize(static_cast<size_t>(num_rows) * history_length);
  }

  ~HistoryRowsAhead() override {
    try {
      // If the list cannot grow, the storage still belongs to this object and is freed with it;
      // the exception must not leave a destructor.
      spareStorage().push_back(std::move(storage));
    } catch (...) {
      // Freed instead.
    }
  }

  uint64_t* placesOf(uint32_t row) {
    return storage->places.data() + row * stride;
  }
  float* cellsOf(uint32_t row) {
    return storage->cells.data() + 2 * row * stride;
  }
  float* historyOf(uint32_t row) const {
    return storage->histories.data() +
           static_cast<size_t>(row) * history_length;
  }

  // Dropping the last holder ends the batch, which stores the pending cells and then unlocks the
  // tracker.
  std::shared_ptr<QuantityHistoryTracker::Batch> batch;
  bool stores;
  size_t stride;
  uint32_t history_length;
  std::unique_ptr<RowStorage> storage;
};

// Marks an empty slot. Cell numbers lie below the table's cell count, which is far smaller than
// this value.
constexpr uint64_t kNoCell = std::numeric_limits<uint64_t>::max();
// 2^17 marks: 16 KiB.
constexpr size_t kMarkWords = (size_t{1} << 17) / 64;

}  // namespace

// Holds the tracker's mutex while it lives and collects the additions of the rows in order, while
// the sketch keeps its values from the opening. Rows can therefore be read ahead in parallel: a
// cell's current value is the pending one if there is one, else the value read. The window move
// comes first, then the reads and the rows in order, then storePart, with settlePart finished
// before it. The destructor completes whatever is left.
class QuantityHistoryTracker::Batch {
 public:
  explicit Batch(QuantityHistoryTracker& tracker)
      : _tracker(tracker), _lock(tracker._mutex) {
    // The tables belong to the tracker, are made by its first batch and are left empty for the
    // next. The slot count must be a power of two, because slotOf masks with it.
    if (_tracker._pending_cells.empty()) {
      _tracker._pending_cells.assign(size_t{1} << 12, kNoCell);
      _tracker._pending_values.assign(size_t{1} << 12, 0.0f);
      _tracker._pending_marks.assign(kMarkWords, 0);
    }
    // Lets openBatch recognise the thread that already holds the mutex.
    _tracker._batch_thread.store(std::this_thread::get_id(),
                                 std::memory_order_relaxed);
  }

  Batch(const Batch&) = delete;
  Batch& operator=(const Batch&) = delete;

  ~Batch() {
    // Runs while the lock is held; the _lock member releases it after this body, when the thread
    // id has been cleared too.
    store();
    _tracker._batch_thread.store(std::thread::id(), std::memory_order_relaxed);
  }

  // addAroundRow on the cells as the batch holds them.
  void addAroundRow(const uint64_t* places, const float* at_opening,
                    size_t own_offset, std::optional<float> before,
                    std::optional<float> after, float* history) {
    const uint32_t hashes = _tracker._shape.num_hashes;
    // Room first, so a row's additions are never cut short.
    while (2 * (_tracker._pending_used.size() + 2 * hashes) >
           _tracker._pending_cells.size()) {
      // Keeps the table at most half full even if the row adds two new sets of cells. With 4
      // hashes and 4096 slots it grows once the used slots plus 8 pass 2048.
      grow();
    }
    _tracker._pending_used.reserve(_tracker._pending_used.size() + 2 * hashes);
    // Sized with the list of used slots, so that the noexcept storing later needs no memory of its
    // own.
    if (_tracker._stored_cells.size() < _tracker._pending_used.capacity()) {
      _tracker._stored_cells.resize(_tracker._pending_used.capacity());
    }
    auto addOwn = [&](float value) {
      for (uint32_t r = 0; r < hashes; r++) {
        size_t p = own_offset + r;
        add(places[p], at_opening[2 * p], value);
      }
    };
    if (before) {
      addOwn(*before);
    }
    // As SketchGenerations::smallest, for each generation.
    for (uint32_t i = 0; i < _tracker._history_length; i++) {
      float recent = std::numeric_limits<float>::max();
      float older = std::numeric_limits<float>::max();
      for (uint32_t r = 0; r < hashes; r++) {
        size_t p = static_cast<size_t>(i) * hashes + r;
        recent = std::min(recent, current(places[p], at_opening[2 * p]));
        // Additions go into the recent generation alone, so the older value from the opening is
        // still current.
        older = std::min(older, at_opening[2 * p + 1]);
      }
      history[i] = recent + older;
    }
    if (after) {
      addOwn(*after);
    }
  }

  // Returns the slot that holds the cell or, failing that, the first empty one on its path. The
  // search ends because the table is kept at most half full.
  size_t slotOf(uint64_t cell) const {
    const auto& cells = _tracker._pending_cells;
    size_t mask = cells.size() - 1;
    size_t slot =
        static_cast<size_t>((cell * 0x9E3779B97F4A7C15ull) >> 20) & mask;
    while (cells[slot] != cell && cells[slot] != kNoCell) {
      slot = (slot + 1) & mask;
    }
    return slot;
  }

  // The shift leaves the top 17 bits, one of the 2^17 marks.
  static size_t markOf(uint64_t cell) {
    return static_cast<size_t>((cell * 0xC2B2AE3D27D4EB4Full) >> 47);
  }

  float current(uint64_t cell, float at_opening) const {
    size_t mark = markOf(cell);
    // A clear mark proves that the cell has no addition pending and saves the search. A set mark
    // may come from another cell, so the slot is still compared.
    if (!(_tracker._pending_marks[mark / 64] >> (mark % 64) & 1)) {
      return at_opening;
    }
    size_t slot = slotOf(cell);
    return _tracker._pending_cells[slot] == cell
               ? _tracker._pending_values[slot]
               : at_opening;
  }

  // The table holds whole values, not differences: a cell that opened at 10 and receives 2 and
  // then 3 is held as 12 and then 15.
  void add(uint64_t cell, float at_opening, float value) {
    size_t slot = slotOf(cell);
    auto& cells = _tracker._pending_cells;
    if (cells[slot] == cell) {
      _tracker._pending_values[slot] += value;
      return;
    }
    cells[slot] = cell;
    size_t mark = markOf(cell);
    _tracker._pending_marks[mark / 64] |= uint64_t{1} << (mark % 64);
    _tracker._pending_values[slot] = at_opening + value;
    // Listing the used slots lets growing and storing visit those instead of the whole table.
    _tracker._pending_used.push_back(static_cast<uint32_t>(slot));
  }

  void grow() {
    auto& t = _tracker;
    std::vector<uint64_t> cells(2 * t._pending_cells.size(), kNoCell);
    std::vector<float> values(cells.size());
    std::vector<uint32_t> used;
    used.reserve(t._pending_used.size());
    // The larger, empty table must be in place before slotOf is called, as that searches the
    // tracker's table; the locals now hold the old entries. Marks depend on the cell alone and
    // stay valid.
    cells.swap(t._pending_cells);
    values.swap(t._pending_values);
    for (uint32_t old : t._pending_used) {
      size_t slot = slotOf(cells[old]);
      t._pending_cells[slot] = cells[old];
      t._pending_values[slot] = values[old];
      used.push_back(static_cast<uint32_t>(slot));
    }
    t._pending_used.swap(used);
  }

  // The window moved by the batch's recording block: the generation it
  // drops reads as zero from here on, and is zeroed by settlePart or by the
  // end of the batch.
  void updateWindow(int64_t timestamp) {
    // Zeroing still owed belongs to the present recent generation, so it is finished before the
    // move turns that into the older one.
    settleAll();
    if (_tracker.moveWindow(timestamp)) {
      // From here readRowCells reports 0 for the recent generation without looking at its cells.
      _tracker._recent_clear_deferred = true;
    }
  }

  // Part `part` of `parts` of the zeroing the window move put off; the
  // parts run in parallel, before any storePart.
  void settlePart(uint32_t part, uint32_t parts) noexcept {
    auto& t = _tracker;
    if (!t._recent_clear_deferred) {
      return;
    }
    t._cells.clearPart(t._recent_generation, part, parts);
    // Written before the counter's release increment, so a thread that sees all parts counted also
    // sees this number and the zeroed cells.
    _settle_parts.store(parts, std::memory_order_relaxed);
    _settle_parts_done.fetch_add(1, std::memory_order_acq_rel);
  }

  // Part `part` of `parts` of the pending cells into the table, a few
  // fetched ahead, each listed among the stored cells and its slot emptied;
  // the parts run in parallel and touch disjoint cells and slots.
  void storePart(uint32_t part, uint32_t parts) noexcept {
    auto& t = _tracker;
    if (t._recent_clear_deferred && !settledInParts()) {
      // Stored by store(), after the zeroing, which must come first.
      return;
    }
    const auto& used = t._pending_used;
    size_t first = used.size() * part / parts;
    size_t last = used.size() * (part + 1) / parts;
    constexpr size_t kAhead = 8;
    for (size_t k = first; k < last; k++) {
      if (k + kAhead < last) {
        t._cells.prefetch(&t._pending_cells[used[k + kAhead]], 1);
      }
      uint32_t slot = used[k];
      uint64_t cell = t._pending_cells[slot];
      if (cell == kNoCell) {
        // Stored by an earlier call.
        continue;
      }
      // Overwrites rather than adds, since the pending value already contains the one from the
      // opening.
      t._cells.set(cell, t._recent_generation, t._pending_values[slot]);
      t._stored_cells[k] = cell;
      // Emptying a slot breaks the search paths that run over it, so the rows in order must be
      // finished before storing begins.
      t._pending_cells[slot] = kNoCell;
    }
    _parts.store(parts, std::memory_order_relaxed);
    _parts_done.fetch_add(1, std::memory_order_relaxed);
  }

 private:
  bool settledInParts() const {
    uint32_t done = _settle_parts_done.load(std::memory_order_acquire);
    // False when no part has run and when some are still missing, as with 3 of 4.
    return done != 0 && done == _settle_parts.load(std::memory_order_relaxed);
  }

  // Ends the zeroing put off by a window move: the rest of it, unless every
  // part was done.
  void settleAll() noexcept {
    auto& t = _tracker;
    if (!t._recent_clear_deferred) {
      return;
    }
    // If all parts ran, the bookkeeping is all that remains. Otherwise everything is cleared
    // again, which is harmless because storePart stores nothing until the zeroing is complete.
    if (settledInParts()) {
      t._cells.endClear(t._recent_generation);
    } else {
      t._cells.clear(t._recent_generation);
    }
    t._recent_clear_deferred = false;
    _settle_parts.store(0, std::memory_order_relaxed);
    _settle_parts_done.store(0, std::memory_order_relaxed);
  }

  // The zeroing put off, the cells not stored in parts yet, then their note
  // as added; the pending table is empty again.
  void store() noexcept {
    auto& t = _tracker;
    // Must come first: a later zeroing would wipe the stored cells, and it also resets the list of
    // added cells.
    settleAll();
    uint32_t done = _parts_done.load(std::memory_order_relaxed);
    // Covers parts that were not run at all or not all run. One pass goes over the whole list and
    // skips slots that are already empty.
    if (done == 0 || done != _parts.load(std::memory_order_relaxed)) {
      storePart(0, 1);
    }
    // Noted in one call; the room was made before the batch's rows.
    t._cells.noteAdded(t._stored_cells.data(),
                       static_cast<uint32_t>(t._pending_used.size()),
                       t._recent_generation);
    t._pending_used.clear();
    std::fill(t._pending_marks.begin(), t._pending_marks.end(), 0);
  }

  std::atomic<uint32_t> _parts{0};
  std::atomic<uint32_t> _parts_done{0};
  std::atomic<uint32_t> _settle_parts{0};
  std::atomic<uint32_t> _settle_parts_done{0};
  QuantityHistoryTracker& _tracker;
  std::unique_lock<std::mutex> _lock;
};

// Blocks that share a tracker on one thread join the same batch; locking the mutex a second time
// from that thread would not be allowed. Another thread waits in the constructor until the open
// batch ends.
std::shared_ptr<QuantityHistoryTracker::Batch>
QuantityHistoryTracker::openBatch() {
  // Only the holding thread finds its own id here, and it holds the lock.
  if (_batch_thread.load(std::memory_order_relaxed) ==
      std::this_thread::get_id()) {
    if (auto open = _open_batch.lock()) {
      return open;
    }
  }
  auto batch = std::make_shared<Batch>(*this);
  // Set after the constructor has taken the lock, and held weakly, so it does not keep the batch
  // open.
  _open_batch = batch;
  return batch;
}

void QuantityHistoryTracker::prefetchCells(const uint64_t* places,
                                           size_t count) const {
  _cells.prefetch(places, static_cast<uint32_t>(count));
}

void QuantityHistoryTracker::readRowCells(const uint64_t* places, size_t count,
                                          float* values) const {
  // While the zeroing is put off, recent cells may still hold old sums or be in the middle of
  // being zeroed, so they are not read.
  const bool recent_zero = _recent_clear_deferred;
  for (size_t p = 0; p < count; p++) {
    values[2 * p] =
        recent_zero ? 0.0f : _cells.at(places[p], _recent_generation);
    values[2 * p + 1] = _cells.at(places[p], 1 - _recent_generation);
  }
}

std::vector<float> UserCountHistoryBlock::historyFeatures(
    const std::string& key, int64_t timestamp, bool restore, float quantity) {
  auto [before, after] = addedAround(restore, quantity);
  // Covers adding, reading and taking back, so no other holder of the mutex sees a quantity that
  // is there only for the moment.
  std::lock_guard<std::mutex> lock(_tracker->mutex());
  std::vector<float> history =
      _tracker->addAroundHistory(key, timestamp, before, after);
  normalizeHistory(history.data(), history.size());
  return history;
}

// Opens or joins the tracker's batch, so the lock is held until the last such object is dropped.
// That must happen on the thread that made it, because a mutex is unlocked by the thread that
// locked it.
std::unique_ptr<RowsAhead> UserCountHistoryBlock::makeRowsAhead(
    uint32_t num_rows) const {
  return std::make_unique<HistoryRowsAhead>(_tracker->openBatch(), num_rows,
                                            _tracker->placesPerRow(),
                                            _tracker->historyLength());
}

namespace {

// A row's progress ahead of its turn.
constexpr uint8_t kLocated = 1;
// The row's cell values are in its storage, ready for its turn.
constexpr uint8_t kRead = 2;

// Rows located ahead of the one whose cells are read: their cells are on
// their way meanwhile.
constexpr uint32_t kRowsLocatedAhead = 3;

void readAhead(const QuantityHistoryTracker& tracker, HistoryRowsAhead& rows,
               uint32_t index) {
  auto& facts = rows.storage->facts[index];
  // Skips a row whose preparation failed, which has no usable places, and one that has been read
  // already.
  if (facts.progress == kLocated) {
    tracker.readRowCells(rows.placesOf(index), facts.count,
                         rows.cellsOf(index));
    facts.progress = kRead;
  }
}

}  // namespace

void UserCountHistoryBlock::locateAhead(ColumnarInputSample& row,
                                        uint32_t index,
                                        RowsAhead& ahead) const {
  auto& rows = static_cast<HistoryRowsAhead&>(ahead);
  auto [key, timestamp, quantity] = readRow(row);
  uint64_t* places = rows.placesOf(index);
  size_t own =
      _tracker->locateRow(key, timestamp, /* with_own= */ true, places);
  // The own period's places follow the periods read unless it is one of
  // them.
  size_t periods = _tracker->historyLength();
  // A row has room for one block more than the periods read, so this division gives the number of
  // hashes.
  size_t hashes = _tracker->placesPerRow() / (periods + 1);
  // With 3 periods of 4 hashes, an own block at 12 gives 16 places, and one at 8, shared with the
  // newest period, gives 12.
  size_t count = std::max(periods * hashes, own + hashes);
  _tracker->prefetchCells(places, count);
  auto& facts = rows.storage->facts[index];
  facts.count = count;
  facts.own_offset = own;
  facts.quantity = quantity;
  // Set last, once the places and the other facts are complete.
  facts.progress = kLocated;
}

// Works on a range of rows and writes to the storage of those rows, so separate ranges can run in
// parallel. It must not throw, so a row's error is turned into a progress of 0.
void UserCountHistoryBlock::prepareRowsAhead(ColumnarInputBatch& batch,
                                             uint32_t first, uint32_t last,
                                             RowsAhead& ahead) const noexcept {
  auto& rows = static_cast<HistoryRowsAhead&>(ahead);
  for (uint32_t i = first; i < last; i++) {
    try {
      locateAhead(batch.at(i), i, ahead);
    } catch (...) {
      // Left to the in-order call, which raises the row's error.
      rows.storage->facts[i].progress = 0;
    }
    if (i >= first + kRowsLocatedAhead) {
      // Reads the row located three steps earlier, whose cells have had time to arrive.
      readAhead(*_tracker, rows, i - kRowsLocatedAhead);
    }
  }
  // The loop leaves the last three rows unread. For rows 0 to 9 it reads 0 to 6, and the tail
  // reads 7, 8 and 9; with fewer than three rows the tail starts at the first.
  uint32_t tail = last >= first + kRowsLocatedAhead ? last - kRowsLocatedAhead
                                                    : first;
  for (uint32_t i = tail; i < last; i++) {
    readAhead(*_tracker, rows, i);
  }
}

void UserCountHistoryBlock::settleRowsAhead(RowsAhead& ahead, uint32_t part,
                                            uint32_t parts) const noexcept {
  auto& rows = static_cast<HistoryRowsAhead&>(ahead);
  // Among holders that share a batch, one does this work; a second would have the finished parts
  // counted twice.
  if (rows.stores) {
    rows.batch->settlePart(part, parts);
  }
}

void UserCountHistoryBlock::finishRowsAhead(RowsAhead& ahead, uint32_t part,
                                            uint32_t parts) const noexcept {
  auto& rows = static_cast<HistoryRowsAhead&>(ahead);
  if (rows.stores) {
    rows.batch->storePart(part, parts);
  }
}

void UserCountHistoryBlock::passRowInOrder(ColumnarInputSample& row,
                                           uint32_t index, RowsAhead& ahead) {
  auto& rows = static_cast<HistoryRowsAhead&>(ahead);
  // A row not read ahead is done now, where its error can reach the caller. Its cells still hold
  // their values from the opening, because additions wait in the pending table.
  if (rows.storage->facts[index].progress != kRead) {
    locateAhead(row, index, rows);
    readAhead(*_tracker, rows, index);
  }
  auto [before, after] =
      addedAround(!_should_update_history, rows.storage->facts[index].quantity);
  rows.batch->addAroundRow(rows.placesOf(index), rows.cellsOf(index),
                           rows.storage->facts[index].own_offset, before, after,
                           rows.historyOf(index));
}

// Needs passRowInOrder to have run for this index, since that fills in the sums.
void UserCountHistoryBlock::writeSegmentAfterOrder(
    uint32_t index, const RowsAhead& ahead,
    SegmentedFeatureVector& vector) const {
  const auto& rows = static_cast<const HistoryRowsAhead&>(ahead);
  const uint32_t length = rows.history_length;
  // A copy, so the recorded sums stay as the rows in order left them.
  RowScratch<float> history(length);
  std::copy_n(rows.historyOf(index), length, history.data());
  normalizeHistory(history.data(), length);
  for (uint32_t i = 0; i < length; i++) {
    vector.addDenseFeatureToSegment(history[i]);
  }
}

void UserCountHistoryBlock::buildSegmentInOrder(
    ColumnarInputSample& row, uint32_t index, RowsAhead* ahead,
    SegmentedFeatureVector& vector) {
  if (!ahead ||
      index >= static_cast<HistoryRowsAhead*>(ahead)->storage->facts.size()) {
    buildSegment(row, vector);
    return;
  }
  passRowInOrder(row, index, *ahead);
  writeSegmentAfterOrder(index, *ahead, vector);
}

void UserCountHistoryBlock::prepareForBatchAhead(ColumnarInputBatch& batch,
                                                 RowsAhead& ahead) {
  // A block that only reads must not move the window, as that would drop a generation. The first
  // row's timestamp stands for the whole batch.
  if (!_should_update_history || batch.size() == 0) {
    return;
  }
  int64_t timestamp = rowTimestamp(batch.at(0), _timestamp_column);
  // The batch holds the tracker's lock.
  static_cast<HistoryRowsAhead&>(ahead).batch->updateWindow(timestamp);
}

void UserCountHistoryBlock::prepareForBatch(ColumnarInputBatch& batch) {
  if (!_should_update_history || batch.size() == 0) {
    return;
  }
  // Read before the lock is taken and the window moved, so a date that cannot be parsed changes
  // nothing in the tracker.
  int64_t timestamp = rowTimestamp(batch.at(0), _timestamp_column);
  std::lock_guard<std::mutex> lock(_tracker->mutex());
  _tracker->updateWindow(timestamp);
}

void UserCountHistoryBlock::buildSegment(ColumnarInputSample& row,
                                         SegmentedFeatureVector& vector) {
  auto [key, timestamp, quantity] = readRow(row);
  for (float value : historyFeatures(key, timestamp,
                                     !_should_update_history, quantity)) {
    vector.addDenseFeatureToSegment(value);
  }
}

Explanation UserCountHistoryBlock::explainIndex(uint32_t index,
                                                ColumnarInputSample& row) {
  auto [key, timestamp, quantity] = readRow(row);
  // Restoring whatever the block's settings keeps an explanation from being recorded as a row.
  std::vector<float> history =
      historyFeatures(key, timestamp, /* restore= */ true, quantity);
  if (index >= history.size()) {
    throw std::out_of_range("Index " + std::to_string(index) +
                            " is beyond the count history of " +
                            std::to_string(history.size()) + " periods.");
  }
  // With two or more periods the values are centred, so the sign compares a period with the mean
  // of this row's own history.
  const char* word = history[index] < 0   ? "lower than usual"
                     : history[index] > 0 ? "higher than usual"
                                          : "same as usual";
  // Index 0 is the oldest period. If the history starts on day 7 with 1-day periods, index 2 runs
  // from day 9 to day 10.
  int64_t from = _tracker->historyStart(timestamp) +
                 static_cast<int64_t>(index) * _tracker->periodSeconds();
  int64_t to = from + _tracker->periodSeconds();
  return Explanation(_count_column, "between " + formatDate(from) + " and " +
                                        formatDate(to) + " value is " + word);
}

namespace {

// A sketch's saved form, its cells read through `read(first, count, out)`.
template <class Read>
void saveSketch(ar::BinaryOutputArchive& archive, const CountMinSketch& shape,
                uint64_t num_cells, Read read) {
  // The order here is the one CountMinSketch::load reads: shape, cell count, cells, seed count,
  // seeds.
  archive(shape.num_hashes, shape.num_buckets,
          cereal::make_size_tag(num_cells));
  // Cells pass through a buffer of at most 65536 floats, so a large table is not copied whole. For
  // 100000 cells the loop writes 65536 and then 34464.
  std::vector<float> chunk(std::min<uint64_t>(num_cells, 1 << 16));
  for (uint64_t first = 0; first < num_cells; first += chunk.size()) {
    uint64_t count = std::min<uint64_t>(chunk.size(), num_cells - first);
    read(first, count, chunk.data());
    archive.saveBinary(chunk.data(), count * sizeof(float));
  }
  archive(cereal::make_size_tag(static_cast<uint64_t>(shape.seeds.size())));
  archive.saveBinary(shape.seeds.data(),
                     shape.seeds.size() * sizeof(uint32_t));
}

}  // namespace

void CountMinSketch::save(ar::BinaryOutputArchive& archive) const {
  saveSketch(archive, *this, cells.size(),
             [this](uint64_t first, uint64_t count, float* out) {
               std::copy_n(cells.data() + first, count, out);
             });
}

void CountMinSketch::load(ar::BinaryInputArchive& archive) {
  archive(num_hashes, num_buckets);
  const uint64_t num_cells = archive.readCount(sizeof(float));
  // The product in 128 bits: a hostile bucket count must not wrap into
  // agreement with the cells.
  if (num_buckets == 0 ||
      static_cast<unsigned __int128>(num_hashes) * num_buckets != num_cells) {
    throw std::invalid_argument(
        "A count sketch must hold num_hashes x num_buckets cells.");
  }
  cells.resize(num_cells);
  archive.loadBinary(cells.data(), num_cells * sizeof(float));
  const uint64_t num_seeds = archive.readCount(sizeof(uint32_t));
  // locate passes num_hashes together with the seed array, so a shorter array would be read past
  // its end.
  if (num_seeds != num_hashes) {
    throw std::invalid_argument(
        "A count sketch must hold one seed per hash row.");
  }
  seeds.resize(num_seeds);
  archive.loadBinary(seeds.data(), num_seeds * sizeof(uint32_t));
}

CountMinSketch QuantityHistoryTracker::generation(uint32_t which) const {
  // The tracker's shape carries no cells of its own; they are copied out of the interleaved table.
  CountMinSketch sketch = _shape;
  sketch.cells.resize(_cells.numCells());
  _cells.copyOut(which, 0, _cells.numCells(), sketch.cells.data());
  return sketch;
}

void QuantityHistoryTracker::saveGeneration(ar::BinaryOutputArchive& archive,
                                            uint32_t which) const {
  saveSketch(archive, _shape, _cells.numCells(),
             [this, which](uint64_t first, uint64_t count, float* out) {
               _cells.copyOut(which, first, count, out);
             });
}

void QuantityHistoryTracker::save(ar::BinaryOutputArchive& archive) const {
  archive(_granularity, _period_seconds, _lookahead, _history_length,
          _window_start);
  // The recent generation goes first, whatever its number, so the order in the archive tells load
  // which is which.
  saveGeneration(archive, _recent_generation);
  saveGeneration(archive, 1 - _recent_generation);
}

void QuantityHistoryTracker::load(ar::BinaryInputArchive& archive) {
  archive(_granularity, _period_seconds, _lookahead, _history_length,
          _window_start);
  // This call also throws for a granularity outside the table.
  if (_period_seconds != periodSeconds(_granularity)) {
    throw std::invalid_argument(
        "A quantity tracker's period must be that of its granularity.");
  }
  // One generation at a time, so only one is held twice while loading.
  CountMinSketch recent;
  archive(recent);
  SketchGenerations cells(recent.numCells());
  cells.copyIn(0, recent.cells.data());
  // Frees the first generation's plain copy before the second is read; the shape and seeds stay
  // for the comparison.
  std::vector<float>().swap(recent.cells);
  CountMinSketch older;
  archive(older);
  if (recent.num_hashes != older.num_hashes ||
      recent.num_buckets != older.num_buckets || recent.seeds != older.seeds) {
    throw std::invalid_argument(
        "Both generations of a quantity tracker must have one shape.");
  }
  cells.copyIn(1, older.cells.data());
  // The shape and cells are replaced after both generations have been read and compared.
  _shape = std::move(recent);
  _cells = std::move(cells);
  // The first generation in the archive was copied in as number 0, so that is the recent one,
  // whichever number it had when saved.
  _recent_generation = 0;
}

void UserCountHistoryBlock::save(ar::BinaryOutputArchive& archive) const {
  archive(_tracking_key_column, _count_column, _timestamp_column, _tracker,
          _should_update_history, _include_current_row);
}

void UserCountHistoryBlock::load(ar::BinaryInputArchive& archive) {
  archive(_tracking_key_column, _count_column, _timestamp_column, _tracker,
          _should_update_history, _include_current_row);
  if (!_tracker) {
    throw std::invalid_argument("A count history block needs a tracker.");
  }
}

}  // namespace velmora::dataset

CEREAL_REGISTER_TYPE_WITH_NAME(velmora::dataset::UserCountHistoryBlock,
                               "velmora::dataset::UserCountHistoryBlock")
CEREAL_REGISTER_POLYMORPHIC_RELATION(velmora::dataset::Block,
                                     velmora::dataset::UserCountHistoryBlock)
