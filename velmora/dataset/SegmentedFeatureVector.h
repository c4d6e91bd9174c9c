#pragma once

#include <velmora/core/TovelVector.h>

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

namespace velmora::dataset {

// Which segment (block) and which feature of it produced a final index.
struct SegmentFeature {
  uint32_t segment_idx;
  uint32_t feature_idx;
};

using IndexToSegmentFeatureMap = std::unordered_map<uint32_t, SegmentFeature>;

// One row's output vector, built one segment (one block) at a time. Belongs
// to the thread that builds it. A failing call leaves the vector unchanged.
class SegmentedFeatureVector {
 public:
  explicit SegmentedFeatureVector(bool store_segment_feature_map)
      : _store_segment_feature_map(store_segment_feature_map) {
    _segment_feature_map.max_load_factor(1.0);
  }

  virtual void addFeatureSegment(uint32_t dim) = 0;
  // Each written index with the sum of the values written there.
  virtual std::unordered_map<uint32_t, float> getIndexToValueMap() = 0;
  virtual IndexToSegmentFeatureMap getSegmentFeatureMapImpl() {
    return _segment_feature_map;
  }
  virtual bool empty() const = 0;
  virtual void addSparseFeatureToSegment(uint32_t index, float value) = 0;
  virtual void addDenseFeatureToSegment(float value) = 0;
  // Room for about `count` more features, so a block that knows how many it
  // writes grows the row once. Only a hint.
  virtual void reserveFeatures(size_t /*count*/) {}
  // What a vector made of this one holds: ids (none when dense) beside
  // values, valid until the next change.
  struct Features {
    const uint32_t* ids;
    const float* values;
    uint32_t len;
    bool dense;
  };
  virtual Features features() const = 0;
  TovelVector toTovelVector() const;
  // Back to a vector without segments, keeping its memory for the next row.
  virtual void reset() = 0;
  virtual ~SegmentedFeatureVector() = default;

  IndexToSegmentFeatureMap getSegmentFeatureMap();

 protected:
  // The first feature to land on an index keeps the entry.
  void recordSegmentFeature(uint32_t index, uint32_t segment_idx,
                            uint32_t feature_idx) {
    if (_store_segment_feature_map) {
      _segment_feature_map.emplace(index,
                                   SegmentFeature{segment_idx, feature_idx});
    }
  }

  bool _store_segment_feature_map;
  IndexToSegmentFeatureMap _segment_feature_map;
};

using SegmentedFeatureVectorPtr = std::shared_ptr<SegmentedFeatureVector>;

// The forms that keep written (index, value) pairs in order and turn them
// into a sparse vector as they stand: repeated indices stay separate.
class IndexValueFeatureVector : public SegmentedFeatureVector {
 public:
  using SegmentedFeatureVector::SegmentedFeatureVector;

  std::unordered_map<uint32_t, float> getIndexToValueMap() override;
  bool empty() const override { return _indices.empty(); }
  void reserveFeatures(size_t count) override {
    _indices.reserve(_indices.size() + count);
    _values.reserve(_values.size() + count);
  }
  Features features() const override {
    return {_indices.data(), _values.data(),
            static_cast<uint32_t>(_indices.size()), false};
  }

 protected:
  void resetPairs() {
    _indices.clear();
    _values.clear();
    _segment_feature_map.clear();
  }

  void append(uint32_t index, float value) {
    _indices.push_back(index);
    _values.push_back(value);
  }

  std::vector<uint32_t> _indices;
  std::vector<float> _values;
};

// Every (segment, index) pair hashed into [0, hash range).
class HashedSegmentedFeatureVector final : public IndexValueFeatureVector {
 public:
  HashedSegmentedFeatureVector(bool store_segment_feature_map,
                               uint32_t hash_range)
      : IndexValueFeatureVector(store_segment_feature_map),
        _hash_range(hash_range) {}

