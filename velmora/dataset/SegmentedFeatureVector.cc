#include <velmora/dataset/SegmentedFeatureVector.h>

#include <velmora/hashing/HashUtils.h>

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string>

namespace velmora::dataset {

namespace {

std::string tooManyDense(const char* where, uint32_t count, uint32_t dim) {
  return std::string(where) + " Adding " + std::to_string(uint64_t{count} + 1) +
         "-th dense feature to vector segment with dim = " +
         std::to_string(dim);
}

}  // namespace

TovelVector SegmentedFeatureVector::toTovelVector() const {
  Features made = features();
  TovelVector vector(made.len, made.dense, /* has_gradients= */ false);
  std::copy(made.values, made.values + made.len, vector.activations);
  if (!made.dense) {
    std::copy(made.ids, made.ids + made.len, vector.active_neurons);
  }
  return vector;
}

IndexToSegmentFeatureMap SegmentedFeatureVector::getSegmentFeatureMap() {
  if (!_store_segment_feature_map) {
    throw std::invalid_argument(
        "[SegmentedFeatureVector::getSegmentFeatureMap] Attempted to get "
        "segment feature map when store_segment_feature_map is false.");
  }
  return getSegmentFeatureMapImpl();
}

std::unordered_map<uint32_t, float>
IndexValueFeatureVector::getIndexToValueMap() {
  std::unordered_map<uint32_t, float> sums;
  sums.max_load_factor(1.0);
  for (size_t i = 0; i < _indices.size(); i++) {
    sums[_indices[i]] += _values[i];
  }
  return sums;
}

// Hashed form.

void HashedSegmentedFeatureVector::addFeatureSegment(uint32_t dim) {
  (void)dim;
  _added_sparse = false;
  _dense_count = 0;
  _num_segments++;
}

uint32_t HashedSegmentedFeatureVector::reduce(uint32_t index) const {
  uint32_t h = hashing::combineHashes(index, _num_segments);
  return _hash_range == 0 ? h : h % _hash_range;
}

void HashedSegmentedFeatureVector::addSparseFeatureToSegment(uint32_t index,
                                                             float value) {
  if (_dense_count != 0) {
    throw std::invalid_argument(
        "[HashedSegmentedFeatureVector::addSparseFeatureToSegment] A block "
        "cannot add both dense and sparse features.");
  }
  uint32_t h = reduce(index);
  append(h, value);
  _added_sparse = true;
  recordSegmentFeature(h, _num_segments - 1, index);
}

void HashedSegmentedFeatureVector::addDenseFeatureToSegment(float value) {
  if (_added_sparse) {
    throw std::invalid_argument(
        "[HashedSegmentedFeatureVector::addDenseFeatureToSegment] A block "
        "cannot add both dense and sparse features.");
  }
  uint32_t k = _dense_count;
  uint32_t h = reduce(k);
  append(h, value);
  _dense_count++;
  recordSegmentFeature(h, _num_segments - 1, k);
}

// Dense form.

void SegmentedDenseFeatureVector::addFeatureSegment(uint32_t dim) {
  if (_dense_count < _segment_dim) {
    throw std::invalid_argument(
        "[SegmentedDenseFeatureVector::addFeatureSegment] Adding vector "
        "segment before completing previous segment. Previous segment "
        "expected to have dim = " +
        std::to_string(_segment_dim) + " but only " +
        std::to_string(_dense_count) + " dense features were added.");
  }
  if (_values.size() + dim > std::numeric_limits<uint32_t>::max()) {
    throw std::invalid_argument(
        "[SegmentedDenseFeatureVector::addFeatureSegment] The segments' "
        "dimensions sum past 4294967295.");
  }
  if (_values.capacity() < _values.size() + dim) {
    _values.reserve(_values.size() + dim);
  }
  _segment_dim = dim;
  _dense_count = 0;
  _num_segments++;
}

std::unordered_map<uint32_t, float>
SegmentedDenseFeatureVector::getIndexToValueMap() {
  std::unordered_map<uint32_t, float> sums;
  sums.max_load_factor(1.0);
  for (uint32_t i = 0; i < _values.size(); i++) {
    sums[i] += _values[i];
  }
  return sums;
}

void SegmentedDenseFeatureVector::addSparseFeatureToSegment(uint32_t index,
                                                            float value) {
  (void)index;
  (void)value;
  throw std::invalid_argument(
      "[SegmentedDenseFeatureVector::addSparseFeatureToSegment] "
      "SegmentedDenseFeatureVector does not accept sparse features.");
}

void SegmentedDenseFeatureVector::addDenseFeatureToSegment(float value) {
  if (_dense_count >= _segment_dim) {
    throw std::invalid_argument(
        tooManyDense("[SegmentedDenseFeatureVector::addDenseFeatureToSegment]",
                     _dense_count, _segment_dim));
  }
  recordSegmentFeature(static_cast<uint32_t>(_values.size()), _num_segments - 1,
                       _dense_count);
  _values.push_back(value);
  _dense_count++;
}

// Sparse form.

void SegmentedSparseFeatureVector::addFeatureSegment(uint32_t dim) {
  // Indices past 2^32 - 1 would wrap onto other segments' features.
  if (uint64_t{_total_dim} + dim > std::numeric_limits<uint32_t>::max()) {
    throw std::invalid_argument(
        "[SegmentedSparseFeatureVector::addFeatureSegment] The segments' "
        "dimensions sum past 4294967295.");
  }
  _segment_offset = _total_dim;
  _total_dim += dim;
  _added_sparse = false;
  _dense_count = 0;
  _num_segments++;
}

void SegmentedSparseFeatureVector::addSparseFeatureToSegment(uint32_t index,
                                                             float value) {
  if (_dense_count != 0) {
    throw std::invalid_argument(
        "[SegmentedSparseFeatureVector::addSparseFeatureToSegment] A block "
        "cannot add both dense and sparse features.");
  }
  uint32_t dim = _total_dim - _segment_offset;
  if (index >= dim) {
    throw std::invalid_argument(
        "[SegmentedSparseFeatureVector::addSparseFeatureToSegment] Setting "
        "value at index = " +
        std::to_string(index) +
        " of vector segment with dim = " + std::to_string(dim));
  }
  uint32_t position = _segment_offset + index;
  append(position, value);
  _added_sparse = true;
  recordSegmentFeature(position, _num_segments - 1, index);
}

void SegmentedSparseFeatureVector::addDenseFeatureToSegment(float value) {
  if (_added_sparse) {
    throw std::invalid_argument(
        "[SegmentedSparseFeatureVector::addDenseFeatureToSegment] A block "
        "cannot add both dense and sparse features.");
  }
  uint32_t dim = _total_dim - _segment_offset;
  if (_dense_count >= dim) {
    throw std::invalid_argument(
        tooManyDense("[SegmentedSparseFeatureVector::addDenseFeatureToSegment]",
                     _dense_count, dim));
  }
  uint32_t position = _segment_offset + _dense_count;
  append(position, value);
  recordSegmentFeature(position, _num_segments - 1, _dense_count);
  _dense_count++;
}

std::unordered_map<uint32_t, float> RecordedSegments::getIndexToValueMap() {
  throw std::logic_error("Recorded segments are only replayed.");
}

SegmentedFeatureVector::Features RecordedSegments::features() const {
  throw std::logic_error("Recorded segments are only replayed.");
}

void RecordedSegments::replayNext(size_t& position,
                                  SegmentedFeatureVector& vector) const {
  if (position >= _calls.size() || _calls[position].kind != Kind::Segment) {
    throw std::logic_error("No recorded segment left to replay.");
  }
  vector.addFeatureSegment(_calls[position].index);
  for (position++; position < _calls.size(); position++) {
    const Call& call = _calls[position];
    if (call.kind == Kind::Segment) {
      break;
    }
    if (call.kind == Kind::Sparse) {
      vector.addSparseFeatureToSegment(call.index, call.value);
    } else {
      vector.addDenseFeatureToSegment(call.value);
    }
  }
}

}  // namespace velmora::dataset
