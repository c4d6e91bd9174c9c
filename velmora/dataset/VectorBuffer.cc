/*
 * Queues rows, one vector per dataset, and hands them out from the front in shuffled or arrival
 * order. The mode is fixed at construction and decides the storage: shuffled rows sit in one deque
 * per dataset, the others in a queue of chunks with a count of rows already taken from the first.
 * Both insert methods and popInto keep _size equal to the rows still waiting, and pop is a one-row
 * popInto.
 */
#include <velmora/dataset/VectorBuffer.h>

#include <algorithm>
#include <iterator>
#include <stdexcept>
#include <string>
#include <utility>

namespace velmora::dataset {

// At least one dataset is required because insertRows and popInto read row counts from the first
// one.
VectorBuffer::VectorBuffer(bool shuffle, uint32_t seed, size_t num_datasets)
    : _shuffle(shuffle), _generator(seed), _num_datasets(num_datasets) {
  if (num_datasets == 0) {
    throw std::invalid_argument(
        "The buffer must be for at least 1 dataset, but was constructed with "
        "a value of 0 for num_datasets.");
  }
  if (shuffle) {
    _buffers.resize(num_datasets);
  }
}

namespace {

void checkCount(size_t expected, size_t given) {
  if (given != expected) {
    throw std::runtime_error(
        "[VectorBuffer::insert] Attempted to insert a different number of "
        "corresponding vectors than the buffer was configured with (the "
        "buffer was configured to track " +
        std::to_string(expected) + "datasets, trying to insert " +
        std::to_string(given) + ").");
  }
}

}  // namespace

void VectorBuffer::insert(std::vector<TovelVector>&& vectors) {
  checkCount(_num_datasets, vectors.size());
  if (!_shuffle) {
    // A single row becomes a chunk of its own, with one vector of length 1 per dataset.
    auto& chunk = _chunks.emplace_back(_num_datasets);
    for (size_t d = 0; d < _num_datasets; d++) {
      chunk[d].push_back(std::move(vectors[d]));
    }
    _size++;
    return;
  }
  for (size_t d = 0; d < _num_datasets; d++) {
    _buffers[d].push_back(std::move(vectors[d]));
  }
  // The row must be counted before the swap, which finds it at _size - 1.
  _size++;
  swapLastWithRandom();
}

// The row count comes from the first batch; the other batches must have as many rows.
void VectorBuffer::insertRows(std::vector<TovelBatch>& batches) {
  checkCount(_num_datasets, batches.size());
  size_t rows = batches.front().batchSize();
  if (!_shuffle) {
    if (rows == 0) {
      return;
    }
    auto& chunk = _chunks.emplace_back(_num_datasets);
    for (size_t d = 0; d < _num_datasets; d++) {
      chunk[d] = std::move(batches[d].vectors());
    }
    _size += rows;
    return;
  }
  // Going row by row makes the same random draws as inserting the rows singly, so both ways give
  // the same order for a seed.
  for (size_t i = 0; i < rows; i++) {
    for (size_t d = 0; d < _num_datasets; d++) {
      _buffers[d].push_back(std::move(batches[d][i]));
    }
    _size++;
    swapLastWithRandom();
  }
}

void VectorBuffer::swapLastWithRandom() {
  size_t last = _size - 1;
  // One position is drawn for all datasets, so the vectors of a row stay together. Only rows still
  // waiting can change places with the new one.
  size_t r = standardUniformInt(_generator, 0, last);
  for (auto& buffer : _buffers) {
    std::swap(buffer[last], buffer[r]);
  }
}

void VectorBuffer::popInto(size_t rows,
                           std::vector<std::vector<TovelVector>>& vectors) {
  // Asking for more than is waiting gives what there is. This also keeps the chunk loop below from
  // reaching an empty queue.
  rows = std::min(rows, _size);
  _size -= rows;
  if (_shuffle) {
    for (size_t d = 0; d < _num_datasets; d++) {
      auto& buffer = _buffers[d];
      vectors[d].insert(vectors[d].end(),
                        std::make_move_iterator(buffer.begin()),
                        std::make_move_iterator(buffer.begin() + rows));
      buffer.erase(buffer.begin(), buffer.begin() + rows);
    }
    return;
  }
  // With chunks of 3 and 4 rows, a request for 5 moves the first chunk out whole, then appends 2
  // rows of the second and leaves _taken at 2. A further request for 2 finishes that chunk and
  // resets _taken.
  while (rows > 0) {
    auto& chunk = _chunks.front();
    const size_t chunk_rows = chunk.front().size();
    const size_t take = std::min(rows, chunk_rows - _taken);
    // Taking chunk_rows implies _taken is 0. The output must be empty too, since the move
    // assignment replaces what it holds; the first dataset's vector stands for all, so they must
    // have equal lengths.
    const bool whole = take == chunk_rows && vectors.front().empty();
    for (size_t d = 0; d < _num_datasets; d++) {
      if (whole) {
        vectors[d] = std::move(chunk[d]);
      } else {
        auto first = chunk[d].begin() + static_cast<std::ptrdiff_t>(_taken);
        vectors[d].insert(vectors[d].end(), std::make_move_iterator(first),
                          std::make_move_iterator(first + take));
      }
    }
    rows -= take;
    _taken += take;
    if (_taken == chunk_rows) {
      _chunks.pop_front();
      _taken = 0;
    }
  }
}

std::optional<std::vector<TovelVector>> VectorBuffer::pop() {
  if (_size == 0) {
    return std::nullopt;
  }
  std::vector<std::vector<TovelVector>> vectors(_num_datasets);
  popInto(1, vectors);
  std::vector<TovelVector> row;
  row.reserve(_num_datasets);
  for (auto& dataset : vectors) {
    row.push_back(std::move(dataset.front()));
  }
  return row;
}

}  // namespace velmora::dataset
