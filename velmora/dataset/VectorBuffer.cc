#include <velmora/dataset/VectorBuffer.h>

#include <stdexcept>
#include <string>
#include <utility>

namespace velmora::dataset {

VectorBuffer::VectorBuffer(bool shuffle, uint32_t seed, size_t num_datasets)
    : _shuffle(shuffle), _generator(seed) {
  if (num_datasets == 0) {
    throw std::invalid_argument(
        "The buffer must be for at least 1 dataset, but was constructed with "
        "a value of 0 for num_datasets.");
  }
  _buffers.resize(num_datasets);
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
  checkCount(_buffers.size(), vectors.size());
  for (size_t d = 0; d < _buffers.size(); d++) {
    _buffers[d].push_back(std::move(vectors[d]));
  }
  swapLastWithRandom();
}

void VectorBuffer::insertRows(std::vector<TovelBatch>& batches) {
  checkCount(_buffers.size(), batches.size());
  size_t rows = batches.front().batchSize();
  for (size_t i = 0; i < rows; i++) {
    for (size_t d = 0; d < _buffers.size(); d++) {
      _buffers[d].push_back(std::move(batches[d][i]));
    }
    swapLastWithRandom();
  }
}

void VectorBuffer::swapLastWithRandom() {
  if (_shuffle) {
    size_t last = size() - 1;
    size_t r = uniformInt(_generator, 0, static_cast<uint32_t>(last));
    for (auto& buffer : _buffers) {
      std::swap(buffer[last], buffer[r]);
    }
  }
}

bool VectorBuffer::popInto(std::vector<std::vector<TovelVector>>& vectors) {
  if (size() == 0) {
    return false;
  }
  for (size_t d = 0; d < _buffers.size(); d++) {
    vectors[d].push_back(std::move(_buffers[d].front()));
    _buffers[d].pop_front();
  }
  return true;
}

std::optional<std::vector<TovelVector>> VectorBuffer::pop() {
  if (size() == 0) {
    return std::nullopt;
  }
  std::vector<TovelVector> row;
  row.reserve(_buffers.size());
  for (auto& buffer : _buffers) {
    row.push_back(std::move(buffer.front()));
    buffer.pop_front();
  }
  return row;
}

}  // namespace velmora::dataset
