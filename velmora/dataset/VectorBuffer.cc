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

void VectorBuffer::insert(std::vector<TovelVector>&& vectors) {
  if (vectors.size() != _buffers.size()) {
    throw std::runtime_error(
        "[VectorBuffer::insert] Attempted to insert a different number of "
        "corresponding vectors than the buffer was configured with (the "
        "buffer was configured to track " +
        std::to_string(_buffers.size()) + "datasets, trying to insert " +
        std::to_string(vectors.size()) + ").");
  }
  for (size_t d = 0; d < _buffers.size(); d++) {
    _buffers[d].push_back(std::move(vectors[d]));
  }
  if (_shuffle) {
    size_t last = size() - 1;
    size_t r = uniformInt(_generator, 0, static_cast<uint32_t>(last));
    for (auto& buffer : _buffers) {
      std::swap(buffer[last], buffer[r]);
    }
  }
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
