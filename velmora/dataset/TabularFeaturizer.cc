#include <velmora/dataset/TabularFeaturizer.h>

#include <velmora/archive/BinaryArchives.h>
#include <velmora/utils/Exceptions.h>
#include <velmora/utils/ParallelExceptions.h>
#include <velmora/utils/ThreadTeam.h>

#include <cereal/types/memory.hpp>
#include <cereal/types/optional.hpp>
#include <cereal/types/polymorphic.hpp>
#include <cereal/types/vector.hpp>

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace velmora::dataset {

TabularFeaturizer::TabularFeaturizer(std::vector<BlockList> block_lists,
                                     bool has_header, char delimiter,
                                     bool parallel)
    : _has_header(has_header),
      _delimiter(delimiter),
      _parallel(parallel),
      _block_lists(std::move(block_lists)),
      _augmentation(std::make_shared<NoOpAugmentation>()) {
  updateExpectedNumCols();
}

void TabularFeaturizer::updateExpectedNumCols() {
  _expected_num_cols = 0;
  for (const auto& list : _block_lists) {
    _expected_num_cols =
        std::max(_expected_num_cols, list.expected_num_columns);
  }
}

void TabularFeaturizer::processHeader(const std::string& header) {
  ColumnNumberMap columns(header, _delimiter);
  _num_cols_in_header = columns.numCols();
  for (auto& list : _block_lists) {
    list.updateColumnNumbers(columns);
  }
  updateExpectedNumCols();
  _augmentation->updateColumnNumbers(columns);
}

std::vector<TovelBatch> TabularFeaturizer::featurize(const LineBatch& lines) {
  if (lines.empty()) {
    throw std::invalid_argument("Cannot featurize empty batch.");
  }
  CsvBatchRef batch(lines, _delimiter, expectedRowWidth());
  return featurize(batch);
}

std::vector<TovelBatch> TabularFeaturizer::featurize(
    ColumnarInputBatch& batch) {
  parallel::TeamScope team;
  const uint32_t num_rows = batch.size();
  if (num_rows == 0) {
    throw std::invalid_argument("Cannot featurize empty batch.");
  }
  if (!_parallel && hasBlocksOutOfOrder()) {
    return featurizeInOrder(batch);
  }
  for (auto& list : _block_lists) {
    list.prepareForBatch(batch);
  }

  std::vector<std::vector<std::vector<TovelVector>>> rows(num_rows);
  ParallelExceptions errors;
#pragma omp parallel for schedule(static) if (_parallel) default(none) \
    shared(batch, rows, errors, num_rows)
  for (uint32_t i = 0; i < num_rows; i++) {
    errors.runRow(i, [&] { rows[i] = featurizeWithAugmentation(batch.at(i)); });
  }
  errors.rethrow();
  return gatherRows(rows);
}

std::vector<TovelBatch> TabularFeaturizer::gatherRows(
    std::vector<std::vector<std::vector<TovelVector>>>& rows) const {
  const uint32_t num_rows = static_cast<uint32_t>(rows.size());
  const size_t num_outputs = _block_lists.size();
  std::vector<size_t> offsets(num_rows + 1, 0);
  for (uint32_t i = 0; i < num_rows; i++) {
    size_t count = num_outputs == 0 ? 0 : rows[i][0].size();
    // Outputs are gathered by row position; a row whose outputs differ in
    // length would misplace them.
    for (size_t j = 1; j < num_outputs; j++) {
      if (rows[i][j].size() != count) {
        throw std::invalid_argument(
            "Every output of a row must have as many vectors as the first "
            "output.");
      }
    }
    offsets[i + 1] = offsets[i] + count;
  }

  std::vector<std::vector<TovelVector>> outputs(num_outputs);
  for (auto& output : outputs) {
    output.resize(offsets[num_rows]);
  }
#pragma omp parallel for schedule(static) default(none) \
    shared(rows, outputs, offsets, num_rows, num_outputs)
  for (uint32_t i = 0; i < num_rows; i++) {
    for (size_t j = 0; j < num_outputs; j++) {
      for (size_t k = 0; k < rows[i][j].size(); k++) {
        outputs[j][offsets[i] + k] = std::move(rows[i][j][k]);
      }
    }
    // Freed here, by many threads, rather than all by the caller's.
    std::vector<std::vector<TovelVector>>().swap(rows[i]);
  }

  return toBatches(std::move(outputs));
}

bool TabularFeaturizer::hasBlocksOutOfOrder() const {
  for (const auto& list : _block_lists) {
    for (const auto& block : list.blocks) {
      if (!block->dependsOnRowOrder()) {
        return true;
      }
    }
  }
  return false;
}

namespace {

// Rows handed to a thread at a time for the blocks free of row order.
constexpr uint32_t kRowsPerTurn = 32;

// A record on cache lines of its own: threads on neighbouring turns write
// their records at once.
struct alignas(64) TurnRecord {
  RecordedSegments segments;
};

// The segments built for each turn of rows of one call, one record per turn
// for the blocks free of row order and one for the others: a turn's record
// is written by one thread and then only read, so rows are encoded while
// later turns are still being recorded. Kept by the calling thread from
// call to call so their memory is reused.
struct TurnRecords {
  std::vector<TurnRecord> free;
  std::vector<TurnRecord> ordered;
};

// Where each row's segments were recorded, in its turn's records. A row
// stops at its first failing block, as in the serial loop; blocks after it
// never see the row. The thread that takes the row's turn sets every field.
struct alignas(64) InOrderRow {
  size_t free_start = 0;
  size_t free_calls = 0;
  size_t ordered_start = 0;
  size_t ordered_calls = 0;
  uint32_t failed_at = UINT32_MAX;
  std::exception_ptr error;
  // The number of the call whose blocks free of row order are done with the
  // row.
  std::atomic<uint64_t> ready_in{0};
};

// The rows of the calls of one calling thread, kept from call to call like
// the records: a row is ready once it holds the call's number, so nothing
// is reset, and no memory another thread wrote last is cleared, per call.
struct CallRows {
  std::unique_ptr<InOrderRow[]> rows;
  uint32_t capacity = 0;
  uint64_t calls = 0;
};

CallRows& callRows(uint32_t num_rows) {
  static thread_local CallRows held;
  if (held.capacity < num_rows) {
    held.rows.reset(new InOrderRow[num_rows]);
    held.capacity = num_rows;
  }
  held.calls++;
  return held;
}

TurnRecords& callRecords(uint32_t num_turns) {
  static thread_local TurnRecords records;
  if (records.free.size() < num_turns) {
    records.free.resize(num_turns);
    records.ordered.resize(num_turns);
  }
  return records;
}

// The output vectors of one thread's rows in one allocation they share,
// kept until the last of them goes: a row allocates nothing of its own, and
// whoever frees the vectors, often another thread, frees a few blocks
// rather than every row's arrays.
class SharedRowVectors {
 public:
  // Copies the vector's features for `target`, which gets them on share().
  void add(const SegmentedFeatureVector& vector, TovelVector& target) {
    if (!_storage) {
      _storage = std::make_shared<Storage>();
      // Never empty, so an empty sparse vector still has ids.
      _storage->ids.reserve(std::max<size_t>(_ids_hint, 1));
      _storage->values.reserve(std::max<size_t>(_values_hint, 1));
    }
    auto made = vector.features();
    _targets.push_back({&target, _storage->ids.size(), _storage->values.size(),
                        made.len, made.dense});
    if (!made.dense) {
      _storage->ids.insert(_storage->ids.end(), made.ids, made.ids + made.len);
    }
    _storage->values.insert(_storage->values.end(), made.values,
                            made.values + made.len);
  }

  // Where a row starts, to take back a row that failed halfway.
  struct Mark {
    size_t targets, ids, values;
  };
  Mark mark() const {
    if (!_storage) {
      return {_targets.size(), 0, 0};
    }
    return {_targets.size(), _storage->ids.size(), _storage->values.size()};
  }
  void takeBack(const Mark& mark) {
    _targets.resize(mark.targets);
    if (_storage) {
      _storage->ids.resize(mark.ids);
      _storage->values.resize(mark.values);
    }
  }

  // Every added target into the shared storage.
  void share() noexcept {
    if (!_storage) {
      return;
    }
    for (const Target& t : _targets) {
      *t.vector = TovelVector::inSharedStorage(
          _storage, t.dense ? nullptr : _storage->ids.data() + t.ids,
          _storage->values.data() + t.values, t.len);
    }
    _ids_hint = _storage->ids.size();
    _values_hint = _storage->values.size();
    _storage.reset();
    _targets.clear();
  }

 private:
  struct Storage {
    std::vector<uint32_t> ids;
    std::vector<float> values;
  };
  struct Target {
    TovelVector* vector;
    size_t ids;
    size_t values;
    uint32_t len;
    bool dense;
  };
  std::shared_ptr<Storage> _storage;
  std::vector<Target> _targets;
  size_t _ids_hint = 0;
  size_t _values_hint = 0;
};

SharedRowVectors& threadSharedRowVectors() {
  static thread_local SharedRowVectors vectors;
  return vectors;
}

}  // namespace

std::vector<TovelBatch> TabularFeaturizer::featurizeInOrder(
    ColumnarInputBatch& batch) {
  const uint32_t num_rows = batch.size();
  // The blocks in the order the serial loop meets them.
  std::vector<Block*> blocks;
  for (const auto& list : _block_lists) {
    for (const auto& block : list.blocks) {
      blocks.push_back(block.get());
    }
  }
  const uint32_t num_blocks = static_cast<uint32_t>(blocks.size());
  // The blocks that end the preparing order and only read rows leave the
  // reading to the threads below, before any row is encoded.
  uint32_t num_prepared = num_blocks;
  while (num_prepared > 0 &&
         blocks[num_prepared - 1]->preparesByReadingRows()) {
    num_prepared--;
  }
  // The rows' room ahead first, so a block may prepare within it.
  std::vector<std::unique_ptr<RowsAhead>> ahead(num_blocks);
  for (uint32_t b = 0; b < num_blocks; b++) {
    if (blocks[b]->dependsOnRowOrder()) {
      ahead[b] = blocks[b]->makeRowsAhead(num_rows);
    }
  }
  for (uint32_t b = 0; b < num_prepared; b++) {
    if (ahead[b]) {
      blocks[b]->prepareForBatchAhead(batch, *ahead[b]);
    } else {
      blocks[b]->prepareForBatch(batch);
    }
  }
  const std::vector<const Block*> readers(blocks.begin() + num_prepared,
                                          blocks.end());
  // The blocks whose rows in order leave their segments to the encoding,
  // and the calls those segments make, to reserve room for.
  std::vector<uint8_t> after_order(num_blocks, 0);
  size_t calls_after_order = 0;
  for (uint32_t b = 0; b < num_blocks; b++) {
    if (ahead[b] && blocks[b]->writesSegmentAfterOrder()) {
      after_order[b] = 1;
      calls_after_order += 1 + size_t{blocks[b]->featureDim()};
    }
  }

  CallRows& held_rows = callRows(num_rows);
  InOrderRow* const rows = held_rows.rows.get();
  const uint64_t call = held_rows.calls;
  // A failing row, noted so that rows are searched for errors only then.
  std::atomic<bool> any_row_failed{false};
  // A refusal is kept as a RowRefusal of its row, for the loader to name
  // the row's line.
  auto fail = [&any_row_failed, rows](uint32_t i, uint32_t block) {
    InOrderRow& row = rows[i];
    row.failed_at = block;
    row.error = exceptions::currentAsRowRefusal(i);
    any_row_failed.store(true, std::memory_order_relaxed);
  };
  // The readers' errors, by row; they are rare.
  std::vector<std::pair<uint32_t, std::exception_ptr>> read_errors;
  std::mutex read_errors_mutex;

  // Each output's vector for every row when the augmentation keeps rows;
  // otherwise the augmentation's vectors for each row.
  const bool keeps_rows = _augmentation->keepsRows();
  const size_t num_outputs = _block_lists.size();
  std::vector<std::vector<TovelVector>> outputs(keeps_rows ? num_outputs : 0);
  for (auto& output : outputs) {
    output.resize(num_rows);
  }
  std::vector<std::vector<std::vector<TovelVector>>> augmented(
      keeps_rows ? 0 : num_rows);

  const uint32_t num_turns = (num_rows + kRowsPerTurn - 1) / kRowsPerTurn;
  TurnRecords& records = callRecords(num_turns);
  // Turns are handed out in row order, to every thread and to the one that
  // follows the rows whenever its next row is not ready yet.
  std::atomic<uint32_t> next_turn{0};
  // The readers go first, over turns of their own; the rows are counted as
  // read, and a failure noted before its turn is counted.
  std::atomic<uint32_t> next_read_turn{0};
  std::atomic<uint32_t> rows_read{0};
  std::atomic<bool> read_failed{false};
  // Turns the rows in order have passed, published a turn at a time, and
  // the turns handed out for encoding behind them; the parts of the work
  // left to the blocks once every row passed.
  alignas(64) std::atomic<uint32_t> turns_in_order{0};
  alignas(64) std::atomic<uint32_t> next_encode_turn{0};
  std::atomic<uint32_t> next_finish_part{0};
  // The parts of the work the blocks put off while preparing, taken by the
  // threads as they run out of turns, and those done.
  std::atomic<uint32_t> next_settle_part{0};
  std::atomic<uint32_t> settled_parts{0};
  // The passes share one parallel region: waking the threads again costs
  // more than waiting.
#pragma omp parallel default(none)                                         \
    shared(batch, rows, outputs, augmented, blocks, ahead, num_rows,       \
           num_blocks, records, keeps_rows, num_outputs, num_turns,        \
           next_turn, readers, next_read_turn, rows_read, read_failed,     \
           read_errors, read_errors_mutex, fail, call,                     \
           after_order, calls_after_order, turns_in_order,                 \
           next_encode_turn, next_finish_part, next_settle_part,           \
           settled_parts)
  {
    // Each thread reads its own copies of the small tables its loops
    // consult for every row: the shared ones were allocated among memory
    // that other threads write.
    const std::vector<Block*> local_blocks(blocks);
    const std::vector<uint8_t> local_after_order(after_order);
    std::vector<RowsAhead*> local_ahead(num_blocks);
    for (uint32_t b = 0; b < num_blocks; b++) {
      local_ahead[b] = ahead[b].get();
    }
    if (!readers.empty()) {
      for (uint32_t turn; (turn = next_read_turn.fetch_add(
                               1, std::memory_order_relaxed)) < num_turns;) {
        uint32_t first = turn * kRowsPerTurn;
        uint32_t last = std::min(num_rows, first + kRowsPerTurn);
        for (uint32_t i = first; i < last; i++) {
          try {
            ColumnarInputSample& row = batch.at(i);
            for (const Block* reader : readers) {
              reader->readRowForBatch(row);
            }
          } catch (...) {
            std::lock_guard<std::mutex> lock(read_errors_mutex);
            read_errors.emplace_back(i, exceptions::currentAsRowRefusal(i));
            read_failed.store(true, std::memory_order_relaxed);
          }
        }
        rows_read.fetch_add(last - first, std::memory_order_release);
      }
      while (rows_read.load(std::memory_order_acquire) < num_rows) {
        std::this_thread::yield();
      }
    }
    // Every thread sees the same answer here.
    if (!read_failed.load(std::memory_order_relaxed)) {
      auto freePass = [&](uint32_t i, RecordedSegments& record) {
        InOrderRow& out = rows[i];
        out.failed_at = UINT32_MAX;
        out.error = nullptr;
        out.free_start = record.numCalls();
        uint32_t b = 0;
        try {
          ColumnarInputSample& row = batch.at(i);
          for (; b < num_blocks; b++) {
            if (!local_blocks[b]->dependsOnRowOrder()) {
              record.addFeatureSegment(local_blocks[b]->featureDim());
              local_blocks[b]->buildSegment(row, record);
            }
          }
        } catch (...) {
          fail(i, b);
        }
        out.free_calls = record.numCalls() - out.free_start;
      };
      // One vector per list for each thread, cleared for every row.
      std::vector<SegmentedFeatureVectorPtr> vectors;
      for (const auto& list : _block_lists) {
        vectors.push_back(list.makeSegmentedFeatureVector(
            /* store_segment_feature_map= */ false));
      }
      SharedRowVectors& shared = threadSharedRowVectors();
      auto encode = [&](uint32_t i, uint32_t turn) {
        InOrderRow& out = rows[i];
        if (out.error) {
          return;
        }
        const SharedRowVectors::Mark mark = shared.mark();
        try {
          size_t free_at = out.free_start;
          size_t ordered_at = out.ordered_start;
          uint32_t b = 0;
          for (size_t j = 0; j < _block_lists.size(); j++) {
            SegmentedFeatureVector& vector = *vectors[j];
            vector.reset();
            vector.reserveFeatures(out.free_calls + out.ordered_calls +
                                   calls_after_order);
            for (const auto& block : _block_lists[j].blocks) {
              if (local_after_order[b]) {
                vector.addFeatureSegment(block->featureDim());
                block->writeSegmentAfterOrder(i, *local_ahead[b], vector);
              } else if (block->dependsOnRowOrder()) {
                records.ordered[turn].segments.replayNext(ordered_at, vector);
              } else {
                records.free[turn].segments.replayNext(free_at, vector);
              }
              b++;
            }
          }
          if (keeps_rows) {
            for (size_t j = 0; j < num_outputs; j++) {
              shared.add(*vectors[j], outputs[j][i]);
            }
          } else {
            augmented[i] = augment(vectors, batch.at(i));
          }
        } catch (...) {
          shared.takeBack(mark);
          fail(i, UINT32_MAX);
        }
      };
      auto encodeTurn = [&](uint32_t turn) {
        uint32_t last = std::min(num_rows, (turn + 1) * kRowsPerTurn);
        for (uint32_t i = turn * kRowsPerTurn; i < last; i++) {
          encode(i, turn);
        }
      };
      // The next turn to encode when the rows in order passed it; false when
      // there is none such. The thread in order encodes rather than wait.
      auto encodePassedTurn = [&]() {
        uint32_t turn = next_encode_turn.load(std::memory_order_relaxed);
        if (turn >= turns_in_order.load(std::memory_order_acquire) ||
            !next_encode_turn.compare_exchange_strong(
                turn, turn + 1, std::memory_order_relaxed)) {
          return false;
        }
        encodeTurn(turn);
        return true;
      };
      // The next turn of rows: their blocks free of row order, then the work
      // ahead of the others, which a block may overlap from row to row. False
      // once every turn was taken.
      auto freeTurn = [&]() {
        uint32_t turn = next_turn.fetch_add(1, std::memory_order_relaxed);
        if (turn >= num_turns) {
          return false;
        }
        uint32_t first = turn * kRowsPerTurn;
        uint32_t last = std::min(num_rows, first + kRowsPerTurn);
        RecordedSegments& record = records.free[turn].segments;
        record.reset();
        for (uint32_t i = first; i < last; i++) {
          freePass(i, record);
        }
        for (uint32_t b = 0; b < num_blocks; b++) {
          if (local_ahead[b]) {
            local_blocks[b]->prepareRowsAhead(batch, first, last,
                                              *local_ahead[b]);
          }
        }
        for (uint32_t i = first; i < last; i++) {
          rows[i].ready_in.store(call, std::memory_order_release);
        }
        return true;
      };
      // One thread follows the rows in order as they come ready, and takes
      // turns itself rather than wait; alone it takes them all.
#pragma omp single nowait
      {
        for (uint32_t turn = 0; turn < num_turns; turn++) {
          RecordedSegments& record = records.ordered[turn].segments;
          record.reset();
          uint32_t last = std::min(num_rows, (turn + 1) * kRowsPerTurn);
          for (uint32_t i = turn * kRowsPerTurn; i < last; i++) {
            InOrderRow& out = rows[i];
            while (out.ready_in.load(std::memory_order_acquire) != call) {
              if (!freeTurn() && !encodePassedTurn()) {
                std::this_thread::yield();
              }
            }
            out.ordered_start = record.numCalls();
            for (uint32_t b = 0; b < std::min(out.failed_at, num_blocks);
                 b++) {
              if (!local_blocks[b]->dependsOnRowOrder()) {
                continue;
              }
              try {
                if (local_after_order[b]) {
                  local_blocks[b]->passRowInOrder(batch.at(i), i,
                                                  *local_ahead[b]);
                } else {
                  record.addFeatureSegment(local_blocks[b]->featureDim());
                  local_blocks[b]->buildSegmentInOrder(
                      batch.at(i), i, local_ahead[b], record);
                }
              } catch (...) {
                fail(i, b);
                break;
              }
            }
            out.ordered_calls = record.numCalls() - out.ordered_start;
          }
          turns_in_order.store(turn + 1, std::memory_order_release);
        }
      }
      while (freeTurn()) {
      }
      // Some work of every block with rows ahead, one part per thread, the
      // parts taken by whichever threads come; `done` counts finished parts.
      const auto parts = static_cast<uint32_t>(omp_get_num_threads());
      auto inParts = [&](std::atomic<uint32_t>& next_part,
                         std::atomic<uint32_t>* done, auto&& work) {
        for (uint32_t part; (part = next_part.fetch_add(
                                 1, std::memory_order_relaxed)) < parts;) {
          for (uint32_t b = 0; b < num_blocks; b++) {
            if (local_ahead[b]) {
              work(*local_blocks[b], *local_ahead[b], part);
            }
          }
          if (done) {
            done->fetch_add(1, std::memory_order_release);
          }
        }
      };
      inParts(next_settle_part, &settled_parts,
              [parts](Block& block, RowsAhead& rows_ahead, uint32_t part) {
                block.settleRowsAhead(rows_ahead, part, parts);
              });

      // Turns are encoded in order as soon as the rows in order passed them,
      // so the encoding overlaps the rows still to come.
      for (uint32_t turn; (turn = next_encode_turn.fetch_add(
                               1, std::memory_order_relaxed)) < num_turns;) {
        while (turns_in_order.load(std::memory_order_acquire) <= turn) {
          std::this_thread::yield();
        }
        encodeTurn(turn);
      }
      shared.share();

      // The blocks' work left once every row passed and every put-off part
      // was done, in parts among the threads.
      while (turns_in_order.load(std::memory_order_acquire) < num_turns ||
             settled_parts.load(std::memory_order_acquire) < parts) {
        std::this_thread::yield();
      }
      inParts(next_finish_part, nullptr,
              [parts](Block& block, RowsAhead& rows_ahead, uint32_t part) {
                block.finishRowsAhead(rows_ahead, part, parts);
              });
    }
  }

  // A row the readers failed on is raised before any row is encoded, the
  // first such row's error as the batch preparation raised it.
  if (!read_errors.empty()) {
    std::rethrow_exception(
        std::min_element(read_errors.begin(), read_errors.end(),
                         [](const auto& a, const auto& b) {
                           return a.first < b.first;
                         })
            ->second);
  }

  // The first failing row's error, as a serial read would meet it.
  if (any_row_failed.load()) {
    for (uint32_t i = 0; i < num_rows; i++) {
      if (rows[i].error) {
        std::rethrow_exception(rows[i].error);
      }
    }
  }
  if (!keeps_rows) {
    return gatherRows(augmented);
  }
  return toBatches(std::move(outputs));
}

std::vector<std::vector<TovelVector>>
TabularFeaturizer::featurizeWithAugmentation(ColumnarInputSample& row) {
  std::vector<SegmentedFeatureVectorPtr> vectors;
  vectors.reserve(_block_lists.size());
  for (const auto& list : _block_lists) {
    vectors.push_back(
        list.buildVector(row, /* store_segment_feature_map= */ false));
  }
  return augment(vectors, row);
}

std::vector<std::vector<TovelVector>> TabularFeaturizer::augment(
    std::vector<SegmentedFeatureVectorPtr>& vectors, ColumnarInputSample& row) {
  auto outputs = _augmentation->augment(vectors, row);
  if (outputs.size() != _block_lists.size()) {
    throw std::invalid_argument(
        "The augmentation must return one entry per block list.");
  }
  return outputs;
}

std::vector<TovelVector> TabularFeaturizer::featurizeSample(
    ColumnarInputSample& row) {
  std::vector<TovelVector> vectors;
  vectors.reserve(_block_lists.size());
  for (const auto& list : _block_lists) {
    vectors.push_back(
        list.buildVector(row, /* store_segment_feature_map= */ false)
            ->toTovelVector());
  }
  return vectors;
}

std::vector<uint32_t> TabularFeaturizer::getDimensions() {
  std::vector<uint32_t> dims;
  for (const auto& list : _block_lists) {
    dims.push_back(list.feature_dim);
  }
  return dims;
}

MapInputBatch TabularFeaturizer::convertToMapInputBatch(
    const LineBatch& lines, const std::string& key_column,
    const std::string& value_column, const std::string& header) {
  ColumnNumberMap columns(header, _delimiter);
  if (lines.empty()) {
    throw std::invalid_argument("Cannot featurize empty batch.");
  }
  CsvBatchRef batch(lines, _delimiter, expectedRowWidth());
  ColumnIdentifier value(columns.at(value_column));
  MapInputBatch maps;
  maps.reserve(lines.size());
  for (uint32_t i = 0; i < batch.size(); i++) {
    maps.push_back({{key_column, batch.at(i).column(value)}});
  }
  return maps;
}

void TabularFeaturizer::save(ar::BinaryOutputArchive& archive) const {
  archive(_has_header, _delimiter, _parallel, _num_cols_in_header,
          _expected_num_cols, _block_lists, _augmentation);
}

void TabularFeaturizer::load(ar::BinaryInputArchive& archive) {
  archive(_has_header, _delimiter, _parallel, _num_cols_in_header,
          _expected_num_cols, _block_lists, _augmentation);
  if (!_augmentation) {
    throw std::invalid_argument("A saved TabularFeaturizer has no augmentation.");
  }
}

}  // namespace velmora::dataset

CEREAL_REGISTER_TYPE_WITH_NAME(velmora::dataset::TabularFeaturizer,
                               "velmora::dataset::TabularFeaturizer")
CEREAL_REGISTER_POLYMORPHIC_RELATION(velmora::dataset::Featurizer,
                                     velmora::dataset::TabularFeaturizer)