  void addFeatureSegment(uint32_t dim) override;
  void addSparseFeatureToSegment(uint32_t index, float value) override;
  void addDenseFeatureToSegment(float value) override;
  void reset() override {
    resetPairs();
    _added_sparse = false;
    _dense_count = 0;
    _num_segments = 0;
  }

 private:
  uint32_t reduce(uint32_t index) const;

  uint32_t _hash_range;
  bool _added_sparse = false;
  uint32_t _dense_count = 0;
  uint32_t _num_segments = 0;
};

// Dense values only; every segment must be complete before the next opens.
class SegmentedDenseFeatureVector final : public SegmentedFeatureVector {
 public:
  explicit SegmentedDenseFeatureVector(bool store_segment_feature_map)
      : SegmentedFeatureVector(store_segment_feature_map) {}

  void addFeatureSegment(uint32_t dim) override;
  std::unordered_map<uint32_t, float> getIndexToValueMap() override;
  bool empty() const override { return _values.empty(); }
  void addSparseFeatureToSegment(uint32_t index, float value) override;
  void addDenseFeatureToSegment(float value) override;
  Features features() const override {
    return {nullptr, _values.data(), static_cast<uint32_t>(_values.size()),
            true};
  }
  void reset() override {
    _values.clear();
    _segment_feature_map.clear();
    _num_segments = 0;
    _segment_dim = 0;
    _dense_count = 0;
  }

 private:
  uint32_t _num_segments = 0;
  uint32_t _segment_dim = 0;
  uint32_t _dense_count = 0;
  std::vector<float> _values;
};

// Segments laid end to end: a feature lands at its segment's offset plus its
// index.
class SegmentedSparseFeatureVector final : public IndexValueFeatureVector {
 public:
  explicit SegmentedSparseFeatureVector(bool store_segment_feature_map)
      : IndexValueFeatureVector(store_segment_feature_map) {}

  void addFeatureSegment(uint32_t dim) override;
  void addSparseFeatureToSegment(uint32_t index, float value) override;
  void addDenseFeatureToSegment(float value) override;
  void reset() override {
    resetPairs();
    _added_sparse = false;
    _num_segments = 0;
    _dense_count = 0;
    _total_dim = 0;
    _segment_offset = 0;
  }

 private:
  bool _added_sparse = false;
  uint32_t _num_segments = 0;
  uint32_t _dense_count = 0;
  uint32_t _total_dim = 0;
  uint32_t _segment_offset = 0;
};

// Keeps the calls that build segments, to make them again on another vector
// later: segments of one row built at different times (rows in order, rows
// in parallel) land in the row's vector in block order.
class RecordedSegments final : public SegmentedFeatureVector {
 public:
  RecordedSegments() : SegmentedFeatureVector(false) {}

  void addFeatureSegment(uint32_t dim) override {
    _calls.push_back({Kind::Segment, dim, 0.0f});
  }
  void addSparseFeatureToSegment(uint32_t index, float value) override {
    _calls.push_back({Kind::Sparse, index, value});
  }
  void addDenseFeatureToSegment(float value) override {
    _calls.push_back({Kind::Dense, 0, value});
  }
  void reserveFeatures(size_t count) override {
    _calls.reserve(_calls.size() + count);
  }
  bool empty() const override { return _calls.size() == 0; }
  void reset() override { _calls.clear(); }
  // Only the replay reads what was recorded.
  std::unordered_map<uint32_t, float> getIndexToValueMap() override;
  Features features() const override;

  // Features and segments recorded.
  size_t numCalls() const { return _calls.size(); }
  // Makes the calls of the recorded segment at `position` among the calls on
  // `vector` and moves `position` past it: many rows can share one record,
  // each replayed from its start.
  void replayNext(size_t& position, SegmentedFeatureVector& vector) const;

 private:
  enum class Kind : uint8_t { Segment, Sparse, Dense };
  struct Call {
    Kind kind;
    uint32_t index;
    float value;
  };
  std::vector<Call> _calls;
};

}  // namespace velmora::dataset
