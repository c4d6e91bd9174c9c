/*
 * Pulls chunks from an iterator, transforms them and hands out batches of input and label tensors.
 * nextColumnMap does the reading: it fills a buffer, shuffles it if asked, returns the front rows
 * and keeps the rest in _buffer for the following call. next turns those rows into tensors, and
 * all does so without a batch limit. Because rows and transformation state carry over, a call's
 * result can depend on earlier calls.
 */
#include "Loader.h"

#include <velmora/utils/FileHelpers.h>
#include <velmora/utils/InterruptCheck.h>
#include <velmora/utils/ThreadTeam.h>

#include <stdexcept>

namespace velmora::data {

Loader::Loader(ColumnMapIteratorPtr data_iterator,
               TransformationPtr transformation, StatePtr state,
               OutputColumnsList input_columns,
               OutputColumnsList output_columns, size_t batch_size,
               bool shuffle, bool verbose, size_t shuffle_buffer_size,
               uint32_t shuffle_seed)
    : _dataIterator(std::move(data_iterator)),
      _transformation(std::move(transformation)),
      _inputColumns(std::move(input_columns)),
      _outputColumns(std::move(output_columns)),
      _batchSize(batch_size),
      _verbose(verbose),
      _shuffle(shuffle),
      _shuffleBufferSize(shuffle_buffer_size),
      _generator(shuffle_seed),
      _state(state ? std::move(state) : std::make_shared<State>()) {
  if (!_dataIterator) {
    throw std::invalid_argument("Loader requires a data iterator.");
  }
  if (!_transformation) {
    throw std::invalid_argument("Loader requires a transformation.");
  }
  // With 0 rows per batch a call would take every row and hand none out.
  if (_batchSize == 0) {
    throw std::invalid_argument("Loader batch_size must be greater than 0.");
  }
  // Lists each column once, in order of first use, so a column shared by inputs and labels is
  // selected once.
  std::unordered_set<std::string> seen;
  auto need = [&](const std::string& name) {
    if (seen.insert(name).second) {
      _neededColumns.push_back(name);
    }
  };
  for (const auto* list : {&_inputColumns, &_outputColumns}) {
    for (const auto& entry : *list) {
      need(entry.indices);
      if (entry.values) {
        need(*entry.values);
      }
    }
  }
}

std::optional<ColumnMap> Loader::nextColumnMap(size_t max_batches) {
  parallel::TeamScope team;
  size_t to_return = kAll;
  size_t to_hold = kAll;
  // Tested by division so that neither the product nor the sum can pass kAll. With 100 rows per
  // batch, a shuffle buffer of 1000 and max_batches 3, a call gathers at least 1300 rows if the
  // source has them, then returns 300.
  if (max_batches <= (kAll - _shuffleBufferSize) / _batchSize) {
    to_return = max_batches * _batchSize;
    to_hold = _shuffleBufferSize + to_return;
  }

  ColumnMap buffer = std::move(_buffer);
  // Moving a ColumnMap only copies its row count, so the member is reset to report zero rows.
  _buffer = ColumnMap();
  try {
    while (buffer.numRows() < to_hold) {
      if (buffer.numRows() > 0) {
        checkInterrupt();
      }
      auto chunk = _dataIterator->next();
      if (!chunk) {
        break;
      }
      ColumnMap transformed =
          _transformation->apply(std::move(*chunk), *_state);
      // A needed column that the pipeline does not make is an error here,
      // not a silently dropped chunk.
      ColumnMap kept = transformed.selectColumns(_neededColumns);
      // New rows go after the held ones, which keeps the source's order when not shuffling.
      buffer = buffer.numRows() > 0 ? buffer.concat(kept) : std::move(kept);
    }
  } catch (...) {
    // Rows read before the failing chunk stay for the next call. The
    // refusal names the source, as a missing column is often a wrong file.
    _buffer = std::move(buffer);
    rethrowNamingSource(_dataIterator->resourceName(), [this](size_t row) {
      return _dataIterator->rowLine(row);
    });
  }

  if (buffer.numRows() == 0) {
    return std::nullopt;
  }
  if (_shuffle) {
    // Drawing from the generator gives each call its own seed. Rows held from earlier calls are
    // shuffled again together with the new ones.
    buffer.shuffle(_generator());
  }
  // When the source runs out early, all that is left goes out and _buffer stays empty.
  if (to_return < buffer.numRows()) {
    auto [front, back] = buffer.split(to_return);
    _buffer = std::move(back);
    return std::move(front);
  }
  return buffer;
}

std::optional<InputLabelBatches> Loader::next(size_t max_batches) {
  parallel::TeamScope team;
  auto columns = nextColumnMap(max_batches);
  if (!columns) {
    return std::nullopt;
  }
  return toInputLabelBatches(*columns, _inputColumns, _outputColumns,
                             _batchSize);
}

InputLabelBatches Loader::all() {
  auto batches = next(kAll);
  if (!batches) {
    throw std::invalid_argument("Could not load data from '" +
                                _dataIterator->resourceName() + "'.");
  }
  return std::move(*batches);
}

}  // namespace velmora::data
